// The QUIC endpoint's sending side: the write loop with GSO and pacing, bulk data kept behind
// control and video, and the connection timers.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quic_ops.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace tervalon::transport::detail {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace tervalon::transport::detail
