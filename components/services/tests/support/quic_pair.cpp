/*
 * Builds the loopback fixtures: threads running one io_context, two QUIC endpoints joined by a
 * connection, and a control stream opened over it. The steps run as coroutines on the runtime
 * while the caller blocks for each result, so connect and open belong on a thread that doesn't run
 * the io_context.
 */
#include "tervalon/services/testing/quic_pair.h"

namespace tervalon::session::testing {

TestRuntime::TestRuntime(int io_threads, int blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(static_cast<std::size_t>(blocking_threads)) {
  for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestRuntime::~TestRuntime() {
  work_.reset();
  // Without the guard run() would still wait for pending operations; stop() makes it return
  // regardless, so the joins below don't hang on them.
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

QuicPair QuicPair::connect(TestRuntime& rt,
                           std::shared_ptr<const transport::TransportConfig> config) {
  const auto bind = [&] {
    asio::ip::udp::socket s(rt.io(), asio::ip::udp::v4());
    // Port 0 lets the system pick a free port, which is why the dial below asks host_ep for its
    // local_endpoint.
    s.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s;
  };
  QuicPair pair;
  pair.host_endpoint.emplace(transport::Endpoint::create(bind(), transport::peer_server_config(config).value(),
                                                         transport::peer_client_config(config).value())
                                 .value());
  pair.controller_endpoint.emplace(
      transport::Endpoint::create(bind(), nullptr, transport::peer_client_config(config).value())
          .value());
  auto host_ep = *pair.host_endpoint;
  auto ctrl_ep = *pair.controller_endpoint;
  // Accepting starts before the dial because both ends of the handshake have to make progress
  // together.
  auto accepted = asio::co_spawn(rt.io(), host_ep.accept(), asio::use_future);
  auto dialled = rt.run(ctrl_ep.connect(host_ep.local_endpoint(), std::string(transport::kPeerServerName)));
  if (accepted.wait_for(10s) != std::future_status::ready) throw std::runtime_error("accept timed out");
  auto host = accepted.get();
  if (!dialled || !host) throw std::runtime_error("QUIC connection on loopback failed");
  pair.controller = std::move(*dialled);
  pair.host = std::move(*host);
  return pair;
}

QuicPair::~QuicPair() {
  // A moved-from pair has a null controller, so only the pair that still holds the connection
  // closes it.
  if (controller) controller->close(0, "bye");
  controller.reset();
  host.reset();
}

ControlPair ControlPair::open(TestRuntime& rt, QuicPair& pair, protocol::Payload first) {
  ControlPair out;
  auto opened = rt.run(transport::open_control(*pair.controller));
  if (!opened) throw std::runtime_error("open_control failed: " + opened.error().to_string());
  out.controller = std::make_unique<transport::ControlStream>(std::move(*opened));
  auto sent = rt.run(out.controller->sender.send_payload(std::move(first)));
  if (!sent) throw std::runtime_error("first control message failed");
  auto accepted = rt.run(transport::accept_control(*pair.host));
  if (!accepted) throw std::runtime_error("accept_control failed: " + accepted.error().to_string());
  out.host = std::make_unique<transport::ControlStream>(std::move(*accepted));
  return out;
}

}  // namespace tervalon::session::testing
