// The QUIC endpoint on ngtcp2: demultiplexing on one socket, the write loop with GSO, timers,
// closing, and the stream and connection objects the application holds.

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_internal.h"
#include "tervalon/base/log.h"
#include "tervalon/base/random.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tervalon::transport {
namespace detail {
namespace {

using udp = asio::ip::udp;

constexpr std::size_t kCidLen = 16;
// The one QUIC version spoken, by both sides of every connection.
constexpr std::uint32_t kVersion = NGTCP2_PROTO_VER_V1;
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::size_t kMaxGsoBytes = 65000;      // one sendmsg of segments stays below 64 KiB
// Written data not yet handed to ngtcp2, at most: beyond the unacknowledged limit, this keeps
// the data still in cache when ngtcp2 copies it into packets.
constexpr std::size_t kMaxUnsent = 256 * 1024;
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kRecvBufSize = 65536;       // one GRO super-datagram
constexpr std::size_t kMaxReasonLen = 1024;

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("quic");
  return l;
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

// Raw datagrams of the node (hole punch "TVPUNCH", relay bind "TVRL" + token) and anything too
// short to be a packet of ours. Our connection IDs never begin with 'V' (kNeverFirst), so a
// short-header packet addressed to us can never start with "TV".
bool is_raw(const std::uint8_t* data, std::size_t len) {
  if (len < 1 + kCidLen + 20) return true;
  return data[0] == 'T' && data[1] == kNeverFirst;
}

// The first byte names the endpoint's socket among those sharing its address (bind_steered).
void new_cid_bytes(const EndpointCore& core, std::uint8_t* out, std::size_t len) {
  random::fill({out, len});
  std::uint32_t pick = 0;
  random::fill({reinterpret_cast<std::uint8_t*>(&pick), sizeof(pick)});
  out[0] = steered_first_byte(core.opts.steering_index, core.opts.steering_count, pick);
}

CidKey cid_key(const std::uint8_t* data, std::size_t len) { return CidKey(data, len); }

udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len) {
  udp::endpoint ep;
  std::memcpy(ep.data(), sa, std::min<std::size_t>(len, sizeof(sockaddr_storage)));
  ep.resize(len);
  return ep;
}

Error cause_error(const CloseCause& cause) { return Error(cause.to_string()); }

std::string stream_reason(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

CloseCause cause_from_peer(const ngtcp2_connection_close_error& e) {
  CloseCause c;
  std::string reason = e.reason ? stream_reason(e.reason, e.reasonlen) : std::string();
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      c.kind = CloseCause::Kind::PeerClosed;
      c.code = e.error_code;
      c.reason = std::move(reason);
      return c;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      c.kind = CloseCause::Kind::TimedOut;
      return c;
    default:
      break;
  }
  // A peer that closes before its handshake is confirmed can only send APPLICATION_ERROR
  // without code or reason at the handshake level: still a close by the peer.
  if (e.error_code == NGTCP2_NO_ERROR || e.error_code == NGTCP2_APPLICATION_ERROR) {
    c.kind = CloseCause::Kind::PeerClosed;
    c.code = 0;
    c.reason = std::move(reason);
    return c;
  }
  c.kind = CloseCause::Kind::TransportError;
  c.code = e.error_code;
  if (e.error_code >= 0x100 && e.error_code < 0x200) {
    c.reason = "the peer refused the TLS handshake (" +
               tls_alert_text(static_cast<std::uint8_t>(e.error_code - 0x100)) + ")";
  } else {
    c.reason = fmt::format("the peer closed with transport error {:#x}", e.error_code);
  }
  if (!reason.empty()) c.reason += ": " + reason;
  return c;
}

CloseCause transport_error(std::string reason) {
  CloseCause c;
  c.kind = CloseCause::Kind::TransportError;
  c.reason = std::move(reason);
  return c;
}

// ---- forward declarations of the locked core operations ----
void flush(Conn& c);
void arm_timer(Conn& c);
void destroy(Conn& c);
void set_cause(Conn& c, CloseCause cause);
void close_with(Conn& c, const ngtcp2_connection_close_error& err, CloseCause cause);
void uncount_pending(Conn& c);

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

// Raw, without a reference count per packet: callbacks use it before any erase of the stream.
Stream* find_stream(Conn& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

// Bytes write_all may add now: bounded by the unacknowledged limit and by the unsent backlog.
std::size_t send_room(const Conn& c, const Stream& s) {
  const std::uint64_t limit = std::max<std::size_t>(c.tcfg->stream_send_buffer, 1);
  const std::uint64_t unacked = s.written - s.acked;
  const std::uint64_t unsent = s.written - s.sent;
  if (unacked >= limit || unsent >= kMaxUnsent) return 0;
  return static_cast<std::size_t>(std::min(limit - unacked, kMaxUnsent - unsent));
}

// Wakes a waiting write_all only once half its room is free again, not for every packet sent
// or acknowledged. Without a waiting writer the wake is for stopped().
void wake_writer(const Conn& c, Stream& s) {
  if (s.writer_waiting) {
    const std::size_t full = std::min<std::size_t>(
        std::max<std::size_t>(c.tcfg->stream_send_buffer, 1), kMaxUnsent);
    if (send_room(c, s) < (full + 1) / 2) return;
    s.writer_waiting = false;
  }
  s.send_w.wake();
}

void wake_receivers(Conn& c) {
  for (auto& s : c.recv_wakes) {
    s->wake_queued = false;
    s->recv_w.wake();
  }
  c.recv_wakes.clear();
}

// ---- ngtcp2 callbacks (run inside ngtcp2 calls, with the endpoint lock held) ----

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random::fill({dest, len});
}

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                   void* user_data) {
  auto* c = conn_of(user_data);
  std::uint8_t buf[NGTCP2_MAX_CIDLEN];
  for (;;) {
    new_cid_bytes(*c->core, buf, cidlen);
    if (!c->core->by_cid.contains(cid_key(buf, cidlen))) break;
  }
  ngtcp2_cid_init(cid, buf, cidlen);
  random::fill({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  auto key = cid_key(buf, cidlen);
  c->core->by_cid[key] = c->shared_from_this();
  c->cids.push_back(std::move(key));
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = conn_of(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  auto it = c->core->by_cid.find(key);
  if (it != c->core->by_cid.end() && it->second.get() == c) {
    c->core->by_cid.erase(it);
    ++c->core->cid_epoch;
  }
  std::erase(c->cids, key);
  return 0;
}

// A server that released its TLS session after the handshake takes no more handshake messages;
// a client sends none once the handshake is done (TLS 1.3 over QUIC has no client ticket or key
// update), so one that does breaks the protocol.
int cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* user_data) {
  if (!ngtcp2_conn_get_tls_native_handle(conn)) return NGTCP2_ERR_CALLBACK_FAILURE;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user_data);
}

int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
  conn_of(user_data)->handshake_done = true;
  return 0;
}

