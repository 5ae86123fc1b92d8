#include "threadseek/index/conversation_searcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include <fmt/core.h>

#include "sorbix/common/try.h"
#include "threadseek/base/dates.h"
#include "sorbix/common/unicode.h"
#include "sorbix/fastfield/readers.h"
#include "sorbix/index/index.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/query_parser.h"
#include "sorbix/query/range_query.h"
#include "sorbix/query/term_query.h"
#include "sorbix/query/weight.h"
#include "sorbix/reader/index_reader.h"
#include "sorbix/schema/term.h"
#include "sorbix/search/searcher.h"
#include "threadseek/base/config.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/engine_error.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/query_bounds.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/session_lookup.h"
#include "threadseek/logs/log_reader.h"
#include "threadseek/logs/tagging.h"
#include "threadseek/views/result_format.h"

namespace threadseek {
namespace fs = std::filesystem;
namespace schema = sorbix::schema;
namespace squery = sorbix::query;
namespace columnar = sorbix::columnar;
namespace io = sorbix::io;

namespace {

// Most hits a request may ask for: the collector keeps room for twice the
// limit per segment, so an unchecked limit could ask for any amount of memory.
constexpr std::uint64_t kMaxLimit = 1'000'000;
constexpr std::size_t kSessionReadLimit = 5000;
constexpr std::size_t kIdReadLimit = 10;
// The start of the text that shows as the whole text does when cut to
// `shown_chars` characters (shown_content_bytes), followed by "…" when it is
// shorter than the text. A search carries no more of a message than its
// results show: a message of many megabytes would otherwise cost its copies
// in every result whose window holds it.
std::string shown_content(std::string_view text, std::uint64_t shown_chars) {
  const std::size_t cut = shown_content_bytes(text, shown_chars);
  if (cut >= text.size()) return std::string(text);
  std::string out;
  out.reserve(cut + 3);
  out.append(text.substr(0, cut));
  out.append("\xE2\x80\xA6");
  return out;
}

// The last path component, trailing separators and "." components ignored;
// the whole text when there is none.
std::string_view last_component(std::string_view text) {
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
  std::vector<std::string> pieces;
  std::string current;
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
  if (!current.empty()) pieces.push_back(sorbix::unicode::to_lowercase(current));
  return pieces;
}

// Every piece of the text between "-" (empty ones kept), as required term
// queries on the field, in one boolean query.
std::unique_ptr<squery::Query> dashed_pieces_query(schema::Field field, std::string_view text) {
  std::vector<std::unique_ptr<squery::Query>> clauses;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view piece = text.substr(start, dash == std::string_view::npos ? text.npos : dash - start);
    clauses.push_back(std::make_unique<squery::TermQuery>(schema::Term::from_field_text(field, piece),
                                                          schema::IndexRecordOption::Basic));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return std::make_unique<squery::BooleanQuery>(squery::BooleanQuery::intersection(std::move(clauses)));
}

std::string first_text(const schema::Document& doc, schema::Field field) {
  const schema::OwnedValue* value = doc.get_first(field);
  if (value == nullptr) return {};
  const std::string* text = value->as_str();
  return text ? *text : std::string();
}

// The tags of a stored tag text: its pieces between white space.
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

std::vector<std::string> split_tags(const schema::Document& doc, schema::Field field) {
  const schema::OwnedValue* value = doc.get_first(field);
  const std::string* stored = value ? value->as_str() : nullptr;
  return stored ? split_tags(*stored) : std::vector<std::string>();
}


// The timestamp condition: both ends included, a missing end open. The engine
// compares dates at whole seconds.
std::unique_ptr<squery::Query> timestamp_range_query(const std::optional<sorbix::DateTime>& after,
                                                     const std::optional<sorbix::DateTime>& before) {
  using DateBound = squery::Bound<sorbix::DateTime>;
  return std::make_unique<squery::RangeQuery>(squery::RangeQuery::new_date(
      "timestamp", after ? DateBound::included(*after) : DateBound::unbounded(),
      before ? DateBound::included(*before) : DateBound::unbounded()));
}

// Every live document a query matches, by address, without scores: the
// collection of a session whose messages all score alike, where the best-first
// order of a scored collection is the order of addresses.
class EveryMatch {
 public:
  using Fruit = std::vector<sorbix::DocAddress>;
  using Output = std::vector<sorbix::DocAddress>;

  bool requires_scoring() const noexcept { return false; }
  sorbix::Result<Fruit> collect_segment(const squery::Weight& weight, std::uint32_t segment_ord,
                                        const sorbix::index::SegmentReader& reader) const {
    Fruit out;
    const auto* alive = reader.alive_bitset();
    SORBIX_TRY(weight.for_each_no_score(reader, [&](std::span<const squery::DocId> docs) {
      for (const squery::DocId doc : docs) {
        if (alive == nullptr || alive->is_alive(doc)) out.push_back(sorbix::DocAddress{segment_ord, doc});
      }
    }));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The fruits come in segment-ordinal order: joined, they are in address order.
  sorbix::Result<Output> merge_fruits(std::vector<Fruit> fruits) const {
    Output out;
    for (Fruit& fruit : fruits) out.insert(out.end(), fruit.begin(), fruit.end());
    return out;
  }
};

}  // namespace

struct ConversationSearcher::Impl {
  sorbix::index::Index index;
  sorbix::reader::IndexReader reader;
  std::map<std::string, std::uint64_t> session_counts;
  IndexFields fields;
  fs::path cache_dir;

  // A read that met damaged index bytes (a stored block that does not
  // decode, say) names the fix, as opening the index does.
  Error with_damage_fix(Error error) const {
    if (!is_index_damage(error)) return error;
    return with_index_fix(cache_dir, std::move(error));
  }

  // One stored message of a session with what a context window needs to
  // know before the message is turned into a hit.
  struct StoredMessage {
    schema::Document doc;
    std::string uuid;
    std::uint64_t sequence_num = 0;
    bool displayable = false;
  };

  // A collected hit with the address it was read from and, in the date
  // orders, the value it was collected by (the time in whole seconds).
  struct AddressedHit {
    SearchHit hit;
    sorbix::DocAddress address;
    std::int64_t collected_value = 0;
  };

  // A stretch of a search's hits in collector order: the collector's hits
  // from `offset` on, at most `count` of them, read back and post-checked.
  struct HitStretch {
    std::vector<AddressedHit> hits;  // those the post-checks kept
    std::size_t collected = 0;       // hits the collector gave, before the checks
    std::int64_t last_value = 0;     // date orders: the value of the last one collected
  };

