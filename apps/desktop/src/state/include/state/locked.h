#pragma once

#include <mutex>
#include <utility>

namespace tervalon::desktop::shell {

// A value that is reached only under its own mutex. Each lock is held for one read or one
// update; where locks nest, AppState's order applies.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Releases early, where an order of release matters; the guard is spent after this.
    void unlock() {
      lock_.unlock();
      value_ = nullptr;
    }

   private:
    friend class Locked;
    Guard(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(mu_, value_); }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace tervalon::desktop::shell
