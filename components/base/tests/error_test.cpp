#include "tervalon/base/error.h"

#include <gtest/gtest.h>

namespace tervalon {
namespace {

TEST(Error, RendersOuterContextFirstThenEachCause) {
  Error root("connection refused");
  Error mid = root.context("connect to 10.0.0.1:21118");
  Error top = std::move(mid).context("Tervalon server");
  EXPECT_EQ(top.to_string(), "Tervalon server: connect to 10.0.0.1:21118: connection refused");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "connect to 10.0.0.1:21118");
  EXPECT_EQ(fmt::format("{}", top), top.to_string());
}

TEST(Error, ResultHelpers) {
  Result<int> bad = fail("bad value {}", 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(with_context(bad, "parse").error().to_string(), "parse: bad value 7");
  Result<int> good = 3;
  EXPECT_EQ(*with_context(good, "parse"), 3);
}

constexpr ErrorKind kRefused{"refused"};
constexpr ErrorKind kOther{"other"};

// A kind is found through any context wrapped around it, and only by its own object: a plain
// error with the same text has none.
TEST(Error, KindsSurviveContextAndAreTiedToTheirObject) {
  const Error refused(kRefused, "Wrong password");
  const Error wrapped = refused.context("sign-in").context("connect");
  EXPECT_EQ(wrapped.to_string(), "connect: sign-in: Wrong password");
  EXPECT_EQ(wrapped.kind(), nullptr);
  EXPECT_TRUE(wrapped.has_kind(kRefused));
  EXPECT_FALSE(wrapped.has_kind(kOther));
  EXPECT_EQ(refused.kind(), &kRefused);
  EXPECT_FALSE(Error("Wrong password").has_kind(kRefused));
  EXPECT_FALSE(Error().has_kind(kRefused));
}

}  // namespace
}  // namespace tervalon
