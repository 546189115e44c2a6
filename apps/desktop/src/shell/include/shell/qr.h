#pragma once

#include <string>
#include <string_view>

#include "tervalon/base/error.h"

namespace tervalon::desktop::shell {

// `text` as a QR code (error correction M, the smallest version that holds it) drawn as an SVG
// document: a quiet zone of 4 modules, square modules of ceil(200 / (n + 8)) pixels, so the
// picture is at least 200 pixels wide. The error is the encoder's.
Result<std::string> qr_svg(std::string_view text);

}  // namespace tervalon::desktop::shell
