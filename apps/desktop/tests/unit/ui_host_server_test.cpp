// The page server and its bridge, driven over loopback by a Beast client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "session_bridge/tab_events.h"
#include "bridge_host_fakes.h"
#include "ui_host/access.h"
#include "ui_host/assets.h"
#include "ui_host/mime.h"
#include "ui_host/server.h"
#include "ui_host/test_hooks.h"
#include "shell_test_app.h"

namespace tervalon::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Records every application call; answers "echo", streams on "stream", refuses the rest.
class Recorder final : public CommandHandler {
 public:
  // When set, it decides everything after the call has been recorded, and its result becomes that
  // of handle. Tests set it before the page sends the call that needs it.
  std::function<bool(Call&)> on_call;

  // Returning false tells the server that the command is unknown, and the page then gets "Command
  // ... not found". Returning true promises a reply, which may come later and from another thread.
  bool handle(Call& call) override {
    {
      // Held only while recording. on_call runs outside the lock, so it may take its time or call
      // seen().
      std::lock_guard lock(mutex);
      calls.push_back(call.command + "@" + call.window);
    }
    if (on_call) return on_call(call);
    if (call.command == "echo") {
      call.reply(call.args);
      return true;
    }
    return false;
  }

  // Returns a copy made under the lock, since calls can arrive on another thread while a test
  // looks.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
};

// One whole message as the page would receive it. Replies, events and JSON sent on a channel are
// text; bytes sent on a channel are binary.
struct Frame {
  bool text;
  std::string data;
  Json json() const { return Json::parse(data); }
};

// A blocking bridge client with time limits.
class Client {
 public:
  // Connects and upgrades; the HTTP status of a refused upgrade lands in `status`.
  beast::error_code connect(std::uint16_t port, const std::string& target,
                            std::optional<std::string> host = {},
                            std::optional<std::string> origin = {}) {
    std::string own = "127.0.0.1:" + std::to_string(port);
    std::string h = host.value_or(own);
    // No origin given means the server's own one, as a page it served would send. An empty string
    // means that no Origin header is sent at all.
    std::string o = origin.value_or("http://" + own);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    // Must be set before the handshake, because the decorator edits the upgrade request.
    ws_.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
      if (!o.empty()) req.set(http::field::origin, o);
    }));
    websocket::response_type res;
    ws_.handshake(res, h, target, ec);
    // Beast fills in the response even when the upgrade is declined, so the status is read before
    // looking at the error.
    status = res.result_int();
    // Each write goes out as a single WebSocket frame, however large.
    ws_.auto_fragment(false);
    return ec;
  }

  // Throws when the socket is gone. Tests that expect the server to hang up use try_send.
  void send(const Json& j) {
    ws_.text(true);
    ws_.write(asio::buffer(j.dump()));
  }
  // Sends without throwing; false once the server has closed the socket.
  bool try_send(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  // Reads until the server closes the socket (true) or `limit` passes (false); counts the bytes
  // of what arrived meanwhile.
  bool ends_within(std::chrono::milliseconds limit, std::size_t* received = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Worked out again on each round, so a steady trickle of messages cannot stretch the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto r = read_once(left);
      // Checked before the frame, because a read that timed out has no frame either.
      if (r.timed_out) return false;
      if (!r.frame) return true;
      if (received) *received += r.frame->data.size();
    }
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  // Only sends; the reply is read separately. That allows several calls in flight, and frames that
  // come ahead of a reply.
  void call(std::uint64_t id, const std::string& cmd, Json args = Json::object()) {
    send({{"t", "call"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  }

  // The next frame; none when the socket ended, or when `limit` passed (the socket is unusable
  // afterwards).
  struct ReadResult {
    std::optional<Frame> frame;
    bool timed_out = false;
  };
  // Gives a blocking read a time limit by starting it asynchronously and running the context for
  // at most `limit`.
  ReadResult read_once(std::chrono::milliseconds limit) {
    // A new buffer for each message loses nothing: bytes that arrived beyond this message stay
    // inside the WebSocket stream.
    beast::flat_buffer buffer;
    std::optional<beast::error_code> done;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { done = ec; });
    // A context that ran out of work is stopped and would return at once without this.
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done) {
      // The pending read refers to the local buffer and result. Closing the socket aborts it, and
      // running the context to its end lets its handler finish before those locals go away.
      beast::get_lowest_layer(ws_).close();
      ioc_.restart();
      ioc_.run();
      return {std::nullopt, true};
    }
    // An ended socket gives no frame, with timed_out left false; this is how ends_within tells the
    // two apart.
    if (*done) return {};
    return {Frame{ws_.got_text(), beast::buffers_to_string(buffer.data())}};
  }
  // Treats a timeout and a closed socket alike. Use read_once where the difference matters.
  std::optional<Frame> read(std::chrono::milliseconds limit = 5000ms) { return read_once(limit).frame; }

  Json read_json() {
    auto f = read();
    if (!f || !f->text) {
      // Records a failure without ending the test; the null returned then fails the caller's
      // comparison as well.
      ADD_FAILURE() << "no text frame";
      return Json();
    }
    return f->json();
  }

  // Stays 0 when the TCP connection itself fails.
  int status = 0;

 private:
  // Declared before the stream, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

// The two reply shapes the page sees. Tests compare the whole object, so an extra or missing field
// fails them.
Json reply_ok(std::uint64_t id, Json value) {
  return {{"t", "reply"}, {"id", id}, {"ok", true}, {"value", std::move(value)}};
}
Json reply_err(std::uint64_t id, std::string text) {
  return {{"t", "reply"}, {"id", id}, {"ok", false}, {"error", std::move(text)}};
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Also called by tests that need other limits. It replaces the server from SetUp, and with it
  // the port and both tokens, so connections must be opened afterwards.
  void start(UiServerOptions options) {
    if (server) server->stop();
    // The page's files are put in here, whatever the caller's options held.
    options.assets = program_assets();
    server = std::make_unique<UiServer>(std::move(options));
    // Set before the server starts, so that no call can arrive without a handler.
    server->set_command_handler(&handler);
    ASSERT_TRUE(server->start());
    // Two windows with different rights: the main one may use commands, the other may not.
    main_token = server->add_window("main");
    privacy_token = server->add_window("privacy-0");
  }

  std::unique_ptr<Client> open(const std::string& token) {
    auto c = std::make_unique<Client>();
    auto ec = c->connect(server->port(), "/bridge?t=" + token);
    // Does not stop the test. The client is returned even if the upgrade failed, and its later
    // calls then fail.
    EXPECT_FALSE(ec) << ec.message();
    return c;
  }

  // One HTTP exchange.
  http::response<http::string_body> get(const std::string& target,
                                        std::optional<std::string> host = {},
                                        http::verb verb = http::verb::get) {
    // Each exchange has its own context and connection, so nothing is left over between requests.
    // Errors throw and fail the test.
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(server->port())));
    http::write(s, req);
    beast::flat_buffer b;
    http::response_parser<http::string_body> p;
    // 64 MiB. Beast's default limit for a response body is 8 MiB, which a large page file could
    // exceed.
    p.body_limit(64 << 20);
    // An answer to HEAD may announce a length but carries no body; without this the parser would
    // wait for bytes that do not come.
    if (verb == http::verb::head) p.skip(true);
    http::read(s, b, p);
    return p.release();
  }

  // Declared before the server, so it is destroyed after it: the server keeps a pointer to it.
  Recorder handler;
  std::unique_ptr<UiServer> server;
  std::string main_token, privacy_token;
};

