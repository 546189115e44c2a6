#include "host_admission.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <optional>

#include "tervalon/base/log.h"
#include "tervalon/session/controller.h"
#include "tervalon/transport/stream_types.h"

namespace tervalon::session::host {

namespace {

using transport::Connection;
using transport::ControlStream;

// Closes the connection when its source is locked out for failed sign-ins.
bool refuse_locked_out(Connection& conn, SignInThrottle& throttle, const SourceKey& source) {
  const auto left = throttle.locked_for(source);
  if (left <= SignInThrottle::Clock::duration::zero()) return false;
  conn.close(kCloseRefused, locked_out_text(left));
  return true;
}

// The sign-in's time limit; the wait for a turn of the guess budget moves it on.
using Deadline = std::chrono::steady_clock::time_point;

Task<void> watch_deadline(std::shared_ptr<Deadline> deadline) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) co_return;
    co_await async::sleep_for(*deadline - now);
  }
}

// A turn of the guess budget, given back unless a wrong guess spent it.
struct GuessTurn {
  GuessBudget* budget = nullptr;
  ~GuessTurn() {
    if (budget) budget->give_back();
  }
  void spend(const SourceKey& source) {
    if (budget) budget->wrong(source);
    budget = nullptr;
  }
  // The sign-in broke off, perhaps after the check: the turn stays spent.
  void keep() { budget = nullptr; }
};

// Everything up to the approval. Nothing when the controller was refused (the connection is
// closed with its code then).
Task<Result<std::optional<Admitted>>> sign_in(Connection& conn, const HostOptions& o,
                                              SignInGate& gate, SignInGate::Ticket& place,
                                              Endpoint addr, SourceKey source,
                                              std::shared_ptr<Deadline> deadline) {
  auto& throttle = gate.throttle();
  auto accept = transport::accept_control(conn);
  auto accepted = co_await async::with_timeout(std::move(accept), o.timing.control_stream);
  if (!accepted) co_return fail("the controller opened no control stream in time");
  if (!*accepted) co_return std::unexpected(std::move(accepted->error()));
  ControlStream cs = std::move(**accepted);
  // Until admission the controller is a stranger: small frames only (and the transport's
  // stranger limits), so a crowd that never signs in costs little memory.
  cs.receiver.limit_frames(transport::kMaxSignInFrame);
  // The lockout may have begun while this connection waited.
  if (refuse_locked_out(conn, throttle, source)) co_return std::nullopt;

  // The permanent password is checked only in a turn of the budget shared by all sources. The
  // wait takes no place among those signing in and is not counted in the sign-in's limit.
  GuessTurn turn;
  transport::auth::BeforeRoundTwo before_round_two = [&]() -> Task<bool> {
    place.release();
    *deadline += o.timing.guess_turn;
    const auto began = std::chrono::steady_clock::now();
    const bool granted = co_await gate.guesses().turn(source, o.timing.guess_turn);
    const auto waited = std::chrono::steady_clock::now() - began;
    if (waited < o.timing.guess_turn) *deadline -= o.timing.guess_turn - waited;
    if (!granted) {
      conn.close(kCloseRefused, kBusy);
      co_return false;
    }
    turn.budget = &gate.guesses();
    // Its other connections may have got the source locked out meanwhile.
    if (refuse_locked_out(conn, throttle, source)) co_return false;
    co_return true;
  };

  const transport::auth::HostPasswords passwords = o.passwords();
  auto handshake = transport::auth::host(cs.sender, cs.receiver, conn, o.hello, passwords,
                                         before_round_two);
  auto outcome = co_await std::move(handshake);
  if (!outcome) {
    turn.keep();
    co_return std::unexpected(std::move(outcome.error()));
  }
  if (std::holds_alternative<transport::auth::Postponed>(*outcome)) co_return std::nullopt;

  if (std::holds_alternative<transport::auth::Refused>(*outcome)) {
    throttle.failed(source);
    turn.spend(source);
    o.on_event(event::AuthFailed{addr, source, false});
    co_await async::sleep_for(o.timing.failure_pause);
    conn.close(kCloseRefused, kWrongPassword);
    co_return std::nullopt;
  }
  auto& signed_in = std::get<transport::auth::SignedIn>(*outcome);
  const std::uint32_t version = signed_in.controller_hello.protocol_version;

  if (version < controller::kMinPeerVersion) {
    co_await cs.sender.finish_and_flush(o.timing.flush);
    conn.close(kCloseTooOld, kTooOld);
    co_return std::nullopt;
  }

  std::optional<std::string> code;
  if (version >= controller::kTwoFactorVersion) {
    auto recv = cs.receiver.recv();
    auto next = co_await async::with_timeout(std::move(recv), o.timing.two_factor);
    const protocol::TwoFactor* tf = nullptr;
    if (next && *next && **next && (**next)->payload)
      tf = std::get_if<protocol::TwoFactor>(&*(**next)->payload);
    if (!tf) {
      conn.close(kCloseRefused, kSignInUnfinished);
      co_return std::nullopt;
    }
    code = tf->code;
  }

  if (signed_in.permanent && passwords.two_factor) {
    // Parallel connections from a source that got locked out meanwhile guess no further.
    if (refuse_locked_out(conn, throttle, source)) co_return std::nullopt;
    auto refusal = check_two_factor(*passwords.two_factor, code, o.timing.unix_seconds());
    if (refusal) {
      if (*refusal == kWrongCode) {
        throttle.failed(source);
        turn.spend(source);
        o.on_event(event::AuthFailed{addr, source, true});
        co_await async::sleep_for(o.timing.failure_pause);
      }
      co_await cs.sender.finish_and_flush(o.timing.flush);
      conn.close(kCloseRefused, *refusal);
      co_return std::nullopt;
    }
  }
  co_return Admitted{std::move(cs), std::move(signed_in.controller_hello), signed_in.permanent};
}

