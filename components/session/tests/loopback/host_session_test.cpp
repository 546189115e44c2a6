#include <gtest/gtest.h>

#include "host_fixture.h"
#include "tervalon/capture/test_pattern.h"
#include "tervalon/transport/framing.h"

namespace tervalon::session::host::testing {
namespace {

using Kind = transport::CloseCause::Kind;

// The message carries the kind as a plain integer, so a test can also build one with a number
// outside the enum.
protocol::Control control(protocol::ControlKind kind, std::uint32_t value = 0) {
  return protocol::Control{static_cast<std::int32_t>(kind), value};
}
// As the injections recorded below show, kind 0 moves, 1 presses and 3 scrolls. The position is a
// fraction of the display's width and height, not pixels.
protocol::MouseEvent mouse(std::int32_t kind, float x, float y, std::uint32_t button = 0) {
  return protocol::MouseEvent{.kind = kind, .x = x, .y = y, .button = button};
}

// One picture, then a still screen: after the first frame only the session's own doing (a key
// frame request, a capturer opened anew) makes video, so a key frame the encoder chose by itself
// cannot pass for the one asked for.
struct StillScreen {
  // Counts openings over all capturers of this screen, so a test can tell a picture sent again
  // from a screen opened again.
  std::atomic<int> opened{0};

  class Capturer final : public capture::Capturer {
   public:
    capture::CaptureResult<std::optional<capture::Frame>> next_frame(
        std::chrono::milliseconds timeout) override {
      // No new frame is a success with an empty optional, not an error. Sleeping for the whole
      // timeout keeps the caller from spinning on a screen that never changes.
      if (shown_) {
        std::this_thread::sleep_for(timeout);
        return std::optional<capture::Frame>();
      }
      shown_ = true;
      return capture::TestPattern::render(64, 48, 0.0f);
    }

   private:
    // Belongs to the one capturer, so a screen opened anew shows its picture once more.
    bool shown_ = false;
  };
};

// A screen of fresh noise in every frame: nothing to predict, so each frame costs the encoder's
// whole share of the bit rate (about 16 KB at 4 Mbit/s and 30 frames per second).
class NoiseScreen final : public capture::Capturer {
 public:
  // The timeout is ignored: a frame is ready at every call, so the caller alone sets the pace.
  capture::CaptureResult<std::optional<capture::Frame>> next_frame(
      std::chrono::milliseconds) override {
    // Four bytes per pixel and no padding between rows: a stride of 1280 bytes, 307200 bytes in
    // all.
    capture::Frame f{.data = std::vector<std::uint8_t>(320 * 240 * 4),
                     .stride = 320 * 4,
                     .width = 320,
                     .height = 240};
    for (auto& b : f.data) {
      // A xorshift generator; each byte of the picture takes the low eight bits of a new state.
      // The state carries over from frame to frame, so the noise goes on instead of starting
      // again. It must not start at zero, since shifts and exclusive ors of zero stay zero.
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      b = static_cast<std::uint8_t>(state_);
    }
    return std::optional<capture::Frame>(std::move(f));
  }

