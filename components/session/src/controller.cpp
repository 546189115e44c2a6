// The controller side of a running session: its tasks and the operations behind a tab's commands.
#include "tervalon/session/controller.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "controller_session.h"
#include "tervalon/base/log.h"
#include "tervalon/config/config.h"
#include "tervalon/protocol/device_id.h"
#include "tervalon/session/host.h"
#include "tervalon/services/files.h"
#include "tervalon/transport/control.h"
#include "tervalon/base/text.h"

namespace tervalon::session::controller {
namespace {

using protocol::Payload;
using transport::Connection;

auto logger() { return log::get("controller"); }

// Wall-clock milliseconds since the Unix epoch, never negative: a system clock set before 1970
// would give, say, -5, and that becomes 0.
std::int64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}


// --- shared parts of a running session -------------------------------------------------------

using OneShot = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                            protocol::DirListing)>;

// Folder listings waiting for their answer.
struct Listings {
  // Guards both `waiting` and `reader_gone`. They must change together: list_dir checks the flag
  // and adds its waiter under one lock, so no waiter can slip in after end() has emptied the map.
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<OneShot>> waiting;
  bool reader_gone = false;

  // Hands the answer to its waiter; a listing nobody waits for is dropped.
  void answer(protocol::DirListing listing) {
    std::shared_ptr<OneShot> ch;
    {
      std::lock_guard lock(mu);
      auto it = waiting.find(listing.request_id);
      if (it == waiting.end()) return;
      // The channel is taken out under the lock but used after it is released, so a resumed waiter
      // that calls drop() cannot run into a mutex still held here.
      ch = std::move(it->second);
      waiting.erase(it);
    }
    // Does not wait. The channel holds one message, so an answer that arrives before list_dir has
    // begun to receive is kept for it.
    ch->try_send(boost::system::error_code{}, std::move(listing));
  }
  // The waiter of `id` gives up; a newer waiter under the same id stays.
  void drop(std::uint64_t id, const std::shared_ptr<OneShot>& ch) {
    std::lock_guard lock(mu);
    auto it = waiting.find(id);
    if (it != waiting.end() && it->second == ch) waiting.erase(it);
  }
  // The reader stopped: every waiter learns the session ended.
  void end() {
    std::map<std::uint64_t, std::shared_ptr<OneShot>> all;
    {
      std::lock_guard lock(mu);
      reader_gone = true;
      // Empties the map in one step, so the closing below runs without the lock. Each closed
      // channel makes its pending receive finish with an error, which list_dir turns into
      // kSessionEnded.
      all.swap(waiting);
    }
    for (auto& [id, ch] : all) ch->close();
  }
};

// The running clipboard synchronisation, shared with the control reader.
struct ClipboardSlot {
  std::mutex mu;
  // Null until start_clipboard has finished and again once the session closes; check it under `mu`
  // before each use.
  std::unique_ptr<ClipboardSync> sync;
};

// Whether this side ended the session; its end then carries no reason.
struct Flags {
  // Set before the connection is closed, so a reader that fails because of that close already
  // finds it true.
  std::atomic<bool> closing{false};
};

// Picks the text shown for the session's end, strongest source first: our own close gives none,
// then the connection's cause, then `failure`. For example, a video read that fails after the host
// closed with kByeReason yields nothing, though `failure` has text, because a close cause exists.
std::optional<std::string> end_reason(const Connection& connection, const Flags& flags,
                                      std::optional<std::string> failure) {
  if (flags.closing.load()) return std::nullopt;
  if (auto r = close_reason(connection)) return r;
  // Ended normally (the host's "bye") or locally: no reason. A failure while the connection is
  // still up (a broken stream) keeps its own text.
  if (connection.close_cause()) return std::nullopt;
  return failure;
}

// The one task that writes to the control stream; everything else queues payloads, which go out in
// queue order. It ends when the queue is closed and has nothing left to give, or at the first
// failed write.
Task<void> writer_task(transport::MsgSender tx, std::shared_ptr<PayloadQueue> outgoing) {
  for (;;) {
    auto p = co_await outgoing->recv();
    if (!p) break;
    auto s = co_await tx.send_payload(std::move(*p));
    if (!s) {
      logger()->debug("control write failed: {}", s.error());
      break;
    }
  }
  // Nothing queued from now on could be written: later payloads are dropped at once.
  outgoing->close();
  (void)tx.finish();
}

