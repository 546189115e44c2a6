// Connection-ID steering among the endpoints that share one address: every loop of every count
// has first bytes of its own, never 'V', found without retrying.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "tervalon/transport/quic.h"

namespace tervalon::transport {
namespace {

TEST(Steering, EveryLoopOfEveryCountHasItsOwnFirstBytes) {
  const std::uint32_t far_picks[] = {255u, 256u, 1000u, 0x7fffffffu, 0xfffffffeu, 0xffffffffu};
  for (unsigned count = 1; count <= 255; ++count) {
    std::array<int, 256> owner;
    owner.fill(-1);
    for (unsigned index = 0; index < count; ++index) {
      auto check = [&](std::uint32_t pick) {
        const std::uint8_t first = steered_first_byte(index, count, pick);
        ASSERT_NE(first, 'V') << "loop " << index << " of " << count << ", pick " << pick;
        ASSERT_EQ(steered_socket(first, count), index) << "loop " << index << " of " << count;
        ASSERT_TRUE(owner[first] == -1 || owner[first] == static_cast<int>(index));
        owner[first] = static_cast<int>(index);
      };
      // A loop has at most 255 candidates, so picks 0 to 254 reach all of them.
      for (std::uint32_t pick = 0; pick < 255; ++pick) check(pick);
      for (std::uint32_t pick : far_picks) check(pick);
    }
    // Every value but 'V' belongs to some loop, and every loop has one.
    std::vector<int> per_loop(count, 0);
    for (int first = 0; first < 256; ++first) {
      ASSERT_LT(steered_socket(static_cast<std::uint8_t>(first), count), count);
      if (first == 'V') {
        EXPECT_EQ(owner[first], -1);
        continue;
      }
      ASSERT_NE(owner[first], -1) << "byte " << first << " of " << count << " loops is issued by none";
      ++per_loop[owner[first]];
    }
    for (unsigned index = 0; index < count; ++index) EXPECT_GE(per_loop[index], 1) << index;
  }
}

}  // namespace
}  // namespace tervalon::transport
