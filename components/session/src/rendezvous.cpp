/*
 * Keeps a device registered at a rendezvous server and uses that registration to look up paths to
 * peers, ask which ids are online and pass on incoming connection requests. The handle and a
 * background task share one Shared block: a caller pushes a command with a reply sender in it, and
 * the task sends it under a fresh request id and matches the answer by that id. The task goes
 * round in cycles of connecting, registering, serving and pausing. Status travels apart from this,
 * through a versioned cell that several receivers can watch. Dropping the handle ends the cycle
 * and then the task.
 */
#include "tervalon/session/rendezvous.h"

#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "tervalon/base/log.h"
#include "tervalon/config/config.h"
#include "tervalon/protocol/rendezvous.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/node.h"
#include "tervalon/transport/pinned.h"

namespace tervalon::session::rendezvous {

namespace proto = protocol::rendezvous;
using asio::ip::udp;
using transport::Connection;

namespace {

auto logger() { return log::get("rendezvous"); }

}  // namespace

std::optional<udp::endpoint> parse_socket_address(std::string_view s) {
  return transport::parse_socket_address(s);
}

// LAN addresses come first, in the order given, and the public one last, unless a LAN entry equals
// it. Texts that do not parse are skipped, so addrs may end up empty.
PeerPath path(const udp::endpoint& server_addr, std::string name, std::string_view public_addr,
              const std::vector<std::string>& lan_addrs, std::vector<std::uint8_t> token,
              std::uint32_t relay_port) {
  PeerPath p;
  p.name = std::move(name);
  for (const auto& text : lan_addrs)
    if (auto a = parse_socket_address(text)) p.addrs.push_back(*a);
  if (auto pub = parse_socket_address(public_addr)) {
    if (std::find(p.addrs.begin(), p.addrs.end(), *pub) == p.addrs.end()) p.addrs.push_back(*pub);
  }
  // The relay sits at the server's own IP address and differs only in its port. Without a usable
  // port no relay is set and the token is dropped.
  if (auto port = proto::relay_udp_port(relay_port))
    p.relay = transport::Relay{udp::endpoint(server_addr.address(), *port), std::move(token)};
  return p;
}

// ---------------------------------------------------------------------------------------------
// Status channel

namespace detail {

// Holds only the newest status. Readers compare version with the one they saw last, so a reader
// that saw 1 and slept through two publishes finds 3 and gets the second value once.
struct StatusCell {
  std::mutex mu;
  ServerStatus value;
  std::uint64_t version = 1;
  bool closed = false;
  // Weak, so the cell does not keep the wake of a destroyed receiver alive.
  std::vector<std::weak_ptr<Wake>> waiters;

  void publish(ServerStatus s) {
    std::vector<std::shared_ptr<Wake>> ring;
    {
      std::lock_guard lock(mu);
      value = std::move(s);
      ++version;
      ring = live_waiters();
    }
    // Rung after the lock is released, so a woken reader does not run into this thread still
    // holding mu. The strong pointers keep each wake alive until then.
    for (auto& w : ring) w->ring();
  }
  // Leaves value and version alone, so a reader that has not seen the last status can still fetch
  // it.
  void close() {
    std::vector<std::shared_ptr<Wake>> ring;
    {
      std::lock_guard lock(mu);
      closed = true;
      ring = live_waiters();
    }
    for (auto& w : ring) w->ring();
  }
  // Under the lock; forgets readers that are gone.
  std::vector<std::shared_ptr<Wake>> live_waiters() {
    std::vector<std::shared_ptr<Wake>> out;
    // A single lock() both decides whether the entry goes and yields the pointer to ring, so a
    // reader cannot vanish between the test and the use.
    std::erase_if(waiters, [&](const std::weak_ptr<Wake>& w) {
      auto s = w.lock();
      if (!s) return true;
      out.push_back(std::move(s));
      return false;
    });
    return out;
  }
};

// Everything the handle and the task share. The task owns the cycle state.
struct Shared {
  // Later initialisers read members, because the parameters have been moved from. Members are set
  // up in declaration order, so executor must stay declared before wake and stop_wake, and wake
  // before commands.
  Shared(asio::any_io_executor ex, transport::Node n, RendezvousConfig c, IncomingFn f, Timing t)
      : executor(std::move(ex)),
        node(std::move(n)),
        config(std::move(c)),
        on_incoming(std::move(f)),
        timing(std::move(t)),
        wake(std::make_shared<Wake>(executor)),
        commands(wake),
        status(std::make_shared<StatusCell>()),
        stop_wake(std::make_shared<Wake>(executor)) {}

