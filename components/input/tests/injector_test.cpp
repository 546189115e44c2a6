/*
 * Drives a PostingInjector whose poster only records, so each fixture test can read back the exact
 * events, flags and tag a call produced. The fixture and the poster share one PostLog, which keeps
 * the events visible although the injector owns the poster. Time comes from a hand-moved clock, so
 * click counting is checked at exact boundaries without sleeping. Set-up calls record events too,
 * so tests that compare whole lists after such calls clear the log first. clamp_to_i32 and the
 * fixed error texts are tested without the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/recording_poster.h"

namespace tervalon::input {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::PostLog;
using testing::RecordingPoster;

// The bit expected in an event's flags while Shift counts as held, whichever side was pressed.
constexpr std::uint64_t kShift = 0x20000;

class InjectorTest : public ::testing::Test {
 protected:
  // Shared with the poster, so the recorded events can still be read after the injector is
  // destroyed.
  std::shared_ptr<PostLog> log = std::make_shared<PostLog>();
  ManualClock clock;
  // The initializer uses log and clock, so this member must stay declared after both: members are
  // initialised in declaration order.
  std::unique_ptr<PostingInjector> injector =
      std::make_unique<PostingInjector>(std::make_unique<RecordingPoster>(log), clock.clock());

  // Needs at least one recorded event, since back() on an empty vector is undefined. The reference
  // does not survive a later post that makes the vector grow.
  const InjectedEvent& last() const { return log->events.back(); }
  // std::get throws if the latest event is not a mouse event, so a test looking at the wrong kind
  // of event fails.
  MouseEvent last_mouse() const { return std::get<MouseEvent>(last().event); }
  // Presses and releases b at the current position and returns the click count of the down. It
  // does not move the clock, so the gap between two clicks is exactly what the caller advances.
  std::int64_t click(std::uint8_t b) {
    EXPECT_TRUE(injector->button(b, true));
    std::int64_t down = last_mouse().click_state;
    EXPECT_TRUE(injector->button(b, false));
    EXPECT_EQ(last_mouse().click_state, down) << "the up carries the down's count";
    return down;
  }
};

TEST_F(InjectorTest, EveryEventIsMarked) {
  ASSERT_TRUE(injector->move_to(1, 2));
  ASSERT_TRUE(injector->button(0, true));
  ASSERT_TRUE(injector->scroll(1, 1));
  ASSERT_TRUE(injector->key("KeyA", true));
  ASSERT_TRUE(injector->type_text("x"));
  for (const InjectedEvent& e : log->events) EXPECT_EQ(e.tag, INJECTED_EVENT_TAG);
  // The move, button, scroll and key calls post one event each, and the typed character posts a
  // down and an up: 4 + 2 = 6.
  EXPECT_EQ(log->events.size(), 6u);
}

TEST_F(InjectorTest, CountsClicksByTimeDistanceAndButton) {
  ASSERT_TRUE(injector->move_to(100, 100));
  EXPECT_EQ(click(0), 1);
  clock.advance(300ms);
  EXPECT_EQ(click(0), 2);
  // The gap is measured from the previous click, not the first of the run: this click comes 799 ms
  // after the first and still counts as the third.
  clock.advance(499ms);
  EXPECT_EQ(click(0), 3);
  clock.advance(500ms);  // not strictly within 500 ms
  EXPECT_EQ(click(0), 1);
  clock.advance(100ms);
  // The pointer is now 4 off on both axes, about 5.7 in a straight line, while the 5 along one
  // axis below is refused. The limit therefore applies to each axis and not to the straight-line
  // distance.
  ASSERT_TRUE(injector->move_to(104, 96));  // 4 points away still counts
  EXPECT_EQ(click(0), 2);
  clock.advance(100ms);
  // From the click at (104, 96) this is 5 down. From the run's first position (100, 100) it would
  // be only 4 and 1, so the count depends on the last click's place.
  ASSERT_TRUE(injector->move_to(104, 101));  // 5 points from the last click
  EXPECT_EQ(click(0), 1);
  clock.advance(100ms);
  // Time and place would both allow a second click here; only the change of button restarts the
  // count.
  EXPECT_EQ(click(2), 1);  // another button
  clock.advance(100ms);
  EXPECT_EQ(click(2), 2);
}

TEST_F(InjectorTest, UpWithoutAnyClickCarriesOne) {
  ASSERT_TRUE(injector->button(1, false));
  // With no earlier down there is no count to carry, so the up falls back to 1. The position is 0,
  // 0 because the pointer was never moved.
  EXPECT_EQ(last_mouse(), (MouseEvent{MouseAction::Up, 1, 0, 0, 1}));
}

TEST_F(InjectorTest, MovesDragTheMostRecentlyPressedButton) {
  ASSERT_TRUE(injector->move_to(5, 5));
  EXPECT_EQ(last_mouse(), (MouseEvent{MouseAction::Move, 0, 5, 5, 0}));
  ASSERT_TRUE(injector->button(2, true));
  ASSERT_TRUE(injector->move_to(6, 7));
  // A move with a button held becomes a drag of that button, and its click count is 0 just as for
  // a plain move.
  EXPECT_EQ(last_mouse(), (MouseEvent{MouseAction::Drag, 2, 6, 7, 0}));
  EXPECT_EQ(mouse_button(2)->drag_event, 7u);
  EXPECT_EQ(mouse_button(2)->family, 1);
  ASSERT_TRUE(injector->button(0, true));
  ASSERT_TRUE(injector->move_to(8, 9));
  EXPECT_EQ(last_mouse().button, 0);
  // Button 2 is still down, so releasing the newer button 0 hands the drag back to it.
  ASSERT_TRUE(injector->button(0, false));
  ASSERT_TRUE(injector->move_to(9, 9));
  EXPECT_EQ(last_mouse().button, 2);
}

TEST_F(InjectorTest, RefusesButtonsAboveFourWithoutTouchingState) {
  // 5 is the first number past the valid range of 0 to 4, and 255 is the largest a uint8_t can
  // hold.
  for (std::uint8_t b : {5, 7, 255}) {
    auto r = injector->button(b, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "no such mouse button: " + std::to_string(b));
  }
  // The refusal comes before anything is posted or remembered, so a later release has no phantom
  // button to let go.
  EXPECT_TRUE(log->events.empty());
  EXPECT_TRUE(injector->held_buttons().empty());
  EXPECT_EQ(mouse_button(5), nullptr);
  EXPECT_EQ(mouse_button(4)->x_button, 9);
}

TEST_F(InjectorTest, ClampsPointerPositionsAndRefusesNaN) {
  // Out-of-range and infinite positions are accepted and pulled to the ends of the 32-bit range;
  // only NaN, which has no nearest position, is an error.
  ASSERT_TRUE(injector->move_to(1e300, -std::numeric_limits<double>::infinity()));
  EXPECT_EQ(last_mouse().x, 2147483647.0);
  EXPECT_EQ(last_mouse().y, -2147483648.0);
  auto r = injector->move_to(std::nan(""), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid pointer position");
  EXPECT_EQ(log->events.size(), 1u);
}

// Halves round away from zero, so 0.5 gives 1 and -2.5 gives -3. Values beyond the range, infinity
// included, stop at its ends, and NaN gives 0.
TEST(ClampToI32, RoundsHalvesAwayAndClamps) {
  struct Case {
    double in;
    std::int32_t out;
  };
  for (Case c : {Case{0.5, 1}, Case{-2.5, -3}, Case{2.4, 2}, Case{-0.49, 0}, Case{3e9, 2147483647},
                 Case{-3e9, -2147483647 - 1}, Case{std::numeric_limits<double>::infinity(),
                                                   2147483647},
                 Case{std::nan(""), 0}, Case{2147483647.4, 2147483647}}) {
    EXPECT_EQ(clamp_to_i32(c.in), c.out) << c.in;
  }
}

TEST_F(InjectorTest, ScrollPutsVerticalInWheelOne) {
  // The arguments are horizontal then vertical, but the event holds vertical first: -2.5 rounds to
  // -3 in front and 0.5 rounds to 1 behind it.
  ASSERT_TRUE(injector->scroll(0.5, -2.5));
  EXPECT_EQ(std::get<ScrollEvent>(last().event), (ScrollEvent{-3, 1}));
  // Unlike move_to, scroll does not refuse NaN: that axis becomes 0 and the other is still sent,
  // clamped.
  ASSERT_TRUE(injector->scroll(std::nan(""), 1e20));
  EXPECT_EQ(std::get<ScrollEvent>(last().event), (ScrollEvent{2147483647, 0}));
}

TEST_F(InjectorTest, ModifierFlagsFollowEitherSide) {
  ASSERT_TRUE(injector->key("ShiftLeft", true));
  ASSERT_TRUE(injector->key("KeyA", true));
  EXPECT_EQ(std::get<KeyEvent>(last().event).key->code, "KeyA");
  EXPECT_EQ(last().flags, kShift);
  // Both sides share one flag and the latest event for either side sets it. Releasing the right
  // key clears it even though the left one is still listed as held, and the up event already
  // carries the cleared flags.
  ASSERT_TRUE(injector->key("ShiftRight", false));
  EXPECT_EQ(last().flags, 0u);
  EXPECT_EQ(injector->modifier_flags(), 0u);
  EXPECT_EQ(injector->held_keys(), (std::vector<std::string>{"ShiftLeft", "KeyA"}));
}

TEST_F(InjectorTest, IgnoresKeysWithoutAKeyCode) {
  // These succeed without posting or being held: PrintScreen is known but has no virtual key, and
  // the other two match no code, "keya" because of its case.
  for (const char* code : {"PrintScreen", "NoSuchKey", "keya"}) {
    EXPECT_TRUE(injector->key(code, true)) << code;
  }
  EXPECT_TRUE(log->events.empty());
  EXPECT_TRUE(injector->held_keys().empty());
}

TEST_F(InjectorTest, PressedKeepsEachKeyOnceInPressOrder) {
  ASSERT_TRUE(injector->key("KeyA", true));
  ASSERT_TRUE(injector->key("KeyB", true));
  ASSERT_TRUE(injector->key("KeyA", true));  // auto-repeat moves it to the end
  EXPECT_EQ(injector->held_keys(), (std::vector<std::string>{"KeyB", "KeyA"}));
  ASSERT_TRUE(injector->key("KeyB", false));
  EXPECT_EQ(injector->held_keys(), (std::vector<std::string>{"KeyA"}));
}

TEST_F(InjectorTest, TypesTextAsCharactersAndLineEndsAsOneEnter) {
  ASSERT_TRUE(injector->key("ShiftLeft", true));
  // Drops ShiftLeft's own event from the log while the key itself stays held for the typing below.
  log->events.clear();
  ASSERT_TRUE(injector->type_text("a\r\nb\r\U0001F600"));  // CR LF is one Enter
  const keymap::KeyIdentity* enter = keymap::find("Enter");
  // Characters carry no flags although Shift is held, so it cannot alter the text, while Enter is
  // a real key press and keeps the Shift flag. A CR without LF is typed as a plain character.
  std::vector<InjectedEvent> expected = {
      {CharEvent{U'a', true}, 0, INJECTED_EVENT_TAG},
      {CharEvent{U'a', false}, 0, INJECTED_EVENT_TAG},
      {KeyEvent{enter, true}, kShift, INJECTED_EVENT_TAG},
      {KeyEvent{enter, false}, kShift, INJECTED_EVENT_TAG},
      {CharEvent{U'b', true}, 0, INJECTED_EVENT_TAG},
      {CharEvent{U'b', false}, 0, INJECTED_EVENT_TAG},
      {CharEvent{U'\r', true}, 0, INJECTED_EVENT_TAG},
      {CharEvent{U'\r', false}, 0, INJECTED_EVENT_TAG},
      {CharEvent{U'\U0001F600', true}, 0, INJECTED_EVENT_TAG},
      {CharEvent{U'\U0001F600', false}, 0, INJECTED_EVENT_TAG},
  };
  EXPECT_EQ(log->events, expected);
  EXPECT_EQ(enter->virtual_key, 36);
  // Above U+FFFF a character needs two units: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits
  // give D83D and lower ten DE00.
  EXPECT_EQ(utf16_units(U'\U0001F600'), u"\xD83D\xDE00");
  EXPECT_EQ(utf16_units(U'é'), u"é");
}

TEST_F(InjectorTest, MalformedUtf8BecomesReplacementCharacters) {
  // Each bad byte is replaced on its own: C0 and AF give two replacements before the x, and ED A0
  // 80, an encoded surrogate, gives three after it.
  ASSERT_TRUE(injector->type_text(std::string_view("\xC0\xAF" "x\xED\xA0\x80", 6)));
  std::vector<char32_t> typed;
  for (const auto& e : log->events) {
    const auto& c = std::get<CharEvent>(e.event);
    // A character is posted as a down and an up, so only the downs are counted.
    if (c.down) typed.push_back(c.ch);
  }
  EXPECT_EQ(typed, (std::vector<char32_t>{0xFFFD, 0xFFFD, U'x', 0xFFFD, 0xFFFD, 0xFFFD}));
}

TEST_F(InjectorTest, TypingStopsAtTheFirstFailure) {
  // From here every post is refused, and the poster's error must come back from type_text
  // unchanged.
  log->fail_with = InputError::other("could not create key event");
  auto r = injector->type_text("ab");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "could not create key event");
}

TEST_F(InjectorTest, ReleaseAllReleasesButtonsThenKeysInReverse) {
  ASSERT_TRUE(injector->key("ShiftLeft", true));
  ASSERT_TRUE(injector->key("KeyA", true));
  ASSERT_TRUE(injector->button(0, true));
  ASSERT_TRUE(injector->button(2, true));
  log->events.clear();
  injector->release_all();
  // Buttons are let go before keys, and the last key pressed goes first. Shift is therefore still
  // flagged on KeyA's up, and its flag is gone on its own up.
  std::vector<InjectedEvent> expected = {
      {MouseEvent{MouseAction::Up, 0, 0, 0, 1}, kShift, INJECTED_EVENT_TAG},
      {MouseEvent{MouseAction::Up, 2, 0, 0, 1}, kShift, INJECTED_EVENT_TAG},
      {KeyEvent{keymap::find("KeyA"), false}, kShift, INJECTED_EVENT_TAG},
      {KeyEvent{keymap::find("ShiftLeft"), false}, 0, INJECTED_EVENT_TAG},
  };
  EXPECT_EQ(log->events, expected);
  EXPECT_EQ(injector->modifier_flags(), 0u);
  EXPECT_TRUE(injector->held_keys().empty());
  EXPECT_TRUE(injector->held_buttons().empty());
  log->events.clear();
  // With nothing held any more, a second call must post nothing.
  injector->release_all();
  EXPECT_TRUE(log->events.empty());
}

TEST_F(InjectorTest, ReleaseAllIgnoresFailuresAndStillClears) {
  ASSERT_TRUE(injector->key("ControlLeft", true));
  ASSERT_TRUE(injector->button(1, true));
  log->fail_with = InputError::other("could not create mouse event");
  // Every up is refused here, yet the held state must still empty, or the injector would go on
  // believing the button and key are down.
  injector->release_all();
  EXPECT_TRUE(injector->held_keys().empty());
  EXPECT_TRUE(injector->held_buttons().empty());
  EXPECT_EQ(injector->modifier_flags(), 0u);
}

TEST_F(InjectorTest, DroppingReleasesEverything) {
  ASSERT_TRUE(injector->key("AltLeft", true));
  ASSERT_TRUE(injector->button(3, true));
  log->events.clear();
  // The destructor posts the ups itself, button before key; the fixture's reference keeps the log
  // alive to show them.
  injector.reset();
  ASSERT_EQ(log->events.size(), 2u);
  EXPECT_EQ(std::get<MouseEvent>(log->events[0].event).action, MouseAction::Up);
  EXPECT_FALSE(std::get<KeyEvent>(log->events[1].event).down);
}

TEST(InputErrorText, FixedTexts) {
  EXPECT_EQ(InputError::permission_denied().to_string(), "accessibility permission is not granted");
  EXPECT_EQ(InputError::unsupported().to_string(),
            "input injection is not supported on this platform");
  EXPECT_EQ(InputError::other("could not create event source").to_string(),
            "could not create event source");
}

}  // namespace
}  // namespace tervalon::input
