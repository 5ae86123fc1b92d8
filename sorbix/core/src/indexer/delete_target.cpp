/*
 * Deletes by term: finds the documents of one segment that hold the term and passes their ids on
 * in blocks of up to 64. term_delete_target gives null for a field that is not indexed, so its
 * callers must check the result.
 */
#include "sorbix/indexer/delete_target.h"

#include <array>

#include "sorbix/postings/postings.h"

namespace sorbix::indexer {

namespace {

class TermDeleteTarget final : public DeleteTarget {
 public:
  explicit TermDeleteTarget(schema::Term term) : term_(std::move(term)) {}

  Status for_each_match(const index::SegmentReader& reader,
                        const std::function<void(std::span<const std::uint32_t>)>& matches) const override {
    auto inverted = reader.inverted_index(term_.field());
    if (!inverted) return std::unexpected(std::move(inverted.error()));
    auto postings = (*inverted)->read_postings(term_.value_bytes(), schema::IndexRecordOption::Basic);
    if (!postings) return std::unexpected(SorbixError::io(std::move(postings.error())));
    // A term this segment doesn't hold matches nothing, which is success.
    if (!*postings) return {};
    postings::SegmentPostings& docs = **postings;
    std::array<std::uint32_t, 64> block{};
    std::size_t n = 0;
    for (std::uint32_t doc = docs.doc(); doc != postings::TERMINATED; doc = docs.advance()) {
      block[n++] = doc;
      if (n == block.size()) {
        // The span points into `block`, which is refilled afterwards, so the callback must not
        // keep it. 150 matches arrive as 64, 64 and 22.
        matches(std::span<const std::uint32_t>(block.data(), n));
        n = 0;
      }
    }
    if (n > 0) matches(std::span<const std::uint32_t>(block.data(), n));
    return {};
  }

 private:
  schema::Term term_;
};

}  // namespace

std::shared_ptr<const DeleteTarget> term_delete_target(const schema::Schema& schema, const schema::Term& term) {
  if (!schema.get_field_entry(term.field()).is_indexed()) return nullptr;
  return std::make_shared<TermDeleteTarget>(term);
}

}  // namespace sorbix::indexer