using TransferQueue = Queue<TransferEvent>;

// Links the file service's callback, which cannot wait, to the event queue, where sending may wait
// for room. A slow event consumer therefore holds up this task and not the file transfers.
Task<void> transfer_task(TransferQueue::Receiver transfers, EventSender events) {
  for (;;) {
    auto ev = co_await transfers.recv();
    if (!ev) break;
    ControllerEvent out{ControllerEvent::Transfer{std::move(*ev)}};
    if (!co_await events.send(std::move(out))) break;
  }
}

// Reads control messages one at a time and offers each to its consumers in a fixed order: folder
// listings, the file service, then the cases that concern this session. What nobody claims reaches
// the event consumer as Received. Waiting in events.send pauses reading, so messages keep their
// order.
Task<void> control_reader(transport::MsgReceiver rx, EventSender events, FileService files,
                          std::shared_ptr<Listings> listings,
                          std::shared_ptr<Recordings> recordings,
                          std::shared_ptr<ClipboardSlot> clipboard) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) {
      logger()->debug("control stream: {}", m.error());
      break;
    }
    if (!*m) break;
    // A message may carry no payload; it is skipped and does not end the stream.
    if (!(*m)->payload) continue;
    Payload payload = std::move(*(*m)->payload);
    if (auto* listing = std::get_if<protocol::DirListing>(&payload)) {
      listings->answer(std::move(*listing));
      continue;
    }
    // The file service sees the payload before the tests below; true means it has dealt with it
    // and nothing more may be done with it.
    if (files.on_message(payload)) continue;
    std::optional<ControllerEvent> ev;
    if (auto* audio = std::get_if<protocol::AudioState>(&payload)) {
      ev = ControllerEvent{ControllerEvent::PeerMic{audio->mic_on}};
    } else if (auto* rec = std::get_if<protocol::Recording>(&payload)) {
      if (recordings) recordings->on_message(*rec);
      continue;
    } else if (auto* clip = std::get_if<protocol::Clipboard>(&payload)) {
      // This branch ends in `continue`, so the lock is released before the co_await at the bottom
      // of the loop; a mutex must not be held across a suspension.
      std::lock_guard lock(clipboard->mu);
      if (clipboard->sync) clipboard->sync->on_remote(*clip);
      continue;
    } else if (auto* c = std::get_if<protocol::Control>(&payload);
               c && c->known_kind() == protocol::ControlKind::FileAccess) {
      // The file service learns the new permission before the event goes out, so whoever reacts to
      // the event already finds it in force.
      files.set_allowed(c->value != 0);
      ev = ControllerEvent{ControllerEvent::FileAccess{c->value != 0}};
    } else {
      ev = ControllerEvent{ControllerEvent::Received{std::move(payload)}};
    }
    if (!co_await events.send(std::move(*ev))) break;
  }
  // Each way out of the loop leads here. Without it, pending listings would sit until their time
  // limit instead of failing at once.
  listings->end();
}

// Turns the picture stream into Video events and, when the stream ends, sends the Closed event.
// Three results are told apart: an error, a clean end (an empty packet) and a packet.
Task<void> video_reader(std::unique_ptr<transport::RecvStream> stream,
                        std::shared_ptr<Connection> connection, EventSender events,
                        std::shared_ptr<Flags> flags, std::shared_ptr<Recordings> recordings) {
  for (;;) {
    auto packet = co_await transport::read_video_packet(*stream);
    if (!packet) {
      // The read error's text is only a fallback; end_reason prefers what the connection knows
      // about its end.
      auto reason = end_reason(*connection, *flags, packet.error().to_string());
      ControllerEvent ev{ControllerEvent::Closed{std::move(reason)}};
      co_await events.send(std::move(ev));
      co_return;
    }
    if (!*packet) {
      ControllerEvent ev{ControllerEvent::Closed{}};
      co_await events.send(std::move(ev));
      co_return;
    }
    // A local recording takes the host's picture as it arrives.
    if (recordings)
      recordings->video((*packet)->data, (*packet)->width, (*packet)->height, (*packet)->keyframe);
    // Moves the packet's data away, so this has to come after the recording has read it.
    ControllerEvent ev{ControllerEvent::Video{std::move(**packet)}};
    if (!co_await events.send(std::move(ev))) co_return;
  }
}

