#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "headless_session.h"
#include "tervalon/input/injector.h"
#include "tervalon/input/system.h"

namespace tervalon::input {
namespace {

using namespace std::chrono_literals;
using wayland::testing::shared_session;
using wayland::testing::TestWindow;

using wayland::testing::field;

class MutterInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_session();
    // The session first: the window then sees none of the taps that set the seat's devices up.
    auto poster = mutter_poster();
    ASSERT_TRUE(poster) << poster.error().to_string();
    injector_ = std::make_unique<PostingInjector>(std::move(*poster));
    auto w = TestWindow::open(0x303030, 0x808080, {0, 0, 10, 10}, /*focused=*/true);
    ASSERT_TRUE(w) << w.error().to_string();
    window_ = std::move(*w);
  }

  // Text the window's input method took, up to `characters` characters, within a minute.
  std::string typed(std::size_t characters) {
    std::string out;
    std::size_t count = 0;
    while (count < characters) {
      auto line = window_->wait_for("\"commit\"");
      if (!line) break;
      std::string t = field(*line, "text");
      out += t;
      for (unsigned char ch : t) count += (ch & 0xc0) != 0x80;
    }
    return out;
  }

  // Moves the pointer onto the window. Headless mutter hands a window that appeared under a
  // still pointer its first motions only with a later event: the move is repeated until one
  // arrives.
  bool reach(int x, int y) {
    const std::string at = fmt::format("\"x\": {}, \"y\": {}", x, y);
    for (int i = 0; i < 120; ++i) {
      if (!injector_->move_to(x, y)) return false;
      if (window_->wait_for(at, 500ms)) return true;
    }
    return false;
  }

  std::unique_ptr<TestWindow> window_;
  std::unique_ptr<PostingInjector> injector_;
};

TEST_F(MutterInputTest, PointerMovesAndClicksArriveWhereSent) {
  ASSERT_TRUE(reach(150, 120)) << "the pointer did not arrive at 150,120";

  struct Case {
    std::uint8_t button;
    int gtk_button;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{2, 3}}) {
    SCOPED_TRACE(int(c.button));
    ASSERT_TRUE(injector_->move_to(200 + c.button, 100));
    ASSERT_TRUE(injector_->button(c.button, true));
    ASSERT_TRUE(injector_->button(c.button, false));
    auto press = window_->wait_for("\"kind\": \"press\"");
    ASSERT_TRUE(press);
    EXPECT_EQ(field(*press, "button"), std::to_string(c.gtk_button));
    EXPECT_EQ(field(*press, "x"), std::to_string(200 + c.button));
    EXPECT_EQ(field(*press, "y"), "100");
    auto release = window_->wait_for("\"kind\": \"release\"");
    ASSERT_TRUE(release);
    EXPECT_EQ(field(*release, "button"), std::to_string(c.gtk_button));
  }

  // Two quick clicks at one place are a double click to the toolkit.
  ASSERT_TRUE(injector_->move_to(300, 300));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(injector_->button(0, true));
    ASSERT_TRUE(injector_->button(0, false));
  }
  EXPECT_TRUE(window_->wait_for("\"kind\": \"double\""));

  // A drag: the button held while moving.
  ASSERT_TRUE(injector_->button(0, true));
  ASSERT_TRUE(injector_->move_to(320, 330));
  ASSERT_TRUE(injector_->button(0, false));
  EXPECT_TRUE(window_->wait_for("\"kind\": \"release\", \"x\": 320, \"y\": 330"));
}

TEST_F(MutterInputTest, WheelScrollsEachWay) {
  ASSERT_TRUE(reach(100, 100));
  struct Case {
    double dx, dy;
    const char* direction;
    int sign_x, sign_y;  // of the toolkit's smooth deltas: positive is right and down
  };
  for (const Case& c : {Case{0, 60, "up", 0, -1}, Case{0, -60, "down", 0, 1},
                        Case{60, 0, "left", -1, 0}, Case{-60, 0, "right", 1, 0}}) {
    SCOPED_TRACE(c.direction);
    ASSERT_TRUE(injector_->scroll(c.dx, c.dy));
    // GTK reports a click as a smooth step (and a step of 0, 0 when the scroll ends); the
    // previous case's may still come in first.
    auto sign = [](const std::string& v) { return v.empty() ? 0 : (v[0] == '-' ? -1 : std::stod(v) > 0); };
    std::optional<std::string> line;
    do line = window_->wait_for("\"scroll\"");
    while (line && !(sign(field(*line, "dx")) == c.sign_x && sign(field(*line, "dy")) == c.sign_y));
    EXPECT_TRUE(line) << "no scroll " << c.direction;
  }
}

TEST_F(MutterInputTest, KeysArriveFromTheFirstOneOn) {
  struct Case {
    const char* code;
    const char* keyval;
  };
  // The first key of the session is the one a fresh seat loses without priming.
  for (const Case& c : {Case{"KeyQ", "q"}, Case{"Digit7", "7"}, Case{"Enter", "Return"},
                        Case{"ArrowLeft", "Left"}, Case{"F5", "F5"}, Case{"Space", "space"}}) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(injector_->key(c.code, true));
    ASSERT_TRUE(injector_->key(c.code, false));
    auto press = window_->wait_for("\"pressed\": true");
    ASSERT_TRUE(press);
    EXPECT_EQ(field(*press, "keyval"), c.keyval);
    auto release = window_->wait_for("\"pressed\": false");
    ASSERT_TRUE(release);
    EXPECT_EQ(field(*release, "keyval"), c.keyval);
  }
  // Shift held gives capitals; released, it is gone.
  ASSERT_TRUE(injector_->key("ShiftLeft", true));
  ASSERT_TRUE(injector_->key("KeyB", true));
  ASSERT_TRUE(injector_->key("KeyB", false));
  ASSERT_TRUE(injector_->key("ShiftLeft", false));
  ASSERT_TRUE(injector_->key("KeyB", true));
  ASSERT_TRUE(injector_->key("KeyB", false));
  EXPECT_EQ(typed(2), "Bb");
}

TEST_F(MutterInputTest, TypedTextArrivesInSeveralScripts) {
  // ASCII is on the layout's keys; the rest goes through Unicode entry.
  for (const std::string text : {"Hello, World! 1+2=3 (a|b) ~_^", "Grüße, Ça va? déjà", "Жёлтый кот",
                                  "Ελληνικά", "中文字符", "€ ½ © 😀"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(injector_->type_text(text));
    std::size_t characters = 0;
    for (unsigned char ch : text) characters += (ch & 0xc0) != 0x80;
    EXPECT_EQ(typed(characters), text);
  }
}

}  // namespace
}  // namespace tervalon::input
