#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tervalon/base/error.h"
#include "tervalon/clipboard/content.h"
#include "tervalon/clipboard/pasteboard.h"

namespace tervalon::clipboard {

// The open clipboard. Owned and used by one thread.
class Clipboard {
 public:
  explicit Clipboard(std::unique_ptr<Pasteboard> pasteboard);

  // Files win over an image, an image over text; none when nothing usable is there. A failed
  // read counts as nothing of that kind.
  std::optional<Snapshot> snapshot();

  // Writes the content and returns the fingerprint the next snapshot will report.
  // Errors: "bad image", "bad image size", or the platform's text.
  Result<std::uint64_t> set(const ClipContent& content);

 private:
  std::unique_ptr<Pasteboard> pasteboard_;
};

}  // namespace tervalon::clipboard
