/*
 * Answers searches over the conversation index and turns stored documents back into hits. Term
 * queries narrow the candidates first; where a project, session or message id is asked for, the
 * stored text is then compared again, because terms do not tell in which order or place they
 * occur. Reading is strict: one document that cannot be read or has no usable message type fails
 * the whole call. Context searches read each session once and widen their hits from it. Loading a
 * whole session prefers its own file and turns to the index only when no file is found.
 */
#include "threadseek/shared/conversation_searcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "sorbix/common/unicode.h"
#include "sorbix/core/searcher.h"
#include "sorbix/index/index.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/range_query.h"
#include "sorbix/query/query_parser.h"
#include "sorbix/query/term_query.h"
#include "sorbix/reader/index_reader.h"
#include "sorbix/schema/term.h"
#include "threadseek/shared/discovery.h"
#include "threadseek/shared/engine_error.h"
#include "threadseek/shared/index_maintenance.h"
#include "threadseek/shared/parsers.h"
#include "threadseek/shared/paths.h"
#include "threadseek/shared/query_bounds.h"

namespace threadseek {
namespace fs = std::filesystem;
namespace schema = sorbix::schema;
namespace squery = sorbix::query;

namespace {

// Most hits a request may ask for: the collector keeps room for twice the
// limit per segment, so an unchecked limit could ask for any amount of memory.
constexpr std::uint64_t kMaxLimit = 1'000'000;
// Caps the documents read_session takes from the collector. The cap applies before the session id
// is compared, so documents that merely share the id's pieces count towards it, and beyond 5000
// matches only the best scored are seen.
constexpr std::size_t kSessionReadLimit = 5000;
// Candidates examined for each requested message id. More than one is needed because a document
// can contain all pieces of the id without its uuid beginning with it.
constexpr std::size_t kIdReadLimit = 10;

// Stands in for the time of a stored document that has no readable timestamp.
sorbix::DateTime now_utc() {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return sorbix::DateTime::from_timestamp_nanos(nanos);
}

// The last path component, trailing separators and "." components ignored;
// the whole text when there is none.
std::string_view last_component(std::string_view text) {
  // For "/srv/app/./" the slash goes first, then the "." component, then the slash before it,
  // which leaves "app". For "/" or "." nothing remains and the whole text is returned, as it is
  // for a path ending in "..", whose real name cannot be told from the text. The result is a view
  // into the argument, so it must not outlive it.
  std::string_view rest = text;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest.remove_suffix(last.size());
      continue;
    }
    if (last.empty() || last == "..") return text;
    return last;
  }
}

// The text split at every character that is not alphanumeric, empty pieces
// dropped, each piece lower-cased.
std::vector<std::string> alphanumeric_pieces(std::string_view text) {
  // "My-App_2" gives "my", "app" and "2". The pieces go straight into term queries, past the query
  // parser, so the cutting and lower-casing has to happen here.
  std::vector<std::string> pieces;
  std::string current;
  // There is no increment because decode_utf8 moves pos past the character it reads; start
  // remembers where that character began, so its original bytes can be copied.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = sorbix::unicode::decode_utf8(text, pos);
    if (sorbix::unicode::is_alphanumeric(c)) {
      current.append(text.substr(start, pos - start));
    } else if (!current.empty()) {
      pieces.push_back(sorbix::unicode::to_lowercase(current));
      current.clear();
    }
  }
  // A text that ends in a letter or digit has no separator to close its last piece, so that piece
  // is added here.
  if (!current.empty()) pieces.push_back(sorbix::unicode::to_lowercase(current));
  return pieces;
}

// Every piece of the text between "-" (empty ones kept), as required term
// queries on the field, in one boolean query.
std::unique_ptr<squery::Query> dashed_pieces_query(schema::Field field, std::string_view text) {
  // "3f2a-91bc" requires both "3f2a" and "91bc". Each piece has to match a whole term, its letter
  // case is left alone, and the order is not checked: "91bc-3f2a" would match as well. This is why
  // callers compare the stored id with starts_with afterwards.
  std::vector<std::unique_ptr<squery::Query>> clauses;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view piece = text.substr(start, dash == std::string_view::npos ? text.npos : dash - start);
    clauses.push_back(std::make_unique<squery::TermQuery>(schema::Term::from_field_text(field, piece),
                                                          schema::IndexRecordOption::Basic));
    // The last piece has already been added when no dash is left. After a trailing dash, start
    // equals the text's length, which substr accepts and answers with an empty piece.
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return std::make_unique<squery::BooleanQuery>(squery::BooleanQuery::intersection(std::move(clauses)));
}