TEST_F(ServerTest, UpgradeNeedsTokenHostAndOriginOfThisServer) {
  const std::string own = "127.0.0.1:" + std::to_string(server->port());
  // The right length and all hex digits, so only its value is wrong.
  std::string wrong_token(64, 'a');
  std::string upper = main_token;
  // The cast to unsigned char is needed because toupper is undefined for negative values of char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, target;
    std::optional<std::string> host, origin;
  } cases[] = {
      {"no token", "/bridge", {}, {}},
      {"empty token", "/bridge?t=", {}, {}},
      {"wrong token", "/bridge?t=" + wrong_token, {}, {}},
      {"short token", "/bridge?t=" + main_token.substr(0, 63), {}, {}},
      {"token with extra digit", "/bridge?t=" + main_token + "0", {}, {}},
      {"another server's origin", "/bridge?t=" + main_token, {}, "http://127.0.0.1:1"},
      {"name instead of address", "/bridge?t=" + main_token, {}, "http://localhost:" + own.substr(10)},
      {"no origin", "/bridge?t=" + main_token, {}, ""},
      {"https origin", "/bridge?t=" + main_token, {}, "https://" + own},
      {"host by name", "/bridge?t=" + main_token, "localhost:" + own.substr(10), {}},
      {"rebound host", "/bridge?t=" + main_token, "evil.example:" + own.substr(10), {}},
      {"other path", "/index.html?t=" + main_token, {}, {}},
  };
  for (const auto& c : cases) {
    Client client;
    auto ec = client.connect(server->port(), c.target, c.host, c.origin);
    EXPECT_EQ(ec, websocket::error::upgrade_declined) << c.name;
    // The same status for each reason, so the answer does not tell which check failed.
    EXPECT_EQ(client.status, 403) << c.name;
  }
  // A declined upgrade must not reach the application.
  EXPECT_TRUE(handler.seen().empty());

  // The token's hex digits are read either case; the matching token opens the bridge.
  for (const auto& token : {main_token, upper}) {
    auto c = open(token);
    c->call(1, "echo", {{"x", 1}});
    EXPECT_EQ(c->read_json(), reply_ok(1, {{"x", 1}}));
  }
}

TEST_F(ServerTest, ApplicationCommandsServeTheMainWindowOnly) {
  // This window has a valid token and a working bridge; what it lacks is the right to use
  // commands, so the refusal comes as a reply and not as a closed socket.
  auto privacy = open(privacy_token);
  privacy->call(7, "echo", {{"x", 1}});
  EXPECT_EQ(privacy->read_json(), reply_err(7, "Command echo not allowed by ACL"));
  privacy->call(8, "plugin:event|listen", {{"event", "host-event"}});
  EXPECT_EQ(privacy->read_json(), reply_err(8, "Command plugin:event|listen not allowed by ACL"));
  EXPECT_TRUE(handler.seen().empty());

  auto main = open(main_token);
  main->call(1, "echo", {{"a", "b"}});
  EXPECT_EQ(main->read_json(), reply_ok(1, {{"a", "b"}}));
  // Names are case-sensitive. This one gets past the access rules, and the handler then refuses
  // it, hence "not found" and not "not allowed".
  main->call(2, "Echo");
  EXPECT_EQ(main->read_json(), reply_err(2, "Command Echo not found"));
  // Holds both calls of the main window, the unknown one included, and none from the other window.
  EXPECT_EQ(handler.seen(), (std::vector<std::string>{"echo@main", "Echo@main"}));
}

TEST_F(ServerTest, PluginCommandsFollowTheAccessRules) {
  auto main = open(main_token);
  // A command with this ending passed the access rules, but nothing in this server carries it out.
  // One that ends in "not allowed by ACL" was stopped by the rules.
  const std::string unavailable = " is not available in this version";
  struct Case {
    std::string cmd;
    Json args;
    std::optional<std::string> error;  // nothing: answered with null
  } cases[] = {
      {"plugin:event|listen", {{"event", "a"}}, {}},
      {"plugin:event|unlisten", {{"event", "a"}}, {}},
      {"plugin:event|emit", {{"event", "b"}, {"payload", 1}}, {}},
      {"plugin:event|listen", Json::object(), "invalid args `event` for command `plugin:event|listen`: expected a non-empty string"},
      {"plugin:process|restart", Json::object(), "Command plugin:process|restart" + unavailable},
      {"plugin:dialog|open", Json::object(), "Command plugin:dialog|open" + unavailable},
      {"plugin:dialog|confirm", Json::object(), "Command plugin:dialog|confirm" + unavailable},
      {"plugin:updater|download_and_install", Json::object(), "Command plugin:updater|download_and_install" + unavailable},
      {"plugin:process|exit", Json::object(), "Command plugin:process|exit not allowed by ACL"},
      {"plugin:autostart|enable", Json::object(), "Command plugin:autostart|enable not allowed by ACL"},
      {"plugin:autostart|is_enabled", Json::object(), "Command plugin:autostart|is_enabled not allowed by ACL"},
      {"plugin:window|set_size", Json::object(), "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:window|hide", Json::object(), "Command plugin:window|hide not allowed by ACL"},
      {"plugin:window|close", Json::object(), "Command plugin:window|close not allowed by ACL"},
      {"plugin:webview|create_webview_window", Json::object(), "Command plugin:webview|create_webview_window not allowed by ACL"},
      {"plugin:shell|open", Json::object(), "Command plugin:shell|open not allowed by ACL"},
      {"plugin:event|Listen", Json::object(), "Command plugin:event|Listen not allowed by ACL"},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    main->call(id, c.cmd, c.args);
    EXPECT_EQ(main->read_json(), c.error ? reply_err(id, *c.error) : reply_ok(id, Json()))
        << c.cmd;
    // A new id each time, so a late or doubled reply to an earlier case fails the comparison.
    ++id;
  }
  EXPECT_TRUE(handler.seen().empty()) << "plugin commands never reach the application";
}

