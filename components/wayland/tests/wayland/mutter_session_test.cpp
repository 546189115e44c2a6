/*
 * Checks the mutter side of the Wayland layer against the headless session that shared_session()
 * sets up: how the layer is chosen, which monitors are listed, how sessions are shared and which
 * keysyms can be typed. Each test calls shared_session() first, because the expected values, such
 * as one 640x480 monitor, describe that session. The layer test sets its environment variables
 * under an EnvGuard, while the others query the running session.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "headless_session.h"
#include "tervalon/testing/env_guard.h"
#include "tervalon/wayland/layout.h"
#include "tervalon/wayland/mutter.h"

namespace tervalon::wayland {
namespace {

using testing::shared_session;
using tervalon::testing::EnvGuard;

TEST(MutterLayer, ChosenOnlyInAWaylandSessionWithMutterOnTheBus) {
  shared_session();
  struct Case {
    const char* type;
    const char* display;
    Layer expected;
  };
  // The second row keeps the display and the third keeps the session type, so neither variable is
  // enough alone.
  for (const Case& c : {Case{"wayland", "wayland-tervalon", Layer::Mutter},
                        Case{"x11", "wayland-tervalon", Layer::X11},
                        Case{"wayland", nullptr, Layer::X11}, Case{nullptr, nullptr, Layer::X11}}) {
    EnvGuard env;
    env.set("XDG_SESSION_TYPE", c.type);
    env.set("WAYLAND_DISPLAY", c.display);
    EXPECT_EQ(detect_layer(), c.expected)
        << (c.type ? c.type : "(unset)") << " " << (c.display ? c.display : "(unset)");
  }
}

TEST(MutterLayer, MonitorsComeFromTheDisplayConfiguration) {
  shared_session();
  auto list = monitors();
  ASSERT_TRUE(list) << list.error().to_string();
  // Asserted, not just expected: front() below is undefined on an empty list.
  ASSERT_EQ(list->size(), 1u);
  const Monitor& m = list->front();
  EXPECT_EQ(m.connector, "Meta-0");
  EXPECT_EQ(m.width, 640u);
  EXPECT_EQ(m.height, 480u);
  EXPECT_EQ(m.x, 0);
  EXPECT_EQ(m.y, 0);
  EXPECT_TRUE(m.primary);
  EXPECT_NE(m.id, 0u);
}

TEST(MutterLayer, SessionRecordsEveryMonitorAndIsSharedWhileHeld) {
  shared_session();
  auto first = MutterSession::shared();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ((*first)->streams().size(), 1u);
  const Stream& s = (*first)->streams().front();
  EXPECT_NE(s.node_id, 0u);
  EXPECT_EQ(s.monitor.width, 640u);
  EXPECT_TRUE((*first)->usable());
  // Compared by address: the lookup must return the element inside streams(), not an equal copy.
  EXPECT_EQ((*first)->stream_of(s.monitor.id), &s);
  EXPECT_EQ((*first)->stream_of(s.monitor.id + 1), nullptr);
  // Points outside every monitor go to the nearest one.
  EXPECT_EQ((*first)->stream_at(-50, 9000), &s);

  auto again = MutterSession::shared();
  ASSERT_TRUE(again);
  // `first` is still held here, so shared() must hand back the same object instead of opening
  // another.
  EXPECT_EQ(again->get(), first->get());
  ASSERT_TRUE((*first)->flush_input());

  // Another session of its own runs beside it.
  auto other = MutterSession::open();
  ASSERT_TRUE(other) << other.error().to_string();
  // A different node shows that open() made its own recording and did not join the shared one.
  EXPECT_NE((*other)->streams().front().node_id, s.node_id);
}

}  // namespace
}  // namespace tervalon::wayland

namespace tervalon::wayland {
namespace {

TEST(MutterLayer, LayoutKeysTellWhatTheKeyboardCanType) {
  shared_session();
  auto session = MutterSession::shared();
  ASSERT_TRUE(session) << session.error().to_string();
  LayoutKeys* layout = (*session)->layout();
  ASSERT_NE(layout, nullptr);
  layout->refresh();
  // The headless seat's layout is US English.
  struct Case {
    std::uint32_t keysym;
    bool typeable;
  };
  // 'Z' and '~' need Shift on a US keyboard, so keysyms beyond a key's unshifted level must count
  // as typeable too.
  for (const Case& c : {Case{'a', true}, Case{'Z', true}, Case{'~', true}, Case{0xff0d, true},
                        Case{0x6d6, false} /* Cyrillic zhe */, Case{0x7e1, false} /* Greek alpha */,
                        Case{0x1004e2d, false} /* a CJK character */}) {
    EXPECT_EQ(layout->has(c.keysym), c.typeable) << std::hex << c.keysym;
  }
}

}  // namespace
}  // namespace tervalon::wayland
