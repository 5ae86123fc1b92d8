/*
 * Checks that the log macros drop an event above the set maximum level before they touch its
 * arguments, and hand the others to the sink with level, target and formatted text. The fixture
 * puts in a sink that copies each record into a vector, and each test sets the level it needs.
 * Both settings are shared by the process, so teardown puts the earlier ones back.
 */
#include "sorbix/common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Captured {
  sorbix::log::Level level;
  std::string target;
  std::string message;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_level_ = sorbix::log::max_level();
    previous_sink_ = sorbix::log::set_sink([this](const sorbix::log::Record& r) {
      // Copies target and message into strings of their own, so a test can read them after the log
      // call has returned.
      captured_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it has to go before captured_ is destroyed.
    sorbix::log::set_sink(std::move(previous_sink_));
    sorbix::log::set_max_level(previous_level_);
  }
  std::vector<Captured> captured_;
  sorbix::log::Level previous_level_{};
  sorbix::log::Sink previous_sink_;
};

TEST_F(LogTest, FiltersByLevelAndKeepsTarget) {
  sorbix::log::set_max_level(sorbix::log::Level::Warn);
  int formatted = 0;
  auto count = [&formatted] { return ++formatted; };
  LOG_ERROR("sorbix::test", "e{}", 1);
  LOG_WARN("threadseek::shared::parsers", "w{}", 2);
  LOG_INFO("sorbix::test", "never {}", count());
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_EQ(captured_[0].level, sorbix::log::Level::Error);
  EXPECT_EQ(captured_[0].message, "e1");
  EXPECT_EQ(captured_[1].target, "threadseek::shared::parsers");
  EXPECT_EQ(formatted, 0) << "a filtered event must not format its arguments";
}

TEST_F(LogTest, OffDisablesEverything) {
  sorbix::log::set_max_level(sorbix::log::Level::Off);
  LOG_ERROR("sorbix::test", "x");
  EXPECT_TRUE(captured_.empty());
}

}  // namespace
