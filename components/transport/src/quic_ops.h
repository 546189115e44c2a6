#pragma once

// The QUIC endpoint's operations shared by its files (callbacks, sending, receiving, ending, the
// streams the application holds). Unless they say otherwise they run with the endpoint lock
// held. Private to the transport component.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quic_internal.h"
#include "tervalon/base/log.h"
#include "tervalon/transport/quic.h"

namespace tervalon::transport::detail {

using udp = asio::ip::udp;

inline constexpr std::size_t kCidLen = 16;
// The one QUIC version spoken, by both sides of every connection.
inline constexpr std::uint32_t kVersion = NGTCP2_PROTO_VER_V1;
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kMaxGsoBytes = 65000;  // one sendmsg of segments stays below 64 KiB
// Written data not yet handed to ngtcp2, at most: beyond the unacknowledged limit, this keeps
// the data still in cache when ngtcp2 copies it into packets.
inline constexpr std::size_t kMaxUnsent = 256 * 1024;

std::shared_ptr<spdlog::logger> logger();

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

inline CidKey cid_key(const std::uint8_t* data, std::size_t len) { return CidKey(data, len); }

// The first byte names the endpoint's socket among those sharing its address (bind_steered).
void new_cid_bytes(const EndpointCore& core, std::uint8_t* out, std::size_t len);

Error cause_error(const CloseCause& cause);
CloseCause transport_error(std::string reason);

// Bytes write_all may add now: bounded by the unacknowledged limit and by the unsent backlog.
inline std::size_t send_room(const Conn& c, const Stream& s) {
  const std::uint64_t limit = std::max<std::size_t>(c.tcfg->stream_send_buffer, 1);
  const std::uint64_t unacked = s.written - s.acked;
  const std::uint64_t unsent = s.written - s.sent;
  if (unacked >= limit || unsent >= kMaxUnsent) return 0;
  return static_cast<std::size_t>(std::min(limit - unacked, kMaxUnsent - unsent));
}

// Wakes a waiting write_all only once half its room is free again, not for every packet sent
// or acknowledged. Without a waiting writer the wake is for stopped().
inline void wake_writer(const Conn& c, Stream& s) {
  if (s.writer_waiting) {
    const std::size_t full = std::min<std::size_t>(
        std::max<std::size_t>(c.tcfg->stream_send_buffer, 1), kMaxUnsent);
    if (send_room(c, s) < (full + 1) / 2) return;
    s.writer_waiting = false;
  }
  s.send_w.wake();
}

void wake_receivers(Conn& c);

// Callbacks and setup (quic_callbacks.cpp).
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
ngtcp2_callbacks make_callbacks(bool server);
void make_settings(const TransportConfig& t, ngtcp2_settings& s, ngtcp2_transport_params& p);
// Links the TLS session and the QUIC connection and takes the connection into the endpoint.
void finish_setup(Conn& c);
void register_cid(Conn& c, const std::uint8_t* data, std::size_t len);

// Sending and timers (quic_send.cpp).
// Sends one batch of equal-size packets (the last may be shorter) from `from` (used on a wildcard
// socket). False when the socket is full.
bool send_packets(EndpointCore& core, const std::uint8_t* data, std::size_t len, std::size_t gso,
                  const sockaddr* to, socklen_t tolen, const sockaddr* from);
void flush(Conn& c);
void schedule_flush(Conn& c);
void arm_timer(Conn& c);

// Ending (quic_endpoint.cpp).
void set_cause(Conn& c, CloseCause cause);
void destroy(Conn& c);
// Writes CONNECTION_CLOSE and enters the closing period (three probe timeouts), during which a
// late packet from the peer gets the same close again.
void close_with(Conn& c, const ngtcp2_connection_close_error& err, CloseCause cause);
void close_app(Conn& c, std::uint64_t code, std::string_view reason);
void handle_read_error(Conn& c, int rv);
// Takes the lock itself.
void shutdown(EndpointCore& core);

// Receiving (quic_receive.cpp).
void uncount_pending(Conn& c);
// Takes the lock itself, once per readable socket.
Task<void> recv_loop(std::shared_ptr<EndpointCore> core);

// What the application holds (quic_streams.cpp).
Task<bool> cancelled();
// The connection object over an established connection; closes it with code 0 once it and all
// its streams are dropped.
std::unique_ptr<Connection> make_connection(std::shared_ptr<EndpointAnchor> anchor,
                                            std::shared_ptr<Conn> c);

}  // namespace tervalon::transport::detail
