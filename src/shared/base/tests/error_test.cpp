/*
 * Checks that an error keeps its cause while callers wrap it in context, and that a Result hands
 * it on. Each added context becomes the new outermost message.
 */
#include "threadseek/base/error.h"

#include <gtest/gtest.h>

namespace {

struct Busy {
  std::string lock_type;
};

TEST(ErrorTest, ContextTextsStackOutermostFirst) {
  threadseek::Error error("No such file or directory (os error 2)");
  error.context("reading /tmp/x.jsonl").context("parsing session");
  EXPECT_EQ(error.message(), "parsing session");
  EXPECT_EQ(error.chain(), (std::vector<std::string>{"parsing session", "reading /tmp/x.jsonl",
                                                      "No such file or directory (os error 2)"}));
}

TEST(ErrorTest, TypedCauseSurvivesContext) {
  // The typed cause is attached before the context, so finding it afterwards shows that callers
  // can still react to the kind of failure once the text has changed.
  auto error = threadseek::Error::with_cause(Busy{"exclusive"}, "index is busy")
                   .context("acquiring exclusive lock on /c/index.lock");
  ASSERT_TRUE(error.is<Busy>());
  EXPECT_EQ(error.cause<Busy>()->lock_type, "exclusive");
  EXPECT_FALSE(threadseek::Error("plain").is<Busy>());
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = []() -> threadseek::Result<int> { return threadseek::fail("nope"); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nope");
}

}  // namespace
