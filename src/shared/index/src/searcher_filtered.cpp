// The front ends' filtered search in one collection. The filter (the live
// session, excluded projects, exclusion patterns, the session and project
// conditions of the request, one result per session) is decided as the hits
// are collected, from the fast fields of session_id, project and cwd, whose
// columns hold each document's whole text: a hit the filter drops costs no
// stored-document read, and each pattern runs once per distinct project and
// folder text of the index. The collector keeps the best hit of each session
// only, so `limit` results cost `limit` kept sessions, and the stored
// documents read are those of the results (and, in the date orders, of the
// few hits that share their session's best second, whose milliseconds
// decide). The answer is the filter's over every hit in the search's order.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "sorbix/columnar/column.h"
#include "sorbix/fastfield/readers.h"
#include "sorbix/query/scorer.h"
#include "threadseek/index/query_bounds.h"
#include "searcher_internal.h"

namespace threadseek {
namespace squery = sorbix::query;
namespace columnar = sorbix::columnar;

using namespace index_internal;

namespace {

// a < b in the ranking order of keys, NaN scores below every other.
template <class Key>
bool key_less(Key a, Key b) noexcept {
  if constexpr (std::is_floating_point_v<Key>) {
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
  }
  return a < b;
}

// The collector's order: the greater key first, then the smaller address.
template <class Key, class Doc>
bool ranks_before(Key a_key, Doc a_doc, Key b_key, Doc b_doc) noexcept {
  if (key_less(b_key, a_key)) return true;
  if (key_less(a_key, b_key)) return false;
  return a_doc < b_doc;
}

// What the filter says of one distinct project or folder text.
struct TextVerdict {
  bool excluded_project = false;  // one of the excluded project names
  bool in_project = true;         // its last component is the asked project's
  std::vector<ExcludeRegex::Verdict> patterns;  // by pattern, in filter order
};

// A hit's fate under the filter.
constexpr int kKept = -1;
constexpr int kDropped = -2;  // >= 0: left out by the pattern of that index, which gave up
constexpr std::uint64_t kNoOrd = std::numeric_limits<std::uint64_t>::max();

// The fast columns of one segment, and the filter's verdicts by their term
// ordinals: built before the collection, read by it from any thread.
struct SegmentFilter {
  std::optional<columnar::StrColumn> session, project, cwd;
  std::optional<columnar::Column<std::uint64_t>> timestamp;  // the date orders' codes
  std::vector<std::uint32_t> project_text, cwd_text;  // ordinal -> index of the text's verdict
  std::optional<std::uint64_t> live_ord;              // the live session's ordinal
  std::uint64_t session_lo = 0, session_hi = std::numeric_limits<std::uint64_t>::max();  // the session condition
  std::uint64_t session_slots = 0;  // session ordinals, and one more for documents without one
};

struct FilterTables {
  const ResultFilter* filter = nullptr;
  bool session_condition = false;  // the request names a session (or its start)
  bool live_empty = false;         // the live session is the empty text
  bool judges_texts = false;       // a project or folder can be left out
  std::uint32_t empty_text = 0;    // the verdict of the empty text (a document without project)
  std::vector<TextVerdict> texts;
  std::vector<SegmentFilter> segments;

  // The hit's fate and, in `slot`, its session's slot in the segment.
  int decide(const SegmentFilter& s, squery::DocId doc, std::uint64_t& slot) const {
    // A document without the value has kNoOrd, past every ordinal (a plain
    // number rather than an optional, which GCC cannot follow through here).
    const std::uint64_t session = s.session ? s.session->term_ords.first(doc).value_or(kNoOrd) : kNoOrd;
    const bool has_session = session != kNoOrd;
    slot = has_session && session + 1 < s.session_slots ? session : s.session_slots - 1;
    if (session_condition && (!has_session || session < s.session_lo || session >= s.session_hi)) return kDropped;
    if (!judges_texts) {
      return filter->current_session && (has_session ? s.live_ord == session : live_empty) ? kDropped : kKept;
    }
    const std::uint64_t p = s.project ? s.project->term_ords.first(doc).value_or(kNoOrd) : kNoOrd;
    const std::uint64_t c = s.cwd ? s.cwd->term_ords.first(doc).value_or(kNoOrd) : kNoOrd;
    const TextVerdict& project = texts[p < s.project_text.size() ? s.project_text[p] : empty_text];
    // The folder, else the project: the text a hit shows as its path.
    const TextVerdict& path = c < s.cwd_text.size() ? texts[s.cwd_text[c]] : project;
    if (!path.in_project) return kDropped;
    if (filter->current_session && (has_session ? s.live_ord == session : live_empty)) return kDropped;
    if (project.excluded_project) return kDropped;
    for (std::size_t k = 0; k < project.patterns.size(); ++k) {
      for (const TextVerdict* text : {&project, &path}) {
        const ExcludeRegex::Verdict verdict = text->patterns[k];
        if (verdict == ExcludeRegex::Verdict::GaveUp) return static_cast<int>(k);
        if (verdict == ExcludeRegex::Verdict::Match) return kDropped;
      }
    }
    return kKept;
  }
};

// The best hits of each slot (a session, or a pattern that gave up): the
// best key and the documents that hold it. With ties kept (the date orders,
// whose milliseconds decide within a second) every document of the best
// key, else only the first in address order.
template <class Key>
class BestBySlot {
 public:
  BestBySlot(std::size_t slots, bool keep_ties) : slots_(slots), keep_ties_(keep_ties) {}