  // `shown_chars`: the truncation length the hit is shown with (0: the
  // whole content is kept, shown_content).
  Result<SearchHit> hit_from_document(const schema::Document& doc, std::uint64_t shown_chars = 0) const;
  Result<MessageType> stored_message_type(const schema::Document& doc, const std::string& uuid) const;
  // search() on the given snapshot, each kept hit with its address.
  Result<std::vector<AddressedHit>> search_addressed(const sorbix::search::Searcher& searcher,
                                                     SearchOptions options) const;
  Result<HitStretch> collect_hits(const sorbix::search::Searcher& searcher, const squery::BooleanQuery& query,
                                  const SearchOptions& options, std::size_t offset, std::size_t count) const;
  // The hits options.kept_hits keeps (it must be set), in the order it was
  // given them: the date orders sort by the time to the millisecond. The
  // hits are collected anew, further on in the same order, while it keeps
  // fewer than options.kept_wanted and more may exist.
  Result<std::vector<AddressedHit>> picked_hits(const sorbix::search::Searcher& searcher,
                                                const SearchOptions& options) const;
  // The one engine query of a search: the parsed query text and the
  // project, session and date conditions.
  Result<squery::BooleanQuery> search_query(const sorbix::search::Searcher& searcher,
                                            const SearchOptions& options) const;
  // sample_tally from the fast fields; an error wherever they cannot tell
  // what the stored documents would.
  Result<SampleTally> fast_sample_tally(const sorbix::search::Searcher& searcher, const SearchOptions& options,
                                        TallyParts parts) const;
  // The stored messages whose session id is or begins with `session_id`, in
  // collector order; fails on the first document that cannot be read or has
  // no usable message type.
  Result<std::vector<StoredMessage>> read_session(const sorbix::search::Searcher& searcher,
                                                  std::string_view session_id) const;
  Result<std::vector<SearchHit>> read_hits(const sorbix::search::Searcher& searcher,
                                           const std::vector<sorbix::DocAddress>& addresses,
                                           std::uint64_t shown_chars) const;

