/*
 * Drives the injector against a private X server and checks what a client window on that server
 * receives, so the results are judged as an application would see them. Most tests open the client
 * first and the injector second, because the window records only what arrives once it exists and
 * has the focus. They then post input, wait for the last expected event and compare the recorded
 * list. The list holds everything since the last clear, in order of arrival.
 */
#include <gtest/gtest.h>

#include "x_client.h"

#include <algorithm>
#include <map>


#include "private_server.h"
#include "tervalon/input/injector.h"
#include "tervalon/input/system.h"

namespace tervalon::input {
namespace {

using testing::XClient;

// A helper that returns a value cannot use the ASSERT macros, so a failed connection is thrown and
// GoogleTest fails the calling test. The injector lives on the heap so that a test can end it at a
// chosen moment with reset().
std::unique_ptr<PostingInjector> injector_on(const std::string& display) {
  auto poster = x11_poster(display);
  if (!poster) throw std::runtime_error(std::string(poster.error().to_string()));
  return std::make_unique<PostingInjector>(std::move(*poster));
}

// Copies the matching events in order of arrival, so the result stays valid after client.events is
// cleared.
std::vector<XEvent> of_type(const std::vector<XEvent>& es, std::initializer_list<int> types) {
  std::vector<XEvent> out;
  for (const auto& e : es) {
    for (int t : types) {
      if (e.type == t) out.push_back(e);
    }
  }
  return out;
}

TEST(X11Injection, MovesAndClicksReachTheWindowAtTheRightPoint) {
  TERVALON_START_X_SERVER(server, 800, 600);
  XClient client = XClient::open(server.name());
  auto inj = injector_on(server.name());
  ASSERT_TRUE(inj->move_to(120, 80));
  // Viewer buttons 0..4 are X buttons 1, 2, 3, 8, 9.
  for (std::uint8_t b = 0; b <= 4; ++b) {
    ASSERT_TRUE(inj->button(b, true));
    ASSERT_TRUE(inj->button(b, false));
  }
  // X delivers events to a client in order, so once the fifth release is here, the motion and all
  // five presses are in the list too.
  ASSERT_TRUE(client.wait_for(
      [](const auto& es) { return XClient::count(es, ButtonRelease) == 5; }));
  // Only the last motion is compared, so extra motions on the way to the point do no harm.
  auto motions = of_type(client.events, {MotionNotify});
  ASSERT_FALSE(motions.empty());
  EXPECT_EQ(motions.back().xmotion.x_root, 120);
  EXPECT_EQ(motions.back().xmotion.y_root, 80);
  auto presses = of_type(client.events, {ButtonPress});
  std::vector<unsigned> buttons;
  for (const auto& e : presses) {
    buttons.push_back(e.xbutton.button);
    EXPECT_EQ(e.xbutton.x_root, 120);
    EXPECT_EQ(e.xbutton.y_root, 80);
  }
  EXPECT_EQ(buttons, (std::vector<unsigned>{1, 2, 3, 8, 9}));

  // A drag: pressed left button, move, release.
  client.events.clear();
  ASSERT_TRUE(inj->button(0, true));
  ASSERT_TRUE(inj->move_to(300, 200));
  ASSERT_TRUE(inj->button(0, false));
  ASSERT_TRUE(client.wait_for([](const auto& es) { return XClient::count(es, ButtonRelease) == 1; }));
  auto drag = of_type(client.events, {MotionNotify});
  ASSERT_FALSE(drag.empty());
  // The state of a motion event tells which buttons were down at that moment, so this proves that
  // the press came before the move and still held.
  EXPECT_TRUE(drag.back().xmotion.state & Button1Mask);
  EXPECT_EQ(drag.back().xmotion.x_root, 300);
}

TEST(X11Injection, WheelPixelsBecomeClicks) {
  TERVALON_START_X_SERVER(server, 400, 300);
  XClient client = XClient::open(server.name());
  auto inj = injector_on(server.name());
  ASSERT_TRUE(inj->move_to(10, 10));
  ASSERT_TRUE(inj->scroll(0, 100));   // up: the first pixel clicks, then one per 50
  ASSERT_TRUE(inj->scroll(0, -10));   // down: a small turn still clicks once
  ASSERT_TRUE(inj->scroll(30, 0));    // left
  ASSERT_TRUE(inj->scroll(-1, 0));    // right
  // Five clicks in all: 100 pixels up give two (at pixels 1 and 51, the next would be at 101), and
  // the other three turns give one each.
  ASSERT_TRUE(client.wait_for([](const auto& es) { return XClient::count(es, ButtonRelease) == 5; }));
  std::vector<unsigned> buttons;
  for (const auto& e : of_type(client.events, {ButtonPress})) buttons.push_back(e.xbutton.button);
  EXPECT_EQ(buttons, (std::vector<unsigned>{4, 4, 5, 6, 7}));
}

TEST(X11Injection, KeysByCodeCarryTheModifiers) {
  TERVALON_START_X_SERVER(server, 400, 300);
  XClient client = XClient::open(server.name());
  auto inj = injector_on(server.name());
  ASSERT_TRUE(inj->key("ShiftLeft", true));
  ASSERT_TRUE(inj->key("KeyA", true));
  ASSERT_TRUE(inj->key("KeyA", false));
  // Releasing a key that is not down reaches nobody; ShiftLeft is still down afterwards.
  ASSERT_TRUE(inj->key("ShiftRight", false));
  ASSERT_TRUE(inj->key("ShiftLeft", false));
  ASSERT_TRUE(inj->key("Digit7", true));
  ASSERT_TRUE(inj->key("Digit7", false));
  ASSERT_TRUE(inj->key("NoSuchKey", true));  // ignored
  // The three releases are KeyA, ShiftLeft and Digit7. ShiftRight was never down and NoSuchKey has
  // no key, so neither adds an event.
  ASSERT_TRUE(client.wait_for([](const auto& es) { return XClient::count(es, KeyRelease) >= 3; }));
  // Leaves time for an unwanted extra press to arrive, which the exact count below would then
  // catch.
  client.settle();
  auto keys = of_type(client.events, {KeyPress});
  ASSERT_EQ(keys.size(), 3u);
  // Index 0 asks for the unshifted symbol of the key whatever its state, so the A key gives XK_a
  // here even with Shift down. XLookupString below does apply the state and gives "A".
  EXPECT_EQ(XLookupKeysym(&keys[0].xkey, 0), static_cast<KeySym>(XK_Shift_L));
  EXPECT_EQ(XLookupKeysym(&keys[1].xkey, 0), static_cast<KeySym>(XK_a));
  EXPECT_TRUE(keys[1].xkey.state & ShiftMask);
  char text[8] = {};
  // The return value is the number of bytes written. XLookupString adds no terminator, so the
  // zeroed buffer is what ends the string for the comparison.
  EXPECT_EQ(XLookupString(&keys[1].xkey, text, sizeof text, nullptr, nullptr), 1);
  EXPECT_STREQ(text, "A");
  EXPECT_EQ(XLookupKeysym(&keys[2].xkey, 0), static_cast<KeySym>(XK_7));
  EXPECT_FALSE(keys[2].xkey.state & ShiftMask);
}

TEST(X11Injection, TextIsTypedWhateverTheKeyboardLayout) {
  TERVALON_START_X_SERVER(server, 400, 300);
  XClient client = XClient::open(server.name());
  auto inj = injector_on(server.name());
  ASSERT_TRUE(inj->type_text("aZ\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\nb a"));
  const std::size_t n = 9;  // a Z é € 😀 Enter b space a
  // The keysym each press gives with its state (Z is Shift and z on a US layout).
  const auto typed_keysyms = [](const std::vector<XEvent>& es) {
    std::vector<KeySym> typed;
    for (auto e : es) {
      if (e.type != KeyPress) continue;
      KeySym sym = NoSymbol;
      char buf[16];
      // The symbol comes from the keyboard map Xlib holds now, not from the one at the time of the
      // press, so a key bound anew since then would read as its new symbol.
      XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
      // Typing Z also presses Shift, and that press must not count as a character.
      if (!IsModifierKey(sym)) typed.push_back(sym);
    }
    return typed;
  };
  ASSERT_TRUE(client.wait_for([&](const auto& es) { return typed_keysyms(es).size() == n; }));
  client.settle();
  std::vector<KeySym> typed = typed_keysyms(client.events);
  // Latin-1 characters have their own code as keysym, so é is 0xe9. Others are 0x1000000 plus the
  // code point: U+20AC gives 0x10020ac and U+1F600 gives 0x101f600.
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_a, XK_Z, 0xe9, 0x10020ac, 0x101f600, XK_Return, XK_b,
                                        XK_space, XK_a}));
  // The keys bound for typing are unbound again when the injector goes.
  inj.reset();
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(client.c.get(), &min, &max);
  // Asks the server for the map as it stands. The reply holds `per` symbols for each keycode from
  // min to max, both included, hence the + 1.
  KeySym* map = XGetKeyboardMapping(client.c.get(), static_cast<KeyCode>(min), max - min + 1, &per);
  ASSERT_NE(map, nullptr);
  std::vector<KeySym> all(map, map + (max - min + 1) * per);
  XFree(map);
  EXPECT_EQ(std::ranges::count(all, KeySym{0x101f600}), 0);
  EXPECT_EQ(std::ranges::count(all, KeySym{0x10020ac}), 0);
  // Shows that the map was really read: in an empty one the two counts above would be 0 as well.
  EXPECT_GT(std::ranges::count(all, KeySym{XK_a}), 0);
}