// A missing field and a value that is not text both give an empty string. Code that must tell a
// missing value from an empty one, such as the cwd handling in hit_from_document, asks the
// document directly.
std::string first_text(const schema::Document& doc, schema::Field field) {
  const schema::OwnedValue* value = doc.get_first(field);
  if (value == nullptr) return {};
  const std::string* text = value->as_str();
  return text ? *text : std::string();
}

// Undoes join_tags from the indexing side: "rust docker" becomes {"rust", "docker"}. Runs of white
// space count as one separator, so no empty tag is produced, and a missing field gives an empty
// list.
std::vector<std::string> split_tags(const schema::Document& doc, schema::Field field) {
  std::vector<std::string> out;
  const schema::OwnedValue* value = doc.get_first(field);
  const std::string* stored = value ? value->as_str() : nullptr;
  if (stored == nullptr) return out;
  const std::string_view text = *stored;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t c = sorbix::unicode::decode_utf8(text, next);
    if (sorbix::unicode::is_white_space(c)) {
      pos = next;
      continue;
    }
    // Starts again at the character just found not to be white space, so end moves by at least
    // that character and the outer loop always gets further.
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


// The timestamp condition: both ends included, a missing end open. The engine
// compares dates at whole seconds.
std::unique_ptr<squery::Query> timestamp_range_query(const std::optional<sorbix::DateTime>& after,
                                                     const std::optional<sorbix::DateTime>& before) {
  using DateBound = squery::Bound<sorbix::DateTime>;
  // The field is named by text here, not by its handle, so the name must stay the same as in
  // conversation_schema. search() adds this condition only when at least one end is given.
  return std::make_unique<squery::RangeQuery>(squery::RangeQuery::new_date(
      "timestamp", after ? DateBound::included(*after) : DateBound::unbounded(),
      before ? DateBound::included(*before) : DateBound::unbounded()));
}

}  // namespace

// open() fills these members by position. The index is kept beside the reader because search()
// needs its tokenizers for the query parser. The session counts are a copy made at opening and do
// not follow later commits, although the reader reloads after them.
struct ConversationSearcher::Impl {
  sorbix::index::Index index;
  sorbix::reader::IndexReader reader;
  std::map<std::string, std::uint64_t> session_counts;
  IndexFields fields;

  // One stored message of a session with what a context window needs to
  // know before the message is turned into a hit.
  struct StoredMessage {
    schema::Document doc;
    std::string uuid;
    std::uint64_t sequence_num = 0;
    // Decided from message type and content while the session is read, so that a context window
    // can pass over a message without building a hit for it.
    bool displayable = false;
  };

  Result<SearchHit> hit_from_document(const schema::Document& doc) const;
  Result<MessageType> stored_message_type(const schema::Document& doc, const std::string& uuid) const;
  // The stored messages whose session id is or begins with `session_id`, in
  // collector order; fails on the first document that cannot be read or has
  // no usable message type.
  Result<std::vector<StoredMessage>> read_session(const sorbix::core::Searcher& searcher,
                                                  std::string_view session_id) const;
  // Keeps the order of the addresses, which carries the ranking. They must come from the same
  // searcher, since an address has meaning only within the snapshot that produced it.
  Result<std::vector<SearchHit>> read_hits(const sorbix::core::Searcher& searcher,
                                           const std::vector<sorbix::DocAddress>& addresses) const;
};

