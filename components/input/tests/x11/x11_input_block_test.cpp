/*
 * Checks that a block keeps the local keyboard and mouse away from applications while injected
 * input still passes. LocalUser sends through the server's own devices and inject_key through the
 * XTest ones, and the XClient window shows which of them got through. The block lasts as long as
 * the object that block_local_input returns, so the tests end it by leaving a scope or by killing
 * the process that holds it.
 */
#include <gtest/gtest.h>

#include "x_client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "private_server.h"
#include "tervalon/input/actions.h"
#include "tervalon/input/system.h"

namespace tervalon::input::actions {
namespace {

using input::testing::XClient;
using namespace std::chrono_literals;

// Plays the person at the computer: events from the server's own (non-XTest) devices, which is
// what a physical keyboard and mouse produce. XTest can send on a named slave device.
struct LocalUser {
  tervalon::x11::Connection c;
  XDevice* keyboard = nullptr;
  XDevice* mouse = nullptr;

  explicit LocalUser(tervalon::x11::Connection conn) : c(std::move(conn)) {}

  // Throws when either device is missing. A device that was already opened is then closed by the
  // destructor of u.
  static LocalUser open(const std::string& display) {
    auto c = tervalon::x11::Connection::open(display);
    if (!c) throw std::runtime_error(c.error().to_string());
    LocalUser u(std::move(*c));
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(u.c.get(), XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      std::string name = devices[i].name;
      // Input from the XTest devices counts as injected, so taking one of them would make this
      // user look like the injector.
      if (name.find("XTEST") != std::string::npos) continue;
      // A grabbed slave shows as floating, so tell keyboards from mice by their classes.
      const int use = devices[i].use;
      // Passes over the master devices, which only combine the input of the slaves attached to
      // them.
      if (use != XISlaveKeyboard && use != XISlavePointer && use != XIFloatingSlave) continue;
      bool keys = false, buttons = false;
      for (int k = 0; k < devices[i].num_classes; ++k) {
        keys |= devices[i].classes[k]->type == XIKeyClass;
        buttons |= devices[i].classes[k]->type == XIButtonClass;
      }
      // The first match wins. A device with both keys and buttons becomes the keyboard while none
      // is chosen, and can serve as the mouse after that.
      if (keys && !u.keyboard) {
        u.keyboard = XOpenDevice(u.c.get(), static_cast<XID>(devices[i].deviceid));
      } else if (buttons && !u.mouse) {
        u.mouse = XOpenDevice(u.c.get(), static_cast<XID>(devices[i].deviceid));
      }
    }
    XIFreeDeviceInfo(devices);
    if (!u.keyboard || !u.mouse) throw std::runtime_error("the server has no local devices");
    return u;
  }
  ~LocalUser() {
    if (keyboard) XCloseDevice(c.get(), keyboard);
    if (mouse) XCloseDevice(c.get(), mouse);
  }
  // Nulls the source's pointers so that its destructor closes nothing. Declaring this constructor
  // also rules out copies, so each device has one owner.
  LocalUser(LocalUser&& o) noexcept
      : c(std::move(o.c)), keyboard(std::exchange(o.keyboard, nullptr)),
        mouse(std::exchange(o.mouse, nullptr)) {}

