/*
 * Holds callbacks until run() is called, then runs them in the order added; later ones run at
 * once, outside the lock.
 */
#include "state/commands.h"

namespace tervalon::desktop::shell {

void AfterReply::add(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!ran_) {
      pending_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void AfterReply::run() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(mu_);
    ran_ = true;
    now.swap(pending_);
  }
  for (auto& fn : now) fn();
}

}  // namespace tervalon::desktop::shell
