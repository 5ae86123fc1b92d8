#include "sorbix/common/try.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sorbix {
namespace {

// An error that counts its copies, so a test can tell a moved error from a
// copied one.
struct CountedError {
  explicit CountedError(std::string t) : text(std::move(t)) {}
  CountedError(const CountedError& other) : text(other.text), copies(other.copies + 1) {}
  CountedError(CountedError&&) noexcept = default;
  CountedError& operator=(const CountedError&) = delete;
  CountedError& operator=(CountedError&&) noexcept = default;
  std::string text;
  int copies = 0;
};

// A wider error that the narrower one converts to, as the engine's error
// converts from the I/O error.
struct WideError {
  WideError(CountedError e) : text("wide: " + e.text), copies(e.copies) {}  // implicit, like the engine error
  std::string text;
  int copies = 0;
};

std::expected<int, CountedError> number(bool ok, int value) {
  if (!ok) return std::unexpected(CountedError("no number"));
  return value;
}

std::expected<void, CountedError> check(bool ok) {
  if (!ok) return std::unexpected(CountedError("check failed"));
  return {};
}

std::expected<std::unique_ptr<int>, CountedError> boxed(bool ok, int value) {
  if (!ok) return std::unexpected(CountedError("no box"));
  return std::make_unique<int>(value);
}

// Every shape of call site: a value, a void step, a move-only value, two
// temporaries in one scope, and a braced expression with commas.
std::expected<int, CountedError> sum(bool a, bool b, bool c, bool d) {
  SORBIX_ASSIGN_OR_RETURN(auto x, number(a, 1));
  SORBIX_TRY(check(b));
  SORBIX_ASSIGN_OR_RETURN(std::unique_ptr<int> box, boxed(c, 10));
  SORBIX_ASSIGN_OR_RETURN(const auto y, number(d, std::vector<int>{100, 200}.front()));
  return x + *box + y;
}

// A value that is not wanted is dropped by the spelled-out form.
std::expected<void, CountedError> steps(bool a, bool b) {
  SORBIX_TRY(check(a));
  SORBIX_TRY_DISCARD(number(b, 5));
  return {};
}

// SORBIX_TRY refuses a result that carries a value, since it would destroy
// the value (a lock, say) at the end of its own statement; the check it runs
// is this concept. (tests/try_refuses_a_value.cxx shows the macro itself
// failing to compile over such a result.)
static_assert(try_detail::ResultWithoutValue<std::expected<void, CountedError>>);
static_assert(try_detail::ResultWithoutValue<const std::expected<void, CountedError>&>);
static_assert(!try_detail::ResultWithoutValue<std::expected<int, CountedError>>);
static_assert(!try_detail::ResultWithoutValue<std::expected<std::unique_ptr<int>, CountedError>>);
static_assert(!try_detail::ResultWithoutValue<std::expected<int, CountedError>&&>);

// SORBIX_TRY_DISCARD destroys the value before the next statement runs,
// the reason SORBIX_TRY does not take one.
struct Guard {
  explicit Guard(int* live) : live_(live) { ++*live_; }
  Guard(Guard&& other) noexcept : live_(std::exchange(other.live_, nullptr)) {}
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    if (live_ != nullptr) --*live_;
  }
  int* live_;
};

std::expected<Guard, CountedError> take(int* live) { return Guard(live); }

std::expected<int, CountedError> guards(int* live) {
  SORBIX_TRY_DISCARD(take(live));
  const int after_discard = *live;
  SORBIX_ASSIGN_OR_RETURN(auto held, take(live));
  const int while_held = *live;
  return after_discard * 10 + while_held;
}

std::expected<int, WideError> widened(bool ok) {
  SORBIX_ASSIGN_OR_RETURN(int x, number(ok, 7));
  return x;
}

// The error passed through a function on the way up.
WideError wrapped(CountedError e) {
  e.text = "wrapped " + e.text;
  return WideError(std::move(e));
}

std::expected<int, WideError> with_wrap(bool a, bool b) {
  SORBIX_TRY_WITH(wrapped, check(a));
  SORBIX_ASSIGN_OR_RETURN_WITH(wrapped, const int x, number(b, 9));
  return x;
}

// SORBIX_TRY holds its temporary inside its own statement, so a jump over it
// compiles.
std::expected<int, CountedError> jumps(bool skip, bool ok) {
  if (skip) goto done;
  SORBIX_TRY(check(ok));
done:
  return 1;
}

TEST(TryTest, PropagatesTheFirstErrorAndOtherwiseTheValue) {
  struct Case {
    bool a, b, c, d;
    std::expected<int, std::string> want;
  };
  const std::vector<Case> cases = {
      {true, true, true, true, 111},
      {false, true, true, true, std::unexpected("no number")},
      {true, false, true, true, std::unexpected("check failed")},
      {true, true, false, true, std::unexpected("no box")},
      {true, true, true, false, std::unexpected("no number")},
      {false, false, false, false, std::unexpected("no number")},
  };
  for (const Case& c : cases) {
    auto got = sum(c.a, c.b, c.c, c.d);
    SCOPED_TRACE(testing::Message() << c.a << c.b << c.c << c.d);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().text, c.want.error());
      EXPECT_EQ(got.error().copies, 0);
    }
  }
}

TEST(TryTest, VoidStepsAndDiscardedValues) {
  EXPECT_TRUE(steps(true, true).has_value());
  EXPECT_EQ(steps(false, true).error().text, "check failed");
  EXPECT_EQ(steps(true, false).error().text, "no number");
  EXPECT_EQ(steps(true, false).error().copies, 0);
}

TEST(TryTest, HowLongTheValueLives) {
  // Discarded: gone before the next statement (0 alive); assigned: held to
  // the end of the block (1 alive); both released on return.
  int live = 0;
  EXPECT_EQ(*guards(&live), 1);
  EXPECT_EQ(live, 0);
}

TEST(TryTest, ErrorsConvertToTheCallersErrorType) {
  EXPECT_EQ(*widened(true), 7);
  auto failed = widened(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "wide: no number");
  EXPECT_EQ(failed.error().copies, 0);
}

TEST(TryTest, WithPassesTheErrorThroughItsFunction) {
  EXPECT_EQ(*with_wrap(true, true), 9);
  auto first = with_wrap(false, true);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text, "wide: wrapped check failed");
  EXPECT_EQ(first.error().copies, 0);
  auto second = with_wrap(true, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "wide: wrapped no number");
}

TEST(TryTest, TryMayBeJumpedOver) {
  EXPECT_EQ(*jumps(true, false), 1);
  EXPECT_EQ(*jumps(false, true), 1);
  EXPECT_EQ(jumps(false, false).error().text, "check failed");
}

TEST(TryTest, EvaluatesItsExpressionOnce) {
  int calls = 0;
  auto counted = [&]() -> std::expected<int, CountedError> {
    ++calls;
    return 3;
  };
  auto run = [&]() -> std::expected<int, CountedError> {
    SORBIX_TRY_DISCARD(counted());
    SORBIX_ASSIGN_OR_RETURN(auto v, counted());
    return v;
  };
  EXPECT_EQ(*run(), 3);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace sorbix
