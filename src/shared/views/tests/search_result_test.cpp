// Context windows, result ordering and the last filter step, checked against
// the rules a reader of the results relies on.

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "sorbix/common/unicode.h"
#include "threadseek/views/search_result.h"

namespace threadseek {
namespace {

// Checks which messages are displayable, how a hit is widened into its context, how results are
// sorted, and which ones the last filter drops. The tests build hits through one helper that puts
// each of them in session "s1", and compare lists by uuid. Expected values are written out by
// hand, except for a random comparison of the display rule with its plain definition.
SearchHit message(std::string uuid, std::uint64_t seq, MessageType type = MessageType::User,
                  std::string content = "text") {
  SearchHit hit;
  hit.uuid = std::move(uuid);
  hit.sequence_num = seq;
  hit.message_type = type;
  hit.content = std::move(content);
  hit.session_id = "s1";
  return hit;
}

// Keeps the order of the hits, so a comparison of these lists checks order as well as membership.
std::vector<std::string> uuids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& hit : hits) out.push_back(hit.uuid);
  return out;
}

TEST(Displayable, SystemAndWarmupAreHidden) {
  EXPECT_TRUE(is_displayable(MessageType::User, "hello"));
  EXPECT_FALSE(is_displayable(MessageType::System, "hello"));
  EXPECT_FALSE(is_displayable(MessageType::User, "Warmup"));
  // White space around the word is ignored, including the ideographic space U+3000, but further
  // text as in "Warmup now" makes the message displayable.
  EXPECT_FALSE(is_displayable(MessageType::Assistant, " \n Warmup\u3000"));
  EXPECT_TRUE(is_displayable(MessageType::User, "Warmup now"));
  // Against the plain definition (trimmed text is not "Warmup") over texts
  // made of white space, the word and its pieces.
  const std::string_view pieces[] = {" ", "\n", "\u3000", "\u00a0", "Warmup", "warmup", "Warm", "up", "x", "\u00e9"};
  // The seed is fixed and the output of mt19937 is set by the standard, so each run sees the same
  // texts.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Joins zero to four pieces, so the empty text occurs too, and "Warm" followed by "up" can
    // form the hidden word.
    for (std::uint32_t n = rng() % 5; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(is_displayable(MessageType::User, text), sorbix::unicode::trim_white_space(text) != "Warmup") << text;
  }
}

// The window is given in messages before and after the hit, hidden ones included. The expected
// index is the hit's place in the context after hidden messages are removed.
struct WindowCase {
  const char* name;
  std::uint64_t hit_seq;
  std::uint64_t before;
  std::uint64_t after;
  std::vector<std::string> context;
  std::uint64_t hit_index;
};

// Session of six, stored out of order; "c" is a system message.
std::vector<SearchHit> six_messages() {
  return {message("d", 3), message("a", 0), message("b", 1), message("c", 2, MessageType::System),
          message("f", 5), message("e", 4, MessageType::Assistant, "  Warmup ")};
}

TEST(WidenHit, WindowsCountAllMessagesButShowDisplayableOnes) {
  // In sequence order the session is a, b, c, d, e, f, with c and e hidden. For "hidden
  // neighbours" the hit is d at 3, two each way covers b to f, and removing c and e leaves b, d, f
  // with d at index 1. The huge values must stop at the ends of the session: 1 plus the largest
  // uint64 would otherwise wrap around to 0.
  const std::vector<WindowCase> cases = {
      {"first message", 0, 2, 2, {"a", "b"}, 0},
      {"hidden neighbours", 3, 2, 2, {"b", "d", "f"}, 1},
      {"no context", 1, 0, 0, {"b"}, 0},
      {"huge after", 1, 0, std::numeric_limits<std::uint64_t>::max(), {"b", "d", "f"}, 0},
      {"huge before", 5, std::numeric_limits<std::uint64_t>::max(), 0, {"a", "b", "d", "f"}, 3},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns the sequence number into the stored uuid, so 3 gives "d" and the hit is found by its
    // uuid.
    SearchHit hit = message(std::string(1, static_cast<char>('a' + c.hit_seq)), c.hit_seq);
    SearchResult result = widen_hit(hit, six_messages(), c.before, c.after);
    EXPECT_EQ(uuids(result.context), c.context);
    EXPECT_EQ(result.hit_index, c.hit_index);
    // The total counts displayable messages of the whole session, a, b, d and f, whatever the
    // window.
    EXPECT_EQ(result.session_total, 4u);
    EXPECT_EQ(result.hit.uuid, hit.uuid);
  }
}

TEST(WidenHit, FallsBackToSequenceNumberThenToTheHitAlone) {
  SearchResult by_seq = widen_hit(message("zz", 1), six_messages(), 0, 1);
  EXPECT_EQ(uuids(by_seq.context), (std::vector<std::string>{"b"}));  // window b, c; c hidden
  // Neither the uuid nor number 99 is in the session, so the context is just the hit, while the
  // total still counts the four stored messages.
  SearchResult alone = widen_hit(message("zz", 99), six_messages(), 2, 2);
  EXPECT_EQ(uuids(alone.context), (std::vector<std::string>{"zz"}));
  EXPECT_EQ(alone.session_total, 4u);
  SearchResult empty = widen_hit(message("zz", 0), {}, 2, 2);
  EXPECT_EQ(uuids(empty.context), (std::vector<std::string>{"zz"}));
  // With no stored messages at all, the hit itself counts as the session's one message.
  EXPECT_EQ(empty.session_total, 1u);
  // A window of hidden messages only gives the hit alone.
  SearchResult hidden = widen_hit(message("c", 2, MessageType::System), six_messages(), 0, 0);
  EXPECT_EQ(uuids(hidden.context), (std::vector<std::string>{"c"}));
}

