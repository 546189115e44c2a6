#pragma once

// The web frontend compiled into the program: each file Brotli-compressed, served decompressed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervalon::desktop {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::string_view mime;
  const std::uint8_t* compressed;
  std::size_t compressed_size;
  std::size_t size;  // decompressed
};

using AssetTable = std::span<const EmbeddedFile>;

// The page built into this program (generated at build time from the frontend's dist folder).
AssetTable program_assets();

struct Asset {
  std::string body;
  std::string_view mime;
};

// The decompressed file under `path` ("/" means "/index.html"); nothing for an unknown path.
std::optional<Asset> find_asset(AssetTable table, std::string_view path);

}  // namespace tervalon::desktop
