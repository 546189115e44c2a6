/*
 * Supplies a Clock based on std::chrono::steady_clock, which wall-clock changes do not move.
 */
#include "tervalon/input/input.h"

namespace tervalon::input {

Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace tervalon::input
