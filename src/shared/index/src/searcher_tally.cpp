// The sample of the overview reports ("stats", "topics"): the hits of the
// query "*" counted from the fast fields, or from the stored documents where
// the fast fields cannot tell what those would give.

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "sorbix/collector/top_docs.h"
#include "sorbix/fastfield/readers.h"
#include "threadseek/index/query_bounds.h"
#include "searcher_internal.h"

namespace threadseek {
namespace squery = sorbix::query;
namespace columnar = sorbix::columnar;

using namespace index_internal;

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
  SORBIX_ASSIGN_OR_RETURN(auto&& found, from_engine(fast.column_opt(name, kBool)));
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
class TermVerdicts {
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
    TermVerdicts usable_type;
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
    TermVerdicts kept_cwd, kept_project;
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
  if (MatchingDocs::count(matched) > limit) {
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

}  // namespace threadseek
