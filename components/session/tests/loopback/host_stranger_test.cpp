// What a controller may send the host before it has signed in: frames of a few KiB and a Hello
// within its limits. More ends the connection at once, without the host buffering or waiting for
// the rest of a frame.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace tervalon::session::host::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes length_of(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes body_of(protocol::Payload p) { return protocol::Message{std::move(p)}.encode_to_vec(); }

// One whole frame.
Bytes frame(protocol::Payload p) {
  auto body = body_of(std::move(p));
  auto out = length_of(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The length of `p`'s frame and only the first `sent` bytes of its body.
Bytes announce(protocol::Payload p, std::size_t sent) {
  auto body = body_of(std::move(p));
  auto out = length_of(body.size());
  out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min(sent, body.size())));
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

protocol::Hello hello_with(std::function<void(protocol::Hello&)> change) {
  auto h = controller_hello(7);
  change(h);
  return h;
}

class Strangers : public HostFixture {};

TEST_F(Strangers, WhoSendMoreThanASignInNeedsAreTurnedAwayAtOnce) {
  // The host's own deadlines never end a connection while a case runs.
  options().timing.sign_in = 10min;
  options().timing.control_stream = 10min;
  start();

  const std::vector<std::uint8_t> password(kOneTime, kOneTime + 8);
  const Bytes request = frame(protocol::AuthRequest{transport::auth::start(password).message()});
  const auto at_limits = hello_with([](protocol::Hello& h) {
    h.device_id = "123456789";
    h.device_name = std::string(255, 'n');
    h.os = std::string(32, 'o');
    h.mac_addresses = std::vector<std::string>(4, "aa:bb:cc:dd:ee:ff");
  });
  struct Case {
    std::string name;
    Bytes sent;
    bool answered;  // the host goes on with its Hello; otherwise it ends the connection
  };
  const std::vector<Case> cases = {
      {"a Hello at every limit", frame(at_limits) + request, true},
      {"a Hello with a 15 MiB device name",
       announce(hello_with([](auto& h) { h.device_name = std::string(15 << 20, 'n'); }), 1024), false},
      {"a frame of 4 KiB and a byte", length_of(4097) + Bytes(1000, 0), false},
      {"an AuthRequest of 1 MiB",
       frame(controller_hello(7)) + announce(protocol::AuthRequest{Bytes(1 << 20, 1)}, 1024), false},
      {"a device name of 256 bytes",
       frame(hello_with([](auto& h) { h.device_name = std::string(256, 'n'); })) + request, false},
      {"a device ID of ten digits",
       frame(hello_with([](auto& h) { h.device_id = "1234567890"; })) + request, false},
      {"an identity key of 33 bytes",
       frame(hello_with([](auto& h) { h.identity_public_key = Bytes(33, 7); })) + request, false},
      {"five network-card addresses",
       frame(hello_with([](auto& h) { h.mac_addresses = std::vector<std::string>(5, "aa:bb:cc:dd:ee:ff"); })) +
           request,
       false},
      {"a network-card address of 18 bytes",
       frame(hello_with([](auto& h) { h.mac_addresses = {"aa:bb:cc:dd:ee:ff0"}; })) + request, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = dial();
    open_control(c);
    auto written = run([](transport::SendStream* s, const Bytes* b) -> Task<Status> {
      co_return co_await s->write_all(*b);
    }(&c.control->sender.stream(), &tc.sent));
    ASSERT_TRUE(written) << written.error().to_string();
    if (tc.answered) {
      EXPECT_TRUE(next<protocol::Hello>(c));
      c.conn->close(0, "bye");
    } else {
      const auto cause = closed(c);
      EXPECT_EQ(cause.to_string(), "closed by peer (code 0)");
    }
  }
}

}  // namespace
}  // namespace tervalon::session::host::testing
