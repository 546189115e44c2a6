#pragma once

#include <string>
#include <string_view>

namespace tervalon::desktop::shell {

bool is_valid_utf8(std::string_view text);
// The text without Unicode white space at either end; invalid UTF-8 is left as it is.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tervalon::desktop::shell
