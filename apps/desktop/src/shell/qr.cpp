/*
 * Encodes text with libqrencode and draws the dark modules as one SVG path over a white square.
 */
#include "shell/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tervalon::desktop::shell {

Result<std::string> qr_svg(std::string_view text) {
  const std::string input(text);
  // Cleared so that a failure which sets no errno is not reported with a stale one.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!code) {
    const int err = errno;
    if (err == ERANGE) return fail("the text is too long for a QR code");
    return fail("QR encoding failed: {}", err != 0 ? std::strerror(err) : "unknown error");
  }
  const int n = code->width;
  const int quiet = 4;
  // Division rounded up. A code 21 modules wide spans 29 with its quiet zone: (200 + 28) / 29 = 7
  // pixels each, 203 in all.
  const int s = std::max(1, (200 + (n + 2 * quiet) - 1) / (n + 2 * quiet));
  const int size = (n + 2 * quiet) * s;

  std::string path;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // The lowest bit of a module's byte marks it dark; the other bits do not matter for drawing.
      if ((code->data[y * n + x] & 1) == 0) continue;
      path += fmt::format("M{} {}h{}v{}h-{}z", (x + quiet) * s, (y + quiet) * s, s, s, s);
    }
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#000000\" d=\"{1}\"/></svg>\n",
      size, path);
}

}  // namespace tervalon::desktop::shell