  asio::any_io_executor executor;
  transport::Node node;
  RendezvousConfig config;
  IncomingFn on_incoming;
  Timing timing;
  std::shared_ptr<Wake> wake;  // rung by the command queue and the cycle's message queue
  Queue<Cmd> commands;
  std::shared_ptr<StatusCell> status;
  std::atomic<bool> stopping{false};  // the handle is gone
  // Separate from wake, because commands queued during registration ring that one and
  // until_stopped has no use for them.
  std::shared_ptr<Wake> stop_wake;    // rung when it goes
};

}  // namespace detail

// The status of this moment counts as seen, so changed() reports only later ones; current() gives
// the starting value.
StatusReceiver::StatusReceiver(std::shared_ptr<detail::StatusCell> cell) : cell_(std::move(cell)) {
  std::lock_guard lock(cell_->mu);
  seen_ = cell_->version;
}
StatusReceiver::StatusReceiver(StatusReceiver&&) noexcept = default;
StatusReceiver& StatusReceiver::operator=(StatusReceiver&&) noexcept = default;
StatusReceiver::~StatusReceiver() = default;

// Marks the value as seen, so a following changed() does not return it again.
ServerStatus StatusReceiver::current() {
  std::lock_guard lock(cell_->mu);
  seen_ = cell_->version;
  return cell_->value;
}

Task<std::optional<ServerStatus>> StatusReceiver::changed() {
  if (!wake_) {
    // The wake joins the waiters before the first version check: an earlier publish shows in the
    // version, a later one rings the wake.
    wake_ = std::make_shared<Wake>(co_await asio::this_coro::executor);
    std::lock_guard lock(cell_->mu);
    cell_->waiters.push_back(wake_);
  }
  for (;;) {
    {
      std::lock_guard lock(cell_->mu);
      // Tested before closed, so a status published just before the close is still delivered and
      // only the next call returns nullopt.
      if (cell_->version != seen_) {
        seen_ = cell_->version;
        co_return cell_->value;
      }
      if (cell_->closed) co_return std::nullopt;
    }
    // The lock's scope has ended by now. The coroutine may resume on another thread, which must
    // not unlock a mutex it did not lock.
    co_await wake_->wait();
  }
}

// ---------------------------------------------------------------------------------------------
// The task

namespace {

using namespace asio::experimental::awaitable_operators;

// Tasks here are never cancelled from outside: each ends when what it waits on is closed.
void spawn_own(asio::any_io_executor ex, Task<void> task) {
  // Each task gets its own strand: its steps never overlap, but the serving task and its reader
  // may run at the same time. A std::exception that leaves the task ends here as a debug line.
  asio::co_spawn(asio::make_strand(std::move(ex)), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger()->debug("rendezvous task ended: {}", ex.what());
    }
  });
}

// State of one registered cycle.
struct Cycle {
  udp::endpoint server;
  std::vector<std::string> lan_addrs;
  // Starts at 1 again in each cycle and serves both maps, so an id names at most one pending
  // request.
  std::uint64_t next_request = 1;
  // An entry leaves when an answer with its id arrives, or with the cycle. A caller that ran into
  // its time limit does not remove its entry.
  std::map<std::uint64_t, ReplySender<Result<PeerPath>>> lookups;
  std::map<std::uint64_t, ReplySender<std::vector<std::string>>> queries;
};

