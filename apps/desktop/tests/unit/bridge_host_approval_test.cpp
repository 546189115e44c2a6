/*
 * Checks how this computer names itself to a partner, and how its user is asked whether a partner
 * may connect. A prompt is a task: it emits an incoming-request line, waits on a fake clock, and
 * ends when respond_incoming() answers its id, when thirty seconds pass or when the caller stops
 * waiting. Each of these ends emits incoming-closed and takes the request off the pending list.
 * The task runs beside the test, so a test waits until the prompt sleeps on the clock before it
 * answers or moves the time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "session_bridge/approval.h"
#include "session_bridge/identity.h"
#include "bridge_host_fakes.h"

namespace tervalon::desktop::bridge {
namespace {

using namespace testing;
using session::host::Decision;

// The nine digits of the id appear in the prompt in groups of three, as "111 222 333".
protocol::Hello partner(std::string name = "Desk", std::string id = "111222333") {
  return protocol::Hello{.device_id = std::move(id),
                         .device_name = std::move(name),
                         .os = "macos",
                         .protocol_version = 7,
                         .identity_public_key = {},
                         .mac_addresses = {}};
}

const session::host::Endpoint kAddr(asio::ip::make_address("127.0.0.1"), 5000);

TEST(BridgeHostIdentity, ComputerNameFollowsHostnameThenVariableThenAFixedName) {
  struct Case {
    // No value means that the source gave nothing at all, which differs from an empty text.
    std::optional<std::string> hostname;
    std::optional<std::string> var;
    std::string name;
  };
  // The hostname is trimmed and then loses every ".local" at its end: "studio.local.local\n"
  // becomes "studio". ".local\n" leaves nothing, so the variable takes over. The fixed name comes
  // last, when neither source gives usable text.
  const Case cases[] = {
      {"studio.local\n", "VAR", "studio"},
      {"  studio  \n", std::nullopt, "studio"},
      {"studio.local.local\n", std::nullopt, "studio"},
      {".local\n", "VAR", "VAR"},
      {" \t\n", "VAR", "VAR"},
      {" \t\n", "", ""},  // the variable is used as it is, even empty
      {std::nullopt, "VAR", "VAR"},
      {std::string("st\xff"), "VAR", "VAR"},  // not UTF-8
      {std::nullopt, std::nullopt, "Tervalon"},
      {"", std::string("\xff"), "Tervalon"},
  };
  for (const auto& c : cases) {
    auto name = make_computer_name([&] { return c.hostname; }, [&] { return c.var; });
    EXPECT_EQ(name(), c.name) << c.hostname.value_or("<none>");
  }
}

TEST(BridgeHostIdentity, ComputerNameRunsOnceWhenEightThreadsAskAtOnce) {
  std::atomic<int> runs{0};
  auto name = make_computer_name(
      [&]() -> std::optional<std::string> {
        // The sleep holds the first call open long enough for the other threads to arrive while it
        // still runs. Without it they might simply find a finished result.
        ++runs;
        std::this_thread::sleep_for(50ms);
        return "racer.local\n";
      },
      [] { return std::optional<std::string>(); });
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each one writes to its own slot and the vector does
  // not move.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = name(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (auto& g : got) EXPECT_EQ(g, "racer");
  EXPECT_EQ(name(), "racer");
  EXPECT_EQ(runs.load(), 1);
}

TEST(BridgeHostIdentity, TheRealHostnameProgramGivesAName) {
  auto out = hostname_output();
  ASSERT_TRUE(out);  // hostname is part of every Debian system
  EXPECT_FALSE(computer_name().empty());
  EXPECT_EQ(computer_name(), computer_name());
}

TEST(BridgeHostIdentity, OurHelloCarriesTheStoredIdTheNameAndThePublicKey) {
  TempFolder tmp;
  auto state = make_state(tmp.path());
  auto hello = our_hello(*state, "box");
  auto cfg = state->config->lock();
  EXPECT_EQ(hello.device_id, cfg->device_id);
  EXPECT_EQ(hello.device_name, "box");
  EXPECT_EQ(hello.protocol_version, session::kProtocolVersion);
  // Reading the public key can fail, so it is checked before use. It is turned into a vector
  // because that is how the hello carries it.
  auto pk = cfg->public_key();
  ASSERT_TRUE(pk);
  EXPECT_EQ(hello.identity_public_key, std::vector<std::uint8_t>(pk->begin(), pk->end()));
}

TEST(BridgeHostApproval, AnswerTextsMapExactly) {
  const std::pair<std::string, Decision> cases[] = {
      {"control", Decision::FullControl}, {"view", Decision::ViewOnly},
      {"deny", Decision::Deny},           {"", Decision::Deny},
      {"Control", Decision::Deny},        {"VIEW", Decision::Deny},
      {"view ", Decision::Deny},
  };
  // Capitals or a trailing space are enough to deny: a text that is not exactly one of the two
  // grants gives no access.
  for (const auto& [text, d] : cases) EXPECT_EQ(decision_from_text(text), d) << text;
}

// Comparing the dumped text, not the parsed JSON, is what makes the key order count. An IPv6
// address needs brackets, or its last group could not be told from the port.
TEST(BridgeHostApproval, IncomingUiKeepsItsKeyOrderAndFormsTheAddress) {
  EXPECT_EQ(incoming_ui(1, partner(), kAddr).dump(),
            R"({"id":1,"name":"Desk","deviceId":"111 222 333","addr":"127.0.0.1:5000"})");
  const session::host::Endpoint v6(asio::ip::make_address("fe80::1"), 21118);
  EXPECT_EQ(incoming_ui(7, partner(""), v6).dump(),
            R"({"id":7,"name":"","deviceId":"111 222 333","addr":"[fe80::1]:21118"})");
}

// Members are built in the order they stand here, and later ones use earlier ones: env needs the
// fakes and the runtime, approve needs env and state. Keep that order.
struct ApprovalFixture {
  TempFolder tmp;
  Runtime rt;
  Fakes fakes;
  std::shared_ptr<shell::AppState> state = make_state(tmp.path());
  std::shared_ptr<const HostEnv> env = std::make_shared<const HostEnv>(fakes.env(rt.runtime()));
  session::host::ApproveFn approve = approver(env, state);

  void ask(bool on) { state->config->lock()->ask_before_connect = on; }
  // How often the partner was told it is being asked, and what the page had seen by then.
  std::shared_ptr<std::vector<std::size_t>> told = std::make_shared<std::vector<std::size_t>>();
  // Starts a prompt and returns at once; the future gives the decision. The callback holds its own
  // shared pointers and notes how many lines the page had received when the partner was told.
  std::future<Decision> start() {
    session::host::AskingFn asking = [told = told, emitter = fakes.emitter]() -> Task<void> {
      told->push_back(emitter->lines().size());
      co_return;
    };
    return rt.spawn(approve(partner(), kAddr, std::move(asking)));
  }
  // Waits until the prompt waits on the clock.
  void until_waiting(std::size_t n = 1) {
    // The limit of 60 seconds is real time and only keeps a broken prompt from hanging the run.
    // Moving the fake clock before the prompt sleeps on it would start its thirty seconds late.
    for (auto end = std::chrono::steady_clock::now() + 60s; fakes.clock->sleepers() < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(fakes.clock->sleepers(), n);
  }
  std::size_t pending() { return state->approvals.pending.lock()->size(); }
};

TEST(BridgeHostApproval, WithoutTheSettingFullControlAtOnceAndNothingShown) {
  ApprovalFixture f;
  f.ask(false);
  EXPECT_EQ(f.start().get(), Decision::FullControl);
  EXPECT_TRUE(f.told->empty()) << "the partner is not told it waits for an answer nobody gives";
  EXPECT_TRUE(f.fakes.emitter->lines().empty());
  EXPECT_TRUE(f.fakes.windows->brought().empty());
  EXPECT_EQ(f.pending(), 0u);
}

TEST(BridgeHostApproval, AnswersDecideAndEachPromptIsClosedOnce) {
  struct Case {
    std::string answer;
    Decision decision;
  };
  for (const auto& c : {Case{"control", Decision::FullControl}, Case{"view", Decision::ViewOnly},
                        Case{"deny", Decision::Deny}, Case{"VIEW", Decision::Deny}}) {
    ApprovalFixture f;
    f.ask(true);
    auto answer = f.start();
    f.until_waiting();
    // Each round has a fresh state, so its first prompt has id 1.
    ASSERT_TRUE(respond_incoming(*f.state, 1, c.answer));
    EXPECT_EQ(answer.get(), c.decision) << c.answer;
    // The decision may arrive before the closing line is emitted, so the test waits for both lines
    // before it compares them.
    ASSERT_TRUE(f.fakes.emitter->wait_for_count(2));
    EXPECT_EQ(f.fakes.emitter->lines(),
              (std::vector<std::string>{
                  R"(incoming-request {"id":1,"name":"Desk","deviceId":"111 222 333","addr":"127.0.0.1:5000"})",
                  "incoming-closed 1"}));
    EXPECT_EQ(f.fakes.windows->brought(), std::vector<std::string>{"main"});
    // One entry with the value 0: the callback ran once, when no line had been emitted yet.
    EXPECT_EQ(*f.told, std::vector<std::size_t>{0}) << "told once, before the prompt showed";
    // The first answer decided; a second finds nothing.
    EXPECT_EQ(respond_incoming(*f.state, 1, "control").error(), "This request has expired");
    EXPECT_EQ(f.pending(), 0u);
  }
}

TEST(BridgeHostApproval, ThirtySecondsWithoutAnAnswerDeny) {
  ApprovalFixture f;
  f.ask(true);
  auto answer = f.start();
  f.until_waiting();
  // 29 seconds must not be enough and one more must be. The short real wait gives a prompt that
  // ends too early the time to show it.
  f.fakes.clock->advance(29s);
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  f.fakes.clock->advance(1s);
  EXPECT_EQ(answer.get(), Decision::Deny);
  ASSERT_TRUE(f.fakes.emitter->wait_for("incoming-closed 1"));
  EXPECT_EQ(respond_incoming(*f.state, 1, "control").error(), "This request has expired");
  EXPECT_EQ(respond_incoming(*f.state, 99, "control").error(), "This request has expired");
}

TEST(BridgeHostApproval, TwoPromptsAtOnceHaveConsecutiveIdsAndCloseSeparately) {
  ApprovalFixture f;
  f.ask(true);
  auto first = f.start();
  // The first prompt has to be waiting before the second starts, or the two ids could be swapped.
  f.until_waiting(1);
  auto second = f.start();
  f.until_waiting(2);
  // The setting changed meanwhile: the open prompts keep waiting.
  f.ask(false);
  // Answering the second prompt first shows that an answer goes by its id and not by age.
  ASSERT_TRUE(respond_incoming(*f.state, 2, "view"));
  EXPECT_EQ(second.get(), Decision::ViewOnly);
  ASSERT_TRUE(f.fakes.emitter->wait_for("incoming-closed 2"));
  EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(respond_incoming(*f.state, 1, "control"));
  EXPECT_EQ(first.get(), Decision::FullControl);
  ASSERT_TRUE(f.fakes.emitter->wait_for("incoming-closed 1"));
  const auto lines = f.fakes.emitter->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with(R"(incoming-request {"id":1,)"));
  EXPECT_TRUE(lines[1].starts_with(R"(incoming-request {"id":2,)"));
}

TEST(BridgeHostApproval, APromptTheHostStopsWaitingForIsClosedAndItsAnswerExpires) {
  ApprovalFixture f;
  f.ask(true);
  // The host gives up (the partner left) the way the engine does: the wait loses a race.
  auto gave_up = f.rt.spawn([](session::host::ApproveFn approve) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The fake clock is not moved here, so the prompt cannot end by its own time limit. The
    // approver comes in as a parameter because a coroutine keeps its parameters, while the
    // captures of this temporary lambda would be gone after the first suspension.
    auto asked = approve(partner(), kAddr, {});
    auto left = async::sleep_for(100ms);
    // The operator cancels whichever side loses. Index 1 is the sleep, so true means that the
    // prompt was cancelled while it waited.
    auto first = co_await (std::move(asked) || std::move(left));
    co_return first.index() == 1;
  }(f.approve));
  EXPECT_TRUE(gave_up.get());
  ASSERT_TRUE(f.fakes.emitter->wait_for("incoming-closed 1"));
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_EQ(respond_incoming(*f.state, 1, "control").error(), "This request has expired");
  // One request and one close: the late answer added nothing.
  EXPECT_EQ(f.fakes.emitter->lines().size(), 2u);
}

}  // namespace
}  // namespace tervalon::desktop::bridge
