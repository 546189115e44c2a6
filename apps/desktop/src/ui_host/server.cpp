/*
 * Serves the page's assets over HTTP on the loopback address and turns requests for /bridge with a
 * window's token into WebSockets over which the page calls commands. One network thread runs
 * accept_loop, which spawns serve for each connection; an upgraded connection becomes a Peer,
 * whose read_loop passes calls to dispatch and on to the event, plugin or command handling.
 * Replies, channel messages and events return through Peer::send into a queue that write_loop
 * drains. That thread owns the queues and the set of peers; other threads reach them by posting.
 * start() must come before page_url(), and add_window() before a page connects.
 */
#include "ui_host/server.h"

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "tervalon/base/bytes.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/log.h"
#include "tervalon/base/random.h"
#include "tervalon/base/thread.h"
#include "ui_host/access.h"

namespace tervalon::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the coroutines below can test it and leave in order.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("ui-host");
  return l;
}

// Invalid UTF-8 is replaced rather than thrown on, so one bad string in a value does not lose the
// whole message.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The value of query parameter `key` in a request target, or nothing.
std::optional<std::string_view> query_param(std::string_view target, std::string_view key) {
  // For "/bridge?t=ab&x=1" and key "t", q is 7, rest is "t=ab&x=1", the first part is "t=ab" and
  // the result "ab". The first match wins, nothing is percent-decoded, and the view points into
  // target, which must outlive it.
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    // Without an '=', eq is npos and substr yields the whole part, so a bare "t" would equal the
    // key; the second test keeps it from counting as a value.
    if (part.substr(0, eq) == key && eq != std::string_view::npos) return part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

std::string_view target_path(std::string_view target) {
  // npos is the largest size, so min picks the delimiter that comes first: "/a?b#c" gives "/a",
  // and a target with neither is returned whole.
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

// Takes exactly 64 hex digits in either case; another length or a stray character gives nothing,
// never a partly filled token.
std::optional<std::array<std::uint8_t, 32>> parse_token(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit comes first: "1f" gives 1 << 4 | 15 = 31.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Channel references {"__channel": c} anywhere in the arguments.
void collect_channels(const Json& j, std::unordered_set<std::uint32_t>& out) {
  if (j.is_object()) {
    // Only an object with this single member is a reference, and the search ends there. With a
    // second member it is ordinary data and is searched like any other object.
    if (j.size() == 1 && j.contains("__channel")) {
      const auto& c = j["__channel"];
      // Larger numbers are ignored rather than cut down; otherwise 4294967296 would turn into
      // channel 0.
      if (c.is_number_unsigned() && c.get<std::uint64_t>() <= UINT32_MAX)
        out.insert(static_cast<std::uint32_t>(c.get<std::uint64_t>()));
      return;
    }
    for (const auto& [k, v] : j.items()) collect_channels(v, out);
  } else if (j.is_array()) {
    for (const auto& v : j) collect_channels(v, out);
  }
}

// One message waiting for the socket. The size of data is what Peer::queued counts, and binary
// selects the WebSocket message type.
struct Outgoing {
  bool binary;
  std::string data;
};

// Longest command name the bridge takes; no command comes near it, and it bounds what error
// texts and logs repeat of a name.
constexpr std::size_t max_command_bytes = 128;

// A few lines per period and then a count of what was left out, so a flood of refused requests
// cannot fill the disk through the log. Network thread only.
class LogBudget {
 public:
  LogBudget(int lines, std::chrono::steady_clock::duration period)
      : lines_(lines), period_(period) {}

  // Whether this line may be written; at the start of a period, `summary` gets the number of
  // lines left out in the last one.
  bool take(std::size_t& summary) {
    auto now = std::chrono::steady_clock::now();
    summary = 0;
    // With 10 lines per 10 seconds, 25 refusals in one period write 10 and drop 15; the first call
    // after the period ends gets 15 in summary. No timer is involved, so the count waits until the
    // next refusal.
    if (now - start_ >= period_) {
      summary = dropped_;
      start_ = now;
      used_ = 0;
      dropped_ = 0;
    }
    if (used_ < lines_) {
      ++used_;
      return true;
    }
    ++dropped_;
    return false;
  }

 private:
  int lines_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point start_{};
  int used_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace

struct Peer;

// State shared between the callers' threads and the network thread. Work posted by emit() and
// remove_window() holds a shared pointer to it, so it stays valid until that work has run or been
// destroyed with the context.
struct UiServer::Impl : std::enable_shared_from_this<UiServer::Impl> {
  UiServerOptions options;
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
  // Guards `ioc` against stop() taking it away while another thread posts to it.
  mutable std::mutex ioc_mutex;
  // The returned copy keeps the context alive while the caller posts to it, even if stop() takes
  // the member away meanwhile. After stop() it is null, which callers must check.
  std::shared_ptr<asio::io_context> context() const {
    std::lock_guard lock(ioc_mutex);
    return ioc;
  }
  // Set by start() once listening has succeeded and reset by stop() after the join; between the
  // two only the network thread uses it.
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::atomic<std::uint16_t> port{0};
  // host, origin and csp are written by start() before the network thread exists and only read
  // afterwards, so they have no lock.
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string csp;

  struct WindowToken {
    std::string label;
    std::array<std::uint8_t, 32> token;
  };
  // Guards tokens, which callers change through add_window() and remove_window() while the network
  // thread looks labels up.
  std::mutex tokens_mutex;
  std::vector<WindowToken> tokens;

  // Not owned: the handler must stay alive as long as calls can arrive. It is atomic because
  // dispatch reads it on the network thread while another thread may set it.
  std::atomic<CommandHandler*> handler{nullptr};
  // Guards the two hooks below. They are copied under the lock and called after it is released, so
  // a hook may replace a hook without deadlock.
  std::mutex hooks_mutex;
  PluginHandler plugin_handler;
  std::function<void(const std::string&, bool)> observer;

  // Network thread only.
  std::set<std::shared_ptr<Peer>> peers;
  // Connections not (yet) a window's bridge, oldest first.
  std::map<std::uint64_t, beast::tcp_stream*> pending;
  // Tickets only grow, which is what makes the first entry of the ordered map the oldest
  // connection.
  std::uint64_t next_pending = 0;
  LogBudget refusals{10, std::chrono::seconds(10)};

  explicit Impl(UiServerOptions o) : options(std::move(o)) {}

  template <class... Args>
  void warn_refused(fmt::format_string<Args...> format, Args&&... args) {
    std::size_t left_out = 0;
    bool write = refusals.take(left_out);
    if (left_out)
      logger()->warn("{} more refused requests were not logged", left_out);
    if (write) logger()->warn(format, std::forward<Args>(args)...);
  }

  // A malformed token and an unknown one give the same empty result, so the caller refuses both
  // alike.
  std::optional<std::string> label_for(std::string_view hex) {
    auto token = parse_token(hex);
    if (!token) return std::nullopt;
    std::lock_guard lock(tokens_mutex);
    const WindowToken* found = nullptr;
    // Every entry is compared in full so the time does not tell which one came closest.
    for (const auto& t : tokens)
      if (random::equal_ct(t.token, *token)) found = &t;
    if (!found) return std::nullopt;
    // Copied while the lock is held; found points into tokens, which another thread may change as
    // soon as it is released.
    return found->label;
  }

  // Compares whole strings, with no prefix match: for port 8080 an origin ending in :80801 fails.
  // A request without the header arrives here as an empty string and passes only if extra_origins
  // lists one.
  bool origin_ok(std::string_view o) const {
    if (o == origin) return true;
    for (const auto& e : options.extra_origins)
      if (o == e) return true;
    return false;
  }

  void notify(const std::string& label, bool open) {
    std::function<void(const std::string&, bool)> o;
    {
      std::lock_guard lock(hooks_mutex);
      o = observer;
    }
    if (o) o(label, open);
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  http::response<http::string_body> respond(const http::request<http::string_body>& req);
  void dispatch(const std::shared_ptr<Peer>& peer, std::uint64_t id, std::string cmd, Json args,
                bool bytes_payload);
  void serve_event_plugin(const std::shared_ptr<Peer>& peer, Call& call);
  void broadcast(const std::string& event, const std::string& frame);
};

// One connected page. The server's set and the running coroutines keep it alive, while calls and
// channels hold it weakly. Other threads may use send(), reply() and close_from_any_thread();
// enqueue(), shut() and the read and write loops belong to the network thread.
struct Peer : std::enable_shared_from_this<Peer> {
  UiServer::Impl* server;  // used on the network thread only, which the server outlives
  // Weak because the context owns the coroutines that own the peer; a strong pointer would close a
  // cycle. Once stop() has dropped the context, lock() fails and sends report false.
  std::weak_ptr<asio::io_context> ioc;
  websocket::stream<beast::tcp_stream> ws;
  std::string label;
  // Copied from the options so that senders on other threads need not go through server.
  std::size_t max_queued;

  // Cleared once by shut() and never set again; a peer is not reopened, and a returning page gets
  // a new one.
  std::atomic<bool> open{true};
  // Set when a close has been requested but shut() may not have run yet. It keeps a second request
  // from being posted and makes connected() report false early.
  std::atomic<bool> closing{false};
  // Bytes accepted by send() and not yet written or discarded, including those still travelling in
  // a posted task.
  std::atomic<std::size_t> queued{0};
  // Network thread only.
  std::deque<Outgoing> queue;
  bool writing = false;
  std::set<std::string, std::less<>> listening;

  Peer(UiServer::Impl* s, beast::tcp_stream stream, std::string l)
      : server(s), ioc(s->ioc), ws(std::move(stream)), label(std::move(l)),
        max_queued(s->options.max_queued_bytes) {}

  // From any thread. `limit` bounds what may wait unsent, counting this message; a message
  // is always taken by an idle socket.
  bool send(bool binary, std::string data, std::size_t limit) {
    if (!open.load()) return false;
    std::size_t n = data.size();
    // Room is reserved before the message is handed over, so several threads cannot pass the limit
    // together; a failed exchange reloads cur and the test runs again. With a limit of 100 and
    // nothing queued, a message of 500 is taken, and then even one byte is refused until that is
    // written.
    std::size_t cur = queued.load();
    do {
      if (cur != 0 && cur + n > limit) return false;
    } while (!queued.compare_exchange_weak(cur, cur + n));
    auto ctx = ioc.lock();
    if (!ctx) {
      // The message will not be queued, so its reservation is given back.
      queued -= n;
      return false;
    }
    // On the network thread (events, replies made there) the message joins the queue at once,
    // behind whatever was posted before the work that produced it.
    if (ctx->get_executor().running_in_this_thread()) {
      enqueue(binary, std::move(data));
      return true;
    }
    asio::post(*ctx, [self = shared_from_this(), binary, data = std::move(data)]() mutable {
      self->enqueue(binary, std::move(data));
    });
    return true;
  }

  void enqueue(bool binary, std::string data) {
    // The socket may have closed after send() reserved the bytes. shut() only gives back what was
    // in the queue, so this message has to return its own share.
    if (!open) {
      queued -= data.size();
      return;
    }
    queue.push_back({binary, std::move(data)});
    // A WebSocket stream allows one write at a time. The flag keeps a single write_loop running,
    // and that loop picks up messages added while it waits.
    if (!writing) {
      writing = true;
      asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
  }

  // Static with the peer as a parameter, so the coroutine's own frame keeps the peer alive across
  // each wait.
  static asio::awaitable<void> write_loop(std::shared_ptr<Peer> self) {
    while (!self->queue.empty()) {
      // Taken out of the queue before the wait: shut() may clear the queue meanwhile, and would
      // otherwise free the buffer being written and subtract its size a second time.
      Outgoing m = std::move(self->queue.front());
      self->queue.pop_front();
      self->ws.binary(m.binary);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(m.data), use_tuple);
      self->queued -= m.data.size();
      if (ec) {
        self->shut();
        break;
      }
    }
    self->writing = false;
  }

  // Network thread only, since it empties the queue. The exchange makes repeated calls harmless.
  // The TCP socket is closed without a WebSocket closing handshake; a waiting read or write then
  // ends with an error, which is how read_loop gets to its clean-up.
  void shut() {
    if (!open.exchange(false)) return;
    for (auto& m : queue) queued -= m.data.size();
    queue.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // Replies may fill the queue to four times max_queued, while channel bytes stop at max_queued.
  // With a limit of 1 MB, a stream that has used up its 1 MB still leaves 3 MB for replies.
  void reply(std::uint64_t id, std::expected<Json, std::string> r) {
    Json m = Json::object();
    m["t"] = "reply";
    m["id"] = id;
    m["ok"] = r.has_value();
    if (r)
      m["value"] = std::move(*r);
    else
      m["error"] = std::move(r.error());
    // A page this far behind has stopped reading; a lost reply would leave its call hanging, so
    // the socket goes and the page starts afresh.
    if (!send(false, dump(m), 4 * max_queued) && open.load()) close_from_any_thread();
  }

  void close_from_any_thread() {
    auto ctx = ioc.lock();
    if (!ctx || closing.exchange(true)) return;
    logger()->warn("window {} fell too far behind; its bridge is closed", label);
    // Posted because shut() touches the queue, which belongs to the network thread; self keeps the
    // peer alive until then.
    asio::post(*ctx, [self = shared_from_this()] { self->shut(); });
  }

  asio::awaitable<void> read_loop();
  // False when the message breaks the bridge's rules and the socket should close.
  bool on_text(std::string_view text);
  bool on_binary(std::span<const std::uint8_t> bytes);
};

namespace {

// A command may keep its channel longer than the window lives. The weak pointer lets the peer go,
// after which the sends return false.
class PeerChannel final : public Channel {
 public:
  PeerChannel(std::weak_ptr<Peer> peer, std::uint32_t id) : peer_(std::move(peer)), id_(id) {}

  bool send_json(const Json& message) override {
    auto p = peer_.lock();
    if (!p) return false;
    Json m = Json::object();
    m["t"] = "channel";
    m["channel"] = id_;
    m["message"] = message;
    // Past four times the limit the page has stopped reading, as for replies.
    if (p->send(false, dump(m), 4 * p->max_queued)) return true;
    if (p->open.load()) p->close_from_any_thread();
    return false;
  }

  // The frame is the channel id in big-endian order and then the raw bytes: id 258 with "AB"
  // becomes 00 00 01 02 41 42. Unlike send_json, a full queue only returns false and leaves the
  // bridge open, so the sender can hold back.
  bool send_bytes(std::span<const std::uint8_t> bytes) override {
    auto p = peer_.lock();
    if (!p) return false;
    std::string frame;
    frame.reserve(4 + bytes.size());
    bytes::append_be(frame, id_);
    frame.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p->send(true, std::move(frame), p->max_queued);
  }

  bool connected() const override {
    auto p = peer_.lock();
    return p && p->open.load() && !p->closing.load();
  }

 private:
  std::weak_ptr<Peer> peer_;
  std::uint32_t id_;
};

}  // namespace

asio::awaitable<void> Peer::read_loop() {
  // Keeps the peer alive past its removal from the server's set below, as label and server are
  // still used after it.
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) break;
    auto data = buffer.cdata();
    bool ok = ws.got_text()
                  ? on_text(std::string_view(static_cast<const char*>(data.data()), data.size()))
                  : on_binary(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    // The handlers read straight from this buffer, so it may be emptied only once they have
    // returned.
    buffer.consume(buffer.size());
    if (!ok) break;
  }
  shut();
  // Removed from the set before the observer hears of it, so an event sent from the observer no
  // longer goes to this peer.
  server->peers.erase(self);
  logger()->info("window {} disconnected", label);
  server->notify(label, false);
}

namespace {

// Parses a message of the page within the server's limits; nothing when it goes past them.
std::optional<Json> parse_within_limits(std::string_view text, const JsonLimits& limits,
                                        const std::string& label) {
  // The raw text is checked before parsing, so an oversized structure is never built in memory.
  if (auto why = json_limit_exceeded(text, limits)) {
    logger()->warn("window {} sent a message with {}; its bridge is closed", label, *why);
    return std::nullopt;
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object. The callers
  // therefore ignore such a message, whereas an empty optional makes them close the bridge.
  return Json::parse(text, nullptr, false);
}

}  // namespace

// Only a message past the limits returns false. One that is not a call, or has no usable id, is
// dropped because there is nothing to address a reply to; with an id, a malformed call gets an
// error reply.
bool Peer::on_text(std::string_view text) {
  auto parsed = parse_within_limits(text, server->options.json_limits, label);
  if (!parsed) return false;
  Json& m = *parsed;
  if (!m.is_object() || m.value("t", Json()) != "call") return true;
  // The conditional makes a copy whose life the reference extends, so id stays valid when args is
  // moved out of m below.
  const Json& id = m.contains("id") ? m["id"] : Json();
  if (!id.is_number_unsigned()) {
    logger()->debug("window {}: call without a usable id dropped", label);
    return true;
  }
  const Json& cmd = m.contains("cmd") ? m["cmd"] : Json();
  Json args = m.contains("args") ? std::move(m["args"]) : Json::object();
  // The type test must come first: get_ref throws on a value that is not a string.
  if (!cmd.is_string() || cmd.get_ref<const std::string&>().size() > max_command_bytes ||
      !args.is_object()) {
    reply(id.get<std::uint64_t>(), std::unexpected("malformed call"));
    return true;
  }
  server->dispatch(shared_from_this(), id.get<std::uint64_t>(), cmd.get<std::string>(),
                   std::move(args), false);
  return true;
}

// The message starts with a big-endian 32-bit length, followed by a JSON head of that many bytes.
// The head is handled like a text call, but args in it are not read: the call goes on with an
// empty object and bytes_payload set.
bool Peer::on_binary(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return true;
  std::uint32_t len = tervalon::bytes::load_be<std::uint32_t>(bytes.data());
  // The size test above keeps the subtraction from wrapping. In a message of 10 bytes a length of
  // 7 exceeds the remaining 6, and the message is ignored.
  if (len > bytes.size() - 4) return true;
  auto parsed = parse_within_limits(
      std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4, len),
      server->options.json_limits, label);
  if (!parsed) return false;
  const Json& head = *parsed;
  if (!head.is_object() || head.value("t", Json()) != "call") return true;
  const Json& id = head.contains("id") ? head["id"] : Json();
  if (!id.is_number_unsigned()) return true;
  const Json& cmd = head.contains("cmd") ? head["cmd"] : Json();
  if (!cmd.is_string() || cmd.get_ref<const std::string&>().size() > max_command_bytes) {
    reply(id.get<std::uint64_t>(), std::unexpected("malformed call"));
    return true;
  }
  server->dispatch(shared_from_this(), id.get<std::uint64_t>(), cmd.get<std::string>(),
                   Json::object(), true);
  return true;
}

// Runs on the network thread, so a handler that works inside the call holds up the other windows
// too; slow work can keep a copy of call.reply and answer later from another thread.
void UiServer::Impl::dispatch(const std::shared_ptr<Peer>& peer, std::uint64_t id,
                              std::string cmd, Json args, bool bytes_payload) {
  // Gathered before args is moved into the call. call.channel opens only ids found here, so a
  // command cannot write to a channel the page did not name in this call.
  std::unordered_set<std::uint32_t> channels;
  collect_channels(args, channels);

  Call call;
  call.command = cmd;
  call.args = std::move(args);
  call.bytes_payload = bytes_payload;
  call.window = peer->label;
  std::weak_ptr<Peer> weak = peer;
  call.channel = [weak, channels = std::move(channels)](const Json& ref) -> std::shared_ptr<Channel> {
    if (!ref.is_object() || ref.size() != 1 || !ref.contains("__channel")) return nullptr;
    const auto& c = ref["__channel"];
    if (!c.is_number_unsigned() || c.get<std::uint64_t>() > UINT32_MAX) return nullptr;
    auto n = static_cast<std::uint32_t>(c.get<std::uint64_t>());
    if (!channels.contains(n)) return nullptr;
    return std::make_shared<PeerChannel>(weak, n);
  };
  // Shared by all copies of call.reply, so the first answer wins. If a handler replies and then
  // still returns false, the "not found" refusal below is swallowed here.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  call.reply = [weak, id, answered](std::expected<Json, std::string> r) {
    if (answered->exchange(true)) return;
    if (auto p = weak.lock()) p->reply(id, std::move(r));
  };

  auto refuse = [&](std::string text) { call.reply(std::unexpected(std::move(text))); };

  if (cmd.starts_with(access::plugin_prefix)) {
    auto d = access::check(peer->label, cmd);
    if (!d.allowed) return refuse(fmt::format("Command {} not allowed by ACL", cmd));
    switch (d.service) {
      case access::Service::event:
        // Served here rather than by the plugin handler, because listening and peers belong to
        // this thread.
        return serve_event_plugin(peer, call);
      case access::Service::window:
      case access::Service::app:
      case access::Service::dialog:
      case access::Service::updater:
      case access::Service::process: {
        PluginHandler h;
        {
          std::lock_guard lock(hooks_mutex);
          h = plugin_handler;
        }
        // Without a handler the command falls through to the "not available" refusal, so the
        // page's call does not hang.
        if (h) return h(call);
        break;
      }
      case access::Service::unavailable:
        break;
    }
    return refuse(fmt::format("Command {} is not available in this version", cmd));
  }

  // The application's commands serve the main window only; the privacy covers call nothing.
  if (peer->label != "main") return refuse(fmt::format("Command {} not allowed by ACL", cmd));
  CommandHandler* h = handler.load();
  // A false return from handle() means the command is unknown. Before a handler is set, commands
  // get the same answer.
  if (!h || !h->handle(call)) refuse(fmt::format("Command {} not found", cmd));
}

// Each peer keeps its own set of event names, so subscriptions end with the connection and a page
// that reconnects must listen again.
void UiServer::Impl::serve_event_plugin(const std::shared_ptr<Peer>& peer, Call& call) {
  const Json& ev = call.args.contains("event") ? call.args["event"] : Json();
  if (!ev.is_string() || ev.get_ref<const std::string&>().empty())
    return call.reply(std::unexpected(
        fmt::format("invalid args `event` for command `{}`: expected a non-empty string",
                    call.command)));
  std::string name = ev.get<std::string>();
  // The operation is what follows the first '|': "a|listen" gives "listen". With no '|', npos + 1
  // wraps to 0 and the whole command is used.
  std::string_view op = std::string_view(call.command).substr(call.command.find('|') + 1);
  if (op == "listen") {
    // A set, not a counter: listening twice to a name is undone by one unlisten.
    peer->listening.insert(name);
  } else if (op == "unlisten") {
    peer->listening.erase(name);
  } else {
    Json m = Json::object();
    m["t"] = "event";
    m["event"] = name;
    m["payload"] = call.args.contains("payload") ? call.args["payload"] : Json();
    std::string frame = dump(m);
    if (op == "emit") {
      broadcast(name, frame);
    } else {  // emit_to
      const Json& target = call.args.contains("target") ? call.args["target"] : Json();
      if (!target.is_string())
        return call.reply(std::unexpected(
            fmt::format("invalid args `target` for command `{}`: expected a string", call.command)));
      // Several peers may carry one label, for instance while a reloaded page overlaps its old
      // socket, and each that listens gets the event. A target nobody matches is still answered as
      // a success.
      for (const auto& p : peers)
        if (p->label == target.get_ref<const std::string&>() && p->listening.contains(name))
          p->send(false, frame, 4 * p->max_queued);
    }
  }
  // Queued after the event itself, so a page that listens to its own event normally sees the event
  // before this reply.
  call.reply(Json());
}

// Network thread only. A peer over its limit misses the event but keeps its bridge, unlike with a
// lost reply. send() does not remove peers from the set, so the loop's iterators stay valid.
void UiServer::Impl::broadcast(const std::string& event, const std::string& frame) {
  for (const auto& p : peers)
    if (p->listening.contains(event)) p->send(false, frame, 4 * p->max_queued);
}

http::response<http::string_body> UiServer::Impl::respond(
    const http::request<http::string_body>& req) {
  // The common headers are set before any branch, so the 404 and 405 answers carry them too.
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::server, "tervalon");
  res.set("Content-Security-Policy", csp);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  res.set(http::field::x_frame_options, "DENY");
  // Nothing of the page is kept anywhere: the addresses carry the window's token.
  res.set(http::field::cache_control, "no-store");
  auto plain = [&](http::status s, std::string body) {
    res.result(s);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  };
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.set(http::field::allow, "GET, HEAD");
    return plain(http::status::method_not_allowed, "method not allowed\n");
  }
  // The query is cut off here: the token in it matters only when the page opens its bridge.
  std::string_view path = target_path(req.target());
  auto asset = find_asset(options.assets, path);
  if (!asset) return plain(http::status::not_found, "not found\n");
  res.result(http::status::ok);
  res.set(http::field::content_type, asset->mime);
  res.body() = std::move(asset->body);
  // This sets Content-Length from the body, so it must come before the body is cleared; a HEAD
  // answer then states the length a GET would have.
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

namespace {

// A refusal: 403, closed after it.
http::response<http::string_body> forbidden(unsigned version, const std::string& csp) {
  http::response<http::string_body> res{http::status::forbidden, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("Content-Security-Policy", csp);
  res.body() = "forbidden\n";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace

// Runs one connection from its first request until it closes or becomes a bridge. Both kinds start
// as HTTP requests, so the same loop reads them.
asio::awaitable<void> UiServer::Impl::serve(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  // Counted among the pending connections until it becomes a bridge or ends; the newest
  // connection past the limit closes the oldest.
  const std::uint64_t ticket = next_pending++;
  // Removes the entry on each way out, including when the context destroys the coroutine. Declared
  // after stream, it is destroyed before it, so pending does not keep a pointer to a dead stream.
  // Erasing a ticket that is already gone does nothing.
  struct Release {
    Impl* impl;
    std::uint64_t ticket;
    ~Release() { impl->pending.erase(ticket); }
  } release{this, ticket};
  // With a limit of 8 and 8 pending, the oldest is closed and erased and this one makes 8 again.
  // The entry is erased here because the closed connection's coroutine only runs later; the
  // empty() test ends the loop for a limit of 0.
  while (pending.size() >= options.max_pending_connections && !pending.empty()) {
    auto oldest = pending.begin();
    oldest->second->socket().shutdown(tcp::socket::shutdown_both, ignored);
    oldest->second->socket().close(ignored);
    pending.erase(oldest);
  }
  pending.emplace(ticket, &stream);

  // Lives across requests, since a read may already take in the start of the next one. In that
  // case the wait below is skipped, as the socket might never signal again.
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    if (!first && buffer.size() == 0) {
      // An idle keep-alive stays open (the pending limit bounds them): the engine may send its
      // next request on it at the very moment a timeout would close it, and then never retries.
      stream.expires_never();
      auto [wec] = co_await stream.socket().async_wait(tcp::socket::wait_read, use_tuple);
      if (wec) co_return;
    }
    // One deadline covers reading the request and writing its answer; it is not renewed in
    // between.
    stream.expires_after(options.request_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    auto req = parser.release();

    // Only requests addressed to this server by its loopback address (no DNS rebinding).
    bool host_ok = req[http::field::host] == host;
    // The Host test applies to every request, the path and Origin tests only to upgrades, because
    // browsers send no Origin with an ordinary page load.
    if (!host_ok || (websocket::is_upgrade(req) &&
                     (target_path(req.target()) != "/bridge" ||
                      !origin_ok(req[http::field::origin])))) {
      auto res = forbidden(req.version(), csp);
      warn_refused("refused a request for {} (host {}, origin {})",
                   log::cut(target_path(req.target())), log::cut(req[http::field::host]),
                   log::cut(req[http::field::origin]));
      co_await http::async_write(stream, res, use_tuple);
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }

    if (websocket::is_upgrade(req)) {
      std::optional<std::string> label;
      // The token travels in the query because a browser's WebSocket interface lets a page set no
      // headers of its own.
      if (auto t = query_param(req.target(), "t")) label = label_for(*t);
      if (!label) {
        auto res = forbidden(req.version(), csp);
        warn_refused("refused a bridge connection without a valid token");
        co_await http::async_write(stream, res, use_tuple);
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      // The WebSocket stream has its own timeouts, set below, so the TCP stream's deadline is
      // switched off first. The pending entry must also go before the move, as it points at this
      // local stream.
      stream.expires_never();
      pending.erase(ticket);
      auto peer = std::make_shared<Peer>(this, std::move(stream), *label);
      // Pings find a page that vanished without closing; an idle but live page answers them.
      websocket::stream_base::timeout timeouts{std::chrono::seconds(30), std::chrono::seconds(60),
                                                true};
      peer->ws.set_option(timeouts);
      peer->ws.read_message_max(options.max_message_bytes);
      peer->ws.auto_fragment(false);
      peer->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::cache_control, "no-store");
      }));
      // The upgrade request has already been read by the HTTP parser, so it is passed in rather
      // than read again.
      auto [aec] = co_await peer->ws.async_accept(req, use_tuple);
      if (aec) co_return;
      // Added only after the handshake, so events do not reach a socket that cannot take them. The
      // observer likewise hears of a closing only for a bridge it was told had opened.
      peers.insert(peer);
      logger()->info("window {} connected", peer->label);
      notify(peer->label, true);
      co_await peer->read_loop();
      co_return;
    }

    auto res = respond(req);
    bool keep = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !keep) {
      // Closes only the sending side, so the client can still read the last answer.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> UiServer::Impl::accept_loop() {
  // Out of descriptors (or memory) the next accept fails at once again: wait, longer each time.
  constexpr std::chrono::milliseconds first_pause{50}, last_pause{1000};
  // Failures in a row wait 50, 100, 200, 400, 800 and then 1000 ms each; one successful accept
  // starts again at 50.
  std::chrono::milliseconds pause = first_pause;
  asio::steady_timer timer(*ioc);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      warn_refused("cannot accept a page connection: {}", ec.message());
      timer.expires_after(pause);
      co_await timer.async_wait(use_tuple);
      // stop() may have closed the acceptor during the pause.
      if (!acceptor->is_open()) co_return;
      pause = std::min(pause * 2, last_pause);
      continue;
    }
    pause = first_pause;
    asio::co_spawn(*ioc, serve(std::move(socket)), asio::detached);
  }
}

// The port is part of the policy, so it can be built only once the real port is known. The page
// may open WebSocket connections to this server and no other address.
std::string content_security_policy(std::uint16_t port) {
  return fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
      "connect-src ws://127.0.0.1:{}; font-src 'self'; "
      "object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
      port);
}

UiServer::UiServer(UiServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

UiServer::~UiServer() { stop(); }

// Port 0 lets the system choose, so the real port is read back before host, origin and the policy
// are built from it. Until listening succeeds nothing is stored, so a failed start can be tried
// again; after stop() there is no context and it fails.
Status UiServer::start() {
  auto& s = *impl_;
  if (s.acceptor || !s.ioc) return fail("the UI server cannot start again");
  boost::system::error_code ec;
  tcp::acceptor a(*s.ioc);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), s.options.port);
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on 127.0.0.1: {}", ec.message());
  s.port = a.local_endpoint().port();
  s.host = fmt::format("127.0.0.1:{}", s.port.load());
  s.origin = "http://" + s.host;
  s.csp = content_security_policy(s.port);
  s.acceptor.emplace(std::move(a));
  // Spawned before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(*s.ioc, s.accept_loop(), asio::detached);
  s.thread = std::thread([ioc = s.ioc] {
    thread::set_name("tervalon-ui-net");
    ioc->run();
  });
  logger()->info("serving the page on {}", s.origin);
  return {};
}

