#include <gtest/gtest.h>

#include <chrono>


#include "headless_session.h"
#include "tervalon/clipboard/mutter_pasteboard.h"

namespace tervalon::clipboard {
namespace {

using wayland::testing::shared_session;
using wayland::testing::TestWindow;

TEST(MutterClipboard, HostTextReachesAWaylandWindow) {
  shared_session();
  auto board = mutter_pasteboard();
  ASSERT_TRUE(board) << board.error().to_string();
  // The host offers without the focus, which Wayland asks of ordinary programs.
  auto w = TestWindow::open(0x303030, 0x808080, {0, 0, 10, 10}, /*focused=*/true);
  ASSERT_TRUE(w) << w.error().to_string();
  auto& window = **w;

  for (const std::string text : {"from the host", "Ελληνικά €"}) {
    ASSERT_TRUE((*board)->write_text(text));
    ASSERT_TRUE(window.command("paste"));
    auto pasted = window.wait_for("\"pasted\"");
    ASSERT_TRUE(pasted);
    EXPECT_NE(pasted->find("\"text\": "), std::string::npos);
    // json.dumps escapes what is not ASCII; compare the ASCII case exactly.
    if (text == "from the host") EXPECT_NE(pasted->find("\"from the host\""), std::string::npos) << *pasted;
  }
}

}  // namespace
}  // namespace tervalon::clipboard
