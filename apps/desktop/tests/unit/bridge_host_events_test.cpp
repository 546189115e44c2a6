#include <gtest/gtest.h>

#include "session_bridge/host_events.h"
#include "bridge_host_fakes.h"

namespace tervalon::desktop::bridge {
namespace {

using namespace testing;
namespace ev = session::host::event;
using session::RecordingEvent;
using session::TransferEvent;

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
  for (const auto& [event, json] : cases) EXPECT_EQ(host_ui_event(event).dump(), json);
}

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

struct SignInFixture {
  TempFolder tmp;
  Runtime rt;
  Fakes fakes;
  std::shared_ptr<shell::AppState> state = make_state(tmp.path(), "firstpwd");
  session::host::EventFn on_event = host_event_handler(
      std::make_shared<const HostEnv>(fakes.env(rt.runtime())),
      std::make_shared<shell::Locked<FailedSignIns>>(), state->temp_password);

  std::string password() { return *state->temp_password->lock(); }
};

// Failed sign-ins at the given second offsets: which of them renewed the password.
TEST(BridgeHostEvents, TheFifthFailedSignInWithin600SecondsRenewsThePassword) {
  struct Case {
    std::string name;
    std::vector<int> at;         // seconds since the first
    std::vector<bool> renewed;   // per failure
  };
  const Case cases[] = {
      {"four", {0, 1, 2, 3}, {false, false, false, false}},
      {"five", {0, 1, 2, 3, 4}, {false, false, false, false, true}},
      {"count starts again", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
      {"the first is 599 s old", {0, 100, 200, 300, 599}, {0, 0, 0, 0, 1}},
      {"the first is 600 s old", {0, 100, 200, 300, 600}, {0, 0, 0, 0, 0}},
      {"600 s apart", {0, 600, 1200, 1800, 2400, 3000}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInFixture f;
    int now = 0;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      f.fakes.clock->advance(std::chrono::seconds(c.at[i] - now));
      now = c.at[i];
      const auto before = f.password();
      f.on_event(ev::AuthFailed{kAddr});
      EXPECT_EQ(f.password() != before, c.renewed[i]) << i;
      if (c.renewed[i]) {
        EXPECT_EQ(f.password().size(), 8u);
        expected.push_back(R"(host-event {"kind":"passwordChanged"})");
      }
      expected.push_back(R"(host-event {"kind":"authFailed","addr":"10.0.0.5:40000"})");
    }
    EXPECT_EQ(f.fakes.emitter->lines(), expected);
  }
}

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
