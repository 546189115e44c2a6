// The RemoteDesktop portal in a headless GNOME session: GNOME's portal shows its dialog on every
// start, which the test answers through a mutter remote-desktop session of its own, as a user
// would (remote interaction switched on, then Share; or Cancel). Then the portal's frames show a
// Wayland window and the portal's input reaches it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "headless_session.h"
#include "mutter_screen.h"
#include "portal_dialog.h"
#include "tervalon/capture/screen_source.h"
#include "tervalon/input/injector.h"
#include "tervalon/input/system.h"
#include "tervalon/wayland/portal.h"

namespace tervalon::wayland {
namespace {

using namespace std::chrono_literals;
using testing::field;
using testing::PortalDialog;
using testing::shared_session;
using testing::TestWindow;

constexpr int kWidth = 640, kHeight = 480;
constexpr std::uint32_t kBackground = 0x2040a0, kSquare = 0xe04020;

struct Rgb {
  int r, g, b;
};
Rgb pixel(const capture::Frame& f, int x, int y) {
  const std::uint8_t* p = f.data.data() + std::size_t(y) * f.stride + std::size_t(x) * 4;
  return {p[2], p[1], p[0]};
}
bool near(Rgb a, std::uint32_t rgb, int tolerance = 8) {
  return std::abs(a.r - int(rgb >> 16 & 255)) <= tolerance && std::abs(a.g - int(rgb >> 8 & 255)) <= tolerance &&
         std::abs(a.b - int(rgb & 255)) <= tolerance;
}

// Frames of `screen`'s first display until one satisfies `ok`, within a minute. Each look opens a
// new stream, which starts with the picture as it is.
std::optional<capture::Frame> frame_where(capture::ScreenSource& screen,
                                          const std::function<bool(const capture::Frame&)>& ok) {
  auto list = capture::displays_of(screen);
  if (!list) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = capture::open_on(screen, list->front().id, {.max_width = 4096, .fps = 30, .show_cursor = false});
    if (!c) {
      ADD_FAILURE() << c.error().to_string();
      return std::nullopt;
    }
    for (int i = 0; i < 4; ++i) {
      auto f = (*c)->next_frame(500ms);
      if (!f) {
        ADD_FAILURE() << f.error().to_string();
        return std::nullopt;
      }
      if (*f && ok(**f)) return std::move(**f);
    }
  }
  return std::nullopt;
}

std::string portal_logs() {
  std::string out;
  for (const char* name : {"xdg-desktop-portal.log", "xdg-desktop-portal-gnome.log"}) {
    std::ifstream in(shared_session().runtime_dir() / name);
    out += fmt::format("\n--- {}:\n{}", name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

TEST(PortalSession, AStartTheUserRefusesOrLeavesUnansweredSaysSo) {
  ASSERT_TRUE(shared_session().start_portal());
  struct Case {
    std::string name;
    std::function<Status()> answer;
    std::chrono::milliseconds limit;
    PortalSession::Refusal refusal;
  };
  const Case cases[] = {
      {"cancelled", PortalDialog::refuse, 60s, PortalSession::Refusal::Declined},
      {"unanswered", PortalDialog::wait_shown, 10s, PortalSession::Refusal::Unanswered},
  };
  for (const auto& c : cases) {
    std::promise<void> asked;
    auto opened = std::async(std::launch::async, [&] {
      return PortalSession::open({.asking = [&] { asked.set_value(); }, .answer_limit = c.limit});
    });
    ASSERT_EQ(asked.get_future().wait_for(60s), std::future_status::ready) << c.name;
    ASSERT_TRUE(c.answer()) << c.name << portal_logs();
    ASSERT_EQ(opened.wait_for(60s), std::future_status::ready) << c.name;
    auto session = opened.get();
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(PortalSession::refusal(session.error()), c.refusal) << c.name << ": " << session.error().to_string();
    // Its session closed, the desktop takes its dialog down.
    ASSERT_TRUE(PortalDialog::wait_gone()) << c.name;
  }
}

TEST(PortalSession, StartsOnceTheDialogIsAnsweredThenFramesAndInputWork) {
  ASSERT_TRUE(shared_session().start_portal());
  // GNOME 43's RemoteDesktop (version 1) cannot restore a session: a kept token is neither sent
  // (it would be used up and forgotten) nor touched.
  const RestoreTokenFile tokens(shared_session().runtime_dir() / "config" / "portal-restore-token");
  ASSERT_TRUE(tokens.write("kept-from-before"));
  std::promise<void> asked;
  auto opened = std::async(std::launch::async, [&] {
    return PortalSession::open({.asking = [&] { asked.set_value(); }, .answer_limit = 60s, .tokens = tokens});
  });
  // Told before the dialog is answered.
  ASSERT_EQ(asked.get_future().wait_for(60s), std::future_status::ready) << "the portal session was not set up";
  ASSERT_TRUE(PortalDialog::allow()) << "the dialog was not answered; the portal said: " << portal_logs();
  ASSERT_EQ(opened.wait_for(60s), std::future_status::ready) << "the portal did not answer";
  auto session = opened.get();
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(tokens.read(), "kept-from-before");
  EXPECT_TRUE((*session)->has_input());
  ASSERT_EQ((*session)->streams().size(), 1u);
  const Monitor& m = (*session)->streams().front().monitor;
  EXPECT_EQ(std::tie(m.x, m.y, m.width, m.height), std::make_tuple(0, 0, std::uint32_t(kWidth), std::uint32_t(kHeight)));

  // Frames through the PipeWire remote the portal opened.
  auto w = TestWindow::open(kBackground, kSquare, {100, 80, 120, 90}, /*focused=*/true);
  ASSERT_TRUE(w) << w.error().to_string();
  std::shared_ptr<DesktopSession> desktop = *session;
  capture::mutter::PortalScreen screen([desktop] { return Result<std::shared_ptr<DesktopSession>>(desktop); });
  auto shown = frame_where(screen, [](const capture::Frame& f) {
    return f.width == kWidth && near(pixel(f, 110, 90), kSquare) && near(pixel(f, 600, 20), kBackground) &&
           near(pixel(f, 20, 460), kBackground);
  });
  EXPECT_TRUE(shown) << "no portal frame showed the window";

  // Input through the portal's Notify calls.
  auto poster = input::session_poster(desktop);
  ASSERT_TRUE(poster);
  input::PostingInjector injector(std::move(*poster));
  bool reached = false;
  for (int i = 0; i < 120 && !reached; ++i) {
    ASSERT_TRUE(injector.move_to(150 + i % 2, 120));
    reached = (*w)->wait_for("\"y\": 120", 500ms).has_value();
  }
  ASSERT_TRUE(reached) << "the pointer did not reach the window";
  ASSERT_TRUE(injector.button(0, true));
  ASSERT_TRUE(injector.button(0, false));
  auto press = (*w)->wait_for("\"kind\": \"press\"");
  ASSERT_TRUE(press);
  EXPECT_EQ(field(*press, "button"), "1");
  ASSERT_TRUE(injector.key("KeyQ", true));
  ASSERT_TRUE(injector.key("KeyQ", false));
  auto key = (*w)->wait_for("\"pressed\": true");
  ASSERT_TRUE(key);
  EXPECT_EQ(field(*key, "keyval"), "q");
}

}  // namespace
}  // namespace tervalon::wayland
