#include "ui_host/assets.h"

#include <brotli/decode.h>

namespace tervalon::desktop {

std::optional<Asset> find_asset(AssetTable table, std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& f : table) {
    if (f.path != path) continue;
    Asset a{std::string(f.size, '\0'), f.mime};
    std::size_t out = f.size;
    auto r = BrotliDecoderDecompress(f.compressed_size, f.compressed, &out,
                                     reinterpret_cast<std::uint8_t*>(a.body.data()));
    // The table is built by our own tool; a file that does not decode is a broken build.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || out != f.size) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

}  // namespace tervalon::desktop
