#pragma once

#include <string_view>

namespace tervalon::thread {

// Names the calling thread. Linux keeps 15 bytes of a name, so the OS gets the longest prefix
// that fits (on a UTF-8 boundary); logs carry the full name.
void set_name(std::string_view full_name);

}  // namespace tervalon::thread
