#pragma once

#include <memory>
#include <string>

#include "tervalon/x11/xlib.h"

#include "tervalon/base/error.h"

namespace tervalon::x11 {

// One Xlib connection. Xlib's defaults end the process on a protocol error or when the server
// goes away; here a protocol error is recorded for the caller to take, and a lost server sets a
// flag, so a device layer can report both as errors. Used by one thread at a time.
class Connection {
 public:
  // `name` is an X display name; empty means $DISPLAY.
  static Result<Connection> open(const std::string& name = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Display* get() const;
  Window root() const;
  int screen() const;

  // The server went away; every further request is void.
  bool lost() const;

  // Round trip, then the first protocol error since the last take (0 when none).
  int sync_errors();
  int take_error();
  std::string error_text(int code) const;

  Atom atom(const char* name) const;

  struct State;  // shared with the process-wide error handlers

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The connection's protocol error as an Error, "{what}: {X error text}".
Error x_error(const Connection& c, int code, const std::string& what);

}  // namespace tervalon::x11
