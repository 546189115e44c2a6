#include "tervalon/input/input.h"

namespace tervalon::input {

Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::string_view InputError::message() const {
  switch (kind_) {
    case Kind::PermissionDenied:
      return "accessibility permission is not granted";
    case Kind::Unsupported:
      return "input injection is not supported on this platform";
    case Kind::Other:
      break;
  }
  return text_;
}

}  // namespace tervalon::input
