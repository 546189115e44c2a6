// How the controller connects: the greeting, dialling by address, by path or by device ID, and
// signing in with the password, the two-factor code and the host's approval.
#include <fmt/format.h>

#include "controller_session.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/log.h"
#include "tervalon/base/text.h"
#include "tervalon/config/config.h"
#include "tervalon/protocol/device_id.h"
#include "tervalon/session/connect_id.h"
#include "tervalon/transport/auth.h"
#include "tervalon/transport/control.h"
#include "tervalon/transport/quic.h"
#include "tervalon/transport/wol.h"

namespace tervalon::session {

// Fills the greeting from the caller's identity and this machine's own details. Only the name is
// ever shortened; the ID and the key go out as they were given.
protocol::Hello hello(std::string device_id, std::string device_name,
                      std::vector<std::uint8_t> identity_public_key) {
  protocol::Hello h;
  h.device_id = std::move(device_id);
  // Within what a partner accepts (auth::check_hello), cut where a character begins.
  if (device_name.size() > transport::auth::kMaxHelloDeviceName) {
    // device_name[cut] is the first byte to go. While it is a UTF-8 continuation byte (10xxxxxx)
    // the cut would split a character, so it moves back to that character's first byte and the
    // whole character goes. With a three-byte character starting one byte before the limit, the
    // byte at the limit is its second, so cut steps back once and the name ends one byte short.
    // The index is in range because the name is longer than the limit.
    std::size_t cut = transport::auth::kMaxHelloDeviceName;
    while (cut > 0 && (static_cast<unsigned char>(device_name[cut]) & 0xC0) == 0x80) --cut;
    device_name.resize(cut);
  }
  h.device_name = std::move(device_name);
  h.os = std::string(kOsName);
  h.protocol_version = kProtocolVersion;
  h.identity_public_key = std::move(identity_public_key);
  h.mac_addresses = transport::wol::mac_addresses();
  return h;
}

}  // namespace tervalon::session

