// Two sides in one process over loopback QUIC: a host on the test pattern with a recording
// injector, and this program's bridge connecting to it by address through the dispatcher.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "../../../../components/session/tests/loopback/host_fixture.h"
#include "../unit/shell_test_app.h"
#include "session_bridge/connect.h"
#include "session_bridge/tab_commands.h"
#include "application/dispatcher.h"
#include "application/setup.h"
#include "application/shell.h"
#include "tervalon/transport/stream_types.h"

namespace tervalon::desktop::bridge {
namespace {

using namespace std::chrono_literals;

// Stands in for a page's channel and keeps what the bridge sends. The bridge may write while a
// test thread waits, so mu guards both lists and every append wakes the waiters.
class Recorder final : public Channel {
 public:
  bool send_json(const Json& m) override {
    std::lock_guard lock(mu);
    // Kept as dumped text, so a test can compare a whole message as one string; wait_event parses
    // it back.
    json.push_back(m.dump());
    cv.notify_all();
    return true;
  }
  bool send_bytes(std::span<const std::uint8_t> b) override {
    std::lock_guard lock(mu);
    bytes.emplace_back(b.begin(), b.end());
    cv.notify_all();
    return true;
  }
  bool connected() const override { return true; }
  // `pred` runs with mu held, so it must read json and bytes directly: calling texts() from it
  // would lock the same mutex twice. Returns false when the limit passes and `pred` still does not
  // hold.
  bool wait(std::function<bool()> pred, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    return json;
  }
  // The first record that `pred` accepts, waiting for it.
  std::optional<Json> wait_event(std::function<bool(const Json&)> pred,
                                 std::chrono::milliseconds limit = 60s) {
    // Every wake-up searches from the first record again, so an event that came before the call is
    // found too, and tests may ask for events in another order than they arrived. Stays empty when
    // the limit passes. `pred` runs with mu held here as well.
    std::optional<Json> found;
    wait([&] {
      for (auto& t : json) {
        auto j = Json::parse(t);
        if (pred(j)) {
          found = std::move(j);
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> json;
  std::vector<std::vector<std::uint8_t>> bytes;
};

// A tab's transfer record of `kind` for transfer `id`.
std::function<bool(const Json&)> transfer_is(std::string kind, std::uint64_t id) {
  // The kind is checked first: && stops there for records such as progress, which carry no
  // transfer object.
  return [kind, id](const Json& e) {
    return e["kind"] == "transfer" && e["transfer"]["kind"] == kind && e["transfer"]["id"] == id;
  };
}

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string, so a comparison with expected contents
  // fails instead of throwing.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary: the file is flushed and closed when this statement ends, so it can
  // be read or sent right away.
  std::ofstream(p, std::ios::binary) << text;
}

// Returns what the command wrote to stdout, or an empty string if it could not be started. The
// exit status is dropped, so a caller that cares about errors has to redirect stderr into the
// text.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

// Puts the connecting side next to the host of the base fixture: application state, dispatcher and
// a QUIC node of its own. Tests drive it through call() and connect(), which go through the
// dispatcher as a page's commands do. Each test calls start() itself, so it can still change the
// host's options() first.
class BridgeLoopback : public session::host::testing::HostFixture {
 protected:
  BridgeLoopback() {
    // What this side downloads lands in a folder of the test's own.
    std::filesystem::create_directories(tmp.path() / "xdg");
    // Written before setup runs, so downloads go to this folder and not to the real one of whoever
    // runs the tests.
    write_file(tmp.path() / "xdg" / "user-dirs.dirs",
               fmt::format("XDG_DOWNLOAD_DIR=\"{}\"\n", (tmp.path() / "downloads").string()));
    ::setenv("XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str(), 1);
    // Where the host saves uploads. It differs from this side's downloads folder, so a file found
    // in one cannot have come from the other direction.
    options().download_dir = tmp.path() / "host-files";
    // Both numbers lie above the sign-ins one test makes from this single address: ten in the
    // eight-tab test, twenty in the one that repeats its connect.
    options().limits = session::host::SignInLimits{64, 64};
    // Many sign-ins at once on a loaded machine: the code after the password may come late.
    options().timing.two_factor = 5s;
    // The partner book's passwords never reach the Secret Service of whoever runs the tests.
    if (!std::getenv("TERVALON_TEST_KEYRING"))
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tervalon-test-bus", 1);
    shell::SetupHooks hooks;
    // This side only connects out; hosting stays off.
    hooks.start_hosting = [](AppHandle&, std::shared_ptr<shell::AppState>) -> Task<void> { co_return; };
    // Only the configuration folder is answered. Any other name reads as unset, so variables of
    // the machine do not reach setup through this hook.
    hooks.env = [dir = tmp.path() / "cfg"](std::string_view name) -> std::optional<std::string> {
      if (name == "TERVALON_CONFIG_DIR") return dir.string();
      return std::nullopt;
    };
    hooks.bridge.computer_name = [] { return std::string("viewer"); };
    hooks.bridge.lan_addrs = [](std::uint16_t) {
      return std::vector<boost::asio::ip::udp::endpoint>{};
    };
    hooks.bridge.restart_rendezvous = [] {};
    // Filled by the lambda below while this thread waits for it, which is why the lambda may
    // capture it by reference.
    std::optional<Result<std::shared_ptr<shell::AppState>>> out;
    EXPECT_TRUE(app.run_on_main_blocking(
        [&] { out = shell::setup(app, std::vector<std::string>{}, hooks); }));
    state = out->value();
    dispatcher = std::make_unique<shell::Dispatcher>(app, state);
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide.
    auto node = transport::Node::bind(
        app.executor(),
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(node);
    *state->node.lock() = *node;
  }
  ~BridgeLoopback() override {
    // Every tab closed before the host fixture checks that its sessions ended.
    std::vector<std::uint64_t> tabs;
    for (auto& [t, s] : *state->sessions.lock()) tabs.push_back(t);
    // Works from the collected numbers, because a disconnect takes its tab out of the map. A tab
    // that closed in the meantime does no harm: disconnecting again also answers null.
    for (auto t : tabs) call("disconnect", {{"tab", t}});
    *state->node.lock() = std::nullopt;
    // The dispatcher was built on the state, so it goes first. The application is a member
    // declared before both and is destroyed only after this body.
    dispatcher.reset();
    state.reset();
  }

  // Runs one command and returns its outcome. The keys of `channels` are the numbers that the
  // arguments name as "__channel".
  testing::CallResult call(std::string command, Json args,
                           std::map<std::uint64_t, std::shared_ptr<Channel>> channels = {}) {
    testing::CallOptions o;
    o.channels = std::move(channels);
    return testing::call(*dispatcher, app, std::move(command), std::move(args), std::move(o));
  }

  // One connect attempt with its own pair of recorders. They are shared with the bridge, so they
  // stay valid for late messages even if this struct is gone.
  struct Tab {
    testing::CallResult result;
    std::shared_ptr<Recorder> video = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  };
  Tab connect(std::string password) {
    Tab t;
    // Channel 1 is the video recorder and 2 the events recorder; the map passed to call() below
    // must use the same numbers. The port is that of the running host, so start() comes before any
    // connect.
    Json args = {{"target", fmt::format("127.0.0.1:{}", host_addr().port())},
                 {"password", std::move(password)},
                 {"code", nullptr},
                 {"remember", false},
                 {"video", {{"__channel", 1}}},
                 {"events", {{"__channel", 2}}}};
    t.result = call("connect", args, {{1, t.video}, {2, t.events}});
    return t;
  }

  // Declared first and so destroyed last of these members: the configuration and the downloads of
  // the others live in it.
  testing::TempDir tmp;
  testing::TestApp app;
  std::shared_ptr<shell::AppState> state;
  std::unique_ptr<shell::Dispatcher> dispatcher;
};

// Follows one session from a refused password to its end. The steps build on each other: the
// commands name tab 1, which is the number the first successful connect must get.
TEST_F(BridgeLoopback, ConnectByAddressCarriesVideoInputAndEndsOnDisconnect) {
  start();
  // A wrong password uses no tab number.
  auto wrong = connect("nope");
  ASSERT_FALSE(wrong.result.reply);
  EXPECT_EQ(wrong.result.reply.error(), "Wrong password");

  auto tab = connect(session::host::testing::kOneTime);
  ASSERT_TRUE(tab.result.reply) << tab.result.reply.error();
  const Json& c = *tab.result.reply;
  EXPECT_EQ(c["tab"], 1);
  EXPECT_EQ(c["peerName"], "Host");
  // The partner's system as it sent it; ours as the partner received it.
  EXPECT_EQ(c["peerOs"], "macos");
  // The empty predicate accepts any Connected event. The wrong password was never admitted, so
  // this one belongs to the second connect.
  auto admitted = events->wait_for<session::host::event::Connected>({}, 60s);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->hello.os, "linux");
  ASSERT_EQ(c["displays"].size(), 1u);
  EXPECT_EQ(c["displays"][0]["width"], 64);
  EXPECT_EQ(c["displays"][0]["height"], 48);
  EXPECT_EQ(c["relayed"], false);
  EXPECT_EQ(c["chat"], true);
  // The names are compared as one list, so a field that is added, missing or moved fails here.
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tab", "peerName", "peerOs", "displays", "activeDisplay",
                                            "controlAllowed", "relayed", "chat", "actions",
                                            "nativePicture"}));
  // This application's window draws no pictures: the page gets the video.
  EXPECT_EQ(c["nativePicture"], false);
  // The stages come first; the pump may already have added the host's cursor.
  auto first = tab.events->texts();
  // Cuts the list to at most three entries. Without the min, a list of two would be padded with an
  // empty string, which would blur the failure message.
  first.resize(std::min<std::size_t>(first.size(), 3));
  EXPECT_EQ(first,
            (std::vector<std::string>{R"({"kind":"progress","stage":"connecting"})",
                                      R"({"kind":"progress","stage":"authenticating"})",
                                      R"({"kind":"progress","stage":"waiting"})"}));

  // Video: whole packets with their header, the first a key frame of the pattern.
  ASSERT_TRUE(tab.video->wait([&] { return !tab.video->bytes.empty(); }));
  {
    // The host keeps sending while this runs, and an append could move the vectors, so the first
    // packet is parsed under the recorder's lock.
    std::lock_guard lock(tab.video->mu);
    auto packet = transport::VideoPacket::from_bytes(tab.video->bytes.front());
    ASSERT_TRUE(packet);
    EXPECT_FALSE(packet->data.empty());
  }

  // Input reaches the host's injector in order.
  const auto before = injections->snapshot().size();
  // The second event uses the short array form and the others the object form; both must come out
  // as the same kind of injector call.
  auto sent = call("send_input",
                   {{"tab", 1},
                    {"events", Json::parse(R"([{"t":"move","x":0.5,"y":0.5},
                                               ["button",0.5,0.5,0,true],
                                               {"t":"button","x":0.5,"y":0.5,"button":0,"down":false},
                                               {"t":"key","code":"KeyA","down":true},
                                               {"t":"key","code":"KeyA","down":false}])")}});
  ASSERT_TRUE(sent.reply) << sent.reply.error();
  // Five events, so five more calls than before. Counting from `before` keeps calls made while
  // connecting out of the result.
  ASSERT_TRUE(injections->wait_for_count(before + 5));
  auto calls = injections->snapshot();
  std::vector<std::string> tail;
  for (auto i = before; i < calls.size(); ++i)
    if (calls[i] != "release_all") tail.push_back(calls[i]);
  // An ASSERT, because the checks below index up to 4. Entry 0 is the mouse move, whose text is
  // not compared.
  ASSERT_GE(tail.size(), 5u);
  EXPECT_EQ(tail[1], "button 0 down");
  EXPECT_EQ(tail[2], "button 0 up");
  EXPECT_EQ(tail[3], "key KeyA down");
  EXPECT_EQ(tail[4], "key KeyA up");

  // The starting places list through the host.
  auto places = call("list_remote_dir", {{"tab", 1}, {"path", ""}});
  ASSERT_TRUE(places.reply) << places.reply.error();
  EXPECT_EQ((*places.reply)["path"], "");
  EXPECT_EQ((*places.reply)["parent"], "");

  // Disconnect twice: null both times; the pump reports one "closed" without a reason.
  EXPECT_EQ(*call("disconnect", {{"tab", 1}}).reply, Json(nullptr));
  EXPECT_EQ(*call("disconnect", {{"tab", 1}}).reply, Json(nullptr));
  ASSERT_TRUE(tab.events->wait([&] {
    return !tab.events->json.empty() && tab.events->json.back().find("closed") != std::string::npos;
  }));
  // The null reason marks an end asked for by this side. Being the last record, it also shows that
  // nothing had followed the close so far.
  EXPECT_EQ(tab.events->texts().back(), R"({"kind":"closed","reason":null})");
  // The event list is empty, so the refusal can only come from the missing tab.
  EXPECT_EQ(call("send_input", {{"tab", 1}, {"events", Json::array()}}).reply.error(),
            "not connected");

  // The next connect gets the next number.
  auto again = connect(session::host::testing::kOneTime);
  ASSERT_TRUE(again.result.reply) << again.result.reply.error();
  // 2 and not 1: the number of a closed tab is not handed out again.
  EXPECT_EQ((*again.result.reply)["tab"], 2);
}

TEST_F(BridgeLoopback, EightTabsAtOnceAndTheNinthIsRefusedUntilOneCloses) {
  start();
  // Sized up front, one slot for each thread, so the vector never grows while the threads write to
  // it.
  std::vector<Tab> tabs(9);
  {
    std::vector<std::thread> threads;
    // Each thread assigns only its own element, so no lock is needed; the elements are read after
    // all threads have joined.
    for (auto& t : tabs) threads.emplace_back([&] { t = connect(session::host::testing::kOneTime); });
    for (auto& th : threads) th.join();
  }
  std::set<std::uint64_t> numbers;
  std::vector<std::string> refusals;
  for (auto& t : tabs) {
    if (t.result.reply) numbers.insert((*t.result.reply)["tab"].get<std::uint64_t>());
    else refusals.push_back(t.result.reply.error());
  }
  // Which of the nine attempts loses is up to timing, so the results are compared as a set. The
  // refused one uses no number: the eight that got in hold 1 to 8 without a gap.
  EXPECT_EQ(numbers, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(refusals, std::vector<std::string>{"You can have 8 sessions open at once \u2014 close one first"});
  EXPECT_EQ(state->sessions.lock()->size(), 8u);
  // Every tab is live: a listing of each answers.
  for (auto n : numbers) {
    auto places = call("list_remote_dir", {{"tab", n}, {"path", ""}});
    EXPECT_TRUE(places.reply) << n << ": " << places.reply.error();
  }
  ASSERT_EQ(*call("disconnect", {{"tab", 3}}).reply, Json(nullptr));
  auto ninth = connect(session::host::testing::kOneTime);
  ASSERT_TRUE(ninth.result.reply) << ninth.result.reply.error();
  // The place freed by tab 3 lets this one in, but it gets the next unused number, 9.
  EXPECT_EQ((*ninth.result.reply)["tab"], 9);
}

TEST_F(BridgeLoopback, VideoMessagesAreWholePacketsThatDecodeAtThePatternsSize) {
  start();
  auto tab = connect(session::host::testing::kOneTime);
  ASSERT_TRUE(tab.result.reply) << tab.result.reply.error();
  // A minimum. More packets may have arrived by the time they are copied, so the checks below go
  // by messages.size().
  constexpr std::size_t kFrames = 12;
  ASSERT_TRUE(tab.video->wait([&] { return tab.video->bytes.size() >= kFrames; }));
  std::vector<std::vector<std::uint8_t>> messages;
  {
    std::lock_guard lock(tab.video->mu);
    // Copied under the lock, so the checks and the frame count work on a fixed set while the host
    // goes on streaming.
    messages = tab.video->bytes;
  }
  const auto file = tmp.path() / "tab.h264";
  std::ofstream out(file, std::ios::binary);
  std::uint64_t last_ts = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto size = messages[i].size();
    auto packet = transport::VideoPacket::from_bytes(messages[i]);
    ASSERT_TRUE(packet) << i;
    // Header and payload together make up the whole message, so nothing was cut off or appended on
    // the way.
    EXPECT_EQ(packet->data.size() + transport::VideoPacket::kHeaderSize, size);
    EXPECT_EQ(packet->width, 64);
    EXPECT_EQ(packet->height, 48);
    // A decoder can only start at a key frame, so the first packet must be one. From the second
    // on, timestamps have to rise strictly; equal ones fail.
    if (i == 0) EXPECT_TRUE(packet->keyframe);
    else EXPECT_GT(packet->timestamp_us, last_ts) << i;
    last_ts = packet->timestamp_us;
    // Only the payloads are written. Put one after another without their headers, they form a
    // plain H.264 stream that ffprobe can read.
    out.write(reinterpret_cast<const char*>(packet->data.data()),
              static_cast<std::streamsize>(packet->data.size()));
  }
  // Closed before ffprobe opens the file, or the last buffered bytes could be missing from it.
  out.close();
  // ffprobe decodes the stream and counts its frames: 12 messages must give "h264,64,48,12". A
  // packet without a complete frame changes the count, and decoder complaints land in the text
  // through 2>&1, so either fails the comparison. The test needs ffprobe on the PATH.
  EXPECT_EQ(run_command(fmt::format("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                    "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '{}' 2>&1",
                                    file.string())),
            fmt::format("h264,64,48,{}\n", messages.size()));
}

TEST_F(BridgeLoopback, UploadDownloadAndCancelThroughTheTabsCommands) {
  start();
  auto tab = connect(session::host::testing::kOneTime);
  ASSERT_TRUE(tab.result.reply) << tab.result.reply.error();
  const auto host_dir = tmp.path() / "host-files";

  // A nested folder: every file arrives, in its folder, with its bytes.
  const auto src = tmp.path() / "src" / "photos";
  write_file(src / "a.txt", "alpha");
  write_file(src / "trip" / "b.bin", std::string(300'000, 'b'));
  write_file(src / "trip" / "deep" / "c.txt", "gamma");
  // An empty folder adds no entry to the reply, which lists the three files only.
  std::filesystem::create_directories(src / "empty");
  auto up = call("upload_files", {{"tab", 1}, {"paths", {src.string()}}});
  ASSERT_TRUE(up.reply) << up.reply.error();
  ASSERT_EQ(up.reply->size(), 3u);
  std::set<std::string> names;
  for (const auto& u : *up.reply) {
    names.insert(u["name"].get<std::string>());
    // Waits for the end first; the "started" record asked for below is then found among those
    // already kept.
    auto done = tab.events->wait_event(transfer_is("finished", u["id"].get<std::uint64_t>()));
    EXPECT_TRUE(done) << u.dump();
    EXPECT_TRUE(tab.events->wait_event(transfer_is("started", u["id"].get<std::uint64_t>())));
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.bin", "c.txt"}));
  ASSERT_TRUE(events->wait_for<session::host::event::Transfer>(
      [](const session::host::event::Transfer& t) {
        // The type is checked first, because std::get throws for the other kinds of transfer
        // event.
        return std::holds_alternative<session::TransferEvent::Finished>(t.event.value) &&
               std::get<session::TransferEvent::Finished>(t.event.value).saved_as.find("c.txt") !=
                   std::string::npos;
      }));
  EXPECT_EQ(read_file(host_dir / "photos" / "a.txt"), "alpha");
  EXPECT_EQ(read_file(host_dir / "photos" / "trip" / "b.bin"), std::string(300'000, 'b'));
  EXPECT_EQ(read_file(host_dir / "photos" / "trip" / "deep" / "c.txt"), "gamma");
  auto empty = call("upload_files", {{"tab", 1}, {"paths", {(src / "empty").string()}}});
  ASSERT_TRUE(empty.reply);
  EXPECT_EQ(*empty.reply, Json::array());

  // A download: the host's file arrives here; two paths give two ids in path order.
  const auto remote = tmp.path() / "remote";
  // Both sides share one file system here, so the host's files are simply written in place and
  // asked for by their full path.
  write_file(remote / "report.txt", "the report");
  write_file(remote / "notes.txt", "some notes");
  auto down = call("download_remote", {{"tab", 1},
                                       {"paths", {(remote / "report.txt").string(),
                                                  (remote / "notes.txt").string()}}});
  ASSERT_TRUE(down.reply) << down.reply.error();
  ASSERT_EQ(down.reply->size(), 2u);
  EXPECT_NE((*down.reply)[0], (*down.reply)[1]);
  for (std::size_t i = 0; i < 2; ++i) {
    auto done = tab.events->wait_event(transfer_is("finished", (*down.reply)[i].get<std::uint64_t>()));
    ASSERT_TRUE(done);
    // Pairs each id with its path: the first must have brought the report and the second the
    // notes, whichever finished first.
    EXPECT_EQ(read_file((*done)["transfer"]["savedAs"].get<std::string>()),
              i == 0 ? "the report" : "some notes");
  }
  EXPECT_EQ(read_file(tmp.path() / "downloads" / "report.txt"), "the report");

  // Cancel mid-transfer: the tab reports the failure, the host never finishes the file.
  const auto big = tmp.path() / "src" / "big.bin";
  // 64 MiB, written below as 64 chunks of 1 MiB (kBig >> 20 is 64). The size leaves time for the
  // cancel to arrive before the upload is done.
  constexpr std::uintmax_t kBig = 64u << 20;
  {
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, 'z');
    for (std::uintmax_t i = 0; i < kBig >> 20; ++i) out << chunk;
  }
  auto started = call("upload_files", {{"tab", 1}, {"paths", {big.string()}}});
  ASSERT_TRUE(started.reply) << started.reply.error();
  const auto id = (*started.reply)[0]["id"].get<std::uint64_t>();
  ASSERT_EQ(*call("cancel_transfer", {{"tab", 1}, {"id", id}}).reply, Json(nullptr));
  auto failed = tab.events->wait_event(transfer_is("failed", id));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["transfer"]["error"], "Cancelled");
  // Waiting for something that must not happen uses up the whole limit, so it is 300 ms here
  // instead of the default minute.
  EXPECT_FALSE(tab.events->wait_event(transfer_is("finished", id), 300ms));
  // The host may or may not have begun the file by then; it never completes it.
  EXPECT_FALSE(events->wait_for<session::host::event::Transfer>(
      [](const session::host::event::Transfer& t) {
        auto* done = std::get_if<session::TransferEvent::Finished>(&t.event.value);
        return done && done->saved_as.find("big.bin") != std::string::npos;
      },
      300ms));
  std::error_code ec;
  // With an error code given, file_size does not throw for a missing file but returns the largest
  // value, which also differs from kBig. A missing and a partial file therefore both pass; only a
  // complete one fails.
  EXPECT_NE(std::filesystem::file_size(host_dir / "big.bin", ec), kBig);
}

// Checks the order the page sees: the answer to connect has to come before the tab's first event
// other than progress, because the page learns the tab's number only from the answer.
TEST_F(BridgeLoopback, AConnectIsAnsweredBeforeItsTabsFirstEventEvenWhenTheHostEndsItAtOnce) {
  // The host ends every session the moment it admits it.
  auto mu = std::make_shared<std::mutex>();
  // Weak: the host's own callback must not keep the host alive.
  auto host = std::make_shared<std::weak_ptr<session::host::HostHandle>>();
  // The host's handle exists only after start(), so the callback gets an empty pointer that is
  // filled in afterwards, with mu guarding both sides. Every event still goes to the fixture's
  // log, on which the other waits depend.
  options().on_event = [log = events, mu, host](session::host::HostEvent e) {
    if (auto* c = std::get_if<session::host::event::Connected>(&e)) {
      std::lock_guard lock(*mu);
      if (auto h = host->lock()) (void)h->disconnect(c->session);
    }
    log->add(std::move(e));
  };
  start();
  {
    std::lock_guard lock(*mu);
    *host = handle_;
  }
  // The order depends on timing, so the race is run twenty times; the trace names the round that
  // failed.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // What reached the page, in order: the answer and the events of the tab.
    struct Page {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::string> seen;
      void add(std::string s) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(s));
        cv.notify_all();
      }
    };
    auto page = std::make_shared<Page>();
    class Events final : public Channel {
     public:
      explicit Events(std::shared_ptr<Page> p) : p_(std::move(p)) {}
      bool send_json(const Json& m) override {
        // Progress stages are sent while connect is still running and rightly precede the answer,
        // so they are left out of the list.
        if (m["kind"] != "progress") p_->add(m["kind"].get<std::string>());
        return true;
      }
      bool send_bytes(std::span<const std::uint8_t>) override { return true; }
      bool connected() const override { return true; }

     private:
      std::shared_ptr<Page> p_;
    };
    auto events_channel = std::make_shared<Events>(page);
    auto video_channel = std::make_shared<Recorder>();
    // Built by hand instead of with call(), which returns only the result: here the reply has to
    // be written to the same list as the events to show which came first.
    Call c;
    c.command = "connect";
    c.window = "main";
    c.args = {{"target", fmt::format("127.0.0.1:{}", host_addr().port())},
              {"password", session::host::testing::kOneTime},
              {"code", nullptr},
              {"remember", false},
              {"video", {{"__channel", 1}}},
              {"events", {{"__channel", 2}}}};
    c.channel = [video_channel, events_channel](const Json& ref) -> std::shared_ptr<Channel> {
      if (ref.at("__channel") == 1) return video_channel;
      return events_channel;
    };
    // Holds the page by value, as the events channel does, so a late reply or event still finds
    // the list alive.
    c.reply = [page](std::expected<Json, std::string> r) { page->add(r ? "answer" : "refused"); };
    ASSERT_TRUE(dispatcher->handle(c));
    std::unique_lock lock(page->mu);
    // A round ends in one of two ways: "closed" after a tab was made, or "refused" when the
    // session ended before that. The wait releases the page's lock while it sleeps, so add() can
    // get in.
    ASSERT_TRUE(page->cv.wait_for(lock, 60s, [&] {
      return std::find(page->seen.begin(), page->seen.end(), "closed") != page->seen.end() ||
             std::find(page->seen.begin(), page->seen.end(), "refused") != page->seen.end();
    }));
    ASSERT_FALSE(page->seen.empty());
    // A session may also end before the sign-in is through; then no tab was made at all.
    EXPECT_TRUE(page->seen.front() == "answer" || page->seen == std::vector<std::string>{"refused"})
        << fmt::format("{}", fmt::join(page->seen, " "));
  }
  // No tab outlives its session.
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !state->sessions.lock()->empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  // "closed" alone does not tell that the tab has left the map, so the loop above gives it up to a
  // minute, looking every 10 ms.
  EXPECT_TRUE(state->sessions.lock()->empty());
}

TEST_F(BridgeLoopback, AViewOnlyTabSendsInputThatTheHostIgnoresAndRefusesActions) {
  // Replaces the host's decision before it starts, so every guest is admitted for viewing only.
  options().approve = [](protocol::Hello, session::host::Endpoint, session::host::AskingFn) -> Task<session::host::Decision> {
    co_return session::host::Decision::ViewOnly;
  };
  start();
  auto tab = connect(session::host::testing::kOneTime);
  ASSERT_TRUE(tab.result.reply) << tab.result.reply.error();
  EXPECT_EQ((*tab.result.reply)["controlAllowed"], false);
  EXPECT_EQ((*tab.result.reply)["actions"], false);
  EXPECT_EQ((*tab.result.reply)["chat"], true);
  auto sent = call("send_input", {{"tab", 1},
                                  {"events", Json::parse(R"([{"t":"move","x":0.5,"y":0.5},
                                     {"t":"key","code":"KeyA","down":true},{"t":"text","text":"hi"}])")}});
  ASSERT_TRUE(sent.reply) << sent.reply.error();
  // Input on a view-only tab is no error for the page: it is answered with null like any other. A
  // remote action, in contrast, is refused with a message.
  EXPECT_EQ(*sent.reply, Json(nullptr));
  auto action = call("remote_action", {{"tab", 1}, {"kind", "lock"}});
  ASSERT_FALSE(action.reply);
  EXPECT_EQ(action.reply.error(), "Your partner allowed viewing only");
  // A chat line sent after the input reaches the host, so the input was read and dropped by then.
  ASSERT_TRUE(call("send_chat", {{"tab", 1}, {"text", "after"}}).reply);
  ASSERT_TRUE(events->wait_for<session::host::event::Chat>());
  // The whole list is compared, not just a part from some starting count: the injector was not
  // called at all.
  EXPECT_EQ(injections->snapshot(), std::vector<std::string>{});
}

// The program's end (or its restart) closes every tab the way a disconnect does and leaves the
// configuration saved.
TEST_F(BridgeLoopback, ShuttingDownClosesTabsAndSavesTheConfiguration) {
  start();
  auto tab = connect(session::host::testing::kOneTime);
  ASSERT_TRUE(tab.result.reply) << tab.result.reply.error();
  const auto config = tmp.path() / "cfg" / "config.toml";
  // Setup or the connect may have written the file already. With it removed, finding it at the end
  // proves that shut_down saved it.
  std::filesystem::remove(config);

  shell::shut_down(app, *state);
  // Looked at without waiting: the tabs must be gone by the time shut_down returns. The events on
  // both sides may take longer and are waited for below.
  EXPECT_TRUE(state->sessions.lock()->empty());
  EXPECT_TRUE(events->wait_for<session::host::event::Disconnected>()) << "the host was told";
  ASSERT_TRUE(tab.events->wait([&] {
    return !tab.events->json.empty() && tab.events->json.back().find("closed") != std::string::npos;
  }));
  EXPECT_EQ(tab.events->texts().back(), R"({"kind":"closed","reason":null})");
  EXPECT_TRUE(std::filesystem::exists(config));
}

}  // namespace
}  // namespace tervalon::desktop::bridge
