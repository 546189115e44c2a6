#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The devices online right now: device ID to the connection that registered it last.
namespace tervalon::server {

// A registered connection as the registry sees it.
class Registrant {
 public:
  virtual ~Registrant() = default;
  // Another connection registered the same device ID with the same key; this one is obsolete.
  virtual void replaced() = 0;
};

class Registry {
 public:
  // Makes `who` the entry of `id` and tells the previous entry, if any, that it was replaced.
  void put(const std::string& id, std::shared_ptr<Registrant> who);
  // Removes the entry of `id` only while it is still `who` (a replaced connection that ends
  // later must not take its successor offline).
  void remove(const std::string& id, const Registrant* who);
  std::shared_ptr<Registrant> find(std::string_view id) const;
  // Those of `ids` that are online, in the order asked.
  std::vector<std::string> online(std::span<const std::string> ids) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Registrant>> map_;
};

}  // namespace tervalon::server
