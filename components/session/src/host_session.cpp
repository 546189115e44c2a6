/*
 * Runs one controller's session on the host, from admission to the close of its connection. handle
 * admits the controller, raises the sign-in limits and hands everything to a Session, whose run
 * goes through start, loop and finish in that order. Reader tasks, the capture pipeline and the
 * services put their work into queues that ring one shared Wake; the loop sleeps on it, takes one
 * item at a time and is what sends on the control stream. Video writes run beside the loop, one at
 * a time. Whatever ends the session sets end_, and finish then takes down the parts that start got
 * to create.
 */
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include "tervalon/base/log.h"
#include "host_admission.h"
#include "tervalon/session/controller.h"
#include "tervalon/services/files.h"
#include "tervalon/session/host.h"
#include "tervalon/base/async.h"
#include "tervalon/transport/control.h"
#include "tervalon/transport/stream_types.h"
#include "tervalon/base/text.h"

namespace tervalon::session::host {

namespace {

using transport::Connection;
using transport::ControlStream;

// Bounds the controller's messages that wait for the loop. control_reader awaits its place in the
// box before it reads on, so a flood of messages does not pile up in memory.
constexpr std::size_t kIncomingMessages = 64;
constexpr std::size_t kMaxTextChars = 4096;
using controller::kMaxChatChars;
// About 30 pointer updates a second at most.
constexpr std::chrono::milliseconds kCursorTick{33};

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(tervalon::text::first_chars(text, n));
}

bool blank(std::string_view text) {
  for (char32_t c : tervalon::text::decode_lossy(text))
    if (!tervalon::text::is_white_space(c)) return false;
  return true;
}

// Converts towards zero and clamps at the ends of the range, because casting a double that does
// not fit is undefined behaviour. 1000.9 gives 1000, and 1e300 gives the largest int32.
std::int32_t saturate_i32(double v) {
  // NaN compares false with everything, so it would pass both range tests below and reach the
  // cast.
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Turns a clipboard note into the line shown to the host's user. The last std::get counts on
// Remote being the one alternative left; a new kind of note without its own branch would throw
// std::bad_variant_access there.
std::string note_text(const ClipboardNote& note) {
  if (auto* s = std::get_if<ClipboardNote::Sending>(&note.value)) {
    std::string names;
    for (const auto& n : s->names) {
      if (!names.empty()) names += ", ";
      names += n;
    }
    return fmt::format("Copied files sent: {}", names);
  }
  if (auto* r = std::get_if<ClipboardNote::Ready>(&note.value))
    return fmt::format("{} copied item(s) ready to paste here", r->count);
  if (auto* p = std::get_if<ClipboardNote::Problem>(&note.value)) return p->text;
  return std::get<ClipboardNote::Remote>(note.value).text;
}

// ---- helper tasks
// --------------------------------------------------------------------------------

using MessageBox = Queue<protocol::Message>;

// Feeds the controller's messages to the loop. A read error and the end of the stream are treated
// alike: the task ends, the box closes, and the loop ends once it finds the box drained.
Task<void> control_reader(transport::MsgReceiver rx, std::shared_ptr<MessageBox> box) {
  // A destructor does the closing, so the box is closed on every way out, also when recv throws or
  // the coroutine is destroyed while suspended.
  struct Close {
    std::shared_ptr<MessageBox> box;
    ~Close() { box->close(); }
  } closer{box};
  for (;;) {
    auto next = co_await rx.recv();
    if (!next || !*next) co_return;
    protocol::Message msg = std::move(**next);
    if (!co_await box->send(std::move(msg))) co_return;
  }
}

// Moves what the services want sent into a queue that rings the loop's Wake, so the loop stays the
// one place that writes to the control stream. Closing the first queue ends this task and closes
// the second.
Task<void> forward_outgoing(std::shared_ptr<PayloadQueue> from,
                            std::shared_ptr<Queue<protocol::Payload>> to) {
  for (;;) {
    auto p = co_await from->recv();
    if (!p) {
      to->close();
      co_return;
    }
    to->push(std::move(*p));
  }
}

// Turns the end of the connection into a flag the loop can poll. The flag is set before the ring,
// so a loop woken by it finds the flag already up.
Task<void> watch_close(std::shared_ptr<Connection> conn, std::shared_ptr<std::atomic<bool>> closed,
                       std::shared_ptr<Wake> wake) {
  co_await conn->closed();
  closed->store(true);
  wake->ring();
}

// Hands the controller's incoming one-way streams to the file service. The task holds its own
// handle on the service and shares the stop flag, so it needs nothing from the Session object.
Task<void> accept_streams(std::shared_ptr<Connection> conn, FileService files,
                          std::shared_ptr<std::atomic<bool>> stopped) {
  auto log = log::get("host");
  transport::StreamAcceptor acceptor(*conn);
  for (;;) {
    auto next = co_await acceptor.accept_stream();
    // One malformed stream is skipped and the next one awaited; an empty result, by contrast,
    // means there are no more streams and ends the task.
    if (!next) {
      log->debug("bad stream: {}", next.error().to_string());
      continue;
    }
    // The flag is read after the wait, so a stream that arrives once finish has set it is dropped
    // instead of starting a transfer.
    if (!*next || stopped->load()) co_return;
    auto& uni = **next;
    if (uni.kind == transport::UniStream::Kind::Video) continue;  // not ours to read
    if (files.allowed())
      files.receive(std::move(uni.stream));
    else
      files.reject(std::move(uni.stream), std::string(kViewOnly));
  }
}

// The video stream, written beside the loop: a controller that stops reading video (a frozen
// window, a small receive window) then holds up only the capture thread, through its queue of
// one, and never the loop's commands, messages or end.
struct VideoOut {
  VideoOut(transport::VideoSender s, std::shared_ptr<Wake> w)
      : sender(std::move(s)), wake(std::move(w)) {}
  transport::VideoSender sender;
  std::shared_ptr<Wake> wake;  // rung when a write is over
  std::mutex mu;
  // Set by the loop before it starts a write and cleared by write_video. While it is set the loop
  // takes no pipeline event, so the sender has one user at a time.
  bool busy = false;
  // Left by a failed write for the loop, which looks at it before it looks at busy.
  std::optional<Error> failure;
};

// Writes one frame and reports back. The packet is taken by value because the loop has moved on by
// the time the write runs.
Task<void> write_video(std::shared_ptr<VideoOut> out, transport::VideoPacket packet) {
  auto op = out->sender.send(packet);
  auto written = co_await std::move(op);
  {
    // The failure and the end of busy become visible together, so the loop cannot see an idle
    // sender without also seeing that its last write failed. The lock is released before the ring.
    std::lock_guard lock(out->mu);
    if (!written) out->failure = std::move(written.error());
    out->busy = false;
  }
  out->wake->ring();
}

// ---- the admitted session ----------------------------------------------------------------------

class Session {
 public:
  // Members are initialised in the order of their declaration, whatever the order here. version_
  // reads hello_, so hello_ must stay declared before it.
  Session(std::shared_ptr<Connection> conn, std::shared_ptr<const HostOptions> options,
          std::shared_ptr<SessionTable> table, Admitted admitted, Endpoint addr, bool control,
          std::shared_ptr<void> desktop)
      : desktop_(std::move(desktop)),
        conn_(std::move(conn)),
        o_(std::move(options)),
        table_(std::move(table)),
        tx_(std::move(admitted.control.sender)),
        rx_(std::move(admitted.control.receiver)),
        hello_(std::move(admitted.hello)),
        addr_(addr),
        control_(control),
        version_(hello_.protocol_version),
        log_(log::get("host")),
        rng_(std::random_device{}()) {}

  ~Session() {
    // A session dropped without its end steps (the runtime went away) still stops its threads.
    if (pipeline_) pipeline_->stop.store(true);
    if (events_) events_->close_consumer();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // finish runs even when start gave up halfway. That is why finish tests each member that start
  // creates before using it.
  Task<Status> run() {
    auto ex = co_await asio::this_coro::executor;
    wake_ = std::make_shared<Wake>(ex);
    Status result = co_await start(ex);
    if (result) result = co_await loop();
    co_await finish();
    co_return result;
  }

 private:
  // ---- the start ----

  Task<Status> start(asio::any_io_executor ex) {
    id_ = NEXT_SESSION.fetch_add(1);
    // The queue enters the table before the Connected event goes out, so a handler of that event
    // can already find the session by its id and send it commands.
    commands_ = std::make_shared<Queue<SessionCmd>>(wake_);
    {
      std::lock_guard lock(table_->mu);
      table_->sessions[id_] = commands_;
    }
    // From here on finish removes the table entry and reports Disconnected, so a start that fails
    // further down still gives Connected its counterpart.
    in_table_ = true;
    o_->on_event(event::Connected{hello_, addr_, id_, control_});

    auto displays = display_info(o_->test_pattern);
    displays.info.control_allowed = control_;
    bounds_ = std::move(displays.bounds);
    pipeline_ = std::make_shared<pipeline::PipelineControl>(displays.info.active_display);
    {
      // Sent while no other part of the session exists that could send, so the display list goes
      // ahead of every notice, file message or cursor position.
      auto send = tx_.send_payload(std::move(displays.info));
      auto sent = co_await std::move(send);
      if (!sent) co_return sent;
    }

    events_ = pipeline::make_event_queue(wake_);
    if (auto s = pipeline::spawn(o_->test_pattern, pipeline_, events_, o_->pipeline_seams); !s) {
      events_->close();
      co_return s;
    }

    // The receiver moves into the reader task here; from now on the loop sees the controller's
    // messages only through this box.
    incoming_ = std::make_shared<MessageBox>(wake_, kIncomingMessages);
    spawn(ex, control_reader(std::move(rx_), incoming_), "control reader");

    notices_ = std::make_shared<input::Problems>(wake_);
    // A view-only session gets no input handle. on_message tests for it, so mouse, key and text
    // events of such a controller reach no injector.
    if (o_->injector_factory && control_) {
      auto relay = input::spawn(o_->injector_factory, notices_, o_->input_seams);
      if (!relay) co_return std::unexpected(std::move(relay.error()));
      input_.emplace(std::move(*relay));
    }

    outgoing_ = PayloadQueue::create(ex);
    to_send_ = std::make_shared<Queue<protocol::Payload>>(wake_);
    spawn(ex, forward_outgoing(outgoing_, to_send_), "outgoing");

    // The callbacks below capture copies of the handler and the id instead of this, so they stay
    // valid if a service calls them from another thread or after the session object is gone.
    auto on_event = o_->on_event;
    const auto id = id_;
    files_.emplace(
        conn_, outgoing_,
        [on_event, id](TransferEvent ev) {
          on_event(event::Transfer{std::move(ev), id});
        },
        o_->download_dir ? *o_->download_dir : files::default_download_dir(), o_->runtime);
    // File access starts out equal to control. SetFileAccess can change it later, but not grant it
    // to a view-only controller.
    files_->set_allowed(control_);

    // Needs control, a controller that knows the clipboard messages and a clipboard to work on.
    // Otherwise clipboard_ stays null and incoming clipboard messages are ignored.
    if (control_ && version_ >= controller::kClipboardVersion && o_->clipboard_factory) {
      ClipboardSync::Options co{.factory = o_->clipboard_factory,
                                .tx = outgoing_,
                                .files = files_->clone(),
                                .note =
                                    [on_event, id](ClipboardNote note) {
                                      on_event(event::Activity{note_text(note), id});
                                    },
                                .peer_folders = version_ >= controller::kClipboardFoldersVersion,
                                .relay_notes = true,
                                .runtime = o_->runtime,
                                .timing = o_->clipboard_timing};
      auto op = ClipboardSync::start(co);
      clipboard_ = co_await std::move(op);
    }
    if (o_->audio_devices && version_ >= controller::kVoiceVersion)
      voice_ = Voice::create(conn_, o_->audio_devices, o_->runtime);
    // Comes after the voice part, because a recording takes its sound from the voice's tap;
    // without voice it gets an empty one.
    if (version_ >= controller::kRecordingVersion) {
      Recordings::Options ro;
      ro.is_host = true;
      ro.tx = outgoing_;
      ro.on_event = [on_event, id](RecordingEvent ev) {
        on_event(event::Recording{std::move(ev), id});
      };
      ro.tap = voice_ ? voice_->tap() : AudioTap{};
      ro.peer_name = hello_.device_name;
      ro.folder = o_->recordings_dir ? *o_->recordings_dir : recording::default_recordings_dir();
      // Holds the shared pipeline control, not the session, so a late request from a recording
      // thread still finds the flag it sets.
      ro.request_keyframe = [pc = pipeline_] { pc->keyframe_request.store(true); };
      ro.runtime = o_->runtime;
      ro.spawn = o_->recording_threads;
      recordings_ = Recordings::create(std::move(ro));
    }

    // Started only now, when files_ exists and has its access set, so the first incoming stream
    // already meets the right answer.
    spawn(ex, accept_streams(conn_, files_->clone(), streams_stopped_), "streams");

    closed_ = std::make_shared<std::atomic<bool>>(false);
    spawn(ex, watch_close(conn_, closed_, wake_), "close watcher");

    // The host reports pointer positions only while it shows a test pattern, and only to
    // controllers that know the message. With cursor_ false the loop needs no timer.
    cursor_ = o_->test_pattern.has_value() && version_ >= controller::kCursorVersion;
    next_tick_ = async::Clock::now() + kCursorTick;

    // The last step of the start that can fail. The loop locks video_ without testing for null, so
    // it may run only after this has succeeded.
    auto open = transport::VideoSender::open(*conn_);
    auto video = co_await std::move(open);
    if (!video) co_return std::unexpected(std::move(video.error()));
    video_ = std::make_shared<VideoOut>(std::move(*video), wake_);
    reason_ = std::string(kBye);
    co_return Status{};
  }

  // ---- the loop ----

  // What the loop serves, each round starting at a random one so that none starves the rest.
  enum class Branch { Video, CursorTick, Incoming, Notices, Outgoing, Commands, Closed };
  // Counted from the last enumerator: Closed is 6, which makes 7. A new branch has to go before
  // Closed, or it would not be polled.
  static constexpr int kBranches = static_cast<int>(Branch::Closed) + 1;

  // Each round handles at most one item and then draws a new starting branch. If first is 5, the
  // order is 5, 6, 0, 1, 2, 3, 4. The loop sleeps only after all seven had nothing to do.
  Task<Status> loop() {
    for (;;) {
      const int first = static_cast<int>(rng_() % kBranches);
      bool handled = false;
      for (int i = 0; i < kBranches && !handled && !end_; ++i) {
        auto branch = poll(static_cast<Branch>((first + i) % kBranches));
        handled = co_await std::move(branch);
      }
      if (end_) co_return std::move(loop_error_);
      if (handled) continue;
      if (cursor_) {
        using namespace asio::experimental::awaitable_operators;
        // Without the timer a due tick would wait for some unrelated ring. The deadline is
        // absolute, so one that has already passed fires at once, and whichever of the two waits
        // finishes first cancels the other.
        asio::steady_timer timer(co_await asio::this_coro::executor, next_tick_);
        auto tick = timer.async_wait(asio::use_awaitable);
        auto woken = wake_->wait();
        co_await (std::move(woken) || std::move(tick));
      } else {
        auto woken = wake_->wait();
        co_await std::move(woken);
      }
    }
  }

  void end(Status error = {}) {
    end_ = true;
    if (!error && loop_error_) return;
    loop_error_ = std::move(error);
  }

  // One branch: true when it had an item (or ended the loop).
  Task<bool> poll(Branch branch) {
    switch (branch) {
      case Branch::Video: {
        {
          // One frame in flight at a time; the next waits in the capture thread's queue.
          std::unique_lock lock(video_->mu);
          // Tested before busy, so no further frame goes to a sender whose last write failed; the
          // loop ends instead. The lock is dropped first, as nothing after it touches the shared
          // state.
          if (video_->failure) {
            Error failed = std::move(*video_->failure);
            video_->failure.reset();
            lock.unlock();
            end(std::unexpected(std::move(failed)));
            co_return true;
          }
          if (video_->busy) co_return false;
        }
        if (auto ev = events_->try_pop()) {
          co_await on_pipeline(std::move(*ev));
          co_return true;
        }
        // Reached only while no write is running, so a pipeline that has stopped ends the loop
        // after its last frame was written, not in the middle of it.
        if (events_->drained()) {
          end();
          co_return true;
        }
        co_return false;
      }
      case Branch::CursorTick: {
        if (!cursor_) co_return false;
        const auto now = async::Clock::now();
        if (now < next_tick_) co_return false;
        next_tick_ += kCursorTick;
        // Keeps the rhythm after a small delay but never runs a burst of late ticks. A tick due at
        // 100 ms and served at 110 puts the next at 133; served at 180, 133 has passed too, so the
        // next is at 213.
        if (next_tick_ <= now) next_tick_ = now + kCursorTick;  // missed ticks are skipped
        co_await on_cursor_tick();
        co_return true;
      }
      case Branch::Incoming: {
        if (auto m = incoming_->try_pop()) {
          co_await on_message(std::move(*m));
          co_return true;
        }
        // Asked after try_pop, so messages that were read before the control stream ended are not
        // what triggers this. An ended stream ends the session.
        if (incoming_->drained()) {
          end();
          co_return true;
        }
        co_return false;
      }
      case Branch::Notices: {
        if (auto text = notices_->try_pop()) {
          {
            auto op = send(protocol::Notice{std::move(*text), false, false});
            co_await std::move(op);
          }
          co_return true;
        }
        co_return false;
      }
      case Branch::Outgoing: {
        if (auto p = to_send_->try_pop()) {
          {
            auto op = send(std::move(*p));
            co_await std::move(op);
          }
          co_return true;
        }
        co_return false;
      }
      case Branch::Commands: {
        if (auto c = commands_->try_pop()) {
          co_await on_command(std::move(*c));
          co_return true;
        }
        co_return false;
      }
      case Branch::Closed:
        if (closed_->load()) {
          end();
          co_return true;
        }
        co_return false;
    }
    co_return false;
  }

  // Sends one payload; a failure ends the loop.
  Task<bool> send(protocol::Payload payload) {
    auto op = tx_.send_payload(std::move(payload));
    auto sent = co_await std::move(op);
    if (!sent) {
      end(std::unexpected(std::move(sent.error())));
      co_return false;
    }
    co_return true;
  }

  void activity(std::string text) { o_->on_event(event::Activity{std::move(text), id_}); }

  // ---- pipeline and cursor ----

  Task<void> on_pipeline(pipeline::PipelineEvent ev) {
    if (auto* frame = std::get_if<pipeline::EncodedFrame>(&ev)) {
      // The recording reads the frame before its data is moved into the packet below; the other
      // way round it would get an empty buffer.
      if (recordings_)
        recordings_->video(frame->data, frame->width, frame->height, frame->keyframe);
      transport::VideoPacket packet{frame->keyframe, frame->timestamp_us, frame->width,
                                    frame->height, std::move(frame->data)};
      // The next event is not taken before this write finished (a slow network slows capture),
      // but the loop serves everything else meanwhile.
      {
        // Set here and not in write_video, because the spawned task may start later than the next
        // round of the loop, which would then take a second frame.
        std::lock_guard lock(video_->mu);
        video_->busy = true;
      }
      auto ex = co_await asio::this_coro::executor;
      spawn(ex, write_video(video_, std::move(packet)), "video");
      co_return;
    }
    auto& err = std::get<pipeline::PipelineError>(ev);
    // A fatal error becomes the reason the connection is closed with. It does not end the loop
    // here; that happens when the event queue is found drained.
    if (err.fatal) reason_ = err.message;
    {
      auto op = send(protocol::Notice{err.message, err.fatal, false});
      co_await std::move(op);
    }
  }

  Task<void> on_cursor_tick() {
    // The display number comes from the controller and may name none that exists; no position is
    // sent then.
    if (!bounds_.contains(pipeline_->display.load())) co_return;
    // Before the first mouse event this gives the position 0, 0 and not visible. That is sent
    // once, since the empty last_cursor_ equals no key, and then held back as unchanged.
    const auto [x, y] = pointer_.value_or(std::pair<float, float>{0.0f, 0.0f});
    const bool visible = pointer_ && x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f;
    // Positions are compared in steps of 1/4000 of the display, so tiny movements send nothing.
    // 0.5 and 0.5001 both give 2000, while 0.5003 gives 2001 and is sent.
    const CursorKey key{saturate_i32(double(x) * 4000.0), saturate_i32(double(y) * 4000.0),
                        visible};
    if (last_cursor_ == key) co_return;
    last_cursor_ = key;
    {
      auto op = send(protocol::CursorPosition{x, y, visible});
      co_await std::move(op);
    }
  }

  // ---- messages ----

  Task<void> on_message(protocol::Message msg) {
    if (!msg.payload) co_return;
    auto& p = *msg.payload;
    if (auto* m = std::get_if<protocol::MouseEvent>(&p)) {
      // A position that is no number is dropped before anything uses or converts it.
      if (!std::isfinite(m->x) || !std::isfinite(m->y)) {
        log_->debug("mouse event without a finite position dropped");
        co_return;
      }
      // Kept even when there is no input handle, so the pointer shown on a test pattern also
      // follows a view-only controller.
      pointer_ = std::pair<float, float>{m->x, m->y};
      auto b = bounds_.find(pipeline_->display.load());
      if (b != bounds_.end() && input_) input_->mouse(b->second, *m);
    } else if (auto* k = std::get_if<protocol::KeyEvent>(&p)) {
      if (input_) input_->key(*k);
    } else if (auto* t = std::get_if<protocol::TextInput>(&p)) {
      // Cut to 4096 characters, so one message cannot keep the injector typing without end.
      if (input_) input_->text(first_chars(t->text, kMaxTextChars));
    } else if (auto* held = std::get_if<protocol::HeldInput>(&p)) {
      if (input_) input_->held(*held);
    } else if (auto* a = std::get_if<protocol::AudioState>(&p)) {
      if (voice_) voice_->set_partner_mic(a->mic_on);
      o_->on_event(event::PeerMic{a->mic_on, id_});
    } else if (auto* rec = std::get_if<protocol::Recording>(&p)) {
      if (recordings_) recordings_->on_message(*rec);
    } else if (auto* clip = std::get_if<protocol::Clipboard>(&p)) {
      if (clipboard_) clipboard_->on_remote(*clip);
    } else if (auto* c = std::get_if<protocol::ChatMessage>(&p)) {
      // The text is cut first and tested for blankness afterwards, so a message whose kept part is
      // only white space raises no event.
      auto text = first_chars(c->text, kMaxChatChars);
      if (!blank(text)) o_->on_event(event::Chat{std::move(text), id_});
    } else if (auto* l = std::get_if<protocol::ListDir>(&p)) {
      co_await on_list_dir(std::move(*l));
    } else if (auto* r = std::get_if<protocol::FileRequest>(&p)) {
      co_await on_file_request(std::move(*r));
    } else if (auto* ctl = std::get_if<protocol::Control>(&p)) {
      on_control(*ctl);
    } else if (auto* h = std::get_if<protocol::HostAction>(&p)) {
      co_await on_host_action(*h);
    } else if (std::holds_alternative<protocol::FileResult>(p) ||
               std::holds_alternative<protocol::FileCancel>(p)) {
      files_->on_message(p);
    } else {
      files_->on_message(p);
      log_->debug("unhandled message: {}", p);
    }
  }

  void on_control(const protocol::Control& c) {
    auto kind = c.known_kind();
    if (!kind) {
      // A number from a newer peer: never taken for another kind.
      log_->info("control of unknown kind {} ignored", c.kind);
      return;
    }
    switch (*kind) {
      case protocol::ControlKind::SwitchDisplay:
        // Stored as it came. The mouse and cursor code look the number up in bounds_ and do
        // nothing when it is not there.
        pipeline_->display.store(c.value);
        break;
      case protocol::ControlKind::SetQuality:
        pipeline_->quality.store(static_cast<std::int32_t>(c.value));
        break;
      case protocol::ControlKind::RequestKeyframe:
        pipeline_->keyframe_request.store(true);
        break;
      case protocol::ControlKind::Disconnect:
        end();
        break;
      // The host itself sends these three to the controller, so they mean nothing when they come
      // from it.
      case protocol::ControlKind::FileAccess:
      case protocol::ControlKind::PrivacyState:
      case protocol::ControlKind::AskingUser:
        break;
    }
  }

  Task<void> on_list_dir(protocol::ListDir req) {
    // The refusal carries the request's id and path, so the controller can match it to what it
    // asked for instead of waiting on.
    if (!files_->allowed()) {
      {
        auto op = send(protocol::DirListing{.request_id = req.request_id,
                                            .path = req.path,
                                            .parent = {},
                                            .entries = {},
                                            .error = std::string(kViewOnly)});
        co_await std::move(op);
      }
      co_return;
    }
    activity(req.path.empty() ? std::string("Browsing this computer's folders")
                              : fmt::format("Browsing {}", req.path));
    // Filled inside the try but sent outside it, so an exception from sending is not reported as a
    // folder that could not be listed.
    std::optional<protocol::DirListing> listing;
    try {
      auto op = files::list_dir_async(files::listing_workers(), req.request_id, req.path);
      listing.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
      end(fail("listing a folder failed: {}", e.what()));
      co_return;
    }
    {
      auto op = send(std::move(*listing));
      co_await std::move(op);
    }
  }

  Task<void> on_file_request(protocol::FileRequest req) {
    if (!files_->allowed()) {
      {
        auto op = send(protocol::FileResult{.transfer_id = req.transfer_id,
                                            .ok = false,
                                            .error = std::string(kViewOnly),
                                            .saved_as = {},
                                            .clipboard_group = 0});
        co_await std::move(op);
      }
      co_return;
    }
    activity(fmt::format("Downloading {}", req.path));
    files_->send_path(req.transfer_id, std::filesystem::path(req.path));
  }

  // Runs an action the controller asks for on the host. Every refusal is answered with a toast; an
  // exception from the action ends the loop instead. After a success the host's user gets an
  // activity line and the controller the action's own text.
  Task<void> on_host_action(const protocol::HostAction& action) {
    auto toast = [](std::string text) { return protocol::Notice{std::move(text), false, true}; };
    if (!control_) {
      {
        auto op = send(toast(std::string(kViewOnly)));
        co_await std::move(op);
      }
      co_return;
    }
    auto kind = action.known_kind();
    if (!kind) {
      // A number from a newer peer is refused, never run as another action.
      log_->info("remote action of unknown kind {} refused", action.kind);
      {
        auto op = send(toast(std::string(kCannotDoThat)));
        co_await std::move(op);
      }
      co_return;
    }
    if (!o_->on_action) {
      {
        auto op = send(toast(std::string(kCannotDoThat)));
        co_await std::move(op);
      }
      co_return;
    }
    // Both sides hold text for the controller: what to show after a success, or why the action
    // failed.
    std::expected<std::string, std::string> result;
    try {
      // Only references and plain values cross to the pool: g++ 12 destroys a coroutine's
      // by-value callable twice when it owns memory. This frame outlives the call.
      const ActionFn& act = o_->on_action;
      const std::uint64_t id = id_;
      const protocol::HostActionKind k = *kind;
      auto work = [&act, id, k] { return act(id, k); };
      auto op = async::run_blocking(*o_->runtime.blocking, work);
      result = co_await std::move(op);
    } catch (const std::exception& e) {
      end(fail("remote action failed: {}", e.what()));
      co_return;
    }
    if (!result) {
      {
        auto op = send(toast(std::move(result.error())));
        co_await std::move(op);
      }
      co_return;
    }
    const auto& name = hello_.device_name;
    switch (*kind) {
      case protocol::HostActionKind::SecureAttention:
        activity(fmt::format("{} opened the task manager", name));
        break;
      case protocol::HostActionKind::LockScreen:
        activity(fmt::format("{} locked the screen", name));
        break;
      case protocol::HostActionKind::Restart:
        activity(fmt::format("{} is restarting this computer", name));
        break;
      case protocol::HostActionKind::PrivacyOn:
      case protocol::HostActionKind::PrivacyOff: {
        const bool on = *kind == protocol::HostActionKind::PrivacyOn;
        activity(on ? fmt::format("{} turned on privacy mode", name)
                    : fmt::format("{} turned off privacy mode", name));
        // Noted before the controller is told. If that send fails, finish still sees the flag and
        // releases privacy mode.
        privacy_on_ = on;
        {
          auto op = send(protocol::Control{
              static_cast<std::int32_t>(protocol::ControlKind::PrivacyState), on ? 1u : 0u});
          if (!co_await std::move(op)) co_return;
        }
        break;
      }
    }
    {
      auto op = send(toast(std::move(*result)));
      co_await std::move(op);
    }
  }

  // ---- commands ----

  Task<void> on_command(SessionCmd c) {
    if (std::holds_alternative<cmd::Disconnect>(c)) {
      // finish passes this on as the close reason, so the controller learns that the host's user
      // ended the session.
      reason_ = std::string(kEndedByUser);
      end();
    } else if (auto* s = std::get_if<cmd::SendFiles>(&c)) {
      // Walking the selection may take long: it runs on the pool and is not awaited.
      asio::post(*o_->runtime.blocking, [files = files_->clone(), paths = std::move(s->paths),
                                         on_event = o_->on_event, id = id_] {
        auto sent = files.send_paths(paths);
        if (!sent) on_event(event::Activity{sent.error().to_string(), id});
      });
    } else if (auto* x = std::get_if<cmd::CancelTransfer>(&c)) {
      files_->cancel(x->id);
    } else if (auto* a = std::get_if<cmd::SetFileAccess>(&c)) {
      // A view-only controller stays without file access whatever the user chose. The controller
      // is told this result, not the user's choice.
      const bool allowed = a->allow && control_;
      files_->set_allowed(allowed);
      {
        auto op = send(protocol::Control{
            static_cast<std::int32_t>(protocol::ControlKind::FileAccess), allowed ? 1u : 0u});
        if (!co_await std::move(op)) co_return;
      }
      activity(allowed ? "You allowed file access" : "You blocked file access");
    } else if (auto* m = std::get_if<cmd::SetMic>(&c)) {
      if (!voice_) {
        m->reply.send(fail(std::string(controller::kVoiceNeedsUpdate)));
        co_return;
      }
      // The microphone is switched first and the controller told only if that worked. A failure
      // goes back in the reply, and no AudioState is sent.
      Status result = voice_->set_mic(m->on);
      if (result) {
        // A failed send ends the loop; the reply then goes unanswered.
        auto op = send(protocol::AudioState{m->on});
        if (!co_await std::move(op)) co_return;
      }
      m->reply.send(std::move(result));
    } else if (auto* r = std::get_if<cmd::RecordRequest>(&c)) {
      r->reply.send(recordings_ ? recordings_->request(r->save_here)
                                : Result<std::uint64_t>(fail(std::string(controller::kRecordingNeedsUpdate))));
    } else if (auto* rr = std::get_if<cmd::RecordRespond>(&c)) {
      if (recordings_) recordings_->respond(rr->id, rr->accept);
    } else if (std::holds_alternative<cmd::RecordStop>(c)) {
      if (recordings_) {
        auto op = recordings_->stop();
        co_await std::move(op);
      }
    } else if (auto* chat = std::get_if<cmd::SendChat>(&c)) {
      // An older controller would not know the message, so the text is dropped without an answer.
      if (version_ >= controller::kChatVersion) {
        auto op = send(protocol::ChatMessage{.text = first_chars(chat->text, kMaxChatChars),
                                             .sent_at_ms = now_ms()});
        co_await std::move(op);
      }
    } else if (std::holds_alternative<cmd::PrivacyEnded>(c)) {
      if (privacy_on_) {
        // Cleared before the sends, so a second PrivacyEnded does nothing and finish does not
        // switch off what is already off.
        privacy_on_ = false;
        {
          auto op = send(protocol::Control{
              static_cast<std::int32_t>(protocol::ControlKind::PrivacyState), 0u});
          if (!co_await std::move(op)) co_return;
        }
        {
          auto op = send(
              protocol::Notice{"The person at the computer turned privacy mode off", false, true});
          co_await std::move(op);
        }
      }
    }
  }

  // ---- the end ----

  Task<void> finish() {
    // Comes before the queue is closed, so a capture thread released from its wait already finds
    // the stop flag set.
    if (pipeline_) pipeline_->stop.store(true);
    if (events_) events_->close_consumer();  // a capture thread waiting to hand over a frame goes
    // Removed before the queue closes, so nobody can look the session up any more; a sender that
    // fetched the queue earlier meets a closed one.
    if (in_table_) {
      std::lock_guard lock(table_->mu);
      table_->sessions.erase(id_);
    }
    if (commands_) {
      commands_->close();
      // Drops the commands the loop did not get to, together with the replies they carry.
      while (commands_->try_pop()) {
      }
    }
    // The controller left privacy mode on, so it is released for the person at the computer. A
    // failure is only logged, because the remaining steps must still run.
    if (privacy_on_ && o_->on_action) {
      try {
        const ActionFn& act = o_->on_action;
        const std::uint64_t id = id_;
        auto work = [&act, id] { return act(id, protocol::HostActionKind::PrivacyOff); };
        auto op = async::run_blocking(*o_->runtime.blocking, work);
        (void)co_await std::move(op);
      } catch (const std::exception& e) {
        log_->warn("releasing privacy mode failed: {}", e.what());
      }
    }
    if (files_) files_->shutdown();
    streams_stopped_->store(true);
    clipboard_.reset();
    if (recordings_) {
      auto op = recordings_->shutdown();
      co_await std::move(op);
    }
    if (voice_) (void)voice_->set_mic(false);
    // Ends forward_outgoing. What it passed on after the loop's last round is no longer sent.
    if (outgoing_) outgoing_->close();
    // Lets go of a control_reader that is waiting for a place in a full box: its send fails and
    // the task ends.
    if (incoming_) incoming_->close_consumer();
    input_.reset();
    // What the loop sent last (a fatal notice, the privacy release) must not be cut off by the
    // close; a partner that is gone costs nothing here, an unresponsive one the flush limit.
    if (!conn_->close_cause()) {
      auto flush = tx_.finish_and_flush(o_->timing.flush);
      co_await std::move(flush);
    }
    conn_->close(kCloseEnded, reason_);
    // Reported last, when the connection is already closed, and only if Connected was reported
    // before.
    if (in_table_) o_->on_event(event::Disconnected{hello_, id_});
  }

  // The last position sent, in whole steps, so that equality can be tested without comparing
  // floats.
  struct CursorKey {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
    friend bool operator==(const CursorKey&, const CursorKey&) = default;
  };

  // The desktop's consent to show the screen, held for as long as the session runs; first, so
  // that it goes last.
  std::shared_ptr<void> desktop_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<const HostOptions> o_;
  std::shared_ptr<SessionTable> table_;
  transport::MsgSender tx_;
  transport::MsgReceiver rx_;
  protocol::Hello hello_;
  Endpoint addr_;
  bool control_;
  // The controller's protocol version. It decides which optional parts start creates, and a part
  // left out stays null, which the handlers test for.
  std::uint32_t version_;
  std::shared_ptr<spdlog::logger> log_;
  std::minstd_rand rng_;

  std::uint64_t id_ = 0;
  bool in_table_ = false;
  std::shared_ptr<Wake> wake_;
  std::shared_ptr<Queue<SessionCmd>> commands_;
  // The displays by number as they were at the start; the session does not refresh them.
  std::map<std::uint32_t, capture::Bounds> bounds_;
  std::shared_ptr<pipeline::PipelineControl> pipeline_;
  std::shared_ptr<pipeline::EventQueue> events_;
  std::shared_ptr<MessageBox> incoming_;
  std::shared_ptr<input::Problems> notices_;
  std::optional<input::InputHandle> input_;
  std::shared_ptr<PayloadQueue> outgoing_;
  std::shared_ptr<Queue<protocol::Payload>> to_send_;
  std::optional<FileService> files_;
  std::unique_ptr<ClipboardSync> clipboard_;
  std::shared_ptr<Voice> voice_;
  std::shared_ptr<Recordings> recordings_;
  // Shared with a running write; dropped only after the close, so the stream is never finished
  // before the close reason is on its way (the controller would see a clean end instead).
  std::shared_ptr<VideoOut> video_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<std::atomic<bool>> streams_stopped_ = std::make_shared<std::atomic<bool>>(false);

  bool cursor_ = false;
  async::Clock::time_point next_tick_{};
  // The controller's last finite mouse position as a fraction of the display, 0 to 1 being on it;
  // empty until the first mouse event.
  std::optional<std::pair<float, float>> pointer_;
  std::optional<CursorKey> last_cursor_;
  // True while privacy mode turned on by this controller is in force; finish then switches it off.
  bool privacy_on_ = false;
  std::string reason_ = std::string(kBye);
  bool end_ = false;
  Status loop_error_;
};

}  // namespace

Task<Status> handle(std::shared_ptr<Connection> connection,
                    std::shared_ptr<const HostOptions> options,
                    std::shared_ptr<SessionTable> sessions, std::shared_ptr<SignInGate> gate) {
  const Endpoint addr = connection->remote_address();
  auto admitting = admit(connection, options, std::move(gate), addr);
  auto admission = co_await std::move(admitting);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  // A controller that was turned away or left is no error: admit has dealt with its connection, so
  // this reports success.
  if (!*admission) co_return Status{};
  Admission& a = **admission;
  // Sign-in had cut frames down to the size for strangers. Both limits are raised before the
  // session starts, since its messages may be larger, and before the receiver and the connection
  // are moved away below.
  a.admitted.control.receiver.limit_frames(transport::kMaxFrameSize);
  connection->lift_limits();
  Session session(std::move(connection), std::move(options), std::move(sessions),
                  std::move(a.admitted), addr, a.control, std::move(a.desktop));
  co_return co_await session.run();
}

}  // namespace tervalon::session::host
