// What one clipboard poll costs for a large image, against the work it avoids: hashing every
// byte, and the PNG encode and decode that happen only when content changes hands.
#include <chrono>
#include <cstdio>
#include <functional>

#include "tervalon/clipboard/content.h"
#include "tervalon/clipboard/image.h"
#include "tervalon/base/siphash.h"

using namespace tervalon::clipboard;
using tervalon::hash::siphash13;

static double millis(const std::function<void()>& f, int runs) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
  return d.count() / runs;
}

int main() {
  // A 3840 × 2160 screenshot-like image: flat areas with some detail.
  RgbaImage img{3840, 2160, std::vector<std::uint8_t>(3840ull * 2160 * 4)};
  for (std::size_t y = 0; y < img.height; ++y) {
    for (std::size_t x = 0; x < img.width; ++x) {
      std::uint8_t* p = &img.rgba[(y * img.width + x) * 4];
      bool detail = (y / 40) % 3 == 0 && (x / 8) % 5 != 0;
      p[0] = detail ? std::uint8_t(x ^ y) : 240;
      p[1] = detail ? std::uint8_t(x * 3) : 240;
      p[2] = 245;
      p[3] = 255;
    }
  }
  volatile std::uint64_t sink = 0;
  double sampled = millis([&] { sink = sampled_fingerprint(img); }, 50);
  double full = millis([&] { sink = siphash13(img.rgba); }, 5);
  std::vector<std::uint8_t> png;
  double encode = millis([&] { png = encode_png(img).value(); }, 2);
  double decode = millis([&] { sink = decode_png(png).value().rgba.size(); }, 3);
  std::printf("image 3840x2160 RGBA (%.1f MiB), PNG %.2f MiB\n", img.rgba.size() / 1048576.0,
              png.size() / 1048576.0);
  std::printf("sampled fingerprint (every 97th byte): %8.2f ms per poll\n", sampled);
  std::printf("full SipHash-1-3 (baseline):           %8.2f ms\n", full);
  std::printf("PNG encode:                            %8.2f ms\n", encode);
  std::printf("PNG decode:                            %8.2f ms\n", decode);
  return 0;
}