  void add(std::uint64_t at, Key key, squery::DocId doc) {
    Slot& slot = slots_[at];
    if (slot.head == kNone) {
      touched_.push_back(static_cast<std::uint32_t>(at));
      set(slot, key, doc);
    } else if (key_less(slot.key, key)) {
      live_ -= slot.count;
      set(slot, key, doc);
    } else if (!key_less(key, slot.key)) {
      if (keep_ties_) {
        pool_.push_back(Entry{doc, slot.head});
        slot.head = static_cast<std::uint32_t>(pool_.size() - 1);
        ++slot.count;
        ++live_;
      } else if (doc < pool_[slot.head].doc) {
        pool_[slot.head].doc = doc;
      }
    } else {
      return;
    }
    if (pool_.size() > 2 * live_ + 4096) compact();
  }

  const std::vector<std::uint32_t>& touched() const noexcept { return touched_; }
  Key key(std::uint32_t at) const { return slots_[at].key; }
  // The slot's documents, ascending.
  std::vector<squery::DocId> docs(std::uint32_t at) const {
    std::vector<squery::DocId> out;
    for (std::uint32_t e = slots_[at].head; e != kNone; e = pool_[e].next) out.push_back(pool_[e].doc);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    Key key{};
    std::uint32_t head = kNone;
    std::uint32_t count = 0;
  };
  struct Entry {
    squery::DocId doc;
    std::uint32_t next;
  };

  void set(Slot& slot, Key key, squery::DocId doc) {
    pool_.push_back(Entry{doc, kNone});
    slot = Slot{key, static_cast<std::uint32_t>(pool_.size() - 1), 1};
    ++live_;
  }

  // Drops the entries of keys since beaten.
  void compact() {
    std::vector<Entry> kept;
    kept.reserve(live_);
    for (const std::uint32_t at : touched_) {
      Slot& slot = slots_[at];
      std::uint32_t head = kNone;
      for (std::uint32_t e = slot.head; e != kNone; e = pool_[e].next) {
        kept.push_back(Entry{pool_[e].doc, head});
        head = static_cast<std::uint32_t>(kept.size() - 1);
      }
      slot.head = head;
    }
    pool_ = std::move(kept);
  }