// Must not be called on the network thread, which it joins. A second call, or one without a start,
// finds no joinable thread and does nothing. The posted tasks may refer to s directly because the
// join waits for them.
void UiServer::stop() {
  auto& s = *impl_;
  if (!s.thread.joinable()) return;
  asio::post(*s.ioc, [&s] {
    beast::error_code ignored;
    s.acceptor->close(ignored);
    for (const auto& p : s.peers) p->shut();
  });
  // Give the sockets a moment to close, then stop what is left.
  asio::post(*s.ioc, [&s] { s.ioc->stop(); });
  s.thread.join();
  // After the join no network thread is left, so these members can be changed from here.
  s.peers.clear();
  s.acceptor.reset();
  // Destroying the context ends the pending coroutines; later sends find it gone.
  std::shared_ptr<asio::io_context> ctx;
  {
    std::lock_guard lock(s.ioc_mutex);
    ctx = std::move(s.ioc);
  }
  // Released outside the lock, so that context() in another thread does not wait while the
  // coroutines are torn down.
  ctx.reset();
}

std::uint16_t UiServer::port() const { return impl_->port; }
std::string UiServer::origin() const { return impl_->origin; }

// Adding a label again replaces its token: the old one opens no new bridge, though a bridge
// already open stays. The result is the token as 64 hex digits, for page_url().
std::string UiServer::add_window(std::string_view label) {
  Impl::WindowToken t{std::string(label), random::array<32>()};
  std::string hex = encoding::hex_encode(t.token);
  std::lock_guard lock(impl_->tokens_mutex);
  std::erase_if(impl_->tokens, [&](const auto& e) { return e.label == label; });
  impl_->tokens.push_back(std::move(t));
  return hex;
}

