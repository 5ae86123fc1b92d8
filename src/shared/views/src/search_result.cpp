#include "threadseek/views/search_result.h"

#include <algorithm>
#include <unordered_set>

#include "sorbix/common/unicode.h"

namespace threadseek {

bool is_displayable(MessageType type, std::string_view content) noexcept {
  if (type == MessageType::System) return false;
  // The text trimmed is "Warmup" exactly when, past its leading white space,
  // it starts with that word and only white space follows. Looking at the
  // start first keeps the usual message from being scanned to its end; every
  // message of a session is tested when its context window is taken.
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t next = pos;
    if (!sorbix::unicode::is_white_space(sorbix::unicode::decode_utf8(content, next))) break;
    pos = next;
  }
  const std::string_view rest = content.substr(pos);
  return !rest.starts_with("Warmup") || !sorbix::unicode::is_white_space_only(rest.substr(6));
}

SearchResult SearchResult::from_hit(SearchHit hit, std::uint64_t session_total) {
  SearchResult result;
  result.context.push_back(hit);
  result.hit = std::move(hit);
  result.hit_index = 0;
  result.session_total = session_total;
  return result;
}

namespace {

// A session message as widen_hit_with wants it, for a session already held
// as hits.
struct HeldMessage {
  SearchHit message;
  std::string uuid;
  std::uint64_t sequence_num;
  bool displayable;
};

}  // namespace

SearchResult widen_hit(SearchHit hit, std::vector<SearchHit> session, std::uint64_t before, std::uint64_t after) {
  std::vector<HeldMessage> held;
  held.reserve(session.size());
  for (SearchHit& message : session) {
    const bool displayable = is_displayable(message.message_type, message.content);
    const std::uint64_t seq = message.sequence_num;
    std::string uuid = message.uuid;
    held.push_back(HeldMessage{std::move(message), std::move(uuid), seq, displayable});
  }
  auto widened = widen_hit_with(std::move(hit), held, before, after,
                                [](HeldMessage& m) -> Result<SearchHit> { return std::move(m.message); });
  return std::move(*widened);
}

void order_results(std::vector<SearchResult>& results, SortOrder order) {
  switch (order) {
    case SortOrder::Relevance:
      return;
    case SortOrder::DateDesc:
      std::stable_sort(results.begin(), results.end(),
                       [](const SearchResult& a, const SearchResult& b) { return a.hit.timestamp > b.hit.timestamp; });
      return;
    case SortOrder::DateAsc:
      std::stable_sort(results.begin(), results.end(),
                       [](const SearchResult& a, const SearchResult& b) { return a.hit.timestamp < b.hit.timestamp; });
      return;
  }
}

namespace {

// The filter over hits reached through `hit_at`, in order: the positions kept.
template <typename HitAt>
std::vector<std::size_t> kept_positions(std::size_t count, HitAt hit_at, const ResultFilter& filter) {
  std::vector<std::size_t> kept;
  if (filter.limit == 0) return kept;
  std::unordered_set<std::string> seen_sessions;
  for (std::size_t k = 0; k < count; ++k) {
    const SearchHit& hit = hit_at(k);
    if (filter.current_session && *filter.current_session == hit.session_id) continue;
    if (std::find(filter.exclude_projects.begin(), filter.exclude_projects.end(), hit.project) !=
        filter.exclude_projects.end()) {
      continue;
    }
    bool excluded = std::any_of(filter.exclude_regexes.begin(), filter.exclude_regexes.end(),
                                [&](const ExcludeRegex& regex) {
                                  return regex.is_match(hit.project) || regex.is_match(hit.project_path);
                                });
    if (excluded) continue;
    if (!seen_sessions.insert(hit.session_id).second) continue;
    kept.push_back(k);
    if (kept.size() >= filter.limit) break;
  }
  return kept;
}

}  // namespace

std::vector<SearchResult> filter_search_results(std::vector<SearchResult> results, const ResultFilter& filter) {
  const std::vector<std::size_t> positions =
      kept_positions(results.size(), [&](std::size_t k) -> const SearchHit& { return results[k].hit; }, filter);
  std::vector<SearchResult> kept;
  kept.reserve(positions.size());
  for (const std::size_t k : positions) kept.push_back(std::move(results[k]));
  return kept;
}

std::vector<std::size_t> filtered_hit_positions(std::span<const SearchHit> hits, const ResultFilter& filter) {
  return kept_positions(hits.size(), [&](std::size_t k) -> const SearchHit& { return hits[k]; }, filter);
}

}  // namespace threadseek