// Missing values get a default, with one exception: without a usable message type there is no hit,
// only an error. The uuid is read first because that error names it.
Result<SearchHit> ConversationSearcher::Impl::hit_from_document(const schema::Document& doc) const {
  SearchHit hit;
  hit.uuid = first_text(doc, fields.uuid);
  hit.content = first_text(doc, fields.content);
  hit.project = first_text(doc, fields.project);
  const schema::OwnedValue* cwd = doc.get_first(fields.cwd);
  // Falls back to the project name only when the document has no cwd text at all. An index entry
  // written for a message without a cwd carries "unknown", and that text is then the path.
  hit.project_path = cwd && cwd->as_str() ? *cwd->as_str() : hit.project;
  hit.session_id = first_text(doc, fields.session_id);
  const schema::OwnedValue* time = doc.get_first(fields.timestamp);
  std::optional<sorbix::DateTime> stamp = time ? time->as_date() : std::nullopt;
  // A document without a date gets the current time, so it looks like a fresh message and its
  // timestamp differs from one read to the next.
  hit.timestamp = stamp ? stamp->truncate(sorbix::DateTimePrecision::Milliseconds) : now_utc();
  auto parsed = stored_message_type(doc, hit.uuid);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  hit.message_type = *parsed;
  hit.technologies = split_tags(doc, fields.technologies);
  hit.code_languages = split_tags(doc, fields.code_languages);
  hit.tools_mentioned = split_tags(doc, fields.tools_mentioned);
  const schema::OwnedValue* flag = doc.get_first(fields.has_code);
  hit.has_code = flag && flag->as_bool().value_or(false);
  flag = doc.get_first(fields.has_error);
  hit.has_error = flag && flag->as_bool().value_or(false);
  const schema::OwnedValue* seq = doc.get_first(fields.sequence_num);
  hit.sequence_num = seq ? seq->as_u64().value_or(0) : 0;
  // With no counts loaded, the hit's count stays as SearchHit initialises it. Once counts exist, a
  // session missing from them is reported with 0.
  if (!session_counts.empty()) {
    auto found = session_counts.find(hit.session_id);
    hit.session_message_count = found == session_counts.end() ? 0 : found->second;
  }
  return hit;
}

// Shared by hit_from_document and read_session so that both refuse the same documents. A missing
// type and an unknown name give different messages, and the second keeps the parser's own error as
// its cause.
Result<MessageType> ConversationSearcher::Impl::stored_message_type(const schema::Document& doc,
                                                                   const std::string& uuid) const {
  const schema::OwnedValue* type = doc.get_first(fields.message_type);
  if (type == nullptr || type->as_str() == nullptr) {
    return fail(fmt::format("document {} has no message_type field", uuid));
  }
  auto parsed = message_type_from_name(*type->as_str());
  if (!parsed) {
    return std::unexpected(
        std::move(parsed.error()).context(fmt::format("document {} carries an unindexable message type", uuid)));
  }
  return *parsed;
}

Result<std::vector<ConversationSearcher::Impl::StoredMessage>> ConversationSearcher::Impl::read_session(
    const sorbix::core::Searcher& searcher, std::string_view session_id) const {
  // The query only gathers candidates that contain all pieces of the id; the comparison with
  // starts_with inside the loop decides which of them belong to the session.
  auto query = dashed_pieces_query(fields.session_id, session_id);
  auto collector = from_engine(sorbix::collector::TopDocs::with_limit(kSessionReadLimit));
  if (!collector) return std::unexpected(std::move(collector.error()));
  auto found = from_engine(searcher.search_with_executor_by_score(*query, *collector));
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<StoredMessage> kept;
  kept.reserve(found->size());
  for (const auto& [score, address] : *found) {
    auto doc = from_engine(searcher.doc(address));
    if (!doc) return std::unexpected(std::move(doc.error()));
    StoredMessage message{std::move(*doc), {}, 0, false};
    // Read from message.doc and not from *doc, whose content was moved into the message one line
    // earlier.
    message.uuid = first_text(message.doc, fields.uuid);
    auto type = stored_message_type(message.doc, message.uuid);
    // This comes before the session id is compared, so a candidate from another session can also
    // end the read if its type is unusable.
    if (!type) return std::unexpected(std::move(type.error()));
    const schema::OwnedValue* session = message.doc.get_first(fields.session_id);
    const std::string* session_text = session ? session->as_str() : nullptr;
    // The fallback string is a temporary that lives until the end of this full expression, which
    // covers the call to starts_with. The view must not be kept in a variable.
    if (!std::string_view(session_text ? *session_text : std::string()).starts_with(session_id)) continue;
    const schema::OwnedValue* content = message.doc.get_first(fields.content);
    const std::string* content_text = content ? content->as_str() : nullptr;
    message.displayable = is_displayable(*type, content_text ? std::string_view(*content_text) : std::string_view());
    const schema::OwnedValue* seq = message.doc.get_first(fields.sequence_num);
    // A message without a number gets 0 and so sorts to the start of its session.
    message.sequence_num = seq ? seq->as_u64().value_or(0) : 0;
    kept.push_back(std::move(message));
  }
  return kept;
}

Result<std::vector<SearchHit>> ConversationSearcher::Impl::read_hits(
    const sorbix::core::Searcher& searcher, const std::vector<sorbix::DocAddress>& addresses) const {
  // One failed document discards the hits read so far; callers get a complete list or an error.
  std::vector<SearchHit> hits;
  hits.reserve(addresses.size());
  for (const sorbix::DocAddress& address : addresses) {
    auto doc = from_engine(searcher.doc(address));
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto hit = hit_from_document(*doc);
    if (!hit) return std::unexpected(std::move(hit.error()));
    hits.push_back(std::move(*hit));
  }
  return hits;
}