  std::vector<Slot> slots_;
  std::vector<Entry> pool_;
  std::vector<std::uint32_t> touched_;
  std::size_t live_ = 0;
  bool keep_ties_;
};

// The best hits of a slot as the search's order ranks them.
template <class Key>
struct Candidates {
  Key key{};
  std::vector<sorbix::DocAddress> addresses;  // ascending
};

template <class Key>
bool ranks_before(const Candidates<Key>& a, const Candidates<Key>& b) noexcept {
  return ranks_before(a.key, a.addresses.front(), b.key, b.addresses.front());
}

// Folds `more` into `into` (same slot, another segment).
template <class Key>
void fold(Candidates<Key>& into, Candidates<Key> more, bool keep_ties) {
  if (key_less(into.key, more.key)) {
    into = std::move(more);
  } else if (!key_less(more.key, into.key)) {
    if (keep_ties) {
      into.addresses.insert(into.addresses.end(), more.addresses.begin(), more.addresses.end());
      std::sort(into.addresses.begin(), into.addresses.end());
    } else if (more.addresses.front() < into.addresses.front()) {
      into = std::move(more);
    }
  }
}

// The sessions to look at, best first: the first `limit`, and with ties kept
// every further one of the same key as the last of those (their
// milliseconds may put them before it).
template <class Key>
std::size_t wanted_count(const std::vector<Candidates<Key>>& ranked, std::size_t limit, bool keep_ties) {
  std::size_t n = std::min(limit, ranked.size());
  if (keep_ties && n > 0) {
    while (n < ranked.size() && !key_less(ranked[n].key, ranked[n - 1].key)) ++n;
  }
  return n;
}

// What the collection gives.
template <class Key>
struct Collected {
  std::vector<Candidates<Key>> sessions;  // best first, the wanted ones only
  std::vector<std::optional<Candidates<Key>>> gave_up;  // by pattern: the best hits it gave up on
};

template <class Key>
struct SegmentFruit {
  std::vector<std::pair<std::string, Candidates<Key>>> sessions;
  std::vector<std::optional<Candidates<Key>>> gave_up;
};

// The collector: Key is the score (relevance) or the timestamp's sort key
// (the date orders, as the engine's field order keys it: the value for
// descending, its complement for ascending, 0 without a value).
template <class Key>
class SessionCollector {
 public:
  using Fruit = SegmentFruit<Key>;
  using Output = Collected<Key>;

  SessionCollector(const FilterTables& tables, std::size_t limit, SortOrder order)
      : tables_(tables), limit_(limit), order_(order) {}

  bool requires_scoring() const noexcept { return order_ == SortOrder::Relevance; }

  sorbix::Result<Fruit> collect_segment(const squery::Weight& weight, std::uint32_t segment_ord,
                                        const sorbix::index::SegmentReader& reader) const {
    const SegmentFilter& s = tables_.segments[segment_ord];
    const bool ties = keep_ties();
    const std::size_t patterns = tables_.filter->exclude_regexes.size();
    BestBySlot<Key> sessions(s.session_slots, ties);
    BestBySlot<Key> gave_up(patterns, ties);
    const auto* alive = reader.alive_bitset();
    auto collect = [&](squery::DocId doc, Key key) {
      if (alive != nullptr && !alive->is_alive(doc)) return;
      std::uint64_t slot = 0;
      const int fate = tables_.decide(s, doc, slot);
      if (fate == kKept) {
        sessions.add(slot, key, doc);
      } else if (fate >= 0) {
        gave_up.add(static_cast<std::uint64_t>(fate), key, doc);
      }
    };
    if constexpr (std::is_floating_point_v<Key>) {
      // A hit below the `limit`-th best session's best can be neither a
      // result nor before the last result: the scorer may skip it.
      squery::Score threshold = squery::kLowestScore;
      std::size_t since = 0;
      std::vector<Key> keys;
      SORBIX_TRY(weight.for_each_pruning(squery::kLowestScore, reader, [&](squery::DocId doc, squery::Score score) -> squery::Score {
        collect(doc, score);
        const std::vector<std::uint32_t>& touched = sessions.touched();
        if (touched.size() >= limit_ && ++since >= std::max<std::size_t>(touched.size(), 16)) {
          since = 0;
          keys.clear();
          for (const std::uint32_t at : touched) keys.push_back(sessions.key(at));
          const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(limit_ - 1);
          std::nth_element(keys.begin(), nth, keys.end(), [](Key a, Key b) { return key_less(b, a); });
          if (!std::isnan(*nth)) threshold = std::max(threshold, *nth);
        }
        return threshold;
      }));
    } else {
      const bool desc = order_ == SortOrder::DateDesc;
      SORBIX_TRY(weight.for_each_no_score(reader, [&](std::span<const squery::DocId> docs) {
        for (const squery::DocId doc : docs) {
          // A document without a time is the worst in both orders, as the
          // engine's field order keeps it.
          const std::uint64_t value = s.timestamp->first(doc).value_or(desc ? 0 : ~std::uint64_t{0});
          collect(doc, desc ? value : ~value);
        }
      }));
    }

    Fruit fruit;
    std::vector<Candidates<Key>> ranked;
    std::vector<std::uint32_t> slots;
    for (const std::uint32_t at : sessions.touched()) {
      ranked.push_back(candidates(sessions, at, segment_ord));
      slots.push_back(at);
    }
    std::vector<std::size_t> order(ranked.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks_before(ranked[a], ranked[b]); });
    std::vector<Candidates<Key>> sorted;
    sorted.reserve(order.size());
    for (const std::size_t k : order) sorted.push_back(std::move(ranked[k]));
    const std::size_t n = wanted_count(sorted, limit_, ties);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t slot = slots[order[k]];
      std::string text;
      if (slot + 1 < s.session_slots) {
        std::vector<std::uint8_t> bytes;
        auto found = s.session->dictionary.ord_to_term(slot, bytes);
        if (!found) return std::unexpected(sorbix::SorbixError::io(std::move(found.error())));
        text.assign(bytes.begin(), bytes.end());
      }
      fruit.sessions.emplace_back(std::move(text), std::move(sorted[k]));
    }
    fruit.gave_up.resize(patterns);
    for (const std::uint32_t at : gave_up.touched()) fruit.gave_up[at] = candidates(gave_up, at, segment_ord);
    return fruit;
  }