 private:
  std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

// Remote actions as the host's user answers them.
struct ActionLog {
  // Guards calls, which the host's handler appends to while the test may be reading.
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, protocol::HostActionKind>> calls;
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::pair<std::uint64_t, protocol::HostActionKind>> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class Session : public HostFixture {
 protected:
  // An admitted controller of this version that has read its display information.
  Controller join(std::uint32_t version = 7) {
    // From version 7 on the sign-in includes a two-factor message, here an empty one; older
    // controllers send none.
    auto c = admitted(version, version >= 7 ? std::optional<std::string>("") : std::nullopt);
    // Taking this message here lets a test use next_any afterwards and see only what its own steps
    // caused.
    auto info = next<protocol::DisplayInfo>(c);
    EXPECT_TRUE(info);
    return c;
  }
  std::uint64_t session_of(const Controller& c) {
    // Matched by address, since more than one controller may be connected.
    auto connected = events->wait_for<event::Connected>(
        [&](const event::Connected& e) { return e.addr == c.local; });
    EXPECT_TRUE(connected);
    return connected ? connected->session : 0;
  }
  void with_actions(
      std::function<std::expected<std::string, std::string>(protocol::HostActionKind)> f) {
    options().on_action =
        [log = actions, f](std::uint64_t s,
                           protocol::HostActionKind k) -> std::expected<std::string, std::string> {
      {
        // The call is logged before f answers, so refused actions appear in the log too. The lock
        // is released before f runs.
        std::lock_guard lock(log->mu);
        log->calls.emplace_back(s, k);
      }
      return f(k);
    };
  }
  void show_still_screen() {
    // With the pattern unset, the pictures come from the open function below. It holds the screen
    // by shared pointer, so the test can read the counter while the host uses it.
    options().test_pattern.reset();
    options().pipeline_seams.open = [screen = still](std::uint32_t, const capture::CaptureOptions&) {
      screen->opened++;
      return capture::CaptureResult<std::unique_ptr<capture::Capturer>>(
          std::make_unique<StillScreen::Capturer>());
    };
  }
  std::shared_ptr<ActionLog> actions = std::make_shared<ActionLog>();
  std::shared_ptr<StillScreen> still = std::make_shared<StillScreen>();
};

TEST_F(Session, StreamsTheTestPattern) {
  // Big enough that the bars' move between frames that come far apart on a busy machine (a few
  // a second) is a small part of the picture, not a new scene to the encoder.
  options().test_pattern = pipeline::TestPatternSize{640, 480};
  start();
  auto c = join();
  auto first = next_video(c);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  EXPECT_EQ(first->width, 640);
  EXPECT_EQ(first->height, 480);
  EXPECT_FALSE(first->data.empty());
  std::uint64_t last_ts = first->timestamp_us;
  // The loop reads at least five frames and goes on, up to thirty, only while no delta frame has
  // come. If the third is a delta it stops after five; if the first is the ninth, it stops after
  // nine.
  int deltas = 0;
  // A frame that still comes long after the last may be a new scene, so a delta frame may take a
  // few more frames to show.
  for (int i = 0; i < 30 && (i < 5 || deltas == 0); ++i) {
    auto p = next_video(c);
    ASSERT_TRUE(p);
    EXPECT_GT(p->timestamp_us, last_ts);
    last_ts = p->timestamp_us;
    deltas += p->keyframe ? 0 : 1;
  }
  EXPECT_GT(deltas, 0);
}

TEST_F(Session, KeyframeRequestsAreAnsweredOnAStillScreen) {
  show_still_screen();
  start();
  auto c = join();
  auto first = next_video(c);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  // Each request brings exactly one frame: the kept picture again, as a key frame.
  std::uint64_t last_ts = first->timestamp_us;
  // The second round shows that the kept picture is still there after it has been sent again once.
  for (int i = 0; i < 2; ++i) {
    send(c, control(protocol::ControlKind::RequestKeyframe));
    auto p = next_video(c);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->keyframe);
    EXPECT_EQ(p->width, 64);
    // The picture is old but its timestamp must be new: timestamps rise strictly, even for a
    // repeated picture.
    EXPECT_GT(p->timestamp_us, last_ts);
    last_ts = p->timestamp_us;
  }
  // The requests were met from the kept picture, without opening the screen again.
  EXPECT_EQ(still->opened.load(), 1);
}

TEST_F(Session, QualitySwitchMakesANewEncoder) {
  show_still_screen();
  start();
  auto c = join();
  auto first = next_video(c);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  send(c, control(protocol::ControlKind::SetQuality, 7));  // same preset as 0, new number
  // The switch opens the screen anew; its first picture is the same as before, so only a new
  // encoder makes it a key frame.
  auto switched = next_video(c);
  ASSERT_TRUE(switched);
  EXPECT_TRUE(switched->keyframe);
  EXPECT_GT(switched->timestamp_us, first->timestamp_us);
  // One opening at the start and one for the switch.
  EXPECT_EQ(still->opened.load(), 2);
}

TEST_F(Session, MouseKeyAndTextReachTheInjector) {
  start();
  auto c = join();
  send(c, mouse(0, 0.25f, 0.5f));
  auto cursor = next_known_cursor(c);
  ASSERT_TRUE(cursor);
  // The host echoes the position as the fraction it received; the pixel values appear only in the
  // injections.
  EXPECT_EQ(*cursor, (protocol::CursorPosition{0.25f, 0.5f, true}));
  send(c, mouse(1, 0.25f, 0.5f, 0));  // a press where the pointer is: no second move
  send(c, mouse(1, 0.25f, 0.5f, 7));  // no such button
  send(c, mouse(3, 0.25f, 0.5f));
  send(c, protocol::KeyEvent{"KeyA", true, 0});
  // Longer than the host types from one message: 4096 of the 5000 characters are injected.
  send(c, protocol::TextInput{std::string(5000, 'x')});
  // Not a number: dropped before anything converts it.
  send(c, mouse(0, std::numeric_limits<float>::quiet_NaN(), 0.5f));
  send(c, mouse(0, std::numeric_limits<float>::infinity(), 0.5f));
  // Five of the messages above count: the move, the press, the scroll, the key and the text.
  // Waiting for them before the disconnect keeps the end of the session apart from input still
  // being handled.
  ASSERT_TRUE(injections->wait_for_count(5));
  send(c, control(protocol::ControlKind::Disconnect));
  EXPECT_EQ(closed(c).reason, "bye");
  // Button 0 and KeyA are still down when the controller leaves, so the host must let go of them
  // itself.
  ASSERT_TRUE(injections->wait_for_count(6));
  // The whole list is compared, so an entry for button 7 or for the positions that are not finite
  // would show. Fractions scale to the last pixel's index: on the 64 pixel wide pattern 0.25 * 63
  // gives 15.75, and 0.5 * 47 gives 23.5.
  EXPECT_EQ(injections->snapshot(),
            (std::vector<std::string>{"move 15.75 23.5", "button 0 down", "scroll 0 0",
                                      "key KeyA down", "text 4096", "release_all"}));
}

TEST_F(Session, ControlKindsOutsideTheListChangeNothing) {
  start();
  auto c = join();
  send(c, protocol::Control{99, 2});  // taken for SwitchDisplay, display 2 would hide the cursor
  send(c, mouse(0, 0.5f, 0.5f));
  auto cursor = next_known_cursor(c);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, (protocol::CursorPosition{0.5f, 0.5f, true}));

