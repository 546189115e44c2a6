/*
 * Accepts connections, runs each as a session of its own, and keeps the limits on signing in.
 * start_host builds the shared options, session table, gate and stop signal; accept_loop then
 * spawns handle() for each connection on its own strand. HostHandle reaches a running session
 * through the table, by pushing commands onto that session's queue. SignInGate bounds how many
 * sign-ins are pending and also holds a SignInThrottle, which locks out sources that keep failing,
 * and a GuessBudget, which rations password checks over all sources. These count by SourceKey, so
 * one network or one vouched relayed device is one source.
 */
#include "tervalon/session/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "tervalon/base/log.h"
#include "tervalon/capture/capture.h"
#include "tervalon/config/totp.h"
#include "tervalon/base/text.h"

namespace tervalon::session::host {

std::atomic<std::uint64_t> LAST_CODE_STEP{0};
std::atomic<std::uint64_t> NEXT_SESSION{1};

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a negative time.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// ---- two-factor ---------------------------------------------------------------------------------

std::optional<std::string> check_two_factor(std::string_view secret,
                                            const std::optional<std::string>& code,
                                            std::uint64_t unix_seconds,
                                            std::atomic<std::uint64_t>& guard) {
  if (!code) return std::string(kNeedsTwoFactorUpdate);
  const auto typed = text::trim_white_space(*code);
  if (typed.empty()) return std::string(kEnterCode);
  const auto step = config::totp::verify(secret, typed, unix_seconds);
  if (!step) return std::string(kWrongCode);
  // Each step, and every earlier one, is accepted at most once per run, across sessions.
  std::uint64_t before = guard.load();
  // Raises guard to step but never lowers it. A failed exchange reloads before, so the loop ends
  // with before holding the value that was replaced. With guard at 100, step 101 is accepted and
  // leaves 101; a second session with the same code then reads 101 and is refused, as is a late
  // step 100. Two sessions racing with one code cannot both see the lower value.
  while (!guard.compare_exchange_weak(before, std::max(before, *step))) {
  }
  if (before < *step) return std::nullopt;
  return std::string(kCodeReplayed);
}

// ---- displays
// -------------------------------------------------------------------------------------

DisplaySetup display_info(std::optional<pipeline::TestPatternSize> test_pattern) {
  std::vector<capture::DisplayDesc> list;
  if (test_pattern) {
    const auto [w, h] = *test_pattern;
    list.push_back(capture::DisplayDesc{
        .name = "Test pattern",
        .bounds = capture::Bounds{0, 0, static_cast<double>(w), static_cast<double>(h)},
        .id = 0,
        .width = w,
        .height = h,
        .scale = 1.0f,
        .primary = true});
  } else if (auto found = capture::displays()) {
    // If the displays cannot be listed, the list stays empty and the result has no displays, with
    // active_display 0.
    list = std::move(*found);
  }
  DisplaySetup out;
  for (const auto& d : list) {
    out.bounds[d.id] = d.bounds;
    out.info.displays.push_back(
        protocol::Display{d.id, d.name, d.width, d.height, d.scale, d.primary});
  }
  out.info.active_display = 0;
  // The first display is the fallback when none is marked primary.
  if (!list.empty()) {
    out.info.active_display = list.front().id;
    for (const auto& d : list) {
      if (d.primary) {
        out.info.active_display = d.id;
        break;
      }
    }
  }
  out.info.control_allowed = true;
  return out;
}

// ---- the sign-in gate ---------------------------------------------------------------------------

asio::ip::address sign_in_source(const asio::ip::address& addr) {
  // An IPv4 address counts whole, also when it arrives mapped into IPv6. Of any other IPv6 address
  // only the first 8 bytes count: one machine can usually pick freely among the addresses of its
  // /64, and would otherwise be a new source each time.
  if (addr.is_v4()) return addr;
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

SourceKey source_key(const asio::ip::address& addr) { return sign_in_source(addr).to_string(); }

namespace {

// Endpoints compared as the node reports them: an IPv4 address mapped into IPv6 as IPv4.
Endpoint plain(const Endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return Endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
  return ep;
}

}  // namespace

RelayedSources::RelayedSources(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// Remembers which controller is behind a relay endpoint, so that it is counted under its own ID
// and not together with others using that relay's address. A later vouch for the same endpoint
// replaces the earlier one.
void RelayedSources::vouch(const Endpoint& relay, std::string_view controller_id) {
  const auto t = now_ ? now_() : Clock::now();
  std::lock_guard lock(mu_);
  // Expired entries go first, so a live one is pushed out only when the table is full of live
  // ones.
  std::erase_if(by_relay_, [&](const auto& kv) { return t - kv.second.at >= kKeep; });
  if (by_relay_.size() >= kMax) {
    auto oldest = std::min_element(by_relay_.begin(), by_relay_.end(), [](auto& a, auto& b) {
      return a.second.at < b.second.at;
    });
    by_relay_.erase(oldest);
  }
  by_relay_[plain(relay)] = Entry{fmt::format("relayed device {}", controller_id), t};
}

// Falls back to the address when nobody vouched or the vouch is older than kKeep. The age is
// checked here as well because expired entries are removed only by the next vouch().
SourceKey RelayedSources::key_of(const Endpoint& remote) {
  const auto t = now_ ? now_() : Clock::now();
  const auto ep = plain(remote);
  {
    std::lock_guard lock(mu_);
    auto it = by_relay_.find(ep);
    if (it != by_relay_.end() && t - it->second.at < kKeep) return it->second.key;
  }
  return source_key(ep.address());
}

std::string locked_out_text(std::chrono::steady_clock::duration left) {
  using namespace std::chrono;
  // Rounded up and at least 1: 61 seconds left reads as 2 minutes, so the user is not told to come
  // back too early.
  const auto minutes = std::max<std::int64_t>(1, ceil<std::chrono::minutes>(left).count());
  return fmt::format("{}: try again in {} minute{}", kLockedOut, minutes, minutes == 1 ? "" : "s");
}

SignInThrottle::SignInThrottle(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

SignInThrottle::Clock::time_point SignInThrottle::now() const {
  return now_ ? now_() : Clock::now();
}

SignInThrottle::Clock::duration SignInThrottle::locked_for(const SourceKey& source) {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = sources_.find(source);
  if (it == sources_.end() || it->second.locked_until <= t) return Clock::duration::zero();
  return it->second.locked_until - t;
}

// Counts a failure for the source. kFailures of them within kWindow start a lockout, and each
// further lockout lasts twice as long as the one before, up to kLongestLockout.
void SignInThrottle::failed(const SourceKey& source) {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = sources_.find(source);
  if (it != sources_.end() && t - it->second.last_seen >= kLongestLockout &&
      it->second.locked_until <= t) {
    sources_.erase(it);  // quiet long enough: starts over
    it = sources_.end();
  }
  if (it == sources_.end()) {
    make_room(t);
    it = sources_.emplace(source, Source{}).first;
  }
  auto& s = it->second;
  while (!s.failures.empty() && t - s.failures.front() >= kWindow) s.failures.pop_front();
  s.failures.push_back(t);
  s.last_seen = std::max(s.last_seen, t);
  if (s.failures.size() < kFailures) return;
  // The next lockout takes a full set of new failures. last_lockout stays, so the lengths run
  // kFirstLockout, then 2 and 4 times that, until the cap or until the source is forgotten.
  s.failures.clear();
  s.last_lockout = s.last_lockout == Clock::duration::zero()
                       ? Clock::duration(kFirstLockout)
                       : std::min<Clock::duration>(s.last_lockout * 2, kLongestLockout);
  s.locked_until = std::max(s.locked_until, t + s.last_lockout);
  // Counts the quiet time from the end of the lockout, so sitting one out does not by itself reset
  // the doubling. It also makes locked sources look recent to make_room, which evicts the
  // quietest.
  s.last_seen = s.locked_until;
}

// Expects mu_ to be held. Drops sources that failed() would start afresh anyway, and only if that
// frees nothing the one seen longest ago.
void SignInThrottle::make_room(Clock::time_point now) {
  if (sources_.size() < kMaxSources) return;
  std::erase_if(sources_, [&](const auto& kv) {
    return kv.second.locked_until <= now && now - kv.second.last_seen >= kLongestLockout;
  });
  if (sources_.size() < kMaxSources) return;
  auto quietest = std::min_element(sources_.begin(), sources_.end(), [](auto& a, auto& b) {
    return a.second.last_seen < b.second.last_seen;
  });
  sources_.erase(quietest);
}

// ---- the guess budget ---------------------------------------------------------------------------

GuessBudget::GuessBudget(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

GuessBudget::Clock::time_point GuessBudget::now() const { return now_ ? now_() : Clock::now(); }

bool GuessBudget::suspect(const SourceKey& source, Clock::time_point now) const {
  auto it = wrong_at_.find(source);
  return it != wrong_at_.end() && now - it->second < kSuspectFor;
}

// Adds the tokens earned since the last call, in fractions: a quarter of kRefill earns 0.25. The
// first call only starts the clock. Expects mu_ to be held, as grant() does.
void GuessBudget::refill(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    refilled_ = now;
    return;
  }
  // Callers read the time before they take the lock, so an earlier time can arrive after a later
  // one; it must not take tokens away or move the clock back.
  if (now <= refilled_) return;
  const double earned = std::chrono::duration<double>(now - refilled_) /
                        std::chrono::duration<double>(kRefill);
  tokens_ = std::min<double>(kBurst, tokens_ + earned);
  refilled_ = now;
}

void GuessBudget::grant(Clock::time_point now) {
  refill(now);
  while (tokens_ >= 1.0 && !waiting_.empty()) {
    // The first waiter without a recent wrong guess goes ahead of suspects; suspects get a turn
    // only when nobody else is waiting. Within each group the queue order holds.
    auto pick = std::find_if(waiting_.begin(), waiting_.end(),
                             [&](const Waiter& w) { return !suspect(w.source, now); });
    if (pick == waiting_.end()) pick = waiting_.begin();
    decided_[pick->id] = State::Granted;
    waiting_.erase(pick);
    tokens_ -= 1.0;
  }
}

// Queues a check and returns its id, or nothing if there is no room. Turns already due are handed
// out first, so that the limits count only those still waiting.
std::optional<std::uint64_t> GuessBudget::join(const SourceKey& source) {
  const auto t = now();
  std::lock_guard lock(mu_);
  grant(t);
  const auto mine = std::count_if(waiting_.begin(), waiting_.end(),
                                  [&](const Waiter& w) { return w.source == source; });
  if (static_cast<std::size_t>(mine) >= kMaxWaitingPerSource) return std::nullopt;
  if (waiting_.size() >= kMaxWaiting) {
    if (suspect(source, t)) return std::nullopt;
    // The latest guesser's check makes room for a source that has not guessed wrong.
    auto last = std::find_if(waiting_.rbegin(), waiting_.rend(),
                             [&](const Waiter& w) { return suspect(w.source, t); });
    if (last == waiting_.rend()) return std::nullopt;
    decided_[last->id] = State::Dropped;
    // A reverse iterator's base() is one element past it, so stepping on once first gives the
    // forward iterator to the very element found.
    waiting_.erase(std::next(last).base());
  }
  const auto id = next_id_++;
  waiting_.push_back(Waiter{id, source});
  // With a token to spare and nobody ahead, the newcomer is granted at once and its first poll()
  // says so.
  grant(t);
  return id;
}

// Hands out a decision once: it is erased as it is read, and asking again would give Waiting.
GuessBudget::State GuessBudget::poll(std::uint64_t id) {
  const auto t = now();
  std::lock_guard lock(mu_);
  grant(t);
  auto it = decided_.find(id);
  if (it == decided_.end()) return State::Waiting;
  const auto state = it->second;
  decided_.erase(it);
  return state;
}

void GuessBudget::leave(std::uint64_t id) {
  std::lock_guard lock(mu_);
  remove(id);
}

void GuessBudget::remove(std::uint64_t id) {
  std::erase_if(waiting_, [&](const Waiter& w) { return w.id == id; });
  decided_.erase(id);
}

// Time until the next whole token, whoever it goes to: with 0.25 in hand, three quarters of
// kRefill. It says nothing about the caller's place in the queue.
GuessBudget::Clock::duration GuessBudget::next_turn_in() {
  const auto t = now();
  std::lock_guard lock(mu_);
  refill(t);
  if (tokens_ >= 1.0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(kRefill) * (1.0 - tokens_));
}

void GuessBudget::give_back() {
  const auto t = now();
  std::lock_guard lock(mu_);
  refill(t);
  tokens_ = std::min<double>(kBurst, tokens_ + 1.0);
}

void GuessBudget::wrong(const SourceKey& source) {
  const auto t = now();
  std::lock_guard lock(mu_);
  // A source already listed only gets a new time, so room is made just for a new one: expired
  // entries go first, then the oldest.
  if (wrong_at_.size() >= kMaxSuspects && !wrong_at_.contains(source)) {
    std::erase_if(wrong_at_, [&](const auto& kv) { return t - kv.second >= kSuspectFor; });
    if (wrong_at_.size() >= kMaxSuspects) {
      auto oldest = std::min_element(wrong_at_.begin(), wrong_at_.end(),
                                     [](auto& a, auto& b) { return a.second < b.second; });
      wrong_at_.erase(oldest);
    }
  }
  wrong_at_[source] = t;
}

// Waits for a token for one password check; false means the queue had no room, the place was lost,
// or limit ran out. The budget must outlive the wait, since leave refers to it.
Task<bool> GuessBudget::turn(SourceKey source, Clock::duration limit) {
  auto id = join(source);
  if (!id) co_return false;
  // Leaves the queue however the wait ends, also when the session is dropped mid-wait.
  struct Leave {
    GuessBudget& budget;
    std::uint64_t id;
    ~Leave() { budget.leave(id); }
  } leave{*this, *id};
  // The limit runs on the real clock even when the budget was given a clock of its own, because
  // the sleeps below are real too.
  const auto until = Clock::now() + limit;
  for (;;) {
    switch (poll(*id)) {
      case State::Granted:
        co_return true;
      case State::Dropped:
        co_return false;
      case State::Waiting:
        break;
    }
    const auto now = Clock::now();
    // Tested after poll(), so a turn granted during the last sleep still counts, and a limit of
    // zero still gets one try.
    if (now >= until) co_return false;
    // Turns go to the queue in its order whoever asks, so waking now and then is enough.
    const auto step = std::clamp<Clock::duration>(next_turn_in(), std::chrono::milliseconds(20),
                                                  std::chrono::milliseconds(250));
    co_await async::sleep_for(std::min<Clock::duration>(step, until - now));
  }
}

SignInGate::SignInGate(SignInLimits limits)
    : limits_(std::move(limits)),
      throttle_(limits_.now),
      guesses_(limits_.now),
      rng_(std::random_device{}()) {}

// Called with mu_ held, which also guards rng_.
double SignInGate::draw() {
  if (limits_.chance) return limits_.chance();
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

// Takes a place for one pending sign-in, or returns nothing. The gate must be owned by a
// shared_ptr, because the ticket holds a reference to it.
std::optional<SignInGate::Ticket> SignInGate::enter(const SourceKey& source) {
  std::lock_guard lock(mu_);
  auto it = per_source_.find(source);
  const std::size_t held = it == per_source_.end() ? 0 : it->second;
  if (total_ >= limits_.total || held >= limits_.per_address) return std::nullopt;
  // The first test also keeps the division below from having a zero or wrapped divisor. Example
  // with total 100, early 50 and per_address 4: at 75 pending, fill is 0.5, so a source holding 2
  // is refused and others are turned away with a chance of early_rate * 0.5.
  if (limits_.total > limits_.early && total_ >= limits_.early) {
    const double fill = static_cast<double>(total_ - limits_.early) /
                        static_cast<double>(limits_.total - limits_.early);
    // A source's share shrinks as the places run out, so a few sources cannot take them all: a
    // source holding none always has room while any place is left.
    if (static_cast<double>(held) >= static_cast<double>(limits_.per_address) * (1.0 - fill))
      return std::nullopt;
    // Turning newcomers away at random makes filling the rest slower; kept below certainty so
    // an honest controller still gets in most of the time.
    if (draw() < limits_.early_rate * fill) return std::nullopt;
  }
  ++per_source_[source];
  ++total_;
  return Ticket(shared_from_this(), source);
}

void SignInGate::leave(const SourceKey& source) {
  std::lock_guard lock(mu_);
  auto it = per_source_.find(source);
  // A source holding no place is removed, so the map does not grow with every address ever seen.
  if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
  if (total_ > 0) --total_;
}

std::size_t SignInGate::pending() const {
  std::lock_guard lock(mu_);
  return total_;
}

void SignInGate::Ticket::release() {
  // Moving gate_ out leaves it empty, so a second release does nothing and a place is given back
  // once. The local g keeps the gate alive during the call.
  if (auto g = std::move(gate_)) g->leave(source_);
}

// ---- the handle ---------------------------------------------------------------------------------

HostHandle::HostHandle(Endpoint local_addr, std::shared_ptr<SessionTable> sessions,
                       std::shared_ptr<Wake> stop_accepting, asio::any_io_executor executor)
    : local_addr_(local_addr),
      sessions_(std::move(sessions)),
      stop_accepting_(std::move(stop_accepting)),
      executor_(std::move(executor)) {}

// Ends the accept loop only. Sessions already spawned are not given this signal.
HostHandle::~HostHandle() { stop_accepting_->ring(); }

// The queue is looked up under the lock but pushed to after it is released; the shared_ptr keeps
// it alive if the session leaves the table in between. An unknown session and a queue that refuses
// the push give the same error.
Status HostHandle::command(std::uint64_t session, SessionCmd c) const {
  std::shared_ptr<Queue<SessionCmd>> queue;
  {
    std::lock_guard lock(sessions_->mu);
    auto it = sessions_->sessions.find(session);
    if (it != sessions_->sessions.end()) queue = it->second;
  }
  if (!queue || !queue->push(std::move(c))) return fail(std::string(kSessionEnded));
  return {};
}

Status HostHandle::disconnect(std::uint64_t s) const { return command(s, cmd::Disconnect{}); }
Status HostHandle::send_files(std::uint64_t s, std::vector<std::filesystem::path> paths) const {
  return command(s, cmd::SendFiles{std::move(paths)});
}
Status HostHandle::cancel_transfer(std::uint64_t s, std::uint64_t id) const {
  return command(s, cmd::CancelTransfer{id});
}
Status HostHandle::set_file_access(std::uint64_t s, bool allow) const {
  return command(s, cmd::SetFileAccess{allow});
}
Status HostHandle::record_respond(std::uint64_t s, std::uint64_t id, bool accept) const {
  return command(s, cmd::RecordRespond{id, accept});
}
Status HostHandle::record_stop(std::uint64_t s) const { return command(s, cmd::RecordStop{}); }
Status HostHandle::send_chat(std::uint64_t s, std::string text) const {
  return command(s, cmd::SendChat{std::move(text)});
}

Task<Status> HostHandle::set_mic(std::uint64_t s, bool on) const {
  auto [tx, rx] = make_reply<Result<void>>();
  if (auto sent = command(s, cmd::SetMic{on, std::move(tx)}); !sent) co_return sent;
  // No answer at all means the reply was dropped unanswered, which is reported as the session
  // having ended. An answer carries the session's own success or error.
  auto answer = co_await rx.recv();
  if (!answer) co_return fail(std::string(kSessionEnded));
  co_return std::move(*answer);
}

Task<Result<std::uint64_t>> HostHandle::record_request(std::uint64_t s, bool save_here) const {
  auto [tx, rx] = make_reply<Result<std::uint64_t>>();
  if (auto sent = command(s, cmd::RecordRequest{save_here, std::move(tx)}); !sent)
    co_return std::unexpected(std::move(sent.error()));
  auto answer = co_await rx.recv();
  if (!answer) co_return fail(std::string(kSessionEnded));
  co_return std::move(*answer);
}

void HostHandle::privacy_ended() const {
  std::lock_guard lock(sessions_->mu);
  for (auto& [id, queue] : sessions_->sessions) queue->push(cmd::PrivacyEnded{});
}

// ---- start and accept loop --------------------------------------------------------------------

namespace {

Task<void> accept_loop(transport::Node node, std::shared_ptr<const HostOptions> options,
                       std::shared_ptr<SessionTable> sessions, std::shared_ptr<SignInGate> gate,
                       std::shared_ptr<Wake> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto log = log::get("host");
  for (;;) {
    auto accept = node.endpoint().accept();
    auto stopped = stop->wait();
    // Whichever finishes first cancels the other. A failed accept comes back as a value, not an
    // exception, so it wins the race too and is handled below.
    auto first = co_await (std::move(accept) || std::move(stopped));
    if (first.index() == 1) co_return;  // the handle is gone
    auto& accepted = std::get<0>(first);
    if (!accepted) {
      log->debug("accept loop ended: {}", accepted.error().to_string());
      co_return;
    }
    std::shared_ptr<transport::Connection> connection = std::move(*accepted);
    // Each session runs on a strand of its own; the loop goes straight back to accepting.
    asio::co_spawn(asio::make_strand(options->runtime.executor),
                   handle(std::move(connection), options, sessions, gate),
                   [](std::exception_ptr e, Status result) {
                     auto log = log::get("host");
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         log->info("session ended: {}", ex.what());
                       } catch (...) {
                         log->info("session ended: unknown failure");
                       }
                     } else if (!result) {
                       log->info("session ended: {}", result.error().to_string());
                     }
                   });
  }
}

}  // namespace

Result<std::shared_ptr<HostHandle>> start_host(HostOptions options) {
  auto local = options.node.local_addr();
  if (!local) return std::unexpected(std::move(local.error()));
  // Filled in before the options become const and are shared with every session.
  if (!options.timing.unix_seconds) options.timing.unix_seconds = config::totp::now_secs;
  auto shared = std::make_shared<const HostOptions>(std::move(options));
  auto sessions = std::make_shared<SessionTable>();
  auto gate = std::make_shared<SignInGate>(shared->limits);
  auto stop = std::make_shared<Wake>(shared->runtime.executor);
  spawn(shared->runtime.executor, accept_loop(shared->node, shared, sessions, gate, stop),
             "accept");
  log::get("host")->info("host listening on {}:{}", local->address().to_string(), local->port());
  return std::make_shared<HostHandle>(*local, std::move(sessions), std::move(stop),
                                      shared->runtime.executor);
}

}  // namespace tervalon::session::host