// Sorts the host's incoming one-way streams: the first video stream gets a reader of its own, the
// others that are not video go to the file service. The loop runs until the connection yields no
// more streams.
Task<void> stream_acceptor(std::shared_ptr<Connection> connection, EventSender events,
                           FileService files, std::shared_ptr<Flags> flags,
                           std::shared_ptr<Recordings> recordings) {
  transport::StreamAcceptor acceptor(*connection);
  bool video = false;
  for (;;) {
    auto next = co_await acceptor.accept_stream();
    // One malformed stream costs only itself; the next one is still accepted.
    if (!next) {
      logger()->debug("bad stream: {}", next.error());
      continue;
    }
    if (!*next) break;
    auto uni = std::move(**next);
    if (uni.kind == transport::UniStream::Kind::Video) {
      if (video) continue;  // the first video stream stays the picture
      video = true;
      auto ex = co_await asio::this_coro::executor;
      // Runs as a separate task because the picture lasts as long as the session, and awaiting it
      // here would stop file streams from being accepted.
      spawn(ex, video_reader(std::move(uni.stream), connection, events, flags, recordings),
            "video");
    } else {
      files.receive(std::move(uni.stream));
    }
  }
  // With a video reader running, that reader reports Closed. This covers the session that ends
  // before any video stream arrived, which would otherwise end without an event.
  if (!video) {
    auto reason = end_reason(*connection, *flags, std::nullopt);
    ControllerEvent ev{ControllerEvent::Closed{std::move(reason)}};
    co_await events.send(std::move(ev));
  }
}

}  // namespace

// --- free functions --------------------------------------------------------------------------

std::optional<std::string> close_reason(const Connection& connection) {
  auto cause = connection.close_cause();
  // No cause means the connection is still up, which callers cannot tell from a normal end by this
  // result alone; end_reason asks close_cause() again for that.
  if (!cause) return std::nullopt;
  switch (cause->kind) {
    case transport::CloseCause::Kind::PeerClosed:
      if (cause->reason == kByeReason) return std::nullopt;
      // The reason is bytes chosen by the peer and need not be valid UTF-8, hence the lossy
      // conversion before it is used as text.
      return text::lossy_utf8(cause->reason);
    case transport::CloseCause::Kind::TimedOut:
      return std::string("connection timed out");
    case transport::CloseCause::Kind::LocalClosed:
      return std::nullopt;
    case transport::CloseCause::Kind::TransportError:
      return cause->reason.empty() ? cause->to_string() : cause->reason;
  }
  return std::nullopt;
}

Error refusal_error(std::string reason) {
  // A wrong password gets its own error kind, so callers can recognise it without comparing texts.
  // The comparison has to precede the move of `reason`.
  if (reason == host::kWrongPassword) return Error(kWrongPasswordKind, std::move(reason));
  return Error(std::move(reason));
}