// ngtcp2 0.12.1 never closes a stream the peer opened in one direction (fixed upstream in
// 0.14), so neither its close callback nor the stream credit that should follow ever comes.
// Such a stream is done for us once its end or its reset has arrived: credit the peer another
// stream then, exactly once, and stop tracking it.
void release_remote_uni(Conn& c, ngtcp2_conn* conn, std::int64_t id) {
  if (ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id)) return;
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return;
  c.streams.erase(it);
  ngtcp2_conn_extend_max_streams_uni(conn, 1);
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
  auto* c = conn_of(user_data);
  auto s = std::make_shared<Stream>();
  s->id = id;
  const bool bidi = ngtcp2_is_bidi_stream(id);
  s->can_recv = true;
  s->can_send = bidi;
  c->streams[id] = s;
  (bidi ? c->in_bidi : c->in_uni).push_back(s);
  c->w.wake();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  Stream* s = it->second.get();
  if (len > 0) {
    if (s->stopped_local) {
      ngtcp2_conn_extend_max_offset(c->conn, len);
    } else {
      std::size_t off = 0;
      if (!s->reader_buf.empty() && s->rq.empty()) {
        off = std::min(len, s->reader_buf.size() - s->reader_got);
        std::memcpy(s->reader_buf.data() + s->reader_got, data, off);
        s->reader_got += off;
      }
      while (off < len) {
        if (s->rq.empty() || s->rq.back().room() == 0) s->rq.push_back(c->core->blocks.take());
        auto& b = s->rq.back();
        const std::size_t n = std::min(b.room(), len - off);
        std::memcpy(b.data.get() + b.size, data + off, n);
        b.size += n;
        off += n;
      }
      s->rq_bytes += len;
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_recv = true;
  if (!s->wake_queued) {
    s->wake_queued = true;
    c->recv_wakes.push_back(it->second);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) release_remote_uni(*c, c->conn, id);
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                std::uint64_t len, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto s = find_stream(*c, id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().size <= s->acked) {
    c->core->blocks.give(std::move(s->chunks.front()));
    s->chunks.pop_front();
  }
  // Only a waiting writer and stopped() care, the latter once everything is acknowledged: no
  // wake-up per acknowledged packet.
  if (s->writer_waiting || (s->fin_sent && s->acked >= s->written)) wake_writer(*c, *s);
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                    std::uint64_t app_error_code, void* user_data, void*) {
  auto* c = conn_of(user_data);
  auto s = find_stream(*c, id);
  if (s) {
    // 0.12 has no callback for a received STOP_SENDING: its code shows when the stream closes
    // with our side neither finished and acknowledged nor reset by us.
    if (s->can_send && !s->reset_local && !(s->fin_sent && s->acked >= s->written) &&
        (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      s->stopped_by_peer = true;
      s->stop_code = app_error_code;
    }
    s->closed = true;
    if (!s->fin_recv && !s->reset_code && s->can_recv &&
        (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      s->reset_code = app_error_code;
    }
    s->chunks.clear();
    s->send_w.wake();
    s->recv_w.wake();
    c->streams.erase(id);
  }
  // Credit the peer another stream once one of its streams is gone (its one-way streams were
  // credited when their end arrived, see release_remote_uni).
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  auto* c = conn_of(user_data);
  if (auto s = find_stream(*c, id)) {
    if (!s->fin_recv || s->rq_bytes > 0) s->reset_code = code;
    s->recv_w.wake();
  }
  release_remote_uni(*c, c->conn, id);
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                              void*) {
  auto* c = conn_of(user_data);
  if (auto s = find_stream(*c, id)) s->blocked = false;
  return 0;
}

int cb_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  conn_of(user_data)->w.wake();
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* user_data) {
  auto* c = conn_of(user_data);
  const std::size_t limit = c->stranger ? c->tcfg->until_vouched->datagram_receive_buffer
                                        : c->tcfg->datagram_receive_buffer;
  if (len > limit) return 0;
  c->dg_in.emplace_back(data, data + len);
  c->dg_in_bytes += len;
  while (c->dg_in_bytes > limit) {
    c->dg_in_bytes -= c->dg_in.front().size();
    c->dg_in.pop_front();
  }
  c->dg_w.wake();
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsLink*>(ref->user_data)->conn;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb;
  std::memset(&cb, 0, sizeof(cb));
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = cb_recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams;
  cb.extend_max_local_streams_uni = cb_extend_max_local_streams;
  cb.recv_datagram = cb_recv_datagram;
  return cb;
}

void trace_printf(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

void make_settings(const TransportConfig& t, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  // BBR: 0.12's CUBIC and Reno can freeze their window on a tiny early RTT sample.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.ack_thresh = 2;
  s.max_window = t.max_connection_receive_window;
  s.max_stream_window = t.max_stream_receive_window;
  s.handshake_timeout = to_ns(t.handshake_timeout);
  if (std::getenv("TERVALON_QUIC_TRACE")) s.log_printf = trace_printf;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.max_streams_bidi;
  p.initial_max_streams_uni = t.max_streams_uni;
  p.max_idle_timeout = to_ns(t.idle_timeout);
  p.max_datagram_frame_size = 65535;
}

// Links the TLS session and the QUIC connection and takes the connection into the endpoint.
void finish_setup(Conn& c) {
  c.link.conn = c.conn;
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls.session);
  ngtcp2_conn_set_keep_alive_timeout(c.conn, to_ns(c.tcfg->keep_alive));
}

void register_cid(Conn& c, const std::uint8_t* data, std::size_t len) {
  auto key = cid_key(data, len);
  c.core->by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

// ---- sending ----

// Puts the source address into a control message (IP_PKTINFO); its size, 0 for none.
std::size_t put_source(cmsghdr* cm, const sockaddr* from) {
  if (!cm || !from) return 0;
  if (from->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(from);
    if (a->sin_addr.s_addr == htonl(INADDR_ANY)) return 0;
    in_pktinfo pi{};
    pi.ipi_spec_dst = a->sin_addr;
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(pi));
    std::memcpy(CMSG_DATA(cm), &pi, sizeof(pi));
    return CMSG_SPACE(sizeof(pi));
  }
  if (from->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(from);
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) return 0;
    in6_pktinfo pi{};
    pi.ipi6_addr = a->sin6_addr;
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(pi));
    std::memcpy(CMSG_DATA(cm), &pi, sizeof(pi));
    return CMSG_SPACE(sizeof(pi));
  }
  return 0;
}

// Sends one batch of equal-size packets (the last may be shorter) from `from` (used on a wildcard
// socket). False when the socket is full.
bool send_packets(EndpointCore& core, const std::uint8_t* data, std::size_t len, std::size_t gso,
                  const sockaddr* to, socklen_t tolen, const sockaddr* from) {
  for (;;) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = tolen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))]{};
    const bool segmented = core.gso && len > gso;
    if (!segmented && len > gso) {
      // No segmentation offload: one datagram at a time.
      for (std::size_t off = 0; off < len; off += gso) {
        if (!send_packets(core, data + off, std::min(gso, len - off), gso, to, tolen, from)) {
          return false;  // the rest is retried later
        }
      }
      return true;
    }
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof(ctrl);
    std::size_t used = 0;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (segmented) {
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t seg = static_cast<std::uint16_t>(gso);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
      used += CMSG_SPACE(sizeof(std::uint16_t));
      cm = CMSG_NXTHDR(&msg, cm);
    }
    if (core.wildcard) used += put_source(cm, from);
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
    ssize_t n;
    do {
      n = ::sendmsg(core.fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      logger()->debug("UDP segmentation offload unavailable ({}); sending packets singly",
                      std::strerror(errno));
      core.gso = false;
      continue;
    }
    // Unreachable networks and the like: the packet is lost, QUIC recovers or times out.
    return true;
  }
}

void arm_write_wait(EndpointCore& core);

bool send_pending(Conn& c) {
  if (c.pending_tx.empty()) return true;
  if (!send_packets(*c.core, c.pending_tx.data(), c.pending_tx.size(), c.pending_gso,
                    reinterpret_cast<sockaddr*>(&c.pending_sa), c.pending_len,
                    c.pending_local.get())) {
    arm_write_wait(*c.core);
    return false;
  }
  c.pending_tx.clear();
  return true;
}

// Streams below this priority (file data) are bulk: they keep no more in flight than the path
// holds plus a short queue, so the bottleneck's queue stays short and control and video, which
// cannot go around it, do not wait in it long.
constexpr int kBulkBelow = -1;
// Below this round trip (loopback, a LAN) the queue costs nothing worth the bookkeeping.
constexpr ngtcp2_duration kBulkMinRtt = 2 * NGTCP2_MILLISECONDS;
constexpr std::uint64_t kBulkMinInFlight = 16 * 1452;
constexpr ngtcp2_duration kBulkQueueSign = 4 * NGTCP2_MILLISECONDS;
// The queue that bulk data may keep at the bottleneck once the path has shown one: what a mouse
// move or a frame waits behind it.
constexpr ngtcp2_duration kBulkQueueTarget = 3 * NGTCP2_MILLISECONDS;
// How long the best delivery rate is remembered: a loss or a pause of the sender does not shrink
// the estimate of what the path holds.
constexpr ngtcp2_duration kBulkRateWindow = 2 * NGTCP2_SECONDS;

bool bulk_must_wait(Conn& c) {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.conn, &st);
  if (st.min_rtt == UINT64_MAX || st.min_rtt < kBulkMinRtt) return false;
  const ngtcp2_tstamp now = now_ts();
  if (st.delivery_rate_sec >= c.bulk_rate || now - c.bulk_rate_at > kBulkRateWindow) {
    c.bulk_rate = st.delivery_rate_sec;
    c.bulk_rate_at = now;
  }
  // Until the round trip first shows a queue, room to double per round trip, as a slow start
  // has. The smoothed round trip, since a single late acknowledgement or a lossy path's noise is
  // no queue.
  if (!c.bulk_queue_seen) {
    const auto path_bytes = static_cast<std::uint64_t>(
        static_cast<double>(c.bulk_rate) * static_cast<double>(st.min_rtt) / NGTCP2_SECONDS);
    if (st.smoothed_rtt <= st.min_rtt + std::max(kBulkQueueSign, st.min_rtt / 4))
      return st.bytes_in_flight > std::max(kBulkMinInFlight, 2 * path_bytes);
    c.bulk_queue_seen = true;
    c.bulk_cap = std::max(kBulkMinInFlight, st.bytes_in_flight);
    c.bulk_cap_at = now;
  }
  // From then on the cap follows the round trip, not the delivery-rate estimate: that runs high
  // after a burst (a third over a 10 Mbit/s link) and then holds a queue of its error. What was
  // in flight over a round trip is what the path delivered in it; that rate times the bare round
  // trip plus the target queue is what to keep in flight. The queue is the one that stayed: the
  // lowest round trip of the last one, so a packet that waited behind its own burst or for a
  // delayed acknowledgement does not count. Once per round trip: down half way, so the lag does
  // not make it swing; up by an eighth while there is hardly a queue and the cap was reached.
  c.bulk_peak = std::max(c.bulk_peak, st.bytes_in_flight);
  c.bulk_rtt_low = std::min(c.bulk_rtt_low, st.latest_rtt);
  if (now - c.bulk_cap_at >= st.smoothed_rtt) {
    const auto rtt = static_cast<double>(std::max(c.bulk_rtt_low, st.min_rtt));
    const auto base = static_cast<double>(st.min_rtt);
    const auto used = static_cast<double>(std::min(c.bulk_cap, c.bulk_peak));
    double target = used * (base + static_cast<double>(kBulkQueueTarget)) / rtt;
    if (rtt < base + static_cast<double>(kBulkQueueTarget) / 2 && c.bulk_peak + kMaxGsoBytes >= c.bulk_cap)
      target = std::max(target, used * 1.125);
    const auto cap = static_cast<double>(c.bulk_cap);
    c.bulk_cap = std::max(kBulkMinInFlight,
                          static_cast<std::uint64_t>(target >= cap ? target : (cap + target) / 2));
    c.bulk_cap_at = now;
    c.bulk_peak = 0;
    c.bulk_rtt_low = UINT64_MAX;
  }
  // Once held back, bulk data waits until about a millisecond's worth of the path is free, so
  // it leaves in batches rather than a packet or two per acknowledgement: on a fast path the
  // cost per send would otherwise cap the rate.
  const auto slack = std::min<std::uint64_t>(
      kMaxGsoBytes, c.bulk_cap * NGTCP2_MILLISECONDS / std::max<ngtcp2_duration>(st.smoothed_rtt, 1));
  c.bulk_held = st.bytes_in_flight + (c.bulk_held ? slack : 0) > c.bulk_cap;
  return c.bulk_held;
}

