// The QUIC endpoint on ngtcp2: its sockets, dialling and accepting, and how connections end.
// The callbacks, the sending and receiving sides and the objects the application holds live in
// the other quic_*.cpp files, sharing quic_ops.h.

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "quic_ops.h"
#include "tervalon/base/random.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tervalon::transport {
namespace detail {
std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("quic");
  return l;
}

// Fills the ID with random bytes, then replaces the first so that steered_socket maps it back to
// this endpoint's index. Uniqueness is not checked here: callers draw again while by_cid already
// holds the result. len must be at least 1.
void new_cid_bytes(const EndpointCore& core, std::uint8_t* out, std::size_t len) {
  random::fill({out, len});
  std::uint32_t pick = 0;
  random::fill({reinterpret_cast<std::uint8_t*>(&pick), sizeof(pick)});
  out[0] = steered_first_byte(core.opts.steering_index, core.opts.steering_count, pick);
}

Error cause_error(const CloseCause& cause) { return Error(cause.to_string()); }

namespace {

constexpr std::size_t kMaxReasonLen = 1024;

std::string stream_reason(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Sorts what ngtcp2 recorded into a peer's close, an idle timeout or a transport error. Only an
// application close keeps its own code; the closes without a real application code further down
// report 0.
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
  // QUIC carries TLS alerts in the error codes 0x100 to 0x1ff, with the alert in the low byte:
  // 0x12a is alert 42, bad_certificate.
  if (e.error_code >= 0x100 && e.error_code < 0x200) {
    c.reason = "the peer refused the TLS handshake (" +
               tls_alert_text(static_cast<std::uint8_t>(e.error_code - 0x100)) + ")";
  } else {
    c.reason = fmt::format("the peer closed with transport error {:#x}", e.error_code);
  }
  if (!reason.empty()) c.reason += ": " + reason;
  return c;
}

}  // namespace

CloseCause transport_error(std::string reason) {
  CloseCause c;
  c.kind = CloseCause::Kind::TransportError;
  c.reason = std::move(reason);
  return c;
}

// cb_recv_stream_data queues a stream once, however many frames arrive, and wake_queued marks it
// as queued. The flag has to be cleared here, or later data for that stream would never queue a
// wake-up again.
void wake_receivers(Conn& c) {
  for (auto& s : c.recv_wakes) {
    s->wake_queued = false;
    s->recv_w.wake();
  }
  c.recv_wakes.clear();
}

namespace {

void wake_all(Conn& c) {
  wake_receivers(c);
  c.w.wake();
  c.dg_w.wake();
  for (auto& [id, s] : c.streams) {
    s->send_w.wake();
    s->recv_w.wake();
  }
  // A peer's one-way stream can leave c.streams in release_remote_uni while it still waits here
  // for the application, so the queues are walked as well. A stream found in both places is merely
  // woken twice.
  for (auto& s : c.in_bidi) s->recv_w.wake();
  for (auto& s : c.in_uni) s->recv_w.wake();
  c.core->accept_w.wake();
}

}  // namespace

// The first cause wins and later calls change nothing. When shutdown runs close_app and then
// destroy, the application therefore sees LocalClosed rather than the empty transport error
// destroy would supply.
void set_cause(Conn& c, CloseCause cause) {
  if (c.cause) return;
  logger()->debug("connection ended: {}", cause.to_string());
  c.cause = std::move(cause);
  wake_all(c);
}

// Ends the connection at once, without sending anything, and may be called again harmlessly
// because of the Dead phase. Whoever wants the peer told must go through close_with or close_app
// first.
void destroy(Conn& c) {
  if (c.phase == Phase::Dead) return;
  if (!c.cause) set_cause(c, transport_error(""));
  c.phase = Phase::Dead;
  uncount_pending(c);
  // by_cid and core.conns hold references that are dropped below; this one keeps c valid until the
  // function returns.
  auto self = c.shared_from_this();
  auto& core = *c.core;
  for (auto& key : c.cids) {
    auto it = core.by_cid.find(key);
    // An entry is removed only while it still names this connection, so one that has since been
    // registered for another connection survives.
    if (it != core.by_cid.end() && it->second == self) {
      core.by_cid.erase(it);
      ++core.cid_epoch;
    }
  }
  c.cids.clear();
  c.timer.cancel();
  c.armed = UINT64_MAX;
  // The application may still hold these streams after the map lets go of them, so each is marked
  // closed before the map is cleared.
  for (auto& [id, s] : c.streams) {
    s->closed = true;
    s->chunks.clear();
  }
  c.streams.clear();
  c.dg_out.clear();
  c.pending_tx.clear();
  // Both pointers are cleared: c.conn so that ~Conn does not delete the object a second time, and
  // link.conn because get_conn hands it to the TLS side.
  if (c.conn) {
    ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
    c.link.conn = nullptr;
  }
  wake_all(c);
  core.conns.erase(self);
}

