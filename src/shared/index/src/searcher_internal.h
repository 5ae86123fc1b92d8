#pragma once
// What the sources of the conversation searcher share: the searcher's one
// Impl (its data and the steps of its reads), the helpers more than one of
// them calls, and the one collector of every match. One job a source:
// conversation_searcher.cpp opens and reloads, searcher_query.cpp builds the
// engine query of a request, searcher_hits.cpp reads hits and sessions back,
// searcher_filtered.cpp collects the hits of a filtered search,
// searcher_windows.cpp widens hits to their context windows, and
// searcher_tally.cpp counts the sample of the overview reports.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/columnar/reader/dynamic_column.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/try.h"
#include "sorbix/index/index.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/weight.h"
#include "sorbix/reader/index_reader.h"
#include "sorbix/schema/document.h"
#include "sorbix/search/searcher.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/engine_error.h"
#include "threadseek/index/index_maintenance.h"

namespace threadseek {

struct ConversationSearcher::Impl {
  sorbix::index::Index index;
  sorbix::reader::IndexReader reader;
  std::map<std::string, std::uint64_t> session_counts;
  IndexFields fields;
  std::filesystem::path cache_dir;
  // Stored documents read by the searches, for the tests of what a search
  // costs; carried over when the Impl is moved into place.
  struct ReadCount {
    mutable std::atomic<std::uint64_t> count{0};
    ReadCount() = default;
    ReadCount(ReadCount&& other) noexcept : count(other.count.load()) {}
  } stored_reads{};

  // A read that met damaged index bytes (a stored block that does not
  // decode, say) names the fix, as opening the index does.
  Error with_damage_fix(Error error) const {
    if (!is_index_damage(error)) return error;
    return with_index_fix(cache_dir, std::move(error));
  }

  // One stored message of a session with what a context window needs to
  // know before the message is turned into a hit.
  struct StoredMessage {
    sorbix::schema::Document doc;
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
  Result<SearchHit> hit_from_document(const sorbix::schema::Document& doc, std::uint64_t shown_chars = 0) const;
  Result<MessageType> stored_message_type(const sorbix::schema::Document& doc, const std::string& uuid) const;
  // The stored document at the address, counted in stored_reads.
  Result<sorbix::schema::Document> read_doc(const sorbix::search::Searcher& searcher,
                                            sorbix::DocAddress address) const;
  // The hits of options.filter (it must be set) in their final order: the
  // filter decided in the collector, one hit per session collected, the
  // stored documents read for the results only (searcher_filtered.cpp).
  Result<std::vector<AddressedHit>> filtered_hits(const sorbix::search::Searcher& searcher,
                                                  const SearchOptions& options) const;
  // search() on the given snapshot, each kept hit with its address.
  Result<std::vector<AddressedHit>> search_addressed(const sorbix::search::Searcher& searcher,
                                                     SearchOptions options) const;
  Result<HitStretch> collect_hits(const sorbix::search::Searcher& searcher,
                                  const sorbix::query::BooleanQuery& query, const SearchOptions& options,
                                  std::size_t offset, std::size_t count) const;
  // The hits options.kept_hits keeps (it must be set), in the order it was
  // given them: the date orders sort by the time to the millisecond. The
  // hits are collected anew, further on in the same order, while it keeps
  // fewer than options.kept_wanted and more may exist.
  Result<std::vector<AddressedHit>> picked_hits(const sorbix::search::Searcher& searcher,
                                                const SearchOptions& options) const;
  // The one engine query of a search: the parsed query text and the
  // project, session and date conditions.
  Result<sorbix::query::BooleanQuery> search_query(const sorbix::search::Searcher& searcher,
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

namespace index_internal {

// Most hits a request may ask for: the collector keeps room for twice the
// limit per segment, so an unchecked limit could ask for any amount of memory.
inline constexpr std::uint64_t kMaxLimit = 1'000'000;
// The most messages one read of a session collects.
inline constexpr std::size_t kSessionReadLimit = 5000;

// The last path component, trailing separators and "." components ignored;
// the whole text when there is none.
std::string_view last_component(std::string_view text);

// Every piece of the text between "-" (empty ones kept), as required term
// queries on the field, in one boolean query.
std::unique_ptr<sorbix::query::Query> dashed_pieces_query(sorbix::schema::Field field, std::string_view text);

// The tags of a stored tag text: its pieces between white space.
std::vector<std::string> split_tags(std::string_view text);

// The message type of a document from its first message_type text (null when
// it has none), failing as a search does on a document without a usable one.
Result<MessageType> checked_message_type(const std::string* type, std::string_view uuid);

// A failed look-up in a fast field's term dictionary, as the engine's error.
Error term_lookup_error(sorbix::io::IoError error);

// The text of a term ordinal of a string column.
Result<std::string> column_text(const sorbix::columnar::StrColumn& column, std::uint64_t ord);

// Every live document a query matches, unscored, by segment ordinal and in
// ascending order within a segment: for reads where which documents match
// counts, not how well (a session whose messages all score alike, where the
// best-first order of a scored collection is the order of addresses; the
// sample of the overview reports).
class MatchingDocs {
 public:
  using Fruit = std::vector<sorbix::query::DocId>;
  using Output = std::vector<Fruit>;  // by segment ordinal

  bool requires_scoring() const noexcept { return false; }
  sorbix::Result<Fruit> collect_segment(const sorbix::query::Weight& weight, std::uint32_t,
                                        const sorbix::index::SegmentReader& reader) const {
    Fruit out;
    const auto* alive = reader.alive_bitset();
    SORBIX_TRY(weight.for_each_no_score(reader, [&](std::span<const sorbix::query::DocId> docs) {
      for (const sorbix::query::DocId doc : docs) {
        if (alive == nullptr || alive->is_alive(doc)) out.push_back(doc);
      }
    }));
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
  }
  // The fruits come in segment-ordinal order.
  sorbix::Result<Output> merge_fruits(std::vector<Fruit> fruits) const { return fruits; }

  static std::size_t count(const Output& matched) noexcept {
    std::size_t total = 0;
    for (const Fruit& docs : matched) total += docs.size();
    return total;
  }
};

}  // namespace index_internal
}  // namespace threadseek
