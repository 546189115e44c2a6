#pragma once

// This device as others see it: the computer's name and the greeting sent to every partner.

#include <functional>
#include <optional>
#include <string>

#include "state/state.h"
#include "tervalon/protocol/peer.h"

namespace tervalon::desktop::bridge {

// The computer's name, worked out on first use and kept for the rest of the run: the standard
// output of the program `hostname`, trimmed and without trailing ".local"s; when that is empty or
// unusable, COMPUTERNAME as it is; else "Tervalon". Concurrent first callers wait for the one
// computation.
std::string computer_name();

// The standard output of `hostname` run without arguments; nothing when it cannot be run.
std::optional<std::string> hostname_output();

// The same rule over given sources, for tests: each source is asked at most once, on first use.
std::function<std::string()> make_computer_name(
    std::function<std::optional<std::string>()> hostname,
    std::function<std::optional<std::string>()> computer_name_var);

// This device's greeting: its stored ID, `name`, and its identity public key (empty when the key
// cannot be read). The name is passed in so that nobody works it out under the configuration's
// lock; `state.config` is held only to read the ID and the key.
protocol::Hello our_hello(shell::AppState& state, const std::string& name);
// With computer_name(), worked out before the lock is taken.
protocol::Hello our_hello(shell::AppState& state);

}  // namespace tervalon::desktop::bridge
