// Helpers shared by the desktop program's X11 tests.
#pragma once

#include <cstdio>
#include <future>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace tervalon::desktop::test {

// Runs a shell command, returns its standard output.
inline std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Runs `fn` on the main thread and waits for its value (from the test's worker thread).
template <class App, class F>
auto on_main(App& app, F fn) {
  using R = decltype(fn());
  std::promise<R> p;
  auto f = p.get_future();
  EXPECT_TRUE(app.run_on_main_blocking([&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  }));
  return f.get();
}

}  // namespace tervalon::desktop::test
