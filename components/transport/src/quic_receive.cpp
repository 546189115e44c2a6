// The QUIC endpoint's receiving side: reading the socket in batches with GRO, demultiplexing by
// connection ID, and opening (or refusing) incoming connections.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic_ops.h"
#include "tervalon/base/random.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tervalon::transport::detail {
namespace {

constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kRecvBufSize = 65536;       // one GRO super-datagram

// Raw datagrams of the node (hole punch "TVPUNCH", relay bind "TVRL" + token) and anything too
// short to be a packet of ours. Our connection IDs never begin with 'V' (kNeverFirst), so a
// short-header packet addressed to us can never start with "TV".
bool is_raw(const std::uint8_t* data, std::size_t len) {
  if (len < 1 + kCidLen + 20) return true;
  return data[0] == 'T' && data[1] == kNeverFirst;
}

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

}  // namespace

void uncount_pending(Conn& c) {
  if (!c.pending) return;
  c.pending = false;
  c.core->handshakes->counts().remove(c.source_key);
}

namespace {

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

}  // namespace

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

}  // namespace tervalon::transport::detail
