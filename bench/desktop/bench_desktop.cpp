// Binary channel messages from the native side to a page: 100 kB messages paced at 60 per second
// and as fast as the page takes them, received by headless Chromium through the fixture page and,
// as the baseline of the same run, by a native WebSocket client.
// Usage: bench_desktop [fast_count] [paced_seconds] [message_bytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "ui_host/assets.h"
#include "ui_host/server.h"

namespace tervalon::desktop {
// Measures delay and throughput of binary messages that a UiServer pushes to a client. main starts
// the server with Streamer as its command handler; for each case a client sends a bench_stream
// call, and Streamer's worker thread numbers, stamps and sends the messages, then replies. The
// receiver subtracts the stamp from its own wall clock, which works because both ends run on one
// machine. native_run() is such a client inside this process, while chromium_run() starts a node
// script and reads its result as a line of JSON. Both fill a Figures for print().
AssetTable fixture_assets();
}

namespace {

using namespace tervalon;
using namespace tervalon::desktop;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bytes of one message without the 4 bytes that precede it in the frame. main may change it once,
// before the server starts.
std::size_t message_size = 100'000;

// Wall clock rather than the steady one, because the stamp has to mean the same in another
// process.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the top byte first, whatever the machine's own byte order: 1.0 has the bits
// 0x3ff0000000000000, so p[0] is 0x3f and p[1] is 0xf0. get_be_double() reverses it.
void put_be_double(std::uint8_t* p, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 7; i >= 0; --i) p[7 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

double get_be_double(const std::uint8_t* p) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

// bench_stream {channel, count, size, rate}: message i is i (u32), the send time in epoch ms
// (f64), then filler; paced at `rate` per second, or as fast as the socket takes them (a refused
// send waits and tries again). Answers {sent, retries}.
class Streamer final : public CommandHandler {
 public:
  // Returns as soon as the worker is running; the reply comes later from that thread. False means
  // the command is another one.
  bool handle(Call& call) override {
    if (call.command != "bench_stream") return false;
    auto ch = call.channel(call.args["channel"]);
    auto count = call.args.value("count", 0);
    // The index (4 bytes) and the stamp (8) must fit, so smaller sizes are raised to 12.
    auto size = std::max<std::size_t>(12, call.args.value("size", std::size_t{12}));
    auto rate = call.args.value("rate", 0.0);
    // Assigning to a std::thread that is still joinable ends the program, so the previous stream
    // is waited for first. This also keeps it to one stream at a time.
    if (worker_.joinable()) worker_.join();
    // Everything is captured by value, since the thread outlives this call and must not refer to
    // `call`.
    worker_ = std::thread([ch, count, size, rate, reply = call.reply] {
      std::vector<std::uint8_t> m(size);
      for (std::size_t k = 12; k < size; ++k) m[k] = static_cast<std::uint8_t>(k);
      auto start = Clock::now();
      int sent = 0, retries = 0;
      for (int i = 0; i < count; ++i) {
        // Deadlines count from the start, not from the previous message, so lateness doesn't add
        // up: at 60 per second message 90 is due at 1.5 s. A late sender skips the sleep until it
        // has caught up.
        if (rate > 0)
          std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(i / rate)));
        m[0] = static_cast<std::uint8_t>(i >> 24);
        m[1] = static_cast<std::uint8_t>(i >> 16);
        m[2] = static_cast<std::uint8_t>(i >> 8);
        m[3] = static_cast<std::uint8_t>(i);
        bool ok = false;
        // A page gone for good refuses every send; give up on it after 10 s.
        for (int tries = 0; !ok && tries < 20000; ++tries) {
          // Stamped anew on each try, so the measured delay leaves out the time spent waiting
          // after refused sends.
          put_be_double(m.data() + 4, epoch_ms());
          ok = ch->send_bytes(m);
          if (!ok) {
            ++retries;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }
        if (!ok) break;
        ++sent;
      }
      reply(Json{{"sent", sent}, {"retries", retries}});
    });
    return true;
  }
  // Destroying a joinable std::thread would end the program.
  ~Streamer() override {
    if (worker_.joinable()) worker_.join();
  }

 private:
  std::thread worker_;
};

struct Figures {
  int received = 0, errors = 0;
  double seconds = 0, median = 0, p99 = 0;
  int retries = 0;
  // When set, print() shows this text in place of the numbers.
  std::string note;
};

void print(const char* name, const char* receiver, const Figures& f) {
  if (!f.note.empty()) {
    fmt::print("{:<22} {:<10} {}\n", name, receiver, f.note);
    return;
  }
  // The time runs from the first message to the last, so it covers one interval fewer than there
  // are messages: 61 messages in 1 s make 60 per second.
  double rate = f.seconds > 0 ? (f.received - 1) / f.seconds : 0;
  fmt::print("{:<22} {:<10} {:>9.1f} {:>9.1f} {:>10.2f} {:>10.2f} {:>8} {:>7}\n", name, receiver,
             rate, rate * (message_size + 4) / 1e6, f.median, f.p99, f.retries, f.errors);
}

// The baseline: a native client reads the stream straight off the socket.
Figures native_run(UiServer& server, const std::string& token, int count, double rate) {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  std::string origin = server.origin();
  // A browser sends an Origin header by itself; this client has to add it before the handshake.
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/bridge?t=" + token);
  Json call = {{"t", "call"},
               {"id", 1},
               {"cmd", "bench_stream"},
               {"args", {{"channel", {{"__channel", 1}}}, {"count", count},
                         {"size", message_size}, {"rate", rate}}}};
  ws.write(asio::buffer(call.dump()));
  Figures f;
  std::vector<double> delays;
  Clock::time_point first, last;
  beast::flat_buffer b;
  int got = 0;
  bool replied = false;
  // Waits for both the full count and the reply, in whichever order they come, since the reply
  // brings the number of retries.
  while (got < count || !replied) {
    b.clear();
    ws.read(b);
    if (ws.got_text()) {
      auto j = Json::parse(beast::buffers_to_string(b.data()));
      if (j["t"] == "reply") {
        replied = true;
        f.retries = j["value"].value("retries", 0);
      }
      continue;
    }
    double now = epoch_ms();
    // Frame layout: 4 bytes skipped here, the index at 4, the stamp at 8, then filler.
    auto* p = static_cast<const std::uint8_t*>(b.data().data());
    std::uint32_t i = std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 |
                      std::uint32_t{p[6]} << 8 | p[7];
    // `got` moves on by one whatever the index says, so after one lost message every later one
    // counts as an error too.
    if (i != static_cast<std::uint32_t>(got) || b.size() != message_size + 4) ++f.errors;
    delays.push_back(now - get_be_double(p + 8));
    if (got == 0) first = Clock::now();
    last = Clock::now();
    ++got;
  }
  ws.close(websocket::close_code::normal);
  std::sort(delays.begin(), delays.end());
  f.received = got;
  f.seconds = std::chrono::duration<double>(last - first).count();
  f.median = delays[delays.size() / 2];
  f.p99 = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
  return f;
}

// Runs the page's side in a child process and blocks until it ends. stderr is merged into the
// output, so the text of a failure can end up in the note.
Figures chromium_run(const std::string& url, const fs::path& ui, int count, double rate) {
  Figures f;
  std::string cmd = fmt::format("node '{}/page_bench.mjs' '{}' '{}' {} {} {} 2>&1", TERVALON_BENCH_DIR,
                                url, ui.string(), count, message_size, rate);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // Only the first line is parsed, with exceptions off: bad JSON gives a discarded value, which
  // fails the is_object() test below.
  auto j = Json::parse(out.substr(0, out.find('\n')), nullptr, false);
  if (!j.is_object()) {
    f.note = "failed: " + out.substr(0, 300);
    return f;
  }
  f.received = j.value("received", 0);
  // A short count adds one error, however many messages are missing.
  f.errors = j.value("errors", 0) + (f.received != count ? 1 : 0);
  f.seconds = j.value("seconds", 0.0);
  f.median = j.value("median", 0.0);
  f.p99 = j.value("p99", 0.0);
  f.retries = j.value("retries", 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int fast_count = argc > 1 ? std::atoi(argv[1]) : 1500;
  double paced_seconds = argc > 2 ? std::atof(argv[2]) : 5;
  if (argc > 3) message_size = static_cast<std::size_t>(std::atol(argv[3]));
  int paced_count = static_cast<int>(paced_seconds * 60);

  UiServer server(UiServerOptions{.assets = fixture_assets()});
  Streamer streamer;
  server.set_command_handler(&streamer);
  if (auto s = server.start(); !s) {
    fmt::print(stderr, "bench_desktop: {}\n", s.error());
    return 1;
  }
  std::string token = server.add_window("main");
  std::string url = server.page_url(token);

  fs::path ui = fs::path(TERVALON_DESKTOP_SOURCE_DIR) / "ui";
  // The variable replaces the directory in which both the package check and the node script look
  // for playwright-core.
  if (const char* d = std::getenv("TERVALON_PLAYWRIGHT_DIR")) ui = d;
  bool browser = fs::exists(ui / "node_modules/playwright-core");

  fmt::print("{} byte binary channel messages, native side -> page (loopback WebSocket)\n", message_size);
  fmt::print("{:<22} {:<10} {:>9} {:>9} {:>10} {:>10} {:>8} {:>7}\n", "case", "receiver",
             "msg/s", "MB/s", "median ms", "p99 ms", "retries", "errors");
  // A rate of 0 switches the pacing off in Streamer.
  struct Case {
    const char* name;
    int count;
    double rate;
  } cases[] = {{"60 per second", paced_count, 60}, {"as fast as possible", fast_count, 0}};
  for (const auto& c : cases) {
    print(c.name, "native", native_run(server, token, c.count, c.rate));
    if (browser)
      print(c.name, "chromium", chromium_run(url, ui, c.count, c.rate));
    else
      fmt::print("{:<22} {:<10} skipped: no playwright-core in {}\n", c.name, "chromium",
                 ui.string());
  }
  // `streamer` is declared after `server` and so destroyed before it; stopping here happens while
  // the handler still exists.
  server.stop();
  return 0;
}
