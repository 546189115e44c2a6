#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/services/clipboard_sync.h"
#include "tervalon/base/queue.h"
#include "tervalon/services/file_service.h"
#include "tervalon/services/payload_queue.h"
#include "tervalon/services/recording.h"
#include "tervalon/base/async.h"
#include "tervalon/services/voice.h"
#include "tervalon/transport/node.h"
#include "tervalon/transport/stream.h"
#include "tervalon/transport/stream_types.h"

// The controller side of a session: reaching a host, signing in, and the running session with
// its tasks and the operations behind a tab's commands.
namespace tervalon::session {

// The protocol version this build speaks and puts in its Hello.
// 8: a host says when it puts a sign-in to its user (`ControlKind::AskingUser`); everything
// else is as in 7.
inline constexpr std::uint32_t kProtocolVersion = 8;
// The system this build runs on, as its greeting names it.
inline constexpr std::string_view kOsName = "linux";

// This device's greeting: the given identity, the build's version and the network cards'
// addresses, read anew at every call.
protocol::Hello hello(std::string device_id, std::string device_name,
                      std::vector<std::uint8_t> identity_public_key);

}  // namespace tervalon::session

namespace tervalon::session::controller {

// Features by the partner's protocol version.
inline constexpr std::uint32_t kMinPeerVersion = 2;
inline constexpr std::uint32_t kTextInputVersion = 4;
inline constexpr std::uint32_t kClipboardVersion = 3;
inline constexpr std::uint32_t kCursorVersion = 5;
inline constexpr std::uint32_t kVoiceVersion = 6;
inline constexpr std::uint32_t kRecordingVersion = 6;
inline constexpr std::uint32_t kChatVersion = 7;
inline constexpr std::uint32_t kActionVersion = 7;
inline constexpr std::uint32_t kTwoFactorVersion = 7;
inline constexpr std::uint32_t kClipboardFoldersVersion = 7;
// Hosts from this version tell the controller when they ask their user; with an older host the
// controller cannot tell, and says it waits for the partner once the password was taken.
inline constexpr std::uint32_t kAskingVersion = 8;

// While the controller holds keys or buttons down on the host it says so this often; the host
// lets go of them when it hears nothing for input::kHeldSilence.
inline constexpr std::chrono::milliseconds kHeldRepeat{250};

inline constexpr std::size_t kEventQueueSize = 8;
inline constexpr std::size_t kMaxChatChars = 4000;
inline constexpr std::uint64_t kMaxUploadFiles = 10'000;

// Texts the user sees (and the interface recognises).
inline constexpr std::string_view kTooOld =
    "The other computer has an old version of Tervalon. Update Tervalon there and try again.";
inline constexpr std::string_view kViewOnly = "Your partner allowed viewing only";
inline constexpr std::string_view kActionNeedsUpdate =
    "This needs Tervalon to be updated on the other computer";
inline constexpr std::string_view kChatNeedsUpdate =
    "Chat needs Tervalon to be updated on the other computer";
inline constexpr std::string_view kVoiceNeedsUpdate =
    "Voice needs Tervalon to be updated on the other computer";
inline constexpr std::string_view kRecordingNeedsUpdate =
    "Recording needs Tervalon to be updated on the other computer";
inline constexpr std::string_view kListingNoAnswer = "the remote computer did not answer";
inline constexpr std::string_view kSessionEnded = "the session ended";
inline constexpr std::string_view kByeReason = "bye";

// Progress stages reported through ProgressFn.
inline constexpr std::uint8_t kStageLocating = 0;
inline constexpr std::uint8_t kStageConnecting = 1;
inline constexpr std::uint8_t kStageAuthenticating = 2;
inline constexpr std::uint8_t kStageWaiting = 3;

// Called with each stage; returns at once, from any task.
using ProgressFn = std::function<void(std::uint8_t)>;

// How the connection was reached.
struct Route {
  enum class Kind { Direct, Relayed };
  Kind kind = Kind::Direct;
  asio::ip::udp::endpoint addr;  // the peer, or the relay
  bool relayed() const { return kind == Kind::Relayed; }
  static Route direct(asio::ip::udp::endpoint a) { return Route{Kind::Direct, a}; }
  static Route via_relay(asio::ip::udp::endpoint a) { return Route{Kind::Relayed, a}; }
  friend bool operator==(const Route&, const Route&) = default;
};

// How to reach a peer, as the rendezvous server describes it.
struct PeerPath {
  std::string name;
  std::vector<asio::ip::udp::endpoint> addrs;
  std::optional<transport::Relay> relay;
};

// What a session reports to its tab.
struct ControllerEvent {
  struct Video {
    transport::VideoPacket packet;
  };
  struct Received {
    protocol::Payload payload;
  };
  struct Transfer {
    TransferEvent event;
  };
  struct FileAccess {
    bool allowed = false;
  };
  struct PeerMic {
    bool on = false;
  };
  struct Recording {
    RecordingEvent event;
  };
  struct Clipboard {
    ClipboardNote note;
  };
  struct Closed {
    std::optional<std::string> reason;  // none for a normal or local end
  };
  std::variant<Video, Received, Transfer, FileAccess, PeerMic, Recording, Clipboard, Closed> value;
};

using ControllerEvents = Queue<ControllerEvent>;
using EventSender = ControllerEvents::Sender;
using EventReceiver = ControllerEvents::Receiver;

// What sign-in needs besides the connection. Borrowed texts are copied.
struct SignIn {
  protocol::Hello hello;  // ours
  std::string password;
  std::string code;  // the two-factor code as typed, possibly empty
  // When set, the host must greet with this device ID (connecting by ID); otherwise the
  // controller stops before it confirms the password.
  std::optional<std::string> expected_device_id;
};

// Where the session works and its time limits; tests shorten the limits.
struct Options {
  Runtime runtime;
  std::optional<std::filesystem::path> download_dir;     // default: files::default_download_dir
  std::optional<std::filesystem::path> recordings_dir;   // default: the recordings folder
  std::chrono::milliseconds list_limit{15'000};          // a folder listing's answer
  std::chrono::milliseconds close_reason_wait{1'000};    // for the host's reason after a failure
  FileServiceTiming file_timing{};
  ThreadSpawner recording_threads;                       // empty: std::thread
  ClipboardTiming clipboard_timing{};
};

class ControllerSession;

struct Started {
  std::shared_ptr<ControllerSession> session;
  EventReceiver events;
};

// The text the user should see for how the connection ended; none while open, after a local
// close or for the host's "bye".
std::optional<std::string> close_reason(const transport::Connection& connection);

// A host refused with the wrong password: the one refusal a saved password is forgotten for.
inline constexpr ErrorKind kWrongPasswordKind{"wrong password"};
// The error for the text a host refused with, of kWrongPasswordKind for its wrong-password text.
Error refusal_error(std::string reason);

// Text as key strokes, for hosts that take no text input: ASCII letters, digits, white space
// and the US layout's punctuation; everything else is left out.
std::vector<protocol::KeyEvent> text_as_key_strokes(std::string_view text);

// Signs in over an established connection and starts the session.
Task<Result<Started>> start(std::shared_ptr<transport::Connection> connection,
                            std::optional<transport::Node> node, SignIn sign_in,
                            ProgressFn on_progress, Route route, Options options);

// Dials a typed address ("host", "host:port", "ip", "[ipv6]:port") and signs in.
Task<Result<Started>> connect_addr(transport::Node node, std::string target,
                                   std::uint16_t default_port, SignIn sign_in,
                                   ProgressFn on_progress, Options options);

// Tries the path's candidates and relay, then signs in.
Task<Result<Started>> connect_path(transport::Node node, PeerPath path, SignIn sign_in,
                                   ProgressFn on_progress, Options options,
                                   transport::ConnectTimings timings = {});

// One open outgoing session. Shared by its tab; the methods may be called from any task.
class ControllerSession {
 public:
  struct State;

  explicit ControllerSession(std::shared_ptr<State> state);
  // Closes a session that was never closed, so a dropped tab does not keep its connection.
  ~ControllerSession();
  ControllerSession(const ControllerSession&) = delete;
  ControllerSession& operator=(const ControllerSession&) = delete;

  const protocol::Hello& peer() const;
  const protocol::DisplayInfo& display() const;
  const Route& route() const;
  const FileService& files() const;
  transport::Connection& connection() const;

  // Input and other payloads; text goes as key strokes to hosts below version 4. Never waits;
  // dropped once the session's writer has stopped.
  void send(protocol::Payload payload) const;
  void control(protocol::ControlKind kind, std::uint32_t value) const;
  Status action(protocol::HostActionKind kind) const;
  Status send_chat(std::string_view text) const;

  // Waits for the host's answer at most Options::list_limit.
  Task<Result<protocol::DirListing>> list_dir(std::string path) const;
  std::uint64_t download(std::string path) const;
  // (transfer id, name) of every file started; the folders are walked on the blocking pool.
  Task<Result<std::vector<std::pair<std::uint64_t, std::string>>>> upload_paths(
      std::vector<std::filesystem::path> paths) const;
  void cancel_transfer(std::uint64_t id) const;

  // Voice: nothing for a host below version 6. A previous voice channel is dropped.
  void start_voice(std::shared_ptr<AudioDevices> devices) const;
  // Switches this side's microphone and tells the host.
  Status set_mic(bool on) const;

  // Clipboard synchronisation, only with control and a host of version 3 or more; waits until
  // the clipboard thread has started. A previous one is stopped.
  Task<void> start_clipboard(ClipboardFactory factory) const;
  bool clipboard_running() const;

  // Recording control (hosts of version 6 or more).
  Result<std::uint64_t> record_request(bool save_here) const;
  void record_respond(std::uint64_t id, bool accept) const;
  Task<void> record_stop() const;

  // Ends the session: a local recording is saved, services stop, the host is told and the
  // connection closes with "bye". Later calls do nothing.
  Task<void> close() const;

  // Pending folder listings (for tests).
  std::size_t pending_listings() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tervalon::session::controller