TEST(AccessRules, OnlyTheMainWindowHoldsGrants) {
  for (std::string_view cmd : {"plugin:event|listen", "plugin:dialog|open", "plugin:updater|check",
                               "plugin:process|restart", "plugin:window|title"}) {
    // Being allowed says nothing about whether the command is available: the test above has
    // plugin:dialog|open allowed and still unanswered.
    EXPECT_TRUE(access::check("main", cmd).allowed) << cmd;
    // Labels must match exactly: another case, a trailing space or an empty label gets nothing.
    for (std::string_view label : {"privacy-0", "Main", "main ", ""})
      EXPECT_FALSE(access::check(label, cmd).allowed) << label << " " << cmd;
  }
  // Known and allowed are different questions: this command is known to the rules, yet the main
  // window is refused it.
  EXPECT_TRUE(access::known("plugin:process|exit"));
  EXPECT_FALSE(access::known("plugin:process|exit "));
}

TEST_F(ServerTest, EventsReachListenersOnly) {
  auto a = open(main_token);
  auto b = open(main_token);
  a->call(1, "plugin:event|listen", {{"event", "host-event"}});
  // The reply is awaited before anything is emitted; otherwise the event could overtake the
  // registration and be lost.
  EXPECT_EQ(a->read_json(), reply_ok(1, Json()));
  b->call(1, "plugin:event|listen", {{"event", "other"}});
  EXPECT_EQ(b->read_json(), reply_ok(1, Json()));

  server->emit("host-event", {{"n", 1}});
  server->emit("other", {{"n", 2}});
  EXPECT_EQ(a->read_json(), (Json{{"t", "event"}, {"event", "host-event"}, {"payload", {{"n", 1}}}}));
  // Each socket listens on its own account, although both belong to the same window.
  EXPECT_EQ(b->read_json(), (Json{{"t", "event"}, {"event", "other"}, {"payload", {{"n", 2}}}}));

  // After unlisten the first event to arrive is the one still listened to.
  a->call(2, "plugin:event|unlisten", {{"event", "host-event"}});
  EXPECT_EQ(a->read_json(), reply_ok(2, Json()));
  a->call(3, "plugin:event|listen", {{"event", "other"}});
  EXPECT_EQ(a->read_json(), reply_ok(3, Json()));
  server->emit("host-event", {{"n", 3}});
  server->emit("other", {{"n", 4}});
  // Frames are read in order, so an unwanted event 3 would turn up here in place of 4. This proves
  // its absence without waiting for a timeout.
  EXPECT_EQ(a->read_json()["payload"], (Json{{"n", 4}}));

  // A page's own emit goes to every listener, itself included.
  a->call(4, "plugin:event|emit", {{"event", "other"}, {"payload", "hi"}});
  auto first = a->read_json();
  auto second = a->read_json();
  Json event = {{"t", "event"}, {"event", "other"}, {"payload", "hi"}};
  // The order of the page's own event and the reply to its emit is not fixed, so both are
  // accepted.
  EXPECT_TRUE((first == event && second == reply_ok(4, Json())) ||
              (first == reply_ok(4, Json()) && second == event));
  // This socket has listened to "other" all along, so event 4 is still waiting ahead of the page's
  // own.
  EXPECT_EQ(b->read_json()["payload"], (Json{{"n", 4}}));
  EXPECT_EQ(b->read_json(), event);
}

TEST_F(ServerTest, ChannelMessagesArriveWholeAndInOrder) {
  // Room for the whole burst: a slow reader must not turn this into the back-pressure test.
  UiServerOptions o;
  // The messages average about 35 KB, so 3000 of them come to roughly 105 MB, well below these 512
  // MiB.
  o.max_queued_bytes = 512u << 20;
  start(std::move(o));
  constexpr std::uint32_t count = 3000;
  // Atomic, because the sending thread counts here.
  std::atomic<std::uint32_t> refused{0};
  std::jthread sender;
  handler.on_call = [&](Call& call) {
    // A channel can be had only for an id that the call's own arguments carry; here that is 4, so
    // asking for 9 gives null.
    EXPECT_EQ(call.channel({{"__channel", 9}}), nullptr) << "a channel the call did not pass";
    EXPECT_EQ(call.channel(Json(5)), nullptr);
    auto ch = call.channel(call.args["video"]);
    EXPECT_NE(ch, nullptr);
    if (!ch) return false;
    // From another thread, as the session's pump does; JSON and bytes interleaved.
    sender = std::jthread([ch, reply = call.reply, &refused] {
      for (std::uint32_t i = 0; i < count; ++i) {
        // A JSON message goes just before packets 0, 100, 200 and so on, and carries the number of
        // the packet that follows it.
        if (i % 100 == 0 && !ch->send_json({{"i", i}})) ++refused;
        // Sizes vary widely to catch errors at buffer boundaries: packet 0 has 4 bytes, packet 1
        // has 7923, and packet 9 has 4 + 71271 % 70000 = 1275.
        std::vector<std::uint8_t> m(4 + (i * 7919) % 70000);
        // The packet's number, highest byte first, so the reader can tell which one it got.
        m[0] = static_cast<std::uint8_t>(i >> 24);
        m[1] = static_cast<std::uint8_t>(i >> 16);
        m[2] = static_cast<std::uint8_t>(i >> 8);
        m[3] = static_cast<std::uint8_t>(i);
        // The filling depends on both packet and position, so bytes that are shifted or belong to
        // another packet show up.
        for (std::size_t k = 4; k < m.size(); ++k) m[k] = static_cast<std::uint8_t>(i + k);
        if (!ch->send_bytes(m)) ++refused;
      }
      // Sent last from the same thread, so the reader can take it as the end of the stream.
      reply(Json("done"));
    });
    // Tells the server that the command is taken; the reply follows from the thread.
    return true;
  };
  auto c = open(main_token);
  c->call(1, "stream", {{"video", {{"__channel", 4}}}});
  std::uint32_t next = 0, next_json = 0;
  bool replied = false;
  while (!replied) {
    // Five seconds for each frame, not for the whole burst.
    auto f = c->read();
    ASSERT_TRUE(f) << "stopped after " << next;
    if (f->text) {
      auto j = f->json();
      if (j["t"] == "reply") {
        EXPECT_EQ(j, reply_ok(1, "done"));
        replied = true;
        continue;
      }
      ASSERT_EQ(j, (Json{{"t", "channel"}, {"channel", 4}, {"message", {{"i", next_json}}}}));
      // At this point the last packet read was next - 1, so the JSON message must name the packet
      // still to come.
      ASSERT_EQ(next_json, next) << "JSON and bytes keep their order";
      next_json += 100;
      continue;
    }
    const auto& d = f->data;
    // Four bytes of channel id, put in front by the server, then the packet's own four-byte
    // number.
    ASSERT_GE(d.size(), 8u);
    // Through an unsigned byte; a plain char of 0x80 or more could be sign-extended and spoil the
    // shifts.
    auto u = [&](std::size_t k) { return static_cast<std::uint8_t>(d[k]); };
    EXPECT_EQ((u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3)), 4);
    std::uint32_t i = u(4) << 24 | u(5) << 16 | u(6) << 8 | u(7);
    ASSERT_EQ(i, next);
    ASSERT_EQ(d.size(), 8 + (i * 7919) % 70000);
    // Byte k of the frame is byte k - 4 of the message because of the channel id in front, hence
    // the 4 taken off in the comparison.
    for (std::size_t k = 8; k < d.size(); ++k)
      ASSERT_EQ(u(k), static_cast<std::uint8_t>(i + k - 4)) << "message " << i << " byte " << k;
    ++next;
  }
  // After this the count of refused sends is final.
  sender.join();
  EXPECT_EQ(next, count);
  EXPECT_EQ(refused.load(), 0u);
}

