#pragma once

// What the session benchmarks measure alike: CPU time by thread and by process, and percentiles.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/base/thread.h"

namespace tervalon::bench {

// utime + stime of a /proc stat line, in seconds.
inline double stat_cpu_seconds(const std::string& line) {
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state is field 3, utime 14 and stime 15 (1-based over the whole line).
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's threads, by thread name.
inline std::map<std::string, double> cpu_by_thread() {
  std::map<std::string, double> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    out[line.substr(open + 1, close - open - 1)] += stat_cpu_seconds(line);
  }
  ::closedir(d);
  return out;
}

// CPU seconds of other processes, together.
inline double cpu_of_processes(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    total += stat_cpu_seconds(line);
  }
  return total;
}

// Names every thread of a pool so its CPU time can be told apart.
// The barrier is shared: a pool thread may still be leaving arrive_and_wait after this returns.
inline void name_threads(asio::thread_pool& pool, int threads, const std::string& name) {
  auto sync = std::make_shared<std::barrier<>>(threads + 1);
  for (int i = 0; i < threads; ++i)
    asio::post(pool, [sync, name] {
      thread::set_name(name);
      sync->arrive_and_wait();
    });
  sync->arrive_and_wait();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace tervalon::bench