// As Impl is complete only in this source file, its owner's destructor and moves are defined here.
// Methods must not be called on a moved-from searcher, because they use impl_ without a check.
ConversationSearcher::ConversationSearcher(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ConversationSearcher::ConversationSearcher(ConversationSearcher&&) noexcept = default;
ConversationSearcher& ConversationSearcher::operator=(ConversationSearcher&&) noexcept = default;
ConversationSearcher::~ConversationSearcher() = default;

// Checks the segments right away, so damage shows up when opening and not in the middle of a
// search. Opening the index, building the reader and checking the segments all add the suggested
// fix to their errors.
Result<ConversationSearcher> ConversationSearcher::open(const fs::path& cache_dir, const CacheManager& cache) {
  // A copy, so the searcher does not depend on the CacheManager staying alive.
  std::map<std::string, std::uint64_t> counts = cache.metadata().session_counts;
  // An index that is missing or damaged gets the fix named in the error.
  auto index = from_engine(sorbix::index::Index::open_in_dir(cache_dir));
  if (!index) return std::unexpected(with_index_fix(cache_dir, std::move(index.error())));
  auto reader = from_engine(
      index->reader_builder().reload_policy(sorbix::reader::ReloadPolicy::OnCommitWithDelay).build());
  if (!reader) return std::unexpected(with_index_fix(cache_dir, std::move(reader.error())));
  if (auto readable = check_segments(reader->searcher()); !readable) {
    return std::unexpected(with_index_fix(cache_dir, std::move(readable.error())));
  }
  auto fields = IndexFields::lookup(index->schema());
  if (!fields) return std::unexpected(std::move(fields.error()));
  return ConversationSearcher(
      std::make_unique<Impl>(Impl{std::move(*index), std::move(*reader), std::move(counts), *fields}));
}

// The reference points into Impl: it stays good when the searcher is moved, and ends when that
// Impl is destroyed.
const std::map<std::string, std::uint64_t>& ConversationSearcher::session_counts() const noexcept {
  return impl_->session_counts;
}
const IndexFields& ConversationSearcher::fields() const noexcept { return impl_->fields; }

// Runs in two stages. The engine picks up to limit documents that meet all clauses, then the
// stored session id and project path are compared exactly. The second stage only removes hits and
// fetches no replacements, so with a limit of 10 and three removed, seven are returned.
Result<std::vector<SearchHit>> ConversationSearcher::search(SearchOptions options) const {
  // Comes before the limit check, so an oversized query is an error even when no results are
  // wanted.
  if (auto sized = check_query_size(options.query); !sized) return std::unexpected(std::move(sized.error()));
  // Returns before the query is parsed, so a malformed query with limit 0 gives an empty list and
  // no error, and the collector never sees a limit of 0.
  if (options.limit == 0) return std::vector<SearchHit>{};
  // A larger limit is lowered without an error: 5,000,000 becomes 1,000,000.
  const std::size_t limit = static_cast<std::size_t>(std::min(options.limit, kMaxLimit));
  // One searcher serves both the search and the reading of documents. The reader may reload after
  // a commit, and addresses from one snapshot must not be looked up in another.
  const sorbix::core::Searcher searcher = impl_->reader.searcher();
  const IndexFields& f = impl_->fields;

  squery::QueryParser parser(searcher.schema(), {f.content, f.session_id, f.project}, impl_->index.tokenizers());
  auto parsed = parser.parse_query(options.query);
  if (!parsed) return fail(parsed.error().display());

  std::vector<squery::BooleanQuery::Clause> clauses;
  // The user's query is a Must clause like the filters below, so a filter can only narrow the
  // results and never add any.
  clauses.emplace_back(squery::Occur::Must, std::move(*parsed));
  if (options.project) {
    std::vector<std::unique_ptr<squery::Query>> pieces;
    // Only the last path component counts: "/home/me/my-app" asks for the terms "my" and "app" in
    // the project field. A document holding both in another order also passes here and is sorted
    // out by the comparison after reading.
    for (const std::string& piece : alphanumeric_pieces(last_component(*options.project))) {
      pieces.push_back(std::make_unique<squery::TermQuery>(schema::Term::from_field_text(f.project, piece),
                                                           schema::IndexRecordOption::Basic));
    }
    clauses.emplace_back(squery::Occur::Must,
                         std::make_unique<squery::BooleanQuery>(squery::BooleanQuery::intersection(std::move(pieces))));
  }
  if (options.session) clauses.emplace_back(squery::Occur::Must, dashed_pieces_query(f.session_id, *options.session));
  if (options.after || options.before) {
    clauses.emplace_back(squery::Occur::Must, timestamp_range_query(options.after, options.before));
  }
  const squery::BooleanQuery query(std::move(clauses));

  std::vector<sorbix::DocAddress> addresses;
  if (options.sort_by == SortOrder::Relevance) {
    auto collector = from_engine(sorbix::collector::TopDocs::with_limit(limit));
    if (!collector) return std::unexpected(std::move(collector.error()));
    auto hits = from_engine(searcher.search_with_executor_by_score(query, *collector));
    if (!hits) return std::unexpected(std::move(hits.error()));
    for (const auto& [score, address] : *hits) addresses.push_back(address);
  } else {
    auto collector = from_engine(sorbix::collector::TopDocs::with_limit(limit));
    if (!collector) return std::unexpected(std::move(collector.error()));
    // Any sort order other than Relevance and DateDesc ends up ascending.
    const auto order = options.sort_by == SortOrder::DateDesc ? sorbix::index::Order::Desc : sorbix::index::Order::Asc;
    auto hits = from_engine(
        searcher.search_with_executor_by_field(query, collector->order_by_fast_field("timestamp", order)));
    if (!hits) return std::unexpected(std::move(hits.error()));
    // The sort value has done its work in the collector; the sequence of addresses alone carries
    // the order from here on.
    for (const auto& [value, address] : *hits) addresses.push_back(address);
  }

  auto hits = impl_->read_hits(searcher, addresses);
  if (!hits) return hits;
  std::vector<SearchHit> kept;
  // A view into options.project, which is this function's own parameter and so lives until the
  // return.
  const std::string_view wanted_project = options.project ? last_component(*options.project) : std::string_view();
  for (SearchHit& hit : *hits) {
    if (options.session && !std::string_view(hit.session_id).starts_with(*options.session)) continue;
    // Exact and case-sensitive, unlike the term query: for "my-app", a hit with the path
    // "/work/my-app" stays, while "/work/app-my" and "/work/My-App" are dropped.
    if (options.project && last_component(hit.project_path) != wanted_project) continue;
    kept.push_back(std::move(hit));
  }
  return kept;
}

Result<std::vector<SearchResult>> ConversationSearcher::search_with_context(SearchOptions options,
                                                                            std::uint64_t before,
                                                                            std::uint64_t after) const {
  // Copied before options is moved into search(), because the order is needed again once the
  // results have been widened.
  const SortOrder order = options.sort_by;
  auto hits = search(std::move(options));
  if (!hits) return std::unexpected(std::move(hits.error()));
  std::vector<SearchResult> results;
  results.reserve(hits->size());
  // Hits of one session share one read of it, from the snapshot of the
  // search: the windows are those of the index the hits came from, and a
  // session holding several hits is read once rather than once per hit.
  const sorbix::core::Searcher snapshot = impl_->reader.searcher();
  std::map<std::string, std::vector<Impl::StoredMessage>> sessions;
  for (SearchHit& hit : *hits) {
    // Keyed by the hit's full session id. A failed read is not remembered; it ends the whole call.
    auto cached = sessions.find(hit.session_id);
    if (cached == sessions.end()) {
      auto session = impl_->read_session(snapshot, hit.session_id);
      if (!session) return std::unexpected(std::move(session.error()));
      cached = sessions.emplace(hit.session_id, std::move(*session)).first;
    }
    // The hit is moved from here, so its session id has to be used before this call. The session
    // is passed as the map's own entry and stays there for the next hit, which is why the callback
    // reads m.doc without moving it.
    auto widened = widen_hit_with(std::move(hit), cached->second, before, after,
                                  [&](Impl::StoredMessage& m) { return impl_->hit_from_document(m.doc); });
    if (!widened) return std::unexpected(std::move(widened.error()));
    results.push_back(std::move(*widened));
  }
  order_results(results, order);
  return results;
}

// Returns all messages found, including those not marked displayable. If the given id is a prefix
// shared by several sessions, their messages come back in one list, interleaved by sequence
// number.
Result<std::vector<SearchHit>> ConversationSearcher::session_messages(std::string_view session_id) const {
  auto session = impl_->read_session(impl_->reader.searcher(), session_id);
  if (!session) return std::unexpected(std::move(session.error()));
  std::vector<SearchHit> kept;
  kept.reserve(session->size());
  for (Impl::StoredMessage& message : *session) {
    auto hit = impl_->hit_from_document(message.doc);
    if (!hit) return std::unexpected(std::move(hit.error()));
    kept.push_back(std::move(*hit));
  }
  // The collector returns messages by score, so the order of the conversation is restored here.
  // Being stable, the sort leaves messages with equal numbers in collector order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.sequence_num < b.sequence_num; });
  return kept;
}

// Gives at most one hit per id, in the order of the ids. An id that is not found is skipped
// without an error: for three ids with the second unknown, two hits come back, so positions in the
// result need not line up with the input. An id given twice is looked up twice.
Result<std::vector<SearchHit>> ConversationSearcher::messages_by_ids(std::span<const std::string> ids) const {
  const sorbix::core::Searcher searcher = impl_->reader.searcher();
  std::vector<SearchHit> out;
  for (const std::string& id : ids) {
    auto query = dashed_pieces_query(impl_->fields.uuid, id);
    auto collector = from_engine(sorbix::collector::TopDocs::with_limit(kIdReadLimit));
    if (!collector) return std::unexpected(std::move(collector.error()));
    auto found = from_engine(searcher.search_with_executor_by_score(*query, *collector));
    if (!found) return std::unexpected(std::move(found.error()));
    for (const auto& [score, address] : *found) {
      auto doc = from_engine(searcher.doc(address));
      if (!doc) return std::unexpected(std::move(doc.error()));
      auto hit = impl_->hit_from_document(*doc);
      if (!hit) return std::unexpected(std::move(hit.error()));
      // The document is turned into a hit before its uuid is compared, so even a candidate that
      // would be rejected here can fail the call if it is unusable.
      if (std::string_view(hit->uuid).starts_with(id)) {
        out.push_back(std::move(*hit));
        // Ends the search for this id at its best scored match; further messages sharing the
        // prefix are ignored.
        break;
      }
    }
  }
  return out;
}

// Restores only what a SearchHit carries. Parent uuid, model, agent id and the sidechain flag are
// not set and keep the defaults of ConversationMessage, so a session loaded from the index holds
// less than one parsed from its file.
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
  // Not necessarily a directory: project_path holds the project name when the stored document had
  // no cwd.
  m.cwd = hit.project_path;
  return m;
}

