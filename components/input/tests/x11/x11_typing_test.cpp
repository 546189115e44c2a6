#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "private_server.h"
#include "tervalon/input/injector.h"
#include "tervalon/input/system.h"
#include "tervalon/x11/connection.h"

namespace tervalon::input {
namespace {

using namespace std::chrono_literals;

// An application that reads each key event as it arrives and looks its keysym up at once, with
// the keyboard map of that moment, as toolkits do. Runs on a thread of its own.
class TypingReader {
 public:
  explicit TypingReader(const std::string& display) {
    auto c = tervalon::x11::Connection::open(display);
    if (!c) throw std::runtime_error(c.error().to_string());
    c_.emplace(std::move(*c));
    Display* d = c_->get();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask;
    window_ = XCreateWindow(d, c_->root(), 0, 0, 200, 200, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, window_);
    XSync(d, False);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
    thread_ = std::thread([this] { run(); });
  }

  ~TypingReader() {
    stop_ = true;
    thread_.join();
  }

  // Waits until `n` characters arrived or the time is up, then a moment more (anything beyond
  // n is an error too); what arrived, as UTF-32.
  std::u32string wait_for(std::size_t n, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu_);
    return text_;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return text_.size();
  }

  // Waits up to 2 s for the Caps Lock state to be `on`.
  bool caps_lock_becomes(bool on) {
    for (int i = 0; i < 6000; ++i) {
      if (((locked_mods() & LockMask) != 0) == on) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

  // The reader's own connection, for the locks the tests set. Only while the reader is idle.
  unsigned locked_mods() {
    std::lock_guard lock(mu_);
    XkbStateRec s{};
    XkbGetState(c_->get(), XkbUseCoreKbd, &s);
    return s.locked_mods;
  }
  void lock_caps(bool on) {
    std::lock_guard lock(mu_);
    XkbLockModifiers(c_->get(), XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    XSync(c_->get(), False);
  }

 private:
  static char32_t to_char(KeySym sym) {
    if (sym == XK_Return) return U'\n';
    if (sym == XK_Tab) return U'\t';
    if (sym < 0x100) return static_cast<char32_t>(sym);
    if ((sym & 0xff000000) == 0x01000000) return static_cast<char32_t>(sym & 0xffffff);
    return U'?';
  }

  void run() {
    Display* d = c_->get();
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        while (XPending(d) > 0) {
          XEvent e;
          XNextEvent(d, &e);
          if (e.type == MappingNotify) {
            XRefreshKeyboardMapping(&e.xmapping);
          } else if (e.type == KeyPress) {
            KeySym sym = NoSymbol;
            char buf[16];
            XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
            if (!IsModifierKey(sym)) text_.push_back(to_char(sym));
          }
        }
      }
      ::poll(&p, 1, 5);
    }
  }

  std::optional<tervalon::x11::Connection> c_;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::u32string text_;
};

std::u32string utf32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string printable_ascii() {
  std::string s;
  for (char c = 0x20; c < 0x7f; ++c) s.push_back(c);
  return s;
}

// More distinct characters outside the layout than there are spare keys, so spare keys are
// bound again and again while the reader is still catching up.
std::string many_scripts() {
  std::string s = "Ωμέγα Привет мир 你好世界 שלום مرحبا 😀 ñandú ";
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(X11Typing, TextArrivesExactlyAtAReaderThatReadsAsEventsArrive) {
  TERVALON_START_X_SERVER(server, 400, 300);
  TypingReader reader(server.name());
  auto poster = x11_poster(server.name());
  ASSERT_TRUE(poster) << poster.error().to_string();
  PostingInjector inj(std::move(*poster));

  struct Case {
    const char* what;
    std::string typed;
    std::u32string arrives;
    bool caps_lock = false;
  };
  const std::string ascii = printable_ascii();
  const std::string pangram = "the quick brown fox jumps over the lazy dog 0123456789";
  const std::vector<Case> cases = {
      {"every printable ASCII character", ascii, utf32(ascii)},
      {"a pangram with digits", pangram, utf32(pangram)},
      {"several scripts", many_scripts(), utf32(many_scripts())},
      {"Caps Lock on at the host", "abc Hello", U"abc Hello", true},
      {"CR LF is one Enter, a lone CR is one too", "a\r\nb\rc\n", U"a\nb\nc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reader.clear();
    reader.lock_caps(c.caps_lock);
    ASSERT_TRUE(inj.type_text(c.typed));
    EXPECT_EQ(reader.wait_for(c.arrives.size()), c.arrives);
    // Anything the host had locked is locked again once other input comes.
    ASSERT_TRUE(inj.move_to(1, 1));
    EXPECT_TRUE(reader.caps_lock_becomes(c.caps_lock));
  }
  reader.lock_caps(false);
}

}  // namespace
}  // namespace tervalon::input
