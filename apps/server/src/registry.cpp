/*
 * Maps each device ID to its latest connection, with one mutex guarding every access. Lookups
 * return shared ownership, so a registrant found here stays alive after its entry is replaced or
 * removed.
 */
#include "registry.h"

#include <utility>

namespace tervalon::server {

void Registry::put(const std::string& id, std::shared_ptr<Registrant> who) {
  std::shared_ptr<Registrant> previous;
  {
    std::lock_guard lock(mutex_);
    auto& slot = map_[id];
    // For a new ID the slot starts out null, so nobody is notified.
    previous = std::exchange(slot, std::move(who));
  }
  // Outside the lock: the old connection may call back into the registry while it closes.
  if (previous) previous->replaced();
}

void Registry::remove(const std::string& id, const Registrant* who) {
  // Declared before the lock so that it is destroyed after the unlock; a last reference then runs
  // the registrant's destructor outside the mutex.
  std::shared_ptr<Registrant> gone;
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it != map_.end() && it->second.get() == who) {
    gone = std::move(it->second);
    map_.erase(it);
  }
}

std::shared_ptr<Registrant> Registry::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(id));
  return it == map_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::online(std::span<const std::string> ids) const {
  std::vector<std::string> result;
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) {
    if (map_.contains(id)) result.push_back(id);
  }
  return result;
}

std::size_t Registry::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace tervalon::server