std::string lost_text(const Connection& c) {
  auto cause = c.close_cause();
  if (!cause) return std::string(kLostConnection);
  return fmt::format("{} ({})", kLostConnection, cause->to_string());
}

// One registration message: the expected payload, or the cycle's end.
template <class Want>
Task<Result<Want>> expect(transport::RecvStream& rx) {
  // A read error is passed on as it is, while the end of the stream and a message without payload
  // both count as the server closing. For a payload of another kind, the server's own error text
  // is preferred.
  auto m = co_await transport::recv_msg<proto::ServerMessage>(rx);
  if (!m) co_return std::unexpected(std::move(m.error()));
  if (!*m || !(*m)->payload) co_return fail(std::string(kServerClosed));
  auto& payload = *(*m)->payload;
  if (auto* want = std::get_if<Want>(&payload)) co_return std::move(*want);
  if (auto* err = std::get_if<proto::Error>(&payload)) co_return fail(err->message);
  co_return fail("unexpected server message {}", proto::debug_text(payload));
}

Task<Status> send(transport::SendStream& tx, proto::ClientPayload payload) {
  proto::ClientMessage m;
  m.payload = std::move(payload);
  co_return co_await transport::send_msg(tx, m);
}

// Reads server messages into the cycle's queue until the stream ends; then closes the queue.
Task<void> read_messages(std::unique_ptr<transport::RecvStream> rx,
                         std::shared_ptr<Queue<proto::ServerMessage>> out) {
  // Closing in a destructor covers every way out, an exception included. Otherwise serve could
  // wait for messages that no longer come.
  struct Closer {
    Queue<proto::ServerMessage>& box;
    ~Closer() { box.close(); }
  } closer{*out};
  for (;;) {
    auto m = co_await transport::recv_msg<proto::ServerMessage>(*rx);
    if (!m || !*m) co_return;
    // A refused push means the queue was closed, which CloseOnExit does when the cycle ends.
    if (!out->push(std::move(**m))) co_return;
  }
}

// One coroutine handles both directions, so Cycle needs no lock. Server messages and commands come
// through two queues that ring the same wake.
Task<Error> serve(detail::Shared& sh, Connection& conn, transport::SendStream& tx, Cycle& cy,
                  Queue<proto::ServerMessage>& messages) {
  for (;;) {
    if (sh.stopping.load()) co_return Error(std::string(kStoppedCycle));
    bool worked = false;
    // Taking one of each per turn keeps a flood of one kind from starving the other.
    if (auto m = messages.try_pop()) {
      worked = true;
      if (!m->payload) co_return Error(lost_text(conn));
      auto& payload = *m->payload;
      if (auto* peer = std::get_if<proto::PeerInfo>(&payload)) {
        // extract removes the entry along with its sender, so an id is answered at most once. An
        // unknown or repeated id gives an empty node and is ignored.
        auto node = cy.lookups.extract(peer->request_id);
        if (!node.empty())
          node.mapped().send(path(cy.server, std::move(peer->device_name), peer->public_addr,
                                  peer->lan_addrs, std::move(peer->token), peer->relay_port));
      } else if (auto* in = std::get_if<proto::IncomingConnection>(&payload)) {
        IncomingRequest req{std::move(in->controller_id),
                            path(cy.server, std::string(), in->public_addr, in->lan_addrs,
                                 std::move(in->token), in->relay_port)};
        // Runs inline on this loop, so no further message or command is handled until the callback
        // returns.
        if (sh.on_incoming) sh.on_incoming(std::move(req));
      } else if (auto* err = std::get_if<proto::Error>(&payload)) {
        // An error with the id of a lookup fails that lookup alone and the cycle goes on, unlike
        // in expect, where it ends the registration.
        auto node = cy.lookups.extract(err->request_id);
        if (!node.empty()) node.mapped().send(fail(err->message));
      } else if (auto* pres = std::get_if<proto::PresenceInfo>(&payload)) {
        auto node = cy.queries.extract(pres->request_id);
        if (!node.empty()) node.mapped().send(std::move(pres->online_ids));
      }
      // A late challenge or confirmation changes nothing.
    }
    if (auto c = sh.commands.try_pop()) {
      worked = true;
      const std::uint64_t id = cy.next_request++;
      Status sent;
      if (auto* connect = std::get_if<Cmd::Connect>(&c->value)) {
        // Stored before the send, so that when sending fails the reply sender is dropped with the
        // cycle like the others.
        cy.lookups.emplace(id, std::move(connect->reply));
        proto::ClientPayload req = proto::ConnectRequest{id, std::move(connect->target), cy.lan_addrs};
        sent = co_await send(tx, std::move(req));
      } else if (auto* query = std::get_if<Cmd::Presence>(&c->value)) {
        cy.queries.emplace(id, std::move(query->reply));
        proto::ClientPayload req = proto::PresenceQuery{id, std::move(query->ids)};
        sent = co_await send(tx, std::move(req));
      }
      if (!sent) co_return std::move(sent.error());
    }
    if (worked) continue;
    // Reached only after a turn that found nothing to do, so messages that came in before the
    // stream ended have been handled first.
    if (messages.drained()) co_return Error(lost_text(conn));
    if (sh.commands.drained()) co_return Error(std::string(kStoppedCycle));
    co_await sh.wake->wait();
  }
}