  // The same value under the real kind does stop the cursor messages, which shows that the check
  // above could have failed.
  send(c, control(protocol::ControlKind::SwitchDisplay, 2));
  send(c, mouse(0, 0.75f, 0.75f));
  EXPECT_FALSE(next<protocol::CursorPosition>(c, 400ms));
}

TEST_F(Session, ControllerEndsTheSession) {
  start();
  auto c = join();
  const auto id = session_of(c);
  send(c, control(protocol::ControlKind::Disconnect));
  auto cause = closed(c);
  // The controller asks, but it is the host that closes the connection, so the controller sees its
  // peer close it.
  EXPECT_EQ(cause.kind, Kind::PeerClosed);
  EXPECT_EQ(cause.code, 0u);
  EXPECT_EQ(cause.reason, "bye");
  auto gone = events->wait_for<event::Disconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->session, id);
  EXPECT_EQ(gone->hello.device_name, "Desk");
  // Asked only after the Disconnected event, when the host has let the session go; its number is
  // then refused with a text for the user.
  auto r = handle_->disconnect(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kSessionEnded);
}

TEST_F(Session, HostUserEndsTheSession) {
  start();
  auto c = join();
  const auto id = session_of(c);
  ASSERT_TRUE(handle_->disconnect(id));
  auto cause = closed(c);
  EXPECT_EQ(cause.code, 0u);
  EXPECT_EQ(cause.reason, kEndedByUser);
  EXPECT_TRUE(events->wait_for<event::Disconnected>());
  EXPECT_FALSE(handle_->send_chat(id, "late"));
  // A number that belongs to no session is refused as well; 0 is also what session_of gives when
  // it finds none.
  EXPECT_FALSE(handle_->command(0, cmd::PrivacyEnded{}));
}

TEST_F(Session, HostEndsASessionWhoseControllerStopsReadingVideo) {
  // Frames large enough to fill the controller's small window within a second.
  options().test_pattern.reset();
  options().pipeline_seams.open = [](std::uint32_t, const capture::CaptureOptions&) {
    return capture::CaptureResult<std::unique_ptr<capture::Capturer>>(
        std::make_unique<NoiseScreen>());
  };
  struct Frames {
    // The trace function writes these from the host's side while the test thread polls them, hence
    // the atomics and the shared ownership.
    std::atomic<int> count{0};
    std::atomic<std::int64_t> last_ns{0};
  };
  auto frames = std::make_shared<Frames>();
  options().pipeline_seams.trace = [frames](const pipeline::FrameTrace& t) {
    frames->count++;
    // Stored as a bare tick count and turned back into a time point below with the same clock's
    // duration, so no unit is converted.
    frames->last_ns = t.queued.time_since_epoch().count();
  };
  start();
  // A controller that never reads its video stream: the host's writes soon wait for credit.
  auto narrow = std::make_shared<transport::TransportConfig>(*transport::transport_config());
  // At about 16 KB a frame, four frames fill 64 KB, a small part of a second at 30 frames per
  // second. The maximum is set to the same value so that the window cannot grow.
  narrow->stream_receive_window = 64 * 1024;
  narrow->max_stream_receive_window = 64 * 1024;
  auto node = transport::Node::bind(io_.get_executor(),
                                    udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), narrow);
  ASSERT_TRUE(node) << node.error().to_string();
  // Takes the place of the fixture's own node before join, so that this controller connects with
  // the narrow window.
  controller_node_.emplace(*node);
  auto c = join();
  const auto id = session_of(c);

