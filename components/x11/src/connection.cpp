#include "tervalon/x11/connection.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace tervalon::x11 {

struct Connection::State {
  Display* display = nullptr;
  std::atomic<bool> lost{false};
  int first_error = 0;  // written by the error handler on the thread that uses the connection
};

namespace {

// Xlib's handlers are process-wide; ours records errors of our own connections and hands every
// other connection's errors to whatever handler was there before.
std::mutex registry_mutex;
std::unordered_map<Display*, Connection::State*>& registry() {
  static std::unordered_map<Display*, Connection::State*> map;
  return map;
}
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

Connection::State* lookup(Display* d) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(d);
  return it == registry().end() ? nullptr : it->second;
}

int on_error(Display* d, XErrorEvent* e) {
  if (auto* s = lookup(d)) {
    if (s->first_error == 0) s->first_error = e->error_code;
    return 0;
  }
  return previous_error_handler ? previous_error_handler(d, e) : 0;
}

int on_io_error(Display* d) {
  if (auto* s = lookup(d)) {
    s->lost = true;
    return 0;  // our exit handler runs next and keeps the process alive
  }
  return previous_io_handler ? previous_io_handler(d) : 0;
}

void on_io_exit(Display*, void* data) { static_cast<Connection::State*>(data)->lost = true; }

// Installed again at every open: a toolkit that set its own handlers since (GDK does when it
// opens its display) stays in the chain behind ours instead of taking our errors.
void install_handlers() {
  std::lock_guard lock(registry_mutex);
  XErrorHandler e = XSetErrorHandler(on_error);
  if (e != on_error) previous_error_handler = e;
  XIOErrorHandler io = XSetIOErrorHandler(on_io_error);
  if (io != on_io_error) previous_io_handler = io;
}

}  // namespace

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Connection gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() {
  if (!state_) return;
  // Still registered while closing: closing a connection to a dead server raises one more I/O
  // error, which must reach our handler, not Xlib's default that ends the process.
  XCloseDisplay(state_->display);
  std::lock_guard lock(registry_mutex);
  registry().erase(state_->display);
}

Result<Connection> Connection::open(const std::string& name) {
  install_handlers();
  const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  if (!shown || !*shown) return fail("no X display: DISPLAY is not set");
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return fail("cannot open the X display {}", shown);
  auto state = std::make_unique<State>();
  state->display = d;
  {
    std::lock_guard lock(registry_mutex);
    registry()[d] = state.get();
  }
  XSetIOErrorExitHandler(d, on_io_exit, state.get());
  return Connection(std::move(state));
}

Display* Connection::get() const { return state_->display; }
Window Connection::root() const { return DefaultRootWindow(state_->display); }
int Connection::screen() const { return DefaultScreen(state_->display); }
bool Connection::lost() const { return state_->lost.load(); }

int Connection::sync_errors() {
  if (!lost()) XSync(state_->display, False);
  return take_error();
}

int Connection::take_error() { return std::exchange(state_->first_error, 0); }

std::string Connection::error_text(int code) const {
  char text[256] = {};
  XGetErrorText(state_->display, code, text, sizeof text);
  return text;
}

Atom Connection::atom(const char* name) const { return XInternAtom(state_->display, name, False); }

Error x_error(const Connection& c, int code, const std::string& what) {
  return Error(fmt::format("{}: {}", what, c.error_text(code)));
}

}  // namespace tervalon::x11