  sorbix::Result<Output> merge_fruits(std::vector<Fruit> fruits) const {
    const bool ties = keep_ties();
    std::unordered_map<std::string, std::size_t> at;
    std::vector<Candidates<Key>> sessions;
    Output out;
    out.gave_up.resize(tables_.filter->exclude_regexes.size());
    for (Fruit& fruit : fruits) {
      for (auto& [text, candidates] : fruit.sessions) {
        auto [found, added] = at.try_emplace(text, sessions.size());
        if (added) {
          sessions.push_back(std::move(candidates));
        } else {
          fold(sessions[found->second], std::move(candidates), ties);
        }
      }
      for (std::size_t k = 0; k < fruit.gave_up.size(); ++k) {
        if (!fruit.gave_up[k]) continue;
        if (!out.gave_up[k]) {
          out.gave_up[k] = std::move(fruit.gave_up[k]);
        } else {
          fold(*out.gave_up[k], std::move(*fruit.gave_up[k]), ties);
        }
      }
    }
    std::sort(sessions.begin(), sessions.end(),
              [](const Candidates<Key>& a, const Candidates<Key>& b) { return ranks_before(a, b); });
    sessions.resize(wanted_count(sessions, limit_, ties));
    out.sessions = std::move(sessions);
    return out;
  }

 private:
  bool keep_ties() const noexcept { return order_ != SortOrder::Relevance; }

  static Candidates<Key> candidates(const BestBySlot<Key>& best, std::uint32_t at, std::uint32_t segment_ord) {
    Candidates<Key> c;
    c.key = best.key(at);
    for (const squery::DocId doc : best.docs(at)) c.addresses.push_back(sorbix::DocAddress{segment_ord, doc});
    return c;
  }

  const FilterTables& tables_;
  std::size_t limit_;
  SortOrder order_;
};

// The ordinals of the dictionary's terms that begin with `prefix`: a range,
// as ordinals follow byte order.
Result<std::pair<std::uint64_t, std::uint64_t>> prefix_range(const columnar::StrColumn& column,
                                                             std::string_view prefix) {
  auto stream = column.dictionary.range().ge(prefix).into_stream();
  if (!stream) return std::unexpected(term_lookup_error(std::move(stream.error())));
  std::optional<std::uint64_t> lo;
  std::uint64_t hi = 0;
  while (stream->advance()) {
    const auto key = stream->key();
    if (!std::string_view(reinterpret_cast<const char*>(key.data()), key.size()).starts_with(prefix)) break;
    if (!lo) lo = stream->term_ord();
    hi = stream->term_ord() + 1;
  }
  if (auto status = stream->status(); !status) return std::unexpected(term_lookup_error(std::move(status.error())));
  return std::pair{lo.value_or(0), lo ? hi : 0};
}

// The verdicts of the filter by term ordinal of each segment, each distinct
// text judged once. Nothing when a segment lacks a column the filter needs:
// the search then takes the path that reads the stored documents.
class TableBuilder {
 public:
  TableBuilder(const ResultFilter& filter, const SearchOptions& options) : filter_(filter), options_(options) {
    if (options.project) wanted_project_ = std::string(last_component(*options.project));
  }

