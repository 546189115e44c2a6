#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tervalon::desktop::shell {

// The computer's name from the system's host name and the COMPUTERNAME variable: the host name
// with white space around it and every trailing ".local" removed, unless that leaves nothing;
// then COMPUTERNAME as it is (even empty); then "Tervalon". A source that is not valid UTF-8
// counts as absent.
std::string computer_name_from(std::optional<std::string_view> host_name,
                               std::optional<std::string_view> computer_name_var);

// The system's host name, or nothing when it cannot be read.
std::optional<std::string> system_host_name();

// Computes the name once, on first use, and keeps it for the run; concurrent first callers wait
// for the one computation.
std::function<std::string()> cached_computer_name(
    std::function<std::optional<std::string>()> host_name = system_host_name,
    std::function<std::optional<std::string>()> computer_name_var = nullptr);

}  // namespace tervalon::desktop::shell