std::shared_ptr<Stream> pick_stream(Conn& c) {
  std::shared_ptr<Stream> best;
  for (auto& [id, s] : c.streams) {
    if (!s->wants_send()) continue;
    if (!best || s->priority > best->priority ||
        (s->priority == best->priority && s->sched_seq < best->sched_seq)) {
      best = s;
    }
  }
  // Every stream that wants to send is bulk when the best one is. Each acknowledgement flushes
  // again, so held data goes out as soon as the path has room.
  if (best && best->priority < kBulkBelow && bulk_must_wait(c)) return nullptr;
  return best;
}

// Writes one packet into dest; 0 when there is nothing (more) to send now.
ngtcp2_ssize write_packet(Conn& c, ngtcp2_path_storage& ps, std::uint8_t* dest,
                          std::size_t destlen, ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  for (;;) {
    if (c.handshake_done && !c.dg_out.empty()) {
      auto& d = c.dg_out.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      auto n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, dest, destlen, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      const bool drop = accepted || n == NGTCP2_ERR_INVALID_ARGUMENT || ++c.dg_front_tries > 2;
      if (drop) {
        c.dg_out_bytes -= d.size();
        c.dg_out.pop_front();
        c.dg_front_tries = 0;
      }
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (n != 0 || accepted) return n;
      // Congestion-limited: nothing more now.
      return 0;
    }

    auto s = pick_stream(c);
    if (!s) {
      ngtcp2_ssize ndatalen = -1;
      auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, dest, destlen, &ndatalen,
                                         NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
      return n == NGTCP2_ERR_WRITE_MORE ? 0 : n;
    }
    s->sched_seq = ++c.sched_counter;
    ngtcp2_vec vecs[4];
    std::size_t cnt = 0;
    std::uint64_t covered = s->sent;
    if (!s->chunks.empty() && s->sent < s->written) {
      auto i = static_cast<std::size_t>((s->sent - s->chunks.front().offset) / kBlockSize);
      for (; i < s->chunks.size() && cnt < std::size(vecs); ++i) {
        auto& ch = s->chunks[i];
        const std::uint64_t start = s->sent > ch.offset ? s->sent - ch.offset : 0;
        vecs[cnt++] = {ch.data.get() + start, static_cast<std::size_t>(ch.size - start)};
        covered = ch.offset + ch.size;
      }
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    const bool fin = s->fin_requested && covered == s->written;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, dest, destlen, &ndatalen, flags,
                                       s->id, vecs, cnt, ts);
    if (ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if (fin && s->sent == s->written) s->fin_sent = true;
      if (s->writer_waiting) wake_writer(c, *s);
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->reset_local) {
      // The peer sent STOP_SENDING (ngtcp2 answered it with RESET_STREAM already).
      s->stopped_by_peer = true;
      s->chunks.clear();
      s->send_w.wake();
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      s->blocked = true;
      continue;
    }
    return n;
  }
}

void handle_write_error(Conn& c, int rv);

// Runs ngtcp2's timers that are due at ts. False when that ended the connection.
bool handle_expiry(Conn& c, ngtcp2_tstamp ts) {
  const int rv = ngtcp2_conn_handle_expiry(c.conn, ts);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    CloseCause cause;
    cause.kind = CloseCause::Kind::TimedOut;
    set_cause(c, std::move(cause));
    destroy(c);
    return false;
  }
  if (rv != 0) {
    handle_write_error(c, rv);
    return false;
  }
  return true;
}

void handle_write_error(Conn& c, int rv) {
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
  close_with(c, e, transport_error(ngtcp2_strerror(rv)));
}

void flush(Conn& c) {
  if (c.phase != Phase::Open || !c.conn || c.core->closed) return;
  const ngtcp2_tstamp ts = now_ts();
  // Timers already due (a late timer event, or one a received packet overtook) act first, so
  // what they queue goes out in this round, and an idle time-out ends the connection even
  // while the socket is full.
  if (!handle_expiry(c, ts)) return;
  if (!send_pending(c)) return;
  for (auto& [id, s] : c.streams) s->blocked = false;
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  const std::size_t max_pkts =
      std::max<std::size_t>(1, std::min(quantum / max_udp, kMaxGsoBytes / max_udp));
  auto& buf = c.core->txbuf;
  if (buf.size() < max_pkts * max_udp) buf.resize(max_pkts * max_udp);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  for (;;) {
    std::size_t off = 0, pkts = 0, gso = 0;
    bool done = false;
    while (pkts < max_pkts) {
      auto n = write_packet(c, ps, buf.data() + off, max_udp, ts);
      if (n < 0) {
        handle_write_error(c, static_cast<int>(n));
        return;
      }
      if (n == 0) {
        done = true;
        break;
      }
      const auto len = static_cast<std::size_t>(n);
      if (pkts == 0) {
        gso = len;
      } else if (len > gso) {
        // Cannot join the batch: send the batch, then this packet alone.
        const auto* to = reinterpret_cast<const sockaddr*>(ps.path.remote.addr);
        const auto* from = reinterpret_cast<const sockaddr*>(ps.path.local.addr);
        if (!send_packets(*c.core, buf.data(), off, gso, to, ps.path.remote.addrlen, from) ||
            !send_packets(*c.core, buf.data() + off, len, len, to, ps.path.remote.addrlen, from)) {
          c.pending_tx.assign(buf.data(), buf.data() + off + len);
          c.pending_gso = gso;  // the odd packet may be lost; QUIC recovers
          std::memcpy(&c.pending_sa, ps.path.remote.addr, ps.path.remote.addrlen);
          c.pending_len = ps.path.remote.addrlen;
          c.pending_local.set(ps.path.local.addr, ps.path.local.addrlen);
          arm_write_wait(*c.core);
          done = true;
        }
        off = 0;
        pkts = 0;
        if (done) break;
        continue;
      }
      off += len;
      ++pkts;
      if (len < gso) break;
    }
    if (pkts > 0) {
      const auto* to = reinterpret_cast<const sockaddr*>(ps.path.remote.addr);
      const auto* from = reinterpret_cast<const sockaddr*>(ps.path.local.addr);
      if (!send_packets(*c.core, buf.data(), off, gso, to, ps.path.remote.addrlen, from)) {
        c.pending_tx.assign(buf.data(), buf.data() + off);
        c.pending_gso = gso;
        std::memcpy(&c.pending_sa, ps.path.remote.addr, ps.path.remote.addrlen);
        c.pending_len = ps.path.remote.addrlen;
        c.pending_local.set(ps.path.local.addr, ps.path.local.addrlen);
        arm_write_wait(*c.core);
        done = true;
      }
    }
    if (done || pkts == 0) break;
  }
  // Pacing only once the handshake is over: before that, 0.12 holds back the client's Finished
  // for a whole probe timeout.
  if (ngtcp2_conn_get_handshake_completed(c.conn)) {
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    // 0.12 lets packets out up to 1 ms before their pacing time, but still reports that time as
    // the expiry until the expiry is handled. A pause below that slack holds nothing back, so
    // clear it now instead of waking up for it: after every ACK-only round of a receiver, that
    // wake-up cost a timer event and two timerfd syscalls.
    if (!handle_expiry(c, ts)) return;
  }
  arm_timer(c);
}

void schedule_flush(Conn& c) {
  if (c.flush_posted || c.phase != Phase::Open) return;
  c.flush_posted = true;
  asio::post(c.core->ex, [self = c.shared_from_this()] {
    std::lock_guard lock(self->core->mu);
    self->flush_posted = false;
    flush(*self);
  });
}