// Records the cause in any phase, but writes a CONNECTION_CLOSE packet only from Open. The phase
// becomes Closing even if ngtcp2 produced no packet (n <= 0), so the deadline still applies.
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
    // The packet is kept with the time it was sent, since ngtcp2 is not asked to build it again.
    // It goes out as a single segment, hence the size given twice.
    c.close_pkt = std::move(buf);
    send_packets(*c.core, c.close_pkt.data(), c.close_pkt.size(), c.close_pkt.size(),
                 reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen,
                 reinterpret_cast<const sockaddr*>(ps.path.local.addr));
    c.close_resent_at = ts;
  }
  c.phase = Phase::Closing;
  // QUIC asks for a closing period of at least three probe timeouts, so late packets still meet a
  // known connection: a PTO of 100 ms gives 300 ms. The deadline must be set before arm_timer
  // runs.
  c.close_deadline = ts + 3 * ngtcp2_conn_get_pto(c.conn);
  arm_timer(c);
}

// Ends the connection on the application's behalf, with the same shortened reason in the packet
// and in the local cause. e points into reason, so those bytes must stay valid until close_with
// returns; the cause has its own copy. Outside Open no packet is sent and the cause counts only if
// none was set before.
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

// Turns a failed ngtcp2 read into an end of the connection. Depending on rv it waits silently,
// disappears at once, or tells the peer through close_with.
void handle_read_error(Conn& c, int rv) {
  switch (rv) {
    // The peer has closed. A draining endpoint must not send, so no packet is written here and the
    // state just lasts three probe timeouts.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(c.conn, &e);
      set_cause(c, cause_from_peer(e));
      c.phase = Phase::Draining;
      c.close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(c.conn);
      arm_timer(c);
      return;
    }
    // ngtcp2 asks for the connection to be dropped silently, so there is neither a close packet
    // nor a waiting period.
    case NGTCP2_ERR_DROP_CONN:
      set_cause(c, transport_error("connection dropped"));
      destroy(c);
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
      // The verifier's own text says more than the alert number, so it is preferred for the local
      // cause. The peer gets the alert without a reason.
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

// Closes in two passes under the lock: first every open connection gets its close packet, then all
// are destroyed without waiting out their closing period. A second call returns at once.
void shutdown(EndpointCore& core) {
  std::lock_guard lock(core.mu);
  if (core.closed) return;
  // A copy, because destroy erases from core.conns and would otherwise invalidate the loop.
  auto conns = core.conns;
  for (auto& c : conns) close_app(*c, 0, "");
  core.closed = true;
  for (auto& c : conns) destroy(*c);
  core.accept_q.clear();
  core.accept_w.wake();
  // The socket is closed on the strand where recv_loop was started, not on the calling thread. The
  // captured pointer keeps the core alive until that has run.
  asio::post(core.ex, [self = core.shared_from_this()] {
    boost::system::error_code ec;
    self->sock.close(ec);
  });
}

namespace {

// Builds a client connection and registers it, without sending: connect flushes it afterwards. The
// caller holds core.mu, as by_cid and conns are changed. They are touched only after the last step
// that can fail, so an error leaves no trace in the core.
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
      // Connecting a UDP socket sends no packet; it makes the kernel choose a route and source
      // address, which getsockname then reads. If any of this fails, the local address stays the
      // wildcard and the dial goes on.
      if (::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
          sa.ss_family == core.local_sa.ss_family) {
        // Only the address is copied. The port stays that of the endpoint's own socket, not the
        // temporary one.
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
  // The destination ID is a random placeholder for the server's first packet handling and needs no
  // steering. The source ID is what replies will carry, so it is steered to this socket and must
  // be unique in by_cid.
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
    // The pointer is cleared after the delete because ~Conn would delete it again when c goes out
    // of scope.
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    return std::unexpected(std::move(st.error()));
  }
  // Needs both the ngtcp2 connection and the TLS session, as it ties the two together; that is why
  // it follows setup_client_session.
  finish_setup(*c);
  // Registered before connect flushes the first packet, so that a reply finds the connection by
  // this ID.
  register_cid(*c, scid_bytes, kCidLen);
  core.conns.insert(c);
  return c;
}

}  // namespace

