// Reading hits and sessions back from the index: a stored document as a
// SearchHit, a search's hits collected by score or by time and post-checked
// (and collected further on while a caller keeps too few), the messages of a
// session and by id, and a whole session from its log file or the index.

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include <fmt/core.h>

#include "sorbix/collector/top_docs.h"
#include "sorbix/common/unicode.h"
#include "threadseek/base/config.h"
#include "threadseek/base/dates.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/query_bounds.h"
#include "threadseek/logs/log_reader.h"
#include "threadseek/logs/session_lookup.h"
#include "threadseek/logs/tagging.h"
#include "threadseek/views/result_format.h"
#include "searcher_internal.h"

namespace threadseek {
namespace fs = std::filesystem;
namespace schema = sorbix::schema;
namespace squery = sorbix::query;

namespace index_internal {

// Cuts at whatever Unicode counts as white space, decoding UTF-8 on the way, so cuts fall between
// characters rather than bytes. "rust  c++" gives "rust" and "c++"; leading, trailing or doubled
// spaces add no empty tags, and a blank text gives an empty list.
std::vector<std::string> split_tags(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t c = sorbix::unicode::decode_utf8(text, next);
    if (sorbix::unicode::is_white_space(c)) {
      pos = next;
      continue;
    }
    // `end` starts on a character already known not to be white space, so the inner loop moves it
    // on at least once. The piece is therefore not empty, and `pos = end` makes progress.
    std::size_t end = pos;
    while (end < text.size()) {
      std::size_t after = end;
      c = sorbix::unicode::decode_utf8(text, after);
      if (sorbix::unicode::is_white_space(c)) break;
      end = after;
    }
    out.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Null stands for a missing field and for a stored value that is not text, since
// stored_message_type passes null for both. An unknown name keeps its parse error and gains the
// uuid as context, so the document can be found.
Result<MessageType> checked_message_type(const std::string* type, std::string_view uuid) {
  if (type == nullptr) return fail(fmt::format("document {} has no message_type field", uuid));
  auto parsed = message_type_from_name(*type);
  if (!parsed) {
    return std::unexpected(
        std::move(parsed.error()).context(fmt::format("document {} carries an unindexable message type", uuid)));
  }
  return *parsed;
}

}  // namespace index_internal

using namespace index_internal;

namespace {

// The most documents a look-up by id reads.
constexpr std::size_t kIdReadLimit = 10;

// The start of the text that shows as the whole text does when cut to
// `shown_chars` characters (shown_content_bytes), followed by "…" when it is
// shorter than the text. A search carries no more of a message than its
// results show: a message of many megabytes would otherwise cost its copies
// in every result whose window holds it.
std::string shown_content(std::string_view text, std::uint64_t shown_chars) {
  // `shown_chars` counts characters while `cut` and `text.size()` count bytes. A cut at or past
  // the end returns the text whole, without the mark.
  const std::size_t cut = shown_content_bytes(text, shown_chars);
  if (cut >= text.size()) return std::string(text);
  std::string out;
  // The mark is one character but three bytes in UTF-8: a cut of 100 gives 103 bytes.
  out.reserve(cut + 3);
  out.append(text.substr(0, cut));
  out.append("\xE2\x80\xA6");
  return out;
}

// A missing field and a value that is not text both come back as the empty string, so callers
// cannot tell them from stored empty text.
std::string first_text(const schema::Document& doc, schema::Field field) {
  const schema::OwnedValue* value = doc.get_first(field);
  if (value == nullptr) return {};
  const std::string* text = value->as_str();
  return text ? *text : std::string();
}

std::vector<std::string> split_tags(const schema::Document& doc, schema::Field field) {
  const schema::OwnedValue* value = doc.get_first(field);
  const std::string* stored = value ? value->as_str() : nullptr;
  // The namespace must be spelled out: within the unnamed namespace the overload defined here
  // hides the one in index_internal, and a plain call would not compile.
  return stored ? index_internal::split_tags(*stored) : std::vector<std::string>();
}

}  // namespace

// Missing or wrongly typed fields fall back to a default; the message type is the exception, and
// its error ends the conversion.
Result<SearchHit> ConversationSearcher::Impl::hit_from_document(const schema::Document& doc,
                                                               std::uint64_t shown_chars) const {
  SearchHit hit;
  hit.uuid = first_text(doc, fields.uuid);
  if (const schema::OwnedValue* content = doc.get_first(fields.content); content && content->as_str()) {
    hit.content = shown_content(*content->as_str(), shown_chars);
  }
  hit.project = first_text(doc, fields.project);
  const schema::OwnedValue* cwd = doc.get_first(fields.cwd);
  // Without a cwd text the project stands in as the path, and the project check in collect_hits
  // then compares against that.
  hit.project_path = cwd && cwd->as_str() ? *cwd->as_str() : hit.project;
  hit.session_id = first_text(doc, fields.session_id);
  const schema::OwnedValue* time = doc.get_first(fields.timestamp);
  std::optional<sorbix::DateTime> stamp = time ? time->as_date() : std::nullopt;
  // Times are cut to the millisecond, the precision picked_hits sorts by. A document without a
  // date gets the current time.
  hit.timestamp = stamp ? stamp->truncate(sorbix::DateTimePrecision::Milliseconds) : now_utc();
  SORBIX_ASSIGN_OR_RETURN(auto parsed, stored_message_type(doc, hit.uuid));
  hit.message_type = parsed;
  hit.technologies = split_tags(doc, fields.technologies);
  hit.code_languages = split_tags(doc, fields.code_languages);
  hit.tools_mentioned = split_tags(doc, fields.tools_mentioned);
  const schema::OwnedValue* flag = doc.get_first(fields.has_code);
  hit.has_code = flag && flag->as_bool().value_or(false);
  flag = doc.get_first(fields.has_error);
  hit.has_error = flag && flag->as_bool().value_or(false);
  const schema::OwnedValue* seq = doc.get_first(fields.sequence_num);
  hit.sequence_num = seq ? seq->as_u64().value_or(0) : 0;
  // With an empty map the count stays as SearchHit initialises it; with a filled one, a session
  // not found in it gets 0.
  if (!session_counts.empty()) {
    auto found = session_counts.find(hit.session_id);
    hit.session_message_count = found == session_counts.end() ? 0 : found->second;
  }
  return hit;
}

Result<MessageType> ConversationSearcher::Impl::stored_message_type(const schema::Document& doc,
                                                                   const std::string& uuid) const {
  const schema::OwnedValue* type = doc.get_first(fields.message_type);
  return checked_message_type(type ? type->as_str() : nullptr, uuid);
}

// The query finds candidates by the pieces of the id and the prefix test below decides. The result
// follows the collector's order, so a caller that needs the order of the conversation sorts by
// sequence number, as session_messages does.
Result<std::vector<ConversationSearcher::Impl::StoredMessage>> ConversationSearcher::Impl::read_session(
    const sorbix::search::Searcher& searcher, std::string_view session_id) const {
  auto query = dashed_pieces_query(fields.session_id, session_id);
  SORBIX_ASSIGN_OR_RETURN(auto collector, from_engine(sorbix::collector::TopDocs::with_limit(kSessionReadLimit)));
  SORBIX_ASSIGN_OR_RETURN(auto found, from_engine(searcher.search_with_executor_by_score(*query, collector)));
  std::vector<StoredMessage> kept;
  kept.reserve(found.size());
  for (const auto& [score, address] : found) {
    SORBIX_ASSIGN_OR_RETURN(auto doc, read_doc(searcher, address));
    // From here on fields are read through `message.doc`, because `doc` has been moved from. The
    // pointers taken into it are last used before the message itself moves into `kept`.
    StoredMessage message{std::move(doc), {}, 0, false};
    message.uuid = first_text(message.doc, fields.uuid);
    // The type is checked before the session id, so a candidate without a usable type fails the
    // read even if the prefix test would have dropped it.
    SORBIX_ASSIGN_OR_RETURN(auto type, stored_message_type(message.doc, message.uuid));
    const schema::OwnedValue* session = message.doc.get_first(fields.session_id);
    const std::string* session_text = session ? session->as_str() : nullptr;
    // The query requires the pieces but not their order: one for "ab-12" can also match "12-ab",
    // which is skipped here. The view refers to a temporary string that ends with this condition,
    // so it must not be kept in a variable.
    if (!std::string_view(session_text ? *session_text : std::string()).starts_with(session_id)) continue;
    const schema::OwnedValue* content = message.doc.get_first(fields.content);
    const std::string* content_text = content ? content->as_str() : nullptr;
    message.displayable = is_displayable(type, content_text ? std::string_view(*content_text) : std::string_view());
    const schema::OwnedValue* seq = message.doc.get_first(fields.sequence_num);
    message.sequence_num = seq ? seq->as_u64().value_or(0) : 0;
    kept.push_back(std::move(message));
  }
  return kept;
}

// Hits come back one for one in the order of the addresses, because collect_hits pairs hits[k]
// with addresses[k]. A document that cannot be read therefore fails the call instead of being
// skipped.
Result<std::vector<SearchHit>> ConversationSearcher::Impl::read_hits(
    const sorbix::search::Searcher& searcher, const std::vector<sorbix::DocAddress>& addresses,
    std::uint64_t shown_chars) const {
  std::vector<SearchHit> hits;
  hits.reserve(addresses.size());
  for (const sorbix::DocAddress& address : addresses) {
    SORBIX_ASSIGN_OR_RETURN(auto doc, read_doc(searcher, address));
    SORBIX_ASSIGN_OR_RETURN(auto hit, hit_from_document(doc, shown_chars));
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<std::vector<SearchHit>> ConversationSearcher::search(SearchOptions options) const {
  auto found = impl_->search_addressed(impl_->reader.searcher(), std::move(options));
  if (!found) return std::unexpected(impl_->with_damage_fix(std::move(found.error())));
  std::vector<SearchHit> hits;
  hits.reserve(found->size());
  for (Impl::AddressedHit& hit : *found) hits.push_back(std::move(hit.hit));
  return hits;
}

Result<std::vector<ConversationSearcher::Impl::AddressedHit>> ConversationSearcher::Impl::search_addressed(
    const sorbix::search::Searcher& searcher, SearchOptions options) const {
  // The size check comes first, so an oversized query is an error even when the limit is 0.
  SORBIX_TRY(check_query_size(options.query));
  if (options.limit == 0) return std::vector<AddressedHit>{};
  // The limit is capped before it is narrowed to size_t, so a huge request becomes 1,000,000
  // rather than a wrapped number.
  const std::size_t limit = static_cast<std::size_t>(std::min(options.limit, kMaxLimit));
  SORBIX_ASSIGN_OR_RETURN(auto query, search_query(searcher, options));
  // There is one stretch and no second round: hits dropped by the post-checks are not replaced, so
  // a limit of 10 with 3 dropped returns 7.
  SORBIX_ASSIGN_OR_RETURN(auto stretch, collect_hits(searcher, query, options, 0, limit));
  return std::move(stretch.hits);
}

// `offset` and `count` refer to hits as the collector gives them, before the post-checks.
// Stretches from 0 and from 10, with a count of 10 each, thus join without a gap whatever the
// checks drop.
Result<ConversationSearcher::Impl::HitStretch> ConversationSearcher::Impl::collect_hits(
    const sorbix::search::Searcher& searcher, const squery::BooleanQuery& query, const SearchOptions& options,
    std::size_t offset, std::size_t count) const {
  std::vector<sorbix::DocAddress> addresses;
  // Filled in the date orders only, in step with `addresses`; by relevance it stays empty and the
  // collected values remain 0.
  std::vector<std::int64_t> values;
  SORBIX_ASSIGN_OR_RETURN(auto top, from_engine(sorbix::collector::TopDocs::with_limit(count)));
  const sorbix::collector::TopDocs collector = top.and_offset(offset);
  if (options.sort_by == SortOrder::Relevance) {
    SORBIX_ASSIGN_OR_RETURN(auto hits, from_engine(searcher.search_with_executor_by_score(query, collector)));
    for (const auto& [score, address] : hits) addresses.push_back(address);
  } else {
    const auto order = options.sort_by == SortOrder::DateDesc ? sorbix::index::Order::Desc : sorbix::index::Order::Asc;
    SORBIX_ASSIGN_OR_RETURN(auto hits, from_engine(searcher.search_with_executor_by_field(
                                           query, collector.order_by_fast_field("timestamp", order))));
    for (const auto& [value, address] : hits) {
      addresses.push_back(address);
      values.push_back(value);
    }
  }

  HitStretch stretch;
  // Taken before the checks, since picked_hits compares it with the count it asked for. The number
  // of kept hits would make a search look exhausted too early.
  stretch.collected = addresses.size();
  // This is the value of the last hit collected, even if that hit then fails the checks.
  if (!values.empty()) stretch.last_value = values.back();
  SORBIX_ASSIGN_OR_RETURN(auto hits, read_hits(searcher, addresses, options.shown_chars));
  // A view into `options.project`, which outlives the loop below.
  const std::string_view wanted_project = options.project ? last_component(*options.project) : std::string_view();
  for (std::size_t k = 0; k < hits.size(); ++k) {
    SearchHit& hit = hits[k];
    if (options.session && !std::string_view(hit.session_id).starts_with(*options.session)) continue;
    // The query asks only for the alphanumeric pieces of the project name, so "my-app" can also
    // match "app-my" or "my-app-2". Comparing the last path components exactly removes those.
    if (options.project && last_component(hit.project_path) != wanted_project) continue;
    stretch.hits.push_back(AddressedHit{std::move(hit), addresses[k], values.empty() ? 0 : values[k]});
  }
  return stretch;
}

// Each round adds the next stretch to `hits` and offers the caller's choice everything settled so
// far. With a limit of 10 the window grows 10, 20, 40, but the second round collects just hits 10
// to 19.
Result<std::vector<ConversationSearcher::Impl::AddressedHit>> ConversationSearcher::Impl::picked_hits(
    const sorbix::search::Searcher& searcher, const SearchOptions& options) const {
  SORBIX_TRY(check_query_size(options.query));
  if (options.limit == 0) return std::vector<AddressedHit>{};
  SORBIX_ASSIGN_OR_RETURN(auto query, search_query(searcher, options));
  const bool by_date = options.sort_by != SortOrder::Relevance;
  const bool descending = options.sort_by == SortOrder::DateDesc;
  std::vector<AddressedHit> hits;  // collector order
  std::size_t asked = 0;
  std::size_t window = static_cast<std::size_t>(std::min(options.limit, kMaxLimit));
  for (;;) {
    SORBIX_ASSIGN_OR_RETURN(auto stretch, collect_hits(searcher, query, options, asked, window - asked));
    // A full stretch may have been cut short of further hits.
    const bool more = stretch.collected == window - asked;
    asked = window;
    hits.insert(hits.end(), std::make_move_iterator(stretch.hits.begin()),
                std::make_move_iterator(stretch.hits.end()));
    // The loop ends when the collector ran dry, when no minimum was asked for, or when the window
    // reached the cap. The last test also keeps `window - asked` above 0 in the next round.
    const bool last_round = !more || options.kept_wanted == 0 || window >= kMaxLimit;
    // The date orders give the results by their times to the millisecond,
    // the collector goes by whole seconds: hits not yet collected of the last
    // second collected may come before those of it already held. Those are
    // held back until their second is whole.
    std::size_t settled = hits.size();
    // With collected values 9, 9, 8, 8 and a last value of 8, two hits are settled. If they all
    // share one second none is, and the choice is made from an empty list this round.
    if (!last_round && by_date) {
      while (settled > 0 && hits[settled - 1].collected_value == stretch.last_value) --settled;
    }
    // Positions are sorted instead of the hits, which must stay in collector order: the next round
    // appends to them and looks for the unsettled second at their end.
    std::vector<std::size_t> order(settled);
    for (std::size_t k = 0; k < settled; ++k) order[k] = k;
    if (by_date) {
      // Stable, so hits of the same millisecond keep the collector's order from round to round.
      std::stable_sort(order.begin(), order.end(), [&hits, descending](std::size_t a, std::size_t b) {
        return descending ? hits[a].hit.timestamp > hits[b].hit.timestamp
                          : hits[a].hit.timestamp < hits[b].hit.timestamp;
      });
    }
    std::vector<SearchHit> ordered;
    ordered.reserve(settled);
    // Copied, not moved, because a further round needs the hits again.
    for (const std::size_t k : order) ordered.push_back(hits[k].hit);
    const std::vector<std::size_t> positions = options.kept_hits(ordered);
    if (last_round || positions.size() >= options.kept_wanted) {
      std::vector<AddressedHit> picked;
      picked.reserve(positions.size());
      for (const std::size_t p : positions) {
        // A position counts in `ordered`, so it goes through `order` to reach the hit; one out of
        // range is ignored. The hit is moved out, so a position must not be given twice.
        if (p < order.size()) picked.push_back(std::move(hits[order[p]]));
      }
      return picked;
    }
    // Below the cap here, so twice the window cannot overflow.
    window = std::min(window * 2, static_cast<std::size_t>(kMaxLimit));
  }
}

Result<std::vector<SearchHit>> ConversationSearcher::session_messages(std::string_view session_id) const {
  auto session = impl_->read_session(impl_->reader.searcher(), session_id);
  if (!session) return std::unexpected(impl_->with_damage_fix(std::move(session.error())));
  std::vector<SearchHit> kept;
  kept.reserve(session->size());
  for (Impl::StoredMessage& message : *session) {
    // Without a `shown_chars` argument the content is kept whole, as a loaded session needs it.
    SORBIX_ASSIGN_OR_RETURN(auto hit, impl_->hit_from_document(message.doc));
    kept.push_back(std::move(hit));
  }
  // Messages with equal numbers keep the collector's order; one without a stored number counts as
  // 0 and comes first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.sequence_num < b.sequence_num; });
  return kept;
}

// Gives at most one hit per id, in the order of the ids. An id without a match is left out, so
// results cannot be paired with ids by position, and an id given twice yields its hit twice.
Result<std::vector<SearchHit>> ConversationSearcher::messages_by_ids(std::span<const std::string> ids) const {
  const sorbix::search::Searcher searcher = impl_->reader.searcher();
  std::vector<SearchHit> out;
  for (const std::string& id : ids) {
    auto query = dashed_pieces_query(impl_->fields.uuid, id);
    SORBIX_ASSIGN_OR_RETURN(auto collector, from_engine(sorbix::collector::TopDocs::with_limit(kIdReadLimit)));
    auto found = from_engine(searcher.search_with_executor_by_score(*query, collector));
    if (!found) return std::unexpected(impl_->with_damage_fix(std::move(found.error())));
    for (const auto& [score, address] : *found) {
      auto doc = impl_->read_doc(searcher, address);
      if (!doc) return std::unexpected(impl_->with_damage_fix(std::move(doc.error())));
      SORBIX_ASSIGN_OR_RETURN(auto hit, impl_->hit_from_document(*doc));
      // As in read_session, the query does not fix the order of the pieces, so the prefix decides.
      // The first match in score order wins.
      if (std::string_view(hit.uuid).starts_with(id)) {
        out.push_back(std::move(hit));
        break;
      }
    }
  }
  return out;
}

ConversationMessage message_from_hit(const SearchHit& hit) {
  ConversationMessage m;
  m.uuid = hit.uuid;
  m.content = hit.content;
  m.project = hit.project;
  m.session_id = hit.session_id;
  m.technologies = hit.technologies;
  m.code_languages = hit.code_languages;
  m.tools_mentioned = hit.tools_mentioned;
  m.sequence_num = hit.sequence_num;
  m.timestamp = hit.timestamp;
  m.has_code = hit.has_code;
  m.has_error = hit.has_error;
  m.message_type = hit.message_type;
  // `project_path` holds the project when the document had no cwd, so `cwd` may carry a project
  // here instead of a path.
  m.cwd = hit.project_path;
  return m;
}

Result<LoadedSession> load_session_file(const fs::path& file) {
  // Parsed untagged, then tagged through the remembered tags: a session
  // shown again (paged through, or grown by a few messages) is not tagged
  // again. The tags are the parser's own: the text's tags, then each called
  // tool not yet listed, and the error flag of either.
  Config config = Config::get();
  // Read before the next line switches tagging off; `config` is a local copy, so the shared
  // settings stay as they are.
  const bool tagging = config.index.enable_tagging;
  config.index.enable_tagging = false;
  auto messages = parse_conversation_file(true, file, config);
  if (!messages) {
    return std::unexpected(
        std::move(messages.error()).context(fmt::format("reading session from {}", path_display(file))));
  }
  if (tagging) {
    for (ConversationMessage& m : *messages) {
      MessageMetadata tags = tag_message_remembered(m.content);
      m.technologies = std::move(tags.technologies);
      m.code_languages = std::move(tags.code_languages);
      m.has_code = tags.has_code;
      // The parser may already have set the error flag, so it is joined with the text's flag,
      // whereas `has_code` is simply replaced.
      m.has_error = m.has_error || tags.has_error;
      // The called tools must be moved out before the next line overwrites the list; they are then
      // added behind the tools found in the text.
      std::vector<std::string> called = std::move(m.tools_mentioned);
      m.tools_mentioned = std::move(tags.tools_mentioned);
      add_called_tools(m.tools_mentioned, std::move(called));
    }
  }
  return LoadedSession{std::move(*messages), file};
}

Result<LoadedSession> load_session_from_index(const ConversationSearcher& searcher, std::string_view session_id) {
  auto hits = searcher.session_messages(session_id);
  if (!hits) {
    return std::unexpected(std::move(hits.error()).context(fmt::format("reading session {} from the index", session_id)));
  }
  // Only the messages are filled in, as there is no log file to name.
  LoadedSession loaded;
  loaded.messages.reserve(hits->size());
  for (const SearchHit& hit : *hits) loaded.messages.push_back(message_from_hit(hit));
  return loaded;
}

Result<LoadedSession> load_session_messages(const fs::path& cache_dir, std::string_view session_id) {
  SORBIX_ASSIGN_OR_RETURN(auto file, find_session_file(session_id));
  // Once a log file is found its result is final: a failure to read it is returned, and the index
  // is not tried.
  if (file) return load_session_file(*file);
  struct stat info {};
  // Checked before the cache is loaded, so that the error can name both places searched.
  if (::stat(cache_dir.c_str(), &info) != 0) {
    return fail(fmt::format("no JSONL file for session {} and no index at {}", session_id, path_display(cache_dir)));
  }
  SORBIX_ASSIGN_OR_RETURN(auto cache, CacheManager::load(cache_dir));
  SORBIX_ASSIGN_OR_RETURN(auto searcher, ConversationSearcher::open(cache_dir, cache));
  return load_session_from_index(searcher, session_id);
}

}  // namespace threadseek