TEST(X11Injection, HeldModifiersDoNotApplyToTypedText) {
  TERVALON_START_X_SERVER(server, 400, 300);
  XClient client = XClient::open(server.name());
  auto inj = injector_on(server.name());
  ASSERT_TRUE(inj->key("ControlLeft", true));
  ASSERT_TRUE(inj->key("ShiftLeft", true));
  ASSERT_TRUE(inj->type_text("ab"));
  ASSERT_TRUE(inj->key("KeyC", true));  // a shortcut again: the modifiers are back
  ASSERT_TRUE(inj->key("KeyC", false));
  ASSERT_TRUE(inj->type_text("d"));
  ASSERT_TRUE(inj->key("ShiftLeft", false));  // released while let go for typing
  ASSERT_TRUE(inj->key("KeyE", true));
  ASSERT_TRUE(inj->key("KeyE", false));
  ASSERT_TRUE(inj->key("ControlLeft", false));
  // Waits for the release of E, the last key before Control is let go. XLookupKeysym takes a
  // pointer to non-const, hence the cast.
  ASSERT_TRUE(client.wait_for([](const auto& es) {
    for (const auto& e : es) {
      if (e.type == KeyRelease && XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0) == XK_e) {
        return true;
      }
    }
    return false;
  }));
  // The release of ControlLeft comes after that of E and must also be through before the keymap is
  // read below.
  client.settle();
  std::map<KeySym, unsigned> state;
  for (auto& e : of_type(client.events, {KeyPress})) {
    // Filed under the unshifted symbol, so C is found as XK_c although Shift was held. The mask
    // drops other state bits, such as locks and buttons.
    state[XLookupKeysym(&e.xkey, 0)] = e.xkey.state & (ShiftMask | ControlMask);
  }
  EXPECT_EQ(state[XK_a], 0u);
  EXPECT_EQ(state[XK_b], 0u);
  EXPECT_EQ(state[XK_c], static_cast<unsigned>(ShiftMask | ControlMask));
  EXPECT_EQ(state[XK_d], 0u);
  // Shift was released after "d" was typed, so only Control may come back for E.
  EXPECT_EQ(state[XK_e], static_cast<unsigned>(ControlMask));
  char keys[32];
  // Fills 32 bytes with one bit for each of the 256 keycodes, so all zeros means that no key is
  // down.
  XQueryKeymap(client.c.get(), keys);
  for (char k : keys) EXPECT_EQ(k, 0);
}