// The timer takes its executor from the member because core_ has already been moved from, so core
// must stay declared before timer. link.ref points at this object's own link, which means a Conn
// must stay at one address; link.conn is filled in by finish_setup.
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

// Runs when the last holder of the anchor lets go. Operations in progress hold a copy, while
// recv_loop is given just the core and so does not keep the endpoint open.
EndpointAnchor::~EndpointAnchor() { shutdown(*core); }

}  // namespace detail

using detail::EndpointAnchor;
using detail::EndpointCore;

HandshakeCounter::HandshakeCounter() : counts_(std::make_unique<detail::HandshakeCounts>()) {}
HandshakeCounter::~HandshakeCounter() = default;

// A first byte is dealt by its rank among the 255 values other than 'V'.
unsigned steered_socket(std::uint8_t first, unsigned count) {
  // 'V' is 86, so byte 85 keeps rank 85 and byte 87 gets rank 86: with four sockets they go to
  // sockets 1 and 2. The filter in bind_steered repeats this arithmetic and has to change with it.
  const unsigned rank = first > detail::kNeverFirst ? first - 1u : first;
  return count > 1 ? rank % count : 0;
}

// The inverse of steered_socket: pick selects one of the first bytes that lead to index. For index
// 2 of 4 there are (254 - 2) / 4 + 1 = 64 choices; pick 21 gives rank 2 + 4 * 21 = 86, which
// becomes byte 87 and steers back to 2.
std::uint8_t steered_first_byte(unsigned index, unsigned count, std::uint32_t pick) {
  constexpr unsigned kRanks = 255;
  // Out-of-range arguments are pulled in rather than refused: a count of 0 acts as 1, and an index
  // past the end becomes the last one. This also keeps the division below away from zero.
  count = std::clamp(count, 1u, kRanks);
  index = std::min(index, count - 1);
  // Ranks index, index + count, ... below kRanks: at least one, as index < count <= kRanks.
  const unsigned choices = (kRanks - 1 - index) / count + 1;
  const unsigned rank = index + count * (pick % choices);
  return static_cast<std::uint8_t>(rank < detail::kNeverFirst ? rank : rank + 1);
}