TEST(OrderResults, DateOrdersAreStable) {
  auto at = [](std::string uuid, std::int64_t millis) {
    SearchHit hit = message(std::move(uuid), 0);
    hit.timestamp = *sorbix::DateTime::from_timestamp_millis(millis);
    return SearchResult::from_hit(hit, 1);
  };
  // A and C fall in the same second, so the order must look at milliseconds. B and D are equal and
  // must keep their order in both directions, which means that descending is not simply ascending
  // reversed.
  std::vector<SearchResult> results = {at("A", 1005), at("B", 2000), at("C", 1001), at("D", 2000)};
  order_results(results, SortOrder::DateAsc);
  std::vector<std::string> asc;
  for (auto& r : results) asc.push_back(r.hit.uuid);
  EXPECT_EQ(asc, (std::vector<std::string>{"C", "A", "B", "D"}));
  order_results(results, SortOrder::DateDesc);
  std::vector<std::string> desc;
  for (auto& r : results) desc.push_back(r.hit.uuid);
  EXPECT_EQ(desc, (std::vector<std::string>{"B", "D", "A", "C"}));
}

TEST(FilterSearchResults, DropsAndKeepsInOrder) {
  auto result = [](std::string uuid, std::string session, std::string project, std::string path = "") {
    SearchHit hit = message(std::move(uuid), 0);
    hit.session_id = std::move(session);
    hit.project = std::move(project);
    // Without a path of its own the result takes its project name as path, so the project has to
    // be set before this line.
    hit.project_path = path.empty() ? hit.project : std::move(path);
    return SearchResult::from_hit(hit, 1);
  };
  // One reason to drop for each loser: 1 is the current session, 2 matches "^tmp" by name, 3 only
  // by path, 4 is an excluded project, and 6 repeats session s5 already shown by 5. That leaves 5,
  // 7 and 8, and the limit of 2 cuts 8. The limit therefore counts survivors, not inputs.
  std::vector<SearchResult> results = {
      result("1", "live", "p"),          result("2", "s2", "tmp-x"), result("3", "s3", "q", "tmpdir/x"),
      result("4", "s4", "skip"),         result("5", "s5", "p"),     result("6", "s5", "p"),
      result("7", "s7", "p"),            result("8", "s8", "p"),
  };
  ResultFilter filter;
  filter.current_session = "live";
  filter.exclude_projects = {"skip"};
  filter.exclude_regexes.push_back(*ExcludeRegex::compile("^tmp"));
  filter.limit = 2;
  auto kept = filter_search_results(std::move(results), filter);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].hit.uuid, "5");
  EXPECT_EQ(kept[1].hit.uuid, "7");

  // A pattern that gives up on a result's folder drops that result.
  ResultFilter runaway;
  // Each "a" can match in two ways, so 40 of them give about 2^40 paths to try before the final
  // "c" rules out a match.
  runaway.exclude_regexes.push_back(*ExcludeRegex::compile("^/home/(a|a)*b$"));
  runaway.limit = 5;
  kept = filter_search_results({result("1", "s1", "p", "/home/" + std::string(40, 'a') + "bc"), result("2", "s2", "p")},
                               runaway);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].hit.uuid, "2");
  // The caller can still see after filtering that a pattern gave up.
  EXPECT_TRUE(runaway.exclude_regexes[0].gave_up());

  ResultFilter none;
  // A limit of 0 means no results here, unlike the session view, where 0 means no limit.
  none.limit = 0;
  EXPECT_TRUE(filter_search_results({result("1", "s", "p")}, none).empty());
}

TEST(ExcludeRegex, BadPatternsAndRunawayPatterns) {
  auto bad = ExcludeRegex::compile("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid exclude pattern '(unclosed'");
  // The error carries one more entry beneath the message that names the pattern.
  EXPECT_EQ(bad.error().chain().size(), 2u);

  // Catastrophic backtracking stops at the match limit instead of hanging,
  // and a text the pattern gave up on counts as matched: an exclusion that
  // cannot be decided excludes. Invalid UTF-8 in a text is no error.
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
    bool gave_up;
  };
  const std::string long_path = "/home/" + std::string(40, 'a') + "bc";
  // The same pattern decides short texts normally, so only the long path sets the flag. "(a+)+$"
  // shows that a nested repeat is fine when the text matches at once.
  const Case cases[] = {
      {"^/home/(a|a)*b$", long_path, true, true},
      {"^/home/(a|a)*b$", "/home/aab", true, false},
      {"^/home/(a|a)*b$", "/home/aac", false, false},
      {"(a+)+$", "aaa", true, false},
      {"^tmp", "tmp\xFF/x", true, false},
      {"x$", "\xC3", false, false},
      {"caf\u00e9", "/caf\u00e9\xFF", true, false},
  };
  for (const Case& c : cases) {
    // Compiled anew for each case, so a pattern that gave up cannot affect the next one.
    auto regex = ExcludeRegex::compile(c.pattern);
    ASSERT_TRUE(regex);
    EXPECT_FALSE(regex->gave_up());
    EXPECT_EQ(regex->is_match(c.text), c.match) << c.pattern << " on " << c.text;
    EXPECT_EQ(regex->gave_up(), c.gave_up) << c.pattern << " on " << c.text;
  }

  std::vector<std::string> settings = {"x"}, request = {"y", "("};
  // One bad pattern fails the whole merge, even though "x" and "y" are valid. Once "(" is removed,
  // the settings patterns come before those of the request.
  auto merged = compile_exclude_patterns(settings, request);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "invalid exclude pattern '('");
  request.pop_back();
  merged = compile_exclude_patterns(settings, request);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->patterns, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace threadseek