// A connection that went through registration.
struct Registration {
  // Declared before stream, so it is destroyed after the stream's halves.
  std::unique_ptr<Connection> conn;
  transport::BiStream stream;
  Cycle cycle;
  std::string public_addr;
};

// Steps up to the server's confirmation; none of them has a limit beyond the dial's.
Task<Result<Registration>> register_at(detail::Shared& sh) {
  auto server = co_await sh.node.resolve(sh.config.server, transport::kDefaultRendezvousPort);
  if (!server) co_return std::unexpected(std::move(server.error()));
  auto client_config = transport::pinned::pinned_client_config(sh.config.server_key);
  if (!client_config) co_return std::unexpected(std::move(client_config.error()));

  auto dialled = co_await async::with_timeout(
      sh.node.endpoint().connect(*server, std::string(transport::kRendezvousServerName),
                                 *client_config),
      sh.timing.handshake);
  // Two layers: an empty result means the time limit passed, and a result in time may still hold
  // the dial's own error.
  if (!dialled) co_return fail("server unreachable ({})", socket_address_text(*server));
  if (!*dialled) co_return std::unexpected(std::move(dialled->error()));
  Registration r;
  r.conn = std::move(**dialled);

  auto bi = co_await r.conn->open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  r.stream = std::move(*bi);
  auto& tx = *r.stream.send;
  auto& rx = *r.stream.recv;

  // The span has a fixed extent, so identity_seed must hold exactly 32 bytes.
  const config::SigningKey key(std::span<const std::uint8_t, 32>(sh.config.identity_seed));
  const auto public_key = key.public_key();

  auto local = sh.node.local_addr();
  if (!local) co_return std::unexpected(std::move(local.error()));
  r.cycle.server = *server;
  // Collected once per cycle and used for Register and every ConnectRequest after it; a changed
  // network shows only with the next registration.
  for (const auto& a : transport::node::lan_addrs(local->port()))
    r.cycle.lan_addrs.push_back(socket_address_text(a));

  proto::ClientPayload reg =
      proto::Register{sh.config.device_id, std::vector<std::uint8_t>(public_key.begin(), public_key.end()),
                      r.cycle.lan_addrs, sh.config.device_name};
  if (auto s = co_await send(tx, std::move(reg)); !s) co_return std::unexpected(std::move(s.error()));

  auto challenge = co_await expect<proto::RegisterChallenge>(rx);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  // What gets signed is the nonce followed directly by the device id, with no separator: a 32-byte
  // nonce and a nine-character id make 41 bytes. The server has to put them together in the same
  // order.
  std::vector<std::uint8_t> signed_bytes = std::move(challenge->nonce);
  signed_bytes.insert(signed_bytes.end(), sh.config.device_id.begin(), sh.config.device_id.end());
  const auto signature = key.sign(signed_bytes);
  proto::ClientPayload proof =
      proto::RegisterProof{std::vector<std::uint8_t>(signature.begin(), signature.end())};
  if (auto s = co_await send(tx, std::move(proof)); !s) co_return std::unexpected(std::move(s.error()));

  auto confirmed = co_await expect<proto::Registered>(rx);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  r.public_addr = std::move(confirmed->public_addr);
  co_return r;
}