  // Back-pressure has reached the capture thread: it handed over no frame for a second.
  const auto quiet = [&] {
    const auto last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(frames->last_ns.load()));
    // The count guards the time before the first frame: last_ns is still 0 then, which would look
    // like a frame from long ago and pass for a stalled video.
    return frames->count.load() > 0 && std::chrono::steady_clock::now() - last > 1s;
  };
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (!quiet()) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(50ms);
  // The loop also ends when its minute is over, so the condition is asked once more to tell the
  // two apart.
  ASSERT_TRUE(quiet()) << "video kept flowing into a controller that reads none";

  // The loop still serves commands...
  ASSERT_TRUE(handle_->send_chat(id, "still there?"));
  // Flow control counts credit for each stream, so the unread video does not use up what the
  // control messages need. The short limit makes a host loop stuck behind the video fail here.
  auto chat = next<protocol::ChatMessage>(c, 3s);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, "still there?");
  // ...and the host's user can end the session, its reason reaching the controller.
  ASSERT_TRUE(handle_->disconnect(id));
  auto cause = closed(c, 5s);
  EXPECT_EQ(cause.kind, Kind::PeerClosed);
  EXPECT_EQ(cause.code, 0u);
  EXPECT_EQ(cause.reason, kEndedByUser);
  EXPECT_TRUE(events->wait_for<event::Disconnected>());
}

