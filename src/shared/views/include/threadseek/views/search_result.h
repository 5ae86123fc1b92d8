#pragma once
// What a conversation search returns and the last step that trims it: a hit
// read back from the index (SearchHit), a hit widened with the messages
// around it in its session (SearchResult), and the filter that drops the live
// session, excluded projects, pattern matches and second hits of a session.
// These are plain values: everything here owns what it holds.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/common/datetime.h"
#include "sorbix/common/try.h"
#include "threadseek/base/error.h"
#include "threadseek/logs/conversation_message.h"
#include "threadseek/views/exclude_patterns.h"

namespace threadseek {

// How collected hits are ordered.
enum class SortOrder : std::uint8_t { Relevance = 0, DateDesc = 1, DateAsc = 2 };

// One message read back from a stored document of the conversation index.
struct SearchHit {
  std::string uuid;
  std::string content;
  std::string project;
  std::string project_path;  // the working folder, else the project
  std::string session_id;
  std::vector<std::string> technologies;
  std::vector<std::string> code_languages;
  std::vector<std::string> tools_mentioned;
  std::uint64_t session_message_count = 0;
  std::uint64_t sequence_num = 0;
  sorbix::DateTime timestamp;  // UTC, to the millisecond
  bool has_code = false;
  bool has_error = false;
  MessageType message_type = MessageType::User;

  bool operator==(const SearchHit&) const = default;
};

// A hit with the displayable messages of the window around it.
struct SearchResult {
  SearchHit hit;
  std::vector<SearchHit> context;  // session order
  std::uint64_t hit_index = 0;     // the hit's position in `context`
  std::uint64_t session_total = 0; // displayable messages of the session

  // The hit alone as its own context.
  static SearchResult from_hit(SearchHit hit, std::uint64_t session_total);
};

// Worth showing: not a System message and not the bare "Warmup" probe text
// (white space around it ignored). Context windows, session totals and the
// session view count only these.
bool is_displayable(MessageType type, std::string_view content) noexcept;

// Widens `hit` with the window of `before` messages before it and `after`
// messages after it in its session. `session` is every indexed message of the
// hit's session in any order (it is sorted here, stably, by sequence number);
// the window counts every message while the context keeps only displayable
// ones. The hit is found by uuid, else by sequence number; a hit not found,
// an empty session or a window with nothing displayable gives the hit alone.
// Window arithmetic saturates, so any `after` is safe.
SearchResult widen_hit(SearchHit hit, std::vector<SearchHit> session, std::uint64_t before, std::uint64_t after);

// The window of `hit` in a session already sorted (stably) by sequence
// number, holding `total` displayable messages. `Entry` has `sequence_num`
// and `displayable` members; `same_uuid(const Entry&)` tells whether the
// entry carries the hit's uuid and `to_hit(Entry&)` gives the full message
// (Result<SearchHit>). Only the displayable messages of the window are turned
// into hits, so a reader of stored documents reads nothing else. The hit is
// found by uuid, else by sequence number; a hit not found, an empty session
// or a window with nothing displayable gives the hit alone. Window arithmetic
// saturates, so any `after` is safe.
template <class Entry, class SameUuid, class ToHit>
Result<SearchResult> widen_in_sorted_session(SearchHit hit, std::span<Entry> session, std::uint64_t total,
                                             std::uint64_t before, std::uint64_t after, SameUuid&& same_uuid,
                                             ToHit&& to_hit) {
  if (session.empty()) return SearchResult::from_hit(std::move(hit), 1);
  auto found = std::find_if(session.begin(), session.end(), same_uuid);
  if (found == session.end()) {
    found = std::find_if(session.begin(), session.end(),
                         [&](const Entry& m) { return m.sequence_num == hit.sequence_num; });
  }
  if (found == session.end()) return SearchResult::from_hit(std::move(hit), total);

  const std::uint64_t n = session.size();
  const std::uint64_t i = static_cast<std::uint64_t>(found - session.begin());
  const std::uint64_t first = i - std::min(before, i);
  // i + after + 1 without overflow: anything past the end stops at the end.
  const std::uint64_t end = after >= n - i ? n : i + after + 1;

  SearchResult result;
  result.session_total = total;
  for (std::uint64_t k = first; k < end; ++k) {
    if (!session[k].displayable) continue;
    SORBIX_ASSIGN_OR_RETURN(auto message, to_hit(session[k]));
    if (k == i) result.hit_index = result.context.size();
    result.context.push_back(std::move(message));
  }
  if (result.context.empty()) return SearchResult::from_hit(std::move(hit), total);
  result.hit = std::move(hit);
  return result;
}

// widen_in_sorted_session over a whole session in any order: `Entry` also
// has a `uuid` member. The session is sorted in place (stably, by sequence
// number) first.
template <class Entry, class ToHit>
Result<SearchResult> widen_hit_with(SearchHit hit, std::vector<Entry>& session, std::uint64_t before,
                                    std::uint64_t after, ToHit&& to_hit) {
  std::stable_sort(session.begin(), session.end(),
                   [](const Entry& a, const Entry& b) { return a.sequence_num < b.sequence_num; });
  std::uint64_t total = 0;
  for (const Entry& message : session) total += message.displayable ? 1 : 0;
  const std::string uuid = hit.uuid;
  return widen_in_sorted_session(std::move(hit), std::span<Entry>(session), total, before, after,
                                 [&](const Entry& m) { return m.uuid == uuid; }, std::forward<ToHit>(to_hit));
}

// Orders widened results by the request's order: relevance keeps the search
// order, the date orders sort stably by the hit's time.
void order_results(std::vector<SearchResult>& results, SortOrder order);

// The settings of the last step of a search.
struct ResultFilter {
  std::vector<std::string> exclude_projects;  // exact project names
  std::vector<ExcludeRegex> exclude_regexes;  // matched anywhere in project, else project path
  std::optional<std::string> current_session; // the live session, dropped
  std::uint64_t limit = 0;                    // most results kept
};

// Keeps, in order, the results that pass the filter, the first of each
// session only, and at most `limit` of them. Never fails.
std::vector<SearchResult> filter_search_results(std::vector<SearchResult> results, const ResultFilter& filter);

// The positions, in order, of the hits filter_search_results keeps of
// results with these hits.
std::vector<std::size_t> filtered_hit_positions(std::span<const SearchHit> hits, const ResultFilter& filter);

}  // namespace threadseek
