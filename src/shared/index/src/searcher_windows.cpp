// The context windows of a search: each hit widened with the messages
// around it in its session, the sessions read through the fast fields, the
// document store only for what a window shows.

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/core.h>

#include "sorbix/collector/top_docs.h"
#include "sorbix/fastfield/readers.h"
#include "sorbix/query/term_query.h"
#include "sorbix/schema/term.h"
#include "searcher_internal.h"

namespace threadseek {
namespace schema = sorbix::schema;
namespace squery = sorbix::query;
namespace columnar = sorbix::columnar;
namespace io = sorbix::io;

namespace index_internal {

Error term_lookup_error(io::IoError error) { return from_engine_error(sorbix::SorbixError::io(std::move(error))); }

Result<std::string> column_text(const columnar::StrColumn& column, std::uint64_t ord) {
  std::vector<std::uint8_t> bytes;
  auto found = column.dictionary.ord_to_term(ord, bytes);
  if (!found) return std::unexpected(term_lookup_error(std::move(found.error())));
  if (!*found) return fail(fmt::format("fast field term ordinal {} is out of range", ord));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace index_internal

using namespace index_internal;

namespace {

// The matches in address order.
std::vector<sorbix::DocAddress> match_addresses(const MatchingDocs::Output& matched) {
  std::vector<sorbix::DocAddress> out;
  out.reserve(MatchingDocs::count(matched));
  for (std::uint32_t segment = 0; segment < matched.size(); ++segment) {
    for (const squery::DocId doc : matched[segment]) out.push_back(sorbix::DocAddress{segment, doc});
  }
  return out;
}

bool matches(const MatchingDocs::Output& matched, sorbix::DocAddress address) {
  if (address.segment_ord >= matched.size()) return false;
  const MatchingDocs::Fruit& docs = matched[address.segment_ord];
  return std::binary_search(docs.begin(), docs.end(), address.doc_id);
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
        SORBIX_ASSIGN_OR_RETURN(auto doc, impl_.read_doc(searcher_, entry.address));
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
    SORBIX_ASSIGN_OR_RETURN(auto matched, from_engine(searcher_.search(*query, MatchingDocs{})));
    if (MatchingDocs::count(matched) <= kSessionReadLimit) {
      SORBIX_ASSIGN_OR_RETURN(auto session, collect_session(session_id, match_addresses(matched)));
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
    SORBIX_ASSIGN_OR_RETURN(auto candidates, from_engine(searcher_.search(query, MatchingDocs{})));
    for (Entry& entry : entries) {
      if (!entry.displayable) continue;
      if (!matches(candidates, entry.address)) continue;
      SORBIX_ASSIGN_OR_RETURN(auto doc, impl_.read_doc(searcher_, entry.address));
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
  auto hits = options.filter      ? impl_->filtered_hits(snapshot, options)
              : options.kept_hits ? impl_->picked_hits(snapshot, options)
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

}  // namespace threadseek