// A session file wins over the index whenever one is found, and then the index is not opened at
// all.
Result<LoadedSession> load_session_messages(const fs::path& cache_dir, std::string_view session_id) {
  auto file = find_session_file(session_id);
  if (!file) return std::unexpected(std::move(file.error()));
  // Two levels: the Result tells whether the lookup worked, the optional inside it whether there
  // is a file. Only an empty optional leads on to the index.
  if (*file) {
    auto messages = parse_conversation_file(true, **file);
    // A file that exists but cannot be parsed is reported with its path; the index is not tried in
    // its place.
    if (!messages) {
      return std::unexpected(
          std::move(messages.error()).context(fmt::format("reading session from {}", path_display(**file))));
    }
    return LoadedSession{std::move(*messages), **file};
  }
  struct stat info {};
  // Checked before anything is loaded, so that the error can say that both sources are absent. Any
  // failure of stat counts as no index here, whatever its cause.
  if (::stat(cache_dir.c_str(), &info) != 0) {
    return fail(fmt::format("no JSONL file for session {} and no index at {}", session_id, path_display(cache_dir)));
  }
  // ConversationSearcher::open takes its session counts from this cache, so the cache has to be
  // loaded first.
  auto cache = CacheManager::load(cache_dir);
  if (!cache) return std::unexpected(std::move(cache.error()));
  auto searcher = ConversationSearcher::open(cache_dir, *cache);
  if (!searcher) return std::unexpected(std::move(searcher.error()));
  auto hits = searcher->session_messages(session_id);
  if (!hits) {
    return std::unexpected(std::move(hits.error()).context(fmt::format("reading session {} from the index", session_id)));
  }
  // Only the messages are filled in. Unlike the result above, this one names no source file, since
  // the messages came from the index.
  LoadedSession loaded;
  loaded.messages.reserve(hits->size());
  for (const SearchHit& hit : *hits) loaded.messages.push_back(message_from_hit(hit));
  return loaded;
}

}  // namespace threadseek