TEST_F(Session, CommandsWithRepliesAndChat) {
  start();
  auto c = join();
  const auto id = session_of(c);
  auto mic = run(handle_->set_mic(id, true));
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().to_string(), "Voice needs Tervalon to be updated on the other computer");

  // Chat is cut to 4000 characters on its way out, and below, where 4500 arrive, on its way in.
  ASSERT_TRUE(handle_->send_chat(id, std::string(4100, 'c')));
  auto chat = next<protocol::ChatMessage>(c);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text.size(), 4000u);
  EXPECT_GT(chat->sent_at_ms, 0);

  // Only white space: no chat event may come of it, which the count at the end checks.
  send(c, protocol::ChatMessage{" \t ", 0});
  send(c, protocol::ChatMessage{std::string(4500, 'h'), 0});
  // Sent last as a marker: once its event has come, both chat messages before it have been handled
  // and the number of chat events is final.
  send(c, protocol::AudioState{true});
  auto said = events->wait_for<event::Chat>();
  ASSERT_TRUE(said);
  EXPECT_EQ(said->text.size(), 4000u);
  auto mic_event = events->wait_for<event::PeerMic>();
  ASSERT_TRUE(mic_event);
  EXPECT_TRUE(mic_event->on);
  EXPECT_EQ(events->all<event::Chat>().size(), 1u);
}

TEST_F(Session, ChatToAnOlderControllerIsDroppedAndAccessFollowsControl) {
  start();
  auto c = join(6);
  const auto id = session_of(c);
  // The call succeeds although version 6 gets no chat: the message is dropped without an error to
  // the host's user.
  ASSERT_TRUE(handle_->send_chat(id, "hello"));
  ASSERT_TRUE(handle_->set_file_access(id, false));
  // Nothing came before the access switch.
  auto p = next_any(c);
  ASSERT_TRUE(p);
  ASSERT_TRUE(std::holds_alternative<protocol::Control>(*p)) << protocol::debug_text(*p);
  // Value 0 means blocked. Had the chat been sent, next_any would have returned it here instead.
  EXPECT_EQ(std::get<protocol::Control>(*p), control(protocol::ControlKind::FileAccess, 0));
  auto blocked = events->wait_for<event::Activity>();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->text, "You blocked file access");
  send(c, protocol::FileRequest{77, "/etc/hostname"});
  auto refused = next<protocol::FileResult>(c);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->transfer_id, 77u);
  EXPECT_FALSE(refused->ok);
  // The refusal uses the view-only text although this session has control; the transfer id tells
  // the controller which request failed.
  EXPECT_EQ(refused->error, kViewOnly);
}

TEST_F(Session, FolderListingReportsBrowsing) {
  start();
  auto c = join();
  send(c, protocol::ListDir{3, ""});
  auto listing = next<protocol::DirListing>(c);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->request_id, 3u);
  EXPECT_TRUE(listing->error.empty()) << listing->error;
  auto a = events->wait_for<event::Activity>();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "Browsing this computer's folders");
}