TEST(X11Injection, DroppingTheInjectorReleasesWhatIsHeld) {
  TERVALON_START_X_SERVER(server, 400, 300);
  XClient client = XClient::open(server.name());
  auto inj = injector_on(server.name());
  ASSERT_TRUE(inj->move_to(50, 50));
  ASSERT_TRUE(inj->key("ControlLeft", true));
  ASSERT_TRUE(inj->key("KeyC", true));
  ASSERT_TRUE(inj->button(2, true));
  // The button was pressed last, so its press shows that both key presses have arrived too, and
  // clearing the list leaves only what reset() causes.
  ASSERT_TRUE(client.wait_for([](const auto& es) { return XClient::count(es, ButtonPress) == 1; }));
  client.events.clear();
  inj.reset();
  ASSERT_TRUE(client.wait_for([](const auto& es) {
    return XClient::count(es, ButtonRelease) == 1 && XClient::count(es, KeyRelease) == 2;
  }));
  auto released = of_type(client.events, {ButtonRelease, KeyRelease});
  ASSERT_EQ(released.size(), 3u);
  // The expected order is the button first, then the keys with the last pressed first: C before
  // Control, so C never stands without its modifier.
  EXPECT_EQ(released[0].type, ButtonRelease);
  EXPECT_EQ(released[0].xbutton.button, 3u);
  EXPECT_EQ(XLookupKeysym(&released[1].xkey, 0), static_cast<KeySym>(XK_c));
  EXPECT_EQ(XLookupKeysym(&released[2].xkey, 0), static_cast<KeySym>(XK_Control_L));
  // Nothing stays down on the server.
  char keys[32];
  XQueryKeymap(client.c.get(), keys);
  for (char k : keys) EXPECT_EQ(k, 0);
}

TEST(X11Injection, LostServerIsAnErrorNotACrash) {
  TERVALON_START_X_SERVER(server, 400, 300);
  auto inj = injector_on(server.name());
  server.kill();
  std::expected<void, InputError> r;
  // A write to a dead connection may fail only on a later call, so up to five moves are tried. A
  // default r counts as success, which lets the loop start, and the first error ends it.
  for (int i = 0; i < 5 && r; ++i) r = inj->move_to(i, i);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the X server connection was lost");
}

TEST(X11Injection, PermissionIsGranted) {
  EXPECT_TRUE(permission_granted());
  EXPECT_TRUE(ensure_permission());
}

}  // namespace
}  // namespace tervalon::input