void arm_write_wait(EndpointCore& core) {
  if (core.write_wait_armed || core.closed) return;
  core.write_wait_armed = true;
  asio::post(core.ex, [self = core.shared_from_this()] {
    self->sock.async_wait(udp::socket::wait_write, [self](boost::system::error_code ec) {
      std::lock_guard lock(self->mu);
      self->write_wait_armed = false;
      if (ec || self->closed) return;
      for (auto& c : self->conns) {
        if (!c->pending_tx.empty()) flush(*c);
      }
    });
  });
}

// ---- ending ----

void wake_all(Conn& c) {
  wake_receivers(c);
  c.w.wake();
  c.dg_w.wake();
  for (auto& [id, s] : c.streams) {
    s->send_w.wake();
    s->recv_w.wake();
  }
  for (auto& s : c.in_bidi) s->recv_w.wake();
  for (auto& s : c.in_uni) s->recv_w.wake();
  c.core->accept_w.wake();
}

void set_cause(Conn& c, CloseCause cause) {
  if (c.cause) return;
  logger()->debug("connection ended: {}", cause.to_string());
  c.cause = std::move(cause);
  wake_all(c);
}

void destroy(Conn& c) {
  if (c.phase == Phase::Dead) return;
  if (!c.cause) set_cause(c, transport_error(""));
  c.phase = Phase::Dead;
  uncount_pending(c);
  auto self = c.shared_from_this();
  auto& core = *c.core;
  for (auto& key : c.cids) {
    auto it = core.by_cid.find(key);
    if (it != core.by_cid.end() && it->second == self) {
      core.by_cid.erase(it);
      ++core.cid_epoch;
    }
  }
  c.cids.clear();
  c.timer.cancel();
  c.armed = UINT64_MAX;
  for (auto& [id, s] : c.streams) {
    s->closed = true;
    s->chunks.clear();
  }
  c.streams.clear();
  c.dg_out.clear();
  c.pending_tx.clear();
  if (c.conn) {
    ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
    c.link.conn = nullptr;
  }
  wake_all(c);
  core.conns.erase(self);
}

// Writes CONNECTION_CLOSE and enters the closing period (three probe timeouts), during which a
// late packet from the peer gets the same close again.
void close_with(Conn& c, const ngtcp2_connection_close_error& err, CloseCause cause) {
  set_cause(c, std::move(cause));
  if (c.phase != Phase::Open || !c.conn) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  const auto ts = now_ts();
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &err,
                                              ts);
  if (n > 0) {
    buf.resize(static_cast<std::size_t>(n));
    c.close_pkt = std::move(buf);
    send_packets(*c.core, c.close_pkt.data(), c.close_pkt.size(), c.close_pkt.size(),
                 reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen,
                 reinterpret_cast<const sockaddr*>(ps.path.local.addr));
    c.close_resent_at = ts;
  }
  c.phase = Phase::Closing;
  c.close_deadline = ts + 3 * ngtcp2_conn_get_pto(c.conn);
  arm_timer(c);
}

void close_app(Conn& c, std::uint64_t code, std::string_view reason) {
  if (reason.size() > kMaxReasonLen) reason = reason.substr(0, kMaxReasonLen);
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(
      &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  CloseCause cause;
  cause.kind = CloseCause::Kind::LocalClosed;
  cause.code = code;
  cause.reason = std::string(reason);
  if (c.phase == Phase::Open && c.conn) {
    close_with(c, e, std::move(cause));
  } else {
    set_cause(c, std::move(cause));
  }
}

void handle_read_error(Conn& c, int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(c.conn, &e);
      set_cause(c, cause_from_peer(e));
      c.phase = Phase::Draining;
      c.close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(c.conn);
      arm_timer(c);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      set_cause(c, transport_error("connection dropped"));
      destroy(c);
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
      std::string reason = !c.link.verify_failure.empty()
                               ? c.link.verify_failure
                               : "TLS handshake failed (" + tls_alert_text(alert) + ")";
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
      close_with(c, e, transport_error(std::move(reason)));
      return;
    }
    default: {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
      close_with(c, e, transport_error(ngtcp2_strerror(rv)));
    }
  }
}

// ---- timers ----

void on_timer(const std::weak_ptr<Conn>& weak) {
  auto c = weak.lock();
  if (!c) return;
  std::lock_guard lock(c->core->mu);
  c->armed = UINT64_MAX;
  if (c->phase == Phase::Dead) return;
  const auto ts = now_ts();
  if (c->phase != Phase::Open) {
    if (ts >= c->close_deadline) {
      destroy(*c);
    } else {
      arm_timer(*c);
    }
    return;
  }
  flush(*c);
}

// Moves the timer only earlier: re-arming on every flush costs a timerfd syscall each time. A
// timer that fires early finds nothing due and re-arms.
void arm_timer(Conn& c) {
  if (c.phase == Phase::Dead) return;
  const std::uint64_t exp =
      c.phase == Phase::Open ? ngtcp2_conn_get_expiry(c.conn) : c.close_deadline;
  if (exp == UINT64_MAX) return;
  if (c.armed != UINT64_MAX && c.armed <= exp) return;
  c.armed = exp;
  c.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
  c.timer.async_wait([weak = c.weak_from_this()](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    on_timer(weak);
  });
}

// ---- receiving ----

// ts: when the batch holding the packet arrived (one clock read per batch, not per packet).
void on_packet(Conn& c, const std::uint8_t* data, std::size_t len, const sockaddr* from,
               socklen_t fromlen, const SockAddr& local, ngtcp2_tstamp ts) {
  if (c.phase == Phase::Closing) {
    // Answer late packets with the saved close, at most once per probe timeout.
    if (!c.close_pkt.empty() && ts - c.close_resent_at > 0 &&
        (c.conn == nullptr || ts - c.close_resent_at >= ngtcp2_conn_get_pto(c.conn))) {
      send_packets(*c.core, c.close_pkt.data(), c.close_pkt.size(), c.close_pkt.size(), from,
                   fromlen, local.get());
      c.close_resent_at = ts;
    }
    return;
  }
  if (c.phase != Phase::Open) return;
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.get()));
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from));
  path.remote.addrlen = fromlen;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, ts);
  if (rv != 0) {
    handle_read_error(c, rv);
    return;
  }
  if (c.handshake_done && !c.handshake_reported) {
    c.handshake_reported = true;
    uncount_pending(c);
    if (const auto* p = ngtcp2_conn_get_path(c.conn)) {
      std::memcpy(&c.remote_sa, p->remote.addr, p->remote.addrlen);
      c.remote_len = p->remote.addrlen;
    }
    if (c.server && c.core->opts.release_tls_after_handshake) {
      ngtcp2_conn_set_tls_native_handle(c.conn, nullptr);
      gnutls_deinit(std::exchange(c.tls.session, nullptr));
    }
    if (c.server) {
      c.core->accept_q.push_back(c.shared_from_this());
      c.core->accept_w.wake();
    }
    c.w.wake();
  }
}

// The key under which a source's unfinished handshakes are counted: the IPv4 address, or the
// /64 prefix of an IPv6 address (one host commonly holds a whole /64).
std::string source_key(const sockaddr* from) {
  if (from->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(from);
    return std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
  }
  if (from->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(from);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      return std::string(reinterpret_cast<const char*>(&a->sin6_addr) + 12, 4);
    }
    return std::string(reinterpret_cast<const char*>(&a->sin6_addr), 8) + '6';
  }
  return {};
}

void uncount_pending(Conn& c) {
  if (!c.pending) return;
  c.pending = false;
  c.core->handshakes->counts().remove(c.source_key);
}

// Asks the client to prove its address: a stateless Retry whose token carries the address and
// the original destination connection ID, sealed with the endpoint's secret.
void send_retry(EndpointCore& core, const ngtcp2_pkt_hd& hd, const sockaddr* from,
                socklen_t fromlen, const SockAddr& local, ngtcp2_tstamp ts) {
  std::uint8_t scid_bytes[kCidLen];
  new_cid_bytes(core, scid_bytes, kCidLen);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_bytes, kCidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token, core.token_secret.data(), core.token_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from), fromlen, &scid, &hd.dcid, ts);
  if (tokenlen < 0) return;
  std::uint8_t buf[kMaxUdpPayload];
  const auto n = ngtcp2_crypto_write_retry(buf, sizeof(buf), hd.version, &hd.scid, &scid, &hd.dcid,
                                           token, static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  send_packets(core, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), from, fromlen,
               local.get());
  ++core.stats.retries_sent;
}

// Tells a client that opened with another version which one we speak (RFC 9000, section 6.1),
// provided its datagram is as large as a first flight must be: an answer never outweighs what
// provoked it.
void send_version_negotiation(EndpointCore& core, const ngtcp2_version_cid& vc, std::size_t len,
                              const sockaddr* from, socklen_t fromlen, const SockAddr& local) {
  if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  std::uint8_t unused = 0;
  random::fill({&unused, 1});
  const std::uint32_t versions[] = {kVersion};
  std::uint8_t buf[1 + 4 + 2 * (1 + 255) + sizeof(versions)];
  const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                      vc.dcid, vc.dcidlen, versions, std::size(versions));
  if (n <= 0) return;
  send_packets(core, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n), from, fromlen,
               local.get());
}

