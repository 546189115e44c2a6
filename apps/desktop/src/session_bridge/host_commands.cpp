/*
 * Turns shell commands about the running host into calls on its HostHandle, and actions asked of
 * this computer into calls on LocalActions. Most commands read their arguments first, then go
 * through with_host, which holds the host lock for one short queuing call. The two coroutines
 * instead take a shared copy of the handle from host_handle and await the result. Failures come
 * back as text in the error half of the reply.
 */
#include "session_bridge/host_commands.h"

#include <filesystem>

#include <fmt/format.h>

namespace tervalon::desktop::bridge {
namespace {

using shell::Reply;

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Queues one command on the running host under its lock; queuing never waits.
template <class F>
Reply with_host(shell::AppState& state, F&& queue) {
  auto host = state.host.lock();
  // The pointer is null until start has stored a handle, so an earlier command is refused instead
  // of dereferencing nothing.
  if (!*host) return refuse(kNotHosting);
  Status queued = queue(**host);
  if (!queued) return refuse(queued.error().to_string());
  // Null only says that the host took the command, not that the work is done.
  return Json(nullptr);
}

}  // namespace

// Copies the shared pointer while locked and releases the lock on return. The copy keeps the
// handle alive across a caller's co_await, even if the state's own pointer is replaced meanwhile.
std::shared_ptr<session::host::HostHandle> host_handle(shell::AppState& state) {
  auto host = state.host.lock();
  return *host;
}

Reply cmd_host_disconnect(shell::Context& ctx, const shell::Args& args) {
  const auto s = args.u64("session");
  return with_host(*ctx.state, [&](auto& h) { return h.disconnect(s); });
}

Reply cmd_host_send_files(shell::Context& ctx, const shell::Args& args) {
  const auto s = args.u64("session");
  std::vector<std::filesystem::path> paths(args.texts("paths").begin(), args.texts("paths").end());
  return with_host(*ctx.state, [&](auto& h) { return h.send_files(s, std::move(paths)); });
}

Reply cmd_host_cancel_transfer(shell::Context& ctx, const shell::Args& args) {
  const auto s = args.u64("session");
  const auto id = args.u64("id");
  return with_host(*ctx.state, [&](auto& h) { return h.cancel_transfer(s, id); });
}

Reply cmd_host_set_file_access(shell::Context& ctx, const shell::Args& args) {
  const auto s = args.u64("session");
  const bool allowed = args.boolean("allowed");
  return with_host(*ctx.state, [&](auto& h) { return h.set_file_access(s, allowed); });
}

Reply cmd_host_record_respond(shell::Context& ctx, const shell::Args& args) {
  const auto s = args.u64("session");
  const auto id = args.u64("id");
  const bool accept = args.boolean("accept");
  return with_host(*ctx.state, [&](auto& h) { return h.record_respond(s, id, accept); });
}

Reply cmd_host_record_stop(shell::Context& ctx, const shell::Args& args) {
  const auto s = args.u64("session");
  return with_host(*ctx.state, [&](auto& h) { return h.record_stop(s); });
}

Reply cmd_host_send_chat(shell::Context& ctx, const shell::Args& args) {
  const auto s = args.u64("session");
  std::string text = args.text("text");
  // The text can be moved because with_host calls the lambda at most once; a retry in there would
  // send a moved-from string.
  return with_host(*ctx.state, [&](auto& h) { return h.send_chat(s, std::move(text)); });
}

// The two commands with an answer wait for it without holding any lock.
Task<Reply> cmd_host_record_request(shell::Context ctx, shell::Args args) {
  // Context and arguments are taken by value here: the coroutine can suspend, and references to
  // the caller's objects might not last that long.
  auto host = host_handle(*ctx.state);
  if (!host) co_return refuse(kNotHosting);
  const auto s = args.u64("session");
  const bool save_here = args.boolean("saveHere");
  auto op = host->record_request(s, save_here);
  auto id = co_await std::move(op);
  if (!id) co_return refuse(id.error().to_string());
  co_return Json(*id);
}

Task<Reply> cmd_host_set_mic(shell::Context ctx, shell::Args args) {
  auto host = host_handle(*ctx.state);
  if (!host) co_return refuse(kNotHosting);
  const auto s = args.u64("session");
  const bool on = args.boolean("on");
  auto op = host->set_mic(s, on);
  auto done = co_await std::move(op);
  if (!done) co_return refuse(done.error().to_string());
  co_return Json(nullptr);
}

std::string task_manager_text(std::string_view name) {
  return fmt::format(
      "Opened {} on the remote computer (the Ctrl+Alt+Del screen itself can't be shown remotely)",
      name);
}

session::host::ActionFn action_handler(std::shared_ptr<LocalActions> actions) {
  return [actions = std::move(actions)](std::uint64_t session, protocol::HostActionKind kind)
             -> std::expected<std::string, std::string> {
    using K = protocol::HostActionKind;
    switch (kind) {
      case K::LockScreen: {
        auto done = actions->lock_screen();
        if (!done) return std::unexpected(done.error().to_string());
        return std::string(kLockedText);
      }
      case K::Restart: {
        // Asked first: after the restart has begun there may be no time to ask.
        auto starts = actions->starts_at_login();
        // A failed query counts as no. Only a successful answer of true promises a reconnect, and
        // an error here does not stop the restart.
        const bool reconnects = starts && *starts;
        auto done = actions->restart();
        if (!done) return std::unexpected(done.error().to_string());
        return std::string(reconnects ? kRestartReconnects : kRestartNoAutostart);
      }
      case K::PrivacyOn:
      case K::PrivacyOff: {
        const bool on = kind == K::PrivacyOn;
        auto done = actions->set_privacy(session, on);
        // set_privacy already reports its error as a string, so it is moved on without to_string.
        if (!done) return std::unexpected(std::move(done.error()));
        return std::string(on ? kPrivacyOnText : kPrivacyOffText);
      }
      // A kind without a case of its own lands here too and opens the task manager, so a new
      // HostActionKind that should do something else needs a case above.
      case K::SecureAttention:
      default: {
        auto name = actions->open_task_manager();
        if (!name) return std::unexpected(name.error().to_string());
        return task_manager_text(*name);
      }
    }
  };
}

}  // namespace tervalon::desktop::bridge
