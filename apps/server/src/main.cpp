#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "options.h"

// jemalloc's settings: a background thread hands memory that departed connections freed back to
// the system within seconds, even while the server is idle.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:3000,muzzy_decay_ms:0";
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = tervalon::server::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "tervalon-server: %s\n\n%s", options.error().to_string().c_str(),
                 tervalon::server::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(tervalon::server::kUsage, stdout);
    return 0;
  }
  return tervalon::server::run(*options);
}