  class WindowReader;
};

Result<SearchHit> ConversationSearcher::Impl::hit_from_document(const schema::Document& doc,
                                                               std::uint64_t shown_chars) const {
  SearchHit hit;
  hit.uuid = first_text(doc, fields.uuid);
  if (const schema::OwnedValue* content = doc.get_first(fields.content); content && content->as_str()) {
    hit.content = shown_content(*content->as_str(), shown_chars);
  }
  hit.project = first_text(doc, fields.project);
  const schema::OwnedValue* cwd = doc.get_first(fields.cwd);
  hit.project_path = cwd && cwd->as_str() ? *cwd->as_str() : hit.project;
  hit.session_id = first_text(doc, fields.session_id);
  const schema::OwnedValue* time = doc.get_first(fields.timestamp);
  std::optional<sorbix::DateTime> stamp = time ? time->as_date() : std::nullopt;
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
  if (!session_counts.empty()) {
    auto found = session_counts.find(hit.session_id);
    hit.session_message_count = found == session_counts.end() ? 0 : found->second;
  }
  return hit;
}

namespace {

// The message type of a document from its first message_type text (null when
// it has none), failing as a search does on a document without a usable one.
Result<MessageType> checked_message_type(const std::string* type, std::string_view uuid) {
  if (type == nullptr) return fail(fmt::format("document {} has no message_type field", uuid));
  auto parsed = message_type_from_name(*type);
  if (!parsed) {
    return std::unexpected(
        std::move(parsed.error()).context(fmt::format("document {} carries an unindexable message type", uuid)));
  }
  return *parsed;
}

}  // namespace

Result<MessageType> ConversationSearcher::Impl::stored_message_type(const schema::Document& doc,
                                                                   const std::string& uuid) const {
  const schema::OwnedValue* type = doc.get_first(fields.message_type);
  return checked_message_type(type ? type->as_str() : nullptr, uuid);
}

Result<std::vector<ConversationSearcher::Impl::StoredMessage>> ConversationSearcher::Impl::read_session(
    const sorbix::search::Searcher& searcher, std::string_view session_id) const {
  auto query = dashed_pieces_query(fields.session_id, session_id);
  SORBIX_ASSIGN_OR_RETURN(auto collector, from_engine(sorbix::collector::TopDocs::with_limit(kSessionReadLimit)));
  SORBIX_ASSIGN_OR_RETURN(auto found, from_engine(searcher.search_with_executor_by_score(*query, collector)));
  std::vector<StoredMessage> kept;
  kept.reserve(found.size());
  for (const auto& [score, address] : found) {
    SORBIX_ASSIGN_OR_RETURN(auto doc, from_engine(searcher.doc(address)));
    StoredMessage message{std::move(doc), {}, 0, false};
    message.uuid = first_text(message.doc, fields.uuid);
    SORBIX_ASSIGN_OR_RETURN(auto type, stored_message_type(message.doc, message.uuid));
    const schema::OwnedValue* session = message.doc.get_first(fields.session_id);
    const std::string* session_text = session ? session->as_str() : nullptr;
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

Result<std::vector<SearchHit>> ConversationSearcher::Impl::read_hits(
    const sorbix::search::Searcher& searcher, const std::vector<sorbix::DocAddress>& addresses,
    std::uint64_t shown_chars) const {
  std::vector<SearchHit> hits;
  hits.reserve(addresses.size());
  for (const sorbix::DocAddress& address : addresses) {
    SORBIX_ASSIGN_OR_RETURN(auto doc, from_engine(searcher.doc(address)));
    SORBIX_ASSIGN_OR_RETURN(auto hit, hit_from_document(doc, shown_chars));
    hits.push_back(std::move(hit));
  }
  return hits;
}

namespace {

Error term_lookup_error(io::IoError error) { return from_engine_error(sorbix::SorbixError::io(std::move(error))); }

// The text of a term ordinal of a string column.
Result<std::string> column_text(const columnar::StrColumn& column, std::uint64_t ord) {
  std::vector<std::uint8_t> bytes;
  auto found = column.dictionary.ord_to_term(ord, bytes);
  if (!found) return std::unexpected(term_lookup_error(std::move(found.error())));
  if (!*found) return fail(fmt::format("fast field term ordinal {} is out of range", ord));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// The context windows of one search. A session is collected exactly as a
// whole-session read collects it (the same query, the same 5,000 best
// documents, the same message-type check and session-prefix check, in
// collector order; unscored where that gives the same), but of each message only its uuid, session id, sequence
// number and type are looked at, in the fast fields. The document store is
// read only for the messages a window shows, and for the rare message that
// holds the word "warmup", which may be the bare probe text that does not
// count. Sessions are read once per search, from the search's snapshot.
class ConversationSearcher::Impl::WindowReader {
 public:
  WindowReader(const Impl& impl, const sorbix::search::Searcher& searcher, std::uint64_t shown_chars)
      : impl_(impl), searcher_(searcher), shown_chars_(shown_chars), columns_(searcher.segment_readers().size()) {}

  Result<SearchResult> widen(AddressedHit hit, std::uint64_t before, std::uint64_t after) {
    SORBIX_ASSIGN_OR_RETURN(auto session, read_session(hit.hit.session_id));
    const std::span<const Entry> entries(session->entries);
    // The hit's uuid as a term ordinal of each segment that holds the session.
    std::vector<std::optional<std::uint64_t>> hit_ords(columns_.size());
    std::vector<bool> looked_up(columns_.size(), false);
    for (const Entry& entry : entries) {
      const std::uint32_t seg = entry.address.segment_ord;
      if (looked_up[seg] || !entry.uuid_ord) continue;
      looked_up[seg] = true;
      auto ord = columns_[seg]->uuid->dictionary.term_ord(hit.hit.uuid);
      if (!ord) return std::unexpected(term_lookup_error(std::move(ord.error())));
      hit_ords[seg] = *ord;
    }
    const bool empty_uuid = hit.hit.uuid.empty();
    auto same_uuid = [&](const Entry& entry) {
      // A message without a uuid value reads back with the empty uuid.
      if (!entry.uuid_ord) return empty_uuid;
      return hit_ords[entry.address.segment_ord] == entry.uuid_ord;
    };
    // Windows of hits close together overlap, and the hit's own document
    // was read by the search: each document is read once per search.
    read_.try_emplace(hit.address, hit.hit);
    auto to_hit = [&](const Entry& entry) -> Result<SearchHit> {
      auto known = read_.find(entry.address);
      if (known == read_.end()) {
        SORBIX_ASSIGN_OR_RETURN(auto doc, from_engine(searcher_.doc(entry.address)));
        SORBIX_ASSIGN_OR_RETURN(auto read, impl_.hit_from_document(doc, shown_chars_));
        known = read_.emplace(entry.address, std::move(read)).first;
      }
      return known->second;
    };
    return widen_in_sorted_session(std::move(hit.hit), entries, session->total, before, after, same_uuid, to_hit);
  }

 private:
  struct Entry {
    sorbix::DocAddress address;
    std::optional<std::uint64_t> uuid_ord;  // in the uuid column of its segment
    std::uint64_t sequence_num = 0;
    MessageType type = MessageType::User;
    bool displayable = false;
  };
  struct Session {
    std::vector<Entry> entries;  // stably sorted by sequence number
    std::uint64_t total = 0;     // displayable messages
  };
  // The columns of one segment, and what was learnt of their terms.
  struct Columns {
    std::optional<columnar::StrColumn> uuid, session_id, message_type;
    std::optional<columnar::Column<std::uint64_t>> sequence_num;
    std::map<std::uint64_t, std::optional<MessageType>> types;  // by message_type ordinal; none: unusable
  };

  Result<Columns*> columns(std::uint32_t segment_ord) {
    if (segment_ord >= columns_.size()) {
      return std::unexpected(from_engine_error(
          sorbix::search::segment_ordinal_out_of_range(segment_ord, columns_.size())));
    }
    std::optional<Columns>& slot = columns_[segment_ord];
    if (slot) return &*slot;
    const sorbix::fastfield::FastFieldReaders& fast = searcher_.segment_readers()[segment_ord].fast_fields();
    Columns opened;
    for (auto [name, column] : {std::pair{"uuid", &opened.uuid}, std::pair{"session_id", &opened.session_id},
                                std::pair{"message_type", &opened.message_type}}) {
      SORBIX_ASSIGN_OR_RETURN(auto found, from_engine(fast.str(name)));
      *column = std::move(found);
    }
    SORBIX_ASSIGN_OR_RETURN(auto sequence, from_engine(fast.u64("sequence_num")));
    opened.sequence_num = std::move(sequence);
    slot = std::move(opened);
    return &*slot;
  }

  // The message type of a collected document, failing as a stored read does.
  Result<MessageType> message_type(Columns& c, std::uint32_t doc, std::optional<std::uint64_t> uuid_ord) {
    const std::optional<std::uint64_t> ord = c.message_type ? c.message_type->term_ords.first(doc) : std::nullopt;
    if (ord) {
      auto known = c.types.find(*ord);
      if (known == c.types.end()) {
        SORBIX_ASSIGN_OR_RETURN(auto text, column_text(*c.message_type, *ord));
        auto parsed = message_type_from_name(text);
        known = c.types.emplace(*ord, parsed ? std::optional(*parsed) : std::nullopt).first;
      }
      if (known->second) return *known->second;
    }
    std::string uuid;
    if (uuid_ord) {
      SORBIX_ASSIGN_OR_RETURN(auto text, column_text(*c.uuid, *uuid_ord));
      uuid = std::move(text);
    }
    if (!ord) return checked_message_type(nullptr, uuid);
    SORBIX_ASSIGN_OR_RETURN(auto type_text, column_text(*c.message_type, *ord));
    return checked_message_type(&type_text, uuid);
  }

  Result<const Session*> read_session(const std::string& session_id) {
    if (auto cached = sessions_.find(session_id); cached != sessions_.end()) return &cached->second;
    auto query = dashed_pieces_query(impl_.fields.session_id, session_id);
    // The session's messages all carry the same session id text, so they
    // score alike and a scored collection ranks them by address: collecting
    // every match unscored, in address order, gives the same messages in the
    // same order. When that does not hold (more matches than one collection
    // keeps, or a kept message whose session id only begins with the one
    // asked for), the scored collection decides.
    SORBIX_ASSIGN_OR_RETURN(auto matched, from_engine(searcher_.search(*query, EveryMatch{})));
    if (matched.size() <= kSessionReadLimit) {
      SORBIX_ASSIGN_OR_RETURN(auto session, collect_session(session_id, matched));
      if (session.alike) return finish_session(session_id, std::move(session));
    }
    SORBIX_ASSIGN_OR_RETURN(auto collector, from_engine(sorbix::collector::TopDocs::with_limit(kSessionReadLimit)));
    SORBIX_ASSIGN_OR_RETURN(auto found, from_engine(searcher_.search_with_executor_by_score(*query, collector)));
    std::vector<sorbix::DocAddress> ranked;
    ranked.reserve(found.size());
    for (const auto& [score, address] : found) ranked.push_back(address);
    SORBIX_ASSIGN_OR_RETURN(auto session, collect_session(session_id, ranked));
    return finish_session(session_id, std::move(session));
  }

  // The entries of the collected documents (in collection order) that belong
  // to the session, and whether each of them carries exactly its session id.
  struct Collected {
    std::vector<Entry> entries;
    bool any_countable = false;
    bool alike = true;
  };
  Result<Collected> collect_session(const std::string& session_id, std::span<const sorbix::DocAddress> addresses) {
    Collected session;
    session.entries.reserve(addresses.size());
    struct Known {
      bool kept = false;
      bool exact = false;
    };
    std::map<std::pair<std::uint32_t, std::uint64_t>, Known> prefix_of;  // (segment, session ordinal)
    for (const sorbix::DocAddress& address : addresses) {
      SORBIX_ASSIGN_OR_RETURN(auto c, columns(address.segment_ord));
      Entry entry;
      entry.address = address;
      entry.uuid_ord = c->uuid ? c->uuid->term_ords.first(address.doc_id) : std::nullopt;
      SORBIX_ASSIGN_OR_RETURN(auto type, message_type(*c, address.doc_id, entry.uuid_ord));
      const auto session_ord = c->session_id ? c->session_id->term_ords.first(address.doc_id) : std::nullopt;
      // A message without a session id reads back with the empty one.
      Known known{session_id.empty(), false};
      if (session_ord) {
        auto found = prefix_of.find({address.segment_ord, *session_ord});
        if (found == prefix_of.end()) {
          SORBIX_ASSIGN_OR_RETURN(auto text, column_text(*c->session_id, *session_ord));
          found = prefix_of
                      .emplace(std::pair{address.segment_ord, *session_ord},
                               Known{text.starts_with(session_id), text == session_id})
                      .first;
        }
        known = found->second;
      }
      if (!known.kept) continue;
      session.alike = session.alike && known.exact;
      entry.sequence_num = c->sequence_num ? c->sequence_num->first(address.doc_id).value_or(0) : 0;
      entry.type = type;
      entry.displayable = type != MessageType::System;
      session.any_countable = session.any_countable || entry.displayable;
      session.entries.push_back(entry);
    }
    return session;
  }

  Result<const Session*> finish_session(const std::string& session_id, Collected collected) {
    Session session;
    session.entries = std::move(collected.entries);
    if (collected.any_countable) {
      SORBIX_TRY(check_probe_texts(session_id, session.entries));
    }
    std::stable_sort(session.entries.begin(), session.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.sequence_num < b.sequence_num; });
    for (const Entry& entry : session.entries) session.total += entry.displayable ? 1 : 0;
    return &sessions_.emplace(session_id, std::move(session)).first->second;
  }

  // A message whose trimmed text is "Warmup" has the one token "warmup" in
  // its content, so only the session's messages with that term can be such
  // probes; their stored text decides.
  Result<void> check_probe_texts(std::string_view session_id, std::vector<Entry>& entries) {
    const IndexFields& f = impl_.fields;
    std::vector<std::unique_ptr<squery::Query>> clauses;
    clauses.push_back(dashed_pieces_query(f.session_id, session_id));
    clauses.push_back(std::make_unique<squery::TermQuery>(schema::Term::from_field_text(f.content, "warmup"),
                                                          schema::IndexRecordOption::Basic));
    const squery::BooleanQuery query = squery::BooleanQuery::intersection(std::move(clauses));
    // Only which messages match counts here, not how well: every match is
    // collected, unscored, in address order.
    SORBIX_ASSIGN_OR_RETURN(auto candidates, from_engine(searcher_.search(query, EveryMatch{})));
    for (Entry& entry : entries) {
      if (!entry.displayable) continue;
      if (!std::binary_search(candidates.begin(), candidates.end(), entry.address)) continue;
      SORBIX_ASSIGN_OR_RETURN(auto doc, from_engine(searcher_.doc(entry.address)));
      const schema::OwnedValue* content = doc.get_first(f.content);
      const std::string* text = content ? content->as_str() : nullptr;
      entry.displayable = is_displayable(entry.type, text ? std::string_view(*text) : std::string_view());
    }
    return {};
  }

  const Impl& impl_;
  const sorbix::search::Searcher& searcher_;
  std::uint64_t shown_chars_;  // the truncation length the windows are shown with
  std::vector<std::optional<Columns>> columns_;  // by segment ordinal, opened on first use
  std::map<std::string, Session> sessions_;
  std::map<sorbix::DocAddress, SearchHit> read_;  // the messages read for windows
};

ConversationSearcher::ConversationSearcher(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ConversationSearcher::ConversationSearcher(ConversationSearcher&&) noexcept = default;
ConversationSearcher& ConversationSearcher::operator=(ConversationSearcher&&) noexcept = default;
ConversationSearcher::~ConversationSearcher() = default;

namespace {

// The field handles of an index built with exactly the program's schema.
// Another schema (one a start-up pass that did not run would have rebuilt)
// would be read with the wrong options or miss fields: refused with the fix.
Result<IndexFields> program_fields(const fs::path& cache_dir, const sorbix::schema::Schema& schema) {
  if (auto difference = conversation_schema_difference(schema)) {
    return std::unexpected(Error(fmt::format("the index in {} has another schema than this program's ({}): run "
                                             "`threadseek index rebuild`",
                                             path_display(cache_dir), *difference)));
  }
  return IndexFields::lookup(schema);
}

}  // namespace

Result<ConversationSearcher> ConversationSearcher::open(const fs::path& cache_dir, const CacheManager& cache) {
  std::map<std::string, std::uint64_t> counts = cache.metadata().session_counts;
  // An index that is missing or damaged gets the fix named in the error.
  auto index = from_engine(sorbix::index::Index::open_in_dir(cache_dir));
  if (!index) return std::unexpected(with_index_fix(cache_dir, std::move(index.error())));
  auto reader = from_engine(
      index->reader_builder().reload_policy(sorbix::reader::ReloadPolicy::OnCommitWithDelay).build());
  if (!reader) return std::unexpected(with_index_fix(cache_dir, std::move(reader.error())));
  if (auto readable = check_segments(reader->searcher(), cache_dir); !readable) {
    return std::unexpected(with_index_fix(cache_dir, std::move(readable.error())));
  }
  SORBIX_ASSIGN_OR_RETURN(auto fields, program_fields(cache_dir, index->schema()));
  return ConversationSearcher(
      std::make_unique<Impl>(Impl{std::move(*index), std::move(*reader), std::move(counts), fields, cache_dir}));
}

Result<ConversationSearcher> ConversationSearcher::open(const fs::path& cache_dir,
                                                        std::map<std::string, std::uint64_t> session_counts,
                                                        sorbix::index::Index index, sorbix::reader::IndexReader reader) {
  if (auto readable = check_segments(reader.searcher(), cache_dir); !readable) {
    return std::unexpected(with_index_fix(cache_dir, std::move(readable.error())));
  }
  SORBIX_ASSIGN_OR_RETURN(auto fields, program_fields(cache_dir, index.schema()));
  return ConversationSearcher(
      std::make_unique<Impl>(Impl{std::move(index), std::move(reader), std::move(session_counts), fields, cache_dir}));
}

Result<void> ConversationSearcher::reload(std::map<std::string, std::uint64_t> session_counts) {
  SORBIX_TRY(reload());
  impl_->session_counts = std::move(session_counts);
  return {};
}

Result<void> ConversationSearcher::reload() {
  if (auto reloaded = from_engine(impl_->reader.reload()); !reloaded) {
    return std::unexpected(with_index_fix(impl_->cache_dir, std::move(reloaded.error())));
  }
  if (auto readable = check_segments(impl_->reader.searcher(), impl_->cache_dir); !readable) {
    return std::unexpected(with_index_fix(impl_->cache_dir, std::move(readable.error())));
  }
  return {};
}

void ConversationSearcher::set_session_counts(std::map<std::string, std::uint64_t> session_counts) noexcept {
  impl_->session_counts = std::move(session_counts);
}

const std::map<std::string, std::uint64_t>& ConversationSearcher::session_counts() const noexcept {
  return impl_->session_counts;
}
const IndexFields& ConversationSearcher::fields() const noexcept { return impl_->fields; }
sorbix::search::Searcher ConversationSearcher::engine_searcher() const { return impl_->reader.searcher(); }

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
  SORBIX_TRY(check_query_size(options.query));
  if (options.limit == 0) return std::vector<AddressedHit>{};
  const std::size_t limit = static_cast<std::size_t>(std::min(options.limit, kMaxLimit));
  SORBIX_ASSIGN_OR_RETURN(auto query, search_query(searcher, options));
  SORBIX_ASSIGN_OR_RETURN(auto stretch, collect_hits(searcher, query, options, 0, limit));
  return std::move(stretch.hits);
}

Result<ConversationSearcher::Impl::HitStretch> ConversationSearcher::Impl::collect_hits(
    const sorbix::search::Searcher& searcher, const squery::BooleanQuery& query, const SearchOptions& options,
    std::size_t offset, std::size_t count) const {
  std::vector<sorbix::DocAddress> addresses;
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
  stretch.collected = addresses.size();
  if (!values.empty()) stretch.last_value = values.back();
  SORBIX_ASSIGN_OR_RETURN(auto hits, read_hits(searcher, addresses, options.shown_chars));
  const std::string_view wanted_project = options.project ? last_component(*options.project) : std::string_view();
  for (std::size_t k = 0; k < hits.size(); ++k) {
    SearchHit& hit = hits[k];
    if (options.session && !std::string_view(hit.session_id).starts_with(*options.session)) continue;
    if (options.project && last_component(hit.project_path) != wanted_project) continue;
    stretch.hits.push_back(AddressedHit{std::move(hit), addresses[k], values.empty() ? 0 : values[k]});
  }
  return stretch;
}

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
    const bool last_round = !more || options.kept_wanted == 0 || window >= kMaxLimit;
    // The date orders give the results by their times to the millisecond,
    // the collector goes by whole seconds: hits not yet collected of the last
    // second collected may come before those of it already held. Those are
    // held back until their second is whole.
    std::size_t settled = hits.size();
    if (!last_round && by_date) {
      while (settled > 0 && hits[settled - 1].collected_value == stretch.last_value) --settled;
    }
    std::vector<std::size_t> order(settled);
    for (std::size_t k = 0; k < settled; ++k) order[k] = k;
    if (by_date) {
      std::stable_sort(order.begin(), order.end(), [&hits, descending](std::size_t a, std::size_t b) {
        return descending ? hits[a].hit.timestamp > hits[b].hit.timestamp
                          : hits[a].hit.timestamp < hits[b].hit.timestamp;
      });
    }
    std::vector<SearchHit> ordered;
    ordered.reserve(settled);
    for (const std::size_t k : order) ordered.push_back(hits[k].hit);
    const std::vector<std::size_t> positions = options.kept_hits(ordered);
    if (last_round || positions.size() >= options.kept_wanted) {
      std::vector<AddressedHit> picked;
      picked.reserve(positions.size());
      for (const std::size_t p : positions) {
        if (p < order.size()) picked.push_back(std::move(hits[order[p]]));
      }
      return picked;
    }
    // Below the cap here, so twice the window cannot overflow.
    window = std::min(window * 2, static_cast<std::size_t>(kMaxLimit));
  }
}

Result<squery::BooleanQuery> ConversationSearcher::Impl::search_query(const sorbix::search::Searcher& searcher,
                                                                     const SearchOptions& options) const {
  const IndexFields& f = fields;
  squery::QueryParser parser(searcher.schema(), {f.content, f.session_id, f.project}, index.tokenizers());
  auto parsed = parser.parse_query(options.query);
  if (!parsed) return fail(parsed.error().display());

  std::vector<squery::BooleanQuery::Clause> clauses;
  clauses.emplace_back(squery::Occur::Must, std::move(*parsed));
  if (options.project) {
    std::vector<std::unique_ptr<squery::Query>> pieces;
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
  return squery::BooleanQuery(std::move(clauses));
}

Result<std::vector<SearchResult>> ConversationSearcher::search_with_context(SearchOptions options,
                                                                            std::uint64_t before,
                                                                            std::uint64_t after) const {
  const SortOrder order = options.sort_by;
  const std::uint64_t shown_chars = options.shown_chars;
  // One snapshot serves the search and every window: the windows are those
  // of the index the hits came from, and hits of one session share one read
  // of it.
  const sorbix::search::Searcher snapshot = impl_->reader.searcher();
  // With a caller that keeps a few of the hits, the results' order is their
  // hits' order (the windows do not change a hit): it picks from the hits in
  // that order, and only what it keeps is widened.
  auto hits = options.kept_hits ? impl_->picked_hits(snapshot, options)
                                : impl_->search_addressed(snapshot, std::move(options));
  if (!hits) return std::unexpected(impl_->with_damage_fix(std::move(hits.error())));
  std::vector<SearchResult> results;
  results.reserve(hits->size());
  Impl::WindowReader windows(*impl_, snapshot, shown_chars);
  for (Impl::AddressedHit& hit : *hits) {
    auto widened = windows.widen(std::move(hit), before, after);
    if (!widened) return std::unexpected(impl_->with_damage_fix(std::move(widened.error())));
    results.push_back(std::move(*widened));
  }
  order_results(results, order);
  return results;
}

Result<std::vector<SearchHit>> ConversationSearcher::session_messages(std::string_view session_id) const {
  auto session = impl_->read_session(impl_->reader.searcher(), session_id);
  if (!session) return std::unexpected(impl_->with_damage_fix(std::move(session.error())));
  std::vector<SearchHit> kept;
  kept.reserve(session->size());
  for (Impl::StoredMessage& message : *session) {
    SORBIX_ASSIGN_OR_RETURN(auto hit, impl_->hit_from_document(message.doc));
    kept.push_back(std::move(hit));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.sequence_num < b.sequence_num; });
  return kept;
}

Result<std::vector<SearchHit>> ConversationSearcher::messages_by_ids(std::span<const std::string> ids) const {
  const sorbix::search::Searcher searcher = impl_->reader.searcher();
  std::vector<SearchHit> out;
  for (const std::string& id : ids) {
    auto query = dashed_pieces_query(impl_->fields.uuid, id);
    SORBIX_ASSIGN_OR_RETURN(auto collector, from_engine(sorbix::collector::TopDocs::with_limit(kIdReadLimit)));
    auto found = from_engine(searcher.search_with_executor_by_score(*query, collector));
    if (!found) return std::unexpected(impl_->with_damage_fix(std::move(found.error())));
    for (const auto& [score, address] : *found) {
      auto doc = from_engine(searcher.doc(address));
      if (!doc) return std::unexpected(impl_->with_damage_fix(std::move(doc.error())));
      SORBIX_ASSIGN_OR_RETURN(auto hit, impl_->hit_from_document(*doc));
      if (std::string_view(hit.uuid).starts_with(id)) {
        out.push_back(std::move(hit));
        break;
      }
    }
  }
  return out;
}

// ---- the sample of the overview reports, from the fast fields ----

SampleTally tally_hits(std::span<const SearchHit> hits, TallyParts parts) {
  SampleTally tally;
  for (const SearchHit& hit : hits) {
    ++tally.sampled;
    if (parts == TallyParts::Stats) {
      ++tally.sessions[hit.session_id];
      tally.with_code += hit.has_code ? 1 : 0;
      tally.with_error += hit.has_error ? 1 : 0;
      tally.interactions += hit.session_message_count;
    } else {
      ++tally.projects[hit.project];
      for (const std::string& name : hit.technologies) ++tally.technologies[name];
      for (const std::string& name : hit.code_languages) ++tally.code_languages[name];
      for (const std::string& name : hit.tools_mentioned) ++tally.tools[name];
    }
  }
  return tally;
}

namespace {

// What a fast-field read gives for a document without a value.
constexpr std::uint64_t kNoValue = std::numeric_limits<std::uint64_t>::max();

// The first value of each of `docs` (ascending) in the column, kNoValue
// where a document has none. A column with one value per document is read
// in one batch.
void first_values(const columnar::Column<std::uint64_t>* column, std::span<const squery::DocId> docs,
                  std::vector<std::uint64_t>& out) {
  out.resize(docs.size());
  if (column == nullptr) {
    std::fill(out.begin(), out.end(), kNoValue);
    return;
  }
  if (column->index.kind() == columnar::ColumnIndex::Kind::Full && !docs.empty() &&
      docs.back() < column->values->num_vals()) {
    column->values->get_vals(docs, out);
    return;
  }
  for (std::size_t k = 0; k < docs.size(); ++k) out[k] = column->first(docs[k]).value_or(kNoValue);
}

// The u64 codes of a bool column (0 and 1), when the segment has one.
Result<std::optional<columnar::Column<std::uint64_t>>> bool_codes(const sorbix::fastfield::FastFieldReaders& fast,
                                                                 const char* name) {
  static constexpr columnar::ColumnType kBool[] = {columnar::ColumnType::Bool};
  SORBIX_ASSIGN_OR_RETURN(auto found, from_engine(fast.column_opt(name, kBool)));
  if (!found) return std::optional<columnar::Column<std::uint64_t>>();
  return std::optional<columnar::Column<std::uint64_t>>(std::move(found->first));
}

// One text column of a segment: the term ordinal of each sampled document
// and how many sampled documents hold each term, the documents without a
// value apart (they read back with the empty text).
class TermCounts {
 public:
  Result<void> open(const sorbix::fastfield::FastFieldReaders& fast, const char* name) {
    SORBIX_ASSIGN_OR_RETURN(auto found, from_engine(fast.str(name)));
    column_ = std::move(found);
    if (column_) by_ord_.assign(static_cast<std::size_t>(column_->dictionary.num_terms()), 0);
    return {};
  }
  const columnar::StrColumn& column() const noexcept { return *column_; }
  // The ordinals of `docs`, kNoValue for a document without a value.
  const std::vector<std::uint64_t>& read(std::span<const squery::DocId> docs) {
    first_values(column_ ? &column_->term_ords : nullptr, docs, ords_);
    return ords_;
  }
  // Counts the documents read at the positions given (all when none).
  Result<void> count(const std::vector<std::uint32_t>* positions = nullptr) {
    const std::size_t n = positions ? positions->size() : ords_.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t ord = ords_[positions ? (*positions)[k] : k];
      if (ord == kNoValue) {
        ++without_;
      } else if (ord < by_ord_.size()) {
        ++by_ord_[static_cast<std::size_t>(ord)];
      } else {
        return fail(fmt::format("fast field term ordinal {} is out of range", ord));
      }
    }
    return {};
  }
  // Every text counted, with its count: the terms in one walk of the
  // dictionary, then the empty text for the documents without a value.
  Result<void> for_each(const std::function<void(std::string_view, std::uint32_t)>& add) const {
    if (column_) {
      auto stream = column_->dictionary.stream();
      if (!stream) return std::unexpected(term_lookup_error(std::move(stream.error())));
      while (stream->advance()) {
        const std::uint64_t ord = stream->term_ord();
        if (ord >= by_ord_.size() || by_ord_[static_cast<std::size_t>(ord)] == 0) continue;
        const auto key = stream->key();
        add(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
            by_ord_[static_cast<std::size_t>(ord)]);
      }
      if (auto status = stream->status(); !status) return std::unexpected(term_lookup_error(status.error()));
    }
    if (without_ > 0) add(std::string_view(), without_);
    return {};
  }

 private:
  std::optional<columnar::StrColumn> column_;
  std::vector<std::uint64_t> ords_;
  std::vector<std::uint32_t> by_ord_;
  std::uint32_t without_ = 0;
};

// A verdict on the text of a term ordinal, worked out once per ordinal.
class OrdVerdicts {
 public:
  template <class Judge>
  Result<bool> get(const columnar::StrColumn& column, std::uint64_t ord, Judge judge) {
    if (ord >= verdicts_.size()) verdicts_.resize(static_cast<std::size_t>(ord) + 1, kUnknown);
    std::uint8_t& verdict = verdicts_[static_cast<std::size_t>(ord)];
    if (verdict == kUnknown) {
      SORBIX_ASSIGN_OR_RETURN(auto text, column_text(column, ord));
      verdict = judge(std::string_view(text)) ? kYes : kNo;
    }
    return verdict == kYes;
  }

 private:
  static constexpr std::uint8_t kUnknown = 0, kYes = 1, kNo = 2;
  std::vector<std::uint8_t> verdicts_;
};

// Counts the sampled documents of one segment after another into a tally,
// reading each document's values from the segment's fast fields as a stored
// read would give them: the text fast fields have no tokenizer, so a
// document's term is its stored text, whole.
class SampleCounter {
 public:
  SampleCounter(const std::map<std::string, std::uint64_t>& session_counts,
                const std::optional<std::string>& project, TallyParts parts)
      : session_counts_(session_counts), parts_(parts) {
    if (project) wanted_project_ = last_component(*project);
  }

  // `docs` in ascending order. Fails on a document without a usable message
  // type (a stored read fails there too) and on damaged columns.
  Result<void> count_segment(const sorbix::index::SegmentReader& reader, std::span<const squery::DocId> docs) {
    const sorbix::fastfield::FastFieldReaders& fast = reader.fast_fields();
    // Every collected document is checked, as every one is read back before
    // the project-folder check drops any.
    TermCounts types;
    SORBIX_TRY(types.open(fast, "message_type"));
    OrdVerdicts usable_type;
    for (const std::uint64_t ord : types.read(docs)) {
      if (ord == kNoValue) return fail("a sampled document has no message type");
      SORBIX_ASSIGN_OR_RETURN(auto usable, usable_type.get(types.column(), ord, [](std::string_view text) {
        return message_type_from_name(text).has_value();
      }));
      if (!usable) return fail("a sampled document has an unindexable message type");
    }

    TermCounts projects;
    SORBIX_TRY(projects.open(fast, "project"));
    const std::vector<std::uint32_t>* positions = nullptr;  // of the kept documents; all when null
    if (wanted_project_) {
      SORBIX_TRY(keep_project_folder(fast, docs, projects));
      positions = &kept_;
    }
    const std::uint64_t sampled = positions ? positions->size() : docs.size();
    tally_.sampled += sampled;

    if (parts_ == TallyParts::Stats) {
      for (auto [name, count] : {std::pair{"has_code", &tally_.with_code}, std::pair{"has_error", &tally_.with_error}}) {
        SORBIX_ASSIGN_OR_RETURN(auto column, bool_codes(fast, name));
        first_values(column ? &*column : nullptr, docs, codes_);
        for (std::size_t k = 0; k < sampled; ++k) *count += codes_[positions ? (*positions)[k] : k] == 1 ? 1 : 0;
      }
      TermCounts sessions;
      SORBIX_TRY(sessions.open(fast, "session_id"));
      sessions.read(docs);
      SORBIX_TRY(sessions.count(positions));
      return sessions.for_each([this](std::string_view id, std::uint32_t n) {
        tally_.sessions[std::string(id)] += n;
        if (session_counts_.empty()) return;
        auto found = session_counts_.find(std::string(id));
        if (found != session_counts_.end()) tally_.interactions += found->second * n;
      });
    }

    if (!wanted_project_) projects.read(docs);
    SORBIX_TRY(projects.count(positions));
    SORBIX_TRY(projects.for_each(
        [this](std::string_view name, std::uint32_t n) { tally_.projects[std::string(name)] += n; }));
    for (auto [name, names] : {std::pair{"technologies", &tally_.technologies},
                               std::pair{"code_languages", &tally_.code_languages},
                               std::pair{"tools_mentioned", &tally_.tools}}) {
      TermCounts tags;
      SORBIX_TRY(tags.open(fast, name));
      tags.read(docs);
      SORBIX_TRY(tags.count(positions));
      SORBIX_TRY(tags.for_each([names](std::string_view text, std::uint32_t n) {
        for (std::string& tag : split_tags(text)) (*names)[std::move(tag)] += n;
      }));
    }
    return {};
  }

  SampleTally take() && { return std::move(tally_); }

 private:
  // The positions in `docs` of the documents whose project folder (the
  // working folder, else the project) ends in the project asked for, as
  // the read-back check keeps them; reads the project ordinals of `docs`.
  Result<void> keep_project_folder(const sorbix::fastfield::FastFieldReaders& fast,
                                   std::span<const squery::DocId> docs, TermCounts& projects) {
    TermCounts cwds;
    SORBIX_TRY(cwds.open(fast, "cwd"));
    const std::vector<std::uint64_t>& cwd_ords = cwds.read(docs);
    const std::vector<std::uint64_t>& project_ords = projects.read(docs);
    OrdVerdicts kept_cwd, kept_project;
    auto in_project = [this](std::string_view path) { return last_component(path) == *wanted_project_; };
    kept_.clear();
    for (std::size_t k = 0; k < docs.size(); ++k) {
      bool kept = false;
      if (cwd_ords[k] != kNoValue) {
        SORBIX_ASSIGN_OR_RETURN(kept, kept_cwd.get(cwds.column(), cwd_ords[k], in_project));
      } else if (project_ords[k] != kNoValue) {
        SORBIX_ASSIGN_OR_RETURN(kept, kept_project.get(projects.column(), project_ords[k], in_project));
      } else {
        kept = in_project(std::string_view());
      }
      if (kept) kept_.push_back(static_cast<std::uint32_t>(k));
    }
    return {};
  }

  const std::map<std::string, std::uint64_t>& session_counts_;
  std::optional<std::string_view> wanted_project_;
  TallyParts parts_;
  SampleTally tally_;
  std::vector<std::uint32_t> kept_;
  std::vector<std::uint64_t> codes_;
};

// Every live document a query matches, by segment, unscored, in ascending
// order: which documents a sample holds matters, not how well they match.
class MatchingDocs {
 public:
  using Fruit = std::vector<squery::DocId>;
  using Output = std::vector<Fruit>;  // by segment ordinal

  bool requires_scoring() const noexcept { return false; }
  sorbix::Result<Fruit> collect_segment(const squery::Weight& weight, std::uint32_t,
                                        const sorbix::index::SegmentReader& reader) const {
    Fruit out;
    const auto* alive = reader.alive_bitset();
    SORBIX_TRY(weight.for_each_no_score(reader, [&](std::span<const squery::DocId> docs) {
      for (const squery::DocId doc : docs) {
        if (alive == nullptr || alive->is_alive(doc)) out.push_back(doc);
      }
    }));
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
  }
  // The fruits come in segment-ordinal order.
  sorbix::Result<Output> merge_fruits(std::vector<Fruit> fruits) const { return fruits; }
};

}  // namespace

Result<SampleTally> ConversationSearcher::Impl::fast_sample_tally(const sorbix::search::Searcher& searcher,
                                                                  const SearchOptions& options,
                                                                  TallyParts parts) const {
  SORBIX_TRY(check_query_size(options.query));
  if (options.limit == 0) return SampleTally{};
  const std::size_t limit = static_cast<std::size_t>(std::min(options.limit, kMaxLimit));
  SORBIX_ASSIGN_OR_RETURN(auto query, search_query(searcher, options));
  // When every match fits, the matches are the sample.
  SORBIX_ASSIGN_OR_RETURN(auto matched, from_engine(searcher.search(query, MatchingDocs{})));
  std::size_t total = 0;
  for (const auto& docs : matched) total += docs.size();
  if (total > limit) {
    if (!options.project) {
      // "*" alone scores every document alike, and the scored collection
      // ranks equal scores by address: its best are the first addresses.
      std::size_t left = limit;
      for (auto& docs : matched) {
        docs.resize(std::min(docs.size(), left));
        left -= docs.size();
      }
    } else {
      SORBIX_ASSIGN_OR_RETURN(auto collector, from_engine(sorbix::collector::TopDocs::with_limit(limit)));
      SORBIX_ASSIGN_OR_RETURN(auto hits, from_engine(searcher.search_with_executor_by_score(query, collector)));
      for (auto& docs : matched) docs.clear();
      for (const auto& [score, address] : hits) {
        if (address.segment_ord >= matched.size()) {
          return std::unexpected(
              from_engine_error(sorbix::search::segment_ordinal_out_of_range(address.segment_ord, matched.size())));
        }
        matched[address.segment_ord].push_back(address.doc_id);
      }
      for (auto& docs : matched) std::sort(docs.begin(), docs.end());
    }
  }
  SampleCounter counter(session_counts, options.project, parts);
  const auto& segments = searcher.segment_readers();
  for (std::size_t segment = 0; segment < matched.size() && segment < segments.size(); ++segment) {
    if (!matched[segment].empty()) SORBIX_TRY(counter.count_segment(segments[segment], matched[segment]));
  }
  return std::move(counter).take();
}

Result<SampleTally> ConversationSearcher::sample_tally(const std::optional<std::string>& project,
                                                       std::uint64_t limit, TallyParts parts) const {
  SearchOptions options;
  options.query = "*";
  options.project = project;
  options.limit = limit;
  options.sort_by = SortOrder::Relevance;
  options.shown_chars = 1;  // the tally looks at no message text
  const sorbix::search::Searcher snapshot = impl_->reader.searcher();
  if (auto fast = impl_->fast_sample_tally(snapshot, options, parts)) return fast;
  // What the fast fields cannot tell (a document without a usable message
  // type, a damaged column) the stored documents decide, failing as the
  // search does.
  auto hits = impl_->search_addressed(snapshot, std::move(options));
  if (!hits) return std::unexpected(impl_->with_damage_fix(std::move(hits.error())));
  std::vector<SearchHit> read;
  read.reserve(hits->size());
  for (Impl::AddressedHit& hit : *hits) read.push_back(std::move(hit.hit));
  return tally_hits(read, parts);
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
  m.cwd = hit.project_path;
  return m;
}

Result<LoadedSession> load_session_file(const fs::path& file) {
  // Parsed untagged, then tagged through the remembered tags: a session
  // shown again (paged through, or grown by a few messages) is not tagged
  // again. The tags are the parser's own: the text's tags, then each called
  // tool not yet listed, and the error flag of either.
  Config config = Config::get();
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
      m.has_error = m.has_error || tags.has_error;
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
  LoadedSession loaded;
  loaded.messages.reserve(hits->size());
  for (const SearchHit& hit : *hits) loaded.messages.push_back(message_from_hit(hit));
  return loaded;
}

Result<LoadedSession> load_session_messages(const fs::path& cache_dir, std::string_view session_id) {
  SORBIX_ASSIGN_OR_RETURN(auto file, find_session_file(session_id));
  if (file) return load_session_file(*file);
  struct stat info {};
  if (::stat(cache_dir.c_str(), &info) != 0) {
    return fail(fmt::format("no JSONL file for session {} and no index at {}", session_id, path_display(cache_dir)));
  }
  SORBIX_ASSIGN_OR_RETURN(auto cache, CacheManager::load(cache_dir));
  SORBIX_ASSIGN_OR_RETURN(auto searcher, ConversationSearcher::open(cache_dir, cache));
  return load_session_from_index(searcher, session_id);
}

}  // namespace threadseek
