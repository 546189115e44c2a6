// The build's update settings; the only file that sees them, so changing them rebuilds little.
#include "ui_host/product.h"
#include "ui_host/updater.h"

#ifndef TERVALON_UPDATE_ENDPOINT
#define TERVALON_UPDATE_ENDPOINT ""
#endif
#ifndef TERVALON_UPDATE_PUBKEY
#define TERVALON_UPDATE_PUBKEY ""
#endif

namespace tervalon::desktop::updates {

Settings build_settings(std::filesystem::path executable) {
  Settings s;
  s.endpoint = TERVALON_UPDATE_ENDPOINT;
  s.public_key = TERVALON_UPDATE_PUBKEY;
  s.current_version = std::string(product::version);
  s.executable = std::move(executable);
#if defined(__x86_64__)
  s.platform = "linux-x86_64";
#elif defined(__aarch64__)
  s.platform = "linux-aarch64";
#else
  s.platform = "linux-unknown";
#endif
#ifdef TERVALON_DEBUG_BUILD
  s.enabled = false;  // a development build never replaces itself
#endif
  return s;
}

}  // namespace tervalon::desktop::updates
