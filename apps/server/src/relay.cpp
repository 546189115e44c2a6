#include "relay.h"

#include <algorithm>
#include <cstring>

#include "rate_limit.h"
#include "tervalon/base/log.h"
#include "tervalon/base/random.h"

namespace tervalon::server {

namespace ip = asio::ip;

// A session's datagrams are handled on its socket's strand, so sessions forward on as many
// threads as run the relay's executor. What the sweeper and stats() read from elsewhere is atomic;
// the rest belongs to the strand.
struct Relay::Session {
  std::uint16_t port = 0;
  std::vector<std::uint8_t> token;
  std::unique_ptr<ip::udp::socket> socket;
  std::optional<ip::udp::endpoint> ends[2];
  Clock::time_point created;
  std::atomic<Clock::duration::rep> last_forward{0};  // since the clock's epoch
  RelayOwner owner;
  std::optional<TokenBucket> bytes;  // none: no cap
  std::atomic<bool> closed = false;
  std::atomic<bool> is_paired = false;

  bool paired() const { return is_paired; }
  void forwarded(Clock::time_point now) { last_forward = now.time_since_epoch().count(); }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_forward.load())); }
};

namespace {

auto logger() {
  static auto l = log::get("relay");
  return l;
}

// One buffer for every session: handlers run one at a time on the relay's executor.
std::array<std::uint8_t, 65536>& scratch() {
  thread_local std::array<std::uint8_t, 65536> buffer;
  return buffer;
}

}  // namespace

Relay::Relay(asio::any_io_executor executor, RelayOptions options,
             std::shared_ptr<const Clock> clock)
    : executor_(std::move(executor)), options_(std::move(options)), clock_(std::move(clock)) {}

Relay::~Relay() {
  std::lock_guard lock(mutex_);
  if (sweeper_) sweeper_->cancel();
  std::vector<std::uint16_t> ports;
  for (auto& [port, session] : sessions_) ports.push_back(port);
  for (auto port : ports) close_locked(port);
}

Result<std::unique_ptr<ip::udp::socket>> Relay::bind_socket() {
  auto socket = std::make_unique<ip::udp::socket>(asio::make_strand(executor_));
  boost::system::error_code ec;
  socket->open(options_.bind_address.is_v6() ? ip::udp::v6() : ip::udp::v4(), ec);
  if (ec) return fail(Error(ec.message()).context("could not open a relay socket"));
  if (!options_.port_range) {
    socket->bind(ip::udp::endpoint(options_.bind_address, 0), ec);
    if (ec) return fail(Error(ec.message()).context("could not bind a relay port"));
  } else {
    // Start at a random port of the range so that ports are not handed out in a guessable order.
    auto [low, high] = *options_.port_range;
    std::uint32_t count = std::uint32_t(high) - low + 1;
    std::uint32_t start = random::uniform(count);
    bool bound = false;
    for (std::uint32_t i = 0; i < count && !bound; ++i) {
      auto port = static_cast<std::uint16_t>(low + (start + i) % count);
      if (sessions_.contains(port)) continue;
      socket->bind(ip::udp::endpoint(options_.bind_address, port), ec);
      bound = !ec;
    }
    if (!bound) return fail("no free relay port in {}-{}", low, high);
  }
  socket->non_blocking(true, ec);
  if (ec) return fail(Error(ec.message()).context("could not set up a relay socket"));
  return socket;
}

Result<RelayTicket> Relay::open_session(const RelayOwner& owner) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return fail("relay stopped");
    if (sessions_.size() >= options_.max_sessions) return fail("relay is full");
    auto held = [](const std::map<std::string, std::size_t>& counts, const std::string& key) {
      auto c = counts.find(key);
      return c == counts.end() ? std::size_t{0} : c->second;
    };
    if (!owner.source.empty() && held(per_source_, owner.source) >= options_.max_sessions_per_source)
      return fail("too many relay sessions for {}", owner.source);
    if (!owner.device.empty() && held(per_device_, owner.device) >= options_.max_sessions_per_device)
      return fail("too many relay sessions for device {}", owner.device);
    auto socket = bind_socket();
    if (!socket) return fail(std::move(socket.error()));
    session = std::make_shared<Session>();
    session->socket = std::move(*socket);
    session->port = session->socket->local_endpoint().port();
    session->token = random::bytes(kRelayTokenSize);
    session->created = clock_->now();
    session->forwarded(session->created);
    session->owner = owner;
    if (options_.bytes_per_second > 0) {
      double rate = static_cast<double>(options_.bytes_per_second);
      // At least one largest datagram fits, however low the rate.
      session->bytes.emplace(rate, std::max(rate / 4, 65536.0), session->created);
    }
    if (!owner.source.empty()) ++per_source_[owner.source];
    if (!owner.device.empty()) ++per_device_[owner.device];
    sessions_.emplace(session->port, session);
  }
  RelayTicket ticket{session->token, session->port};
  asio::post(session->socket->get_executor(), [this, session] { wait_readable(session); });
  logger()->debug("relay session opened on port {}", ticket.port);
  return ticket;
}

