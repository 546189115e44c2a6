// Sign-ins over in-memory connections: both real sides, and each real side against a scripted
// peer that breaks the message order or the proofs.
#include <argon2.h>

#include <functional>

#include <gtest/gtest.h>

#include "tervalon/base/encoding.h"
#include "tervalon/transport/auth.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/testing/memory.h"

namespace tervalon::transport::auth {
namespace {

using namespace std::chrono_literals;
using encoding::as_bytes;
using protocol::Payload;

// Keeps a copy of everything written, so a test can list the messages a side sent.
class RecordingSend final : public SendStream {
 public:
  // The buffer is shared because the stream itself is moved into a MsgSender, after which the test
  // can reach the bytes only through its own pointer.
  RecordingSend(std::unique_ptr<SendStream> inner, std::shared_ptr<Bytes> wire)
      : inner_(std::move(inner)), wire_(std::move(wire)) {}
  Task<Status> write_all(std::span<const std::uint8_t> data) override {
    // Recorded before the inner write, so a message counts as sent even if that write then waits
    // or fails.
    wire_->insert(wire_->end(), data.begin(), data.end());
    co_return co_await inner_->write_all(data);
  }
  Status finish() override { return inner_->finish(); }
  Task<void> stopped() override { return inner_->stopped(); }
  void reset(std::uint64_t code) override { inner_->reset(code); }
  void set_priority(int p) override { inner_->set_priority(p); }

 private:
  std::unique_ptr<SendStream> inner_;
  std::shared_ptr<Bytes> wire_;
};

// Only a verdict shows its contents, as its flag and reason decide the outcome; other messages
// appear by kind alone, so keys and MACs that change with each run stay out of the comparison.
std::string describe(const Payload& p) {
  if (auto* r = std::get_if<protocol::AuthResult>(&p))
    return r->ok ? fmt::format("AuthResult(ok, \"{}\")", r->reason) : fmt::format("AuthResult(\"{}\")", r->reason);
  return std::string(protocol::kind_name(p));
}

// The messages in a recorded stream, in order.
std::vector<std::string> messages(const Bytes& wire) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // A frame is a four-byte big-endian length and then the body: 00 00 01 02 announces 258 bytes.
  // Fewer than four bytes at the end are ignored. The loop relies on whole frames, as n is not
  // compared with what is left.
  while (at + 4 <= wire.size()) {
    // The top byte is widened first, because a value of 0x80 or more shifted by 24 does not fit a
    // 32-bit int.
    std::size_t n = (std::size_t{wire[at]} << 24) | (wire[at + 1] << 16) | (wire[at + 2] << 8) | wire[at + 3];
    auto m = protocol::Message::decode(std::span(wire).subspan(at + 4, n));
    // A body that cannot be decoded, or that has no payload, still takes its place in the list as
    // "?", so it cannot go unnoticed.
    out.push_back(m && m->payload ? describe(*m->payload) : "?");
    at += 4 + n;
  }
  return out;
}

// Everything but the ID is fixed, so a Hello built for an expected error text prints the same as
// the one that was sent.
protocol::Hello hello(std::string id) {
  return protocol::Hello{.device_id = std::move(id), .device_name = "box", .os = "macos", .protocol_version = 7,
                         .identity_public_key = Bytes(32, 1), .mac_addresses = {}};
}

// The fixed salt makes the result repeatable, and one pass over 64 KiB keeps each derivation
// cheap. The string carries a 32-byte hash, so phc_params and phc_hash can both read it.
std::string phc_of(std::string_view password) {
  const Bytes salt(16, 0x42);
  // The text takes 94 characters here: 28 up to the salt, 22 for the salt, a "$" and 43 for the
  // hash, plus the terminating zero.
  char encoded[256];
  // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot stand in a
  // function that gives one.
  EXPECT_EQ(argon2id_hash_encoded(1, 64, 1, password.data(), password.size(), salt.data(), salt.size(), 32,
                                  encoded, sizeof encoded),
            ARGON2_OK);
  return encoded;
}

// Controller (first) and host (second) ends of one control stream over an in-memory
// connection; what the host writes is recorded.
struct Harness {
  // The stream must be opened before it is accepted, and each step runs to its end on its own.
  // That works because an in-memory stream is known to the peer at once, before its first byte.
  explicit Harness(testing::ConnectionOptions options = {}) : conns(testing::make_connection_pair(options)) {
    auto c = testing::run(io, conns.first->open_bi());
    auto h = testing::run(io, conns.second->accept_bi());
    ctx.emplace(std::move(c->send));
    crx.emplace(std::move(c->recv));
    // Only the host's sending end is wrapped. host_wire already exists here, since its initializer
    // runs before the constructor's body.
    htx.emplace(std::make_unique<RecordingSend>(std::move(h->send), host_wire));
    hrx.emplace(std::move(h->recv));
  }
  // Runs both tasks until each has ended (or nothing is left to do for 5 s).
  void run(std::function<Task<void>()> controller_side, std::function<Task<void>()> host_side) {
    int done = 0;
    // The function is moved into the closure that co_spawn keeps, so it lives as long as the
    // coroutine. done is captured by reference and belongs to this call. A side that throws never
    // reaches ++done, and as detached drops the exception, the count is what reveals it.
    asio::co_spawn(io, [&, f = std::move(controller_side)]() -> Task<void> { co_await f(); ++done; }, asio::detached);
    asio::co_spawn(io, [&, f = std::move(host_side)]() -> Task<void> { co_await f(); ++done; }, asio::detached);
    // Earlier runs can leave the context stopped, and then run_one_for would return 0 at once
    // without running anything.
    io.restart();
    // The 5 s apply to each wait for a handler, not to the whole sign-in. A return of 0 means that
    // nothing became ready in that time or that no work is left.
    while (done < 2 && io.run_one_for(5s) > 0) {
    }
    ASSERT_EQ(done, 2) << "a side never finished";
  }
  // Asked of the controller's connection but good for both ends, because the pair shares one
  // exporter secret. value() throws if the exporter is unavailable.
  Bytes exporter_value() { return exporter(*conns.first).value(); }