// Spells text as presses and releases by physical key code, assuming a US layout, for hosts that
// do not take text input. It works byte by byte on ASCII: any character without an entry here,
// including each byte of a multi-byte UTF-8 character, produces no stroke.
std::vector<protocol::KeyEvent> text_as_key_strokes(std::string_view text) {
  // Position links this to kPunctCodes: ';' is at index 5, and kPunctCodes[5] is "Semicolon".
  // Adding a character means adding its code at the same index.
  static constexpr std::string_view kPunct = "',-./;=[\\]";
  static constexpr std::array<std::string_view, 10> kPunctCodes = {
      "Quote", "Comma", "Minus", "Period", "Slash", "Semicolon", "Equal", "BracketLeft",
      "Backslash", "BracketRight"};
  // The shifted characters of the first seven kPunctCodes keys, in the same order: '?' is at index
  // 4, so it becomes Shift with "Slash".
  static constexpr std::string_view kShiftPunct = "\"<_>?:+";
  static constexpr std::string_view kShiftDigits = "!@#$%&*()";
  // The digit key under each kShiftDigits character. It skips 6, since '^' is not in the list: '&'
  // is at index 5 and gives '7'.
  static constexpr std::string_view kShiftDigitOf = "123457890";

  std::vector<protocol::KeyEvent> out;
  // Appends one complete stroke. 'A' becomes ShiftLeft down, KeyA down, KeyA up, ShiftLeft up; 'a'
  // needs only the middle two. Shift has to enclose the key, or the host would see the unshifted
  // character.
  auto press = [&out](std::string code, bool shift) {
    if (shift) out.push_back({"ShiftLeft", true, 0});
    out.push_back({code, true, 0});
    out.push_back({code, false, 0});
    if (shift) out.push_back({"ShiftLeft", false, 0});
  };
  for (char c : text) {
    if (c >= 'a' && c <= 'z') {
      press(std::string("Key") + static_cast<char>(c - 'a' + 'A'), false);
    } else if (c >= 'A' && c <= 'Z') {
      press(std::string("Key") + c, true);
    } else if (c >= '0' && c <= '9') {
      press(std::string("Digit") + c, false);
    } else if (c == '\t') {
      press("Tab", false);
    } else if (c == '\n') {
      press("Enter", false);
    } else if (c == ' ') {
      press("Space", false);
    } else if (auto i = kPunct.find(c); i != std::string_view::npos) {
      press(std::string(kPunctCodes[i]), false);
    } else if (auto j = kShiftPunct.find(c); j != std::string_view::npos) {
      press(std::string(kPunctCodes[j]), true);
    } else if (auto k = kShiftDigits.find(c); k != std::string_view::npos) {
      press(std::string("Digit") + kShiftDigitOf[k], true);
    }
  }
  return out;
}

// --- the session -----------------------------------------------------------------------------

struct ControllerSession::State {
  protocol::Hello peer;
  protocol::DisplayInfo display;
  std::optional<transport::Node> node;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<PayloadQueue> outgoing;
  // Optional only because it is built after the outgoing queue. begin_session fills it before a
  // ControllerSession exists, so later code dereferences it without a check.
  std::optional<FileService> files;
  EventSender events;
  std::shared_ptr<Listings> listings = std::make_shared<Listings>();
  std::shared_ptr<Flags> flags = std::make_shared<Flags>();
  // Source of listing ids. fetch_add gives concurrent list_dir calls different ids: 1, 2, 3 and so
  // on.
  std::atomic<std::uint64_t> next_request{1};
  Route route;
  Options options;
  asio::strand<asio::any_io_executor> strand;
  AudioTap tap;
  std::shared_ptr<Recordings> recordings;  // none for hosts below version 6
  // Guards `voice` alone. Users copy or move the pointer out and work on the voice after
  // unlocking.
  std::mutex voice_mu;
  std::shared_ptr<Voice> voice;
  std::shared_ptr<ClipboardSlot> clipboard = std::make_shared<ClipboardSlot>();
  // Set once by close_state, whose exchange decides which caller does the closing.
  std::atomic<bool> closed{false};
  // What this side holds down on the host, and whether its repeats are running. Input goes out
  // under the lock, so a repeat never overtakes a release sent after it was taken.
  std::mutex held_mu;
  protocol::HeldInput held;
  // True from the moment a repeat task is about to start until it decides to stop; both changes
  // happen under held_mu, so at most one such task runs.
  bool repeating = false;

  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
};