// Completes once the handle is gone.
Task<void> until_stopped(detail::Shared& sh) {
  while (!sh.stopping.load()) co_await sh.stop_wake->wait();
}

// Closes the cycle's connection when the cycle ends, which also ends its reader.
struct CloseOnExit {
  Connection& conn;
  Queue<proto::ServerMessage>& messages;
  ~CloseOnExit() {
    // Closed before the connection, so the reader's next push is refused even if it still has a
    // message in hand.
    messages.close();
    conn.close(0, "");
  }
};

// One connection cycle; always ends with an error.
Task<Error> cycle(detail::Shared& sh, bool& registered) {
  // Registration waits on the server without a limit of its own, so it also gives way when the
  // handle goes.
  auto raced = co_await (register_at(sh) || until_stopped(sh));
  // Index 1 means until_stopped finished first and the registration was cancelled. A failed
  // registration also has index 0, since it comes back as a value and not as an exception.
  if (raced.index() == 1) co_return Error(std::string(kStoppedCycle));
  auto reg = std::move(std::get<0>(raced));
  if (!reg) co_return std::move(reg.error());

  // Tells run that this attempt got through, although the cycle still ends with an error.
  registered = true;
  sh.status->publish(ServerStatus::online(reg->public_addr));
  logger()->info("registered at the Tervalon server {}", socket_address_text(reg->cycle.server));

  auto messages = std::make_shared<Queue<proto::ServerMessage>>(sh.wake);
  // Declared after reg and messages, so it is destroyed before them and its references are still
  // good. The reader owns its half of the stream and shares the queue, as it may outlast this
  // frame.
  CloseOnExit closer{*reg->conn, *messages};
  spawn_own(sh.executor, read_messages(std::move(reg->stream.recv), messages));

  // Pending callers see their answers dropped when the cycle state goes with this frame.
  co_return co_await serve(sh, *reg->conn, *reg->stream.send, reg->cycle, *messages);
}

// Between cycles: lookups fail at once with the last text, presence queries go unanswered.
// False when the handle is gone.
Task<bool> pause(detail::Shared& sh, std::chrono::milliseconds length, const std::string& text) {
  if (sh.timing.on_pause) sh.timing.on_pause(length);
  asio::steady_timer timer(sh.executor, length);
  bool elapsed = false;
  for (;;) {
    // Emptied before the first wait and after every wake, so a lookup need not sit out the pause.
    // A presence command is just destroyed with its reply sender, which its caller sees as
    // nullopt.
    while (auto c = sh.commands.try_pop()) {
      if (auto* connect = std::get_if<Cmd::Connect>(&c->value))
        connect->reply.send(fail(fmt::format(fmt::runtime(kNotConnected), text)));
    }
    if (sh.commands.closed() || sh.stopping.load()) co_return false;
    if (elapsed) co_return true;
    // The expiry was fixed when the timer was made, so a command that ends this wait early does
    // not lengthen the pause.
    auto r = co_await (sh.wake->wait() || timer.async_wait(asio::use_awaitable));
    elapsed = r.index() == 1;
  }
}