  // Declared first and so destroyed last: the streams, connections and pool that follow go away
  // while the context still exists.
  asio::io_context io;
  asio::thread_pool pool{1};
  testing::ConnectionPair conns;
  std::shared_ptr<Bytes> host_wire = std::make_shared<Bytes>();
  std::optional<MsgSender> ctx, htx;
  std::optional<MsgReceiver> crx, hrx;
};

// Handles an error, Refused and SignedIn. For Postponed std::get would throw, so the test of the
// hook looks at the variant itself.
std::string outcome_text(const Result<HostOutcome>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (std::holds_alternative<Refused>(*r)) return "refused";
  auto& s = std::get<SignedIn>(*r);
  return fmt::format("signed in as {} with the {} password", s.controller_hello.device_id,
                     s.permanent ? "permanent" : "one-time");
}
// The ID shows whose Hello came back: the controller must get the host's, not its own.
std::string controller_text(const Result<protocol::Hello>& r) {
  if (!r) return "error: " + r.error().to_string();
  return "host " + r->device_id;
}

TEST(Handshake, Scenarios) {
  const std::string permanent = phc_of("correct horse");
  // phc_params gives the part before the hash, so this is a stored value with parameters and salt
  // but nothing to compare a password with.
  const std::string head_only = *phc_params(permanent);
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string typed;
    std::vector<std::string> host_sends;
    std::string host_outcome;
    std::string controller_outcome;
  };
  // The host's messages when it refuses in round 1, with no AuthRetry in between.
  const std::vector<std::string> refused1 = {"Hello", "AuthRequest", "AuthResult(\"Wrong password\")"};
  // The controller uses its one typed password in both rounds. "correct horse" fails against
  // "ab12cd34", so the host sends AuthRetry and a new AuthRequest, and round 2 matches the stored
  // hash. A second round needs a usable stored hash: head_only and "hunter2" end like a host with
  // nothing stored, even where the typed text equals the stored text.
  std::vector<Case> cases = {
      {"right one-time password", std::nullopt, "ab12cd34",
       {"Hello", "AuthRequest", "AuthResult(ok, \"\")", "AuthConfirm"},
       "signed in as 111111111 with the one-time password", "host 222222222"},
      {"right one-time password while a permanent one is set", permanent, "ab12cd34",
       {"Hello", "AuthRequest", "AuthResult(ok, \"\")", "AuthConfirm"},
       "signed in as 111111111 with the one-time password", "host 222222222"},
      {"wrong one-time password, none permanent", std::nullopt, "nope", refused1, "refused",
       "error: Wrong password"},
      {"wrong one-time, right permanent", permanent, "correct horse",
       {"Hello", "AuthRequest", "AuthRetry", "AuthRequest", "AuthResult(ok, \"\")", "AuthConfirm"},
       "signed in as 111111111 with the permanent password", "host 222222222"},
      {"both wrong", permanent, "wrong horse",
       {"Hello", "AuthRequest", "AuthRetry", "AuthRequest", "AuthResult(\"Wrong password\")"}, "refused",
       "error: Wrong password"},
      {"stored hash without its hash part", head_only, "correct horse", refused1, "refused", "error: Wrong password"},
      {"stored text not a PHC string", std::string("hunter2"), "hunter2", refused1, "refused",
       "error: Wrong password"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    HostPasswords pw{"ab12cd34", c.stored, std::nullopt};
    // Empty until the side has finished, which keeps "no result yet" apart from a result that
    // holds an error.
    std::optional<Result<HostOutcome>> host_r;
    std::optional<Result<protocol::Hello>> ctrl_r;
    t.run(
        [&]() -> Task<void> {
          // The coroutines hold references to locals of this loop body. That works because run
          // returns once both have ended.
          ctrl_r = co_await controller(*t.ctx, *t.crx, *t.conns.first, hello("111111111"), as_bytes(c.typed), t.pool);
        },
        [&]() -> Task<void> {
          host_r = co_await host(*t.htx, *t.hrx, *t.conns.second, hello("222222222"), pw);
        });
    // Checking the wire as well as the outcomes pins what the controller could learn: a refusal
    // looks the same whether or not the stored text was usable.
    EXPECT_EQ(messages(*t.host_wire), c.host_sends);
    EXPECT_EQ(outcome_text(*host_r), c.host_outcome);
    EXPECT_EQ(controller_text(*ctrl_r), c.controller_outcome);
  }
}

// Before it checks the permanent password the host waits for its hook, which may put the check
// off: then the controller has sent its guess nowhere and learns nothing of it.
TEST(Handshake, TheSecondRoundWaitsForTheHostsHook) {
  const std::string permanent = phc_of("correct horse");
  for (const bool go : {true, false}) {
    SCOPED_TRACE(go);
    Harness t;
    HostPasswords pw{"ab12cd34", permanent, std::nullopt};
    // Counts the calls, as the hook must be asked exactly once whichever answer it gives.
    int asked = 0;
    std::optional<Result<HostOutcome>> host_r;
    std::optional<Result<protocol::Hello>> ctrl_r;
    t.run(
        [&]() -> Task<void> {
          ctrl_r = co_await controller(*t.ctx, *t.crx, *t.conns.first, hello("111111111"),
                                       as_bytes("correct horse"), t.pool);
        },
        [&]() -> Task<void> {
          // The hook lives in this coroutine's frame, so it outlasts the co_await on host that
          // calls it.
          BeforeRoundTwo hook = [&]() -> Task<bool> {
            ++asked;
            co_return go;
          };
          host_r = co_await host(*t.htx, *t.hrx, *t.conns.second, hello("222222222"), pw, hook);
          // A postponed host sends no verdict while the controller is still waiting for one.
          // Ending the stream lets that read complete; without it the controller's task would hang
          // and run would report a side that never finished.
          if (!go) (void)t.htx->finish();
        });
    EXPECT_EQ(asked, 1);
    // Postponed is a value and not an error, so the result must be set and hold one in both
    // passes.
    ASSERT_TRUE(host_r && *host_r);
    if (go) {
      EXPECT_EQ(outcome_text(*host_r), "signed in as 111111111 with the permanent password");
      EXPECT_EQ(controller_text(*ctrl_r), "host 222222222");
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<Postponed>(**host_r));
    // Neither AuthRetry nor AuthResult went out, so the controller was not even told that its
    // first guess was wrong.
    EXPECT_EQ(messages(*t.host_wire), (std::vector<std::string>{"Hello", "AuthRequest"}));
    ASSERT_TRUE(ctrl_r);
    // The controller must fail, but the text of its error is left open here.
    EXPECT_FALSE(*ctrl_r);
  }
}

TEST(Handshake, ExporterUnavailable) {
  Harness t({.exporter_available = false});
  std::optional<Result<HostOutcome>> host_r;
  std::optional<Result<protocol::Hello>> ctrl_r;
  t.run(
      [&]() -> Task<void> {
        ctrl_r = co_await controller(*t.ctx, *t.crx, *t.conns.first, hello("1"), as_bytes("x"), t.pool);
      },
      [&]() -> Task<void> {
        // The passwords match, so the missing exporter is the only reason left for the sign-in to
        // fail.
        HostPasswords pw{"x", {}, {}};
        host_r = co_await host(*t.htx, *t.hrx, *t.conns.second, hello("2"), pw);
      });
  EXPECT_EQ(outcome_text(*host_r), "error: TLS exporter unavailable");
  EXPECT_EQ(controller_text(*ctrl_r), "error: TLS exporter unavailable");
  // Nothing was written, not even a Hello, so the host must ask for the exporter value before it
  // sends its first message.
  EXPECT_TRUE(t.host_wire->empty());
}

// A relaying party in the middle: two connections whose TLS sessions differ, frames copied
// between them unchanged. The right password still never signs in.
TEST(Handshake, RelayBetweenTwoTlsSessionsNeverConfirms) {
  asio::io_context io;
  asio::thread_pool pool{1};
  // Both ends of near share one secret and both ends of far another. The controller sits on
  // near.first and the real host on far.second, so their exporter values differ although each
  // connection is in order.
  auto near = testing::make_connection_pair({.exporter_secret = Bytes(32, 1)});
  auto far = testing::make_connection_pair({.exporter_secret = Bytes(32, 2)});
  auto c = testing::run(io, open_control(*near.first));
  auto m1 = testing::run(io, accept_control(*near.second));
  auto m2 = testing::run(io, open_control(*far.first));
  auto h = testing::run(io, accept_control(*far.second));
  // The lambda captures nothing and takes references to m1 and m2, which belong to the test, so
  // the coroutine needs no closure to stay alive.
  auto relay = [](MsgReceiver& from, MsgSender& to) -> Task<void> {
    for (;;) {
      auto body = co_await read_frame(from.stream());
      // An error and a clean end of the stream are told apart by the two layers of the result;
      // either one ends this direction of the relay.
      if (!body || !*body) co_return;
      if (!co_await write_frame(to.stream(), **body)) co_return;
    }
  };
  // One relay for each direction. They may still be waiting for frames when both sign-ins have
  // ended, so the loop below watches the two results and not the amount of work left.
  asio::co_spawn(io, relay(m1->receiver, m2->sender), asio::detached);
  asio::co_spawn(io, relay(m2->receiver, m1->sender), asio::detached);

  // The stored hash is of the same password, so round 2 also runs with the right secret. Since the
  // frames pass unchanged, both sides reach equal keys in each round, and only the exporter value
  // inside the MACs makes the proofs fail.
  const std::string stored = phc_of("ab12cd34");
  std::optional<Result<HostOutcome>> host_r;
  std::optional<Result<protocol::Hello>> ctrl_r;
  asio::co_spawn(io, [&]() -> Task<void> {
    ctrl_r = co_await controller(c->sender, c->receiver, *near.first, hello("1"), as_bytes("ab12cd34"), pool);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    HostPasswords pw{"ab12cd34", stored, {}};
    host_r = co_await host(h->sender, h->receiver, *far.second, hello("2"), pw);
  }, asio::detached);
  io.restart();
  while (!(host_r && ctrl_r) && io.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(host_r && ctrl_r);
  // To both real sides this looks just like a wrong password: the host refuses, and the controller
  // receives the ordinary refusal text.
  EXPECT_EQ(outcome_text(*host_r), "refused");
  EXPECT_EQ(controller_text(*ctrl_r), "error: Wrong password");
}

// The opening of a sign-in as a scripted host sees it: the controller's Hello and AuthRequest,
// then our Hello and AuthRequest, then the controller's confirmation. Gives the round-1 key.
Task<Result<Key>> host_opening(MsgSender& tx, MsgReceiver& rx, std::string_view password) {
  // Both of the controller's messages are read before anything is sent, which works because the
  // controller sends them without waiting for the host.
  auto h = co_await expect_hello(rx);
  auto theirs = co_await expect_spake(rx);
  if (!h || !theirs) co_return fail("bad opening");
  auto s = start(as_bytes(password));
  {
    Payload p_ = hello("222222222");
    co_await tx.send_payload(std::move(p_));
  }
  {
    Payload p_ = protocol::AuthRequest{s.message()};
    co_await tx.send_payload(std::move(p_));
  }
  auto key = std::move(s).finish(*theirs);
  // The confirmation is read to keep the order of messages but its MAC is not checked. A script
  // that plays a host with the wrong password therefore gets through the opening too, with a key
  // that differs from the controller's.
  auto confirm = co_await expect_confirm(rx);
  if (!key || !confirm) co_return fail("bad opening");
  co_return *key;
}

// Starts from the correct 32-byte MAC for the given inputs and changes only its length: 31 cuts
// off the last byte, 33 adds 0x77. Those cases thus fail on length alone, not on wrong contents.
Bytes tag(const Key& key, std::string_view label, std::uint8_t round, const Bytes& exp, int size = 32) {
  auto t = mac(key, role(label, round), exp).finish();
  Bytes out(t.begin(), t.end());
  out.resize(static_cast<std::size_t>(size), 0x77);
  return out;
}

TEST(Handshake, ControllerAgainstHostileHosts) {
  // Parameters and salt without a hash, the form an AuthRetry carries. They pass the limits of
  // derive, so a case that uses them fails for its own reason.
  const std::string small = "$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHRzb21lc2FsdA";
  const protocol::DisplayInfo display{};
  struct Case {
    const char* name;
    std::function<Task<void>(MsgSender&, MsgReceiver&, const Bytes& exp)> host;
    std::string want;
  };
  // The lambdas are coroutines, and their captures live in the closures held by this vector. It
  // must therefore outlive each run, as must display and small, which some of them refer to.
  std::vector<Case> cases = {
      {"empty refusal reason",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         co_await host_opening(tx, rx, "pw");
         {
           // A refusal without a reason still has to give the user a text, so the controller puts
           // "access denied" in its place.
           Payload p_ = protocol::AuthResult{false, ""};
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: access denied"},
      {"host's own refusal text",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         co_await host_opening(tx, rx, "pw");
         {
           // A reason that is not empty is passed on unchanged.
           Payload p_ = protocol::AuthResult{false, "Partner declined"};
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: Partner declined"},
      {"missing host confirmation",
       [&](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         co_await host_opening(tx, rx, "pw");
         {
           Payload p_ = protocol::AuthResult{true, ""};
           co_await tx.send_payload(std::move(p_));
         }
         {
           // After an ok the controller must see the host's proof next, so any other message, even
           // a valid one that belongs to a session, ends the sign-in.
           Payload p_ = display;
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: expected AuthConfirm, got " + protocol::debug_text(Payload{display})},
      {"stream ends after ok",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         co_await host_opening(tx, rx, "pw");
         {
           Payload p_ = protocol::AuthResult{true, ""};
           co_await tx.send_payload(std::move(p_));
         }
         (void)tx.finish();
       },
       "error: connection closed"},
      {"host MAC of 31 bytes",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes& exp) -> Task<void> {
         auto key = co_await host_opening(tx, rx, "pw");
         {
           Payload p_ = protocol::AuthResult{true, ""};
           co_await tx.send_payload(std::move(p_));
         }
         {
           // The key, label, round and exporter value are all right, and the first 31 bytes match
           // the expected MAC, so a comparison over the shorter length would let this pass.
           Payload p_ = protocol::AuthConfirm{tag(*key, kHostLabel, 1, exp, 31)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: host could not prove it knows the password (possible interception)"},
      {"host MAC of 33 bytes",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes& exp) -> Task<void> {
         auto key = co_await host_opening(tx, rx, "pw");
         {
           Payload p_ = protocol::AuthResult{true, ""};
           co_await tx.send_payload(std::move(p_));
         }
         {
           // The counterpart: the full correct MAC with one byte after it.
           Payload p_ = protocol::AuthConfirm{tag(*key, kHostLabel, 1, exp, 33)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: host could not prove it knows the password (possible interception)"},
      {"host echoes the controller's label",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes& exp) -> Task<void> {
         auto key = co_await host_opening(tx, rx, "pw");
         {
           Payload p_ = protocol::AuthResult{true, ""};
           co_await tx.send_payload(std::move(p_));
         }
         {
           // This equals the controller's own confirmation, since both sides hold the same key.
           // The label in the MAC input is what keeps a host from proving itself by sending that
           // message back.
           Payload p_ = protocol::AuthConfirm{tag(*key, kControllerLabel, 1, exp)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: host could not prove it knows the password (possible interception)"},
      {"host that does not know the password says ok",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes& exp) -> Task<void> {
         // The controller uses "pw", so the exchange completes with two different keys. The ok
         // that follows proves nothing by itself; the MAC made with the other key gives the host
         // away.
         auto key = co_await host_opening(tx, rx, "guess");
         {
           Payload p_ = protocol::AuthResult{true, ""};
           co_await tx.send_payload(std::move(p_));
         }
         {
           Payload p_ = protocol::AuthConfirm{tag(*key, kHostLabel, 1, exp)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: host could not prove it knows the password (possible interception)"},
      {"a second retry",
       [&](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         // A wrong round-1 password makes no difference here, as the script sends AuthRetry
         // whatever the controller's confirmation says.
         co_await host_opening(tx, rx, "other");
         {
           Payload p_ = protocol::AuthRetry{small};
           co_await tx.send_payload(std::move(p_));
         }
         auto theirs = co_await expect_spake(rx);
         // The same derivation as the controller makes from "pw" and these parameters, so round 2
         // is a proper exchange up to the second retry.
         auto s = start(derive(as_bytes("pw"), small).value());
         {
           Payload p_ = protocol::AuthRequest{s.message()};
           co_await tx.send_payload(std::move(p_));
         }
         // Waits until the controller has confirmed round 2, the point at which it accepts only an
         // AuthResult. A second AuthRetry is then a message out of order, which limits a sign-in
         // to two rounds.
         co_await expect_confirm(rx);
         {
           Payload p_ = protocol::AuthRetry{small};
           co_await tx.send_payload(std::move(p_));
         }
         (void)theirs;
       },
       "error: expected AuthResult, got " + protocol::debug_text(Payload{protocol::AuthRetry{small}})},
      {"retry demanding too much memory",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         co_await host_opening(tx, rx, "other");
         {
           // One KiB above 262144, that is 256 MiB. The controller gives the same error as derive
           // does for such parameters, so a host cannot make it spend that much memory.
           Payload p_ = protocol::AuthRetry{"$argon2id$v=19$m=262145,t=1,p=1$c29tZXNhbHRzb21lc2FsdA"};
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: host sent invalid password parameters"},
      {"chat where the verdict belongs",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         co_await host_opening(tx, rx, "pw");
         {
           // An ordinary session message that decodes without trouble but has no place before the
           // verdict.
           Payload p_ = protocol::ChatMessage{"hi", 5};
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: expected AuthResult, got " + protocol::debug_text(Payload{protocol::ChatMessage{"hi", 5}})},
      {"AuthRequest before the host's Hello",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         co_await expect_hello(rx);
         co_await expect_spake(rx);
         {
           // The length and the side byte are those of a real message, so it is the order that
           // gets it refused: the controller wants a Hello first and does not look at the point.
           Payload p_ = protocol::AuthRequest{Bytes(33, 0x53)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: expected Hello, got " + protocol::debug_text(Payload{protocol::AuthRequest{Bytes(33, 0x53)}})},
      {"Hello twice",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         co_await expect_hello(rx);
         co_await expect_spake(rx);
         {
           Payload p_ = hello("2");
           co_await tx.send_payload(std::move(p_));
         }
         {
           // The first Hello is accepted, so the second one arrives where AuthRequest is due.
           Payload p_ = hello("2");
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: expected AuthRequest, got " + protocol::debug_text(Payload{hello("2")})},
      {"malformed key exchange message",
       [](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         co_await expect_hello(rx);
         co_await expect_spake(rx);
         {
           Payload p_ = hello("2");
           co_await tx.send_payload(std::move(p_));
         }
         {
           // One byte short of the 33 that a message needs. The kind of message is right this
           // time, so the error comes from the key exchange and not from the order check.
           Payload p_ = protocol::AuthRequest{Bytes(32, 9)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       "error: invalid key exchange message"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    // Computed before the run, so the scripted host can make MACs over the very value the
    // controller will check them against.
    auto exp = t.exporter_value();
    std::optional<Result<protocol::Hello>> ctrl_r;
    t.run(
        [&]() -> Task<void> {
          ctrl_r = co_await controller(*t.ctx, *t.crx, *t.conns.first, hello("111111111"), as_bytes("pw"), t.pool);
        },
        [&]() -> Task<void> { co_await c.host(*t.htx, *t.hrx, exp); });
    EXPECT_EQ(controller_text(*ctrl_r), c.want);
  }
}

// The opening of a sign-in as a scripted controller: Hello and AuthRequest, then the host's
// Hello and AuthRequest. Gives the round-1 key.
Task<Result<Key>> controller_opening(MsgSender& tx, MsgReceiver& rx, std::string_view password) {
  auto s = start(as_bytes(password));
  {
    Payload p_ = hello("111111111");
    co_await tx.send_payload(std::move(p_));
  }
  {
    Payload p_ = protocol::AuthRequest{s.message()};
    co_await tx.send_payload(std::move(p_));
  }
  // The real host answers only after it has both messages above, so reading before sending them
  // would leave the two sides waiting for each other.
  auto h = co_await expect_hello(rx);
  auto theirs = co_await expect_spake(rx);
  if (!h || !theirs) co_return fail("bad opening");
  // Passes on the result of finish, error included. Unlike host_opening it stops before the
  // confirmation, because the cases below differ in what they send there.
  co_return std::move(s).finish(*theirs);
}

TEST(Handshake, HostAgainstHostileControllers) {
  const std::string permanent = phc_of("correct horse");
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::function<Task<void>(MsgSender&, MsgReceiver&, const Bytes& exp)> controller;
    std::vector<std::string> host_sends;
    std::string want;
  };
  // The first case captures this by reference, so it has to stand before the table and outlive it.
  const Bytes junk_message(33, 0x53);
  std::vector<Case> cases = {
      {"AuthRequest first", std::nullopt,
       [&](MsgSender& tx, MsgReceiver&, const Bytes&) -> Task<void> {
         {
           // The host must stay silent here and in the next two cases: it sends its Hello only
           // once both a Hello and an AuthRequest have arrived.
           Payload p_ = protocol::AuthRequest{junk_message};
           co_await tx.send_payload(std::move(p_));
         }
       },
       {}, "error: expected Hello, got " + protocol::debug_text(Payload{protocol::AuthRequest{junk_message}})},
      {"Hello twice", std::nullopt,
       [](MsgSender& tx, MsgReceiver&, const Bytes&) -> Task<void> {
         {
           Payload p_ = hello("1");
           co_await tx.send_payload(std::move(p_));
         }
         {
           Payload p_ = hello("1");
           co_await tx.send_payload(std::move(p_));
         }
       },
       {}, "error: expected AuthRequest, got " + protocol::debug_text(Payload{hello("1")})},
      {"stream ends after Hello", std::nullopt,
       [](MsgSender& tx, MsgReceiver&, const Bytes&) -> Task<void> {
         {
           Payload p_ = hello("1");
           co_await tx.send_payload(std::move(p_));
         }
         (void)tx.finish();
       },
       {}, "error: connection closed"},
      {"malformed key exchange message", std::nullopt,
       [](MsgSender& tx, MsgReceiver&, const Bytes&) -> Task<void> {
         {
           Payload p_ = hello("1");
           co_await tx.send_payload(std::move(p_));
         }
         {
           // One byte too long. The host's own Hello and AuthRequest are on the wire all the same,
           // so it sends them before it works on the controller's message.
           Payload p_ = protocol::AuthRequest{Bytes(34, 0x53)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       {"Hello", "AuthRequest"}, "error: invalid key exchange message"},
      {"controller MAC of 31 bytes", std::nullopt,
       [](MsgSender& tx, MsgReceiver& rx, const Bytes& exp) -> Task<void> {
         // The right one-time password, so key and exporter value agree with the host's, and what
         // each of the next three cases alters is the only reason for the refusal.
         auto key = co_await controller_opening(tx, rx, "ab12cd34");
         {
           // A bad MAC counts as a wrong password and not as a protocol error: the host answers
           // with AuthResult and its outcome is a refusal.
           Payload p_ = protocol::AuthConfirm{tag(*key, kControllerLabel, 1, exp, 31)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       {"Hello", "AuthRequest", "AuthResult(\"Wrong password\")"}, "refused"},
      {"controller MAC of 33 bytes", std::nullopt,
       [](MsgSender& tx, MsgReceiver& rx, const Bytes& exp) -> Task<void> {
         auto key = co_await controller_opening(tx, rx, "ab12cd34");
         {
           Payload p_ = protocol::AuthConfirm{tag(*key, kControllerLabel, 1, exp, 33)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       {"Hello", "AuthRequest", "AuthResult(\"Wrong password\")"}, "refused"},
      {"controller confirms with the host's label", std::nullopt,
       [](MsgSender& tx, MsgReceiver& rx, const Bytes& exp) -> Task<void> {
         auto key = co_await controller_opening(tx, rx, "ab12cd34");
         {
           // The host's label under the right key. The host must check for the controller's label,
           // or its own kind of proof would be accepted from the other direction.
           Payload p_ = protocol::AuthConfirm{tag(*key, kHostLabel, 1, exp)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       {"Hello", "AuthRequest", "AuthResult(\"Wrong password\")"}, "refused"},
      {"no confirmation", std::nullopt,
       [](MsgSender& tx, MsgReceiver& rx, const Bytes&) -> Task<void> {
         co_await controller_opening(tx, rx, "ab12cd34");
         {
           // A message of the wrong kind is an error, not a failed guess, so no AuthResult follows
           // the host's first two messages.
           Payload p_ = hello("1");
           co_await tx.send_payload(std::move(p_));
         }
       },
       {"Hello", "AuthRequest"}, "error: expected AuthConfirm, got " + protocol::debug_text(Payload{hello("1")})},
      {"something else after the retry", permanent,
       [](MsgSender& tx, MsgReceiver& rx, const Bytes& exp) -> Task<void> {
         // "wrong" is not the one-time password, so the confirmation below fails, and as a
         // permanent hash is stored the host goes on to a second round.
         auto key = co_await controller_opening(tx, rx, "wrong");
         {
           Payload p_ = protocol::AuthConfirm{tag(*key, kControllerLabel, 1, exp)};
           co_await tx.send_payload(std::move(p_));
         }
         co_await rx.expect();  // AuthRetry
         {
           // After AuthRetry a new exchange has to begin with AuthRequest. The type alone is
           // refused, so the zero bytes are not checked as a MAC.
           Payload p_ = protocol::AuthConfirm{Bytes(32, 0)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       {"Hello", "AuthRequest", "AuthRetry"},
       "error: expected AuthRequest, got " + protocol::debug_text(Payload{protocol::AuthConfirm{Bytes(32, 0)}})},
      {"round 2 confirmed under round 1's number", permanent,
       [&](MsgSender& tx, MsgReceiver& rx, const Bytes& exp) -> Task<void> {
         auto key = co_await controller_opening(tx, rx, "wrong");
         {
           Payload p_ = protocol::AuthConfirm{tag(*key, kControllerLabel, 1, exp)};
           co_await tx.send_payload(std::move(p_));
         }
         auto retry = co_await rx.expect();
         // The parameters come from the host's message and carry the salt of the stored hash, so
         // deriving from "correct horse" gives the very bytes stored there, and these serve as the
         // password of round 2.
         auto secret = derive(as_bytes("correct horse"), std::get<protocol::AuthRetry>(*retry).params).value();
         auto s = start(secret);
         {
           Payload p_ = protocol::AuthRequest{s.message()};
           co_await tx.send_payload(std::move(p_));
         }
         auto theirs = co_await expect_spake(rx);
         auto k2 = std::move(s).finish(*theirs);
         {
           // Key, label and exporter value are right for round 2, but the MAC is made over
           // "controller-1" where the host expects "controller-2". The round number thus keeps a
           // confirmation from counting in the other round.
           Payload p_ = protocol::AuthConfirm{tag(*k2, kControllerLabel, 1, exp)};
           co_await tx.send_payload(std::move(p_));
         }
       },
       {"Hello", "AuthRequest", "AuthRetry", "AuthRequest", "AuthResult(\"Wrong password\")"}, "refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    auto exp = t.exporter_value();
    std::optional<Result<HostOutcome>> host_r;
    // Each case faces the same one-time password; only the stored permanent hash differs, and it
    // decides whether a failed round 1 leads to a retry.
    HostPasswords pw{"ab12cd34", c.stored, std::nullopt};
    t.run([&]() -> Task<void> { co_await c.controller(*t.ctx, *t.crx, exp); },
          [&]() -> Task<void> { host_r = co_await host(*t.htx, *t.hrx, *t.conns.second, hello("2"), pw); });
    // The messages are compared too, because two cases can share an outcome and still differ in
    // how far the host went before it stopped.
    EXPECT_EQ(messages(*t.host_wire), c.host_sends);
    EXPECT_EQ(outcome_text(*host_r), c.want);
  }
}

}  // namespace
}  // namespace tervalon::transport::auth