// `odcid`: the client's first destination connection ID when it came back with a valid Retry
// token (then hd.dcid is the ID our Retry chose).
std::shared_ptr<Conn> make_server_conn(EndpointCore& core, const ngtcp2_pkt_hd& hd,
                                       const ngtcp2_cid* odcid, const sockaddr* from,
                                       socklen_t fromlen, const SockAddr& local) {
  auto c = std::make_shared<Conn>(core.shared_from_this(), true);
  c->server_cfg = core.server;
  c->tcfg = core.server->impl().transport;
  std::memcpy(&c->remote_sa, from, fromlen);
  c->remote_len = fromlen;
  c->local = local;

  std::uint8_t scid_bytes[kCidLen];
  do {
    new_cid_bytes(core, scid_bytes, kCidLen);
  } while (core.by_cid.contains(cid_key(scid_bytes, kCidLen)));
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_bytes, kCidLen);

  ngtcp2_settings s;
  ngtcp2_transport_params p;
  make_settings(*c->tcfg, s, p);
  if (odcid) {
    p.original_dcid = *odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  } else {
    p.original_dcid = hd.dcid;
  }
  if (const auto& early = c->tcfg->until_vouched) {
    c->stranger = true;
    p.initial_max_data = std::min(p.initial_max_data, early->connection_receive_window);
    p.initial_max_streams_bidi = std::min(p.initial_max_streams_bidi, early->max_streams_bidi);
    p.initial_max_streams_uni = std::min(p.initial_max_streams_uni, early->max_streams_uni);
  }
  p.stateless_reset_token_present = 1;
  random::fill({p.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN});

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(c->local.get());
  path.local.addrlen = c->local.len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa);
  path.remote.addrlen = c->remote_len;
  auto cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p,
                                  nullptr, c.get());
  if (rv != 0) {
    logger()->debug("refused an incoming connection: {}", ngtcp2_strerror(rv));
    return nullptr;
  }
  if (auto st = setup_server_session(c->tls, *core.server, &c->link); !st) {
    logger()->warn("refused an incoming connection: {}", st.error().to_string());
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    return nullptr;
  }
  finish_setup(*c);
  register_cid(*c, scid_bytes, kCidLen);
  register_cid(*c, hd.dcid.data, hd.dcid.datalen);
  core.conns.insert(c);
  return c;
}

// An Initial for no known connection: open one, answer with a Retry, or drop it. Costs no scan
// of the connections, so junk costs the same however many there are.
std::shared_ptr<Conn> accept_initial(EndpointCore& core, const std::uint8_t* data, std::size_t len,
                                     const sockaddr* from, socklen_t fromlen,
                                     const SockAddr& local, ngtcp2_tstamp ts) {
  ngtcp2_pkt_hd hd;
  // 0-RTT is not used here: a 0-RTT packet without its connection is dropped too.
  if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return nullptr;
  const auto& o = core.opts;
  auto refuse = [&core] {
    ++core.stats.initials_refused;
    return nullptr;
  };
  if (core.accept_q.size() >= o.max_unaccepted) return refuse();
  ngtcp2_cid odcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len, core.token_secret.data(),
            core.token_secret.size(), hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from),
            fromlen, &hd.dcid, to_ns(o.retry_token_lifetime), ts) != 0) {
      return refuse();  // forged, replayed from elsewhere or expired
    }
    validated = true;
  }
  auto& counts = core.handshakes->counts();
  if (!validated && (o.always_retry || counts.pending() >= o.retry_threshold)) {
    send_retry(core, hd, from, fromlen, local, ts);
    return nullptr;
  }
  auto key = source_key(from);
  if (!counts.try_add(key, o.max_pending_handshakes, o.max_pending_per_source)) return refuse();
  auto c = make_server_conn(core, hd, validated ? &odcid : nullptr, from, fromlen, local);
  if (!c) {
    counts.remove(key);
    return nullptr;
  }
  c->pending = true;
  c->source_key = std::move(key);
  return c;
}

// The last lookup of the connection-ID map. The packets the kernel joined into one datagram
// nearly always share their connection, and the answer stays good until an ID is removed.
struct DemuxCache {
  CidKey key;
  std::shared_ptr<Conn> conn;
  std::uint64_t epoch = 0;
};

void handle_datagram(EndpointCore& core, const std::uint8_t* data, std::size_t len,
                     const sockaddr* from, socklen_t fromlen, const SockAddr& local,
                     ngtcp2_tstamp ts, DemuxCache& cache,
                     std::vector<std::shared_ptr<Conn>>& touched) {
  if (is_raw(data, len)) return;
  ngtcp2_version_cid vc;
  const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (decoded != 0 && decoded != NGTCP2_ERR_VERSION_NEGOTIATION) return;  // never answered
  const CidKey key = cid_key(vc.dcid, vc.dcidlen);
  // The library also speaks QUIC drafts; we speak version 1 alone. Version 0 is a Version
  // Negotiation packet, which only a connection of ours may read.
  if ((data[0] & 0x80) && vc.version != 0 && vc.version != kVersion) {
    if (core.server && !core.by_cid.contains(key)) send_version_negotiation(core, vc, len, from, fromlen, local);
    return;
  }
  if (!cache.conn || cache.epoch != core.cid_epoch || !(cache.key == key)) {
    cache.conn.reset();
    if (auto it = core.by_cid.find(key); it != core.by_cid.end()) {
      cache = {key, it->second, core.cid_epoch};
    }
  }
  std::shared_ptr<Conn> created;
  if (!cache.conn) {
    // Only an Initial may open a connection; anything else unknown is dropped without a reply.
    if (!(data[0] & 0x80) || !core.server) return;
    created = accept_initial(core, data, len, from, fromlen, local, ts);
    if (!created) return;
  }
  const auto& c = cache.conn ? cache.conn : created;
  on_packet(*c, data, len, from, fromlen, local, ts);
  if (c->touched) return;
  if (c->phase == Phase::Open) {
    c->touched = true;
    touched.push_back(c);
  } else {
    wake_receivers(*c);
  }
}

void drain_socket(EndpointCore& core) {
  std::array<mmsghdr, kRecvBatch> msgs;
  std::array<iovec, kRecvBatch> iov;
  std::array<sockaddr_storage, kRecvBatch> addrs;
  constexpr std::size_t kCtrl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));
  alignas(cmsghdr) char ctrl[kRecvBatch][kCtrl];
  // Left uninitialised: zeroing 2 MiB on an endpoint's first datagram cost more than the datagram.
  if (!core.rxbuf) core.rxbuf = std::make_unique_for_overwrite<std::uint8_t[]>(kRecvBatch * kRecvBufSize);
  auto& touched = core.touched;
  DemuxCache cache;
  SockAddr bound;
  bound.set(&core.local_sa, core.local_len);
  SockAddr local;
  for (int round = 0; round < 16 && !core.closed; ++round) {
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iov[i] = {core.rxbuf.get() + i * kRecvBufSize, kRecvBufSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof(ctrl[i]);
    }
    int n;
    do {
      n = ::recvmmsg(core.fd, msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      const std::size_t len = msgs[i].msg_len;
      std::size_t seg = len;
      const SockAddr* to = &bound;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm;
           cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof(v));
          if (v > 0) seg = static_cast<std::size_t>(v);
        } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO &&
                   bound.sa.ss_family == AF_INET) {
          in_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
          local = bound;
          reinterpret_cast<sockaddr_in*>(local.get())->sin_addr = pi.ipi_addr;
          to = &local;
        } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO &&
                   bound.sa.ss_family == AF_INET6) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
          local = bound;
          reinterpret_cast<sockaddr_in6*>(local.get())->sin6_addr = pi.ipi6_addr;
          to = &local;
        }
      }
      const auto* base = core.rxbuf.get() + static_cast<std::size_t>(i) * kRecvBufSize;
      const auto* from = reinterpret_cast<const sockaddr*>(&addrs[i]);
      const ngtcp2_tstamp ts = now_ts();  // one for all the packets the kernel joined
      for (std::size_t off = 0; off < len && !core.closed; off += seg) {
        handle_datagram(core, base + off, std::min(seg, len - off), from,
                        msgs[i].msg_hdr.msg_namelen, *to, ts, cache, touched);
      }
    }
    // Acknowledge after every batch: holding ACKs back for many batches inflates the RTT the
    // congestion controller sees, and with it the window it allows.
    for (auto& c : touched) {
      c->touched = false;
      wake_receivers(*c);
      flush(*c);
    }
    touched.clear();
    if (static_cast<std::size_t>(n) < kRecvBatch) break;
  }
}

