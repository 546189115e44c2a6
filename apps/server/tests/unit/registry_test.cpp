/*
 * Checks that a second put under an id notifies the connection it displaces and takes its place,
 * that remove acts only for the connection currently registered, and that online filters a list of
 * ids without reordering it.
 */
#include "registry.h"

#include <gtest/gtest.h>

namespace tervalon::server {
namespace {

// Counts its notifications, so a test can tell which connection was told and how often.
struct Conn : Registrant {
  int replacements = 0;
  void replaced() override { ++replacements; }
};

TEST(Registry, ReplaceAndRemoveOnlyOwnEntry) {
  Registry registry;
  auto first = std::make_shared<Conn>();
  auto second = std::make_shared<Conn>();
  registry.put("123456789", first);
  registry.put("123456789", second);
  EXPECT_EQ(first->replacements, 1);
  EXPECT_EQ(second->replacements, 0);
  EXPECT_EQ(registry.find("123456789"), second);

  // The replaced connection ends afterwards: its successor stays online.
  registry.remove("123456789", first.get());
  EXPECT_EQ(registry.find("123456789"), second);
  registry.remove("123456789", second.get());
  EXPECT_EQ(registry.find("123456789"), nullptr);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(Registry, OnlineKeepsAskedOrder) {
  Registry registry;
  for (auto id : {"111111111", "222222222", "333333333"})
    registry.put(id, std::make_shared<Conn>());
  // The unregistered "999999999" is left out, while the repeated "333333333" is reported both
  // times.
  std::vector<std::string> asked = {"333333333", "999999999", "111111111", "333333333"};
  EXPECT_EQ(registry.online(asked),
            (std::vector<std::string>{"333333333", "111111111", "333333333"}));
}

}  // namespace
}  // namespace tervalon::server
