// A host whose desktop asks its user before the screen may be shown to anyone: GNOME's desktop
// portal in a headless session, its dialog answered through a mutter session as its user would.
// While the dialog waits, the partner and the host's user are told; a refusal turns the partner
// away with the reason, on both sides.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "headless_session.h"
#include "loopback_fixture.h"
#include "portal_dialog.h"
#include "tervalon/wayland/portal.h"

namespace tervalon::session {
namespace {

using namespace std::chrono_literals;
namespace ctl = controller;
using wayland::testing::PortalDialog;
using wayland::testing::shared_session;

class PortalHostSession : public testing::LoopbackFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(shared_session().start_portal()); }
  // The host's and the controller's callbacks reach the members below.
  ~PortalHostSession() override { stop(); }

  // A host with the test pattern for its picture (the screen is not what this is about) that
  // asks the desktop's consent through its portal. With `approval`, the host's own prompt asks
  // its user (and tells the partner) first.
  void start_host(bool approval) {
    auto o = host_options("portal-box");
    if (approval) {
      o.approve = [](protocol::Hello, host::Endpoint, host::AskingFn asking) -> Task<host::Decision> {
        co_await asking();
        co_return host::Decision::FullControl;
      };
    }
    o.open_desktop = [](std::function<void()> asking) -> Result<std::shared_ptr<void>> {
      auto consent = wayland::PortalSession::consent(std::move(asking));
      if (!consent) return fail(consent.error());
      return std::shared_ptr<void>(std::move(*consent));
    };
    o.on_event = [this](host::HostEvent e) {
      std::lock_guard lock(mu_);
      if (auto* a = std::get_if<host::event::DesktopAsking>(&e)) {
        events_.push_back("asking " + a->hello.device_name);
      } else if (auto* r = std::get_if<host::event::DesktopRefused>(&e)) {
        events_.push_back("refused " + r->hello.device_name + ": " + r->reason);
      } else if (auto* c = std::get_if<host::event::Connected>(&e)) {
        events_.push_back("connected " + c->hello.device_name);
      }
      cv_.notify_all();
    };
    o.test_pattern = pipeline::TestPatternSize{320, 240};
    LoopbackFixture::start_host(std::move(o));
  }

  // The controller's sign-in; it notes when the controller shows that its partner is asked.
  std::future<Result<ctl::Started>> connect() {
    return LoopbackFixture::connect([this](std::uint8_t stage) {
      std::lock_guard lock(mu_);
      if (stage == ctl::kStageWaiting) waiting_ = true;
      cv_.notify_all();
    });
  }

  // Waits up to a minute for the host's events to hold `event` and, with `waiting`, for the
  // controller to show that its partner is being asked.
  bool wait_for(const std::string& event, bool waiting) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] {
      return std::ranges::find(events_, event) != events_.end() && (!waiting || waiting_);
    });
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool waiting_ = false;
};

TEST_F(PortalHostSession, ARefusedDialogTurnsThePartnerAwayWithTheReason) {
  start_host(/*approval=*/false);
  auto connecting = connect();
  // Both sides hear of the dialog while it waits.
  ASSERT_TRUE(wait_for("asking controller-box", /*waiting=*/true)) << ::testing::PrintToString(events());
  ASSERT_TRUE(PortalDialog::refuse());
  ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready);
  auto r = connecting.get();
  ASSERT_FALSE(r) << "the partner got in";
  EXPECT_EQ(r.error().to_string(), "Your partner's computer did not share its screen: it was refused in the desktop's dialog");
  ASSERT_TRUE(wait_for("refused controller-box: it was refused in the desktop's dialog", false));
  EXPECT_EQ(events(), (std::vector<std::string>{"asking controller-box",
                                                "refused controller-box: it was refused in the desktop's dialog"}));
  ASSERT_TRUE(PortalDialog::wait_gone());
}

TEST_F(PortalHostSession, AnAllowedDialogLetsThePartnerInAfterTheHostsOwnPrompt) {
  start_host(/*approval=*/true);
  auto connecting = connect();
  // The partner heard of the host's prompt already; the dialog is no second word to it, which it
  // would take for an error.
  ASSERT_TRUE(wait_for("asking controller-box", /*waiting=*/true)) << ::testing::PrintToString(events());
  ASSERT_TRUE(PortalDialog::allow());
  ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready);
  auto r = connecting.get();
  ASSERT_TRUE(r) << r.error().to_string();
  started_.emplace(std::move(*r));
  const auto& info = started_->session->display();
  ASSERT_EQ(info.displays.size(), 1u);
  EXPECT_EQ(info.displays.front().width, 320u);
  ASSERT_TRUE(wait_for("connected controller-box", false));
  EXPECT_EQ(events(), (std::vector<std::string>{"asking controller-box", "connected controller-box"}));
}

}  // namespace
}  // namespace tervalon::session
