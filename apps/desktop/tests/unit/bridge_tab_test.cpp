/*
 * Exercises the desktop side of a remote session tab: controller events turned into page messages,
 * commands addressed to one tab, input records, connects and folder listings. Fixture runs the
 * real setup with its surroundings hooked and lets a test thread wait for coroutines, while
 * Recorder plays a page's channel. Refused connects use FakeConnect, whose attempts fail with a
 * chosen error; ScriptedHosts lets them sign in over memory. ScriptedTab enters a signed-in
 * session in the tab table, after which commands reach it by tab number and the test answers as
 * the host. Its teardown order matters, since session and connection share a strand.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "session_bridge/connect.h"
#include "session_bridge/remote_input.h"
#include "session_bridge/tab_commands.h"
#include "session_bridge/tab_events.h"
#include "application/dispatcher.h"
#include "application/setup.h"
#include "shell_test_app.h"
#include "tervalon/session/rendezvous.h"
#include "tervalon/session/testing/scripted_host.h"
#include "tervalon/transport/testing/memory.h"

namespace tervalon::desktop::bridge {
namespace {

namespace ctl = session::controller;
using testing::TempDir;
using testing::TestApp;

// A channel that keeps everything, from any thread, and can be told to refuse: as a page far
// behind (`refuse`) or as one that is gone (`gone`).
class Recorder final : public Channel {
 public:
  bool send_json(const Json& m) override {
    std::lock_guard lock(mu);
    if (refuse || gone) return false;
    // Stored as dumped text, so comparing with an expected string also fixes the order of the keys
    // and the way numbers are written, not just the values.
    json.push_back(m.dump());
    return true;
  }
  bool send_bytes(std::span<const std::uint8_t> b) override {
    std::lock_guard lock(mu);
    // The countdown comes before the other checks, so with a count of 1 the first packet is
    // refused and the next one is taken, unless `refuse` or `gone` is set as well. This lets a
    // page fall behind and then catch up within one run.
    if (refuse_bytes > 0) {
      --refuse_bytes;
      return false;
    }
    if (refuse || gone) return false;
    bytes.emplace_back(b.begin(), b.end());
    return true;
  }
  bool connected() const override { return !gone; }
  // Atomic because connected() reads it without taking `mu`; the plain fields beside it have no
  // such reader among the methods.
  std::atomic<bool> gone{false};
  int refuse_bytes = 0;  // byte messages refused before the channel takes them again
  // Returns a copy made under the lock, so a test can look at the messages while a pump on another
  // thread is still adding to them.
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    return json;
  }
  // Public so that a test can hold it from outside: both send methods then block inside the call,
  // which is how a stalled channel is imitated.
  std::mutex mu;
  bool refuse = false;
  std::vector<std::string> json;
  std::vector<std::vector<std::uint8_t>> bytes;
};

// The application under test with its own temporary configuration folder. Setup is the real one;
// the hooks replace what would reach out to the machine or the network, and by default the partner
// book becomes the `book` map and the `recorded` list.
struct Fixture {
  TempDir tmp;
  TestApp app;
  std::shared_ptr<shell::AppState> state;
  std::unique_ptr<shell::Dispatcher> dispatcher;
  std::map<std::string, std::optional<std::string>> book;  // saved passwords by key
  std::vector<std::string> recorded;

  // `real_book`: the connect reads and writes the partner book itself.
  explicit Fixture(bool real_book = false) {
    shell::SetupHooks hooks;
    // This side only connects out; hosting stays off.
    hooks.start_hosting = [](AppHandle&, std::shared_ptr<shell::AppState>) -> Task<void> { co_return; };
    // The configuration folder is the single variable that has a value; every other name reads as
    // unset, so the environment of the machine running the tests does not reach setup through this
    // hook.
    hooks.env = [dir = tmp.path() / "cfg"](std::string_view name) -> std::optional<std::string> {
      if (name == "TERVALON_CONFIG_DIR") return dir.string();
      return std::nullopt;
    };
    hooks.bridge.computer_name = [] { return std::string("test-box"); };
    // No local network endpoints are reported and a rendezvous restart does nothing, which keeps
    // results the same on any machine.
    hooks.bridge.lan_addrs = [](std::uint16_t) {
      return std::vector<boost::asio::ip::udp::endpoint>{};
    };
    hooks.bridge.restart_rendezvous = [] {};
    if (!real_book) fake_book(hooks);
    std::optional<Result<std::shared_ptr<shell::AppState>>> out;
    // Setup runs on the application's main thread while the test waits. The result leaves the
    // lambda through an optional, as there is no value to give it before setup has run.
    EXPECT_TRUE(app.run_on_main_blocking(
        [&] { out = shell::setup(app, std::vector<std::string>{}, hooks); }));
    state = out->value();
    dispatcher = std::make_unique<shell::Dispatcher>(app, state);
  }
  void fake_book(shell::SetupHooks& hooks) {
    hooks.bridge.saved_password = [this](const std::string& k) -> std::optional<std::string> {
      auto it = book.find(k);
      // A key that was never stored and a key stored as empty both read as no saved password.
      return it == book.end() ? std::nullopt : it->second;
    };
    hooks.bridge.set_password = [this](const std::string& k, std::optional<std::string> p) {
      // Forgetting a password stores an empty optional under the key instead of erasing it, so a
      // test that looks the key up afterwards compares equal to nullopt.
      book[k] = std::move(p);
    };
    hooks.bridge.record_partner = [this](const std::string& k, const std::string& name,
                                         const std::string&, const std::vector<std::string>&) {
      // Keeps just the key and the name. The failing connects check that this list stays empty,
      // meaning no partner was recorded for them.
      recorded.push_back(k + "=" + name);
    };
  }
  testing::CallResult call(std::string command, Json args) {
    return testing::call(*dispatcher, app, std::move(command), std::move(args));
  }
  // Port 0 lets the system pick a free port, so tests running side by side do not collide. A
  // failed ASSERT here leaves this helper only, not the test that called it.
  void bind_node() {
    auto node = transport::Node::bind(
        app.executor(), boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(node);
    *state->node.lock() = *node;
  }
  template <class T>
  T run(Task<T> task) {
    // Runs the task on the application's executor, with no strand. Work on a memory connection
    // pair must go through run_on with that pair's strand instead.
    return run_on(app.executor(), std::move(task));
  }
  template <class T>
  T run_on(asio::any_io_executor ex, Task<T> task) {
    // Turns a coroutine into a blocking call: the task fulfils the promise and the caller sleeps
    // in f.get(). Calling this from the strand it is given would deadlock, since the strand could
    // not run the task while it waits.
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    // The task and the promise are passed as arguments, not captured. Arguments are moved into the
    // coroutine's frame, whereas captures live in the lambda object, which is gone once this
    // statement ends while the coroutine may still be running.
    asio::co_spawn(
        ex,
        [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        }(std::move(task), p),
        asio::detached);
    return f.get();
  }
};

// --- the pump's mapping ---------------------------------------------------------------------

std::string mapped(ctl::ControllerEvent e) {
  // Folds the three possible outcomes of the mapping into one string for comparison: "skip",
  // "video" with the byte count, or the JSON text. The prefix "last " shows that the event was
  // marked as the tab's final one.
  auto a = map_controller_event(std::move(e));
  if (std::holds_alternative<Skip>(a)) return "skip";
  if (auto* v = std::get_if<VideoBytes>(&a)) return fmt::format("video {}", v->bytes.size());
  auto& ev = std::get<EventJson>(a);
  return (ev.last ? "last " : "") + ev.json.dump();
}

// Compares whole JSON texts, so a renamed, missing or reordered key fails here. The page reads
// these records by key, which makes this table the contract to update when an event changes.
TEST(BridgeTabPump, EveryEventMapsToItsRecordWithEveryKeyInOrder) {
  using E = ctl::ControllerEvent;
  using session::TransferEvent;
  using session::RecordingEvent;
  using session::ClipboardNote;
  auto recv = [](protocol::Payload p) { return ctl::ControllerEvent{E::Received{std::move(p)}}; };
  struct Row {
    ctl::ControllerEvent event;
    std::string expected;
  };
  std::vector<Row> rows;
  // Coordinates are written in the shortest form that identifies the float. 0.1f comes out as 0.1;
  // widening it to double first would give 0.10000000149011612.
  rows.push_back({recv(protocol::CursorPosition{0.1f, 1.0f, true}),
                  R"({"kind":"cursor","x":0.1,"y":1.0,"visible":true})"});
  // JSON has no infinity or NaN, so such coordinates become null while their keys stay in place.
  rows.push_back({recv(protocol::CursorPosition{std::numeric_limits<float>::infinity(),
                                                std::numeric_limits<float>::quiet_NaN(), false}),
                  R"({"kind":"cursor","x":null,"y":null,"visible":false})"});
  rows.push_back({recv(protocol::CursorPosition{0.33333334f, 1e-7f, true}),
                  R"({"kind":"cursor","x":0.33333334,"y":1e-07,"visible":true})"});
  // The message's second value, 123, does not appear in the record; quotes in the text are
  // escaped.
  rows.push_back({recv(protocol::ChatMessage{"hi \"you\"", 123}), R"({"kind":"chat","text":"hi \"you\""})"});
  // For this control kind the value is read as zero or not zero: 0 means off, and 7 means on. The
  // kinds 0 and 1 below produce nothing for the page.
  rows.push_back({recv(protocol::Control{5, 0}), R"({"kind":"privacy","on":false})"});
  rows.push_back({recv(protocol::Control{5, 7}), R"({"kind":"privacy","on":true})"});
  rows.push_back({recv(protocol::Control{0, 1}), "skip"});
  rows.push_back({recv(protocol::Control{1, 1}), "skip"});
  // The third flag outranks the second: with both set the notice becomes a plain "info" without a
  // `fatal` key. With the third one false, as in the next row, it is a "notice" that carries the
  // second flag as `fatal`.
  rows.push_back({recv(protocol::Notice{"Saved", true, true}), R"({"kind":"info","text":"Saved"})"});
  rows.push_back({recv(protocol::Notice{"Bad", true, false}),
                  R"({"kind":"notice","text":"Bad","fatal":true})"});
  rows.push_back({recv(protocol::AudioState{true}), "skip"});
  rows.push_back({recv(protocol::MouseEvent{}), "skip"});
  rows.push_back({recv(protocol::DirListing{}), "skip"});
  rows.push_back({{E::Transfer{TransferEvent{TransferEvent::Started{"a.txt", 5, 10, true, false}}}},
                  R"({"kind":"transfer","transfer":{"kind":"started","id":5,"name":"a.txt","size":10,"incoming":true,"clipboard":false}})"});
  rows.push_back({{E::Transfer{TransferEvent{TransferEvent::Progress{5, 4}}}},
                  R"({"kind":"transfer","transfer":{"kind":"progress","id":5,"bytes":4}})"});
  rows.push_back({{E::Transfer{TransferEvent{TransferEvent::Finished{"/d/a.txt", 5}}}},
                  R"({"kind":"transfer","transfer":{"kind":"finished","id":5,"savedAs":"/d/a.txt"}})"});
  rows.push_back({{E::Transfer{TransferEvent{TransferEvent::Failed{"Cancelled", 5}}}},
                  R"({"kind":"transfer","transfer":{"kind":"failed","id":5,"error":"Cancelled"}})"});
  rows.push_back({{E::FileAccess{false}}, R"({"kind":"fileAccess","allowed":false})"});
  rows.push_back({{E::PeerMic{true}}, R"({"kind":"peerMic","on":true})"});
  rows.push_back({{E::Recording{RecordingEvent{RecordingEvent::Requested{3, true}}}},
                  R"({"kind":"recording","recording":{"kind":"requested","id":3,"saveHere":true}})"});
  // Optional fields that are empty appear as null and are not left out, so the page finds the same
  // keys in every "stopped" record.
  rows.push_back({{E::Recording{RecordingEvent{RecordingEvent::Stopped{3, std::nullopt, "x.mp4", std::nullopt}}}},
                  R"({"kind":"recording","recording":{"kind":"stopped","id":3,"savedHere":null,"savedOnPeer":"x.mp4","error":null}})"});
  rows.push_back({{E::Clipboard{ClipboardNote{ClipboardNote::Sending{{"a", "b"}}}}},
                  "{\"kind\":\"info\",\"text\":\"Sending copied files to the other computer\u2026 (a, b)\"}"});
  rows.push_back({{E::Clipboard{ClipboardNote{ClipboardNote::Ready{3}}}},
                  R"({"kind":"info","text":"3 copied item(s) ready to paste on this computer"})"});
  rows.push_back({{E::Clipboard{ClipboardNote{ClipboardNote::Problem{"no room"}}}},
                  R"({"kind":"info","text":"no room"})"});
  // Closed is marked as last whether or not it has a reason; an absent reason is sent as null,
  // which is how an ordinary end looks to the page.
  rows.push_back({{E::Closed{std::nullopt}}, R"(last {"kind":"closed","reason":null})"});
  rows.push_back({{E::Closed{"The partner ended the session"}},
                  R"(last {"kind":"closed","reason":"The partner ended the session"})"});
  for (auto& r : rows) {
    const auto want = r.expected;
    EXPECT_EQ(mapped(std::move(r.event)), want);
  }
  EXPECT_EQ(progress_event(0).dump(), R"({"kind":"progress","stage":"locating"})");
  EXPECT_EQ(progress_event(3).dump(), R"({"kind":"progress","stage":"waiting"})");
}

// Runs a pump over the given events; returns what the events channel got.
struct PumpRun {
  // Each row gets two fresh recorders, so refusals and messages of one row cannot show up in the
  // next.
  std::shared_ptr<Recorder> video = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
};

// Runs the pump to its end once per row and checks both channels. The events channel must close
// with the right reason exactly once, while video may lose packets without ending the tab.
TEST(BridgeTabPump, EveryEndIsToldWithItsReasonAndAPageBehindLosesOnlyVideo) {
  Fixture f;
  using E = ctl::ControllerEvent;
  struct Row {
    std::string name;
    std::vector<ctl::ControllerEvent> events;
    // Decides how the stream ends: with the sender kept alive, the pump can stop only through an
    // event or a lost channel; with the sender dropped, it also sees the queue run out.
    bool keep_sender;
    int refuse_video;  // byte messages refused as by a page far behind
    bool video_gone;
    bool events_gone;
    std::vector<std::string> expected;
    std::vector<std::uint8_t> video_sent;  // the first data byte of each packet that went
  };
  auto chat = [](std::string t) { return E{E::Received{protocol::ChatMessage{std::move(t), 0}}}; };
  // The first data byte serves as a tag, so the packets that got through can be told apart
  // afterwards.
  auto video = [](std::uint8_t tag, bool key) {
    transport::VideoPacket p;
    p.keyframe = key;
    p.width = 64;
    p.height = 48;
    p.data = {tag, 0, 0, 1, 0x65};
    return E{E::Video{std::move(p)}};
  };
  auto closed = [](std::string_view why) {
    return fmt::format(R"({{"kind":"closed","reason":"{}"}})", why);
  };
  const std::string ended_normally = R"({"kind":"closed","reason":null})";
  std::vector<Row> rows;
  // The pump stops at the first Closed: the second one and the chat queued after it never reach
  // the page.
  rows.push_back({"closed twice",
                  {chat("a"), E{E::Closed{std::nullopt}}, E{E::Closed{"again"}}, chat("late")},
                  true, 0, false, false,
                  {R"({"kind":"chat","text":"a"})", ended_normally}, {}});
  // What was queued before the sender went away is still delivered; after that the pump itself
  // reports the session as lost, since no Closed event came.
  rows.push_back({"senders gone", {chat("a")}, false, 0, false, false,
                  {R"({"kind":"chat","text":"a"})", closed(kSessionLost)}, {}});
  // A lost video window ends the tab at once. The events channel still works, so it hears the
  // reason, but the chat queued behind the packet is not sent.
  rows.push_back({"video window gone", {video(1, true), chat("after")}, true, 0, true, false,
                  {closed(kWindowGone)}, {}});
  // With both channels gone there is nobody left to tell, so nothing is recorded; the row still
  // requires the pump to return.
  rows.push_back({"events window gone", {chat("a"), video(1, true)}, true, 0, true, true, {}, {}});
  // Far behind: the refused delta and the deltas after it are dropped up to the next key frame;
  // every event still goes, and the tab lives on.
  rows.push_back({"video behind",
                   {video(1, false), video(2, false), chat("kept"), video(3, false), video(4, true),
                    video(5, false), E{E::Closed{std::nullopt}}},
                   true, 1, false, false,
                   {R"({"kind":"chat","text":"kept"})", ended_normally}, {4, 5}});
  // Packet 1 is a key frame and uses up the one refusal, so delta 2 has nothing to build on and is
  // dropped although the channel would take it. Key frame 3 starts the picture again, which leaves
  // {3}.
  rows.push_back({"a key frame refused too",
                   {video(1, true), video(2, false), video(3, true), E{E::Closed{"bye now"}}},
                   true, 1, false, false, {closed("bye now")}, {3}});
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The capacity of 16 exceeds the longest row's seven events, so try_send can queue them all
    // before the pump starts and no row depends on timing.
    auto [tx, rx] = ctl::ControllerEvents::create(16);
    PumpRun run;
    // In the row "video behind" the single refusal falls on delta 1. Deltas 2 and 3 are then held
    // back by the pump, not by the recorder; key frame 4 goes through and delta 5 follows it,
    // giving {4, 5}.
    run.video->refuse_bytes = r.refuse_video;
    run.video->gone = r.video_gone;
    run.events->gone = r.events_gone;
    for (auto& e : r.events) ASSERT_TRUE(tx.try_send(std::move(e)));
    std::optional<ctl::EventSender> keep;
    if (r.keep_sender) keep.emplace(std::move(tx));
    else { auto drop = std::move(tx); }
    // No session is entered under tab 42 in this test, so the rows also show that the pump copes
    // when there is no session to ask for a key frame.
    f.run(tab_event_pump(f.state, f.app.executor(), std::move(rx), run.video, run.events, 42));
    EXPECT_EQ(run.events->texts(), r.expected);
    std::vector<std::uint8_t> sent;
    // Skips the packet header to reach the tag byte. Reading `bytes` without the lock is fine at
    // this point because f.run returned only after the pump had ended.
    for (const auto& b : run.video->bytes) sent.push_back(b.at(transport::VideoPacket::kHeaderSize));
    EXPECT_EQ(sent, r.video_sent);
  }
}

TEST(BridgeTabPump, HoldsNoLockWhileAChannelStallsAndKeepsOrder) {
  Fixture f;
  using E = ctl::ControllerEvent;
  // Five chats and the Closed make six events, which fit into eight places even if the stalled
  // pump takes nothing out.
  auto [tx, rx] = ctl::ControllerEvents::create(8);
  auto video = std::make_shared<Recorder>();
  auto events = std::make_shared<Recorder>();
  std::unique_lock stall(events->mu);  // the events channel blocks every send
  std::promise<void> done;
  asio::co_spawn(f.app.executor(),
                 tab_event_pump(f.state, f.app.executor(), std::move(rx), video, events, 7),
                 [&](std::exception_ptr) { done.set_value(); });
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(tx.try_send(E{E::Received{protocol::ChatMessage{std::to_string(i), 0}}}));
  ASSERT_TRUE(tx.try_send(E{E::Closed{std::nullopt}}));
  // Meanwhile the tab table answers others.
  auto t0 = std::chrono::steady_clock::now();
  // Looks up a tab that does not exist, from the test's own thread. The answer matters less than
  // getting one at all while the pump is stuck in a send.
  EXPECT_FALSE(tab_session(*f.state, 7).has_value());
  // A pump that held the lock would keep it until the stall ends below, that is for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // From here the pump can finish. Waiting for `done` before reading also keeps the promise alive
  // until the completion handler, which refers to it, has run.
  stall.unlock();
  done.get_future().get();
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back(fmt::format(R"({{"kind":"chat","text":"{}"}})", i));
  want.push_back(R"({"kind":"closed","reason":null})");
  EXPECT_EQ(events->texts(), want);
}

// --- per-tab commands -----------------------------------------------------------------------

TEST(BridgeTabCommands, AClosedTabIsNotConnectedExceptForTheFourThatOnlyStop) {
  // Tab 1 is never opened here. Commands that need a partner must fail, while the ones that merely
  // stop or answer something succeed with null, so a page closing down does not see errors for a
  // session that has already ended.
  Fixture f;
  struct Row {
    std::string command;
    Json args;
    std::optional<std::string> error;  // none: answers null
  };
  const std::string nc(kNotConnected);
  // The rows for "reboot" and "Quality" show the order of the checks: a wrong kind is reported as
  // such even though the tab is missing too. "disconnect" appears twice because repeating it must
  // be harmless.
  const std::vector<Row> rows = {
      {"list_remote_dir", {{"tab", 1}, {"path", ""}}, nc},
      {"download_remote", {{"tab", 1}, {"paths", Json::array()}}, nc},
      {"upload_files", {{"tab", 1}, {"paths", Json::array()}}, nc},
      {"send_chat", {{"tab", 1}, {"text", "hi"}}, nc},
      {"remote_action", {{"tab", 1}, {"kind", "lock"}}, nc},
      {"remote_action", {{"tab", 1}, {"kind", "reboot"}}, "unknown action reboot"},
      {"send_control", {{"tab", 1}, {"kind", "keyframe"}, {"value", 0}}, nc},
      {"send_control", {{"tab", 1}, {"kind", "Quality"}, {"value", 0}}, "unknown control Quality"},
      {"set_mic", {{"tab", 1}, {"on", false}}, nc},
      {"record_request", {{"tab", 1}, {"saveHere", true}}, nc},
      {"send_input", {{"tab", 1}, {"events", Json::array()}}, nc},
      {"cancel_transfer", {{"tab", 1}, {"id", 9}}, std::nullopt},
      {"record_respond", {{"tab", 1}, {"id", 9}, {"accept", true}}, std::nullopt},
      {"record_stop", {{"tab", 1}}, std::nullopt},
      {"disconnect", {{"tab", 1}}, std::nullopt},
      {"disconnect", {{"tab", 1}}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command + " " + r.args.dump());
    auto res = f.call(r.command, r.args);
    ASSERT_TRUE(res.handled);
    if (r.error) {
      ASSERT_FALSE(res.reply);
      EXPECT_EQ(res.reply.error(), *r.error);
    } else {
      ASSERT_TRUE(res.reply) << res.reply.error();
      EXPECT_EQ(*res.reply, Json(nullptr));
    }
  }
}

// The names are the page's vocabulary and are matched letter for letter, including case and stray
// spaces, as in "display ".
TEST(BridgeTabCommands, KindNamesAreExact) {
  using CK = protocol::ControlKind;
  using AK = protocol::HostActionKind;
  EXPECT_EQ(control_kind("display"), CK::SwitchDisplay);
  EXPECT_EQ(control_kind("quality"), CK::SetQuality);
  EXPECT_EQ(control_kind("keyframe"), CK::RequestKeyframe);
  // Some of these are rejected although they sound plausible: "privacy" is not a control name, as
  // switching it goes through the actions "privacyOn" and "privacyOff" below.
  for (auto bad : {"Quality", "disconnect", "fileAccess", "privacy", "", "display "})
    EXPECT_FALSE(control_kind(bad)) << bad;
  EXPECT_EQ(action_kind("taskManager"), AK::SecureAttention);
  EXPECT_EQ(action_kind("lock"), AK::LockScreen);
  EXPECT_EQ(action_kind("restart"), AK::Restart);
  EXPECT_EQ(action_kind("privacyOn"), AK::PrivacyOn);
  EXPECT_EQ(action_kind("privacyOff"), AK::PrivacyOff);
  for (auto bad : {"reboot", "Lock", "taskmanager", ""}) EXPECT_FALSE(action_kind(bad)) << bad;
}

TEST(BridgeTabCommands, AListingKeepsTheHostsFieldsAndOrder) {
  // The leading 4 is the request number and the trailing text is empty; neither appears in the
  // JSON. Entries keep the order they came in, a folder before a file here, and a negative time
  // passes through unchanged.
  protocol::DirListing l{4, "/home/u", "/home", {{"b", true, 0, 0, "/home/u/b"}, {"a.txt", false, 12, -5, "/home/u/a.txt"}}, ""};
  EXPECT_EQ(remote_listing_json(l).dump(),
            R"({"path":"/home/u","parent":"/home","entries":[{"name":"b","path":"/home/u/b","isDir":true,"size":0,"modifiedMs":0},{"name":"a.txt","path":"/home/u/a.txt","isDir":false,"size":12,"modifiedMs":-5}]})");
}

// --- remote input ---------------------------------------------------------------------------

std::string payload_text(const protocol::Payload& p) {
  // Writes a payload as one line for comparison. The rows below show the mouse kinds in use: 0 for
  // a move, 1 for a button pressed, 2 for a button released and 3 for the wheel.
  if (auto* m = std::get_if<protocol::MouseEvent>(&p))
    return fmt::format("mouse {} {} {} b{} {} {}", m->kind, m->x, m->y, m->button, m->wheel_dx,
                       m->wheel_dy);
  if (auto* k = std::get_if<protocol::KeyEvent>(&p))
    return fmt::format("key {} {} {}", k->code, k->down, k->modifiers);
  if (auto* t = std::get_if<protocol::TextInput>(&p)) return "text " + t->text;
  return "other";
}

// Each failing row has a single fault, so its text proves which check fired. The texts are
// compared word for word, which makes a change of wording as visible as a change of behaviour.
TEST(BridgeRemoteInput, RecordsReadStrictlyOneFaultPerRow) {
  struct Row {
    std::string json;
    std::string expected;  // the payload, or "! " and the reading error
  };
  // Extra fields are ignored: a move with "button":3 still gives b0. A repeated key takes its last
  // value, so x becomes 2, which also shows that coordinates are not limited to 1. In the array
  // form the first element is the tag and is not counted, hence ["move",0.5] has length 1. The
  // button number 4294967295 fits u32, so that row fails on `down` alone, while 4294967296 does
  // not fit.
  const std::vector<Row> rows = {
      {R"({"t":"move","x":0.5,"y":0})", "mouse 0 0.5 0 b0 0 0"},
      {R"({"t":"move","x":1,"y":0.25,"button":3,"dx":9})", "mouse 0 1 0.25 b0 0 0"},
      {R"({"t":"button","x":0.1,"y":0.2,"button":2,"down":false})", "mouse 2 0.1 0.2 b2 0 0"},
      {R"({"t":"button","x":0.1,"y":0.2,"button":0,"down":true})", "mouse 1 0.1 0.2 b0 0 0"},
      {R"({"t":"wheel","x":0.5,"y":0.5,"dx":0,"dy":48})", "mouse 3 0.5 0.5 b0 0 48"},
      {R"({"t":"key","code":"ShiftLeft","down":true})", "key ShiftLeft true 0"},
      {R"({"t":"text","text":"é~"})", "text é~"},
      {R"({"t":"move","x":0.5,"y":0.5,"x":2})", "mouse 0 2 0.5 b0 0 0"},
      {R"(["move",0.5,0])", "mouse 0 0.5 0 b0 0 0"},
      {R"(["button",0.5,0,1,true])", "mouse 1 0.5 0 b1 0 0"},
      {R"(["text","hi"])", "text hi"},
      {R"({"x":1})", "! missing field `t`"},
      {R"({"t":"tap"})", "! unknown variant `tap`, expected one of `move`, `button`, `wheel`, `key`, `text`"},
      {R"({"t":"move","x":0.5})", "! missing field `y`"},
      {R"({"t":"move","x":"0.5","y":0})", "! invalid type: string \"0.5\", expected f32"},
      {R"({"t":"button","x":0,"y":0,"button":1.0,"down":true})", "! invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"button","x":0,"y":0,"button":-1,"down":true})", "! invalid value: integer `-1`, expected u32"},
      {R"({"t":"button","x":0,"y":0,"button":4294967296,"down":true})", "! invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"button","x":0,"y":0,"button":4294967295,"down":1})", "! invalid type: integer `1`, expected a boolean"},
      {R"({"t":"key","code":5,"down":true})", "! invalid type: integer `5`, expected a string"},
      {R"(["move",0.5])", "! invalid length 1, expected struct variant InputDto::Move with 2 elements"},
      {R"(["wheel",0.5,0.5,1])", "! invalid length 3, expected struct variant InputDto::Wheel with 4 elements"},
      {R"(["text"])", "! invalid length 0, expected struct variant InputDto::Text with 1 element"},
      {R"("move")", "! invalid type: string \"move\", expected internally tagged enum InputDto"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    auto p = read_input(Json::parse(r.json));
    EXPECT_EQ(p ? payload_text(*p) : "! " + p.error(), r.expected);
  }
}

// Refusing the whole batch means that no part of a broken one is sent on to the host, not even the
// valid records in front of the fault.
TEST(BridgeRemoteInput, AFaultyBatchIsRefusedWholeBeforeTheTabIsLookedUp) {
  Fixture f;
  // The first two records are valid, one as an object and one as an array. Tab 3 is not open, yet
  // the error names the third record, so reading comes before the lookup.
  auto res = f.call("send_input",
                    Json::parse(R"({"tab":3,"events":[{"t":"move","x":0,"y":0},["key","KeyA",true],{"t":"tap"}]})"));
  ASSERT_FALSE(res.reply);
  EXPECT_EQ(res.reply.error(),
            "invalid args `events` for command `send_input`: unknown variant `tap`, expected one of "
            "`move`, `button`, `wheel`, `key`, `text`");
  // Called directly, the reader gives just the bare fault; the words about the argument and the
  // command are added by the command layer.
  auto batch = read_inputs(Json::parse(R"([{"t":"move","x":0,"y":0},{"t":"key","code":"KeyA"}])"));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "missing field `down`");
}

// Writes each stroke as its key code with + for down and - for up, so the expected strings show
// the order in which Shift and the key are pressed and released.
TEST(BridgeRemoteInput, TextForOldHostsBecomesUsKeyStrokes) {
  auto strokes = [](std::string_view text) {
    std::vector<std::string> out;
    for (auto& k : ctl::text_as_key_strokes(text)) out.push_back(fmt::format("{}{}", k.code, k.down ? "+" : "-"));
    return fmt::format("{}", fmt::join(out, " "));
  };
  // Shift is pressed and released around every character that needs it, not held over a run: H and
  // ! each get their own pair, while i has none.
  EXPECT_EQ(strokes("Hi!"),
            "ShiftLeft+ KeyH+ KeyH- ShiftLeft- KeyI+ KeyI- ShiftLeft+ Digit1+ Digit1- ShiftLeft-");
  // Characters without a stroke yield nothing at all, neither an error nor a substitute key.
  EXPECT_EQ(strokes("é~^"), "");
  EXPECT_EQ(strokes("a b\n"), "KeyA+ KeyA- Space+ Space- KeyB+ KeyB- Enter+ Enter-");
}

TEST(BridgeRemoteInput, MovesForAStalledConnectionCoalesceButNothingElseIsLost) {
  // The context is never run: the queue is filled and emptied directly from this thread, so no
  // writer can take anything in between.
  boost::asio::io_context io;
  session::PayloadQueue q(io.get_executor());
  auto move = [](float x) {
    return protocol::Payload(protocol::MouseEvent{0, x, 0, 0, 0, 0});
  };
  const std::size_t mark = session::PayloadQueue::kMoveHighWater;
  // Nobody takes anything: the writer is stalled.
  for (std::size_t i = 0; i < mark; ++i) ASSERT_TRUE(q.send(move(0)));
  // The queue already holds `mark` entries ending in a move, so each new move replaces that last
  // one. After a thousand of them the length is still `mark` and the last entry is 999/1000, or
  // 0.999.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.send(move(i / 1000.0f)));
  ASSERT_TRUE(q.send(protocol::KeyEvent{"KeyA", true, 0}));
  // The key press is now the last entry, so this move cannot merge past it and is added. The next
  // move, 0.5, then replaces it. Merging across the key would change where the pointer was when
  // the key went down.
  ASSERT_TRUE(q.send(move(0.25f)));
  ASSERT_TRUE(q.send(move(0.5f)));
  ASSERT_TRUE(q.send(protocol::MouseEvent{1, 0.5f, 0, 0, 0, 0}));
  ASSERT_TRUE(q.send(protocol::TextInput{"x"}));
  std::vector<std::string> tail;
  std::size_t n = 0;
  while (auto p = q.try_recv()) {
    // Skips the first mark - 1 moves, which are all alike, and keeps the rest. That leaves the
    // merged move and the four entries behind it, hence a total of mark + 4.
    if (++n > mark - 1) tail.push_back(payload_text(*p));
  }
  // The mark's moves, the last of the flood, the key, the last move, the button, the text.
  EXPECT_EQ(n, mark + 4);
  EXPECT_EQ(tail, (std::vector<std::string>{"mouse 0 0.999 0 b0 0 0", "key KeyA true 0",
                                            "mouse 0 0.5 0 b0 0 0", "mouse 1 0.5 0 b0 0 0",
                                            "text x"}));
}

// --- connect --------------------------------------------------------------------------------

struct FakeConnect {
  std::vector<std::string> calls;
  // Both ways of connecting end with this error, so no tab ever opens through this fake; tests
  // choose the text and the kind of error to see how connect reports it.
  Error answer{"unreachable"};
  Result<ctl::PeerPath> lookup_answer = ctl::PeerPath{
      "", {boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 21118)}, {}};
  // The functions capture `this` and write to `calls`, so the fake must outlive the connect. That
  // holds here because Fixture::run returns only once the connect is done.
  Connectors connectors() {
    Connectors c;
    c.lookup = [this](std::shared_ptr<const session::rendezvous::RendezvousClient>,
                      std::string id) -> Task<Result<ctl::PeerPath>> {
      calls.push_back("lookup " + id);
      co_return lookup_answer;
    };
    c.by_path = [this](transport::Node, ctl::PeerPath path, ctl::SignIn s, ctl::ProgressFn p,
                       ctl::Options) -> Task<Result<ctl::Started>> {
      // Puts everything the test cares about into one line, including the device the sign-in
      // expects, so a connect that went to the right address but would accept any host is noticed.
      calls.push_back(fmt::format("path {} relay {} pw {} host {}",
                                  path.addrs.empty() ? "-" : path.addrs[0].address().to_string(),
                                  path.relay ? "yes" : "no", s.password,
                                  s.expected_device_id.value_or("any")));
      p(ctl::kStageConnecting);
      co_return fail(answer);
    };
    c.by_addr = [this](transport::Node, std::string target, std::uint16_t port, ctl::SignIn s,
                       ctl::ProgressFn p, ctl::Options) -> Task<Result<ctl::Started>> {
      calls.push_back(fmt::format("addr {} {} pw {}", target, port, s.password));
      // Reports two stages before failing, where the path variant reports one. The tests can
      // therefore see that stages already announced are not taken back when the connect fails.
      p(ctl::kStageConnecting);
      p(ctl::kStageAuthenticating);
      co_return fail(answer);
    };
    c.options = [](AppHandle& app) {
      ctl::Options o;
      o.runtime = tervalon::Runtime{app.executor(), &app.blocking()};
      return o;
    };
    return c;
  }
};

// Nine digits, with or without dashes and spaces between them, become the bare number, so every
// way of typing an ID finds the same saved partner. Anything else, even eight digits, is merely
// trimmed at the ends.
TEST(BridgeConnect, KeysAreNineDigitsOrTheTrimmedTarget) {
  EXPECT_EQ(partner_key("123-456-789"), "123456789");
  EXPECT_EQ(partner_key("  123 456 789 "), "123456789");
  EXPECT_EQ(partner_key(" 12345678 "), "12345678");
  EXPECT_EQ(partner_key(" host.lan:5000\t"), "host.lan:5000");
}

TEST(BridgeConnect, RefusalsComeInOrderWithNoStageEventAndNoTabNumber) {
  Fixture f;
  const std::string own = f.state->config->lock()->device_id;
  struct Row {
    std::string name;
    std::string target;
    std::string password;
    bool node;
    int tabs_open;
    std::string expected;
  };
  // Rows carry later faults as well, which proves the order: password, node, tab limit, own ID,
  // rendezvous client. The first row also lacks a node and has all eight slots taken, yet asks for
  // the password; with seven slots taken the limit passes and the own ID is reported.
  const std::vector<Row> rows = {
      {"no password, none saved, by ID", "123 456 789", "", false, 8, "Enter the password"},
      {"no password, none saved, address", "10.0.0.1", "", false, 8, "Enter the password"},
      {"no node", own, "pw", false, 8, std::string(kStillStarting)},
      {"tab limit before own ID", own, "pw", true, 8, tab_limit_text()},
      {"own ID", own, "pw", true, 7, std::string(kOwnId)},
      {"no rendezvous client", "123-456-780", "pw", true, 0, std::string(kNoServer)},
  };
  EXPECT_EQ(tab_limit_text(), "You can have 8 sessions open at once \u2014 close one first");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    *f.state->node.lock() = std::nullopt;
    // The node is cleared before each row and bound again only where the row wants one, so nothing
    // is carried over from the row before.
    if (r.node) f.bind_node();
    f.state->tabs_reserved = r.tabs_open;  // slots held by connects still under way
    FakeConnect fake;
    auto events = std::make_shared<Recorder>();
    ConnectRequest req{r.target, r.password, std::nullopt, false, nullptr, events};
    auto out = f.run(connect(f.app, f.state, req, fake.connectors()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), r.expected);
    EXPECT_TRUE(events->texts().empty());
    // Refusal happens before a connector is touched, so no lookup or connection attempt is made
    // for a request that cannot succeed.
    EXPECT_TRUE(fake.calls.empty());
    f.state->tabs_reserved = 0;
  }
  // Tab numbers are handed out from this counter. It still stands at 1 after six refusals, so a
  // refused connect does not use one up.
  EXPECT_EQ(f.state->next_tab.load(), 1u);
}

TEST(BridgeConnect, ASavedPasswordIsForgottenOnlyWhenTheHostSaysItIsWrong) {
  Fixture f;
  f.bind_node();
  struct Row {
    std::string name;
    std::string typed;
    Error error;
    std::string expected;
    std::optional<std::string> saved_after;
  };
  // What counts is that the host itself turned the password down. The kind of error is still
  // recognised after context is added, whereas a plain error that merely mentions a password
  // leaves the saved one alone. A typed password that fails says nothing about the saved one
  // either, so that stays "old". Chained errors read from the outermost inwards, joined by a
  // colon.
  const std::vector<Row> rows = {
      {"saved, wrong", "", ctl::refusal_error("Wrong password"), std::string(kSavedPasswordFailed),
       std::nullopt},
      {"saved, wrong under context", "", ctl::refusal_error("Wrong password").context("sign-in"),
       std::string(kSavedPasswordFailed), std::nullopt},
      {"saved, a text naming a password", "",
       Error("host could not prove it knows the password (possible interception)"),
       "host could not prove it knows the password (possible interception)", "old"},
      {"saved, declined", "", Error("The partner declined the connection"),
       "The partner declined the connection", "old"},
      {"typed, wrong", "new", ctl::refusal_error("Wrong password"), "Wrong password", "old"},
      {"chain on one line", "new", Error("timeout").context("could not reach 10.0.0.1:21118"),
       "could not reach 10.0.0.1:21118: timeout", "old"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Set again for every row, as an earlier row may have made the connect forget it.
    f.book["10.0.0.1"] = "old";
    FakeConnect fake;
    fake.answer = r.error;
    auto events = std::make_shared<Recorder>();
    ConnectRequest req{" 10.0.0.1 ", r.typed, std::nullopt, true, nullptr, events};
    auto out = f.run(connect(f.app, f.state, req, fake.connectors()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), r.expected);
    EXPECT_EQ(f.book["10.0.0.1"], r.saved_after);
    ASSERT_EQ(fake.calls.size(), 1u);
    // The connector receives the target as typed, with the spaces around it, while the book is
    // asked under the trimmed key; hence the doubled spaces in the expected line.
    EXPECT_EQ(fake.calls[0], "addr  10.0.0.1  21118 pw " + (r.typed.empty() ? std::string("old") : r.typed));
    // A connect by address never says "locating"; the stages it reached stay sent.
    EXPECT_EQ(events->texts(), (std::vector<std::string>{R"({"kind":"progress","stage":"connecting"})",
                                                        R"({"kind":"progress","stage":"authenticating"})"}));
    EXPECT_TRUE(f.recorded.empty());
  }
  // Every failed attempt gives back the slot it reserved. Otherwise eight failures would be enough
  // to reach the tab limit with no session open.
  EXPECT_EQ(f.state->tabs_reserved, 0u);
  EXPECT_EQ(f.state->next_tab.load(), 1u);
}

TEST(BridgeConnect, ByIdTheLookupThenThePathWithTheirTextsAndStages) {
  Fixture f;
  f.bind_node();
  // A client that is there; the lookup itself is the fake's.
  std::optional<transport::Node> node = *f.state->node.lock();
  *f.state->rendezvous.lock() = session::rendezvous::RendezvousClient::start(
      f.app.executor(), *node, {}, [](session::rendezvous::IncomingRequest) {});
  const std::string located = R"({"kind":"progress","stage":"locating"})";
  const std::string connecting = R"({"kind":"progress","stage":"connecting"})";
  struct Row {
    std::string name;
    std::optional<std::string> lookup_error;  // none: the path is found
    std::string path_error;
    std::string expected;
    std::vector<std::string> stages;
    std::optional<std::string> saved_after;
  };
  // When the lookup fails, the page hears "locating" and nothing more. Once a path is found,
  // "connecting" follows, and the error then comes from the path attempt.
  const std::vector<Row> rows = {
      {"client stopped", "Tervalon server client stopped", "", "Tervalon server client stopped",
       {located}, "old"},
      {"round ended", "Lost connection to the Tervalon server", "",
       "Lost connection to the Tervalon server", {located}, "old"},
      {"no answer", "The Tervalon server did not answer", "", "The Tervalon server did not answer",
       {located}, "old"},
      {"server refused", "The computer 123 456 789 is not online", "",
       "The computer 123 456 789 is not online", {located}, "old"},
      {"no way through", std::nullopt,
       "could not reach the partner directly and no relay is available",
       "could not reach the partner directly and no relay is available", {located, connecting},
       "old"},
      {"relay too slow", std::nullopt, "timed out connecting through the relay",
       "timed out connecting through the relay", {located, connecting}, "old"},
      {"saved password wrong", std::nullopt, "Wrong password", std::string(kSavedPasswordFailed),
       {located, connecting}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    f.book["123456789"] = "old";
    FakeConnect fake;
    if (r.lookup_error) fake.lookup_answer = fail(*r.lookup_error);
    // Every path error is a refusal here, yet only the row with "Wrong password" loses its saved
    // password. Being a refusal is thus not enough; the text has to match too.
    fake.answer = ctl::refusal_error(r.path_error);
    auto events = std::make_shared<Recorder>();
    ConnectRequest req{"123-456-789", "", std::nullopt, false, nullptr, events};
    auto out = f.run(connect(f.app, f.state, req, fake.connectors()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), r.expected);
    EXPECT_EQ(events->texts(), r.stages);
    EXPECT_EQ(f.book["123456789"], r.saved_after);
    std::vector<std::string> calls = {"lookup 123456789"};
    // The ID goes to the sign-in as the expected device, so a different computer found at that
    // address would not pass as this partner. After a failed lookup this call must not appear at
    // all.
    if (!r.lookup_error) calls.push_back("path 10.1.2.3 relay no pw old host 123456789");
    EXPECT_EQ(fake.calls, calls);
  }
  EXPECT_EQ(f.state->tabs_reserved, 0u);
  EXPECT_EQ(f.state->next_tab.load(), 1u);
  *f.state->rendezvous.lock() = nullptr;
}

// --- listings over a signed-in session with a scripted host ------------------------------------

// A tab whose session runs over an in-memory connection; the test plays the host. The connection
// pair is not thread-safe, so everything that touches it runs on one strand.
struct ScriptedTab {
  static constexpr std::uint64_t kTab = 5;
  Fixture& f;
  asio::any_io_executor strand;
  std::shared_ptr<transport::Connection> ctrl;
  std::shared_ptr<transport::testing::MemoryConnection> host;
  std::shared_ptr<ctl::ControllerSession> session;
  std::optional<ctl::EventReceiver> events;
  std::optional<session::testing::HostSide> side;

  // Only the test of an unanswered listing waits out the limit.
  explicit ScriptedTab(Fixture& fx, std::chrono::milliseconds list_limit = std::chrono::minutes(1))
      : f(fx), strand(asio::make_strand(fx.app.executor())) {
    auto pair = transport::testing::make_connection_pair();
    ctrl = std::move(pair.first);
    host = std::move(pair.second);
    // The host's half is handed over through a promise, as its sign-in runs in a separate
    // coroutine. An empty optional tells the constructor that the sign-in failed, instead of
    // leaving it waiting.
    auto signed_in = std::make_shared<std::promise<std::optional<session::testing::HostSide>>>();
    auto sides = signed_in->get_future();
    // The host has to be started before the controller: each side waits for the other's messages,
    // so neither could complete its sign-in alone. They share the strand by taking turns at every
    // co_await.
    asio::co_spawn(
        strand,
        [](std::shared_ptr<transport::testing::MemoryConnection> h,
           std::shared_ptr<std::promise<std::optional<session::testing::HostSide>>> p) -> Task<void> {
          session::testing::ScriptedHost script{session::testing::host_hello(7),
                                                {"abcd2345", std::nullopt, std::nullopt}};
          auto s = co_await session::testing::host_sign_in(*h, script);
          if (!s) {
            p->set_value(std::nullopt);
            co_return;
          }
          protocol::Payload display = session::testing::one_display(true);
          (void)co_await s->control.sender.send_payload(std::move(display));
          p->set_value(std::move(*s));
        }(host, signed_in),
        asio::detached);
    ctl::SignIn in;
    in.hello = session::hello("987654321", "viewer", std::vector<std::uint8_t>(32, 3));
    in.password = "abcd2345";
    ctl::Options o;
    // Giving the session the strand as its executor keeps its own later work there too, not just
    // the sign-in.
    o.runtime = tervalon::Runtime{strand, &f.app.blocking()};
    o.download_dir = f.tmp.path();
    o.list_limit = list_limit;
    auto started = f.run_on(strand, ctl::start(ctrl, std::nullopt, std::move(in), {},
                                    ctl::Route::direct(ctrl->remote_address()), o));
    EXPECT_TRUE(started) << started.error().to_string();
    side = sides.get();
    EXPECT_TRUE(side);
    session = started->session;
    // The receiver is kept so that the destructor can read it to its end; no pump is attached to
    // this session.
    events.emplace(std::move(started->events));
    (*f.state->sessions.lock())[kTab] = session;
  }
  ~ScriptedTab() {
    // First the session leaves the table, so no command can pick it up while it is being closed.
    // Closing, draining and releasing follow in that order, each waited for before the next
    // begins.
    f.state->sessions.lock()->erase(kTab);
    f.run_on(strand, session->close());
    // The session's readers report the end once they are through; only then are they done.
    f.run_on(strand, [](ctl::EventReceiver* rx) -> Task<void> {
      // Reads until Closed arrives, the senders are gone or two seconds pass without an event, so
      // teardown cannot hang on a session that stays silent.
      for (;;) {
        auto e = co_await async::with_timeout(rx->recv(), std::chrono::seconds(2));
        if (!e || !*e || std::holds_alternative<ctl::ControllerEvent::Closed>((*e)->value)) co_return;
      }
    }(&*events));
    // The session's last reference goes on the strand too, before the connection pair.
    f.run_on(strand, [](ScriptedTab* t) -> Task<void> {
      t->session.reset();
      t->events.reset();
      t->side.reset();
      t->host.reset();
      t->ctrl.reset();
      co_return;
    }(this));
  }
  // The next folder request the host receives.
  protocol::ListDir next_request() {
    for (;;) {
      // Payloads of other types are read and thrown away. If the connection fails, the test is
      // marked as failed and an empty request comes back, so the loop does not spin on a dead
      // connection.
      auto p = f.run_on(strand, side->control.receiver.expect());
      if (!p) {
        ADD_FAILURE() << p.error().to_string();
        return {};
      }
      if (auto* l = std::get_if<protocol::ListDir>(&*p)) return *l;
    }
  }
  void answer(const protocol::ListDir& request) {
    // Repeats the request's number and path and names the one entry after the path, "/a-entry" for
    // "/a". A reply that reached the wrong caller would therefore show in its content.
    protocol::DirListing l{request.request_id, request.path, "/", {{request.path + "-entry", false, 1, 0, request.path + "/x"}}, ""};
    auto sent = f.run_on(strand, side->control.sender.send_payload(protocol::Payload(std::move(l))));
    EXPECT_TRUE(sent);
  }
  std::future<testing::CallResult> list(std::string path) {
    // The call returns only when the listing has been answered or has failed, so it needs a thread
    // of its own; the test's thread has to stay free to answer as the host.
    return std::async(std::launch::async, [this, path] {
      return f.call("list_remote_dir", {{"tab", kTab}, {"path", path}});
    });
  }
};

// The pump gets its events from a queue made here, but is given the tab number of a real session.
// That number is what leads from the refused video to the host that must send a new key frame.
TEST(BridgeTabPump, APageTooFarBehindForVideoAsksTheHostForAKeyFrame) {
  Fixture f;
  ScriptedTab tab(f);
  using E = ctl::ControllerEvent;
  auto [tx, rx] = ctl::ControllerEvents::create(16);
  auto video = std::make_shared<Recorder>();
  auto events = std::make_shared<Recorder>();
  // Refuses every packet, while the events channel stays open: a page that is behind, not one that
  // is gone.
  video->refuse = true;
  for (int i = 0; i < 3; ++i) {
    transport::VideoPacket p;
    p.width = 64;
    p.height = 48;
    p.data = {0, 0, 0, 1, 0x41};
    ASSERT_TRUE(tx.try_send(E{E::Video{std::move(p)}}));
  }
  ASSERT_TRUE(tx.try_send(E{E::Received{protocol::ChatMessage{"still here", 0}}}));
  std::promise<void> done;
  asio::co_spawn(f.app.executor(),
                 tab_event_pump(f.state, f.app.executor(), std::move(rx), video, events, ScriptedTab::kTab),
                 [&](std::exception_ptr) { done.set_value(); });
  // The host hears the request while the tab lives on.
  for (;;) {
    // Waits for the request among whatever else the controller sends. Should the connection end
    // first, the assertion stops the loop with the reason.
    auto p = f.run_on(tab.strand, tab.side->control.receiver.expect());
    ASSERT_TRUE(p) << "no key frame was asked for: " << p.error().to_string();
    auto* c = std::get_if<protocol::Control>(&*p);
    if (c && c->known_kind() == protocol::ControlKind::RequestKeyframe) break;
  }
  EXPECT_TRUE(tab_session(*f.state, ScriptedTab::kTab).has_value());
  // Sent only after the host has heard the request, so the pump is proven to be still running at
  // that point. `tx` remains in scope, so the pump ends through this event and not through a lost
  // sender.
  ASSERT_TRUE(tx.try_send(E{E::Closed{std::nullopt}}));
  done.get_future().get();
  EXPECT_EQ(events->texts(), (std::vector<std::string>{R"({"kind":"chat","text":"still here"})",
                                                       R"({"kind":"closed","reason":null})"}));
}

TEST(BridgeTabListing, RepliesOutOfOrderReachTheirOwnCallers) {
  Fixture f;
  ScriptedTab tab(f);
  auto a = tab.list("/a");
  auto b = tab.list("/b");
  // The two calls run on threads of their own, so either request may arrive first. The test relies
  // on the numbers in the requests, not on "/a" being first.
  auto first = tab.next_request();
  auto second = tab.next_request();
  EXPECT_NE(first.request_id, second.request_id);
  // Answering the later request first would swap the two results if replies were matched by
  // arrival. Each caller must find its own path, and the session must have no waiter left.
  tab.answer(second);
  tab.answer(first);
  for (auto [future, path] : {std::pair{&a, "/a"}, std::pair{&b, "/b"}}) {
    auto r = future->get();
    ASSERT_TRUE(r.reply) << r.reply.error();
    EXPECT_EQ((*r.reply)["path"], path);
    EXPECT_EQ((*r.reply)["entries"][0]["name"], std::string(path) + "-entry");
  }
  EXPECT_EQ(tab.session->pending_listings(), 0u);
}

TEST(BridgeTabListing, ATimedOutListingLeavesNoWaiterAndALateAnswerIsDropped) {
  Fixture f;
  // Above a busy machine's delays, as the second listing must be answered within it.
  ScriptedTab tab(f, std::chrono::seconds(3));
  // Nobody answers, so this returns when the three-second limit runs out. The request is still
  // unread on the host's side and is picked up below for the late answer.
  auto r = tab.list("/slow").get();
  ASSERT_FALSE(r.reply);
  EXPECT_EQ(r.reply.error(), "the remote computer did not answer");
  EXPECT_EQ(tab.session->pending_listings(), 0u);
  tab.answer(tab.next_request());  // too late: nobody takes it
  // The late answer may reach the session before or after this request is made. In neither case
  // may it satisfy the new listing, since it bears the number of the old one.
  auto again = tab.list("/next");
  tab.answer(tab.next_request());
  auto ok = again.get();
  ASSERT_TRUE(ok.reply) << ok.reply.error();
  EXPECT_EQ((*ok.reply)["path"], "/next");
}

TEST(BridgeTabListing, TheSessionsEndEndsAWaitingListing) {
  Fixture f;
  ScriptedTab tab(f);
  auto waiting = tab.list("/x");
  (void)tab.next_request();
  // Reading the request first guarantees that the listing is already waiting when the host closes.
  // The caller then gets the general text about the ended session, not the reason given by the
  // host.
  f.run_on(tab.strand, [](transport::Connection* h) -> Task<void> {
    h->close(0, "The partner ended the session");
    co_return;
  }(tab.host.get()));
  auto r = waiting.get();
  ASSERT_FALSE(r.reply);
  EXPECT_EQ(r.reply.error(), "the session ended");
  EXPECT_EQ(tab.session->pending_listings(), 0u);
}

TEST(BridgeTabListing, ACancelledListingLeavesNoWaiter) {
  Fixture f;
  ScriptedTab tab(f);
  // The listing is called on the session directly, as the coroutine needs a cancellation slot. The
  // completion handler runs even when cancellation ends the coroutine with an exception, so
  // `ended` tells that it is over in either case.
  asio::cancellation_signal cancel;
  std::promise<void> ended;
  asio::co_spawn(tab.strand,
                 [](ctl::ControllerSession* s) -> Task<void> { (void)co_await s->list_dir("/x"); }(
                     tab.session.get()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  (void)tab.next_request();
  // Terminal is the type that a coroutine started with co_spawn lets through by default; a weaker
  // type would be filtered out and the listing would carry on waiting.
  asio::post(f.app.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Well before the listing's own limit could end it.
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(tab.session->pending_listings(), 0u);
}

// --- the partner book behind a connect -------------------------------------------------------

// Connects by address sign in to scripted hosts over in-memory connections (password abcd2345);
// the partner book and its Secret Service are the real ones.
struct ScriptedHosts {
  Fixture& f;
  asio::any_io_executor strand;
  std::vector<std::string> passwords;  // what each connect signed in with
  std::vector<std::shared_ptr<transport::testing::MemoryConnection>> hosts;

  explicit ScriptedHosts(Fixture& fx) : f(fx), strand(asio::make_strand(fx.app.executor())) {}
  ~ScriptedHosts() {
    // The host connections are released on the strand they ran on, for the same reason as in
    // ScriptedTab.
    f.run_on(strand, [](ScriptedHosts* h) -> Task<void> {
      h->hosts.clear();
      co_return;
    }(this));
  }
  Connectors connectors() {
    // Only the connector by address is filled in, so these connects must name an address; an ID
    // would need the lookup and the path.
    Connectors c;
    c.by_addr = [this](transport::Node, std::string, std::uint16_t, ctl::SignIn s,
                       ctl::ProgressFn p, ctl::Options o) -> Task<Result<ctl::Started>> {
      // Noted before the sign-in, so passwords that the host then turns down are listed as well.
      passwords.push_back(s.password);
      auto pair = transport::testing::make_connection_pair();
      std::shared_ptr<transport::Connection> ctrl = std::move(pair.first);
      hosts.push_back(std::move(pair.second));
      asio::co_spawn(strand,
                     [](std::shared_ptr<transport::testing::MemoryConnection> h) -> Task<void> {
                       session::testing::ScriptedHost script{
                           session::testing::host_hello(7, "123456789"),
                           {"abcd2345", std::nullopt, std::nullopt}};
                       auto side = co_await session::testing::host_sign_in(*h, script);
                       if (!side) co_return;
                       protocol::Payload display = session::testing::one_display(true);
                       (void)co_await side->control.sender.send_payload(std::move(display));
                       // Keeps its side open until the controller leaves.
                       (void)co_await h->closed();
                     }(hosts.back()),
                     asio::detached);
      // Replaces the executor that the options named, so the controller's side runs on the same
      // strand as the host it talks to.
      o.runtime.executor = strand;
      o.download_dir = f.tmp.path();
      // co_spawn needs a value it can make from nothing for the case that the coroutine throws.
      // Wrapping the result in an optional provides one, whatever Result itself allows.
      auto started = co_await asio::co_spawn(
          strand,
          [](std::shared_ptr<transport::Connection> c, ctl::SignIn s, ctl::ProgressFn p,
             ctl::Options o) -> Task<std::optional<Result<ctl::Started>>> {
            co_return co_await ctl::start(c, std::nullopt, std::move(s), std::move(p),
                                          ctl::Route::direct(c->remote_address()), std::move(o));
          }(ctrl, std::move(s), std::move(p), std::move(o)),
          asio::use_awaitable);
      co_return std::move(*started);
    };
    c.start_services = nullptr;
    c.options = [](AppHandle& app) {
      ctl::Options o;
      o.runtime = tervalon::Runtime{app.executor(), &app.blocking()};
      return o;
    };
    return c;
  }
  // Connects, and for a tab disconnects again once its events have ended.
  std::expected<Json, std::string> connect(std::string password, bool remember) {
    auto events = std::make_shared<Recorder>();
    // A video channel is passed here, unlike in the tests where every connect fails, because these
    // connects do open a tab and start its pump.
    ConnectRequest req{"10.9.8.7", std::move(password), std::nullopt, remember,
                       std::make_shared<Recorder>(), events};
    auto out = f.run(bridge::connect(f.app, f.state, req, connectors()));
    if (out) {
      f.call("disconnect", {{"tab", (*out)["tab"]}});
      // Waits for the closing record for up to 6000 rounds of 10 ms, about a minute, so that one
      // connect is over before the next begins.
      for (int i = 0; i < 6000; ++i) {
        auto t = events->texts();
        if (!t.empty() && t.back().find("closed") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return out;
  }
};

// Run by the keyring test, under a session bus of its own with an unlocked keyring.
TEST(BridgeConnectBook, ThePasswordRulesAgainstThePartnerBookAndItsKeyring) {
  if (!std::getenv("TERVALON_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring test's session";
  Fixture f(/*real_book=*/true);
  f.bind_node();
  // Refers to the history inside the application state, the same object the connect reads and
  // writes, so changes made here are seen by the next connect.
  auto& book = f.state->history;
  const std::string key = "10.9.8.7";
  ScriptedHosts hosts(f);

  // Typed and kept: the partner is recorded under the address, the password is in the keyring.
  auto first = hosts.connect("abcd2345", true);
  ASSERT_TRUE(first) << first.error();
  // Asks the book and then its credential store, so a password that the book remembers without
  // having stored it would be noticed.
  EXPECT_EQ(book.password(key), "abcd2345");
  EXPECT_EQ(*book.credentials().get(key), "abcd2345");
  bool recorded = false;
  book.read([&](const std::vector<shell::Partner>& list) {
    // The name comes from the host during sign-in, not from the request, so finding it shows that
    // the partner was recorded after a successful connect.
    for (auto& p : list) recorded |= p.id == key && p.name == "host-box" && p.has_password;
  });
  EXPECT_TRUE(recorded);
  // Nothing typed: the saved one signs in and stays.
  ASSERT_TRUE(hosts.connect("", false));
  EXPECT_EQ(hosts.passwords.back(), "abcd2345");
  EXPECT_EQ(book.password(key), "abcd2345");
  // A saved password the host turns down is forgotten, with the text that says so.
  book.set_password(key, "stale-pw");
  auto stale = hosts.connect("", false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kSavedPasswordFailed);
  EXPECT_EQ(book.password(key), std::nullopt);
  EXPECT_EQ(book.credentials().get(key), std::nullopt);
  // Typed without "remember": a password saved before is removed.
  book.set_password(key, "older-pw");
  ASSERT_TRUE(hosts.connect("abcd2345", false));
  EXPECT_EQ(book.password(key), std::nullopt);
  // One entry per connect, in order: typed, saved, the stale saved one and typed again. A second
  // attempt made silently after the refusal would add a fifth.
  EXPECT_EQ(hosts.passwords, (std::vector<std::string>{"abcd2345", "abcd2345", "stale-pw", "abcd2345"}));
}

}  // namespace
}  // namespace tervalon::desktop::bridge