Task<void> recv_loop(std::shared_ptr<EndpointCore> core) {
  for (;;) {
    auto [ec] = co_await core->sock.async_wait(udp::socket::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::lock_guard lock(core->mu);
    if (core->closed) co_return;
    drain_socket(*core);
  }
}

void shutdown(EndpointCore& core) {
  std::lock_guard lock(core.mu);
  if (core.closed) return;
  auto conns = core.conns;
  for (auto& c : conns) close_app(*c, 0, "");
  core.closed = true;
  for (auto& c : conns) destroy(*c);
  core.accept_q.clear();
  core.accept_w.wake();
  asio::post(core.ex, [self = core.shared_from_this()] {
    boost::system::error_code ec;
    self->sock.close(ec);
  });
}

// ---- what the application holds ----

// Shared by a connection and its streams; closing with code 0 when the last is dropped.
struct ConnUse {
  std::shared_ptr<EndpointAnchor> anchor;
  std::shared_ptr<Conn> c;
  ~ConnUse() {
    std::lock_guard lock(c->core->mu);
    if (!c->cause) {
      close_app(*c, 0, "");
    }
  }
};

Error send_error_locked(Conn& c, Stream& s) {
  if (s.stop_code) return Error(fmt::format("stream stopped by peer (code {})", *s.stop_code));
  if (s.stopped_by_peer) return Error("stream stopped by peer");
  if (s.reset_local) return Error("stream was reset");
  if (c.cause) return cause_error(*c.cause);
  return Error("stream closed");
}

bool send_failed_locked(Conn& c, Stream& s) {
  return s.stopped_by_peer || s.reset_local || c.cause || c.phase != Phase::Open ||
         (s.closed && !s.fin_requested);
}

Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

void reset_locked(Conn& c, Stream& s, std::uint64_t code) {
  if (s.reset_local || s.stopped_by_peer || s.closed || (s.fin_sent && s.acked >= s.written)) return;
  s.reset_local = true;
  if (c.conn && c.phase == Phase::Open) {
    ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
    s.chunks.clear();
    schedule_flush(c);
  }
  s.send_w.wake();
}

class QuicSend final : public SendStream {
 public:
  QuicSend(std::shared_ptr<ConnUse> use, std::shared_ptr<Stream> s)
      : use_(std::move(use)), s_(std::move(s)) {}
  ~QuicSend() override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    if (!s_->fin_requested && !s_->reset_local && c.phase == Phase::Open) {
      s_->fin_requested = true;
      schedule_flush(c);
    }
  }

  Task<Status> write_all(std::span<const std::uint8_t> data) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& c = *use_->c;
    auto& s = *s_;
    std::size_t off = 0;
    for (;;) {
      const auto seen = s.send_w.generation();
      {
        std::lock_guard lock(c.core->mu);
        if (send_failed_locked(c, s)) co_return std::unexpected(send_error_locked(c, s));
        if (s.fin_requested) co_return fail("stream already finished");
        bool appended = false;
        for (std::size_t room; off < data.size() && (room = send_room(c, s)) > 0;) {
          if (s.chunks.empty() || s.chunks.back().room() == 0) {
            s.chunks.push_back(c.core->blocks.take());
            s.chunks.back().offset = s.written;
          }
          auto& b = s.chunks.back();
          const std::size_t n = std::min({room, data.size() - off, b.room()});
          std::memcpy(b.data.get() + b.size, data.data() + off, n);
          b.size += n;
          s.written += n;
          off += n;
          appended = true;
        }
        if (appended) schedule_flush(c);
        if (off == data.size()) co_return Status{};
        s.writer_waiting = true;
      }
      if (co_await cancelled() || !co_await s.send_w.wait(seen)) {
        // A partly written message would corrupt the stream: abandon it.
        std::lock_guard lock(c.core->mu);
        if (off > 0) reset_locked(c, s, 0);
        co_return fail("write cancelled");
      }
    }
  }

  Status finish() override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    if (s_->fin_requested) return {};
    if (send_failed_locked(c, *s_)) return std::unexpected(send_error_locked(c, *s_));
    s_->fin_requested = true;
    schedule_flush(c);
    return {};
  }

  Task<void> stopped() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& c = *use_->c;
    auto& s = *s_;
    for (;;) {
      const auto seen = s.send_w.generation();
      {
        std::lock_guard lock(c.core->mu);
        if (s.stopped_by_peer || s.reset_local || c.cause || s.closed ||
            (s.fin_sent && s.acked >= s.written)) {
          co_return;
        }
      }
      if (co_await cancelled() || !co_await s.send_w.wait(seen)) co_return;
    }
  }

  void reset(std::uint64_t code) override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    reset_locked(c, *s_, code);
  }

  void set_priority(int priority) override {
    std::lock_guard lock(use_->c->core->mu);
    s_->priority = priority;
  }

 private:
  std::shared_ptr<ConnUse> use_;
  std::shared_ptr<Stream> s_;
};

void stop_locked(Conn& c, Stream& s, std::uint64_t code) {
  if (s.stopped_local) return;
  s.stopped_local = true;
  if (c.conn && c.phase == Phase::Open) {
    // Whatever sits unread still counts against the connection window: give it back.
    if (s.rq_bytes > 0) ngtcp2_conn_extend_max_offset(c.conn, s.rq_bytes);
    if (!s.closed && !s.fin_recv && !s.reset_code) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
    schedule_flush(c);
  }
  s.rq.clear();
  s.rq_bytes = 0;
  s.rq_front_off = 0;
  s.reader_buf = {};
  s.reader_got = 0;
  s.recv_w.wake();
}

// Ends direct delivery into a reader's buffer and gives how many bytes it holds. With
// `put_back` those bytes return to the front of the queue instead (they are older than anything
// queued: data goes to the reader only while the queue is empty).
std::size_t take_direct(Conn& c, Stream& s, std::span<const std::uint8_t> out, bool put_back) {
  const std::size_t got = s.reader_got;
  s.reader_buf = {};
  s.reader_got = 0;
  if (!put_back || got == 0) return got;
  std::size_t blocks = (got + kBlockSize - 1) / kBlockSize;
  for (std::size_t i = blocks; i-- > 0;) {
    Block b = c.core->blocks.take();
    b.size = std::min(kBlockSize, got - i * kBlockSize);
    std::memcpy(b.data.get(), out.data() + i * kBlockSize, b.size);
    s.rq.push_front(std::move(b));
  }
  s.rq_front_off = 0;
  return 0;
}

class QuicRecv final : public RecvStream {
 public:
  QuicRecv(std::shared_ptr<ConnUse> use, std::shared_ptr<Stream> s)
      : use_(std::move(use)), s_(std::move(s)) {}
  ~QuicRecv() override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    stop_locked(c, *s_, 0);
  }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    // The frame holds its own references: it touches the stream after every wake, and at
    // shutdown it may be destroyed after this object.
    const auto use = use_;
    const auto stream = s_;
    auto& c = *use->c;
    auto& s = *stream;
    if (out.empty()) co_return fail("read_some needs room for at least one byte");
    // However this coroutine ends, the endpoint must not write into `out` afterwards, and what
    // it placed there but was not returned goes back to the queue.
    struct Unregister {
      Conn& c;
      Stream& s;
      std::span<std::uint8_t> out;
      ~Unregister() {
        std::lock_guard lock(c.core->mu);
        take_direct(c, s, out, true);
      }
    } unregister{c, s, out};
    for (;;) {
      const auto seen = s.recv_w.generation();
      // A cancelled read consumes nothing: a time limit built from a race of the read against a
      // timer drops the read's result once the timer has won, even if it carries data.
      const bool stop = co_await cancelled();
      {
        std::lock_guard lock(c.core->mu);
        // What arrived straight into `out` while we waited comes first.
        std::size_t got = take_direct(c, s, out, stop);
        if (stop) co_return fail("read cancelled");
        if (s.reset_code) co_return fail("stream reset by peer (code {})", *s.reset_code);
        if (s.stopped_local) co_return fail("stream stopped");
        if (s.rq_bytes > 0) {
          while (got < out.size() && !s.rq.empty()) {
            auto& front = s.rq.front();
            const std::size_t n = std::min(out.size() - got, front.size - s.rq_front_off);
            std::memcpy(out.data() + got, front.data.get() + s.rq_front_off, n);
            got += n;
            s.rq_front_off += n;
            if (s.rq_front_off == front.size) {
              c.core->blocks.give(std::move(front));
              s.rq.pop_front();
              s.rq_front_off = 0;
            }
          }
          s.rq_bytes -= got;
          // Credit returns as the application consumes: a slow reader slows the writer.
          if (c.conn && c.phase == Phase::Open) {
            if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, got);
            ngtcp2_conn_extend_max_offset(c.conn, got);
            schedule_flush(c);
          }
          co_return got;
        }
        if (s.fin_recv) co_return std::size_t{0};
        if (c.cause) co_return std::unexpected(cause_error(*c.cause));
        if (s.closed) co_return std::size_t{0};
        s.reader_buf = out;
      }
      // Woken or cancelled, the next round tells which.
      co_await s.recv_w.wait(seen);
    }
  }

  void stop(std::uint64_t code) override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    stop_locked(c, *s_, code);
  }

 private:
  std::shared_ptr<ConnUse> use_;
  std::shared_ptr<Stream> s_;
};

class QuicConnection final : public Connection {
 public:
  explicit QuicConnection(std::shared_ptr<ConnUse> use) : use_(std::move(use)) {}

  Task<Result<BiStream>> open_bi() override {
    auto s = co_await open(true);
    if (!s) co_return std::unexpected(std::move(s.error()));
    BiStream b;
    b.send = std::make_unique<QuicSend>(use_, *s);
    b.recv = std::make_unique<QuicRecv>(use_, *s);
    co_return b;
  }

