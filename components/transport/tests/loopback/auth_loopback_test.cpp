// The password sign-in over real QUIC connections on 127.0.0.1, bound to their TLS sessions.
#include <argon2.h>

#include <gtest/gtest.h>

#include "quic_fixture.h"
#include "tervalon/base/encoding.h"
#include "tervalon/transport/auth.h"
#include "tervalon/transport/control.h"
#include "tervalon/transport/framing.h"

namespace tervalon::transport::testing {
namespace {

using encoding::as_bytes;

// The two ends differ only in the id passed here, "222" for the host and "111" for the controller.
// A controller text of "host 222" therefore shows that the id it reports is the host's and not its
// own.
protocol::Hello hello(std::string id) {
  return protocol::Hello{.device_id = std::move(id), .device_name = "box", .os = "macos", .protocol_version = 7,
                         .identity_public_key = std::vector<std::uint8_t>(32, 1), .mac_addresses = {}};
}

std::string phc_of(std::string_view password) {
  // A fixed salt makes the hash the same on each run. One pass over 64 KiB in a single lane keeps
  // hashing quick, and the encoded form carries these costs and the salt along with the 32-byte
  // hash.
  const std::vector<std::uint8_t> salt(16, 0x42);
  char encoded[256];
  EXPECT_EQ(argon2id_hash_encoded(1, 64, 1, password.data(), password.size(), salt.data(), salt.size(), 32,
                                  encoded, sizeof encoded),
            ARGON2_OK);
  return encoded;
}

// Flattens the nested result into one string, so that a test can compare any ending with a single
// EXPECT_EQ. The error is handled first because *r may be read only when r holds a value.
std::string outcome(const Result<auth::HostOutcome>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (std::holds_alternative<auth::Refused>(*r)) return "refused";
  return std::get<auth::SignedIn>(*r).permanent ? "signed in (permanent)" : "signed in (one-time)";
}

TEST(AuthLoopback, SignInOverQuic) {
  struct Case {
    std::string typed, host_outcome, controller_outcome;
  };
  const std::string stored = phc_of("correct horse");
  // The host's passwords are the same in the three cases and only the typed text changes: the
  // first equals the one-time password, the second matches the stored hash, and the third matches
  // neither.
  for (const auto& c : {Case{"ab12cd34", "signed in (one-time)", "host 222"},
                        Case{"correct horse", "signed in (permanent)", "host 222"},
                        Case{"wrong", "refused", "error: Wrong password"}}) {
    SCOPED_TRACE(c.typed);
    // Each case gets its own context, pool and endpoints, so a refused sign-in leaves nothing
    // behind for the next case.
    asio::io_context io;
    asio::thread_pool pool(1);
    auto host_ep = make_endpoint(io);
    auto controller_ep = make_endpoint(io);
    // The coroutines write these by reference, so they are declared outside and read only after
    // run_for has returned.
    std::string host_text, controller_text;
    run_for(io, [&]() -> Task<void> {
      auto pair = co_await connect_pair(host_ep, controller_ep);
      // Both ends of one TLS session export the same value.
      EXPECT_EQ(auth::exporter(*pair.client).value(), auth::exporter(*pair.server).value());
      // The coroutine reads its captures through the lambda object, so the lambda is a named local
      // that lives until the co_await below is done.
      auto host_side = [&]() -> Task<void> {
        auto control = co_await accept_control(*pair.server);
        CO_ASSERT(control.has_value());
        auth::HostPasswords pw{"ab12cd34", stored, std::nullopt};
        auto r = co_await auth::host(control->sender, control->receiver, *pair.server, hello("222"), pw);
        host_text = outcome(r);
        co_await control->sender.finish_and_flush(2s);
      };
      auto controller_side = [&]() -> Task<void> {
        auto control = co_await open_control(*pair.client);
        CO_ASSERT(control.has_value());
        auto r = co_await auth::controller(control->sender, control->receiver, *pair.client, hello("111"),
                                           as_bytes(c.typed), pool);
        controller_text = r ? "host " + r->device_id : "error: " + r.error().to_string();
      };
      using namespace asio::experimental::awaitable_operators;
      // Both sides must run at once, since each waits for messages from the other; run one after
      // the other, the first would wait for a peer that had not started.
      co_await (host_side() && controller_side());
    }());
    EXPECT_EQ(host_text, c.host_outcome);
    EXPECT_EQ(controller_text, c.controller_outcome);
  }
}

// A party in the middle accepts the controller's connection, dials the host itself and copies
// every control frame unchanged. Its two TLS sessions export different values, so even the
// right password never signs in, in either round.
TEST(AuthLoopback, RelayingMiddleNeverSignsIn) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto host_ep = make_endpoint(io);
  // This one endpoint plays both roles: it is the server towards the controller in `near` and the
  // client towards the host in `far`.
  auto middle_ep = make_endpoint(io);
  auto controller_ep = make_endpoint(io);
  // The hash is of the one-time password itself, so the typed text is right for both kinds of
  // password and a refusal can't be put down to a mistyped one.
  const std::string stored = phc_of("ab12cd34");
  std::string host_text, controller_text;

  run_for(io, [&]() -> Task<void> {
    auto near = co_await connect_pair(middle_ep, controller_ep);
    auto far = co_await connect_pair(host_ep, middle_ep);
    EXPECT_NE(auth::exporter(*near.server).value(), auth::exporter(*far.client).value());

    // It captures nothing and takes both ends by reference; they live in the frame of `middle`,
    // which waits for the relays to end.
    auto relay = [](MsgReceiver& from, MsgSender& to) -> Task<void> {
      for (;;) {
        auto body = co_await read_frame(from.stream());
        // A failed read and a read that yields no frame both end this direction.
        if (!body || !*body) co_return;
        auto w = co_await write_frame(to.stream(), **body);
        if (!w) co_return;
      }
    };
    auto middle = [&]() -> Task<void> {
      auto from_controller = co_await accept_control(*near.server);
      CO_ASSERT(from_controller.has_value());
      auto to_host = co_await open_control(*far.client);
      CO_ASSERT(to_host.has_value());
      using namespace asio::experimental::awaitable_operators;
      // Ends when either side stops talking.
      co_await (relay(from_controller->receiver, to_host->sender) ||
                relay(to_host->receiver, from_controller->sender));
    };
    auto host_side = [&]() -> Task<void> {
      auto control = co_await accept_control(*far.server);
      CO_ASSERT(control.has_value());
      auth::HostPasswords pw{"ab12cd34", stored, std::nullopt};
      auto r = co_await auth::host(control->sender, control->receiver, *far.server, hello("222"), pw);
      host_text = outcome(r);
      co_await control->sender.finish_and_flush(2s);
    };
    auto controller_side = [&]() -> Task<void> {
      auto control = co_await open_control(*near.client);
      CO_ASSERT(control.has_value());
      auto r = co_await auth::controller(control->sender, control->receiver, *near.client, hello("111"),
                                         as_bytes("ab12cd34"), pool);
      controller_text = r ? "host " + r->device_id : "error: " + r.error().to_string();
    };
    using namespace asio::experimental::awaitable_operators;
    // The middle has to run alongside the two parties, because neither stream carries anything to
    // the other side without it.
    co_await (host_side() && controller_side() && middle());
  }());
  EXPECT_EQ(host_text, "refused");
  // The controller gets the same text as for a mistyped password in the test above.
  EXPECT_EQ(controller_text, "error: Wrong password");
}

}  // namespace
}  // namespace tervalon::transport::testing
