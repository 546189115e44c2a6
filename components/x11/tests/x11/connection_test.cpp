#include <gtest/gtest.h>

#include "tervalon/x11/xlib.h"

#include "private_server.h"
#include "tervalon/x11/connection.h"

namespace tervalon::x11 {
namespace {

TEST(X11Connection, ProtocolErrorsAreRecordedNotFatal) {
  TERVALON_START_X_SERVER(server);
  auto c = Connection::open(server.name());
  ASSERT_TRUE(c) << c.error().to_string();
  // A window that does not exist: Xlib's default handler would end the process.
  XMapWindow(c->get(), 0x7fffff);
  int code = c->sync_errors();
  EXPECT_EQ(code, BadWindow);
  EXPECT_EQ(c->sync_errors(), 0);
  EXPECT_FALSE(c->lost());
}

TEST(X11Connection, LostServerIsAFlagNotAnExit) {
  TERVALON_START_X_SERVER(server);
  auto c = Connection::open(server.name());
  ASSERT_TRUE(c) << c.error().to_string();
  server.kill();
  XNoOp(c->get());
  c->sync_errors();
  EXPECT_TRUE(c->lost());
  // Further requests are void rather than fatal.
  c->sync_errors();
  XWindowAttributes attrs;
  XGetWindowAttributes(c->get(), c->root(), &attrs);
  EXPECT_TRUE(c->lost());
}

int toolkit_errors = 0;

TEST(X11Connection, ALaterToolkitHandlerStaysInTheChain) {
  TERVALON_START_X_SERVER(server);
  auto first = Connection::open(server.name());
  ASSERT_TRUE(first);
  // A toolkit opens its own display afterwards and sets its own handler, as GDK does.
  XSetErrorHandler([](Display*, XErrorEvent*) -> int {
    ++toolkit_errors;
    return 0;
  });
  Display* toolkit = XOpenDisplay(server.name().c_str());
  ASSERT_NE(toolkit, nullptr);
  auto second = Connection::open(server.name());
  ASSERT_TRUE(second);
  XMapWindow(second->get(), 0x7fffff);
  EXPECT_EQ(second->sync_errors(), BadWindow);
  XMapWindow(first->get(), 0x7fffff);
  EXPECT_EQ(first->sync_errors(), BadWindow);
  XMapWindow(toolkit, 0x7fffff);
  XSync(toolkit, False);
  EXPECT_EQ(toolkit_errors, 1);
  XCloseDisplay(toolkit);
}

TEST(X11Connection, MissingDisplayIsAnError) {
  auto c = Connection::open(":9999");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "cannot open the X display :9999");
}

}  // namespace
}  // namespace tervalon::x11