TEST_F(Session, RemoteActionsAndPrivacy) {
  with_actions([](protocol::HostActionKind k) -> std::expected<std::string, std::string> {
    if (k == protocol::HostActionKind::Restart) return std::unexpected("Restart refused");
    return "done";
  });
  start();
  auto c = join();
  const auto id = session_of(c);

  // A number that is no known action is answered by the host itself: the handler is not called,
  // and the log at the end has no entry for it.
  send(c, protocol::HostAction{42});
  auto unknown = next<protocol::Notice>(c);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->text, kCannotDoThat);
  EXPECT_TRUE(unknown->toast);

  send(c, protocol::HostAction{static_cast<std::int32_t>(protocol::HostActionKind::Restart)});
  auto refused = next<protocol::Notice>(c);
  ASSERT_TRUE(refused);
  // The handler's text reaches the controller as it is, whether it refuses or, as below, succeeds.
  EXPECT_EQ(refused->text, "Restart refused");

  send(c, protocol::HostAction{static_cast<std::int32_t>(protocol::HostActionKind::LockScreen)});
  auto locked = next<protocol::Notice>(c);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->text, "done");
  // Desk is the device name the controller gave when it signed in.
  EXPECT_TRUE(events->wait_for<event::Activity>(
      [](const event::Activity& a) { return a.text == "Desk locked the screen"; }));

  // Privacy ended here with privacy off: nothing is said.
  handle_->privacy_ended();
  send(c, protocol::HostAction{static_cast<std::int32_t>(protocol::HostActionKind::PrivacyOn)});
  // Read with next_any, so a message caused by the call to privacy_ended above would come first
  // and fail the comparison. The new state is sent before the handler's answer.
  auto p = next_any(c);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<protocol::Control>(*p), control(protocol::ControlKind::PrivacyState, 1));
  EXPECT_EQ(std::get<protocol::Notice>(*next_any(c)).text, "done");

  handle_->privacy_ended();
  EXPECT_EQ(std::get<protocol::Control>(*next_any(c)),
            control(protocol::ControlKind::PrivacyState, 0));
  EXPECT_EQ(std::get<protocol::Notice>(*next_any(c)).text,
            "The person at the computer turned privacy mode off");

  // Ending with privacy on releases it first.
  send(c, protocol::HostAction{static_cast<std::int32_t>(protocol::HostActionKind::PrivacyOn)});
  // Skips the state message that comes first. The answer shows that privacy is on before the
  // controller leaves.
  ASSERT_TRUE(next<protocol::Notice>(c));
  send(c, control(protocol::ControlKind::Disconnect));
  closed(c);
  ASSERT_TRUE(events->wait_for<event::Disconnected>());
  using K = protocol::HostActionKind;
  // There is no PrivacyOff between the two PrivacyOn entries: when the host's user ends privacy,
  // the host only tells the controller. The handler is called to release it only when the session
  // ends with privacy still on.
  EXPECT_EQ(actions->snapshot(), (std::vector<std::pair<std::uint64_t, K>>{{id, K::Restart},
                                                                           {id, K::LockScreen},
                                                                           {id, K::PrivacyOn},
                                                                           {id, K::PrivacyOn},
                                                                           {id, K::PrivacyOff}}));
}

TEST_F(Session, NoActionHandlerRefusesActions) {
  start();
  auto c = join();
  // No handler is set in this test; the answer is the same text as for an unknown action.
  send(c, protocol::HostAction{0});
  auto n = next<protocol::Notice>(c);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, kCannotDoThat);
}

TEST_F(Session, MissingPermissionIsToldOnceAndRetriedLater) {
  options().injector_factory = []() -> input::InjectorResult {
    return std::unexpected(::tervalon::input::InputError::permission_denied());
  };
  start();
  auto c = join();
  // Both moves need an injector and the factory fails each time it is asked, yet a single notice
  // may come of it.
  send(c, mouse(0, 0.1f, 0.1f));
  send(c, mouse(0, 0.2f, 0.2f));
  auto n = next<protocol::Notice>(c);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, input::kBlockedText);
  // Neither fatal nor a toast: the session goes on without input.
  EXPECT_FALSE(n->fatal);
  EXPECT_FALSE(n->toast);
  EXPECT_FALSE(next<protocol::Notice>(c, 300ms));
}

TEST_F(Session, FatalCaptureErrorBecomesTheCloseReason) {
  options().test_pattern.reset();
  options().pipeline_seams.open = [](std::uint32_t, const capture::CaptureOptions&) {
    return capture::CaptureResult<std::unique_ptr<capture::Capturer>>(
        std::unexpected(capture::CaptureError::permission_denied()));
  };
  start();
  auto c = join();
  auto n = next<protocol::Notice>(c);
  ASSERT_TRUE(n);
  const std::string text = "Screen capture unavailable: screen recording permission is not granted";
  EXPECT_EQ(n->text, text);
  // The fatal notice comes first and the close repeats its text, so the controller learns the
  // reason from either. The code is 0, as for an ordinary end.
  EXPECT_TRUE(n->fatal);
  auto cause = closed(c);
  EXPECT_EQ(cause.code, 0u);
  EXPECT_EQ(cause.reason, text);
  EXPECT_TRUE(events->wait_for<event::Disconnected>());
}