void UiServer::remove_window(std::string_view label) {
  {
    // The token goes first, so a page whose bridge is closed below cannot reconnect with it.
    std::lock_guard lock(impl_->tokens_mutex);
    std::erase_if(impl_->tokens, [&](const auto& e) { return e.label == label; });
  }
  auto ctx = impl_->context();
  if (!ctx) return;
  asio::post(*ctx, [impl = impl_, l = std::string(label)] {
    for (const auto& p : impl->peers)
      if (p->label == l) p->shut();
  });
}

// Needs a started server, as origin is empty before. The token is hex and needs no escaping; the
// fragment is appended as given. Browsers keep the fragment to themselves, so it never reaches
// this server.
std::string UiServer::page_url(std::string_view token, std::string_view fragment) const {
  std::string url = fmt::format("{}/index.html?t={}", impl_->origin, token);
  if (!fragment.empty()) url += "#" + std::string(fragment);
  return url;
}

void UiServer::set_command_handler(CommandHandler* handler) { impl_->handler = handler; }

void UiServer::set_plugin_handler(PluginHandler handler) {
  std::lock_guard lock(impl_->hooks_mutex);
  impl_->plugin_handler = std::move(handler);
}

void UiServer::set_connection_observer(std::function<void(const std::string&, bool)> observer) {
  std::lock_guard lock(impl_->hooks_mutex);
  impl_->observer = std::move(observer);
}

// May be called from any thread. The payload is turned into text before posting, so the caller can
// change it as soon as this returns. After stop() the event is dropped.
void UiServer::emit(std::string_view event, const Json& payload) {
  auto ctx = impl_->context();
  if (!ctx) return;
  Json m = Json::object();
  m["t"] = "event";
  m["event"] = event;
  m["payload"] = payload;
  asio::post(*ctx, [impl = impl_, name = std::string(event), frame = dump(m)] {
    impl->broadcast(name, frame);
  });
}

}  // namespace tervalon::desktop
