#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"

// The asynchronous stream and connection interface that the QUIC adapter implements and that
// framing, the handshake and the session services are written against. Every operation is an
// awaitable that honours the caller's cancellation (a time limit through async::with_timeout
// cancels it; the object stays usable only where noted).
namespace tervalon::transport {

// Send priorities: a higher number is sent first, strictly between levels.
inline constexpr int kPriorityControl = 0;
inline constexpr int kPriorityVideo = -1;
inline constexpr int kPriorityFile = -2;

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Writes every byte, waiting for flow-control credit (back-pressure). Fails with the QUIC
  // layer's text when the peer stopped the stream or the connection was lost or closed.
  virtual Task<Status> write_all(std::span<const std::uint8_t> data) = 0;
  // Marks the end of the sending direction (FIN after what was written).
  virtual Status finish() = 0;
  // Completes when the peer has acknowledged everything up to the finish, stopped the stream,
  // or the connection ended.
  virtual Task<void> stopped() = 0;
  // Abandons the sending direction with an application error code.
  virtual void reset(std::uint64_t code) = 0;
  // Send priority of this stream (kPriority*); higher goes first.
  virtual void set_priority(int priority) = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Reads at least one byte and at most out.size(). 0 means a clean end (the peer finished its
  // side). An error means the stream was reset (its text names the code) or the connection was
  // lost or closed. out must not be empty.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // Asks the peer to stop sending; later reads fail.
  virtual void stop(std::uint64_t code) = 0;
};

// Fills `out` completely unless the stream ends first; gives how many bytes were read (less than
// out.size() only at a clean end). Errors pass through.
Task<Result<std::size_t>> read_exact(RecvStream& stream, std::span<std::uint8_t> out);

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// Why a connection ended, as its owner can tell them apart.
struct CloseCause {
  enum class Kind {
    PeerClosed,     // the peer closed with an application code and reason
    LocalClosed,    // this side called close()
    TimedOut,       // idle time-out: nothing heard from the peer
    TransportError  // a QUIC or TLS failure; `reason` carries its text
  };
  Kind kind = Kind::LocalClosed;
  std::uint64_t code = 0;
  std::string reason;
  // One line for logs and users: "closed by peer (code 1): Wrong password", "timed out", ...
  std::string to_string() const;
};

class Connection {
 public:
  virtual ~Connection() = default;

  virtual Task<Result<BiStream>> open_bi() = 0;
  virtual Task<Result<std::unique_ptr<SendStream>>> open_uni() = 0;
  // The peer's next stream; an error once the connection has ended.
  virtual Task<Result<BiStream>> accept_bi() = 0;
  virtual Task<Result<std::unique_ptr<RecvStream>>> accept_uni() = 0;

  // Unreliable datagrams. Sending fails when the datagram does not fit or the connection ended;
  // a full send queue drops the datagram. Receiving waits for the next one or fails once the
  // connection has ended.
  virtual Status send_datagram(std::span<const std::uint8_t> data) = 0;
  virtual Task<Result<std::vector<std::uint8_t>>> recv_datagram() = 0;
  virtual std::size_t max_datagram_size() const = 0;

  // Closes with an application code and reason; idempotent.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Completes when the connection has ended, with its cause.
  virtual Task<CloseCause> closed() = 0;
  // The cause once ended, nothing while open.
  virtual std::optional<CloseCause> close_cause() const = 0;

  // TLS keying-material exporter (RFC 5705/8446) of this connection's TLS session.
  virtual Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                                   std::span<const std::uint8_t> context,
                                                                   std::size_t length) const = 0;
  virtual boost::asio::ip::udp::endpoint remote_address() const = 0;

  // Grants the peer the full limits of the transport configuration once it has proved who it
  // is, where the connection was accepted under TransportConfig::until_vouched; otherwise, and
  // when called again, nothing.
  virtual void lift_limits() {}
};

}  // namespace tervalon::transport
