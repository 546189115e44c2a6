#pragma once

// A host and a controller over loopback QUIC in one process, for the tests that run inside the
// program's headless Wayland session.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include "tervalon/session/controller.h"
#include "tervalon/session/host.h"
#include "tervalon/testing/io_wait.h"
#include "tervalon/transport/node.h"

namespace tervalon::session::testing {

class LoopbackFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kPassword = "pass2345";

  ~LoopbackFixture() override { stop(); }

  // Ends everything that runs; a fixture whose callbacks reach its own members calls it first.
  void stop() {
    close_controller();
    host_.reset();
    // The host's capture and input threads end after their session; one still tearing down
    // after the test would log into a process that is exiting.
    EXPECT_TRUE(::tervalon::testing::wait_until([&] { return alive_.expired(); }))
        << "a session or its threads did not end";
    io_.stop();
    io_.join();
  }

  // Ends the controller's session, if one started.
  void close_controller() {
    if (started_) asio::co_spawn(io_, started_->session->close(), asio::use_future).get();
    started_.reset();
  }

  transport::Node bind_node() {
    auto node = transport::Node::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(node) << node.error().to_string();
    return std::move(*node);
  }

  // A host on this fixture's runtime that signs partners in with kPassword.
  host::HostOptions host_options(std::string_view name) {
    host::HostOptions o{bind_node()};
    o.hello = session::hello("111222333", std::string(name), std::vector<std::uint8_t>(32, 1));
    o.passwords = [] { return transport::auth::HostPasswords{std::string(kPassword), {}, {}}; };
    o.on_event = [](host::HostEvent) {};
    o.runtime = Runtime{io_.get_executor(), &blocking_};
    auto token = std::make_shared<int>(0);
    alive_ = token;
    o.pipeline_seams.keepalive = token;
    o.input_seams.keepalive = token;
    return o;
  }

  void start_host(host::HostOptions o) {
    auto h = host::start_host(std::move(o));
    ASSERT_TRUE(h) << h.error().to_string();
    host_ = std::move(*h);
  }

  // The controller "controller-box" signing in to the host; resolved once it is in or turned away.
  // `via`: a port on 127.0.0.1 that forwards to the host (a network path of a test's own).
  std::future<Result<controller::Started>> connect(controller::ProgressFn progress = [](std::uint8_t) {},
                                                   controller::Options o = {},
                                                   std::optional<std::uint16_t> via = std::nullopt) {
    controller::SignIn s;
    s.hello = session::hello("444555666", "controller-box", std::vector<std::uint8_t>(32, 2));
    s.password = std::string(kPassword);
    o.runtime = Runtime{io_.get_executor(), &blocking_};
    return asio::co_spawn(io_,
                          controller::connect_addr(bind_node(),
                                                   fmt::format("127.0.0.1:{}", via.value_or(host_->local_addr().port())),
                                                   21118, std::move(s), std::move(progress), std::move(o)),
                          asio::use_future);
  }

  asio::thread_pool io_{2};
  asio::thread_pool blocking_{2};
  std::shared_ptr<host::HostHandle> host_;
  std::optional<controller::Started> started_;
  std::weak_ptr<void> alive_;
};

}  // namespace tervalon::session::testing