namespace {

// Shuts the session down, with the connection last, because the earlier steps may still use it.
// Both close() and the destructor come here.
Task<void> close_state(std::shared_ptr<ControllerSession::State> s) {
  // Only the first caller goes on. A second one returns at once, without waiting for the first to
  // finish.
  if (s->closed.exchange(true)) co_return;
  s->flags->closing = true;
  if (s->recordings) co_await s->recordings->shutdown();
  // The voice is moved out under the lock and released after it, so its destruction never runs
  // with voice_mu held. The clipboard below is handled the same way.
  std::shared_ptr<Voice> voice;
  {
    std::lock_guard lock(s->voice_mu);
    voice = std::move(s->voice);
  }
  if (voice) (void)voice->set_mic(false);
  voice.reset();
  std::unique_ptr<ClipboardSync> clipboard;
  {
    std::lock_guard lock(s->clipboard->mu);
    clipboard = std::move(s->clipboard->sync);
  }
  clipboard.reset();
  s->files->shutdown();
  s->outgoing->send(
      protocol::Control{static_cast<std::int32_t>(protocol::ControlKind::Disconnect), 0});
  // The agreed reason marks an orderly end: close_reason reports no error text for a peer that
  // closed with it.
  s->connection->close(0, kByeReason);
}

}  // namespace

ControllerSession::ControllerSession(std::shared_ptr<State> state) : s_(std::move(state)) {}

ControllerSession::~ControllerSession() {
  // A session object that has been moved from holds no state and has nothing to close.
  if (!s_) return;
  // A destructor cannot await, so the closing runs as a task. It holds its own reference to the
  // state, which therefore outlives this object.
  if (!s_->closed.load()) spawn(s_->strand, close_state(s_), "close");
  // The writer may still deliver what is queued, the Disconnect above included.
  s_->outgoing->close();
}

const protocol::Hello& ControllerSession::peer() const { return s_->peer; }
const protocol::DisplayInfo& ControllerSession::display() const { return s_->display; }
const Route& ControllerSession::route() const { return s_->route; }
const FileService& ControllerSession::files() const { return *s_->files; }
Connection& ControllerSession::connection() const { return *s_->connection; }

namespace {

// Notes a press or release; true when the payload changes what is held.
bool note_held(protocol::HeldInput& held, const Payload& payload) {
  if (auto* k = std::get_if<protocol::KeyEvent>(&payload)) {
    // Erasing before adding keeps each key at most once, even when the keyboard repeats its press.
    // KeyA down, down, up leaves [KeyA], [KeyA], [].
    std::erase(held.keys, k->code);
    if (k->down) held.keys.push_back(k->code);
    return true;
  }
  if (auto* m = std::get_if<protocol::MouseEvent>(&payload)) {
    const auto kind = m->known_kind();
    // Only Down and Up alter the held buttons; other mouse events, such as movement, leave the
    // repeats alone.
    if (kind != protocol::MouseEventKind::Down && kind != protocol::MouseEventKind::Up) return false;
    std::erase(held.buttons, m->button);
    if (kind == protocol::MouseEventKind::Down) held.buttons.push_back(m->button);
    return true;
  }
  return false;
}

bool holds(const protocol::HeldInput& held) { return !held.keys.empty() || !held.buttons.empty(); }

// While anything is held, the host hears what every kHeldRepeat, so it can tell a controller that
// is gone from one that is slow.
Task<void> repeat_held(std::shared_ptr<ControllerSession::State> s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kHeldRepeat);
    // as_tuple delivers a timer error as a value instead of an exception; the value is ignored,
    // and the check below decides whether to go on.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(s->held_mu);
    // The flag is cleared under the same lock as the check. A press in send() thus either comes
    // first and keeps this task going, or comes later, sees `repeating` false and starts a new
    // one.
    if (s->closed.load() || !holds(s->held)) {
      s->repeating = false;
      co_return;
    }
    // Sends the full set and not a change, so each repeat stands by itself.
    s->outgoing->send(Payload{s->held});
  }
}

}  // namespace

void ControllerSession::send(Payload payload) const {
  if (auto* text = std::get_if<protocol::TextInput>(&payload);
      text && s_->peer.protocol_version < kTextInputVersion) {
    // Each stroke is let go of at once: nothing of it stays held.
    for (auto& key : text_as_key_strokes(text->text)) s_->outgoing->send(Payload{std::move(key)});
    return;
  }
  // Held from noting the input to queueing it, so the order in the queue matches the order in
  // which `held` changed.
  std::lock_guard lock(s_->held_mu);
  // Without control permission the payload is still queued, but nothing is noted as held and no
  // repeats start. The noting must come before the next line moves the payload away.
  const bool changed = s_->display.control_allowed && note_held(s_->held, payload);
  s_->outgoing->send(std::move(payload));
  // The first press starts the repeats, and the host knows at once that it will hear them.
  if (changed && holds(s_->held) && !s_->repeating) {
    s_->repeating = true;
    s_->outgoing->send(Payload{s_->held});
    spawn(s_->strand, repeat_held(s_), "held");
  }
}

