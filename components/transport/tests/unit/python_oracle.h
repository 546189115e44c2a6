#pragma once

// Runs a program under Debian's /usr/bin/python3 (where the oracle modules live) with `input` on
// its standard input and gives what it printed, trailing newlines removed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tervalon::transport::oracle {

inline std::string run_python(const std::string& program, const std::string& input = {}) {
  char dir[] = "/tmp/tervalon-oracle-XXXXXX";
  if (!::mkdtemp(dir)) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  std::string base = dir;
  std::ofstream(base + "/prog.py") << program;
  std::ofstream(base + "/in.txt") << input;
  std::string cmd = "cd " + base + " && /usr/bin/python3 prog.py < in.txt > out.txt";
  int status = std::system(cmd.c_str());
  EXPECT_EQ(status, 0) << "python failed:\n" << program;
  std::stringstream out;
  out << std::ifstream(base + "/out.txt").rdbuf();
  std::system(("rm -rf " + base).c_str());
  std::string s = out.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace tervalon::transport::oracle