TEST_F(ServerTest, EventsAndChannelMessagesKeepTheOrderTheyWereSentIn) {
  constexpr int rounds = 200;
  std::jthread sender;
  handler.on_call = [&](Call& call) {
    auto ch = call.channel(call.args["c"]);
    // Replied to before the thread starts, so the reply is sure to be the first frame and the page
    // can wait for it.
    call.reply(Json());
    sender = std::jthread([this, ch] {
      for (int i = 0; i < rounds; ++i) {
        // An event and a channel message by turns. They go through different calls of the server,
        // yet must arrive in exactly this order.
        server->emit("tick", i);
        ch->send_bytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
      }
    });
    return true;
  };
  auto c = open(main_token);
  c->call(1, "plugin:event|listen", {{"event", "tick"}});
  EXPECT_EQ(c->read_json(), reply_ok(1, Json()));
  c->call(2, "stream", {{"c", {{"__channel", 3}}}});
  EXPECT_EQ(c->read_json(), reply_ok(2, Json()));
  // Strictly one text frame and one binary frame in each round; a single swap fails at the round
  // where it happens.
  for (int i = 0; i < rounds; ++i) {
    auto e = c->read();
    ASSERT_TRUE(e && e->text) << i;
    ASSERT_EQ(e->json()["payload"], i);
    auto b = c->read();
    ASSERT_TRUE(b && !b->text) << i;
    // Byte 4 is the first one after the channel id. The 200 rounds fit into one byte without
    // wrapping.
    ASSERT_EQ(static_cast<std::uint8_t>(b->data[4]), static_cast<std::uint8_t>(i));
  }
  sender.join();
}

TEST_F(ServerTest, APageFarBehindMakesChannelSendsFail) {
  UiServerOptions o;
  o.max_queued_bytes = 4 << 20;
  start(std::move(o));
  // Kept beyond the call: a channel stays usable after its call has been answered.
  std::shared_ptr<Channel> ch;
  std::promise<void> got;
  handler.on_call = [&](Call& call) {
    ch = call.channel(call.args["c"]);
    call.reply(Json());
    // Signalled only after the channel is stored, so the test thread may use it once the wait
    // returns.
    got.set_value();
    return true;
  };
  auto c = open(main_token);
  c->call(1, "stream", {{"c", {{"__channel", 1}}}});
  got.get_future().wait();
  // The page reads nothing: the queue fills, then sends are refused instead of piling up.
  std::vector<std::uint8_t> m(1 << 20);
  int accepted = 0, refused = 0;
  // Tries 200 MiB in pieces of 1 MiB. A send does not wait for room: it returns false once the
  // queue is full.
  for (int i = 0; i < 200; ++i) (ch->send_bytes(m) ? accepted : refused)++;
  EXPECT_GT(refused, 0);
  EXPECT_LT(accepted, 64) << "what the kernel buffers plus the 4 MiB the queue holds";
  // Once the page is gone, sends fail at once.
  c.reset();
  // The server needs a moment to notice that the socket is gone. This stops at the first refused
  // send, or after about 60 seconds.
  for (int i = 0; i < 3000 && ch->send_bytes(std::vector<std::uint8_t>(10)); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ch->send_json({{"x", 1}}));
}

