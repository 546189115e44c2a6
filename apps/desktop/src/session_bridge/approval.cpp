/*
 * Decides whether an incoming partner may connect, and with what rights. The function made by
 * approver grants full control at once when asking is switched off; otherwise ask_user files a
 * reply sender under a new id, tells the page, and waits for an answer or the deadline. The page's
 * answer arrives through respond_incoming, which takes the sender out of the pending table and
 * wakes the waiter. Removing the entry under the table's lock is what makes an id answerable once
 * at most.
 */
#include "session_bridge/approval.h"

#include "tervalon/base/log.h"
#include "tervalon/config/config.h"

namespace tervalon::desktop::bridge {
namespace {

using session::host::Decision;

std::shared_ptr<spdlog::logger> logger() { return log::get("bridge"); }

// Swallows the emitter's exceptions because ~PromptEnd gets here through close(), and an exception
// leaving a destructor would end the process.
void emit_quietly(Emitter& emitter, std::string_view event, const Json& payload) {
  try {
    emitter.emit(event, payload);
  } catch (const std::exception& e) {
    logger()->warn("could not send {}: {}", event, e.what());
  }
}

// Ends a prompt on every path, including the host dropping the wait when the partner leaves:
// the entry goes (a late answer then finds nothing) and the page drops its dialog.
class PromptEnd {
 public:
  PromptEnd(std::shared_ptr<const HostEnv> env, std::shared_ptr<shell::AppState> state,
            std::uint64_t id)
      : env_(std::move(env)), state_(std::move(state)), id_(id) {}
  PromptEnd(const PromptEnd&) = delete;
  PromptEnd& operator=(const PromptEnd&) = delete;
  ~PromptEnd() { close(); }

  // Does its work once: state_ is reset at the end, so the destructor finds nothing left to do
  // after an explicit close. The entry may already be gone when an answer took it; the page is
  // told either way.
  void close() {
    if (!state_) return;
    {
      auto pending = state_->approvals.pending.lock();
      auto it = pending->find(id_);
      if (it != pending->end()) {
        // Dropped outside the lock: dropping a sender rings its waiter.
        auto sender = std::move(it->second);
        pending->erase(it);
        pending.unlock();
      }
    }
    emit_quietly(*env_->emitter, "incoming-closed", Json(id_));
    state_.reset();
  }

 private:
  std::shared_ptr<const HostEnv> env_;
  std::shared_ptr<shell::AppState> state_;
  std::uint64_t id_;
};

}  // namespace

Json incoming_ui(std::uint64_t id, const protocol::Hello& hello,
                 const session::host::Endpoint& addr) {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = hello.device_name;
  j["deviceId"] = config::format_device_id(hello.device_id);
  j["addr"] = session::rendezvous::socket_address_text(addr);
  return j;
}

// The match is exact, so an empty text, "Control" with a capital, or an unknown word all mean
// Deny.
Decision decision_from_text(std::string_view text) {
  if (text == "control") return Decision::FullControl;
  if (text == "view") return Decision::ViewOnly;
  return Decision::Deny;
}

Task<Decision> ask_user(std::shared_ptr<const HostEnv> env, std::shared_ptr<shell::AppState> state,
                        protocol::Hello hello, session::host::Endpoint addr,
                        session::host::AskingFn asking) {
  if (asking) co_await asking();
  const std::uint64_t id = state->approvals.next_id.fetch_add(1) + 1;
  auto [tx, rx] = make_reply<Decision>();
  {
    auto pending = state->approvals.pending.lock();
    // Filed before the page hears of the id. The other way round, a quick answer could find no
    // entry and be told that the request has expired.
    pending->insert_or_assign(id, std::move(tx));
  }
  PromptEnd end(env, state, id);

  emit_quietly(*env->emitter, "incoming-request", incoming_ui(id, hello, addr));
  env->windows->bring_forward(kMainWindow);

  const auto deadline = env->clock->now() + kApprovalWait;
  std::optional<Decision> answer;
  {
    using namespace asio::experimental::awaitable_operators;
    auto wait = rx.recv();
    auto timeout = env->clock->sleep_until(deadline);
    // Whichever finishes first cancels the other. Index 0 is the reply; after a timeout `answer`
    // stays empty and turns into Deny below.
    auto first = co_await (std::move(wait) || std::move(timeout));
    if (first.index() == 0) answer = std::get<0>(first);
  }
  end.close();
  co_return answer.value_or(Decision::Deny);
}

session::host::ApproveFn approver(std::shared_ptr<const HostEnv> env,
                                  std::weak_ptr<shell::AppState> weak) {
  return [env = std::move(env), weak = std::move(weak)](
             protocol::Hello hello, session::host::Endpoint addr,
             session::host::AskingFn asking) -> Task<Decision> {
    auto state = weak.lock();
    if (!state) return []() -> Task<Decision> { co_return Decision::Deny; }();
    bool ask = false;
    {
      auto cfg = state->config->lock();
      // The flag is copied out so that the configuration is not locked while the user makes up
      // their mind.
      ask = cfg->ask_before_connect;
    }
    if (!ask) return []() -> Task<Decision> { co_return Decision::FullControl; }();
    return ask_user(env, std::move(state), std::move(hello), addr, std::move(asking));
  };
}

shell::Reply respond_incoming(shell::AppState& state, std::uint64_t id, std::string_view text) {
  const Decision decision = decision_from_text(text);
  std::optional<ReplySender<Decision>> sender;
  {
    auto pending = state.approvals.pending.lock();
    auto it = pending->find(id);
    if (it == pending->end()) return std::unexpected(std::string(kRequestExpired));
    // Taken out under the lock but rung after it. A second answer to the same id finds no entry
    // and gets kRequestExpired.
    sender.emplace(std::move(it->second));
    pending->erase(it);
  }
  sender->send(decision);
  return Json(nullptr);
}

shell::Reply cmd_respond_incoming(shell::Context& ctx, const shell::Args& args) {
  return respond_incoming(*ctx.state, args.u64("id"), args.text("decision"));
}

}  // namespace tervalon::desktop::bridge