TEST_F(Session, PrivacyEndedReachesEverySession) {
  with_actions(
      [](protocol::HostActionKind) -> std::expected<std::string, std::string> { return "ok"; });
  start();
  auto a = join();
  auto b = join();
  for (auto* c : {&a, &b}) {
    send(*c, protocol::HostAction{static_cast<std::int32_t>(protocol::HostActionKind::PrivacyOn)});
    // Both answers must be in before privacy_ended is called, because a session whose privacy is
    // off is told nothing.
    ASSERT_TRUE(next<protocol::Notice>(*c));
  }
  handle_->privacy_ended();
  for (auto* c : {&a, &b}) {
    auto n = next<protocol::Notice>(*c);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->text, "The person at the computer turned privacy mode off");
  }
}

TEST_F(Session, DroppingTheHandleStopsAcceptingButNotSessions) {
  start();
  auto c = join();
  // Taken while the handle still exists, since the handle is dropped next.
  const auto addr = host_addr();
  handle_.reset();
  // The session that was already running must still be served.
  send(c, protocol::ListDir{9, ""});
  auto listing = next<protocol::DirListing>(c);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->request_id, 9u);
  auto& node = controller_node();
  // Two results lie inside each other: the outer one fails on the time limit, the inner one when
  // the connection itself fails. Either failure is accepted here.
  auto late = run(
      async::with_timeout(node.endpoint().connect(addr, std::string(transport::kPeerServerName)),
                          std::chrono::milliseconds(1500)));
  // The node still answers QUIC, but nobody signs the newcomer in.
  if (late && *late) {
    Controller d;
    d.conn = std::move(**late);
    open_control(d);
    // A connection that did come about must stay silent: no sign-in message arrives within half a
    // second.
    EXPECT_FALSE(next_any(d, 500ms));
  }
}

}  // namespace
}  // namespace tervalon::session::host::testing

namespace tervalon::session::host::testing {
namespace {

TEST_F(Session, StreamsFromAViewOnlyControllerAreRefusedOrDropped) {
  options().approve = [](protocol::Hello, Endpoint, AskingFn) -> Task<Decision> {
    co_return Decision::ViewOnly;
  };
  start();
  auto c = join();
  // A video stream from the controller is dropped unread; a file stream is refused.
  auto sent = run([](transport::Connection* conn) -> Task<Status> {
    auto video = co_await conn->open_uni();
    if (!video) co_return std::unexpected(video.error());
    // The first byte of a stream names its type, and nothing follows it here. That the file stream
    // opened next still gets its answer shows that the session outlived this one.
    const std::uint8_t v = transport::kVideoStreamType;
    auto wrote = co_await (*video)->write_all(std::span<const std::uint8_t>(&v, 1));
    if (!wrote) co_return wrote;
    auto file = co_await transport::open_file_stream(*conn);
    if (!file) co_return std::unexpected(file.error());
    // The header announces three bytes that are never sent, so the refusal has to come from the
    // header alone.
    const protocol::FileHeader header{.transfer_id = 31, .name = "a.txt", .size = 3};
    auto op = transport::send_msg(**file, header);
    co_return co_await std::move(op);
  }(c.conn.get()));
  ASSERT_TRUE(sent) << sent.error().to_string();
  auto refused = next<protocol::FileResult>(c);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->transfer_id, 31u);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, kViewOnly);
  // The refused file must not show up as a transfer to the host's user.
  EXPECT_TRUE(events->all<event::Transfer>().empty());
}

}  // namespace
}  // namespace tervalon::session::host::testing
