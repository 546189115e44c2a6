/*
 * Runs the rendezvous conversation of each connected device: it registers by proving it holds its
 * identity key, then looks up other devices or asks which are online. serve() counts the
 * connection against its source address and hands it to a Session, whose run() starts a writer
 * coroutine, registers the device and loops over its requests. A lookup crosses to the target's
 * executor as an Announcement, and the asker is answered once the target's message is written or
 * refused. Session state has no lock and relies on staying on one executor; mutex_ guards the
 * session set and the per-source maps. A broken rule travels up as a Violation, which run() turns
 * into a refusal.
 */
#include "service.h"

#include <deque>
#include <functional>

#include <sodium.h>

#include "rate_limit.h"
#include "tervalon/base/bytes.h"
#include "tervalon/base/log.h"
#include "tervalon/protocol/device_id.h"
#include "tervalon/base/random.h"
#include "tervalon/protocol/rendezvous.h"
#include "tervalon/transport/framing.h"
#include "validate.h"

namespace tervalon::server {

namespace rv = protocol::rendezvous;
namespace ip = asio::ip;

namespace {

// The logger is looked up on first use, and the language makes that initialization safe when
// several threads arrive at once.
auto logger() {
  static auto l = log::get("server");
  return l;
}

// A request the server refuses: the device gets an Error with this text and the connection ends.
struct Violation {
  // Stays 0 when the broken rule belongs to no particular request, as during registration or for a
  // message that could not be decoded.
  std::uint64_t request_id = 0;
  std::string message;
};

// Why reading the next message stopped.
struct ReadEnd {
  // Takes precedence over `reason`: callers look here first, and a set value leads to an Error and
  // a refusal, while a plain end is only logged.
  std::optional<Violation> violation;  // the client broke the rules
  std::string reason;                  // otherwise: the stream or connection ended
};

// IPv4-mapped addresses are unwrapped first, because the IPv6 test matches only ::1 and would miss
// ::ffff:127.0.0.1.
bool is_loopback(const ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// A device may name only addresses a peer could reach it on: never "any", a group or the
// broadcast address, and loopback only where the server was told to pass loopback on.
bool announceable(const ip::address& a, Candidates policy) {
  ip::address plain = a;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) plain = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (plain.is_unspecified() || plain.is_multicast()) return false;
  if (plain.is_v4() && plain.to_v4() == ip::address_v4::broadcast()) return false;
  if (is_loopback(plain)) return policy == Candidates::Loopback;
  return policy == Candidates::All;
}

}  // namespace

// A lookup on its way to the target's thread: what the target needs to announce the asker and
// answer it.
struct Announcement {
  // Weak, since the asker may disconnect while the lookup is with the target; its answer is then
  // dropped instead of keeping the session alive.
  std::weak_ptr<Service::Session> asker;
  // Kept beside the weak pointer so that the answer can be dispatched without locking `asker` on
  // the target's thread.
  asio::any_io_executor asker_executor;
  RelayOwner owner;
  rv::IncomingConnection incoming;
  std::uint64_t request_id = 0;
};

// Every Session's state belongs to its executor's thread; other threads reach a session only by
// dispatching to that executor.
class Service::Session final : public Registrant,
                               public std::enable_shared_from_this<Service::Session> {
 public:
  Session(Service& service, asio::any_io_executor executor,
          std::shared_ptr<transport::Connection> connection)
      : service_(service),
        executor_(std::move(executor)),
        connection_(std::move(connection)),
        wake_(executor_),
        drained_(executor_),
        lookups_(service.options_.lookups_per_second, service.options_.lookup_burst,
                 service.clock_->now()),
        presence_(service.options_.presence_per_second, service.options_.presence_burst,
                  service.clock_->now()),
        announcements_(service.options_.announcements_per_second,
                       service.options_.announcement_burst, service.clock_->now()) {
    // Read once, so the log lines, the source key and the address told to peers all stay the one
    // the connection had when the session was made.
    public_addr_ = connection_->remote_address();
  }

  Task<void> run();

  // Queues a message; `written` learns whether it reached the stream.
  void post(rv::ServerPayload payload, std::function<void(bool)> written = {}) {
    // Once the session is ending nothing more is queued, but `written` must still be called:
    // announce() relies on hearing exactly once about its message to answer the asker.
    if (ending_) {
      if (written) written(false);
      return;
    }
    // A device that does not read its messages fast enough is cut off here, which bounds the
    // memory it can hold. The callback runs before end(), and end() makes the writer fail the
    // messages already queued.
    if (queue_.size() >= service_.options_.max_queued) {
      if (written) written(false);
      end(kCloseViolation, "too many messages waiting for this device");
      return;
    }
    queue_.push_back({rv::ServerMessage{std::move(payload)}, std::move(written)});
    // Cancelling the timer is how the writer is woken. If it is busy sending, this does nothing
    // and no wake-up is lost, because the writer looks at queue_ again before it waits.
    wake_.cancel();
  }

  // Whether this device takes one more announcement of another's lookup now. Others' lookups
  // never close it: past its allowance or with a full queue the asker is told to wait instead.
  bool takes_announcement() {
    // The queue is tested before the bucket so that a lookup turned away for lack of room does not
    // also use up allowance.
    if (ending_ || queue_.size() >= service_.options_.max_queued) return false;
    return announcements_.take(service_.clock_->now());
  }

  // On this (the target's) thread: announces the asker and answers it on its own thread.
  void announce(Announcement a);

  // Runs `f` on this session's thread: at once when called there, else posted.
  template <class F>
  void on_own_thread(F f) {
    // The shared pointer in the handler keeps the session alive until `f` has run. As dispatch may
    // run `f` before returning, callers must have their own state in order before they call this.
    asio::dispatch(executor_, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  // Ends the connection at once (what is queued is dropped).
  void end(std::uint64_t code, std::string_view reason) {
    // Makes the first close win: a later call cannot replace its code or reason. Registry cleanup
    // is left to run(), which notices closed_ when its pending reads fail or its checks come
    // round.
    if (closed_) return;
    closed_ = true;
    ending_ = true;
    connection_->close(code, reason);
    wake_.cancel();
  }

  // Called on the thread of the connection that took the ID over.
  void replaced() override {
    on_own_thread([](Session& s) { s.replaced_here(); });
  }

  void replaced_here() {
    logger()->info("device {} registered again from {}; closing its older connection", id_,
                   format_socket_address(public_addr_));
    // The registry already points at the newer connection; leaving must not remove it.
    registered_ = false;
    end(kCloseReplaced, "this device registered again on another connection");
  }

  const std::string& id() const { return id_; }
  const asio::any_io_executor& executor() const { return executor_; }
  const ip::udp::endpoint& public_addr() const { return public_addr_; }
  const std::vector<std::string>& lan_addrs() const { return lan_addrs_; }
  const std::string& name() const { return name_; }

 private:
  struct Outgoing {
    rv::ServerMessage message;
    std::function<void(bool)> written;
  };

  Task<void> writer();
  Task<std::variant<rv::ClientPayload, ReadEnd>> next();
  Task<std::optional<Violation>> register_device();
  Task<std::optional<Violation>> serve_requests(ReadEnd& end);
  std::optional<Violation> on_connect(const rv::ConnectRequest& request);
  std::optional<Violation> on_presence(const rv::PresenceQuery& query);
  Task<void> refuse(const Violation& violation);
  void flush_queue_failed();

  std::vector<std::string> candidates(const std::vector<std::string>& lan) const;
  std::string public_candidate() const;

  Service& service_;
  // Must stay declared above the two timers: members are initialized in declaration order, and
  // both timers are built from this one, not from the constructor's moved-from argument.
  asio::any_io_executor executor_;
  std::shared_ptr<transport::Connection> connection_;
  std::unique_ptr<transport::SendStream> send_;
  std::unique_ptr<transport::RecvStream> recv_;
  // Used as a condition variable: it is set to never expire, and cancelling it wakes the writer.
  asio::steady_timer wake_;
  asio::steady_timer drained_;  // cancelled whenever the writer has nothing left in hand
  std::deque<Outgoing> queue_;
  // True while a message has left queue_ but is still being sent; an empty queue alone does not
  // mean that everything is out.
  bool writing_ = false;
  // No new messages are accepted, but the writer still sends what is queued. closed_ goes further:
  // the connection is closed and the rest of the queue is failed. Whoever sets closed_ sets this
  // too.
  bool ending_ = false;
  bool closed_ = false;
  // True while this session is the one to take its ID out of the registry; a session that was
  // replaced clears it first.
  bool registered_ = false;
  std::string id_;
  rv::Bytes key_;
  std::vector<std::string> lan_addrs_;
  std::string name_;
  ip::udp::endpoint public_addr_;
  TokenBucket lookups_;
  TokenBucket presence_;
  TokenBucket announcements_;
  std::size_t awaiting_ = 0;  // own lookups handed to their target, not yet answered
};

// The only place that writes to the stream, so messages go out whole and in the order they were
// posted. It holds its own shared pointer because run() starts it detached and may return first.
Task<void> Service::Session::writer() {
  auto self = shared_from_this();
  while (!closed_) {
    if (queue_.empty()) {
      // Tested only with an empty queue, so an ending session still sends its last messages, such
      // as the Error from refuse(). The loop condition on closed_ is what abandons them.
      if (ending_) break;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto item = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    auto sent = co_await transport::send_msg(*send_, item.message);
    writing_ = false;
    // Reported before the failure is handled, so the callback of the message that failed hears
    // false here, and flush_queue_failed() covers only those still waiting behind it.
    if (item.written) item.written(sent.has_value());
    if (!sent) {
      end(kCloseNormal, "");
      break;
    }
    if (queue_.empty()) drained_.cancel();
  }
  flush_queue_failed();
  drained_.cancel();  // tells refuse() that the queue is done
}

void Service::Session::flush_queue_failed() {
  // The queue is moved out first so that a callback touching queue_ cannot upset the loop. The
  // clear() is needed because a moved-from deque is left in an unspecified state.
  auto pending = std::move(queue_);
  queue_.clear();
  for (auto& item : pending) {
    if (item.written) item.written(false);
  }
}

// Reads one frame, a four-byte big-endian length and then the body, and decodes it. Head bytes 00
// 00 01 00 announce a body of 256 bytes. Oversized and undecodable frames are violations; a stream
// that stops, even in the middle of a frame, is an ordinary end and gets no Error.
Task<std::variant<rv::ClientPayload, ReadEnd>> Service::Session::next() {
  std::array<std::uint8_t, 4> head;
  auto n = co_await transport::read_exact(*recv_, head);
  if (!n) co_return ReadEnd{std::nullopt, n.error().to_string()};
  if (*n == 0) co_return ReadEnd{std::nullopt, "the device finished its stream"};
  if (*n < head.size()) co_return ReadEnd{std::nullopt, "the stream ended inside a message"};
  // Checked against kMaxFrame before the body is allocated, so a device cannot make the server
  // reserve up to 4 GiB by sending four bytes.
  std::uint32_t length = bytes::load_be<std::uint32_t>(head.data());
  // Far below what the frame format allows: no rendezvous record comes near it.
  if (length > kMaxFrame)
    co_return ReadEnd{Violation{0, fmt::format("message too large: {} bytes", length)}, {}};
  std::vector<std::uint8_t> body(length);
  if (length > 0) {
    auto m = co_await transport::read_exact(*recv_, body);
    if (!m) co_return ReadEnd{std::nullopt, m.error().to_string()};
    if (*m < length) co_return ReadEnd{std::nullopt, "the stream ended inside a message"};
  }
  auto message = rv::ClientMessage::decode(body);
  if (!message)
    co_return ReadEnd{Violation{0, fmt::format("malformed message: {}", message.error().to_string())},
                      {}};
  // A message that decodes but carries no payload is taken as a goodbye, not as a broken rule.
  if (!message->payload) co_return ReadEnd{std::nullopt, "the device ended the conversation"};
  co_return std::move(*message->payload);
}

// Waits in three steps of at most two seconds each: for answers to lookups still with their
// targets, for the writer to empty the queue, and for the stream to be done after finish(). A
// refusal can therefore take about six seconds, during which no further requests are read. Each
// step gives up early if the connection closes.
Task<void> Service::Session::refuse(const Violation& violation) {
  logger()->info("refusing {}: {}", id_.empty() ? format_socket_address(public_addr_) : id_,
                 violation.message);
  auto self = shared_from_this();
  // Answers to earlier, allowed lookups come first: their targets have already heard of us.
  co_await async::with_timeout(
      [](std::shared_ptr<Session> s) -> Task<void> {
        while (!s->closed_ && s->awaiting_ > 0) {
          // Both loops share drained_, one after the other. A wake-up is only a hint, since the
          // writer cancels the timer for its own reasons too, so the condition is tested again
          // each time.
          s->drained_.expires_at(asio::steady_timer::time_point::max());
          co_await s->drained_.async_wait(asio::as_tuple(asio::use_awaitable));
          // The wait ends the same way for a wake-up and for the timeout, as as_tuple turns both
          // into an error code. The cancellation state tells them apart and stops the loop from
          // waiting again after the time is up.
          auto state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
      }(self),
      std::chrono::seconds(2));
  // Has to come before ending_ is set, since post() discards messages from then on.
  post(rv::Error{violation.request_id, violation.message});
  ending_ = true;
  wake_.cancel();
  // Let the Error reach the device before the connection goes; closing at once would drop it.
  // Woken by the writer rather than polled, so the close follows the last write at once.
  co_await async::with_timeout(
      [](std::shared_ptr<Session> s) -> Task<void> {
        while (!s->closed_ && (!s->queue_.empty() || s->writing_)) {
          s->drained_.expires_at(asio::steady_timer::time_point::max());
          co_await s->drained_.async_wait(asio::as_tuple(asio::use_awaitable));
          auto state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
      }(self),
      std::chrono::seconds(2));
  if (!closed_ && send_) {
    (void)send_->finish();
    co_await async::with_timeout(send_->stopped(), std::chrono::seconds(2));
  }
  end(kCloseViolation, violation.message);
}

// Returns nothing on success and also when the connection closed meanwhile, so the caller must
// look at closed_ too. The cheap checks of form come first, then the known binding, then the
// signature, and only a proven key is stored and entered in the registry.
Task<std::optional<Violation>> Service::Session::register_device() {
  auto first = co_await next();
  if (auto* e = std::get_if<ReadEnd>(&first)) {
    if (e->violation) co_return e->violation;
    co_return Violation{0, "connection ended before registering"};
  }
  auto* reg = std::get_if<rv::Register>(&std::get<rv::ClientPayload>(first));
  if (!reg) co_return Violation{0, "register first"};

  if (!is_device_id(reg->device_id))
    co_return Violation{0, "invalid device ID: expected nine digits, the first not 0"};
  // The length must be right before the copy into the fixed-size DeviceKey below, which would
  // otherwise run past its end.
  if (reg->device_key.size() != kDeviceKeySize)
    co_return Violation{0, fmt::format("invalid identity key: {} bytes instead of 32",
                                       reg->device_key.size())};
  if (reg->device_name.size() > kMaxDeviceName || !is_valid_utf8(reg->device_name))
    co_return Violation{0, "invalid device name"};
  if (reg->lan_addrs.size() > kMaxLanAddrs) co_return Violation{0, "too many addresses"};
  for (const auto& a : reg->lan_addrs) {
    if (!parse_socket_address(a)) co_return Violation{0, "invalid address"};
  }
  DeviceKey key;
  std::copy(reg->device_key.begin(), reg->device_key.end(), key.begin());
  // An early look that turns away a foreign key before the challenge. It reserves nothing, so an
  // Unbound result may be outdated by the time the proof arrives.
  auto known = service_.bindings_.check(reg->device_id, key);
  if (known == BindingStore::Outcome::Other)
    co_return Violation{0, fmt::format("device ID {} belongs to another identity key",
                                       protocol::format_device_id(reg->device_id))};
  // Bindings are kept for good, so claiming new IDs is what one address may do only now and then.
  if (known == BindingStore::Outcome::Unbound &&
      !service_.takes_new_id(source_key(public_addr_.address())))
    co_return Violation{0, "too many new device IDs from this address; try again later"};

  // Fresh for each registration, so a signature recorded from an earlier one does not fit this
  // one.
  auto nonce = random::bytes(kNonceSize);
  post(rv::RegisterChallenge{nonce});

  auto second = co_await next();
  if (auto* e = std::get_if<ReadEnd>(&second)) {
    if (e->violation) co_return e->violation;
    co_return Violation{0, "connection ended before the identity proof"};
  }
  auto* proof = std::get_if<rv::RegisterProof>(&std::get<rv::ClientPayload>(second));
  if (!proof) co_return Violation{0, "expected the identity proof"};
  // The device signs the nonce followed directly by the nine ASCII digits of its ID, so a proof
  // made for one ID does not serve for another. Both ends must build these bytes identically.
  std::vector<std::uint8_t> signed_bytes = nonce;
  signed_bytes.insert(signed_bytes.end(), reg->device_id.begin(), reg->device_id.end());
  // The size test must stay first: libsodium takes the signature as a bare pointer and reads a
  // fixed 64 bytes from it.
  if (proof->signature.size() != kSignatureSize ||
      crypto_sign_verify_detached(proof->signature.data(), signed_bytes.data(),
                                  signed_bytes.size(), key.data()) != 0)
    co_return Violation{0, "identity proof does not verify"};

  if (known == BindingStore::Outcome::Unbound) {
    auto& bindings = service_.bindings_;
    std::uint64_t sequence = 0;
    // Decides the race between two connections that both saw the ID as unbound: the one that finds
    // another key in place is refused here, although its proof was good.
    auto reserved = bindings.reserve(reg->device_id, key, sequence);
    if (reserved && *reserved == BindingStore::Outcome::Other)
      co_return Violation{0, fmt::format("device ID {} belongs to another identity key",
                                         protocol::format_device_id(reg->device_id))};
    Status stored = reserved ? Status{} : Status(fail(reserved.error()));
    // Only a reservation made just now waits for storage, and it does so on the blocking pool so
    // that this executor's other connections keep running. The device is told it is registered
    // only after that wait succeeds.
    if (reserved && *reserved == BindingStore::Outcome::Unbound) {
      // By reference: this frame outlives the wait.
      stored = co_await async::run_blocking(
          service_.blocking_, [&bindings, &sequence] { return bindings.wait_stored(sequence); });
      if (stored) logger()->info("device {} bound to its identity key", reg->device_id);
    }
    if (!stored) {
      logger()->error("could not bind device {}: {}", reg->device_id, stored.error().to_string());
      co_return Violation{0, "the server could not store the registration"};
    }
  }
  // The connection may have closed during the waits above; entering it in the registry now would
  // direct lookups to a dead session.
  if (closed_) co_return std::nullopt;

  id_ = reg->device_id;
  key_ = reg->device_key;
  lan_addrs_ = reg->lan_addrs;
  name_ = reg->device_name;
  registered_ = true;
  ++service_.registrations_;
  service_.registry_.put(id_, shared_from_this());
  // Sent as 0 when the service runs without a relay, whatever the option says.
  std::uint32_t relay_port = service_.relay_ ? service_.options_.registered_relay_port : 0;
  post(rv::Registered{format_socket_address(public_addr_), relay_port});
  logger()->info("device {} registered from {}", id_, format_socket_address(public_addr_));
  co_return std::nullopt;
}

std::string Service::Session::public_candidate() const {
  switch (service_.options_.candidates) {
    case Candidates::All:
      return format_socket_address(public_addr_);
    case Candidates::Loopback:
      return is_loopback(public_addr_.address()) ? format_socket_address(public_addr_) : "";
    case Candidates::None:
      return "";
  }
  return "";
}

// Addresses the policy does not allow are left out silently rather than refused, so a device may
// list its loopback address without harm to its request.
std::vector<std::string> Service::Session::candidates(const std::vector<std::string>& lan) const {
  std::vector<std::string> out;
  if (service_.options_.candidates == Candidates::None) return out;
  for (const auto& text : lan) {
    auto e = parse_socket_address(text);
    if (!e || !announceable(e->address(), service_.options_.candidates)) continue;
    out.push_back(format_socket_address(*e));
  }
  return out;
}

// Separates two kinds of failure: a returned Violation ends the connection, while a posted Error
// answers this request alone. Going too fast, asking for one's own ID and asking for an absent
// device are of the second kind.
std::optional<Violation> Service::Session::on_connect(const rv::ConnectRequest& request) {
  // Past the allowance only this request is refused; the device stays registered.
  if (!lookups_.take(service_.clock_->now())) {
    post(rv::Error{request.request_id, "too many lookups; slow down"});
    return std::nullopt;
  }
  auto target_id = normalize_device_id(request.target_id);
  if (!target_id) return Violation{request.request_id, "invalid device ID"};
  if (request.lan_addrs.size() > kMaxLanAddrs)
    return Violation{request.request_id, "too many addresses"};
  for (const auto& a : request.lan_addrs) {
    if (!parse_socket_address(a)) return Violation{request.request_id, "invalid address"};
  }
  // The service's running total, not this session's bucket of the same name. Lookups of absent
  // devices count; those over the allowance or malformed do not.
  ++service_.lookups_;
  if (*target_id == id_) {
    post(rv::Error{request.request_id, "That is this computer's own ID"});
    return std::nullopt;
  }
  auto found = std::static_pointer_cast<Session>(service_.registry_.find(*target_id));
  if (!found) {
    post(rv::Error{request.request_id,
                   fmt::format("The computer {} is not online", protocol::format_device_id(*target_id))});
    return std::nullopt;
  }
  // The target's thread decides whether it takes the announcement, so its allowance holds
  // however many threads its askers are on; the answer comes back here.
  Announcement a{weak_from_this(), executor_, RelayOwner{source_key(public_addr_.address()), id_},
                 rv::IncomingConnection{id_, public_candidate(), candidates(request.lan_addrs), {}, 0},
                 request.request_id};
  // Must precede the hand-over: with both sessions on one thread the target may refuse at once,
  // and the answer's decrement would wrap the unsigned count from 0.
  ++awaiting_;
  found->on_own_thread([a = std::move(a)](Session& target) mutable { target.announce(std::move(a)); });
  logger()->debug("lookup of {} by {}", *target_id, id_);
  return std::nullopt;
}

// Every path answers the asker exactly once, because each answer takes one off its awaiting_ and
// refuse() waits for that count to reach 0.
void Service::Session::announce(Announcement a) {
  auto asker_executor = a.asker_executor;
  auto answer = [asker = a.asker, asker_executor](rv::ServerPayload payload) mutable {
    asio::dispatch(asker_executor, [asker, payload = std::move(payload)]() mutable {
      auto self = asker.lock();
      if (!self) return;
      // Wakes a refuse() waiting for the last answer. It resumes later on this same executor, so
      // the answer posted on the next line is queued ahead of its Error.
      if (--self->awaiting_ == 0) self->drained_.cancel();
      self->post(std::move(payload));
    });
  };
  std::string target_text = protocol::format_device_id(id_);
  if (ending_) {
    answer(rv::Error{a.request_id, fmt::format("The computer {} is not online", target_text)});
    return;
  }
  if (!takes_announcement()) {
    answer(rv::Error{a.request_id,
                     fmt::format("The computer {} is receiving too many connection requests; try "
                                 "again in a moment",
                                 target_text)});
    return;
  }

  rv::Bytes token;
  std::uint32_t relay_port = 0;
  if (service_.relay_) {
    // Charged to the asker's address and device, not to the target's. Failure is not fatal: the
    // lookup goes on with an empty token and port 0, leaving the two devices their direct
    // addresses.
    auto ticket = service_.relay_->open_session(a.owner);
    if (ticket) {
      token = std::move(ticket->token);
      relay_port = ticket->port;
    } else {
      logger()->warn("no relay for a lookup of {}: {}", id_, ticket.error().to_string());
    }
  }
  // Copied here and moved into the PeerInfo below: both ends must present the same token at the
  // same port for the relay to pair them.
  a.incoming.token = token;
  a.incoming.relay_port = relay_port;
  rv::PeerInfo peer{a.request_id, public_candidate(), candidates(lan_addrs_), std::move(token),
                    relay_port, name_};
  // The target hears of the asker before the asker hears of the target, so that it is already
  // punching and bound at the relay when the asker's packets arrive.
  post(std::move(a.incoming), [answer = std::move(answer), peer = std::move(peer), target_text,
                               request_id = a.request_id](bool written) mutable {
    if (written) {
      answer(std::move(peer));
    } else {
      answer(rv::Error{request_id, fmt::format("The computer {} is not online", target_text)});
    }
  });
}

// A query costs one unit of allowance however many IDs it names, which is why their number is
// capped.
std::optional<Violation> Service::Session::on_presence(const rv::PresenceQuery& query) {
  if (!presence_.take(service_.clock_->now())) {
    post(rv::Error{query.request_id, "too many presence queries; slow down"});
    return std::nullopt;
  }
  if (query.device_ids.size() > kMaxPresenceIds)
    return Violation{query.request_id, "too many device IDs in one presence query"};
  std::vector<std::string> online;
  for (const auto& asked : query.device_ids) {
    auto id = normalize_device_id(asked);
    if (!id) return Violation{query.request_id, "invalid device ID"};
    // Looked up in normalized form but returned as the device wrote it, so that the device can
    // match the answer to its own list.
    if (service_.registry_.find(*id)) online.push_back(asked);
  }
  post(rv::PresenceInfo{query.request_id, std::move(online)});
  return std::nullopt;
}

Task<std::optional<Violation>> Service::Session::serve_requests(ReadEnd& end) {
  for (;;) {
    auto next_message = co_await next();
    if (auto* e = std::get_if<ReadEnd>(&next_message)) {
      end = std::move(*e);
      co_return end.violation;
    }
    auto& payload = std::get<rv::ClientPayload>(next_message);
    std::optional<Violation> violation;
    if (auto* c = std::get_if<rv::ConnectRequest>(&payload)) {
      violation = on_connect(*c);
    } else if (auto* p = std::get_if<rv::PresenceQuery>(&payload)) {
      violation = on_presence(*p);
    } else {
      violation = Violation{0, fmt::format("unexpected {} after registration", rv::kind_name(payload))};
    }
    if (violation) co_return violation;
    // A handler can close the connection without a Violation, for instance when its reply
    // overflows the queue.
    if (closed_) co_return std::nullopt;
  }
}

// Opening the stream and registering each get the full register_timeout, so an unregistered
// connection may last up to twice that; serving requests has no time limit.
Task<void> Service::Session::run() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto stream = co_await async::with_timeout(connection_->accept_bi(),
                                             service_.options_.register_timeout);
  if (!stream || !*stream) {
    end(kCloseViolation, "no rendezvous stream opened");
    co_return;
  }
  send_ = std::move((*stream)->send);
  recv_ = std::move((*stream)->recv);
  send_->set_priority(transport::kPriorityControl);
  // Started before registration, because the challenge already goes through the queue.
  asio::co_spawn(ex, writer(), asio::detached);

  auto registration =
      co_await async::with_timeout(register_device(), service_.options_.register_timeout);
  std::optional<Violation> violation;
  ReadEnd ended;
  if (!registration) {
    violation = Violation{0, "registration took too long"};
  } else if (*registration) {
    violation = *registration;
  } else if (!closed_) {
    violation = co_await serve_requests(ended);
  }
  if (violation && !closed_) {
    co_await refuse(*violation);
  } else if (!closed_) {
    if (registered_) logger()->info("device {} left: {}", id_, ended.reason);
    end(kCloseNormal, "");
  }
  // Tested only now, since the session may have been replaced during any of the waits above, and
  // the entry then belongs to the newer connection.
  if (registered_) service_.registry_.remove(id_, this);
  registered_ = false;
  ending_ = true;
  wake_.cancel();
}

Service::Service(asio::thread_pool& blocking, BindingStore& bindings, Relay* relay,
                 std::shared_ptr<const Clock> clock, ServiceOptions options)
    : blocking_(blocking),
      bindings_(bindings),
      relay_(relay),
      clock_(std::move(clock)),
      options_(options) {}

Service::~Service() = default;

std::string source_key(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

bool Service::takes_new_id(const std::string& source) {
  std::lock_guard lock(mutex_);
  auto now = clock_->now();
  // Keeps the map from growing with every address ever seen. A bucket that is full again remembers
  // no recent use, so dropping it forgets nothing that matters.
  if (new_ids_per_source_.size() >= 65536) {
    for (auto it = new_ids_per_source_.begin(); it != new_ids_per_source_.end();) {
      it = it->second.full(now) ? new_ids_per_source_.erase(it) : std::next(it);
    }
  }
  // An existing bucket is left as it is; the arguments only serve a new source. An allowance of 36
  // an hour gives 36 at once and then one more every 100 seconds.
  auto [it, fresh] = new_ids_per_source_.try_emplace(
      source, options_.new_ids_per_hour_per_source / 3600.0, options_.new_ids_per_hour_per_source,
      now);
  return it->second.take(now);
}

Task<void> Service::serve(std::shared_ptr<transport::Connection> connection) {
  auto executor = co_await asio::this_coro::executor;
  // Must be computed before the connection is moved into the session.
  auto source = source_key(connection->remote_address().address());
  auto session = std::make_shared<Session>(*this, executor, std::move(connection));
  {
    std::lock_guard lock(mutex_);
    auto& count = connections_per_source_[source];
    // The count covers connections being served now: with a limit of 2, a third one finds 2 and is
    // closed. It returns without being counted or entered in sessions_, so it skips the cleanup
    // below.
    if (count >= options_.max_connections_per_source) {
      logger()->info("refusing a connection from {}: too many from this address",
                     format_socket_address(session->public_addr()));
      session->end(kCloseViolation, "too many connections from this address");
      co_return;
    }
    ++count;
    sessions_.insert(session.get());
  }
  // Exceptions are caught here so that the cleanup below still runs; otherwise the source would
  // keep a connection counted for good and sessions_ a dangling pointer.
  try {
    co_await session->run();
  } catch (const std::exception& e) {
    logger()->error("connection failed: {}", e.what());
    session->end(kCloseNormal, "");
  }
  std::lock_guard lock(mutex_);
  sessions_.erase(session.get());
  if (auto it = connections_per_source_.find(source); it != connections_per_source_.end()) {
    if (--it->second == 0) connections_per_source_.erase(it);
  }
}

void Service::close_all(std::string_view reason) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mutex_);
    // The raw pointers are valid under the lock, because serve() holds a shared pointer until it
    // has erased the entry under the same lock.
    for (auto* s : sessions_) all.push_back(s->shared_from_this());
  }
  for (auto& s : all) {
    // Posted to each session's own executor, where its state may be touched. The reason is copied
    // because the caller's view may be gone when the handler runs.
    asio::post(s->executor(), [s, reason = std::string(reason)] { s->end(kCloseNormal, reason); });
  }
}

// The first two numbers are current, with connections not yet registered appearing only in the
// first; the last two are totals that only grow.
ServiceStats Service::stats() const {
  std::lock_guard lock(mutex_);
  return {sessions_.size(), registry_.size(), registrations_, lookups_};
}

}  // namespace tervalon::server
