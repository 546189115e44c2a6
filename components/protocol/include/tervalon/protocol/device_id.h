#pragma once

#include <string>
#include <string_view>

namespace tervalon::protocol {

// A device ID as people read it: its ASCII digits in groups of three ("123 456 789"); any other
// character is left out.
std::string format_device_id(std::string_view text);

}  // namespace tervalon::protocol
