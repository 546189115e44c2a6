#include "app.h"

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <thread>

#include "bindings.h"
#include "identity.h"
#include "relay.h"
#include "service.h"
#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"
#include "tervalon/transport/quic.h"
#include "validate.h"

namespace tervalon::server {

namespace ip = asio::ip;

namespace {

constexpr const char* kBindingsFile = "device-bindings";

// The server needs one stream per device and small records; tighter limits than a peer's keep
// a misbehaving client from making it buffer much.
std::shared_ptr<const transport::TransportConfig> server_transport() {
  auto t = std::make_shared<transport::TransportConfig>(*transport::transport_config());
  t->max_streams_bidi = 1;
  t->max_streams_uni = 0;
  t->stream_receive_window = 256 * 1024;
  t->max_stream_receive_window = 256 * 1024;
  t->connection_receive_window = 512 * 1024;
  t->max_connection_receive_window = 512 * 1024;
  t->stream_send_buffer = 1 << 20;
  t->datagram_receive_buffer = 0;
  t->datagram_send_buffer = 0;
  return t;
}

Task<void> accept_loop(transport::Endpoint endpoint, Service& service) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await endpoint.accept();
    if (!connection) {
      log::get("server")->info("no longer accepting: {}", connection.error().to_string());
      co_return;
    }
    std::shared_ptr<transport::Connection> shared(std::move(*connection));
    asio::co_spawn(ex, service.serve(std::move(shared)), asio::detached);
  }
}

}  // namespace

int run(const Options& options) {
  log::init();
  auto logger = log::get("server");

  auto identity = load_or_create_identity(options.state_dir);
  if (!identity) {
    logger->error("{}", identity.error().to_string());
    return 1;
  }
  auto server_config =
      transport::make_server_config(*identity, {std::string(transport::kRendezvousAlpn)}, server_transport());
  if (!server_config) {
    logger->error("the stored certificate cannot be used: {}", server_config.error().to_string());
    return 1;
  }
  std::string key = server_key_text((*server_config)->certificate_der());
  if (options.print_key) {
    std::printf("%s\n", key.c_str());
    return 0;
  }

  auto bindings = BindingStore::open(options.state_dir / kBindingsFile);
  if (!bindings) {
    logger->error("{}", bindings.error().to_string());
    return 1;
  }

  // Every relayed connection holds a socket; the usual soft limit of 1024 descriptors would cap
  // the relay long before memory does.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  // One event loop per core, each with its own socket on the one port; the kernel hands every
  // connection's packets to the loop that owns it.
  std::size_t threads = options.threads;
  if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 255);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::any_io_executor> executors;
  for (std::size_t i = 0; i < threads; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(ios.back()->get_executor());
  }
  auto& io = *ios.front();
  auto sockets = transport::bind_steered(executors, options.listen);
  if (!sockets) {
    logger->error("could not bind UDP {}: {}", format_socket_address(options.listen),
                  sockets.error().to_string());
    return 1;
  }
  // The endpoint insists on a client configuration although the server never dials.
  auto unused_client = transport::make_client_config(
      std::make_shared<transport::AcceptAnyCert>(), {std::string(transport::kRendezvousAlpn)},
      server_transport());
  if (!unused_client) {
    logger->error("could not start QUIC: {}", unused_client.error().to_string());
    return 1;
  }
  // A public server: every new client proves its address first, and one address holds only a
  // few unfinished handshakes, counted across the loops. A device needs no TLS state once it is
  // connected.
  transport::EndpointOptions endpoint_options;
  endpoint_options.always_retry = true;
  endpoint_options.max_pending_per_source = options.max_handshakes_per_address;
  endpoint_options.handshakes = std::make_shared<transport::HandshakeCounter>();
  endpoint_options.steering_count = static_cast<unsigned>(threads);
  endpoint_options.release_tls_after_handshake = true;
  std::vector<transport::Endpoint> endpoints;
  for (std::size_t i = 0; i < threads; ++i) {
    endpoint_options.steering_index = static_cast<unsigned>(i);
    auto endpoint = transport::Endpoint::create(std::move((*sockets)[i]), *server_config,
                                                *unused_client, endpoint_options);
    if (!endpoint) {
      logger->error("could not start QUIC: {}", endpoint.error().to_string());
      return 1;
    }
    endpoints.push_back(std::move(*endpoint));
  }
  auto local = endpoints.front().local_endpoint();

  auto clock = std::make_shared<SteadyClock>();
  // The relay forwards on as many threads as there are loops, each session on a strand of its own.
  asio::io_context relay_io(static_cast<int>(threads));
  auto relay_work = asio::make_work_guard(relay_io);
  std::unique_ptr<Relay> relay;
  std::vector<std::thread> relay_threads;
  if (options.relay) {
    RelayOptions relay_options;
    relay_options.bind_address = local.address();
    relay_options.port_range = options.relay_ports;
    relay_options.max_sessions_per_source = options.relay_sessions_per_address;
    relay_options.max_sessions_per_device = options.relay_sessions_per_device;
    relay_options.bytes_per_second = options.relay_bytes_per_second;
    relay = std::make_unique<Relay>(relay_io.get_executor(), relay_options, clock);
    asio::post(relay_io, [&] { relay->start_sweeper(std::chrono::seconds(5)); });
    for (std::size_t i = 0; i < threads; ++i) {
      relay_threads.emplace_back([&] {
        thread::set_name("tervalon-relay");
        relay_io.run();
      });
    }
  }

  asio::thread_pool blocking(2);
  ServiceOptions service_options;
  service_options.candidates = options.candidates;
  service_options.max_connections_per_source = options.max_connections_per_address;
  service_options.new_ids_per_hour_per_source = static_cast<double>(options.new_ids_per_hour);
  service_options.announcement_burst = static_cast<double>(options.announcement_burst);
  service_options.announcements_per_second = options.announcements_per_second;
  if (options.relay && options.relay_ports) service_options.registered_relay_port = options.relay_ports->first;
  Service service(blocking, **bindings, relay.get(), clock, service_options);

  for (std::size_t i = 0; i < threads; ++i)
    asio::co_spawn(*ios[i], accept_loop(endpoints[i], service), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    logger->info("shutting down");
    service.close_all("server shutting down");
    // Each endpoint closes after its loop has ended its sessions with the reason above.
    for (std::size_t i = 0; i < threads; ++i)
      asio::post(*ios[i], [endpoint = endpoints[i]] { endpoint.close(); });
    // Give the close frames a moment to leave before the loops end.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(200));
    timer->async_wait([&ios, timer](const boost::system::error_code&) {
      for (auto& each : ios) each->stop();
    });
  });

  logger->info("listening on {} with {} event loops (relay {}), {} device IDs bound, server key {}",
               format_socket_address(local), threads, options.relay ? "on" : "off",
               (*bindings)->size(), key);
  std::printf("tervalon-server ready address=%s key=%s relay=%s\n", format_socket_address(local).c_str(),
              key.c_str(), options.relay ? "on" : "off");
  std::fflush(stdout);

  std::vector<std::thread> loops;
  for (std::size_t i = 1; i < threads; ++i) {
    loops.emplace_back([&each = *ios[i]] {
      thread::set_name("tervalon-quic");
      each.run();
    });
  }
  io.run();
  for (auto& each : ios) each->stop();
  for (auto& t : loops) t.join();

  if (relay) {
    asio::post(relay_io, [&] { relay->stop(); });
    relay_work.reset();
    for (auto& t : relay_threads) t.join();
  }
  blocking.join();
  return 0;
}

}  // namespace tervalon::server