  Result<std::optional<FilterTables>> build(const sorbix::search::Searcher& searcher) {
    FilterTables tables;
    tables.filter = &filter_;
    tables.session_condition = options_.session && !options_.session->empty();
    tables.live_empty = filter_.current_session && filter_.current_session->empty();
    tables.judges_texts = options_.project || !filter_.exclude_projects.empty() || !filter_.exclude_regexes.empty();
    tables.empty_text = verdict_of("");
    for (const sorbix::index::SegmentReader& reader : searcher.segment_readers()) {
      const sorbix::fastfield::FastFieldReaders& fast = reader.fast_fields();
      SegmentFilter s;
      for (auto [name, column] : {std::pair{"session_id", &s.session}, std::pair{"project", &s.project},
                                  std::pair{"cwd", &s.cwd}}) {
        SORBIX_ASSIGN_OR_RETURN(auto found, from_engine(fast.str(name)));
        if (!found) return std::optional<FilterTables>();
        *column = std::move(found);
      }
      if (options_.sort_by != SortOrder::Relevance) {
        SORBIX_ASSIGN_OR_RETURN(auto found, from_engine(fast.column_opt("timestamp")));
        if (!found) return std::optional<FilterTables>();
        s.timestamp = std::move(found->first);
      }
      if (tables.judges_texts) {
        SORBIX_ASSIGN_OR_RETURN(s.project_text, texts_of(*s.project));
        SORBIX_ASSIGN_OR_RETURN(s.cwd_text, texts_of(*s.cwd));
      }
      s.session_slots = s.session->dictionary.num_terms() + 1;
      if (filter_.current_session) {
        auto ord = s.session->dictionary.term_ord(*filter_.current_session);
        if (!ord) return std::unexpected(term_lookup_error(std::move(ord.error())));
        s.live_ord = *ord;
      }
      if (tables.session_condition) {
        SORBIX_ASSIGN_OR_RETURN(auto range, prefix_range(*s.session, *options_.session));
        std::tie(s.session_lo, s.session_hi) = range;
      }
      tables.segments.push_back(std::move(s));
    }
    tables.texts = std::move(texts_);
    return std::optional<FilterTables>(std::move(tables));
  }

