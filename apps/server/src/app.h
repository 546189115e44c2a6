#pragma once

#include "options.h"

namespace tervalon::server {

// Runs the program with parsed options until SIGINT or SIGTERM; gives the exit status.
int run(const Options& options);

}  // namespace tervalon::server