  Task<Result<std::unique_ptr<SendStream>>> open_uni() override {
    auto s = co_await open(false);
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return std::make_unique<QuicSend>(use_, *s);
  }

  Task<Result<BiStream>> accept_bi() override {
    auto s = co_await accept(true);
    if (!s) co_return std::unexpected(std::move(s.error()));
    BiStream b;
    b.send = std::make_unique<QuicSend>(use_, *s);
    b.recv = std::make_unique<QuicRecv>(use_, *s);
    co_return b;
  }

  Task<Result<std::unique_ptr<RecvStream>>> accept_uni() override {
    auto s = co_await accept(false);
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return std::make_unique<QuicRecv>(use_, *s);
  }

  Status send_datagram(std::span<const std::uint8_t> data) override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    if (c.cause) return std::unexpected(cause_error(*c.cause));
    const std::size_t max = max_datagram_locked(c);
    if (max == 0) return fail("the peer does not accept datagrams");
    if (data.size() > max) return fail("datagram too large ({} bytes, at most {})", data.size(), max);
    c.dg_out.emplace_back(data.begin(), data.end());
    c.dg_out_bytes += data.size();
    while (c.dg_out_bytes > c.tcfg->datagram_send_buffer && c.dg_out.size() > 1) {
      c.dg_out_bytes -= c.dg_out.front().size();
      c.dg_out.pop_front();
      c.dg_front_tries = 0;
    }
    schedule_flush(c);
    return {};
  }

  Task<Result<std::vector<std::uint8_t>>> recv_datagram() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto use = use_;
    auto& c = *use->c;
    for (;;) {
      const auto seen = c.dg_w.generation();
      if (co_await cancelled()) co_return fail("receive cancelled");
      {
        std::lock_guard lock(c.core->mu);
        if (!c.dg_in.empty()) {
          auto d = std::move(c.dg_in.front());
          c.dg_in.pop_front();
          c.dg_in_bytes -= d.size();
          co_return d;
        }
        if (c.cause) co_return std::unexpected(cause_error(*c.cause));
      }
      co_await c.dg_w.wait(seen);
    }
  }

  std::size_t max_datagram_size() const override {
    std::lock_guard lock(use_->c->core->mu);
    return max_datagram_locked(*use_->c);
  }

  void close(std::uint64_t code, std::string_view reason) override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    if (c.cause) return;
    close_app(c, code, reason);
  }

  Task<CloseCause> closed() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& c = *use_->c;
    for (;;) {
      const auto seen = c.w.generation();
      {
        std::lock_guard lock(c.core->mu);
        if (c.cause) co_return *c.cause;
      }
      if (co_await cancelled() || !co_await c.w.wait(seen)) {
        CloseCause none;
        none.kind = CloseCause::Kind::LocalClosed;
        none.reason = "wait cancelled";
        co_return none;
      }
    }
  }

  std::optional<CloseCause> close_cause() const override {
    std::lock_guard lock(use_->c->core->mu);
    return use_->c->cause;
  }

  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label,
                                                           std::span<const std::uint8_t> context,
                                                           std::size_t length) const override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    if (!c.conn) return std::unexpected(c.cause ? cause_error(*c.cause) : Error("connection closed"));
    if (!c.tls.session) return fail("keying material export: the TLS session was released");
    std::vector<std::uint8_t> out(length);
    int rv = gnutls_prf_rfc5705(c.tls.session, label.size(), label.data(), context.size(),
                                reinterpret_cast<const char*>(context.data()), length,
                                reinterpret_cast<char*>(out.data()));
    if (rv != 0) return fail("keying material export: {}", tls_error_text(rv));
    return out;
  }

  boost::asio::ip::udp::endpoint remote_address() const override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    return to_endpoint(reinterpret_cast<const sockaddr*>(&c.remote_sa), c.remote_len);
  }

  void lift_limits() override {
    auto& c = *use_->c;
    std::lock_guard lock(c.core->mu);
    if (!c.stranger) return;
    c.stranger = false;
    if (!c.conn || c.cause) return;
    // Credit what the early parameters held back; the peer hears of it with the next packet.
    const auto& full = *c.tcfg;
    const auto& early = *full.until_vouched;
    auto more = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    ngtcp2_conn_extend_max_offset(c.conn, more(full.connection_receive_window, early.connection_receive_window));
    ngtcp2_conn_extend_max_streams_bidi(c.conn, more(full.max_streams_bidi, early.max_streams_bidi));
    ngtcp2_conn_extend_max_streams_uni(c.conn, more(full.max_streams_uni, early.max_streams_uni));
    schedule_flush(c);
  }

 private:
  static std::size_t max_datagram_locked(Conn& c) {
    if (!c.conn) return 0;
    const auto* p = ngtcp2_conn_get_remote_transport_params(c.conn);
    if (!p || p->max_datagram_frame_size == 0) return 0;
    // Room for the short header (flags, our 16-byte CID, packet number), the AEAD tag and the
    // DATAGRAM frame's type and length.
    const std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
    const std::size_t overhead = 1 + kCidLen + 4 + 16 + 1 + 2;
    const std::size_t by_path = udp > overhead ? udp - overhead : 0;
    const std::size_t by_frame =
        p->max_datagram_frame_size > 3 ? static_cast<std::size_t>(p->max_datagram_frame_size - 3) : 0;
    return std::min(by_path, by_frame);
  }

  Task<Result<std::shared_ptr<Stream>>> open(bool bidi) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& c = *use_->c;
    for (;;) {
      const auto seen = c.w.generation();
      {
        std::lock_guard lock(c.core->mu);
        if (c.cause) co_return std::unexpected(cause_error(*c.cause));
        if (!c.conn) co_return fail("connection closed");
        std::int64_t id = -1;
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
        if (rv == 0) {
          auto s = std::make_shared<Stream>();
          s->id = id;
          s->can_send = true;
          s->can_recv = bidi;
          c.streams[id] = s;
          co_return s;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail("open stream: {}", ngtcp2_strerror(rv));
      }
      if (co_await cancelled() || !co_await c.w.wait(seen)) co_return fail("open cancelled");
    }
  }

  Task<Result<std::shared_ptr<Stream>>> accept(bool bidi) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto use = use_;  // the frame outlives a wake-up, maybe this object too
    auto& c = *use->c;
    for (;;) {
      const auto seen = c.w.generation();
      // Cancelled, it takes nothing: a stream taken for a result nobody receives would be lost.
      if (co_await cancelled()) co_return fail("accept cancelled");
      {
        std::lock_guard lock(c.core->mu);
        auto& q = bidi ? c.in_bidi : c.in_uni;
        if (!q.empty()) {
          auto s = std::move(q.front());
          q.pop_front();
          co_return s;
        }
        if (c.cause) co_return std::unexpected(cause_error(*c.cause));
      }
      co_await c.w.wait(seen);
    }
  }

  std::shared_ptr<ConnUse> use_;
};

Result<std::shared_ptr<Conn>> make_client_conn(EndpointCore& core, const udp::endpoint& remote,
                                               const std::string& server_name,
                                               std::shared_ptr<const ClientConfig> cfg) {
  if (remote.protocol() != core.local_ep.protocol()) {
    return fail("cannot dial {} from a socket bound to {}", remote.address().to_string(),
                core.local_ep.address().to_string());
  }
  if (remote.port() == 0 || remote.address().is_unspecified()) {
    return fail("cannot dial {}:{}", remote.address().to_string(), remote.port());
  }
  auto c = std::make_shared<Conn>(core.shared_from_this(), false);
  c->local.set(&core.local_sa, core.local_len);
  if (core.wildcard) {
    // The address the route to the peer leaves from: the peer sees and answers that one.
    const int fd = ::socket(remote.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_storage sa{};
      socklen_t len = sizeof(sa);
      if (::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
          sa.ss_family == core.local_sa.ss_family) {
        if (sa.ss_family == AF_INET) {
          reinterpret_cast<sockaddr_in*>(c->local.get())->sin_addr =
              reinterpret_cast<sockaddr_in*>(&sa)->sin_addr;
        } else {
          reinterpret_cast<sockaddr_in6*>(c->local.get())->sin6_addr =
              reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr;
        }
      }
      ::close(fd);
    }
  }
  c->client_cfg = std::move(cfg);
  c->tcfg = c->client_cfg->impl().transport;
  std::memcpy(&c->remote_sa, remote.data(), remote.size());
  c->remote_len = static_cast<socklen_t>(remote.size());

  std::uint8_t dcid_bytes[kCidLen], scid_bytes[kCidLen];
  random::fill({dcid_bytes, kCidLen});
  do {
    new_cid_bytes(core, scid_bytes, kCidLen);
  } while (core.by_cid.contains(cid_key(scid_bytes, kCidLen)));
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, dcid_bytes, kCidLen);
  ngtcp2_cid_init(&scid, scid_bytes, kCidLen);

  ngtcp2_settings s;
  ngtcp2_transport_params p;
  make_settings(*c->tcfg, s, p);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(c->local.get());
  path.local.addrlen = c->local.len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa);
  path.remote.addrlen = c->remote_len;
  auto cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, kVersion, &cb, &s, &p,
                                  nullptr, c.get());
  if (rv != 0) return fail("QUIC connection: {}", ngtcp2_strerror(rv));
  if (auto st = setup_client_session(c->tls, *c->client_cfg, server_name, &c->link); !st) {
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    return std::unexpected(std::move(st.error()));
  }
  finish_setup(*c);
  register_cid(*c, scid_bytes, kCidLen);
  core.conns.insert(c);
  return c;
}

}  // namespace

