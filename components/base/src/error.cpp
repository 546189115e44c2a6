/*
 * Walks an error's chain of causes, to join the messages as "outer: inner" or to look for a kind.
 */
#include "tervalon/base/error.h"

#include <cstring>

namespace tervalon {

std::string Error::to_string() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

// Kinds match by address, so an equal copy does not count.
bool Error::has_kind(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause())
    if (e->kind_ == &kind) return true;
  return false;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace tervalon
