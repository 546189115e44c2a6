/*
 * Ties each command name the page may call to the arguments it takes and the handler that serves
 * it, and finds such an entry by name. The dispatcher looks a command up here, reads the call's
 * arguments against the entry's list, and then runs the handler in one of two ways: entries made
 * with on_main run on the main thread, those made with as_task run as coroutines on the app's
 * executor. The table is built on first use and is const from then on, so references and pointers
 * into it can be kept for the rest of the run.
 */
#include "application/command_table.h"

#include "session_bridge/approval.h"
#include "session_bridge/host_commands.h"
#include "session_bridge/connect.h"
#include "session_bridge/remote_input.h"
#include "session_bridge/tab_commands.h"
#include "shell/device_settings.h"
#include "shell/page_prefs.h"
#include "shell/partners.h"
#include "shell/system.h"

namespace tervalon::desktop::shell {
namespace {

// Default handler for a main-thread row that names none: the command is still found and its
// arguments are still checked, but the reply is the kNotAvailable error.
Reply not_available(Context&, const Args&) { return std::unexpected(std::string(kNotAvailable)); }
// Takes its parameters by value, unlike the main-thread form: a coroutine keeps them in its own
// frame, so they live on across suspensions whatever the caller does with its copies.
Task<Reply> not_available_task(Context, Args) {
  co_return std::unexpected(std::string(kNotAvailable));
}

constexpr auto Text = ArgType::Text;
constexpr auto OptionalText = ArgType::OptionalText;
constexpr auto Bool = ArgType::Bool;
constexpr auto U64 = ArgType::U64;
constexpr auto U32 = ArgType::U32;
constexpr auto Texts = ArgType::Texts;
constexpr auto Inputs = ArgType::Inputs;
constexpr auto Change = ArgType::PartnerChange;
constexpr auto Chan = ArgType::Channel;

// The type of the handler is what marks the command for the main thread: run_main takes it back
// out of the spec with std::get<MainHandler>, which would throw for a handler of the other kind.
CommandSpec on_main(std::string_view name, std::vector<ArgSpec> args, MainHandler h = not_available) {
  return {name, std::move(args), h};
}
// The counterpart for handlers that wait on something, such as a connect or a transfer. run_task
// takes the handler out as a TaskHandler and awaits it, so the main thread is not held up
// meanwhile.
CommandSpec as_task(std::string_view name, std::vector<ArgSpec> args,
                 TaskHandler h = not_available_task) {
  return {name, std::move(args), h};
}

// The argument names are a contract with two sides: the page sends them, and the handler asks for
// the same names, as cmd_connect does with "target" or "remember". Renaming one in a row alone
// breaks the command.
std::vector<CommandSpec> make_table() {
  // Numbers under "session" name incoming sessions in the host's own map, while those under "tab"
  // name outgoing ones in AppState::sessions. The two are unrelated: session 1 and tab 1 can be
  // open at once with different partners.
  return {
      // Device settings and security.
      on_main("get_device_info", {}, cmd_get_device_info),
      on_main("regenerate_password", {}, cmd_regenerate_password),
      on_main("set_permanent_password", {{"password", OptionalText}}, cmd_set_permanent_password),
      on_main("two_factor_setup", {}, cmd_two_factor_setup),
      on_main("two_factor_enable", {{"code", Text}}, cmd_two_factor_enable),
      on_main("two_factor_disable", {}, cmd_two_factor_disable),
      on_main("set_ask_before_connect", {{"ask", Bool}}, cmd_set_ask_before_connect),
      on_main("set_server", {{"address", Text}, {"key", Text}}, cmd_set_server),
      on_main("get_autostart", {}, cmd_get_autostart),
      on_main("set_autostart", {{"enabled", Bool}}, cmd_set_autostart),
      // Partner book.
      on_main("partners_list", {}, cmd_partners_list),
      on_main("partner_add", {{"target", Text}, {"alias", Text}, {"group", Text}}, cmd_partner_add),
      on_main("partner_update", {{"id", Text}, {"change", Change}}, cmd_partner_update),
      on_main("partner_remove", {{"id", Text}}, cmd_partner_remove),
      on_main("partner_forget_password", {{"id", Text}}, cmd_partner_forget_password),
      on_main("wake_partner", {{"id", Text}}, cmd_wake_partner),
      on_main("partners_export", {{"path", Text}}, cmd_partners_export),
      on_main("partners_import", {{"path", Text}}, cmd_partners_import),
      as_task("partners_presence", {}, cmd_partners_presence),
      // Incoming sessions on this computer.
      on_main("respond_incoming", {{"id", U64}, {"decision", Text}}, bridge::cmd_respond_incoming),
      on_main("host_disconnect", {{"session", U64}}, bridge::cmd_host_disconnect),
      on_main("host_send_files", {{"session", U64}, {"paths", Texts}}, bridge::cmd_host_send_files),
      on_main("host_cancel_transfer", {{"session", U64}, {"id", U64}},
              bridge::cmd_host_cancel_transfer),
      on_main("host_set_file_access", {{"session", U64}, {"allowed", Bool}},
              bridge::cmd_host_set_file_access),
      as_task("host_record_request", {{"session", U64}, {"saveHere", Bool}},
              bridge::cmd_host_record_request),
      on_main("host_record_respond", {{"session", U64}, {"id", U64}, {"accept", Bool}},
              bridge::cmd_host_record_respond),
      on_main("host_record_stop", {{"session", U64}}, bridge::cmd_host_record_stop),
      as_task("host_set_mic", {{"session", U64}, {"on", Bool}}, bridge::cmd_host_set_mic),
      on_main("host_send_chat", {{"session", U64}, {"text", Text}}, bridge::cmd_host_send_chat),
      // Outgoing sessions, by tab.
      as_task("connect", {{"target", Text}, {"password", Text}, {"code", OptionalText},
                       {"remember", Bool}, {"video", Chan}, {"events", Chan},
                       {"picture", OptionalText}},
              bridge::cmd_connect),
      as_task("disconnect", {{"tab", U64}}, bridge::cmd_disconnect),
      as_task("send_input", {{"tab", U64}, {"events", Inputs}}, bridge::cmd_send_input),
      as_task("send_control", {{"tab", U64}, {"kind", Text}, {"value", U32}}, bridge::cmd_send_control),
      as_task("set_mic", {{"tab", U64}, {"on", Bool}}, bridge::cmd_set_mic),
      as_task("record_request", {{"tab", U64}, {"saveHere", Bool}}, bridge::cmd_record_request),
      as_task("record_respond", {{"tab", U64}, {"id", U64}, {"accept", Bool}},
              bridge::cmd_record_respond),
      as_task("record_stop", {{"tab", U64}}, bridge::cmd_record_stop),
      as_task("remote_action", {{"tab", U64}, {"kind", Text}}, bridge::cmd_remote_action),
      as_task("send_chat", {{"tab", U64}, {"text", Text}}, bridge::cmd_send_chat),
      as_task("list_remote_dir", {{"tab", U64}, {"path", Text}}, bridge::cmd_list_remote_dir),
      as_task("download_remote", {{"tab", U64}, {"paths", Texts}}, bridge::cmd_download_remote),
      as_task("upload_files", {{"tab", U64}, {"paths", Texts}}, bridge::cmd_upload_files),
      as_task("cancel_transfer", {{"tab", U64}, {"id", U64}}, bridge::cmd_cancel_transfer),
      // System integration.
      on_main("reveal_path", {{"path", Text}}, cmd_reveal_path),
      on_main("request_permission", {{"kind", Text}}, cmd_request_permission),
      on_main("permissions", {}, cmd_permissions),
      on_main("app_info", {}, cmd_app_info),
      // What the page keeps across runs.
      on_main("get_page_prefs", {}, cmd_get_page_prefs),
      on_main("set_page_pref", {{"key", Text}, {"value", Text}}, cmd_set_page_pref),
  };
}

}  // namespace

// A function-local static is built once, on the first call, even when several threads arrive
// together.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

// Returns a pointer into the static table, which lets the dispatcher carry it into work that runs
// later without copying the entry. The search goes from the top, so of two rows with one name the
// first would win and the second could not be reached.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace tervalon::desktop::shell