void ControllerSession::control(protocol::ControlKind kind, std::uint32_t value) const {
  send(protocol::Control{static_cast<std::int32_t>(kind), value});
}

Status ControllerSession::action(protocol::HostActionKind kind) const {
  // View-only is checked before the version, so a viewer is not told to update the host for
  // something that would still be refused.
  if (!s_->display.control_allowed) return fail(std::string(kViewOnly));
  if (s_->peer.protocol_version < kActionVersion) return fail(std::string(kActionNeedsUpdate));
  send(protocol::HostAction{static_cast<std::int32_t>(kind)});
  return {};
}

Status ControllerSession::send_chat(std::string_view text) const {
  if (s_->peer.protocol_version < kChatVersion) return fail(std::string(kChatNeedsUpdate));
  // Text beyond kMaxChatChars characters is cut off without an error.
  send(protocol::ChatMessage{std::string(tervalon::text::first_chars(text, kMaxChatChars)), now_ms()});
  return {};
}

// Asks the host for a folder and waits for the answer with the same request id, which
// control_reader passes on through Listings::answer. It fails with kSessionEnded when the reader
// has stopped or stops meanwhile, and with kListingNoAnswer after list_limit.
Task<Result<protocol::DirListing>> ControllerSession::list_dir(std::string path) const {
  // Keeps the state alive over the wait; after that wait the code no longer touches `this`.
  auto s = s_;
  const auto id = s->next_request.fetch_add(1);
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<OneShot>(ex, 1);
  {
    std::lock_guard lock(s->listings->mu);
    if (s->listings->reader_gone) co_return fail(std::string(kSessionEnded));
    // Registered before the request is sent below; otherwise a quick answer would find no waiter
    // and be dropped.
    s->listings->waiting[id] = ch;
  }
  // However the wait ends (answer, limit, the session's end or the caller's cancellation), its
  // waiter goes with it, so an abandoned listing leaves nothing behind.
  struct Waiter {
    std::shared_ptr<Listings> listings;
    std::uint64_t id;
    std::shared_ptr<OneShot> ch;
    ~Waiter() { listings->drop(id, ch); }
  } waiter{s->listings, id, ch};
  send(protocol::ListDir{id, std::move(path)});

  // The channel is passed as a parameter and not captured, so it lives in the coroutine's own
  // frame and does not depend on the lambda object.
  auto receive = [](std::shared_ptr<OneShot> ch) -> Task<Result<protocol::DirListing>> {
    auto [ec, listing] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(std::string(kSessionEnded));
    co_return std::move(listing);
  };
  auto answer = co_await async::with_timeout(receive(ch), s->options.list_limit);
  // An outcome that came in time is returned as it is, including the kSessionEnded failure; only
  // an empty result means the limit ran out.
  if (answer) co_return std::move(*answer);
  co_return fail(std::string(kListingNoAnswer));
}

std::size_t ControllerSession::pending_listings() const {
  std::lock_guard lock(s_->listings->mu);
  return s_->listings->waiting.size();
}

std::uint64_t ControllerSession::download(std::string path) const {
  // The id is made on this side, so the caller has it at once and can pass it to cancel_transfer
  // before the host has reacted.
  const auto id = files::new_transfer_id();
  send(protocol::FileRequest{id, std::move(path)});
  return id;
}

