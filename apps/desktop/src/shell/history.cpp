/*
 * Makes an empty partner book without reading the given folder.
 */
#include "shell/history.h"

namespace tervalon::desktop::shell {

History History::load(const std::filesystem::path&) { return History(); }

}  // namespace tervalon::desktop::shell
