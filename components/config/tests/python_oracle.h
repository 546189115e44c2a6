#pragma once

// Runs a short program under Debian's /usr/bin/python3, where the oracle modules live, and
// returns what it printed (trailing newline removed).

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tervalon::config::testing {

inline std::string run_python(const std::string& program) {
  std::string command = "/usr/bin/python3 -c '" + program + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot start /usr/bin/python3";
    return {};
  }
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << "python failed: " << program;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace tervalon::config::testing