  void key(unsigned keycode) {
    XTestFakeDeviceKeyEvent(c.get(), keyboard, keycode, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceKeyEvent(c.get(), keyboard, keycode, False, nullptr, 0, CurrentTime);
    // Returns once the server has handled both events, so whatever the test does next comes after
    // them.
    XSync(c.get(), False);
  }
  void click(unsigned button) {
    XTestFakeDeviceButtonEvent(c.get(), mouse, button, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceButtonEvent(c.get(), mouse, button, False, nullptr, 0, CurrentTime);
    XSync(c.get(), False);
  }
};

// What our injector does: plain XTest, through the XTest devices.
void inject_key(XClient& via, unsigned keycode) {
  XTestFakeKeyEvent(via.c.get(), keycode, True, CurrentTime);
  XTestFakeKeyEvent(via.c.get(), keycode, False, CurrentTime);
  // False keeps the events already queued on this connection. True would discard them, and they
  // are what the test is about to read.
  XSync(via.c.get(), False);
}

std::vector<unsigned> pressed_keycodes(const XClient& client) {
  std::vector<unsigned> out;
  for (const auto& e : client.events) {
    if (e.type == KeyPress) out.push_back(e.xkey.keycode);
  }
  return out;
}

// Raw keycodes, compared with xkey.keycode directly, so the keyboard map plays no part.
constexpr unsigned kA = 38, kB = 56, kEscape = 9;

TEST(X11InputBlock, SwallowsLocalInputAndLetsInjectedInputThrough) {
  TERVALON_START_X_SERVER(server, 400, 300);
  XClient client = XClient::open(server.name());
  LocalUser user = LocalUser::open(server.name());

  // Shows first that local input does reach the window. Without this, silence under the block
  // would prove nothing.
  user.key(kA);
  ASSERT_TRUE(client.wait_for([](const auto& es) { return XClient::count(es, KeyPress) == 1; }));
  client.events.clear();

  {
    auto block = block_local_input([] {}, x11_tap(server.name()));
    ASSERT_TRUE(block) << block.error().to_string();
    user.key(kA);
    user.click(1);
    inject_key(client, kB);
    XTestFakeButtonEvent(client.c.get(), 3, True, CurrentTime);
    XTestFakeButtonEvent(client.c.get(), 3, False, CurrentTime);
    XSync(client.c.get(), False);
    // The injected button release is sent last, so the events sent before it have had their turn
    // by then.
    ASSERT_TRUE(client.wait_for([](const auto& es) { return XClient::count(es, ButtonRelease) == 1; }));
    client.settle();
    EXPECT_EQ(pressed_keycodes(client), (std::vector<unsigned>{kB}));
    // One press is the injected button 3. The local click would make it two.
    ASSERT_EQ(XClient::count(client.events, ButtonPress), 1u);
    client.events.clear();
  }

  // Dropped: local input flows again.
  user.key(kA);
  user.click(1);
  ASSERT_TRUE(client.wait_for([](const auto& es) {
    return XClient::count(es, KeyPress) == 1 && XClient::count(es, ButtonPress) == 1;
  }));
  EXPECT_EQ(pressed_keycodes(client), (std::vector<unsigned>{kA}));
}

TEST(X11InputBlock, ThreeLocalEscapesRunTheWayOutOnce) {
  TERVALON_START_X_SERVER(server, 400, 300);
  XClient client = XClient::open(server.name());
  LocalUser user = LocalUser::open(server.name());
  // The test thread only sleeps and polls, so the callback runs on another thread. Declared before
  // the block, the counter also outlives it.
  std::atomic<int> escapes{0};
  auto block = block_local_input([&] { ++escapes; }, x11_tap(server.name()));
  ASSERT_TRUE(block) << block.error().to_string();
  // Injected Escapes do not count.
  for (int i = 0; i < 3; ++i) inject_key(client, kEscape);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(escapes.load(), 0);
  // Five rather than three: the third runs the callback, and the two after it must not run it
  // again.
  for (int i = 0; i < 5; ++i) user.key(kEscape);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (escapes.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Room for a wrong second one to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(escapes.load(), 1);
  // Only the three injected Escapes may show up here. The round parentheses below make a vector of
  // three equal values, where braces would make the list 3, 9.
  client.settle();
  // The local Escapes were swallowed even though they ended the block's purpose.
  EXPECT_EQ(pressed_keycodes(client), (std::vector<unsigned>(3, kEscape)));
}

TEST(X11InputBlock, TheBlockEndsWithItsProcess) {
  TERVALON_START_X_SERVER(server, 400, 300);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Forked before this process opens its own X connections, since two processes must not share
  // one.
  auto child = tervalon::testing::ChildProcess::fork([&] {
    auto block = block_local_input([] {}, x11_tap(server.name()));
    char ok = block ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    // The child never drops the block itself, so only the end of the process can lift it.
    for (;;) pause();
  });
  // With this write end closed, read returns 0 instead of hanging if the child dies before it
  // reports.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 1);

  XClient client = XClient::open(server.name());
  LocalUser user = LocalUser::open(server.name());
  user.key(kA);
  // Nothing is expected, so there is no event to wait for and the time has to run out.
  client.settle(300ms);
  EXPECT_TRUE(pressed_keycodes(client).empty());

  child.kill();
  user.key(kA);
  ASSERT_TRUE(client.wait_for([](const auto& es) { return XClient::count(es, KeyPress) == 1; }));
  EXPECT_EQ(pressed_keycodes(client), (std::vector<unsigned>{kA}));
}

TEST(X11InputBlock, NoServerIsAClearError) {
  // The expected text holds both parts: what could not be done, and the cause with the display
  // name.
  auto block = block_local_input([] {}, x11_tap(":9998"));
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().to_string(),
            "the keyboard and mouse could not be blocked: cannot open the X display :9998");
}

}  // namespace
}  // namespace tervalon::input::actions
