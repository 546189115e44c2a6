#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/session/controller.h"
#include "tervalon/base/queue.h"
#include "tervalon/base/reply.h"
#include "tervalon/transport/node.h"

// The link to the rendezvous server: registration with a signed challenge, lookups of peers by
// device ID, presence queries, announcements of incoming controllers, and reconnection.
namespace tervalon::session::rendezvous {

inline constexpr std::string_view kClientStopped = "Tervalon server client stopped";
inline constexpr std::string_view kNoAnswer = "The Tervalon server did not answer";
inline constexpr std::string_view kLostAnswer = "Lost connection to the Tervalon server";
// Holds the text of the cycle that failed last.
inline constexpr std::string_view kNotConnected = "Not connected to the Tervalon server ({})";

inline constexpr std::string_view kStoppedCycle = "stopped";
inline constexpr std::string_view kServerClosed = "server closed the connection";
inline constexpr std::string_view kLostConnection = "lost connection to the server";

// The controller's and the host's view of a peer are the same record.
using PeerPath = controller::PeerPath;

struct RendezvousConfig {
  std::string server;      // IP address or host name, optionally with ":port" (default 21116)
  std::string server_key;  // the server certificate's fingerprint text
  std::string device_id;   // nine digits
  std::string device_name;
  std::array<std::uint8_t, 32> identity_seed{};  // Ed25519 secret seed
};

// The link's state as published.
struct ServerStatus {
  enum class Kind { Connecting, Online, Offline };
  Kind kind = Kind::Connecting;
  // Online: the public address the server reported; Offline: the last cycle's error text.
  std::string text;

  static ServerStatus connecting() { return {}; }
  static ServerStatus online(std::string public_addr) { return {Kind::Online, std::move(public_addr)}; }
  static ServerStatus offline(std::string error) { return {Kind::Offline, std::move(error)}; }
  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

// A controller that the server announced.
struct IncomingRequest {
  std::string controller_id;
  PeerPath path;  // towards the controller; empty name
};

using IncomingFn = std::function<void(IncomingRequest)>;

// Delays and time limits; tests shorten them.
struct Timing {
  std::chrono::milliseconds first_pause{1000};  // after a cycle, and after a registered one
  std::chrono::milliseconds max_pause{30000};
  std::chrono::milliseconds handshake{10000};  // dialling the server
  std::chrono::milliseconds lookup{10000};     // RendezvousClient::request
  std::chrono::milliseconds presence{5000};    // RendezvousClient::presence
  // Called with every pause before it is waited (for tests that follow the rhythm).
  std::function<void(std::chrono::milliseconds)> on_pause;
};

// The cycle's peer path from the server's fields: parseable LAN addresses in order, then the
// public address unless already listed; the relay on the server's IP address unless the relay
// port is 0.
PeerPath path(const asio::ip::udp::endpoint& server_addr, std::string name,
              std::string_view public_addr, const std::vector<std::string>& lan_addrs,
              std::vector<std::uint8_t> token, std::uint32_t relay_port);

// "ip:port" or "[ipv6]:port" (optionally with a scope); nothing else.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
using transport::socket_address_text;

namespace detail {

struct StatusCell;
struct Shared;

}  // namespace detail

// What the client's handle asks of its task.
struct Cmd {
  struct Connect {
    std::string target;
    ReplySender<Result<PeerPath>> reply;
  };
  struct Presence {
    std::vector<std::string> ids;
    ReplySender<std::vector<std::string>> reply;
  };
  std::variant<Connect, Presence> value;
};

// A reader of the latest-value status channel.
class StatusReceiver {
 public:
  explicit StatusReceiver(std::shared_ptr<detail::StatusCell> cell);
  StatusReceiver(StatusReceiver&&) noexcept;
  StatusReceiver& operator=(StatusReceiver&&) noexcept;
  ~StatusReceiver();

  // The newest state; it counts as seen.
  ServerStatus current();
  // The newest state once it differs from the last one seen (at once if it already does);
  // nothing once the client's task is gone and every state has been seen. Cancellable.
  Task<std::optional<ServerStatus>> changed();

 private:
  std::shared_ptr<detail::StatusCell> cell_;
  std::shared_ptr<Wake> wake_;
  std::uint64_t seen_ = 0;
};

// The handle the bridge keeps. Dropping it ends the task: at once while it waits for the server
// or between cycles, after the step under way (a dial, a send) otherwise.
class RendezvousClient {
 public:
  // Starts the task on `executor` and returns at once.
  static std::shared_ptr<RendezvousClient> start(asio::any_io_executor executor, transport::Node node,
                                                 RendezvousConfig config, IncomingFn on_incoming,
                                                 Timing timing = {});
  ~RendezvousClient();
  RendezvousClient(const RendezvousClient&) = delete;
  RendezvousClient& operator=(const RendezvousClient&) = delete;

  StatusReceiver status() const;
  // The path to a device, within the lookup limit (10 s).
  Task<Result<PeerPath>> request(std::string target) const;
  // Which of the IDs are online; nothing on any failure (5 s limit).
  Task<std::optional<std::vector<std::string>>> presence(std::vector<std::string> ids) const;

 private:
  explicit RendezvousClient(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace tervalon::session::rendezvous
