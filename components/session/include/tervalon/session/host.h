#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/base/reply.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/services/clipboard_sync.h"
#include "tervalon/services/file_service.h"
#include "tervalon/session/input_relay.h"
#include "tervalon/base/queue.h"
#include "tervalon/session/pipeline.h"
#include "tervalon/services/recording.h"
#include "tervalon/base/async.h"
#include "tervalon/base/async.h"
#include "tervalon/services/voice.h"
#include "tervalon/transport/auth.h"
#include "tervalon/transport/node.h"

// The host side of the session engine: accepts controllers on the node, signs them in, admits
// them and serves each admitted session until either side ends it.
namespace tervalon::session::host {

using Endpoint = asio::ip::udp::endpoint;

// The local user's answer to an incoming connection.
enum class Decision { FullControl = 0, ViewOnly = 1, Deny = 2 };

// ---- commands and events ------------------------------------------------------------------------

namespace cmd {
struct Disconnect {};
struct SendFiles {
  std::vector<std::filesystem::path> paths;
};
struct CancelTransfer {
  std::uint64_t id = 0;
};
struct SetFileAccess {
  bool allow = false;
};
struct SetMic {
  bool on = false;
  ReplySender<Result<void>> reply;
};
struct RecordRequest {
  bool save_here = false;
  ReplySender<Result<std::uint64_t>> reply;
};
struct RecordRespond {
  std::uint64_t id = 0;
  bool accept = false;
};
struct RecordStop {};
struct SendChat {
  std::string text;
};
struct PrivacyEnded {};
}  // namespace cmd

using SessionCmd =
    std::variant<cmd::Disconnect, cmd::SendFiles, cmd::CancelTransfer, cmd::SetFileAccess,
                 cmd::SetMic, cmd::RecordRequest, cmd::RecordRespond, cmd::RecordStop,
                 cmd::SendChat, cmd::PrivacyEnded>;

namespace event {
struct Connected {
  protocol::Hello hello;
  Endpoint addr;
  std::uint64_t session = 0;
  bool control = false;
};
struct Disconnected {
  protocol::Hello hello;
  std::uint64_t session = 0;
};
struct AuthFailed {
  Endpoint addr;
  // What the sign-in limits count this controller by (see source_key); empty: by `addr`.
  std::string source;
  // A wrong two-factor code after a right permanent password, not a wrong password.
  bool code = false;
};
struct Transfer {
  TransferEvent event;
  std::uint64_t session = 0;
};
struct Activity {
  std::string text;
  std::uint64_t session = 0;
};
struct PeerMic {
  bool on = false;
  std::uint64_t session = 0;
};
struct Recording {
  RecordingEvent event;
  std::uint64_t session = 0;
};
struct Chat {
  std::string text;
  std::uint64_t session = 0;
};
// The desktop asks its user to let the screen be shared with this partner.
struct DesktopAsking {
  protocol::Hello hello;
  Endpoint addr;
};
// The desktop did not share its screen with this partner, who was turned away; `reason` says why.
struct DesktopRefused {
  protocol::Hello hello;
  Endpoint addr;
  std::string reason;
};
}  // namespace event

using HostEvent =
    std::variant<event::Connected, event::Disconnected, event::AuthFailed, event::Transfer,
                 event::Activity, event::PeerMic, event::Recording, event::Chat,
                 event::DesktopAsking, event::DesktopRefused>;

// ---- options ------------------------------------------------------------------------------------

using PasswordsFn = std::function<transport::auth::HostPasswords()>;
// Tells the controller that its sign-in is now put to the local user (nothing for a controller
// too old to hear it).
using AskingFn = std::function<Task<void>()>;
// Resolves to the local user's answer; the host may abandon it (the controller left, or time ran
// out). Before it asks the user it awaits `asking`; an answer given without asking skips it.
using ApproveFn = std::function<Task<Decision>(protocol::Hello, Endpoint, AskingFn asking)>;
// Runs on the blocking pool; Ok(text for the controller) or Err(text).
using ActionFn =
    std::function<std::expected<std::string, std::string>(std::uint64_t, protocol::HostActionKind)>;
// Must return without waiting.
using EventFn = std::function<void(HostEvent)>;
// Where the desktop asks its user before a program may show the screen to anyone: gets that
// consent before a session lists the displays, calling `asking` when the desktop may show its
// question. Whatever it returns is held while the session runs; its error says why the screen is
// not shared. Runs on the blocking pool.
using DesktopFn = std::function<Result<std::shared_ptr<void>>(std::function<void()> asking)>;

// Time limits of sign-in; tests shorten them.
struct HostTiming {
  std::chrono::milliseconds control_stream{10'000};  // the control stream must arrive within this
  std::chrono::milliseconds two_factor{10'000};      // the TwoFactor message of a new controller
  std::chrono::milliseconds approval{60'000};        // the local user's answer
  std::chrono::milliseconds failure_pause{1'000};    // after a wrong password or code
  std::chrono::milliseconds flush{2'000};            // the refusal reaching the controller
  // Everything before the approval (control stream, both password rounds, two-factor), counted
  // from the connection's arrival. Generous, since the controller may run Argon2 for round 2.
  std::chrono::milliseconds sign_in{60'000};
  // The longest a sign-in waits for its turn to have a permanent password or a two-factor code
  // checked (see GuessBudget); not counted in `sign_in`.
  std::chrono::milliseconds guess_turn{90'000};
  // Seconds since the Unix epoch for two-factor codes.
  std::function<std::uint64_t()> unix_seconds;
};

class RelayedSources;

// Connections that have not proven a password yet, at once. A source is an IPv4 address or an
// IPv6 /64 (see sign_in_source), or a relayed controller (see RelayedSources).
struct SignInLimits {
  std::size_t total = 64;
  std::size_t per_address = 8;  // per source
  // From this many on, newcomers are refused early: a source's share shrinks towards none as the
  // places run out, and any newcomer is refused at random, up to early_rate of the time near the
  // top (a random early drop, as OpenSSH's MaxStartups does).
  std::size_t early = 32;
  double early_rate = 0.3;
  // The clock of the failed sign-in throttle and of the guess budget, and the draw in [0, 1) of
  // the random refusal; empty: the steady clock and a seeded generator. Tests set them.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<double()> chance;
};

struct HostOptions {
  transport::Node node;
  protocol::Hello hello;
  PasswordsFn passwords;
  input::InjectorFactory injector_factory;  // empty: remote input is ignored
  ApproveFn approve;                        // empty: one-time sign-ins get full control
  std::optional<std::filesystem::path> download_dir;
  ClipboardFactory clipboard_factory;           // empty: no clipboard synchronisation
  std::shared_ptr<AudioDevices> audio_devices;  // none: no voice channel
  std::optional<std::filesystem::path> recordings_dir;
  ActionFn on_action;  // empty: remote actions are refused
  EventFn on_event;
  DesktopFn open_desktop;  // empty: the desktop asks no one
  std::optional<pipeline::TestPatternSize> test_pattern;
  // The controllers that the rendezvous server announced with a relay; none: relayed
  // connections count by the relay's address.
  std::shared_ptr<RelayedSources> relayed;

  // Where the sessions run.
  Runtime runtime;
  HostTiming timing = {};
  SignInLimits limits = {};
  pipeline::Seams pipeline_seams = {};
  input::Seams input_seams = {};
  ClipboardTiming clipboard_timing = {};
  ThreadSpawner recording_threads;  // empty: std::thread
};

// ---- close codes and texts ------------------------------------------------------------------

// The application codes a host closes a connection with; the text beside them says why.
inline constexpr std::uint64_t kCloseEnded = 0;     // the session's end
inline constexpr std::uint64_t kCloseRefused = 1;   // the sign-in failed, was cut short or waits
inline constexpr std::uint64_t kCloseDeclined = 2;  // the host's user or desktop said no
inline constexpr std::uint64_t kCloseTooOld = 3;    // the controller's protocol is too old

inline constexpr std::string_view kBye = "bye";
inline constexpr std::string_view kEndedByUser = "The partner ended the session";
inline constexpr std::string_view kWrongPassword = "Wrong password";
inline constexpr std::string_view kSignInUnfinished = "Sign-in didn't finish";
inline constexpr std::string_view kNeedsTwoFactorUpdate =
    "This computer needs a two-factor code: update Tervalon on your computer";
inline constexpr std::string_view kEnterCode =
    "Enter the two-factor code from the authenticator app";
inline constexpr std::string_view kWrongCode = "Wrong two-factor code";
inline constexpr std::string_view kCodeReplayed =
    "That two-factor code was just used — wait for the next one";
inline constexpr std::string_view kDeclined = "The partner declined the connection";
// Followed by ": " and the reason.
inline constexpr std::string_view kScreenNotShared = "Your partner's computer did not share its screen";
inline constexpr std::string_view kTooOld =
    "The other computer has an old version of Tervalon. Update Tervalon there and try again.";
inline constexpr std::string_view kBusy = "Too many sign-ins at once: try again in a moment";
// The start of the refusal text while a source is locked out; the rest says for how long.
inline constexpr std::string_view kLockedOut = "Too many failed sign-ins from your network";
inline constexpr std::string_view kViewOnly = "Your partner allowed viewing only";
inline constexpr std::string_view kCannotDoThat = "This computer can't do that";
inline constexpr std::string_view kSessionEnded = "that session has ended";

// ---- the running host ------------------------------------------------------------------------

// Session number to that session's command queue.
struct SessionTable {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Queue<SessionCmd>>> sessions;
};

class SignInGate;

class HostHandle {
 public:
  HostHandle(Endpoint local_addr, std::shared_ptr<SessionTable> sessions,
             std::shared_ptr<Wake> stop_accepting, asio::any_io_executor executor);
  ~HostHandle();
  HostHandle(const HostHandle&) = delete;
  HostHandle& operator=(const HostHandle&) = delete;

  const Endpoint& local_addr() const { return local_addr_; }
  const std::shared_ptr<SessionTable>& sessions() const { return sessions_; }

  Status command(std::uint64_t session, SessionCmd cmd) const;
  Status disconnect(std::uint64_t session) const;
  Status send_files(std::uint64_t session, std::vector<std::filesystem::path> paths) const;
  Status cancel_transfer(std::uint64_t session, std::uint64_t id) const;
  Status set_file_access(std::uint64_t session, bool allow) const;
  Task<Status> set_mic(std::uint64_t session, bool on) const;
  Task<Result<std::uint64_t>> record_request(std::uint64_t session, bool save_here) const;
  Status record_respond(std::uint64_t session, std::uint64_t id, bool accept) const;
  Status record_stop(std::uint64_t session) const;
  Status send_chat(std::uint64_t session, std::string text) const;
  void privacy_ended() const;

 private:
  Endpoint local_addr_;
  std::shared_ptr<SessionTable> sessions_;
  std::shared_ptr<Wake> stop_accepting_;
  asio::any_io_executor executor_;
};

// Reads the node's address and starts the accept loop.
Result<std::shared_ptr<HostHandle>> start_host(HostOptions options);

// One host session on an accepted connection: sign-in, admission and the session loop. The error
// of a session that failed (the accept loop logs it); refusals end without one.
Task<Status> handle(std::shared_ptr<transport::Connection> connection,
                    std::shared_ptr<const HostOptions> options,
                    std::shared_ptr<SessionTable> sessions, std::shared_ptr<SignInGate> gate);

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

// ---- sign-in pieces --------------------------------------------------------------------------

// Highest two-factor time step accepted in this run, by any session.
extern std::atomic<std::uint64_t> LAST_CODE_STEP;
// Session numbers, from 1.
extern std::atomic<std::uint64_t> NEXT_SESSION;

// Nothing when the code is accepted, else the refusal text. `code` is nothing for a controller
// too old to send one. The step is recorded in `guard`.
std::optional<std::string> check_two_factor(std::string_view secret,
                                            const std::optional<std::string>& code,
                                            std::uint64_t unix_seconds,
                                            std::atomic<std::uint64_t>& guard = LAST_CODE_STEP);

struct DisplaySetup {
  protocol::DisplayInfo info;
  std::map<std::uint32_t, capture::Bounds> bounds;
};
DisplaySetup display_info(std::optional<pipeline::TestPatternSize> test_pattern);

// What the sign-in limits count by: an IPv4 address (also one mapped into IPv6), or the /64 an
// IPv6 address lies in, since one subscriber usually holds a whole /64.
asio::ip::address sign_in_source(const asio::ip::address& addr);

// A source of sign-ins as the limits key it: the text of sign_in_source for a direct
// connection, "relayed device <ID>" for a controller that came through the relay.
using SourceKey = std::string;
SourceKey source_key(const asio::ip::address& addr);

// Relayed connections all arrive from the relay's address, one port per relay session. The
// rendezvous server names the controller it announces with each session, having checked that
// controller's identity key, so a connection from a session's port counts as that controller.
// The controller cannot choose its port, so it cannot claim another's.
class RelayedSources {
 public:
  using Clock = std::chrono::steady_clock;
  // A relayed connection arrives within the relay's pairing time; kept well beyond it.
  static constexpr std::chrono::seconds kKeep{600};
  static constexpr std::size_t kMax = 4096;

  explicit RelayedSources(std::function<Clock::time_point()> now = {});
  // The relay session at `relay` (the relay's address and the session's port) carries the
  // controller with this device ID.
  void vouch(const Endpoint& relay, std::string_view controller_id);
  // The key of a connection from `remote`: the announced controller's when `remote` is a relay
  // session's, else source_key of its address.
  SourceKey key_of(const Endpoint& remote);

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  struct Entry {
    SourceKey key;
    Clock::time_point at;
  };
  std::map<Endpoint, Entry> by_relay_;
};

// The refusal for a source locked out for `left` more: kLockedOut and the minutes to wait.
std::string locked_out_text(std::chrono::steady_clock::duration left);

// Wrong passwords and two-factor codes per source. After kFailures within kWindow the source is
// locked out, the first time for kFirstLockout and each following time twice as long as the one
// before, at most kLongestLockout. A source without failures or lockout for kLongestLockout
// starts over.
class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kFailures = 5;
  static constexpr std::chrono::seconds kWindow{600};
  static constexpr std::chrono::seconds kFirstLockout{60};
  static constexpr std::chrono::seconds kLongestLockout{3600};
  // Sources remembered at once; beyond that the one quiet the longest is forgotten.
  static constexpr std::size_t kMaxSources = 65536;

  // `now` empty: the steady clock.
  explicit SignInThrottle(std::function<Clock::time_point()> now = {});

  // How much longer sign-ins from `source` are refused; zero when they are not.
  Clock::duration locked_for(const SourceKey& source);
  // A wrong password or two-factor code from `source`.
  void failed(const SourceKey& source);
  // The same for the source of a direct connection from `addr`.
  Clock::duration locked_for(const asio::ip::address& addr) { return locked_for(source_key(addr)); }
  void failed(const asio::ip::address& addr) { failed(source_key(addr)); }

 private:
  struct Source {
    std::deque<Clock::time_point> failures;  // since the last lockout, within the window
    Clock::time_point locked_until{};
    Clock::duration last_lockout{};
    Clock::time_point last_seen{};  // the latest failure or the end of the lockout
  };
  Clock::time_point now() const;
  void make_room(Clock::time_point now);
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<SourceKey, Source> sources_;
};

// Checks of permanent passwords and two-factor codes, from all sources together. Each check
// waits for a turn; turns come from a bucket of kBurst that refills one per kRefill, so at most
// kBurst + 50 checks are made in any minute however many addresses ask. A right check gives its
// turn back, so the rightful user costs nothing. The wait for a turn does not depend
// on the password or code, so it tells a guesser nothing. Sources without a wrong guess in the
// last kSuspectFor are served first, then the others; both in order of arrival, and with at most
// kMaxWaitingPerSource checks of one source in the queue, so a guesser's many connections do not
// push the rightful user back.
class GuessBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBurst = 10;
  static constexpr std::chrono::milliseconds kRefill{1200};
  static constexpr std::chrono::seconds kSuspectFor{3600};
  // Waiting checks at once, overall and per source. A source without a wrong guess finding the
  // queue full takes the place of a guesser's check.
  static constexpr std::size_t kMaxWaiting = 256;
  static constexpr std::size_t kMaxWaitingPerSource = 2;
  static constexpr std::size_t kMaxSuspects = 65536;

  explicit GuessBudget(std::function<Clock::time_point()> now = {});

  enum class State { Waiting, Granted, Dropped };
  // Queues one check from `source`: its number, or nothing when there is no room.
  std::optional<std::uint64_t> join(const SourceKey& source);
  // Hands out the turns the bucket holds, then says where the check `id` stands. A granted or
  // dropped check has left the queue.
  State poll(std::uint64_t id);
  // The check `id` gives up waiting.
  void leave(std::uint64_t id);
  // How long until the bucket holds another turn (zero when it holds one).
  Clock::duration next_turn_in();
  // A granted check that was right, or not made, gives its turn back. A wrong one keeps it and
  // marks its source as a guesser for kSuspectFor.
  void give_back();
  void wrong(const SourceKey& source);

  // Waits for a turn, at most `limit`: true when the check may go ahead, false when it was
  // refused or dropped or the time ran out.
  Task<bool> turn(SourceKey source, Clock::duration limit);

 private:
  struct Waiter {
    std::uint64_t id;
    SourceKey source;
  };
  Clock::time_point now() const;
  bool suspect(const SourceKey& source, Clock::time_point now) const;
  void refill(Clock::time_point now);
  void grant(Clock::time_point now);
  void remove(std::uint64_t id);
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  double tokens_ = kBurst;
  Clock::time_point refilled_{};
  bool started_ = false;
  std::uint64_t next_id_ = 1;
  std::deque<Waiter> waiting_;  // in order of arrival
  std::map<std::uint64_t, State> decided_;
  std::map<SourceKey, Clock::time_point> wrong_at_;  // the latest wrong guess per source
};

// Guards sign-in: caps the connections that are still signing in, overall and per source, and
// throttles the sources whose sign-ins keep failing.
class SignInGate : public std::enable_shared_from_this<SignInGate> {
 public:
  explicit SignInGate(SignInLimits limits);

  // Releases its place when dropped.
  class Ticket {
   public:
    Ticket(std::shared_ptr<SignInGate> gate, SourceKey source)
        : gate_(std::move(gate)), source_(std::move(source)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    ~Ticket() { release(); }
    void release();

   private:
    std::shared_ptr<SignInGate> gate_;
    SourceKey source_;
  };

  // Nothing when a limit is reached or the newcomer is refused early.
  std::optional<Ticket> enter(const SourceKey& source);
  std::optional<Ticket> enter(const asio::ip::address& addr) { return enter(source_key(addr)); }
  std::size_t pending() const;
  SignInThrottle& throttle() { return throttle_; }
  GuessBudget& guesses() { return guesses_; }

 private:
  void leave(const SourceKey& source);
  double draw();
  SignInLimits limits_;
  SignInThrottle throttle_;
  GuessBudget guesses_;
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::map<SourceKey, std::size_t> per_source_;
  std::minstd_rand rng_;
};

}  // namespace tervalon::session::host
