/*
 * Checks how session host events reach the user interface: host_ui_event turns one event into
 * JSON, lossy_utf8 makes text valid UTF-8, and the handler from host_event_handler emits that JSON
 * and renews the one-time password after too many wrong sign-ins. The handler's tests send events
 * in through SignInFixture, move a virtual clock where time matters, and read back the password
 * and the emitted lines. Lines are read without waiting, so the handler has to emit before it
 * returns. When a failure renews the password, its passwordChanged line comes ahead of its
 * authFailed line.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "session_bridge/host_events.h"
#include "bridge_host_fakes.h"

namespace tervalon::desktop::bridge {
namespace {

using namespace testing;
namespace ev = session::host::event;
using session::RecordingEvent;
using session::TransferEvent;

// The partner as its greeting describes it, with only the name and the protocol version left to
// the caller. The version decides the chat flag in a connected record: 7 gives true and 6 gives
// false below.
protocol::Hello partner(std::string name, std::uint32_t version) {
  return protocol::Hello{.device_id = "111222333",
                         .device_name = std::move(name),
                         .os = "macos",
                         .protocol_version = version,
                         .identity_public_key = {},
                         .mac_addresses = {}};
}

const session::host::Endpoint kAddr(asio::ip::make_address("10.0.0.5"), 40000);

TEST(BridgeHostEvents, EveryHostEventHasItsRecord) {
  using session::host::HostEvent;
  // 9007199254740991 is 2^53 - 1 and must come out in plain digits. Optional fields that are not
  // set appear as null rather than being left out. Invalid bytes in paths and names are replaced
  // one by one: 0xC3 0x28 becomes a replacement character followed by an opening parenthesis,
  // since 0x28 is a valid character by itself.
  const std::pair<HostEvent, std::string> cases[] = {
      {ev::Connected{partner("Desk", 7), kAddr, 3, true},
       R"({"kind":"connected","session":3,"name":"Desk","deviceId":"111222333","addr":"10.0.0.5:40000","control":true,"chat":true})"},
      {ev::Connected{partner("", 6), session::host::Endpoint(asio::ip::make_address("::1"), 9), 4,
                     false},
       R"({"kind":"connected","session":4,"name":"","deviceId":"111222333","addr":"[::1]:9","control":false,"chat":false})"},
      {ev::Disconnected{partner("Desk", 7), 3}, R"({"kind":"disconnected","session":3,"name":"Desk"})"},
      {ev::AuthFailed{kAddr}, R"({"kind":"authFailed","addr":"10.0.0.5:40000"})"},
      {ev::Transfer{TransferEvent{TransferEvent::Started{"a.txt", 9007199254740991, 12, true, false}}, 2},
       R"({"kind":"transfer","session":2,"transfer":{"kind":"started","id":9007199254740991,"name":"a.txt","size":12,"incoming":true,"clipboard":false}})"},
      {ev::Transfer{TransferEvent{TransferEvent::Progress{5, 6}}, 2},
       R"({"kind":"transfer","session":2,"transfer":{"kind":"progress","id":5,"bytes":6}})"},
      {ev::Transfer{TransferEvent{TransferEvent::Finished{"/tmp/a b.txt", 5}}, 2},
       R"({"kind":"transfer","session":2,"transfer":{"kind":"finished","id":5,"savedAs":"/tmp/a b.txt"}})"},
      {ev::Transfer{TransferEvent{TransferEvent::Finished{"/tmp/\xff\xfe.bin", 5}}, 2},
       R"({"kind":"transfer","session":2,"transfer":{"kind":"finished","id":5,"savedAs":"/tmp/��.bin"}})"},
      {ev::Transfer{TransferEvent{TransferEvent::Failed{"Cancelled", 5}}, 2},
       R"({"kind":"transfer","session":2,"transfer":{"kind":"failed","id":5,"error":"Cancelled"}})"},
      {ev::Activity{"Browsing this computer's folders", 1},
       R"({"kind":"activity","session":1,"text":"Browsing this computer's folders"})"},
      {ev::PeerMic{true, 1}, R"({"kind":"peerMic","session":1,"on":true})"},
      {ev::Recording{RecordingEvent{RecordingEvent::Requested{8, true}}, 1},
       R"({"kind":"recording","session":1,"recording":{"kind":"requested","id":8,"saveHere":true}})"},
      {ev::Recording{RecordingEvent{RecordingEvent::Declined{8}}, 1},
       R"({"kind":"recording","session":1,"recording":{"kind":"declined","id":8}})"},
      {ev::Recording{RecordingEvent{RecordingEvent::Started{8, false}}, 1},
       R"({"kind":"recording","session":1,"recording":{"kind":"started","id":8,"savingHere":false}})"},
      {ev::Recording{RecordingEvent{RecordingEvent::Stopped{8, std::filesystem::path("/r/\xc3\x28.mkv"),
                                                            std::nullopt, std::nullopt}},
                     1},
       R"({"kind":"recording","session":1,"recording":{"kind":"stopped","id":8,"savedHere":"/r/�(.mkv","savedOnPeer":null,"error":null}})"},
      {ev::Recording{RecordingEvent{RecordingEvent::Stopped{8, std::nullopt, "C:\\r.mkv", "disk full"}}, 1},
       R"({"kind":"recording","session":1,"recording":{"kind":"stopped","id":8,"savedHere":null,"savedOnPeer":"C:\\r.mkv","error":"disk full"}})"},
      {ev::Recording{RecordingEvent{RecordingEvent::Stopped{8, std::nullopt, std::nullopt, std::nullopt}}, 1},
       R"({"kind":"recording","session":1,"recording":{"kind":"stopped","id":8,"savedHere":null,"savedOnPeer":null,"error":null}})"},
      {ev::Chat{"hi <b>", 1}, R"({"kind":"chat","session":1,"text":"hi <b>"})"},
      {ev::DesktopAsking{partner("Desk\xff", 8), kAddr},
       R"({"kind":"desktopAsking","name":"Desk�","addr":"10.0.0.5:40000"})"},
      {ev::DesktopRefused{partner("Desk", 8), kAddr, "it was refused in the desktop's dialog"},
       R"({"kind":"desktopRefused","name":"Desk","addr":"10.0.0.5:40000","reason":"it was refused in the desktop's dialog"})"},
  };
  // Comparing the dumped text instead of parsed JSON also fixes the order of the keys and the
  // escaping, so the angle brackets in the chat text must stay as they are.
  for (const auto& [event, json] : cases) EXPECT_EQ(host_ui_event(event).dump(), json);
}

// Replacement goes by byte, not by broken sequence: the two bytes left of a cut three-byte
// character give two U+FFFD, and the three bytes of an encoded surrogate give three. Valid text
// passes unchanged, four-byte emoji included.
TEST(BridgeHostEvents, LossyUtf8ReplacesEachBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"Zoë 🙂", "Zoë 🙂"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xe2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                // cut short
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
}

// A sign-in handler over fakes, with the one-time password starting as firstpwd. Members are built
// from top to bottom and on_event draws on fakes, rt and state, so the order matters. On the way
// down the handler and the state go first, then the runtime joins its threads, and the folder is
// removed last.
struct SignInFixture {
  TempFolder tmp;
  Runtime rt;
  Fakes fakes;
  std::shared_ptr<shell::AppState> state = make_state(tmp.path(), "firstpwd");
  session::host::EventFn on_event = host_event_handler(
      std::make_shared<const HostEnv>(fakes.env(rt.runtime())),
      std::make_shared<shell::Locked<FailedSignIns>>(), state->temp_password);

  // Copies the password while the temporary lock lasts, so callers can compare it with a later
  // value.
  std::string password() { return *state->temp_password->lock(); }
};

// Wrong passwords (and codes) at the given second offsets from the given sources: which of them
// renewed the password, and why.
TEST(BridgeHostEvents, WrongPasswordsFromOneSourceOrVeryManyRenewThePasswordNowAndThen) {
  // The defaults let a case give just the time, which then means a wrong password from 10.0.0.5.
  struct Failure {
    int at;            // seconds since the first
    int source = 5;    // 10.0.0.<source>
    bool code = false;  // a wrong two-factor code
  };
  // An index missing from renewed means that this failure must leave the password alone.
  struct Case {
    std::string name;
    std::vector<Failure> failures;
    std::map<std::size_t, std::string> renewed;  // failure index to the reason
  };
  auto from_one = [](std::vector<int> at) {
    std::vector<Failure> out;
    for (int t : at) out.push_back({t});
    return out;
  };
  auto spread = [](int n, int first_source, int at = 0) {
    std::vector<Failure> out;
    for (int i = 0; i < n; ++i) out.push_back({at, first_source + i});
    return out;
  };
  const std::string five = "5 wrong passwords from 10.0.0.5 within 10 minutes";
  // Index 9 falls at 604 s, exactly 600 s after the renewal at 4 s, and by then the first five
  // failures are too old to count. At 603 s that renewal is only 599 s old, so index 8 changes
  // nothing.
  std::vector<Failure> after_gap = from_one({0, 1, 2, 3, 4, 600, 601, 602, 603, 604});
  // No source fails twice here, so only the total can trigger a renewal: the hundredth failure has
  // index 99.
  std::vector<Failure> many = spread(99, 10);
  many.push_back({1, 200});
  std::vector<Failure> codes;
  for (int i = 0; i < 5; ++i) codes.push_back({i, 5, true});
  std::vector<Failure> mixed = spread(4, 10);
  for (int i = 0; i < 5; ++i) mixed.push_back({1, 5});
  // A failure leaves the count once it is 600 s old: with the fifth one at 599 s the one at 0 s
  // still counts, at 600 s it has dropped out and four remain.
  const Case cases[] = {
      {"four", from_one({0, 1, 2, 3}), {}},
      {"five", from_one({0, 1, 2, 3, 4}), {{4, five}}},
      {"the first is 599 s old", from_one({0, 100, 200, 300, 599}), {{4, five}}},
      {"the first is 600 s old", from_one({0, 100, 200, 300, 600}), {}},
      {"600 s apart", from_one({0, 600, 1200, 1800, 2400, 3000}), {}},
      // Renewed at most once per ten minutes, however many follow.
      {"ten at once", from_one({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), {{4, five}}},
      {"five more after ten minutes", after_gap, {{4, five}, {9, five}}},
      {"one each from five sources", spread(5, 1), {}},
      {"four others do not help the fifth", mixed, {{8, five}}},
      {"a hundred sources", many, {{99, "100 wrong passwords within 10 minutes"}}},
      // A wrong code comes after the right permanent password: no guess at this one.
      {"wrong codes", codes, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new fixture, since earlier failures and the time of the last renewal would
    // carry over.
    SignInFixture f;
    int now = 0;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
      const auto& failure = c.failures[i];
      // Offsets are absolute but the clock moves in steps, so the difference from the previous
      // failure is added. A case must list its failures in time order, or the clock would run
      // backwards.
      f.fakes.clock->advance(std::chrono::seconds(failure.at - now));
      now = failure.at;
      const auto before = f.password();
      const session::host::Endpoint addr(
          asio::ip::make_address(fmt::format("10.0.0.{}", failure.source)), 40000);
      f.on_event(ev::AuthFailed{addr, "", failure.code});
      auto reason = c.renewed.find(i);
      // Checked after each failure, so a renewal that comes too early or too late shows up at its
      // own index.
      EXPECT_EQ(f.password() != before, reason != c.renewed.end()) << i;
      if (reason != c.renewed.end()) {
        EXPECT_EQ(f.password().size(), 8u);
        expected.push_back(
            fmt::format(R"(host-event {{"kind":"passwordChanged","reason":"{}"}})", reason->second));
      }
      expected.push_back(fmt::format(R"(host-event {{"kind":"authFailed","addr":"10.0.0.{}:40000"}})",
                                     failure.source));
    }
    // The full list is compared, so a surplus passwordChanged or a lost authFailed fails the case
    // too.
    EXPECT_EQ(f.fakes.emitter->lines(), expected);
  }
}

// The relayed controller is counted by what the host keyed it by, not by the relay's address.
TEST(BridgeHostEvents, RelayedFailuresCountByTheControllerAndNameIt) {
  SignInFixture f;
  const session::host::Endpoint relay(asio::ip::make_address("192.0.2.1"), 30001);
  for (int i = 0; i < 4; ++i) f.on_event(ev::AuthFailed{relay, "relayed device 444555666"});
  // This is the fifth failure through the relay's address but the first of this controller.
  // Counting by address would renew the password here; counting by controller leaves 444555666 at
  // four.
  f.on_event(ev::AuthFailed{relay, "relayed device 777888999"});
  EXPECT_EQ(f.password(), "firstpwd");
  f.on_event(ev::AuthFailed{relay, "relayed device 444555666"});
  EXPECT_NE(f.password(), "firstpwd");
  // Indexes 0 to 4 hold the authFailed lines of the first five failures, so the sixth failure's
  // passwordChanged line is at 5.
  EXPECT_EQ(f.fakes.emitter->lines().at(5),
            R"(host-event {"kind":"passwordChanged","reason":"5 wrong passwords from relayed device 444555666 within 10 minutes"})");
}

// An attack from 199 addresses, each sending a wrong password every two seconds for 11 minutes,
// while the rightful user now and then reads the password and types it 0.3 s later. Before, any
// five failures renewed it, so the user never got in.
TEST(BridgeHostEvents, DuringAnAttackFromManyAddressesTheUserWhoReadsThePasswordGetsIn) {
  SignInFixture f;
  using namespace std::chrono;
  constexpr int kSources = 199;
  constexpr auto kTick = milliseconds(100);  // each source fails about every two seconds
  int next_source = 0;
  // Sends failures for a span of virtual time. next_source lives outside, so the rotation goes on
  // from one call to the next.
  auto attack_for = [&](milliseconds span) {
    for (auto done = milliseconds(0); done < span; done += kTick) {
      // 199 / 20 is 9 in integer division: each tick brings nine failures, and a source has its
      // turn again after about 22 ticks, or 2.2 s.
      for (int i = 0; i < kSources / 20; ++i, next_source = (next_source + 1) % kSources) {
        const session::host::Endpoint addr(
            asio::ip::make_address(fmt::format("10.1.{}.{}", next_source / 200, 1 + next_source % 200)),
            50000);
        f.on_event(ev::AuthFailed{addr});
      }
      f.fakes.clock->advance(kTick);
    }
  };
  int admitted = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The growing 37 ms shifts the moment of reading. The loop works in whole ticks, so the ten
    // spans run from 650 to 654 ticks, and the ten attempts together take about 655 s.
    attack_for(seconds(65) + milliseconds(37 * attempt));
    const auto read = f.password();
    // Three ticks pass between reading and typing, which means 27 more failures, none of which may
    // renew the password if the attempt is to succeed.
    attack_for(milliseconds(300));
    if (f.password() == read) ++admitted;
  }
  // The hundredth failure comes about 1.1 s in, long before the first reading. With 600 s between
  // renewals, one more fits into the run; it may land between reading and typing and cost one
  // attempt.
  EXPECT_GE(admitted, 9);
  // The host's user was told of every renewal, and there were only a few.
  std::size_t renewals = 0;
  for (const auto& line : f.fakes.emitter->lines())
    if (line.find(R"("kind":"passwordChanged")") != std::string::npos) ++renewals;
  EXPECT_GE(renewals, 1u);
  EXPECT_LE(renewals, 2u);
}

// Events other than failed sign-ins give one line each and leave the password as it was.
TEST(BridgeHostEvents, OtherEventsPassStraightThrough) {
  SignInFixture f;
  f.on_event(ev::Chat{"hello", 4});
  f.on_event(ev::PeerMic{false, 4});
  EXPECT_EQ(f.fakes.emitter->lines(),
            (std::vector<std::string>{R"(host-event {"kind":"chat","session":4,"text":"hello"})",
                                      R"(host-event {"kind":"peerMic","session":4,"on":false})"}));
  EXPECT_EQ(f.password(), "firstpwd");
}

}  // namespace
}  // namespace tervalon::desktop::bridge
