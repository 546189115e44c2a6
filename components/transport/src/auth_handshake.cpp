// The message order of a sign-in on the control stream, for both sides.
#include "tervalon/transport/auth.h"

#include <sodium.h>

#include "tervalon/base/encoding.h"

namespace tervalon::transport::auth {
namespace {

void sodium_memzero_bytes(Bytes& b) { sodium_memzero(b.data(), b.size()); }

}  // namespace

// Caps each field that the peer fills in. Lengths are counted in bytes, and a field exactly at its
// limit passes. The first field over its limit decides the error text.
Status check_hello(const protocol::Hello& h) {
  auto over = [](std::string_view what, std::size_t limit) {
    return fail("the partner's Hello is malformed: {} longer than {} bytes", what, limit);
  };
  if (h.device_id.size() > kMaxHelloDeviceId) return over("device ID", kMaxHelloDeviceId);
  if (h.device_name.size() > kMaxHelloDeviceName) return over("device name", kMaxHelloDeviceName);
  if (h.os.size() > kMaxHelloOs) return over("operating system", kMaxHelloOs);
  if (h.identity_public_key.size() > kMaxHelloKey) return over("identity key", kMaxHelloKey);
  // The number of entries is checked before the loop, which bounds how many of them are walked.
  if (h.mac_addresses.size() > kMaxHelloMacs)
    return fail("the partner's Hello is malformed: more than {} network-card addresses", kMaxHelloMacs);
  for (const auto& mac : h.mac_addresses)
    if (mac.size() > kMaxHelloMac) return over("network-card address", kMaxHelloMac);
  return {};
}

// Takes the next message, which must be a Hello, and passes it on only after check_hello accepts
// it. Another kind of message is an error that ends the sign-in, not something to skip over.
Task<Result<protocol::Hello>> expect_hello(MsgReceiver& rx) {
  auto p = co_await rx.expect();
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (auto* h = std::get_if<protocol::Hello>(&*p)) {
    if (auto ok = check_hello(*h); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return std::move(*h);
  }
  co_return fail(fmt::format("expected Hello, got {}", protocol::debug_text(*p)));
}

// Returns the bytes as they came. Their size and content are checked later, in Spake2::finish.
Task<Result<Bytes>> expect_spake(MsgReceiver& rx) {
  auto p = co_await rx.expect();
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (auto* r = std::get_if<protocol::AuthRequest>(&*p)) co_return std::move(r->spake);
  co_return fail(fmt::format("expected AuthRequest, got {}", protocol::debug_text(*p)));
}

// The tag's length is not checked here, because Mac::verify turns away a tag of the wrong size.
Task<Result<Bytes>> expect_confirm(MsgReceiver& rx) {
  auto p = co_await rx.expect();
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (auto* c = std::get_if<protocol::AuthConfirm>(&*p)) co_return std::move(c->mac);
  co_return fail(fmt::format("expected AuthConfirm, got {}", protocol::debug_text(*p)));
}

// Runs one password attempt on the host, which already holds the controller's message. An error
// means that the stream or the exchange failed and the sign-in is over. A wrong password is not an
// error: it returns with confirmed false, so that host() can go on to another round.
Task<Result<HostRound>> host_round(MsgSender& tx, MsgReceiver& rx, std::uint8_t round,
                                   std::span<const std::uint8_t> password,
                                   std::span<const std::uint8_t> controller_message,
                                   std::optional<protocol::Hello> prelude,
                                   std::span<const std::uint8_t> exporter_value) {
  auto spake = start(password);
  // Our Hello goes out ahead of the AuthRequest, because controller_round reads them in that order
  // in round one.
  if (prelude) {
    protocol::Payload greeting = std::move(*prelude);
    auto s = co_await tx.send_payload(std::move(greeting));
    if (!s) co_return std::unexpected(std::move(s.error()));
  }
  protocol::Payload request = protocol::AuthRequest{spake.message()};
  auto s = co_await tx.send_payload(std::move(request));
  if (!s) co_return std::unexpected(std::move(s.error()));
  // The message has been sent by now, so the state can be given up. A malformed controller message
  // is therefore reported only after our own half is on its way.
  auto key = std::move(spake).finish(controller_message);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // This is the tag the controller must send, so it carries the controller's label. With the same
  // password and round, both ends compute it from equal inputs.
  auto expected = mac(*key, role(kControllerLabel, round), exporter_value);
  auto received = co_await expect_confirm(rx);
  if (!received) co_return std::unexpected(std::move(received.error()));
  co_return HostRound{expected.verify(*received), *key};
}

// The controller's half of a round. It sends before it reads, since the host answers only once it
// has the controller's message. It then derives the key and sends its tag first; whether the host
// accepts that tag is learned from the message that controller() reads next.
Task<Result<ControllerRound>> controller_round(MsgSender& tx, MsgReceiver& rx, std::uint8_t round,
                                               std::span<const std::uint8_t> password,
                                               std::optional<protocol::Hello> prelude,
                                               std::span<const std::uint8_t> exporter_value) {
  auto spake = start(password);
  if (prelude) {
    protocol::Payload greeting = std::move(*prelude);
    auto s = co_await tx.send_payload(std::move(greeting));
    if (!s) co_return std::unexpected(std::move(s.error()));
  }
  protocol::Payload request = protocol::AuthRequest{spake.message()};
  auto s = co_await tx.send_payload(std::move(request));
  if (!s) co_return std::unexpected(std::move(s.error()));
  ControllerRound out;
  // The host sends its Hello only in round one, so waiting for one in round two would meet the
  // AuthRequest and fail. In round two host_hello stays unset.
  if (round == 1) {
    auto hello = co_await expect_hello(rx);
    if (!hello) co_return std::unexpected(std::move(hello.error()));
    out.host_hello = std::move(*hello);
  }
  auto theirs = co_await expect_spake(rx);
  if (!theirs) co_return std::unexpected(std::move(theirs.error()));
  auto key = std::move(spake).finish(*theirs);
  if (!key) co_return std::unexpected(std::move(key.error()));
  out.key = *key;
  auto tag = mac(out.key, role(kControllerLabel, round), exporter_value).finish();
  protocol::Payload confirm = protocol::AuthConfirm{Bytes(tag.begin(), tag.end())};
  s = co_await tx.send_payload(std::move(confirm));
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return out;
}

// Drives the host through the whole sign-in. It reads the controller's Hello and AuthRequest,
// tries the temporary password, and if that fails may offer a second round with the stored
// permanent one. At the end it sends either a refusal, or a positive result followed by its own
// tag. Refused and Postponed are ordinary outcomes; errors stand for a broken stream or exchange.
Task<Result<HostOutcome>> host(MsgSender& tx, MsgReceiver& rx, const Connection& connection,
                               protocol::Hello own_hello, const HostPasswords& passwords,
                               BeforeRoundTwo before_round_two) {
  // Fetched before a message is read or sent, because the tags of both rounds need it.
  auto exp = exporter(connection);
  if (!exp) co_return std::unexpected(std::move(exp.error()));
  auto hello = co_await expect_hello(rx);
  if (!hello) co_return std::unexpected(std::move(hello.error()));
  auto first = co_await expect_spake(rx);
  if (!first) co_return std::unexpected(std::move(first.error()));

  auto r1 = co_await host_round(tx, rx, 1, encoding::as_bytes(passwords.temporary), *first,
                                std::move(own_hello), *exp);
  if (!r1) co_return std::unexpected(std::move(r1.error()));
  // Zero means that no password has matched yet. It becomes 1 or 2 with the round that succeeded,
  // and the key is always set along with it.
  std::uint8_t round = 0;
  Key key{};
  if (r1->confirmed) {
    round = 1;
    key = r1->key;
  } else if (passwords.permanent) {
    auto params = phc_params(*passwords.permanent);
    auto hash = phc_hash(*passwords.permanent);
    // A stored string that does not parse or has no hash skips the second round, and the sign-in
    // ends in the same refusal as with no permanent password.
    if (params && hash) {
      // The callback may be empty, which means go ahead. If it returns false, the sign-in ends as
      // Postponed before an AuthRetry is sent.
      if (before_round_two && !co_await before_round_two()) {
        sodium_memzero_bytes(*hash);
        co_return HostOutcome{Postponed{}};
      }
      // Only the parameters are sent. The hash stays here, and the controller has to arrive at it
      // from the typed password.
      protocol::Payload retry = protocol::AuthRetry{*params};
      auto s = co_await tx.send_payload(std::move(retry));
      if (!s) co_return std::unexpected(std::move(s.error()));
      auto second = co_await expect_spake(rx);
      if (!second) co_return std::unexpected(std::move(second.error()));
      // The hash bytes take the place of the password, matching what derive() returns on the
      // controller. There is no prelude, since the Hellos were exchanged in round one.
      auto r2 = co_await host_round(tx, rx, 2, *hash, *second, std::nullopt, *exp);
      // Wiped before the result is looked at, so that a failed round is covered too.
      sodium_memzero_bytes(*hash);
      if (!r2) co_return std::unexpected(std::move(r2.error()));
      if (r2->confirmed) {
        round = 2;
        key = r2->key;
      }
    }
  }
  if (round == 0) {
    protocol::Payload refusal = protocol::AuthResult{false, "Wrong password"};
    auto s = co_await tx.send_payload(std::move(refusal));
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return HostOutcome{Refused{}};
  }
  protocol::Payload verdict = protocol::AuthResult{true, ""};
  auto s = co_await tx.send_payload(std::move(verdict));
  if (!s) co_return std::unexpected(std::move(s.error()));
  // The host sends its tag only after the controller's has been verified. It uses the host's
  // label, so the controller's tag sent back would not match, and the key and number of the round
  // that succeeded.
  auto tag = mac(key, role(kHostLabel, round), *exp).finish();
  protocol::Payload confirm = protocol::AuthConfirm{Bytes(tag.begin(), tag.end())};
  s = co_await tx.send_payload(std::move(confirm));
  if (!s) co_return std::unexpected(std::move(s.error()));
  // The flag is true when the permanent password was the one that matched.
  co_return HostOutcome{SignedIn{std::move(*hello), round == 2}};
}

// Drives the controller. After round one it waits for the host's word: an AuthRetry leads to round
// two with a derived secret, and an AuthResult ends the loop. The host's Hello is returned only
// once the host has proved that it knows the password too.
Task<Result<protocol::Hello>> controller(MsgSender& tx, MsgReceiver& rx, const Connection& connection,
                                         protocol::Hello own_hello,
                                         std::span<const std::uint8_t> password,
                                         asio::thread_pool& blocking) {
  auto exp = exporter(connection);
  if (!exp) co_return std::unexpected(std::move(exp.error()));
  auto r1 = co_await controller_round(tx, rx, 1, password, std::move(own_hello), *exp);
  if (!r1) co_return std::unexpected(std::move(r1.error()));
  Key key = r1->key;
  // Round one either fills host_hello or returns an error, so it has a value here.
  protocol::Hello host_hello = std::move(*r1->host_hello);
  std::uint8_t round = 1;
  for (;;) {
    auto p = co_await rx.expect();
    if (!p) co_return std::unexpected(std::move(p.error()));
    // A retry is accepted once. After round two a further AuthRetry falls through to the error at
    // the end of the loop, so the host cannot keep the controller deriving keys.
    if (auto* retry = std::get_if<protocol::AuthRetry>(&*p); retry && round == 1) {
      Bytes typed(password.begin(), password.end());
      std::string params = std::move(retry->params);
      // Only references cross to the blocking pool: this frame outlives the call, and g++ 12
      // destroys a coroutine's by-value callable twice when it owns memory.
      auto work = [&typed, &params] { return derive(typed, params); };
      // Argon2 is slow and heavy on memory by design, so it runs on the blocking pool and leaves
      // this coroutine's executor free for other work.
      auto secret = co_await async::run_blocking(blocking, work);
      sodium_memzero_bytes(typed);
      if (!secret) co_return std::unexpected(std::move(secret.error()));
      auto r2 = co_await controller_round(tx, rx, 2, *secret, std::nullopt, *exp);
      sodium_memzero_bytes(*secret);
      if (!r2) co_return std::unexpected(std::move(r2.error()));
      // The host computes its tag with the key and number of the round that succeeded, so both are
      // replaced before the next message is read.
      key = r2->key;
      round = 2;
      continue;
    }
    if (auto* result = std::get_if<protocol::AuthResult>(&*p)) {
      if (!result->ok) co_return fail(result->reason.empty() ? std::string("access denied") : result->reason);
      auto confirm = co_await expect_confirm(rx);
      if (!confirm) co_return std::unexpected(std::move(confirm.error()));
      // A positive result by itself proves nothing, because a host without the password could send
      // one. The tag must match under the key from our own exchange, the host's label and this
      // connection's exporter value.
      if (!mac(key, role(kHostLabel, round), *exp).verify(*confirm))
        co_return fail("host could not prove it knows the password (possible interception)");
      co_return host_hello;
    }
    co_return fail(fmt::format("expected AuthResult, got {}", protocol::debug_text(*p)));
  }
}

}  // namespace tervalon::transport::auth