namespace tervalon::session::controller {
namespace {

using protocol::Payload;
using transport::Connection;

auto logger() { return log::get("controller"); }

// Nine-digit IDs grouped; anything else a peer sent shown as it came.
std::string format_id(std::string_view id) {
  return id.size() == 9 ? protocol::format_device_id(id) : std::string(id);
}

// Wipes a secret so it does not linger in freed memory.
void wipe(std::vector<std::uint8_t>& b) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores, which it may
  // otherwise do for a buffer that is not read again before it is freed.
  volatile std::uint8_t* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

// The password exchange of auth::controller with one check added: connecting by device ID, a
// host that greets with another ID gets no key confirmation from us, so it learns nothing it
// could use against the password.
Task<Result<protocol::Hello>> authenticate(transport::MsgSender& tx, transport::MsgReceiver& rx,
                                           const Connection& connection, const SignIn& sign_in,
                                           asio::thread_pool& blocking, bool& wrong_device) {
  namespace auth = transport::auth;
  // Mixed into both confirmation tags, ours and the host's, so a tag made over another connection
  // does not verify on this one.
  auto exp = auth::exporter(connection);
  if (!exp) co_return std::unexpected(std::move(exp.error()));

  auto spake = auth::start(encoding::as_bytes(sign_in.password));
  {
    Payload greeting = sign_in.hello;
    // Greeting and password message both go out before the host's greeting is read, which saves a
    // round trip. The password message gives its reader nothing to test guesses against; that
    // takes the confirmation tag, which waits until the ID has been checked.
    auto s = co_await tx.send_payload(std::move(greeting));
    if (!s) co_return std::unexpected(std::move(s.error()));
    Payload request = protocol::AuthRequest{spake.message()};
    s = co_await tx.send_payload(std::move(request));
    if (!s) co_return std::unexpected(std::move(s.error()));
  }
  auto host_hello = co_await auth::expect_hello(rx);
  if (!host_hello) co_return std::unexpected(std::move(host_hello.error()));
  if (sign_in.expected_device_id) {
    // Both sides are normalised, so the way the user typed the ID does not matter. The host is
    // held to the bare form: if normalising its ID drops two characters, 11 against 9, it counts
    // as the wrong device even when the rest matches.
    const auto want = config::normalize_device_id(*sign_in.expected_device_id);
    const auto got = config::normalize_device_id(host_hello->device_id);
    // Also tells start() that we are the ones ending this, so it closes at once instead of waiting
    // for the host's reason.
    wrong_device = want != got || host_hello->device_id.size() != got.size();
    if (wrong_device)
      co_return fail("The computer that answered is not {} (it says it is {}); not signing in",
                     format_id(want), got.empty() ? std::string("unknown") : format_id(got));
  }
  auto theirs = co_await auth::expect_spake(rx);
  if (!theirs) co_return std::unexpected(std::move(theirs.error()));
  // finish() uses up the exchange, so a further attempt needs a new one. A wrong password still
  // yields a key here; the mismatch shows only when the tags are compared.
  auto key = std::move(spake).finish(*theirs);
  if (!key) co_return std::unexpected(std::move(key.error()));
  {
    // The label and the round number go into the tag. The host's tag is checked under kHostLabel,
    // so our own tag sent back to us does not pass.
    auto tag = auth::mac(*key, auth::role(auth::kControllerLabel, 1), *exp).finish();
    Payload confirm = protocol::AuthConfirm{auth::Bytes(tag.begin(), tag.end())};
    auto s = co_await tx.send_payload(std::move(confirm));
    if (!s) co_return std::unexpected(std::move(s.error()));
  }

  // current and round change together: the host's closing tag is checked with the key and the
  // round number of the last exchange that was run.
  auth::Key current = *key;
  std::uint8_t round = 1;
  // Runs at most twice. An AuthRetry is taken in round 1 only; a second one falls through to the
  // error at the end, so the host cannot keep us deriving keys.
  for (;;) {
    auto p = co_await rx.expect();
    if (!p) co_return std::unexpected(std::move(p.error()));
    if (auto* retry = std::get_if<protocol::AuthRetry>(&*p); retry && round == 1) {
      // Round 1 used the password as typed; round 2 uses a secret derived from it with the host's
      // params. The derivation runs on the blocking pool, off this coroutine's executor. It
      // borrows typed and params by reference, which holds because this frame waits for the
      // result.
      auth::Bytes typed(sign_in.password.begin(), sign_in.password.end());
      std::string params = std::move(retry->params);
      auto work = [&typed, &params] { return auth::derive(typed, params); };
      auto secret = co_await async::run_blocking(blocking, work);
      wipe(typed);
      if (!secret) co_return std::unexpected(std::move(secret.error()));
      auto r2 = co_await auth::controller_round(tx, rx, 2, *secret, std::nullopt, *exp);
      // Wiped before r2 is looked at, as typed is before secret is, so the failure paths leave no
      // copy behind either.
      wipe(*secret);
      if (!r2) co_return std::unexpected(std::move(r2.error()));
      current = r2->key;
      round = 2;
      continue;
    }
    if (auto* result = std::get_if<protocol::AuthResult>(&*p)) {
      if (!result->ok)
        co_return std::unexpected(
            refusal_error(result->reason.empty() ? std::string("access denied") : result->reason));
      auto confirm = co_await auth::expect_confirm(rx);
      if (!confirm) co_return std::unexpected(std::move(confirm.error()));
      // An ok from the host is not enough by itself: anyone could send one. Its tag has to match
      // our key, which takes the same password on both sides.
      if (!auth::mac(current, auth::role(auth::kHostLabel, round), *exp).verify(*confirm))
        co_return fail("host could not prove it knows the password (possible interception)");
      co_return std::move(*host_hello);
    }
    co_return fail("expected AuthResult, got {}", protocol::debug_text(*p));
  }
}

// Runs the sign-in over a fresh control stream: password, two-factor code, approval, then the
// display list. peer and wrong_device are out parameters; wrong_device has to reach start() on
// failure, where the Result carries only an error.
Task<Result<std::pair<transport::ControlStream, protocol::DisplayInfo>>> sign_in_steps(
    Connection& connection, const SignIn& sign_in, const ProgressFn& on_progress,
    asio::thread_pool& blocking, protocol::Hello& peer, bool& wrong_device) {
  auto control = co_await transport::open_control(connection);
  if (!control) co_return std::unexpected(std::move(control.error()));
  // Small frames only until the host has proved that it knows the password.
  control->receiver.limit_frames(transport::kMaxSignInFrame);
  auto host = co_await authenticate(control->sender, control->receiver, connection, sign_in,
                                    blocking, wrong_device);
  if (!host) co_return std::unexpected(std::move(host.error()));
  control->receiver.limit_frames(transport::kMaxFrameSize);
  peer = std::move(*host);
  // The version comes from the greeting, so it is acted on only now that the host has proved
  // itself.
  if (peer.protocol_version < kMinPeerVersion) co_return fail(std::string(kTooOld));
  if (peer.protocol_version >= kTwoFactorVersion) {
    // Sent even when no code was typed: check_two_factor on the host tells an empty code from a
    // missing one and answers each with its own text.
    Payload code = protocol::TwoFactor{std::string(text::trim_white_space(sign_in.code))};
    auto s = co_await control->sender.send_payload(std::move(code));
    if (!s) co_return std::unexpected(std::move(s.error()));
  }
  // The partner is being asked only when the host says so; an older host cannot say.
  const bool host_tells = peer.protocol_version >= kAskingVersion;
  // An older host gives no sign while its user decides, so the waiting stage is shown straight
  // away.
  if (!host_tells && on_progress) on_progress(kStageWaiting);
  auto next = co_await control->receiver.expect();
  if (!next) co_return std::unexpected(std::move(next.error()));
  // AskingUser is accepted once, and only from a host new enough to send it. Anything else in its
  // place, or a second one, has to be DisplayInfo or the sign-in fails below. c points into next
  // and must not be used after next is assigned again.
  if (auto* c = std::get_if<protocol::Control>(&*next);
      host_tells && c && c->known_kind() == protocol::ControlKind::AskingUser) {
    if (on_progress) on_progress(kStageWaiting);
    next = co_await control->receiver.expect();
    if (!next) co_return std::unexpected(std::move(next.error()));
  }
  auto* info = std::get_if<protocol::DisplayInfo>(&*next);
  if (!info) co_return fail("expected DisplayInfo, got {}", protocol::debug_text(*next));
  auto display = std::move(*info);
  co_return std::make_pair(std::move(*control), std::move(display));
}

}  // namespace

// Where the ways of connecting meet: takes a connection already made, signs in over it and hands
// everything to begin_session. The connection and node move into the session on success.
Task<Result<Started>> start(std::shared_ptr<Connection> connection,
                            std::optional<transport::Node> node, SignIn sign_in,
                            ProgressFn on_progress, Route route, Options options) {
  // Checked before anything is sent, because the pool is dereferenced below and a retry in
  // authenticate() depends on it.
  if (!options.runtime.blocking) co_return fail("controller: no blocking pool");
  if (on_progress) on_progress(kStageAuthenticating);
  protocol::Hello peer;
  bool wrong_device = false;
  auto signed_in = co_await sign_in_steps(*connection, sign_in, on_progress,
                                          *options.runtime.blocking, peer, wrong_device);
  if (!signed_in) {
    Error error = std::move(signed_in.error());
    // We walked away from that host: it gets no reason, and there is none to wait for.
    if (wrong_device) {
      connection->close(0, kByeReason);
      co_return std::unexpected(std::move(error));
    }
    // The host usually says why it refused when it closes; that reason is the better text.
    co_await async::with_timeout(connection->closed(), options.close_reason_wait);
    if (auto reason = close_reason(*connection))
      co_return std::unexpected(refusal_error(std::move(*reason)));
    co_return std::unexpected(std::move(error));
  }
  auto [control, display] = std::move(*signed_in);
  auto started = begin_session(std::move(connection), std::move(node), std::move(peer),
                               std::move(display), std::move(control), route, std::move(options));
  // peer was moved into the session, so the log line reads it back from there.
  const auto& host = started.session->peer();
  logger()->info("signed in to {} ({}), protocol {}", host.device_name, format_id(host.device_id),
                 host.protocol_version);
  co_return started;
}

// Resolves, dials and signs in. expected_device_id stays as the caller set it; when it is empty,
// authenticate() skips the ID check and the password alone decides.
Task<Result<Started>> connect_addr(transport::Node node, std::string target,
                                   std::uint16_t default_port, SignIn sign_in,
                                   ProgressFn on_progress, Options options) {
  if (on_progress) on_progress(kStageConnecting);
  auto addr = co_await node.resolve(target, default_port);
  if (!addr) co_return std::unexpected(std::move(addr.error()));
  // The server name is a fixed one, not the target, so it does not tell which computer answered.
  auto dialled = co_await node.endpoint().connect(*addr, std::string(transport::kPeerServerName));
  if (!dialled)
    co_return std::unexpected(
        std::move(dialled.error()).context(fmt::format("could not reach {}", transport::socket_address_text(*addr))));
  std::shared_ptr<Connection> connection = std::move(*dialled);
  co_return co_await start(std::move(connection), std::move(node), std::move(sign_in),
                           std::move(on_progress), Route::direct(*addr), std::move(options));
}

Task<Result<Started>> connect_path(transport::Node node, PeerPath path, SignIn sign_in,
                                   ProgressFn on_progress, Options options,
                                   transport::ConnectTimings timings) {
  if (on_progress) on_progress(kStageConnecting);
  auto relay = path.relay;
  auto connected = co_await node.connect_any(path.addrs, path.relay, timings);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  std::shared_ptr<Connection> connection = std::move(connected->connection);
  // A relayed session records the relay's address, any other the address that answered. Worked out
  // before the call below, which moves connection away: arguments are evaluated in no set order,
  // so reading it there could find it empty.
  const Route route = connected->relayed && relay ? Route::via_relay(relay->addr)
                                                  : Route::direct(connection->remote_address());
  co_return co_await start(std::move(connection), std::move(node), std::move(sign_in),
                           std::move(on_progress), route, std::move(options));
}

// Asks the rendezvous client for a path to the ID and leaves the dialling to connect_path.
Task<Result<Started>> connect_id(transport::Node node,
                                 std::shared_ptr<const rendezvous::RendezvousClient> client,
                                 std::string device_id, SignIn sign_in, ProgressFn on_progress,
                                 Options options, transport::ConnectTimings timings) {
  if (on_progress) on_progress(kStageLocating);
  auto found = co_await client->request(device_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // An expected ID set by the caller wins; otherwise the ID that was looked up turns on the check
  // in authenticate(). device_id is moved only after request() has finished with it.
  if (!sign_in.expected_device_id) sign_in.expected_device_id = std::move(device_id);
  co_return co_await connect_path(std::move(node), std::move(*found), std::move(sign_in),
                                  std::move(on_progress), std::move(options), timings);
}

}  // namespace tervalon::session::controller
