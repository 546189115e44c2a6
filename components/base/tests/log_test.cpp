/*
 * Checks how a log level is read from an environment value and how a long thread name is
 * shortened.
 */
#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace tervalon {
namespace {

TEST(Log, LevelFromEnvironmentFallsBackToInfo) {
  // Case and surrounding blanks are ignored, but a list such as "debug,info" is not taken apart
  // and counts as unknown.
  struct Case {
    const char* value;
    spdlog::level::level_enum want;
  } cases[] = {
      {nullptr, spdlog::level::info}, {"", spdlog::level::info},
      {"debug", spdlog::level::debug}, {" WARN ", spdlog::level::warn},
      {"trace", spdlog::level::trace}, {"error", spdlog::level::err},
      {"verbose", spdlog::level::info}, {"debug,info", spdlog::level::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::level_from_env_value(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Thread, LongNamesKeepTheLongestPrefixThatFits) {
  std::string got;
  // Uses its own thread so that the test runner keeps its name. Of the 20 characters, 15 remain,
  // as Linux allows 16 bytes including the final zero.
  std::thread t([&] {
    thread::set_name("tervalon-input-block");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got = buf;
  });
  t.join();
  EXPECT_EQ(got, "tervalon-input-");
}

}  // namespace
}  // namespace tervalon