 private:
  Result<std::vector<std::uint32_t>> texts_of(const columnar::StrColumn& column) {
    std::vector<std::uint32_t> out;
    out.reserve(column.dictionary.num_terms());
    auto stream = column.dictionary.stream();
    if (!stream) return std::unexpected(term_lookup_error(std::move(stream.error())));
    while (stream->advance()) {
      const auto key = stream->key();
      out.push_back(verdict_of(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
    }
    if (auto status = stream->status(); !status) return std::unexpected(term_lookup_error(std::move(status.error())));
    if (out.size() != column.dictionary.num_terms()) return fail("fast field dictionary ends before its terms");
    return out;
  }

  std::uint32_t verdict_of(std::string_view text) {
    auto [found, added] = by_text_.try_emplace(std::string(text), static_cast<std::uint32_t>(texts_.size()));
    if (!added) return found->second;
    TextVerdict verdict;
    verdict.excluded_project = std::find(filter_.exclude_projects.begin(), filter_.exclude_projects.end(), text) !=
                               filter_.exclude_projects.end();
    verdict.in_project = !wanted_project_ || last_component(text) == *wanted_project_;
    for (const ExcludeRegex& regex : filter_.exclude_regexes) verdict.patterns.push_back(regex.run(text));
    texts_.push_back(std::move(verdict));
    return found->second;
  }

  const ResultFilter& filter_;
  const SearchOptions& options_;
  std::optional<std::string> wanted_project_;
  std::map<std::string, std::uint32_t, std::less<>> by_text_;
  std::vector<TextVerdict> texts_;
};

// The date orders' final order of read hits: the time to the millisecond,
// then the address (the engine's order within a second).
bool time_before(const SearchHit& a, sorbix::DocAddress a_at, const SearchHit& b, sorbix::DocAddress b_at,
                 bool descending) {
  if (a.timestamp != b.timestamp) return descending ? a.timestamp > b.timestamp : a.timestamp < b.timestamp;
  return a_at < b_at;
}

}  // namespace

Result<sorbix::schema::Document> ConversationSearcher::Impl::read_doc(const sorbix::search::Searcher& searcher,
                                                                      sorbix::DocAddress address) const {
  stored_reads.count.fetch_add(1, std::memory_order_relaxed);
  return from_engine(searcher.doc(address));
}

Result<std::vector<ConversationSearcher::Impl::AddressedHit>> ConversationSearcher::Impl::filtered_hits(
    const sorbix::search::Searcher& searcher, const SearchOptions& options) const {
  const ResultFilter& filter = *options.filter;
  SORBIX_TRY(check_query_size(options.query));
  if (filter.limit == 0) return std::vector<AddressedHit>{};
  const std::size_t limit = static_cast<std::size_t>(std::min(filter.limit, kMaxLimit));
  SORBIX_ASSIGN_OR_RETURN(auto tables, TableBuilder(filter, options).build(searcher));
  if (!tables) {
    // The stored documents decide: the hits in growing windows, read and
    // filtered (the filter's patterns note their give-ups themselves).
    SearchOptions read = options;
    read.filter = nullptr;
    read.limit = static_cast<std::uint64_t>(limit) * 3;
    read.kept_wanted = limit;
    read.kept_hits = [&filter](std::span<const SearchHit> hits) { return filtered_hit_positions(hits, filter); };
    return picked_hits(searcher, read);
  }
  SORBIX_ASSIGN_OR_RETURN(auto query, search_query(searcher, options));
  std::vector<AddressedHit> out;
  auto read = [&](sorbix::DocAddress address) -> Result<AddressedHit> {
    SORBIX_ASSIGN_OR_RETURN(auto doc, read_doc(searcher, address));
    SORBIX_ASSIGN_OR_RETURN(auto hit, hit_from_document(doc, options.shown_chars));
    return AddressedHit{std::move(hit), address, 0};
  };
  if (options.sort_by == SortOrder::Relevance) {
    const SessionCollector<squery::Score> collector(*tables, limit, options.sort_by);
    SORBIX_ASSIGN_OR_RETURN(auto collected, from_engine(searcher.search(query, collector)));
    for (const Candidates<squery::Score>& session : collected.sessions) {
      SORBIX_ASSIGN_OR_RETURN(auto hit, read(session.addresses.front()));
      out.push_back(std::move(hit));
    }
    // A pattern gave up where the filter looked: at a hit before the last
    // result, or anywhere when the results fall short of the limit.
    for (std::size_t k = 0; k < collected.gave_up.size(); ++k) {
      const std::optional<Candidates<squery::Score>>& given = collected.gave_up[k];
      if (!given) continue;
      if (collected.sessions.size() < limit || ranks_before(*given, collected.sessions.back())) {
        filter.exclude_regexes[k].note_gave_up();
      }
    }
    return out;
  }

  const bool descending = options.sort_by == SortOrder::DateDesc;
  const SessionCollector<std::uint64_t> collector(*tables, limit, options.sort_by);
  SORBIX_ASSIGN_OR_RETURN(auto collected, from_engine(searcher.search(query, collector)));
  // Each session's best hit by the millisecond, among those of its best second.
  for (const Candidates<std::uint64_t>& session : collected.sessions) {
    std::optional<AddressedHit> best;
    for (const sorbix::DocAddress address : session.addresses) {
      SORBIX_ASSIGN_OR_RETURN(auto hit, read(address));
      hit.collected_value = static_cast<std::int64_t>(session.key);
      if (!best || time_before(hit.hit, hit.address, best->hit, best->address, descending)) best = std::move(hit);
    }
    out.push_back(std::move(*best));
  }
  std::sort(out.begin(), out.end(),
            [descending](const AddressedHit& a, const AddressedHit& b) {
              return time_before(a.hit, a.address, b.hit, b.address, descending);
            });
  if (out.size() > limit) out.resize(limit);
  for (std::size_t k = 0; k < collected.gave_up.size(); ++k) {
    const std::optional<Candidates<std::uint64_t>>& given = collected.gave_up[k];
    if (!given) continue;
    bool looked = out.size() < limit;
    if (!looked) {
      const AddressedHit& last = out.back();
      const auto last_key = static_cast<std::uint64_t>(last.collected_value);
      looked = key_less(last_key, given->key);
      if (!looked && !key_less(given->key, last_key)) {
        // The same second as the last result: the milliseconds decide.
        for (const sorbix::DocAddress address : given->addresses) {
          SORBIX_ASSIGN_OR_RETURN(auto hit, read(address));
          if (time_before(hit.hit, hit.address, last.hit, last.address, descending)) {
            looked = true;
            break;
          }
        }
      }
    }
    if (looked) filter.exclude_regexes[k].note_gave_up();
  }
  for (AddressedHit& hit : out) hit.collected_value = 0;
  return out;
}

std::uint64_t ConversationSearcher::stored_reads() const noexcept {
  return impl_->stored_reads.count.load(std::memory_order_relaxed);
}

}  // namespace threadseek