void Relay::wait_readable(const std::shared_ptr<Session>& session) {
  if (session->closed) return;
  session->socket->async_wait(ip::udp::socket::wait_read,
                              [this, session](const boost::system::error_code& ec) {
                                if (ec || session->closed) return;
                                on_readable(session);
                              });
}

void Relay::on_readable(const std::shared_ptr<Session>& session) {
  auto& buffer = scratch();
  // Drain what is queued, but yield after a while so that one busy session cannot starve others.
  for (int i = 0; i < 64 && !session->closed; ++i) {
    ip::udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = session->socket->receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) continue;  // ICMP errors from an earlier send surface here; the socket stays usable
    handle(*session, std::span<const std::uint8_t>(buffer.data(), n), from);
  }
  wait_readable(session);
}

void Relay::handle(Session& session, std::span<const std::uint8_t> datagram,
                   const ip::udp::endpoint& from) {
  bool is_bind = datagram.size() == kRelayBindPrefix.size() + session.token.size() &&
                 std::equal(kRelayBindPrefix.begin(), kRelayBindPrefix.end(), datagram.begin()) &&
                 random::equal_ct(datagram.subspan(kRelayBindPrefix.size()), session.token);
  int side = -1;
  if (session.ends[0] == from) side = 0;
  else if (session.ends[1] == from) side = 1;

  if (is_bind) {
    // Repeated binds of a known end, binds after pairing and third binders change nothing.
    if (side >= 0 || session.paired()) return;
    int slot = session.ends[0] ? 1 : 0;
    session.ends[slot] = from;
    if (session.ends[0] && session.ends[1]) {
      session.forwarded(clock_->now());
      session.is_paired = true;
      logger()->info("relay port {} paired", session.port);
    }
    return;
  }
  if (side < 0 || !session.paired()) return;
  auto now = clock_->now();
  if (session.bytes && !session.bytes->take(now, static_cast<double>(datagram.size()))) {
    ++dropped_;
    return;
  }
  boost::system::error_code ec;
  // A full send buffer drops the datagram, as the network would; QUIC recovers.
  session.socket->send_to(asio::buffer(datagram.data(), datagram.size()), *session.ends[1 - side], 0,
                          ec);
  session.forwarded(now);
}

void Relay::close_locked(std::uint16_t port) {
  auto it = sessions_.find(port);
  if (it == sessions_.end()) return;
  it->second->closed = true;
  auto release = [](std::map<std::string, std::size_t>& counts, const std::string& key) {
    if (key.empty()) return;
    auto c = counts.find(key);
    if (c != counts.end() && --c->second == 0) counts.erase(c);
  };
  release(per_source_, it->second->owner.source);
  release(per_device_, it->second->owner.device);
  // On the session's strand: a handler there may be reading the socket right now. The port stays
  // bound until then, so it is not handed out again before.
  auto& socket = *it->second->socket;
  asio::post(socket.get_executor(), [session = it->second] {
    boost::system::error_code ec;
    session->socket->close(ec);
  });
  sessions_.erase(it);
}

void Relay::sweep() {
  auto now = clock_->now();
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> expired;
  for (auto& [port, session] : sessions_) {
    bool dead = session->paired() ? now - session->last() >= options_.idle_timeout
                                  : now - session->created >= options_.pairing_timeout;
    if (dead) expired.push_back(port);
  }
  for (auto port : expired) {
    logger()->debug("relay session on port {} expired", port);
    close_locked(port);
  }
}

void Relay::start_sweeper(Clock::duration interval) {
  sweeper_ = std::make_unique<asio::steady_timer>(asio::make_strand(executor_));
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [this, interval, weak = std::weak_ptr<std::function<void()>>(tick)] {
    sweeper_->expires_after(interval);
    sweeper_->async_wait([this, weak](const boost::system::error_code& ec) {
      if (ec) return;
      sweep();
      {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
      }
      if (auto t = weak.lock()) (*t)();
    });
  };
  sweep_tick_ = tick;
  asio::post(sweeper_->get_executor(), [tick] { (*tick)(); });
}

void Relay::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // The timer belongs to its strand; a tick that fires meanwhile sees stopped_ and ends.
  if (sweeper_) asio::post(sweeper_->get_executor(), [timer = sweeper_.get()] { timer->cancel(); });
  std::vector<std::uint16_t> ports;
  for (auto& [port, session] : sessions_) ports.push_back(port);
  for (auto port : ports) close_locked(port);
}

RelayStats Relay::stats() const {
  std::lock_guard lock(mutex_);
  RelayStats s;
  s.sessions = sessions_.size();
  s.dropped = dropped_.load();
  for (auto& [port, session] : sessions_) s.paired += session->paired() ? 1 : 0;
  return s;
}

}  // namespace tervalon::server