// Expands the chosen files and folders, then starts one transfer per file and returns the id and
// file name of each. The uploads themselves go on after it returns.
Task<Result<std::vector<std::pair<std::uint64_t, std::string>>>> ControllerSession::upload_paths(
    std::vector<std::filesystem::path> paths) const {
  auto s = s_;
  // A large folder takes long to walk: never on the caller's thread. Only references cross to
  // the pool (see run_blocking); this frame outlives the walk.
  const std::vector<std::filesystem::path>& chosen = paths;
  auto walk = [&chosen] {
    return files::expand_paths(chosen, kMaxUploadFiles, files::kNoByteLimit);
  };
  auto walked = async::run_blocking(*s->options.runtime.blocking, walk);
  auto selection = co_await std::move(walked);
  // Checked before the first transfer starts, so a selection that is too large sends nothing at
  // all.
  if (!selection) co_return fail("Too many files at once (max {})", kMaxUploadFiles);
  std::vector<std::pair<std::uint64_t, std::string>> started;
  started.reserve(selection->size());
  for (auto& f : *selection) {
    const auto id = files::new_transfer_id();
    auto name = files::path_text(f.path.filename());
    s->files->send_path_in_group(id, f.path, 0, f.folder);
    started.emplace_back(id, std::move(name));
  }
  co_return started;
}

void ControllerSession::cancel_transfer(std::uint64_t id) const { s_->files->cancel(id); }

void ControllerSession::start_voice(std::shared_ptr<AudioDevices> devices) const {
  if (s_->peer.protocol_version < kVoiceVersion || s_->closed.load()) return;
  auto voice = Voice::create_with_tap(s_->connection, std::move(devices), s_->tap,
                                      Runtime{s_->strand, s_->options.runtime.blocking});
  // Declared outside the locked block, so the replaced voice is released only after voice_mu is
  // free.
  std::shared_ptr<Voice> previous;
  {
    std::lock_guard lock(s_->voice_mu);
    previous = std::exchange(s_->voice, std::move(voice));
  }
}

Status ControllerSession::set_mic(bool on) const {
  std::shared_ptr<Voice> voice;
  {
    std::lock_guard lock(s_->voice_mu);
    voice = s_->voice;
  }
  // No voice exists when the host is too old for it, because start_voice then returns without
  // creating one.
  if (!voice) return fail(std::string(kVoiceNeedsUpdate));
  auto r = voice->set_mic(on);
  if (!r) return r;
  // The host hears of the change only after the microphone has really switched; on failure the
  // function has already returned.
  send(protocol::AudioState{on});
  return {};
}

Task<void> ControllerSession::start_clipboard(ClipboardFactory factory) const {
  auto s = s_;
  // View-only sessions, older hosts and closed sessions get no clipboard, and the caller is not
  // told.
  if (!s->display.control_allowed || s->peer.protocol_version < kClipboardVersion ||
      s->closed.load())
    co_return;
  // Clipboard notes come from the clipboard thread: they never wait for room.
  auto note = [events = s->events](ClipboardNote n) {
    events.try_send(ControllerEvent{ControllerEvent::Clipboard{std::move(n)}});
  };
  ClipboardSync::Options o{std::move(factory),
                           s->outgoing,
                           *s->files,
                           std::move(note),
                           s->peer.protocol_version >= kClipboardFoldersVersion,
                           false,
                           Runtime{s->strand, s->options.runtime.blocking},
                           s->options.clipboard_timing};
  auto sync = co_await ClipboardSync::start(std::move(o));
  if (!sync) co_return;
  std::unique_ptr<ClipboardSync> previous;
  {
    // close_state sets `closed` before it takes this lock. So either the check below sees the
    // close, or close_state finds the new sync here and removes it; none is left running after the
    // session.
    std::lock_guard lock(s->clipboard->mu);
    // A session closed meanwhile keeps no clipboard.
    if (s->closed.load()) previous = std::move(sync);
    else previous = std::exchange(s->clipboard->sync, std::move(sync));
  }
}

bool ControllerSession::clipboard_running() const {
  std::lock_guard lock(s_->clipboard->mu);
  return s_->clipboard->sync != nullptr;
}

Result<std::uint64_t> ControllerSession::record_request(bool save_here) const {
  // begin_session creates `recordings` only for hosts that support it, so null stands for a host
  // that is too old.
  if (!s_->recordings) return fail(std::string(kRecordingNeedsUpdate));
  return s_->recordings->request(save_here);
}

