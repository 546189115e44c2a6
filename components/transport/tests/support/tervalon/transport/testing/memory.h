#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tervalon/transport/stream.h"

// In-memory streams and connections for tests. Every end of a pair must be driven from one
// thread (one io_context run by one thread, or one strand); operations honour the caller's
// cancellation like the QUIC adapter does.
namespace tervalon::transport::testing {

struct PipeOptions {
  // Largest number of bytes one read_some gives (1 reads byte by byte).
  std::size_t read_chunk = std::numeric_limits<std::size_t>::max();
  // Bytes the sender may have buffered before write_all waits for the reader (flow control).
  std::size_t window = 1 << 20;
};

// One direction of a stream. Data is "acknowledged" once the reader has taken it, so stopped()
// completes when the reader has read everything up to the finish, stopped the stream or dropped
// its end. Dropping the receiving end stops the stream (code 0) unless it had ended.
struct StreamPair {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};
StreamPair make_stream_pair(PipeOptions options = {});

// A receive stream that plays a script. Steps run in order; after the last step a read waits
// like a stall.
struct ScriptStep {
  enum class Kind { Data, End, Reset, Stall, Fail };
  Kind kind = Kind::Data;
  std::vector<std::uint8_t> bytes;  // Data
  std::uint64_t code = 0;           // Reset
  std::string text;                 // Fail: the error text
};
ScriptStep data(std::vector<std::uint8_t> bytes);
ScriptStep data(std::string_view text);
ScriptStep end();
ScriptStep reset(std::uint64_t code);
ScriptStep stall();  // waits until the read is cancelled
ScriptStep failure(std::string text);
// read_chunk applies to Data steps as to pipes. A Data step is never merged with the next one,
// so steps also set where reads split.
std::unique_ptr<RecvStream> scripted_stream(std::vector<ScriptStep> steps,
                                            std::size_t read_chunk =
                                                std::numeric_limits<std::size_t>::max());

struct ConnectionOptions {
  PipeOptions pipe;
  // Secret that export_keying_material derives from; equal secrets give equal exporter values,
  // as a shared TLS session would.
  std::vector<std::uint8_t> exporter_secret = std::vector<std::uint8_t>(32, 0x5a);
  bool exporter_available = true;
  std::size_t max_datagram_size = 1200;
  std::size_t datagram_queue = 64;  // a full queue drops new datagrams
  boost::asio::ip::udp::endpoint first_address{boost::asio::ip::make_address("127.0.0.1"), 40001};
  boost::asio::ip::udp::endpoint second_address{boost::asio::ip::make_address("127.0.0.1"), 40002};
};

// Unlike QUIC, a stream opened here is known to the peer at once, before its first byte.
class MemoryConnection : public Connection {
 public:
  struct Shared;
  MemoryConnection(std::shared_ptr<Shared> shared, int side);
  // Dropping an open connection closes it with code 0 and an empty reason.
  ~MemoryConnection() override;

  Task<Result<BiStream>> open_bi() override;
  Task<Result<std::unique_ptr<SendStream>>> open_uni() override;
  Task<Result<BiStream>> accept_bi() override;
  Task<Result<std::unique_ptr<RecvStream>>> accept_uni() override;
  Status send_datagram(std::span<const std::uint8_t> data) override;
  Task<Result<std::vector<std::uint8_t>>> recv_datagram() override;
  std::size_t max_datagram_size() const override;
  void close(std::uint64_t code, std::string_view reason) override;
  Task<CloseCause> closed() override;
  std::optional<CloseCause> close_cause() const override;
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const override;
  boost::asio::ip::udp::endpoint remote_address() const override;

  // Hands `stream` to this side's accept_uni as if the peer had opened it (scripted peers).
  void inject_uni(std::unique_ptr<RecvStream> stream);
  // Ends the connection on both sides with a cause of this kind, as the QUIC layer would on an
  // idle time-out or a transport failure.
  void end_abruptly(CloseCause::Kind kind, std::string reason = {});
  // Send priority last set on each stream this side opened, in opening order.
  std::vector<int> priorities() const;

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

struct ConnectionPair {
  std::unique_ptr<MemoryConnection> first;   // e.g. the controller
  std::unique_ptr<MemoryConnection> second;  // e.g. the host
};
ConnectionPair make_connection_pair(ConnectionOptions options = {});

// Runs `task` on `io` until it completes and gives its value (rethrowing its exception). Other
// work left on `io` (background tasks, stalled reads) is not waited for.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); },
                 [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task never completed: nothing left to run");
  return std::move(*out);
}
inline void run(asio::io_context& io, Task<void> task) {
  run(io, [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

}  // namespace tervalon::transport::testing
