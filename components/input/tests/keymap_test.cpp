/*
 * Checks the key table against an independent list kept as text, in both directions, so that an
 * extra, absent or misnumbered code fails. Further tests cover exact name matching, spot values
 * for the X11 layer with the way back from evdev numbers, and the modifier flags. lookup yields a
 * virtual key number or nothing, while find yields the table entry, which also exists for codes
 * that have no virtual key.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tervalon/input/keymap.h"

namespace tervalon::input::keymap {
namespace {

// The published list of codes and their virtual key numbers, copied as text.
constexpr const char* kVirtualKeys =
    "KeyA 0, KeyB 11, KeyC 8, KeyD 2, KeyE 14, KeyF 3, KeyG 5, KeyH 4, KeyI 34, KeyJ 38, KeyK 40, "
    "KeyL 37, KeyM 46, KeyN 45, KeyO 31, KeyP 35, KeyQ 12, KeyR 15, KeyS 1, KeyT 17, KeyU 32, "
    "KeyV 9, KeyW 13, KeyX 7, KeyY 16, KeyZ 6, "
    "Digit0 29, Digit1 18, Digit2 19, Digit3 20, Digit4 21, Digit5 23, Digit6 22, Digit7 26, "
    "Digit8 28, Digit9 25, "
    "Backquote 50, Backslash 42, BracketLeft 33, BracketRight 30, Comma 43, Equal 24, "
    "IntlBackslash 10, IntlRo 94, IntlYen 93, Minus 27, Period 47, Quote 39, Semicolon 41, "
    "Slash 44, "
    "AltLeft 58, AltRight 61, Backspace 51, CapsLock 57, ContextMenu 110, ControlLeft 59, "
    "ControlRight 62, Enter 36, MetaLeft 55, MetaRight 54, ShiftLeft 56, ShiftRight 60, "
    "Space 49, Tab 48, Lang1 104, Lang2 102, Fn 63, "
    "Delete 117, End 119, Home 115, Insert 114, PageDown 121, PageUp 116, ArrowDown 125, "
    "ArrowLeft 123, ArrowRight 124, ArrowUp 126, "
    "NumLock 71, Numpad0 82, Numpad1 83, Numpad2 84, Numpad3 85, Numpad4 86, Numpad5 87, "
    "Numpad6 88, Numpad7 89, Numpad8 91, Numpad9 92, NumpadAdd 69, NumpadComma 95, "
    "NumpadDecimal 65, NumpadDivide 75, NumpadEnter 76, NumpadEqual 81, NumpadMultiply 67, "
    "NumpadSubtract 78, "
    "Escape 53, F1 122, F2 120, F3 99, F4 118, F5 96, F6 97, F7 98, F8 100, F9 101, F10 109, "
    "F11 103, F12 111, F13 105, F14 107, F15 113, F16 106, F17 64, F18 79, F19 80, F20 90, "
    "AudioVolumeDown 73, AudioVolumeMute 74, AudioVolumeUp 72";
// Codes that must be in the table but without a virtual key number.
constexpr const char* kIgnored =
    "Convert KanaMode NonConvert PrintScreen ScrollLock MediaPlayPause MediaStop MediaTrackNext "
    "MediaTrackPrevious";

// Turns the list into a map. With the commas removed, each stream read takes a name and then its
// number, and a failed emplace reveals a name listed twice.
std::map<std::string, int> published() {
  std::map<std::string, int> out;
  std::string text = kVirtualKeys;
  std::erase(text, ',');
  std::istringstream in(text);
  std::string name;
  int code;
  while (in >> name >> code) EXPECT_TRUE(out.emplace(name, code).second) << name;
  return out;
}

TEST(Keymap, MatchesThePublishedListExactly) {
  auto expected = published();
  std::set<std::string> ignored;
  std::istringstream in(kIgnored);
  for (std::string n; in >> n;) ignored.insert(n);
  // Extraction stops silently at the first malformed pair, so the count proves that the whole list
  // was read.
  ASSERT_EQ(expected.size(), 120u);

  std::set<std::string> seen;
  for (const KeyIdentity& k : table()) {
    std::string code(k.code);
    EXPECT_TRUE(seen.insert(code).second) << "duplicate " << code;
    if (ignored.contains(code)) {
      EXPECT_FALSE(k.virtual_key) << code;
    } else {
      // This has to stop the test: expected[code] below would insert an unknown code with the
      // number 0 and compare against that.
      ASSERT_TRUE(expected.contains(code)) << "not published: " << code;
      EXPECT_EQ(lookup(code), expected[code]) << code;
    }
  }
  // The loop above finds surplus or wrong entries; these two find codes that the table lacks.
  for (const auto& [code, number] : expected) EXPECT_TRUE(seen.contains(code)) << code;
  for (const auto& code : ignored) EXPECT_TRUE(seen.contains(code)) << code;
}

TEST(Keymap, MatchesCaseSensitivelyAndOnlyWholeNames) {
  // 0 is a real key number, so a code without one must give an empty result and not zero.
  EXPECT_EQ(lookup("KeyA"), 0);
  for (const char* code : {"keya", "KEYA", "Key", "KeyA ", "", "Unidentified", "PrintScreen"}) {
    EXPECT_FALSE(lookup(code)) << code;
  }
  // The code is known, so find returns its entry even though lookup just came back empty.
  EXPECT_NE(find("PrintScreen"), nullptr);
  EXPECT_EQ(find("keya"), nullptr);
}

TEST(Keymap, GivesTheX11LayerUsableIdentities) {
  // Spot checks against the values of X11's and Linux's own tables.
  struct Case {
    const char* code;
    std::uint32_t keysym;
    std::uint16_t evdev;
  };
  for (const Case& c : {Case{"KeyA", 0x61, 30}, Case{"Escape", 0xff1b, 1},
                        Case{"Enter", 0xff0d, 28}, Case{"ShiftRight", 0xffe2, 54},
                        Case{"Numpad7", 0xffb7, 71}, Case{"F13", 0xffca, 183},
                        Case{"AudioVolumeUp", 0x1008ff13, 115}, Case{"PrintScreen", 0xff61, 99}}) {
    const KeyIdentity* k = find(c.code);
    ASSERT_NE(k, nullptr) << c.code;
    EXPECT_EQ(k->x_keysym, c.keysym) << c.code;
    EXPECT_EQ(k->evdev, c.evdev) << c.code;
    // Compares addresses: the evdev number must lead back to the very same table entry.
    EXPECT_EQ(find_by_evdev(c.evdev), k) << c.code;
  }
  std::set<std::uint16_t> evdev;
  for (const KeyIdentity& k : table()) {
    // find_by_evdev can return only one entry for a number, so a shared number would make one of
    // the codes unreachable.
    EXPECT_TRUE(evdev.insert(k.evdev).second) << "two codes on one key: " << k.code;
    // Linux reserves code 0, so it stands for no key.
    EXPECT_NE(k.evdev, 0) << k.code;
  }
}

TEST(Keymap, ModifiersShareOneFlagForLeftAndRight) {
  EXPECT_EQ(modifier("ShiftLeft"), Modifier::Shift);
  EXPECT_EQ(modifier("ShiftRight"), Modifier::Shift);
  EXPECT_EQ(modifier("ControlRight"), Modifier::Control);
  EXPECT_EQ(modifier("AltLeft"), Modifier::Alt);
  EXPECT_EQ(modifier("MetaRight"), Modifier::Meta);
  EXPECT_EQ(static_cast<std::uint64_t>(Modifier::Meta), 0x100000u);
  // Caps Lock and Fn are deliberately expected to give no modifier, and "shiftleft" fails because
  // case matters.
  for (const char* code : {"CapsLock", "KeyA", "Fn", "shiftleft"}) EXPECT_FALSE(modifier(code));
}

}  // namespace
}  // namespace tervalon::input::keymap
