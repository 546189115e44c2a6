/*
 * Carries one call from the page to its handler and the reply back. Dispatcher::handle finds the
 * table entry, refuses windows other than the main one, and queues the call as run_main on the
 * main thread or as run_task on the executor. Both then take the same steps: log the redacted
 * arguments, read them against the entry, run the handler with a thrown std::exception turned into
 * an error reply, send the reply, and last run what was put off until after it.
 */
#include "application/dispatcher.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "application/command_table.h"
#include "state/ids.h"
#include "tervalon/base/log.h"

namespace tervalon::desktop::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("shell"); }

// What the page is told when a handler throws; the exception's own text goes to the log only.
constexpr std::string_view kInternalError = "Something went wrong in Tervalon";

// Looks for the words anywhere in the lowercased key, so "newPassword" is caught, and so is a
// harmless key like "context", which contains "text".
bool names_secret(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"password", "code", "secret", "token", "text"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// Items of a list kept for the log; the line is cut long before more would show.
constexpr std::size_t kLoggedItems = 16;

void log_call(const Call& call) {
  // Checked first so that the redacted copy is not built when debug lines are off.
  if (!logger()->should_log(spdlog::level::debug)) return;
  if (call.bytes_payload) {
    logger()->debug("command {} (bytes payload)", call.command);
  } else {
    logger()->debug("command {} {}", call.command, args_for_log(call.args));
  }
}

void answer(const Context& ctx, const Call& call, Reply reply) {
  if (!reply) logger()->debug("command {} failed", call.command);
  // The reply goes out before after_reply runs, as the work kept there counts on that order.
  call.reply(std::move(reply));
  if (ctx.after_reply) ctx.after_reply->run();
}

void run_main(Context& ctx, const CommandSpec& spec, Call& call) {
  log_call(call);
  auto args = read_args(call, spec.args);
  if (!args) {
    logger()->debug("{}", args.error());
    call.reply(std::unexpected(std::move(args.error())));
    if (ctx.after_reply) ctx.after_reply->run();
    return;
  }
  Reply reply;
  try {
    reply = std::get<MainHandler>(spec.run)(ctx, *args);
  } catch (const std::exception& e) {
    logger()->error("command {} threw: {}", spec.name, e.what());
    reply = std::unexpected(std::string(kInternalError));
  }
  answer(ctx, call, std::move(reply));
}

// Arguments are read inside the task, when it runs.
Task<void> run_task(Context ctx, const CommandSpec* spec, std::shared_ptr<Call> call) {
  log_call(*call);
  auto args = read_args(*call, spec->args);
  if (!args) {
    logger()->debug("{}", args.error());
    call->reply(std::unexpected(std::move(args.error())));
    if (ctx.after_reply) ctx.after_reply->run();
    co_return;
  }
  Reply reply;
  try {
    auto handler = std::get<TaskHandler>(spec->run);
    reply = co_await handler(ctx, std::move(*args));
  } catch (const std::exception& e) {
    logger()->error("command {} threw: {}", spec->name, e.what());
    reply = std::unexpected(std::string(kInternalError));
  }
  answer(ctx, *call, std::move(reply));
}

}  // namespace

Json redacted_for_log(const Json& args) {
  if (args.is_array()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < args.size() && i < kLoggedItems; ++i)
      out.push_back(redacted_for_log(args[i]));
    // With 20 items the first 16 are kept and the marker reads "<4 more>".
    if (args.size() > kLoggedItems) out.push_back(fmt::format("<{} more>", args.size() - kLoggedItems));
    return out;
  }
  // The cut counts bytes and may split a UTF-8 character; args_for_log dumps with the replace
  // handler, so the broken end does not throw.
  if (args.is_string() && args.get_ref<const std::string&>().size() > kLoggedArgsBytes)
    return args.get_ref<const std::string&>().substr(0, kLoggedArgsBytes);
  if (!args.is_object()) return args;
  Json out = Json::object();
  std::size_t kept = 0;
  for (const auto& [key, value] : args.items()) {
    if (kept++ == kLoggedItems) {
      out["..."] = fmt::format("<{} more>", args.size() - kLoggedItems);
      break;
    }
    const std::string shown = key.substr(0, kLoggedArgsBytes);
    // Tests the whole key, not the shortened one. Null stays visible, which tells an optional
    // password left out from one that was given.
    if (names_secret(key) && !value.is_null()) {
      out[shown] = "<redacted>";
    } else if (key == "events" && value.is_array()) {
      out[shown] = fmt::format("<{} records>", value.size());
    } else {
      out[shown] = redacted_for_log(value);
    }
  }
  return out;
}

std::string args_for_log(const Json& args) {
  // Other scripts as \\u escapes: readable, where the cut would show "?" for their bytes.
  return log::cut(redacted_for_log(args).dump(-1, ' ', true, Json::error_handler_t::replace),
                  kLoggedArgsBytes);
}

bool Dispatcher::handle(Call& call) {
  const CommandSpec* spec = find_command(call.command);
  if (spec == nullptr) return false;
  if (call.window != kMainWindow) {
    logger()->warn("command {} refused: called from a window other than the main one", call.command);
    call.reply(std::unexpected(fmt::format("Command {} not allowed by ACL", call.command)));
    return true;
  }
  // Both routes run after this method may have returned, so the call moves to the heap. From here
  // on `call` is moved from and only `shared` may be used.
  auto shared = std::make_shared<Call>(std::move(call));
  // One AfterReply per call, shared by the copies of the context, so that work a task handler adds
  // to its copy is still run by answer.
  Context ctx{app_, state_, std::make_shared<AfterReply>()};
  if (spec->on_main_thread()) {
    app_.run_on_main([ctx, spec, shared]() mutable { run_main(ctx, *spec, *shared); });
  } else {
    asio::co_spawn(app_.executor(), run_task(ctx, spec, shared), [](std::exception_ptr e) {
      if (e) logger()->error("a command task ended with an exception");
    });
  }
  return true;
}

}  // namespace tervalon::desktop::shell
