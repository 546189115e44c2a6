#pragma once

#include <filesystem>
#include <mutex>

namespace tervalon::desktop::shell {

// The partner book. Only its load point exists so far: the book itself (partners, saved
// passwords, the file "partners.json") is built on top of this.
class History {
 public:
  // Never fails: a missing or unreadable book is an empty one.
  static History load(const std::filesystem::path& config_dir);

  History(const History&) = delete;
  History& operator=(const History&) = delete;

 private:
  History() = default;
  std::mutex mu_;
};

}  // namespace tervalon::desktop::shell