TEST_F(ServerTest, APageThatStopsReadingLosesVideoButKeepsItsTabAndHearsOfItsEnd) {
  UiServerOptions o;
  // A queue of 1 MiB holds about 32 of the video packets sent below.
  o.max_queued_bytes = 1 << 20;
  start(std::move(o));
  bridge::testing::TempFolder tmp;
  bridge::testing::Runtime rt;
  auto state = bridge::testing::make_state(tmp.path());
  namespace ctl = session::controller;
  auto [tx, rx] = ctl::ControllerEvents::create(ctl::kEventQueueSize);
  // The pump takes over the receiver by moving it out, so the handler can serve a single "tab"
  // call.
  auto queue = std::make_shared<ctl::EventReceiver>(std::move(rx));
  std::promise<void> pump_done;
  handler.on_call = [&](Call& call) {
    auto video = call.channel(call.args["video"]);
    auto events = call.channel(call.args["events"]);
    // Answered before the pump starts, so the reply comes ahead of any channel message.
    call.reply(Json());
    asio::co_spawn(rt.executor(),
                   bridge::tab_event_pump(state, rt.executor(), std::move(*queue), video, events, 3),
                   [&](std::exception_ptr) { pump_done.set_value(); });
    return true;
  };
  auto c = open(main_token);
  c->call(1, "tab", {{"video", {{"__channel", 1}}}, {"events", {{"__channel", 2}}}});
  ASSERT_EQ(c->read_json(), reply_ok(1, Json()));

  // A long session against a page that reads nothing: far more video than the queue and the
  // sockets hold, a key frame now and then, and chat lines among the packets.
  constexpr std::uint32_t packets = 2000, chat_every = 50, key_every = 100;
  // The lambda captures nothing and takes the sender as a parameter. A parameter lives in the
  // coroutine's own frame, while captures would end with the lambda object.
  auto feed = [](ctl::EventSender tx) -> Task<void> {
    using E = ctl::ControllerEvent;
    for (std::uint32_t i = 0; i < packets; ++i) {
      transport::VideoPacket p;
      p.keyframe = i % key_every == 0;
      p.width = 640;
      p.height = 480;
      p.data.assign(32 << 10, static_cast<std::uint8_t>(i));
      // Writes the packet's number into its first four bytes, highest first; the reader uses it to
      // find gaps.
      for (int k = 0; k < 4; ++k) p.data[k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
      // Named first: the events outlive the waits that take them.
      E video{E::Video{std::move(p)}};
      const bool sent = co_await tx.send(std::move(video));
      // The receiving side has gone, so there is nobody left to feed.
      if (!sent) co_return;
      if (i % chat_every == 0) {
        E chat{E::Received{protocol::ChatMessage{std::to_string(i / chat_every), 0}}};
        co_await tx.send(std::move(chat));
      }
    }
    E closed{E::Closed{"The partner ended the session"}};
    co_await tx.send(std::move(closed));
  };
  rt.run(feed(std::move(tx)), 60s);
  // The page has read nothing up to here. Waiting for the pump to end first proves that a page
  // that lags behind does not hold the session up.
  ASSERT_EQ(pump_done.get_future().wait_for(60s), std::future_status::ready);

  // The page reads again: every chat line and the end with its reason, in order; video resumed
  // at key frames only.
  std::vector<std::string> chat;
  std::vector<std::uint32_t> video;
  std::optional<Json> closed;
  // The closing message is the last one expected, so it ends the loop.
  while (!closed) {
    // One read must not take more than 60 seconds; a socket that the server closed fails the test
    // at the next line.
    auto r = c->read_once(60s);
    ASSERT_TRUE(r.frame) << "the socket ended after " << video.size() << " packets";
    if (r.frame->text) {
      auto j = r.frame->json();
      // Text belongs to the events channel only; video comes as binary.
      ASSERT_EQ(j["channel"], 2) << j.dump();
      ASSERT_TRUE(closed == std::nullopt);
      if (j["message"]["kind"] == "chat") chat.push_back(j["message"]["text"]);
      else closed = j["message"];
      continue;
    }
    const auto& d = r.frame->data;
    // Channel id, packet header, then the full 32 KiB: packets are dropped whole and not cut
    // short.
    ASSERT_EQ(d.size(), 4 + transport::VideoPacket::kHeaderSize + (32 << 10));
    // Puts the packet's number together again from the first four bytes after the two headers.
    std::uint32_t i = 0;
    for (int k = 0; k < 4; ++k)
      i = i << 8 | static_cast<std::uint8_t>(d[4 + transport::VideoPacket::kHeaderSize + k]);
    // The lowest bit of the first header byte marks a key frame.
    const bool key = (static_cast<std::uint8_t>(d[4]) & 1) != 0;
    // After a gap only a key frame may follow, because the other frames build on pictures that the
    // page did not get. For example, after 40 the next may be 41 or 100, but not 57.
    if (!video.empty() && i != video.back() + 1) {
      ASSERT_TRUE(key) << "packet " << i << " follows " << video.back() << " across a gap";
    }
    video.push_back(i);
  }
  std::vector<std::string> all;
  // The numbers 0 to 39: a chat line may not be dropped, however far behind the page is.
  for (std::uint32_t n = 0; n * chat_every < packets; ++n) all.push_back(std::to_string(n));
  EXPECT_EQ(chat, all);
  EXPECT_EQ(*closed, (Json{{"kind", "closed"}, {"reason", "The partner ended the session"}}));
  // If all packets had arrived, the queue would never have filled and the test would have shown
  // nothing.
  EXPECT_LT(video.size(), packets) << "the page was never far enough behind";
  EXPECT_GT(video.size(), 0u);
}

TEST_F(ServerTest, CallsAreAnsweredOnceAndMalformedFramesAreSkipped) {
  handler.on_call = [&](Call& call) {
    EXPECT_EQ(call.bytes_payload, call.command == "raw");
    // Only the first reply may reach the page; the second value and the error after it are
    // dropped.
    call.reply(Json(call.command));
    call.reply(Json("second"));
    call.reply(std::unexpected("third"));
    return true;
  };
  auto c = open(main_token);
  // This frame and the next get no answer, as neither has a usable id to reply to. The first frame
  // read below therefore belongs to id 5.
  c->send(Json("not an object"));
  c->send({{"t", "call"}, {"id", -1}, {"cmd", "x"}});
  // Here the id is fine and only the command is not a string, so the page gets an error for it.
  c->send({{"t", "call"}, {"id", 5}, {"cmd", 3}});
  EXPECT_EQ(c->read_json(), reply_err(5, "malformed call"));
  // Arguments must be an object; an array is refused.
  c->send({{"t", "call"}, {"id", 6}, {"cmd", "x"}, {"args", {1, 2}}});
  EXPECT_EQ(c->read_json(), reply_err(6, "malformed call"));
  // A call whose payload is raw bytes: length, JSON head, bytes.
  std::string head = Json{{"t", "call"}, {"id", 7}, {"cmd", "raw"}}.dump();
  // The head's length in four bytes, highest first. The head is 31 characters long, so the last
  // byte is enough.
  std::string frame = {0, 0, 0, static_cast<char>(head.size())};
  frame += head + "\x01\x02\x03";
  c->send_binary(frame);
  EXPECT_EQ(c->read_json(), reply_ok(7, "raw"));
  c->call(8, "once");
  // If the second reply to call 7 had been sent, it would be read here in place of this one; the
  // next call checks call 8 in the same way.
  EXPECT_EQ(c->read_json(), reply_ok(8, "once"));
  c->call(9, "again");
  EXPECT_EQ(c->read_json(), reply_ok(9, "again"));
}

TEST_F(ServerTest, ARemovedWindowLosesItsSocketAndToken) {
  auto c = open(privacy_token);
  server->remove_window("privacy-0");
  EXPECT_FALSE(c->read(3000ms));
  Client again;
  // The token goes with the window, so it cannot open another socket.
  EXPECT_EQ(again.connect(server->port(), "/bridge?t=" + privacy_token),
            websocket::error::upgrade_declined);
  // A new token for the label replaces the old one.
  auto old_main = main_token;
  // Adding a label that exists already gives it a new token and makes the old one worthless.
  auto fresh = server->add_window("main");
  Client stale;
  EXPECT_EQ(stale.connect(server->port(), "/bridge?t=" + old_main), websocket::error::upgrade_declined);
  auto ok = open(fresh);
}

TEST_F(ServerTest, EveryEmbeddedFileIsServedAsBuilt) {
  namespace fs = std::filesystem;
  // The folder of built page files, set by the build.
  const fs::path dir = TERVALON_PAGE_DIR;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::ifstream in(e.path(), std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Relative to the folder and with forward slashes, as a URL path needs.
    std::string path = "/" + fs::relative(e.path(), dir).generic_string();
    // The token in the query must not change which file is found.
    auto res = get(path + "?t=" + main_token);
    ASSERT_EQ(res.result_int(), 200) << path;
    EXPECT_EQ(res.body(), want) << path;
    EXPECT_EQ(res[http::field::content_type], mime_type_for(path)) << path;
    EXPECT_EQ(res["Content-Security-Policy"], content_security_policy(server->port()));
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(res[http::field::cache_control], "no-store") << path;
  }
  // The loop shows that each file in the folder is embedded; equal counts show that nothing else
  // is.
  EXPECT_EQ(files, program_assets().size());
  EXPECT_GT(files, 0u);

  auto index = get("/");
  EXPECT_EQ(index.result_int(), 200);
  EXPECT_EQ(index[http::field::content_type], "text/html; charset=utf-8");
  // HEAD is answered like GET; the helper skips the body.
  auto head = get("/index.html", {}, http::verb::head);
  EXPECT_EQ(head.result_int(), 200);

  // Paths are matched exactly as sent, so a different case, a trailing slash, a folder or a ".."
  // finds nothing. Beast's client sends the target unchanged and does not resolve the dots first.
  for (std::string missing : {"/nope.html", "/index.html/", "/assets/", "/../index.html", "/INDEX.HTML"}) {
    auto res = get(missing);
    EXPECT_EQ(res.result_int(), 404) << missing;
    EXPECT_EQ(res["Content-Security-Policy"], content_security_policy(server->port()));
  }
  EXPECT_EQ(get("/index.html", {}, http::verb::post).result_int(), 405);
  // Plain requests must name the server by address too, not just the upgrade.
  auto refused = get("/index.html", "localhost:" + std::to_string(server->port()));
  EXPECT_EQ(refused.result_int(), 403);
  // Errors and refusals must not be cached either.
  for (const auto& res : {index, head, get("/nope.html"), refused})
    EXPECT_EQ(res[http::field::cache_control], "no-store") << res.result_int();
}

TEST(Mime, TypesByExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("/assets/index-BlJaf-_S.js"), "text/javascript; charset=utf-8");
  // The case of the extension does not matter.
  EXPECT_EQ(mime_type_for("/assets/x.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("/favicon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/assets/tervalon-wordmark-dark--6ZBFEzl.png"), "image/png");
  // The dot belongs to a folder, so the file has no extension and gets the general type.
  EXPECT_EQ(mime_type_for("/a.d/noext"), "application/octet-stream");
}

// Messages the bridge will not parse: nested past the limit (a recursive copy or dump would
// overflow the stack), or objects of so many keys that the ordered object takes minutes to build.
// The socket that sent one closes at once; the server and the other sockets carry on.
TEST_F(ServerTest, MessagesPastTheJsonLimitsCloseTheirSocketOnly) {
  // nested(2) gives [[]], so the number is the depth.
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // wide(2) gives {"k0":0,"k1":0}; the keys all differ, so none replaces another.
  auto wide = [](std::size_t keys) {
    std::string o = "{";
    for (std::size_t i = 0; i < keys; ++i) o += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return o + "}";
  };
  // The message and its "args" object add two levels around the value: nested(62) makes 64 in all
  // and is accepted, nested(63) makes 65 and is refused.
  auto call_text = [](const std::string& args_value) {
    return R"({"t":"call","id":1,"cmd":"echo","args":{"v":)" + args_value + "}}";
  };
  // A binary call as the page sends it: the head's length in four bytes, the JSON head, then raw
  // bytes.
  auto binary_head = [](const std::string& head) {
    std::string frame(4, '\0');
    frame[0] = static_cast<char>(head.size() >> 24);
    frame[1] = static_cast<char>(head.size() >> 16);
    frame[2] = static_cast<char>(head.size() >> 8);
    frame[3] = static_cast<char>(head.size());
    return frame + head + "bytes";
  };
  struct Case {
    const char* name;
    std::string frame;
    bool binary = false;
  } refused[] = {
      {"30,000 nested arrays", call_text(nested(30000))},
      {"one level too deep", call_text(nested(63))},
      {"200,000 keys in one object", call_text(wide(200000))},
      {"1,025 keys in one object", call_text(wide(1025))},
      {"many objects of many keys", call_text("[" + [&] {
         std::string list;
         for (int i = 0; i < 70; ++i) list += (i ? "," : "") + wide(1000);
         return list;
       }() + "]")},
      {"a deep binary head", binary_head(R"({"t":"call","id":1,"cmd":"raw","x":)" + nested(100) + "}"), true},
  };
  // Opened before the first bad message and used after each one, to show that other sockets are
  // not disturbed.
  auto watcher = open(main_token);
  for (const auto& c : refused) {
    // A new socket for each case, as the one before was closed by the server.
    auto sender = open(main_token);
    if (c.binary)
      sender->send_binary(c.frame);
    else
      ASSERT_TRUE(sender->try_send(c.frame)) << c.name;
    EXPECT_TRUE(sender->ends_within(5000ms)) << c.name;
    // The case's name is part of the call, so the reply is sure to belong to this round.
    watcher->call(2, "echo", {{"still", c.name}});
    EXPECT_EQ(watcher->read_json(), reply_ok(2, {{"still", c.name}})) << c.name;
  }

  // At the limits, and with brackets, colons and quotes inside strings, the call goes through.
  const std::string tricky = R"("[[[{{{:::\"]]]}}}\\")";
  struct Accepted {
    const char* name;
    std::string args_value;
  } accepted[] = {
      {"64 levels in all", nested(62)},
      {"1,024 keys", wide(1024)},
      {"brackets in strings", "[" + tricky + ",{" + tricky + ":" + tricky + "}]"},
  };
  // One socket for all of these: if one were refused, the next would fail as well.
  auto c = open(main_token);
  for (const auto& a : accepted) {
    ASSERT_TRUE(c->try_send(call_text(a.args_value))) << a.name;
    auto reply = c->read_json();
    // The value must come back unchanged, not merely be accepted.
    EXPECT_EQ(reply["value"]["v"], Json::parse(a.args_value)) << a.name;
  }
}

// Slow connections that never finish a request (a byte now and then) cannot take the server's
// descriptors: past a few, the oldest is closed, and the page still loads and connects.
TEST_F(ServerTest, AFloodOfSlowConnectionsLeavesRoomForThePage) {
  // The default limit, which is what the server started by SetUp uses.
  const std::size_t cap = UiServerOptions{}.max_pending_connections;
  asio::io_context ioc;
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 300; ++i) {
    flood.emplace_back(ioc);
    flood.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // Stops in the middle of a header name, so the server has to go on waiting for the rest.
    asio::write(flood.back(), asio::buffer(std::string("GET /index.html HTTP/1.1\r\nHo")));
  }
  // Counts the flood's sockets the server has closed.
  std::vector<bool> closed(flood.size(), false);
  // Looks at each socket without blocking. One that is still open reports would_block; any other
  // error means that the server closed it. Closed sockets are remembered and not read again.
  auto count_closed = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!closed[i]) {
        flood[i].non_blocking(true);
        char b;
        beast::error_code ec;
        flood[i].read_some(asio::buffer(&b, 1), ec);
        closed[i] = ec && ec != asio::error::would_block;
      }
      n += closed[i];
    }
    return n;
  };
  auto until = std::chrono::steady_clock::now() + 60s;
  // At most `cap` connections may stay pending, so the server has to close at least 300 - cap of
  // them. The time limit only keeps a failing test from hanging.
  while (count_closed() < flood.size() - cap && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(count_closed(), flood.size() - cap);

  // The page loads and opens its bridge while the rest of the flood still holds on.
  EXPECT_EQ(get("/index.html").result_int(), 200);
  auto page = open(main_token);
  page->call(1, "echo", {{"x", 1}});
  EXPECT_EQ(page->read_json(), reply_ok(1, {{"x", 1}}));
  // The bridge is not one of the pending connections: another flood leaves it open.
  std::vector<tcp::socket> more;
  // Twice the limit, so these connections alone would push out anything counted as pending.
  for (std::size_t i = 0; i < 2 * cap; ++i) {
    more.emplace_back(ioc);
    more.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  }
  // The same socket as before must still answer.
  page->call(2, "echo", {{"x", 2}});
  EXPECT_EQ(page->read_json(), reply_ok(2, {{"x", 2}}));
}

// A request has a short time to arrive whole, however it trickles in.
TEST_F(ServerTest, ARequestThatTricklesInIsCutOff) {
  UiServerOptions o;
  o.request_timeout = 300ms;
  start(std::move(o));
  asio::io_context ioc;
  // Two ways of stalling: one connection sends a byte now and then, the other sends nothing.
  tcp::socket slow(ioc), idle(ioc);
  for (auto* s : {&slow, &idle})
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port());
  auto start_time = std::chrono::steady_clock::now();
  bool cut = false;
  // Starts over at the end of the text, which contains no blank line, so the request is never
  // complete. The 60 seconds only bound a failing run.
  for (std::size_t i = 0; !cut && std::chrono::steady_clock::now() - start_time < 60s; ++i) {
    beast::error_code ec;
    asio::write(slow, asio::buffer(&request[i % request.size()], 1), ec);
    // Writing fails some time after the server has closed the connection, so the loop ends by
    // itself.
    cut = ec.failed();
    if (!cut) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut) << "a byte every 50 ms kept the connection";
  beast::error_code ec;
  char b;
  idle.read_some(asio::buffer(&b, 1), ec);
  // The connection may end cleanly or with a reset, depending on what was still under way.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// A keep-alive that idles past the request time still answers its next request: the engine
// sends it on the idle connection and does not retry one that the server closed meanwhile.
TEST_F(ServerTest, AnIdleKeepAliveAnswersItsNextRequest) {
  UiServerOptions o;
  o.request_timeout = 300ms;
  start(std::move(o));
  asio::io_context ioc;
  beast::tcp_stream c(ioc);
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  http::request<http::empty_body> req{http::verb::get, "/index.html", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(server->port()));
  // Kept for both answers, because a read may take in more bytes than the current response needs.
  beast::flat_buffer buffer;
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      // Idle past the request time: a connection opened after the first answer, which never
      // sends anything, has been closed by the server for its own request time.
      beast::tcp_stream witness(ioc);
      // Opened after the first answer, so once its own request time has run out, the kept
      // connection has been idle for at least as long.
      witness.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
      witness.expires_after(60s);
      char b;
      beast::error_code wec;
      witness.async_read_some(asio::buffer(&b, 1), [&](beast::error_code e, std::size_t) { wec = e; });
      // Returns when the witness has been closed, or after its 60 seconds; the check below tells
      // which.
      ioc.run();
      // Needed before the context can run again.
      ioc.restart();
      ASSERT_TRUE(wec == asio::error::eof || wec == asio::error::connection_reset) << wec.message();
    }
    beast::error_code ec;
    http::write(c, req, ec);
    ASSERT_FALSE(ec) << "request " << i << ": " << ec.message();
    http::response<http::string_body> res;
    http::read(c, buffer, res, ec);
    ASSERT_FALSE(ec) << "request " << i << ": " << ec.message();
    EXPECT_EQ(res.result_int(), 200);
    // The server must also say that the connection stays open, or a client would not reuse it.
    EXPECT_TRUE(res.keep_alive());
  }
}

// A page that stops reading gets its socket closed rather than an ever longer queue of replies.
TEST_F(ServerTest, RepliesToAPageThatStopsReadingAreBounded) {
  UiServerOptions o;
  o.max_queued_bytes = 256 << 10;
  start(std::move(o));
  auto c = open(main_token);
  // 200 replies of 256 KiB would come to 50 MiB, against a queue limit of 256 KiB.
  const std::string big(256 << 10, 'x');
  const int calls = 200;
  for (int i = 0; i < calls; ++i) {
    // The page only writes here and reads nothing. A failed write means that the server has
    // already closed the socket, so there is no point in going on.
    if (!c->try_send(Json{{"t", "call"}, {"id", i}, {"cmd", "echo"}, {"args", {{"v", big}}}}.dump()))
      break;
  }
  std::size_t received = 0;
  EXPECT_TRUE(c->ends_within(30000ms, &received));
  // Less than half of the replies may have been delivered; the rest must not have been queued.
  EXPECT_LT(received, calls * big.size() / 2);
}

// Errors and logs repeat only a little of what they were sent, and refusals are logged a few at
// a time, however many there are.
TEST_F(ServerTest, ErrorsAndLogsRepeatLittleOfWhatTheyAreSent) {
  auto c = open(main_token);
  // A command name of 1 MiB is refused as malformed, and the error does not repeat any of it.
  c->call(1, std::string(1 << 20, 'n'));
  auto f = c->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->json(), reply_err(1, "malformed call"));
  c->call(2, "plugin:" + std::string(100, 'p'));
  auto named = c->read_json();
  // A name of ordinary length is still given in full, so the message stays useful.
  EXPECT_EQ(named["error"], "Command plugin:" + std::string(100, 'p') + " not allowed by ACL");

  // Starts after the calls above, so only the refusals below are measured.
  testing::StdoutCapture capture;
  const std::string long_text(4000, 'h');
  for (int i = 0; i < 200; ++i) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // The target, Host and Origin carry 4000 characters each. The foreign Host alone is enough for
    // the 403.
    http::request<http::empty_body> req{http::verb::get, "/" + long_text, 11};
    req.set(http::field::host, long_text + ".example");
    req.set(http::field::origin, "http://" + long_text);
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    ASSERT_EQ(res.result_int(), 403);
  }
  std::string out = capture.finish();
  // At least one refusal must be logged, with the start of its target; an empty log would also
  // pass the size check below.
  EXPECT_NE(out.find("refused a request for /hhhh"), std::string::npos) << out.substr(0, 2000);
  // Repeated in full, the refusals would fill about 2.4 MB. Staying under 16 KiB takes both short
  // excerpts and a limit on the number of lines.
  EXPECT_LT(out.size(), 16u << 10) << "200 refusals of 12 KB each";
}

