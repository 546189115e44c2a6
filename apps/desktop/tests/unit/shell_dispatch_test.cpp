/*
 * Drives the dispatcher the way a page does and checks what comes back: the command table, the
 * wording of refused calls, the thread that answers and what reaches the log. Most tests build a
 * fixture that runs `setup` with substitute hooks in a temporary directory and send calls through
 * its dispatcher. A call is matched by name and window, then its arguments are read, and only then
 * does the command run, so an error text shows how far a call got. The table and redaction tests
 * need no app and call the functions directly.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "application/command_table.h"
#include "shell/device_settings.h"
#include "application/dispatcher.h"
#include "application/setup.h"
#include "shell_test_app.h"
#include "tervalon/base/log.h"
#include "tervalon/config/config.h"

namespace tervalon::desktop::shell {
namespace {

using testing::TempDir;
using testing::TestApp;

// A set-up app with its dispatcher; nothing hosted.
struct Fixture {
  TempDir tmp;
  TestApp app;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;

  Fixture() {
    SetupHooks hooks;
    // Nothing is hosted: these tests are about the shell's own commands.
    hooks.start_hosting = [](AppHandle&, std::shared_ptr<AppState>) -> Task<void> { co_return; };
    // Points the configuration at the temporary directory and reports other variables as unset, so
    // neither the user's settings nor the environment take part.
    hooks.env = [dir = tmp.path() / "cfg"](std::string_view name) -> std::optional<std::string> {
      if (name == "TERVALON_CONFIG_DIR") return dir.string();
      return std::nullopt;
    };
    hooks.bridge.computer_name = [] { return std::string("test-box"); };
    hooks.bridge.lan_addrs = [](std::uint16_t) { return std::vector<boost::asio::ip::udp::endpoint>{}; };
    // Does nothing, so a command that asks for a restart has no connection to touch.
    hooks.bridge.restart_rendezvous = [] {};
    std::optional<Result<std::shared_ptr<AppState>>> out;
    // Blocks until `setup` has finished on the main thread, so `out` is set when the next line
    // unwraps it.
    EXPECT_TRUE(app.run_on_main_blocking([&] { out = setup(app, std::vector<std::string>{}, hooks); }));
    state = out->value();
    dispatcher = std::make_unique<Dispatcher>(app, state);
  }

  // Returns once the outcome is known, with the reply, the number of replies and whether the main
  // thread answered. It can't be used while the runtime is held back.
  testing::CallResult call(std::string command, Json args, testing::CallOptions options = {}) {
    return testing::call(*dispatcher, app, std::move(command), std::move(args), std::move(options));
  }
  // Reads the file anew on each call, so two results can be compared to show that nothing was
  // written in between.
  std::string config_file() { return testing::read_file(state->config_dir / "config.toml"); }
};

// The whole vocabulary: name, argument keys with their types in reading order, and where it runs
// ("M" main thread, "T" task).
TEST(ShellDispatch, TheTableHoldsEveryCommandWithItsArgumentsInOrder) {
  // Compared as an ordered list, so moving a command or swapping two arguments fails as surely as
  // a rename. The argument order matters beyond looks: the first bad argument is the one named in
  // an error.
  const std::vector<std::string> expected = {
      "get_device_info() M", "regenerate_password() M", "set_permanent_password(password:t?) M",
      "two_factor_setup() M", "two_factor_enable(code:t) M", "two_factor_disable() M",
      "set_ask_before_connect(ask:b) M", "set_server(address:t,key:t) M", "get_autostart() M",
      "set_autostart(enabled:b) M", "partners_list() M",
      "partner_add(target:t,alias:t,group:t) M", "partner_update(id:t,change:pc) M",
      "partner_remove(id:t) M", "partner_forget_password(id:t) M", "wake_partner(id:t) M",
      "partners_export(path:t) M", "partners_import(path:t) M", "partners_presence() T",
      "respond_incoming(id:u64,decision:t) M", "host_disconnect(session:u64) M",
      "host_send_files(session:u64,paths:ts) M", "host_cancel_transfer(session:u64,id:u64) M",
      "host_set_file_access(session:u64,allowed:b) M",
      "host_record_request(session:u64,saveHere:b) T",
      "host_record_respond(session:u64,id:u64,accept:b) M", "host_record_stop(session:u64) M",
      "host_set_mic(session:u64,on:b) T", "host_send_chat(session:u64,text:t) M",
      "connect(target:t,password:t,code:t?,remember:b,video:ch,events:ch,picture:t?) T",
      "disconnect(tab:u64) T", "send_input(tab:u64,events:in) T",
      "send_control(tab:u64,kind:t,value:u32) T", "set_mic(tab:u64,on:b) T",
      "record_request(tab:u64,saveHere:b) T", "record_respond(tab:u64,id:u64,accept:b) T",
      "record_stop(tab:u64) T", "remote_action(tab:u64,kind:t) T", "send_chat(tab:u64,text:t) T",
      "list_remote_dir(tab:u64,path:t) T", "download_remote(tab:u64,paths:ts) T",
      "upload_files(tab:u64,paths:ts) T", "cancel_transfer(tab:u64,id:u64) T",
      "reveal_path(path:t) M", "request_permission(kind:t) M", "permissions() M", "app_info() M",
      "get_page_prefs() M", "set_page_pref(key:t,value:t) M",
  };
  // The switch has no default, so a compiler can warn about an `ArgType` left out. Such a type
  // would show as "?" and fail the comparison.
  auto type = [](ArgType t) -> std::string {
    switch (t) {
      case ArgType::Text: return "t";
      case ArgType::OptionalText: return "t?";
      case ArgType::Bool: return "b";
      case ArgType::U64: return "u64";
      case ArgType::U32: return "u32";
      case ArgType::Texts: return "ts";
      case ArgType::Inputs: return "in";
      case ArgType::PartnerChange: return "pc";
      case ArgType::Channel: return "ch";
    }
    return "?";
  };
  std::vector<std::string> actual;
  for (const auto& c : command_table()) {
    // Builds the same notation as the list above. For `set_server`, the loop adds "address:t",
    // then a comma and "key:t", and the ending gives "set_server(address:t,key:t) M".
    std::string s = std::string(c.name) + "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      if (i > 0) s += ",";
      s += std::string(c.args[i].key) + ":" + type(c.args[i].type);
    }
    s += c.on_main_thread() ? ") M" : ") T";
    actual.push_back(s);
  }
  EXPECT_EQ(actual, expected);
  // A separate count, to be changed along with the list when a command is added or removed.
  EXPECT_EQ(actual.size(), 49u);
}

TEST(ShellDispatch, RejectsBadCallsBeforeTheCommandRuns) {
  Fixture f;
  // One recorder stands behind both channel numbers, so a single check at the end shows that
  // neither the video nor the events channel received anything.
  const auto channel = std::make_shared<testing::RecordingChannel>();
  const std::string not_yet(kNotAvailable);
  // Arguments that read well reach the command: no node is bound in this fixture.
  const std::string starting = "Tervalon is still starting, try again in a moment";
  // A complete, well-formed call that the cases below spoil in one place at a time, so each error
  // can be traced to that one change. Channels 1 and 2 are registered with every call in the loop;
  // 99, used in one case, is not.
  const Json connect_ok = Json::parse(
      R"({"target":"123456789","password":"SECRETpw","code":null,"remember":true,"video":{"__channel":1},"events":{"__channel":2}})");
  // Takes the JSON by value, so the shared `connect_ok` stays intact for the other cases. The same
  // holds for `without`.
  auto with = [](Json j, const std::string& key, Json v) {
    j[key] = std::move(v);
    return j;
  };
  auto without = [](Json j, const std::string& key) {
    j.erase(key);
    return j;
  };

  // Filled by position, so a case that sets `bytes` must also spell out the window before it.
  struct Case {
    std::string command;
    Json args;
    std::string expected;  // "" for "not one of the handler's commands"
    std::string window = "main";
    bool bytes = false;
  };
  // Cases expecting "not connected" or the "still starting" text are the accepted ones: their
  // arguments were read and the command itself refused. They mark the limits from inside. For a
  // u32, 4294967295 gets through and 4294967296 is out of range. For a u64, 18446744073709551615
  // gets through, while one more no longer fits an integer, is parsed as a float and is refused
  // for its type. Values containing SECRET are bait for the check that errors don't repeat input.
  const std::vector<Case> cases = {
      // Names: exact and whole.
      {"get_device_inf", Json::object(), ""},
      {"Get_device_info", Json::object(), ""},
      {"GET_DEVICE_INFO", Json::object(), ""},
      {"get_device_info ", Json::object(), ""},
      {" get_device_info", Json::object(), ""},
      {"", Json::object(), ""},
      {"plugin:event|listen", Json::object(), ""},
      // Only the main window calls the application's commands.
      {"get_device_info", Json::object(), "Command get_device_info not allowed by ACL", "privacy-0"},
      {"set_ask_before_connect", Json{{"ask", true}},
       "Command set_ask_before_connect not allowed by ACL", "privacy-0"},
      {"connect", connect_ok, "Command connect not allowed by ACL", ""},
      // Missing keys.
      {"set_ask_before_connect", Json::object(),
       "invalid args `ask` for command `set_ask_before_connect`: command set_ask_before_connect "
       "missing required key ask"},
      {"set_server", Json{{"key", "k"}},
       "invalid args `address` for command `set_server`: command set_server missing required key address"},
      {"set_server", Json{{"address", "a"}},
       "invalid args `key` for command `set_server`: command set_server missing required key key"},
      {"partner_add", Json{{"target", "123456789"}, {"group", ""}},
       "invalid args `alias` for command `partner_add`: command partner_add missing required key alias"},
      {"two_factor_enable", Json::array(),
       "invalid args `code` for command `two_factor_enable`: command two_factor_enable missing "
       "required key code"},
      {"connect", without(connect_ok, "remember"),
       "invalid args `remember` for command `connect`: command connect missing required key remember"},
      // Wrong types; the first bad argument wins.
      {"set_ask_before_connect", Json{{"ask", "SECRETtrue"}},
       "invalid args `ask` for command `set_ask_before_connect`: invalid type: string, expected a boolean"},
      {"set_ask_before_connect", Json{{"ask", 1}},
       "invalid args `ask` for command `set_ask_before_connect`: invalid type: integer, expected a boolean"},
      {"set_ask_before_connect", Json{{"ask", nullptr}},
       "invalid args `ask` for command `set_ask_before_connect`: invalid type: null, expected a boolean"},
      {"set_permanent_password", Json{{"password", 12345678}},
       "invalid args `password` for command `set_permanent_password`: invalid type: integer, "
       "expected a string or null"},
      {"set_permanent_password", Json{{"password", Json::array({"SECRETpassword"})}},
       "invalid args `password` for command `set_permanent_password`: invalid type: sequence, "
       "expected a string or null"},
      {"set_server", Json{{"address", 1}, {"key", 2}},
       "invalid args `address` for command `set_server`: invalid type: integer, expected a string"},
      {"two_factor_enable", Json{{"code", 123456}},
       "invalid args `code` for command `two_factor_enable`: invalid type: integer, expected a string"},
      {"partner_update", Json{{"id", "x"}, {"change", "SECRET"}},
       "invalid args `change` for command `partner_update`: invalid type: string, expected a partner change"},
      {"connect", with(connect_ok, "code", 5),
       "invalid args `code` for command `connect`: invalid type: integer, expected a string or null"},
      {"connect", with(connect_ok, "video", "x"),
       "invalid args `video` for command `connect`: invalid type: string, expected a channel"},
      {"connect", with(connect_ok, "events", Json{{"__channel", 99}}),
       "invalid args `events` for command `connect`: invalid value: unknown channel, expected a channel"},
      {"send_input", Json{{"tab", 1}, {"events", Json::object()}},
       "invalid args `events` for command `send_input`: invalid type: map, expected a sequence of input records"},
      {"send_input", Json{{"tab", 1}, {"events", Json::array({Json::object(), 1})}},
       "invalid args `events` for command `send_input`: invalid type: integer at index 1, expected an input record"},
      {"download_remote", Json{{"tab", 1}, {"paths", Json::array({"a", true})}},
       "invalid args `paths` for command `download_remote`: invalid type: boolean at index 1, expected a string"},
      {"host_send_files", Json{{"session", 1}, {"paths", "SECRET/a"}},
       "invalid args `paths` for command `host_send_files`: invalid type: string, expected a sequence of strings"},
      // Integers: bounds, signs, and floats that happen to be whole.
      {"send_control", Json::parse(R"({"tab":1,"kind":"quality","value":-1})"),
       "invalid args `value` for command `send_control`: invalid value: negative integer, expected u32"},
      {"send_control", Json::parse(R"({"tab":1,"kind":"quality","value":4294967296})"),
       "invalid args `value` for command `send_control`: invalid value: integer out of range, expected u32"},
      {"send_control", Json::parse(R"({"tab":1,"kind":"quality","value":1.0})"),
       "invalid args `value` for command `send_control`: invalid type: floating point number, expected u32"},
      {"send_control", Json::parse(R"({"tab":1,"kind":"quality","value":0})"), "not connected"},
      {"send_control", Json::parse(R"({"tab":1,"kind":"quality","value":4294967295})"), "not connected"},
      {"send_control", Json::parse(R"({"tab":-1,"kind":"quality","value":0})"),
       "invalid args `tab` for command `send_control`: invalid value: negative integer, expected u64"},
      {"send_control", Json::parse(R"({"tab":1.0,"kind":"quality","value":0})"),
       "invalid args `tab` for command `send_control`: invalid type: floating point number, expected u64"},
      {"send_control", Json::parse(R"({"tab":18446744073709551616,"kind":"quality","value":0})"),
       "invalid args `tab` for command `send_control`: invalid type: floating point number, expected u64"},
      {"send_control", Json::parse(R"({"tab":18446744073709551615,"kind":"quality","value":0})"), "not connected"},
      {"send_control", Json::parse(R"({"tab":"1","kind":"quality","value":0})"),
       "invalid args `tab` for command `send_control`: invalid type: string, expected u64"},
      {"respond_incoming", Json::parse(R"({"id":1e3,"decision":"deny"})"),
       "invalid args `id` for command `respond_incoming`: invalid type: floating point number, expected u64"},
      // Optional texts: missing and null are none.
      {"connect", connect_ok, starting},
      {"connect", without(connect_ok, "code"), starting},
      // A bytes payload has no keys to read.
      {"set_ask_before_connect", Json::object(),
       "invalid args `ask` for command `set_ask_before_connect`: command set_ask_before_connect "
       "expected a value for key ask but the IPC call used a bytes payload",
       "main", true},
      {"send_input", Json::object(),
       "invalid args `tab` for command `send_input`: command send_input expected a value for key "
       "tab but the IPC call used a bytes payload",
       "main", true},
  };

  // The file and the device record are both taken before the loop, so a change made by any of the
  // refused calls shows up afterwards.
  const std::string file_before = f.config_file();
  const Json info_before = *f.call("get_device_info", Json::object()).reply;
  for (const auto& c : cases) {
    // Names the case in every failure message from this pass, since all cases share the same
    // assertion lines.
    SCOPED_TRACE(::testing::Message() << "'" << c.command << "' " << c.args.dump());
    testing::CallOptions options;
    options.window = c.window;
    options.bytes_payload = c.bytes;
    options.channels = {{1, channel}, {2, channel}};
    auto r = f.call(c.command, c.args, options);
    // An unknown name is left to someone else: the dispatcher reports it as not handled, and there
    // is no error text to compare.
    if (c.expected.empty()) {
      EXPECT_FALSE(r.handled);
      continue;
    }
    ASSERT_TRUE(r.handled);
    // A refused call must still be answered, and only once.
    EXPECT_EQ(r.replies, 1);
    // Must stop the test, because `error()` may be read only when the reply holds no value.
    ASSERT_FALSE(r.reply) << r.reply->dump();
    EXPECT_EQ(r.reply.error(), c.expected);
    // The exact comparison above already covers this. The separate check says plainly what went
    // wrong if an expected text is ever edited to include the input.
    EXPECT_EQ(r.reply.error().find("SECRET"), std::string::npos) << "the value is echoed";
  }
  // A command without arguments runs whatever the payload.
  testing::CallOptions bytes;
  // The same payload kind that made `set_ask_before_connect` fail: it is an error only when there
  // is a key to read.
  bytes.bytes_payload = true;
  auto no_args = f.call("app_info", Json::object(), bytes);
  ASSERT_TRUE(no_args.reply) << no_args.reply.error();
  EXPECT_EQ((*no_args.reply)["version"], "0.6.0");
  // Nothing changed: not the file, not the state, and no command ran that could.
  EXPECT_EQ(f.config_file(), file_before);
  // The record includes the one-time password, the server address and the ask setting, so it would
  // also show a change that was never written to the file.
  EXPECT_EQ(*f.call("get_device_info", Json::object()).reply, info_before);
  // A two-factor setup that was begun but not confirmed is kept apart from the configuration, so
  // it is checked on its own.
  EXPECT_FALSE(f.state->pending_two_factor.lock()->has_value());
  EXPECT_TRUE(channel->messages.empty());
}

// Checks both kinds of command with ordinary calls first, then stops the runtime to show when a
// task's arguments are read.
TEST(ShellDispatch, MainThreadCommandsAnswerOnTheMainThreadAndTasksReadArgumentsWhenTheyRun) {
  Fixture f;
  auto main_cmd = f.call("get_device_info", Json::object());
  ASSERT_TRUE(main_cmd.reply);
  EXPECT_TRUE(main_cmd.answered_on_main);

  auto task_cmd = f.call("partners_presence", Json::object());
  EXPECT_FALSE(task_cmd.answered_on_main);
  ASSERT_TRUE(task_cmd.reply);
  EXPECT_TRUE(task_cmd.reply->is_null());  // no rendezvous client in this state

  // With the runtime held, a task command's bad arguments are not even looked at yet.
  auto release = f.app.hold_runtime();
  // Atomic because the reply may come from a runtime thread while this thread reads the count.
  std::atomic<int> replies{0};
  // Built by hand, because the fixture's `call` hands back the finished reply and none can arrive
  // while the runtime is held.
  Call c;
  c.command = "send_control";
  c.args = Json::parse(R"({"tab":1,"kind":"x","value":-1})");
  c.window = "main";
  std::promise<std::string> answer;
  // Captures locals by reference, so the test has to outlive the answer. The count goes up before
  // the promise is set, and setting a promise twice would throw.
  c.reply = [&](std::expected<Json, std::string> r) {
    ++replies;
    answer.set_value(r ? std::string("ok") : r.error());
  };
  // True although `value` is -1: the return value says only that the name was taken on. The bad
  // argument is reported later, through the reply.
  ASSERT_TRUE(f.dispatcher->handle(c));
  // Leaves room for a reply sent too early. Without the pause, the zero below could just mean that
  // it had not arrived yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(replies.load(), 0);
  release();
  // Asking for the future after the release is fine, since the promise keeps a value that was set
  // before.
  auto fut = answer.get_future();
  // A generous limit that only matters when no reply comes. It has to stop the test, because
  // `get()` would then wait forever.
  ASSERT_EQ(fut.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(fut.get(),
            "invalid args `value` for command `send_control`: invalid value: negative integer, expected u32");
}

TEST(ShellDispatch, OptionalPasswordMissingOrNullRunsTheCommandWithNone) {
  // Each form gets a fresh fixture, so the second can't pass on state left behind by the first.
  for (const Json& args : {Json::object(), Json{{"password", nullptr}}}) {
    Fixture f;
    auto r = f.call("set_permanent_password", args);
    ASSERT_TRUE(r.reply) << r.reply.error();
    // With no password given, the command succeeds and the record reports that none is set, unlike
    // a value of the wrong type, which is refused before the command runs.
    EXPECT_EQ((*r.reply)["hasPermanentPassword"], false);
  }
}

TEST(ShellDispatch, LogLinesRedactSecretsAndTypedText) {
  // Mixes fields that must disappear with fields that must stay, at the top level, inside a nested
  // object and inside a list of records.
  const Json args = Json::parse(R"({
    "target":"123456789","password":"hunter22","code":"123456","remember":true,
    "change":{"alias":"a","password":"pw-in-change","clearPassword":false},
    "text":"a private chat line","events":[{"kind":"text","text":"typed"}],
    "token":"abc","secretValue":"s","key":"public-server-key"})");
  const Json r = redacted_for_log(args);
  const std::string s = r.dump();
  // Two needles carry quotes on purpose. The code "123456" is also the start of the target
  // 123456789, which stays visible, so the closing quote tells them apart. A bare s would turn up
  // in ordinary words, so it is searched for as a whole quoted value.
  for (const char* leak : {"hunter22", "123456\"", "pw-in-change", "private chat", "typed", "abc", "\"s\""}) {
    EXPECT_EQ(s.find(leak), std::string::npos) << leak << " in " << s;
  }
  EXPECT_EQ(r["target"], "123456789");
  EXPECT_EQ(r["remember"], true);
  // The server's key is public and stays readable, so a rule that hid every field with "key" in
  // its name would fail here.
  EXPECT_EQ(r["key"], "public-server-key");
  // Input records are replaced by their number, because even a single one can hold typed text.
  EXPECT_EQ(r["events"], "<1 records>");
  // Redaction goes into nested objects field by field: the alias survives while the password
  // beside it is removed.
  EXPECT_EQ(r["change"]["alias"], "a");
}

// At level debug every command is logged with its arguments. Whatever a page sends, each line
// stays short, keeps to one line and shows no secret.
TEST(ShellDispatch, DebugLinesOfHugeArgumentsStayShort) {
  Fixture f;
  // 16 MiB in a single string. The two loops below cover the other ways to be large: a list with
  // many short entries and an object with many keys.
  const std::string huge(16u << 20, 'x');
  Json many = Json::array();
  for (int i = 0; i < 200'000; ++i) many.push_back("/p");
  Json wide = Json::object();
  for (int i = 0; i < 5'000; ++i) wide["k" + std::to_string(i)] = std::to_string(i);
  // Each case is oversized or awkward in its own way: a long text, a long list, a wide object,
  // line breaks in a value, a long key, bytes that are not valid UTF-8, and a secret followed by a
  // long tail. Shortening only long strings would not be enough for the list or the wide object.
  const struct {
    std::string command;
    Json args;
  } cases[] = {
      {"partners_export", {{"path", huge}}},
      {"host_send_files", {{"session", 999}, {"paths", many}}},
      {"partner_update", {{"id", "nope"}, {"change", wide}}},
      {"partner_remove", {{"id", "nope\nforged line\n" + huge}}},
      {"partner_remove", {{"id", "nope"}, {huge, 1}}},
      {"partner_forget_password", {{"id", std::string(1 << 20, '\xe9')}}},
      {"two_factor_enable", {{"code", "hunter22" + huge}}},
  };
  auto shell_log = log::get("shell");
  // The logger is looked up by name and outlives this test, so its level is remembered here and
  // put back after the calls.
  const auto level = shell_log->level();
  shell_log->set_level(spdlog::level::debug);
  testing::StdoutCapture capture;
  // The replies are ignored. Whether a command succeeds doesn't matter here, only what was logged
  // about it.
  for (const auto& c : cases) f.call(c.command, c.args);
  // Ends the capture before anything is checked, so failure messages go to the real output and not
  // into the captured text.
  const std::string out = capture.finish();
  shell_log->set_level(level);

  std::size_t logged = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Prints at most the first 400 characters, so a failure doesn't flood the test output with
    // megabytes.
    EXPECT_LE(line.size(), 400u) << line.substr(0, 400);
    // The forged id holds line breaks. If they were written as they are, "forged line" would begin
    // a line of its own and look like a genuine entry.
    EXPECT_FALSE(line.starts_with("forged")) << line;
    EXPECT_EQ(line.find("hunter22"), std::string::npos) << line.substr(0, 400);
    // Counts the lines that report a command, because other log lines may be mixed in with them.
    if (line.find(": command ") != std::string::npos) ++logged;
  }
  // Keeps the test from passing on silence: with nothing logged, the loop would have no line to
  // object to. It asks for at least one line per case, as more are allowed.
  EXPECT_GE(logged, std::size(cases)) << out.substr(0, 4000);
  // Limits the total too, since a huge argument cut into many short lines would pass the length
  // check. Seven lines of 400 bytes make 2,800, well below the 16 KiB allowed.
  EXPECT_LT(out.size(), 16u << 10);
}

}  // namespace
}  // namespace tervalon::desktop::shell
