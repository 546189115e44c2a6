// A headless GNOME session without WirePlumber: mutter offers its screen casts, but nothing links
// a reader's stream to them, so no format and no picture ever comes.
#include <gtest/gtest.h>

#include "headless_session.h"
#include "mutter_screen.h"
#include "tervalon/capture/screen_source.h"

namespace tervalon::capture {
namespace {

TEST(UnlinkedScreenCast, OpeningFailsWithTheReasonInsteadOfWaitingForEver) {
  auto session = wayland::testing::HeadlessSession::start(320, 240, {.session_manager = false});
  ASSERT_TRUE(session) << session.error().to_string();
  mutter::MutterScreen screen;
  auto list = displays_of(screen);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 1u);

  // Returns once the stream's limit has passed, with the reason.
  auto opened = open_on(screen, list->front().id, {.max_width = 320, .fps = 30, .show_cursor = true});
  ASSERT_FALSE(opened) << "a stream nobody linked was opened";
  EXPECT_EQ(opened.error().kind(), CaptureError::Kind::Backend);
  EXPECT_EQ(opened.error().to_string(), mutter::kStreamNotLinked);
}

}  // namespace
}  // namespace tervalon::capture