// Where the blocking pool gets the desktop's consent, and the session hears of its progress.
struct DesktopWait {
  explicit DesktopWait(asio::any_io_executor ex) : wake(std::move(ex)) {}
  std::mutex mu;
  bool asking = false;
  std::optional<Result<std::shared_ptr<void>>> result;
  Wake wake;
};

// The desktop's consent to show the screen to an admitted controller. While the desktop asks its
// user, the host's user hears of it, and so does the partner (once: it may have heard already, of
// the approval). A refusal turns the controller away with the reason; then, and when the
// controller leaves meanwhile, nothing.
Task<std::optional<std::shared_ptr<void>>> desktop_consent(Connection& conn, const HostOptions& o,
                                                           Admitted& admitted, Endpoint addr,
                                                           bool partner_told) {
  auto wait = std::make_shared<DesktopWait>(co_await asio::this_coro::executor);
  auto work = [wait, open = o.open_desktop] {
    auto asking = [wait] {
      {
        std::lock_guard lock(wait->mu);
        wait->asking = true;
      }
      wait->wake.ring();
    };
    auto r = open(std::move(asking));
    {
      std::lock_guard lock(wait->mu);
      wait->result = std::move(r);
    }
    wait->wake.ring();
  };
  // Not awaited: a controller that leaves must not wait for the desktop's user.
  asio::post(*o.runtime.blocking, std::move(work));

  bool told = false;
  for (;;) {
    bool asking = false;
    std::optional<Result<std::shared_ptr<void>>> result;
    {
      std::lock_guard lock(wait->mu);
      asking = wait->asking;
      result = std::move(wait->result);
    }
    // A desktop that answered at once has asked no one.
    if (asking && !result && !told) {
      told = true;
      o.on_event(event::DesktopAsking{admitted.hello, addr});
      if (!partner_told && admitted.hello.protocol_version >= controller::kAskingVersion) {
        protocol::Payload word =
            protocol::Control{static_cast<std::int32_t>(protocol::ControlKind::AskingUser), 0u};
        auto sent = co_await admitted.control.sender.send_payload(std::move(word));
        if (!sent) co_return std::nullopt;
      }
    }
    if (result && *result) co_return std::move(**result);
    if (result) {
      const std::string reason = result->error().to_string();
      log::get("host")->info("the screen was not shared with {}: {}", admitted.hello.device_name,
                             reason);
      o.on_event(event::DesktopRefused{admitted.hello, addr, reason});
      co_await admitted.control.sender.finish_and_flush(o.timing.flush);
      conn.close(kCloseDeclined, fmt::format("{}: {}", kScreenNotShared, reason));
      co_return std::nullopt;
    }
    using namespace asio::experimental::awaitable_operators;
    auto woken = wait->wake.wait();
    auto closed = conn.closed();
    auto first = co_await (std::move(woken) || std::move(closed));
    if (first.index() == 1) co_return std::nullopt;
  }
}

}  // namespace