void ControllerSession::record_respond(std::uint64_t id, bool accept) const {
  if (s_->recordings) s_->recordings->respond(id, accept);
}

Task<void> ControllerSession::record_stop() const {
  // The copy in this frame keeps the object alive while the stop is awaited.
  auto recordings = s_->recordings;
  if (recordings) co_await recordings->stop();
}

// On the strand, so the writer cannot put the Disconnect on the wire between queueing it and
// the local close: a host that answers it first would make the close look like the peer's.
Task<void> ControllerSession::close() const {
  auto s = s_;
  auto op = close_state(s);
  // Waits until the closing has run to its end on the strand, whichever executor the caller is on.
  co_await asio::co_spawn(s->strand, std::move(op), asio::use_awaitable);
}

// --- starting ---------------------------------------------------------------------------------

Started begin_session(std::shared_ptr<Connection> connection, std::optional<transport::Node> node,
                      protocol::Hello peer, protocol::DisplayInfo display,
                      transport::ControlStream control, Route route, Options options) {
  // One strand for the session's tasks: they never run at the same time as each other, though they
  // interleave at each co_await. Calls from other threads still need the mutexes in State.
  auto strand = asio::make_strand(options.runtime.executor);
  auto state = std::make_shared<ControllerSession::State>(strand);
  state->peer = std::move(peer);
  state->display = std::move(display);
  state->node = std::move(node);
  state->connection = connection;
  state->route = route;

  auto [events_tx, events_rx] = ControllerEvents::create(kEventQueueSize);
  state->events = events_tx;

  state->outgoing = PayloadQueue::create(strand);
  spawn(strand, writer_task(std::move(control.sender), state->outgoing), "writer");

  // Unbounded because the file service's callback cannot wait for room; transfer_task does the
  // waiting instead.
  auto [transfer_tx, transfer_rx] = TransferQueue::create(TransferQueue::kUnbounded);
  spawn(strand, transfer_task(std::move(transfer_rx), events_tx), "transfer");

  auto on_transfer = [tx = std::move(transfer_tx)](TransferEvent ev) { tx.try_send(std::move(ev)); };
  Runtime runtime{strand, options.runtime.blocking};
  state->files.emplace(connection, state->outgoing, std::move(on_transfer),
                       options.download_dir.value_or(files::default_download_dir()), runtime,
                       options.file_timing);

  // Must come before the readers are spawned below: they receive a copy of this pointer and would
  // not see one set later.
  if (state->peer.protocol_version >= kRecordingVersion) {
    Recordings::Options ro;
    ro.is_host = false;
    ro.tx = state->outgoing;
    // Recording reports come from device threads: they never wait for room.
    ro.on_event = [events = events_tx](RecordingEvent ev) {
      events.try_send(ControllerEvent{ControllerEvent::Recording{std::move(ev)}});
    };
    ro.tap = state->tap;
    ro.peer_name = state->peer.device_name;
    ro.folder = options.recordings_dir.value_or(recording::default_recordings_dir());
    // Holds the queue weakly, so this callback does not keep it alive by itself; once the queue is
    // gone, a keyframe request does nothing.
    ro.request_keyframe = [out = std::weak_ptr<PayloadQueue>(state->outgoing)] {
      if (auto q = out.lock())
        q->send(protocol::Control{static_cast<std::int32_t>(protocol::ControlKind::RequestKeyframe), 0});
    };
    ro.runtime = runtime;
    ro.spawn = options.recording_threads;
    state->recordings = Recordings::create(std::move(ro));
  }

  spawn(strand,
        control_reader(std::move(control.receiver), events_tx, *state->files, state->listings,
                       state->recordings, state->clipboard),
        "control");
  spawn(strand,
        stream_acceptor(connection, events_tx, *state->files, state->flags, state->recordings),
        "streams");
  // Moved last, since the steps above still read from `options`. It has to be in place before the
  // session is handed out, because list_dir and others take their limits from it.
  state->options = std::move(options);
  return Started{std::make_shared<ControllerSession>(std::move(state)), std::move(events_rx)};
}

}  // namespace tervalon::session::controller