// Opens one socket per executor on the same address, in the order given. The kernel numbers a
// reuseport group by bind order, so socket i answers to steering index i, and the endpoint built
// on it must be given that index and the same count.
Result<std::vector<asio::ip::udp::socket>> bind_steered(
    const std::vector<asio::any_io_executor>& executors, const asio::ip::udp::endpoint& address) {
  const std::size_t n = executors.size();
  // There are 255 usable first bytes, so a larger group would have sockets no connection ID could
  // reach.
  if (n < 1 || n > 255) return fail("cannot share one address among {} sockets", n);
  std::vector<asio::ip::udp::socket> out;
  auto where = address;
  for (const auto& ex : executors) {
    asio::ip::udp::socket s(ex);
    boost::system::error_code ec;
    s.open(where.protocol(), ec);
    const int on = 1;
    // Each member needs the option before its bind, the first included, or the later binds to the
    // same port are refused.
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
    // The program sees the UDP payload. Bit 0x80 marks a long header, whose ID starts at 1 + 4 + 1
    // = 6; a short header's starts at 1, and the jump then skips the other load. With two sockets,
    // first byte 90 becomes 89 and selects socket 1.
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    // Attaching to one socket sets the program for the whole group. A refusal is logged and the
    // sockets are still returned, as the kernel then spreads packets by address.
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
  // The same bounds steered_first_byte would otherwise clamp to; here a wrong pair is an error,
  // because IDs would lead packets to another socket. An endpoint that shares nothing is index 0
  // of 1.
  if (options.steering_count < 1 || options.steering_count > 255 ||
      options.steering_index >= options.steering_count) {
    return fail("steering index {} of {} endpoints", options.steering_index, options.steering_count);
  }
  // Endpoints given the same counter count their handshakes together; without one the endpoint
  // gets its own. This has to come before options is moved from.
  core->handshakes = options.handshakes ? options.handshakes : std::make_shared<HandshakeCounter>();
  core->opts = std::move(options);
  random::fill(core->token_secret);
  core->wildcard = local.address().is_unspecified();
  // On a wildcard address the socket alone does not tell which local address a datagram was sent
  // to, so the kernel is asked to report it with each one. Failure here ends the creation.
  if (core->wildcard) {
    const int on = 1;
    const int rv = local.address().is_v4()
                       ? ::setsockopt(core->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on))
                       : ::setsockopt(core->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    if (rv != 0) return fail(Error(std::strerror(errno)).context("UDP socket"));
  }
  // One socket serves both directions, so its offload settings come from a single configuration:
  // the server's if there is one, else the default client's.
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

  // Started after the last check that can fail, so no loop is left behind by an error, and before
  // core is moved into the anchor.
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
  // Taken from the handshake counter, so with a shared one the figure covers the other endpoints
  // too, unlike the rest of the statistics.
  s.pending_handshakes = core.handshakes->counts().pending();
  return s;
}

void Endpoint::close() const { detail::shutdown(*anchor_->core); }

Task<Result<std::unique_ptr<Connection>>> Endpoint::connect(
    asio::ip::udp::endpoint remote, std::string server_name,
    std::shared_ptr<const ClientConfig> config) const {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The copy lives in the coroutine, so the endpoint is not shut down in mid-dial if the caller
  // drops its Endpoint.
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
    // Read before the state is checked: a wake that comes between the check and the wait changes
    // the generation, so it is not missed.
    const auto seen = c->w.generation();
    {
      std::lock_guard lock(core.mu);
      if (c->cause) {
        auto err = detail::cause_error(*c->cause);
        // After a close by the peer nothing remains to be sent, so the connection goes at once.
        // One in Closing is left to its deadline.
        if (c->phase == detail::Phase::Draining) detail::destroy(*c);
        co_return std::unexpected(std::move(err));
      }
      if (c->handshake_reported) break;
    }
    // Giving up closes with code 0, which tells the server if the connection is still open. The
    // result is an error value, since throwing on cancellation was turned off above.
    if (co_await detail::cancelled() || !co_await c->w.wait(seen)) {
      std::lock_guard lock(core.mu);
      detail::close_app(*c, 0, "");
      co_return fail("connect cancelled");
    }
  }
  co_return detail::make_connection(std::move(anchor), std::move(c));
}

Task<Result<std::unique_ptr<Connection>>> Endpoint::accept() const {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto anchor = anchor_;
  auto& core = *anchor->core;
  for (;;) {
    // Taken before the queue is examined, for the same reason as in connect. The lock is released
    // before the wait, and its result can be ignored because the next round checks for
    // cancellation and for a closed endpoint.
    const auto seen = core.accept_w.generation();
    if (co_await detail::cancelled()) co_return fail("accept cancelled");
    {
      std::lock_guard lock(core.mu);
      if (core.closed) co_return fail("the QUIC endpoint is closed");
      if (!core.server) co_return fail("the QUIC endpoint does not accept connections");
      while (!core.accept_q.empty()) {
        auto c = std::move(core.accept_q.front());
        core.accept_q.pop_front();
        // A connection can end while it waits in the queue; it is passed over so the application
        // receives one that had not ended when it was taken.
        if (c->cause) continue;
        co_return detail::make_connection(anchor, std::move(c));
      }
    }
    co_await core.accept_w.wait(seen);
  }
}

}  // namespace tervalon::transport