Conn::Conn(std::shared_ptr<EndpointCore> core_, bool server_)
    : core(std::move(core_)), server(server_), timer(core->ex) {
  link.ref.get_conn = get_conn;
  link.ref.user_data = &link;
}

Conn::~Conn() {
  if (conn) ngtcp2_conn_del(conn);
}

EndpointCore::EndpointCore(asio::ip::udp::socket s, asio::strand<asio::any_io_executor> strand)
    : ex(std::move(strand)), sock(std::move(s)) {}

EndpointAnchor::~EndpointAnchor() { shutdown(*core); }

}  // namespace detail

using detail::EndpointAnchor;
using detail::EndpointCore;

HandshakeCounter::HandshakeCounter() : counts_(std::make_unique<detail::HandshakeCounts>()) {}
HandshakeCounter::~HandshakeCounter() = default;

// A first byte is dealt by its rank among the 255 values other than 'V'.
unsigned steered_socket(std::uint8_t first, unsigned count) {
  const unsigned rank = first > detail::kNeverFirst ? first - 1u : first;
  return count > 1 ? rank % count : 0;
}

std::uint8_t steered_first_byte(unsigned index, unsigned count, std::uint32_t pick) {
  constexpr unsigned kRanks = 255;
  count = std::clamp(count, 1u, kRanks);
  index = std::min(index, count - 1);
  // Ranks index, index + count, ... below kRanks: at least one, as index < count <= kRanks.
  const unsigned choices = (kRanks - 1 - index) / count + 1;
  const unsigned rank = index + count * (pick % choices);
  return static_cast<std::uint8_t>(rank < detail::kNeverFirst ? rank : rank + 1);
}

Result<std::vector<asio::ip::udp::socket>> bind_steered(
    const std::vector<asio::any_io_executor>& executors, const asio::ip::udp::endpoint& address) {
  const std::size_t n = executors.size();
  if (n < 1 || n > 255) return fail("cannot share one address among {} sockets", n);
  std::vector<asio::ip::udp::socket> out;
  auto where = address;
  for (const auto& ex : executors) {
    asio::ip::udp::socket s(ex);
    boost::system::error_code ec;
    s.open(where.protocol(), ec);
    const int on = 1;
    if (!ec && n > 1 && ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
      ec.assign(errno, boost::system::system_category());
    if (!ec) s.bind(where, ec);
    if (!ec) where = s.local_endpoint(ec);  // port 0: the rest take the port the first got
    if (ec) return fail(Error(ec.message()).context("UDP socket"));
    out.push_back(std::move(s));
  }
  if (n > 1) {
    // steered_socket in the kernel, A being the first byte of the destination connection ID:
    // after the first byte of a short header, or after flags, version and length of a long one.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 2, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
        BPF_STMT(BPF_JMP | BPF_JA, 1),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, detail::kNeverFirst, 0, 1),
        BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, 1),
        BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(n)),
        BPF_STMT(BPF_RET | BPF_A, 0),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    if (::setsockopt(out[0].native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog,
                     sizeof(prog)) != 0) {
      detail::logger()->warn(
          "the kernel refused to steer packets by connection ID ({}); each peer address stays "
          "on one socket, but a peer whose address changes loses its connection",
          std::strerror(errno));
    }
  }
  return out;
}

Endpoint::Endpoint(std::shared_ptr<EndpointAnchor> anchor) : anchor_(std::move(anchor)) {}

Result<Endpoint> Endpoint::create(asio::ip::udp::socket socket,
                                  std::shared_ptr<const ServerConfig> server,
                                  std::shared_ptr<const ClientConfig> default_client,
                                  EndpointOptions options) {
  if (!socket.is_open()) return fail("the UDP socket is not open");
  if (!default_client) return fail("an endpoint needs a default client configuration");
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return fail(Error(ec.message()).context("UDP socket"));
  socket.non_blocking(true, ec);
  if (ec) return fail(Error(ec.message()).context("UDP socket"));

  auto strand = asio::make_strand(socket.get_executor());
  auto core = std::make_shared<EndpointCore>(std::move(socket), std::move(strand));
  core->fd = core->sock.native_handle();
  core->local_ep = local;
  std::memcpy(&core->local_sa, local.data(), local.size());
  core->local_len = static_cast<socklen_t>(local.size());
  core->server = std::move(server);
  core->default_client = std::move(default_client);
  if (options.steering_count < 1 || options.steering_count > 255 ||
      options.steering_index >= options.steering_count) {
    return fail("steering index {} of {} endpoints", options.steering_index, options.steering_count);
  }
  core->handshakes = options.handshakes ? options.handshakes : std::make_shared<HandshakeCounter>();
  core->opts = std::move(options);
  random::fill(core->token_secret);
  core->wildcard = local.address().is_unspecified();
  if (core->wildcard) {
    const int on = 1;
    const int rv = local.address().is_v4()
                       ? ::setsockopt(core->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on))
                       : ::setsockopt(core->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    if (rv != 0) return fail(Error(std::strerror(errno)).context("UDP socket"));
  }
  const TransportConfig& t = core->server ? core->server->transport() : core->default_client->transport();
  core->gso = t.use_gso;

  // Large buffers for bursts; FORCE needs privileges, the plain options are the fallback.
  const int bufsize = 8 << 20;
  if (::setsockopt(core->fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufsize, sizeof(bufsize)) != 0)
    ::setsockopt(core->fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof(bufsize));
  if (::setsockopt(core->fd, SOL_SOCKET, SO_SNDBUFFORCE, &bufsize, sizeof(bufsize)) != 0)
    ::setsockopt(core->fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
  if (t.use_gro) {
    const int on = 1;
    ::setsockopt(core->fd, SOL_UDP, UDP_GRO, &on, sizeof(on));  // best effort
  }

  asio::co_spawn(core->ex, detail::recv_loop(core), asio::detached);
  auto anchor = std::make_shared<EndpointAnchor>();
  anchor->core = std::move(core);
  return Endpoint(std::move(anchor));
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const { return anchor_->core->local_ep; }

EndpointStats Endpoint::stats() const {
  auto& core = *anchor_->core;
  std::lock_guard lock(core.mu);
  EndpointStats s = core.stats;
  s.pending_handshakes = core.handshakes->counts().pending();
  return s;
}

void Endpoint::close() const { detail::shutdown(*anchor_->core); }

Task<Result<std::unique_ptr<Connection>>> Endpoint::connect(
    asio::ip::udp::endpoint remote, std::string server_name,
    std::shared_ptr<const ClientConfig> config) const {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto anchor = anchor_;
  auto& core = *anchor->core;
  std::shared_ptr<detail::Conn> c;
  {
    std::lock_guard lock(core.mu);
    if (core.closed) co_return fail("the QUIC endpoint is closed");
    auto made = detail::make_client_conn(core, remote, server_name,
                                         config ? std::move(config) : core.default_client);
    if (!made) co_return std::unexpected(std::move(made.error()));
    c = std::move(*made);
    detail::flush(*c);
  }
  for (;;) {
    const auto seen = c->w.generation();
    {
      std::lock_guard lock(core.mu);
      if (c->cause) {
        auto err = detail::cause_error(*c->cause);
        if (c->phase == detail::Phase::Draining) detail::destroy(*c);
        co_return std::unexpected(std::move(err));
      }
      if (c->handshake_reported) break;
    }
    if (co_await detail::cancelled() || !co_await c->w.wait(seen)) {
      std::lock_guard lock(core.mu);
      detail::close_app(*c, 0, "");
      co_return fail("connect cancelled");
    }
  }
  auto use = std::make_shared<detail::ConnUse>();
  use->anchor = std::move(anchor);
  use->c = std::move(c);
  co_return std::make_unique<detail::QuicConnection>(std::move(use));
}

Task<Result<std::unique_ptr<Connection>>> Endpoint::accept() const {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto anchor = anchor_;
  auto& core = *anchor->core;
  for (;;) {
    const auto seen = core.accept_w.generation();
    if (co_await detail::cancelled()) co_return fail("accept cancelled");
    {
      std::lock_guard lock(core.mu);
      if (core.closed) co_return fail("the QUIC endpoint is closed");
      if (!core.server) co_return fail("the QUIC endpoint does not accept connections");
      while (!core.accept_q.empty()) {
        auto c = std::move(core.accept_q.front());
        core.accept_q.pop_front();
        if (c->cause) continue;
        auto use = std::make_shared<detail::ConnUse>();
        use->anchor = anchor;
        use->c = std::move(c);
        co_return std::make_unique<detail::QuicConnection>(std::move(use));
      }
    }
    co_await core.accept_w.wait(seen);
  }
}

}  // namespace tervalon::transport
