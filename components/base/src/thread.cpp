#include "tervalon/base/thread.h"

#include <pthread.h>

#include <string>

namespace tervalon::thread {

void set_name(std::string_view full_name) {
  std::size_t n = std::min<std::size_t>(15, full_name.size());
  // Never cut a UTF-8 sequence in half.
  while (n > 0 && n < full_name.size() && (static_cast<unsigned char>(full_name[n]) & 0xC0) == 0x80) --n;
  std::string name(full_name.substr(0, n));
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace tervalon::thread