#ifdef TERVALON_TEST_HOOKS
// The URL file holds the main window's token. Whatever was planted at its temporary name (a file
// that others may read, a link to a file others read, a FIFO), the token reaches only a fresh
// file readable by this user alone, and nothing else receives it.
TEST(TestHooks, TheUrlFileIsWrittenPrivatelyWhateverWasPlantedBeside) {
  testing::TempDir tmp;
  const auto file = tmp.path() / "url";
  // The name under which the file is first written, before it takes its final one.
  const auto temp = tmp.path() / "url.tmp";
  const auto elsewhere = tmp.path() / "elsewhere";
  enum class Plant { Nothing, OpenFile, LinkElsewhere, Fifo };
  const struct {
    const char* name;
    Plant plant;
  } cases[] = {
      {"nothing", Plant::Nothing},
      {"a file others may read", Plant::OpenFile},
      {"a link to a file others may read", Plant::LinkElsewhere},
      {"a FIFO", Plant::Fifo},
  };
  ::setenv("TERVALON_TEST_URL_FILE", file.c_str(), 1);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous round left. Removing a link removes only the link, so its target is
    // removed separately.
    std::filesystem::remove(temp);
    std::filesystem::remove(elsewhere);
    if (c.plant == Plant::OpenFile || c.plant == Plant::LinkElsewhere) {
      const auto target = c.plant == Plant::OpenFile ? temp : elsewhere;
      std::ofstream(target) << "";
      // Set explicitly, because the umask would narrow the mode of a newly created file.
      std::filesystem::permissions(target, std::filesystem::perms(0666));
      if (c.plant == Plant::LinkElsewhere) std::filesystem::create_symlink(elsewhere, temp);
    }
    if (c.plant == Plant::Fifo) ASSERT_EQ(::mkfifo(temp.c_str(), 0666), 0);
    // The planter keeps what it put there open to read what arrives.
    const int held = c.plant == Plant::Nothing ? -1 : ::open(temp.c_str(), O_RDONLY | O_NONBLOCK);
    // The open above does not block: opening a FIFO for reading would otherwise wait until
    // somebody writes to it.
    if (c.plant != Plant::Nothing) ASSERT_GE(held, 0);
    // A different text in each round, so the file left by the round before cannot pass for the new
    // one.
    const std::string url = "http://127.0.0.1:1/?token=secret" + std::to_string(++n);
    auto written = test_hooks::publish_main_url(url);
    ASSERT_TRUE(written) << written.error().to_string();
    if (held >= 0) {
      char buf[256];
      // The descriptor still refers to the planted file or FIFO even if the name now means
      // something else, so it would see anything written there.
      EXPECT_LE(::read(held, buf, sizeof buf), 0) << "the planter read the token";
      ::close(held);
    }
    struct stat st {};
    // lstat does not follow links, so a link at the final name would be seen as a link and fail
    // the next check.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // All permission bits are compared, the set-id and sticky bits included: read and write for
    // the owner and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testing::read_file(file), url + "\n");
    // Looks at the name itself, so even a link whose target is gone would count as left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
    // The file the link pointed to must still be empty: nothing was written through the link.
    if (c.plant == Plant::LinkElsewhere) EXPECT_EQ(testing::read_file(elsewhere), "");
  }
  ::unsetenv("TERVALON_TEST_URL_FILE");
}
#endif

}  // namespace
}  // namespace tervalon::desktop