// Holds the shared block by value: it outlives the handle, and the references handed to cycle,
// serve and pause stay valid.
Task<void> run(std::shared_ptr<detail::Shared> sh) {
  // Readers of the status learn that the task is gone, and callers that it stopped.
  struct Ending {
    detail::Shared& sh;
    ~Ending() {
      sh.commands.close();
      sh.status->close();
    }
  } ending{*sh};

  auto length = sh->timing.first_pause;
  for (;;) {
    sh->status->publish(ServerStatus::connecting());
    bool registered = false;
    Error error = co_await cycle(*sh, registered);
    // After a stop no offline status is published; readers just see the channel close.
    if (sh->stopping.load()) co_return;
    const std::string text = error.to_string();
    logger()->info("Tervalon server: {}", text);
    sh->status->publish(ServerStatus::offline(text));
    if (registered) length = sh->timing.first_pause;
    if (!co_await pause(*sh, length, text)) co_return;
    // With a first pause of 1 s and a maximum of 30 s, failures in a row wait 1, 2, 4, 8, 16, 30
    // and again 30 s. A cycle that got registered sets the length back beforehand, so its own
    // pause is 1 s again.
    length = std::min(length * 2, sh->timing.max_pause);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The handle

std::shared_ptr<RendezvousClient> RendezvousClient::start(asio::any_io_executor executor,
                                                          transport::Node node,
                                                          RendezvousConfig config,
                                                          IncomingFn on_incoming, Timing timing) {
  auto shared = std::make_shared<detail::Shared>(executor, std::move(node), std::move(config),
                                                 std::move(on_incoming), std::move(timing));
  // The task holds the shared block and not the client, so dropping the last client pointer does
  // run the destructor.
  spawn_own(executor, run(shared));
  return std::shared_ptr<RendezvousClient>(new RendezvousClient(std::move(shared)));
}

// Does not wait for the task. The flag is set first, so whatever the close or the ring wakes
// already finds stopping true.
RendezvousClient::~RendezvousClient() {
  shared_->stopping = true;
  shared_->commands.close();
  shared_->stop_wake->ring();
}

StatusReceiver RendezvousClient::status() const { return StatusReceiver(shared_->status); }

Task<Result<PeerPath>> RendezvousClient::request(std::string target) const {
  auto [tx, rx] = make_reply<Result<PeerPath>>();
  Cmd cmd{Cmd::Connect{std::move(target), std::move(tx)}};
  if (!shared_->commands.push(std::move(cmd))) co_return fail(std::string(kClientStopped));
  // The limit counts from here and includes time in the queue. Nobody takes commands during
  // registration, so a request made then goes out once serve starts, or fails in pause.
  auto answer = co_await async::with_timeout(rx.recv(), shared_->timing.lookup);
  if (!answer) co_return fail(std::string(kNoAnswer));
  // The sender was destroyed without an answer, as happens when the cycle ends. An answer that did
  // arrive may still be an error, which is returned as it is.
  if (!*answer) co_return fail(std::string(kLostAnswer));
  co_return std::move(**answer);
}

Task<std::optional<std::vector<std::string>>> RendezvousClient::presence(
    std::vector<std::string> ids) const {
  auto [tx, rx] = make_reply<std::vector<std::string>>();
  Cmd cmd{Cmd::Presence{std::move(ids), std::move(tx)}};
  if (!shared_->commands.push(std::move(cmd))) co_return std::nullopt;
  auto answer = co_await async::with_timeout(rx.recv(), shared_->timing.presence);
  // A time limit and a dropped query look the same to the caller. An empty list is different: the
  // server did answer.
  if (!answer || !*answer) co_return std::nullopt;
  co_return std::move(**answer);
}

}  // namespace tervalon::session::rendezvous
