/*
 * Checks how a text of two numbers becomes a processor count, and that the machine's own count is
 * at least one.
 */
#include "sorbix/common/processors.h"

#include <gtest/gtest.h>

namespace sorbix {
namespace {

TEST(Processors, CpuQuotaTexts) {
  struct Case {
    const char* text;
    std::optional<std::size_t> expected;
  };
  // The count is the first number over the second, rounded up: 150000 over 100000 gives 2, 50000
  // over 100000 gives 1. "max", a zero, or a missing or unreadable number gives no count.
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"100000 100000\n", 1}, {"150000 100000", 2}, {"50000 100000", 1},
      {"800000 100000\n", 8},         {"", std::nullopt},      {"abc 100", std::nullopt}, {"100 0", std::nullopt},
      {"0 100000", std::nullopt},     {"100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_quota_processors(c.text), c.expected) << c.text;
}

TEST(Processors, AtLeastOne) { EXPECT_GE(available_processors(), 1U); }

}  // namespace
}  // namespace sorbix