Task<Result<std::optional<Admission>>> admit(std::shared_ptr<Connection> connection,
                                             std::shared_ptr<const HostOptions> options,
                                             std::shared_ptr<SignInGate> gate, Endpoint addr) {
  const SourceKey source =
      options->relayed ? options->relayed->key_of(addr) : source_key(addr.address());
  // A locked-out source takes no place among those signing in.
  if (refuse_locked_out(*connection, gate->throttle(), source)) co_return std::nullopt;
  auto ticket = gate->enter(source);
  if (!ticket) {
    connection->close(kCloseRefused, kBusy);
    co_return std::nullopt;
  }

  using namespace asio::experimental::awaitable_operators;
  auto deadline =
      std::make_shared<Deadline>(std::chrono::steady_clock::now() + options->timing.sign_in);
  auto steps = sign_in(*connection, *options, *gate, *ticket, addr, source, deadline);
  auto limited = co_await (std::move(steps) || watch_deadline(deadline));
  ticket->release();
  if (limited.index() == 1) {
    connection->close(kCloseRefused, kSignInUnfinished);
    co_return std::nullopt;
  }
  auto& steps_done = std::get<0>(limited);
  if (!steps_done) co_return std::unexpected(std::move(steps_done.error()));
  if (!*steps_done) co_return std::nullopt;
  Admitted admitted = std::move(**steps_done);

  bool control = true;
  bool partner_told = false;  // the controller heard that the host's user is being asked
  if (!admitted.permanent && options->approve) {
    using namespace asio::experimental::awaitable_operators;
    // Only a controller that knows the word hears it; older ones would take it for an error.
    AskingFn asking = [&admitted, &partner_told]() -> Task<void> {
      if (admitted.hello.protocol_version < controller::kAskingVersion) co_return;
      protocol::Payload word =
          protocol::Control{static_cast<std::int32_t>(protocol::ControlKind::AskingUser), 0u};
      partner_told = true;
      co_await admitted.control.sender.send_payload(std::move(word));
    };
    auto asked = options->approve(admitted.hello, addr, std::move(asking));
    auto answer = async::with_timeout(std::move(asked), options->timing.approval);
    auto closed = connection->closed();
    auto first = co_await (std::move(answer) || std::move(closed));
    // The controller left while the user was being asked: nothing more to do or say.
    if (first.index() == 1) co_return std::nullopt;
    const Decision decision = std::get<0>(first).value_or(Decision::Deny);
    if (decision == Decision::Deny) {
      co_await admitted.control.sender.finish_and_flush(options->timing.flush);
      connection->close(kCloseDeclined, kDeclined);
      co_return std::nullopt;
    }
    control = decision == Decision::FullControl;
  }

  std::shared_ptr<void> desktop;
  if (options->open_desktop) {
    auto consent = desktop_consent(*connection, *options, admitted, addr, partner_told);
    auto held = co_await std::move(consent);
    if (!held) co_return std::nullopt;
    desktop = std::move(*held);
  }

  co_return Admission{std::move(admitted), control, std::move(desktop)};
}

}  // namespace tervalon::session::host
