#pragma once

// What the program says about itself.

#include <string_view>

namespace tervalon::desktop::product {

inline constexpr std::string_view name = "Tervalon";
inline constexpr std::string_view version = "0.6.0";
inline constexpr std::string_view identifier = "org.tervalon.desktop";
inline constexpr std::string_view program = "tervalon-desktop";

}  // namespace tervalon::desktop::product
