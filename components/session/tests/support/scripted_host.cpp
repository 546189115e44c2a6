/*
 * Plays the far end of a connection for controller tests, using the real transport and password
 * code. host_sign_in takes the steps in wire order and hands the still open control stream back in
 * a HostSide. The test then sends what it likes on that stream, often the screen list from
 * one_display. Failures come back as errors, not test assertions, so the caller decides whether a
 * refusal was expected.
 */
#include "tervalon/session/testing/scripted_host.h"

namespace tervalon::session::testing {

protocol::Hello host_hello(std::uint32_t version, std::string device_id) {
  protocol::Hello h;
  h.device_id = std::move(device_id);
  h.device_name = "host-box";
  h.os = "macos";
  h.protocol_version = version;
  h.identity_public_key = std::vector<std::uint8_t>(32, 7);
  return h;
}

Task<Result<HostSide>> host_sign_in(transport::Connection& connection, ScriptedHost host,
                                    bool read_two_factor) {
  auto control = co_await transport::accept_control(connection);
  if (!control) co_return std::unexpected(std::move(control.error()));
  auto outcome = co_await transport::auth::host(control->sender, control->receiver, connection,
                                                host.hello, host.passwords);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto* in = std::get_if<transport::auth::SignedIn>(&*outcome);
  if (!in) {
    connection.close(1, "Wrong password");
    co_return fail("refused");
  }
  HostSide side{std::move(*control), std::move(in->controller_hello), std::nullopt};
  // Both versions count: with a host at 7 and a controller at 6 no code is expected, and the next
  // payload stays unread for the caller.
  if (read_two_factor && host.hello.protocol_version >= 7 &&
      side.controller_hello.protocol_version >= 7) {
    auto p = co_await side.control.receiver.expect();
    if (!p) co_return std::unexpected(std::move(p.error()));
    auto* tf = std::get_if<protocol::TwoFactor>(&*p);
    if (!tf) co_return fail("expected TwoFactor, got {}", protocol::debug_text(*p));
    side.two_factor = std::move(*tf);
  }
  co_return side;
}

protocol::DisplayInfo one_display(bool control_allowed) {
  protocol::DisplayInfo info;
  info.displays.push_back(protocol::Display{1, "Main", 1280, 720, 1.0f, true});
  info.active_display = 1;
  info.control_allowed = control_allowed;
  return info;
}

}  // namespace tervalon::session::testing
