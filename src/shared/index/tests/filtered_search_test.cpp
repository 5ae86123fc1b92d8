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

// What the front ends rely on: the index is asked once for the limit, with
// the context passed through and the filter (its limit the request's) that
// the search applies as it collects; the filter, not the index, cuts the
// answer to one result per session.
TEST(FilteredSearch, AsksForTheLimitWithTheFilter) {
  std::vector<std::uint64_t> limits, filter_limits;
  std::vector<std::uint64_t> contexts;
  const ContextSearch search = [&](SearchOptions options, std::uint64_t before, std::uint64_t after)
      -> Result<std::vector<SearchResult>> {
    limits.push_back(options.limit);
    contexts = {before, after};
    EXPECT_EQ(options.query, "docker");
    EXPECT_FALSE(options.kept_hits);
    if (options.filter == nullptr) return fail("no filter");
    filter_limits.push_back(options.filter->limit);
    return filter_search_results({result("a1", "s1", "web"), result("a2", "s1", "web"), result("b1", "s2", "skip"),
                                  result("c1", "s3", "web"), result("d1", "s4", "web")},
                                 *options.filter);
  };
  FilteredSearch request;
  request.options.query = "docker";
  request.options.limit = 2;
  request.ctx_before = 1;
  request.ctx_after = 4;
  request.filter.exclude_projects = {"skip"};
  auto found = filtered_search(search, std::move(request));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(limits, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(filter_limits, (std::vector<std::uint64_t>{2}));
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
