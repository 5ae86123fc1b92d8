#include "threadseek/index/filtered_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace threadseek {
namespace {

SearchResult result(std::string uuid, std::string session, std::string project) {
  SearchHit hit;
  hit.uuid = std::move(uuid);
  hit.session_id = std::move(session);
  hit.project = std::move(project);
  return SearchResult::from_hit(std::move(hit), 1);
}

std::vector<std::string> uuids(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const SearchResult& r : results) out.push_back(r.hit.uuid);
  return out;
}

// What the front ends rely on: the index is asked for three times the
// limit with the context passed through (and to go on until the filter keeps
// the limit), and the filter, not the index, cuts the answer to the limit.
TEST(FilteredSearch, AsksForThreeTimesTheLimitAndFiltersDownToIt) {
  std::vector<SearchOptions> asked;
  std::vector<std::uint64_t> contexts;
  const ContextSearch search = [&](SearchOptions options, std::uint64_t before, std::uint64_t after)
      -> Result<std::vector<SearchResult>> {
    asked.push_back(options);
    contexts = {before, after};
    return std::vector<SearchResult>{result("a1", "s1", "web"), result("a2", "s1", "web"),
                                     result("b1", "s2", "skip"), result("c1", "s3", "web"),
                                     result("d1", "s4", "web")};
  };
  FilteredSearch request;
  request.options.query = "docker";
  request.options.limit = 2;
  request.ctx_before = 1;
  request.ctx_after = 4;
  request.filter.exclude_projects = {"skip"};
  auto found = filtered_search(search, std::move(request));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].limit, 6u);
  EXPECT_EQ(asked[0].kept_wanted, 2u);
  EXPECT_EQ(asked[0].query, "docker");
  EXPECT_EQ(contexts, (std::vector<std::uint64_t>{1, 4}));
  // One per session, the excluded project left out, at most the limit.
  EXPECT_EQ(uuids(found->results), (std::vector<std::string>{"a1", "c1"}));
  EXPECT_TRUE(found->gave_up.empty());
}

TEST(FilteredSearch, LimitZeroAsksNothingAndErrorsPassThrough) {
  int calls = 0;
  const ContextSearch failing = [&](SearchOptions, std::uint64_t, std::uint64_t) -> Result<std::vector<SearchResult>> {
    ++calls;
    return fail("the index is gone");
  };
  FilteredSearch none;
  none.options.limit = 0;
  auto empty = filtered_search(failing, std::move(none));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->results.empty());
  EXPECT_EQ(calls, 0);

  FilteredSearch some;
  some.options.limit = 1;
  auto failed = filtered_search(failing, std::move(some));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the index is gone");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace threadseek
