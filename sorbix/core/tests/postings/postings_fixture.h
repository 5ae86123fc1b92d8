#pragma once

// Writes single terms with the postings and positions serializers and opens
// them again, for format tests.

#include <optional>
#include <random>
#include <vector>

#include "postings/postings_serializer.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/common/try.h"
#include "sorbix/common/write.h"
#include "sorbix/directory/composite_file.h"
#include "sorbix/postings/inverted_index_reader.h"

namespace sorbix::postings::testing {

inline constexpr auto Basic = IndexRecordOption::Basic;
inline constexpr auto Freq = IndexRecordOption::WithFreqs;
inline constexpr auto Pos = IndexRecordOption::WithFreqsAndPositions;

struct DocEntry {
  DocId doc;
  std::uint32_t tf;
  std::vector<std::uint32_t> positions;  // absolute, ascending
};

struct WrittenTerm {
  std::vector<std::uint8_t> postings;  // the term's bytes, no field header
  std::vector<std::uint8_t> positions;
  std::uint32_t doc_freq = 0;
};

inline std::vector<std::uint32_t> deltas_of(const std::vector<std::uint32_t>& positions) {
  std::vector<std::uint32_t> deltas;
  std::uint32_t prev = 0;
  for (std::uint32_t p : positions) {
    deltas.push_back(p - prev);
    prev = p;
  }
  return deltas;
}

inline WrittenTerm write_term(IndexRecordOption option, const std::vector<DocEntry>& docs,
                              bool record_term_freq = true,
                              const FieldNormReader* fieldnorms = nullptr) {
  io::VecWriter postings_out;
  io::VecWriter positions_out;
  PostingsSerializer postings(postings_out, option, fieldnorms);
  std::optional<PositionSerializer> positions;
  if (has_positions(option)) positions.emplace(positions_out);
  const auto n = static_cast<std::uint32_t>(docs.size());
  postings.new_term(n, record_term_freq);
  for (const DocEntry& d : docs) {
    postings.write_doc(d.doc, d.tf);
    if (positions) positions->write_positions_delta(deltas_of(d.positions));
  }
  EXPECT_TRUE(postings.close_term(n).has_value());
  if (positions) {
    EXPECT_TRUE(positions->close_term().has_value());
  }
  return {postings_out.take(), positions_out.take(), n};
}

// Opens a written term the way the inverted index reader does: a field
// postings part is the u64 token count and the term's bytes.
inline io::Result<SegmentPostings> open_term(const WrittenTerm& term, IndexRecordOption field,
                                             IndexRecordOption requested) {
  std::vector<std::uint8_t> part(8, 0);
  part.insert(part.end(), term.postings.begin(), term.postings.end());
  SORBIX_ASSIGN_OR_RETURN(auto&& reader, InvertedIndexReader::open(termdict::TermDictionary::empty(),
                                                                   FileSlice::from_vec(std::move(part)),
                                                                   FileSlice::from_vec(term.positions), field));
  TermInfo info;
  info.doc_freq = term.doc_freq;
  info.postings_range = {0, term.postings.size()};
  info.positions_range = {0, term.positions.size()};
  return reader.read_postings_from_terminfo(info, requested);
}

// n documents with random gaps below max_gap, frequencies 1..max_tf and
// positions with random gaps.
inline std::vector<DocEntry> random_docs(std::size_t n, std::mt19937& rng,
                                         std::uint32_t max_gap = 20, std::uint32_t max_tf = 6) {
  std::vector<DocEntry> docs;
  DocId doc = rng() % 3;
  for (std::size_t i = 0; i < n; ++i) {
    DocEntry e{doc, 1 + static_cast<std::uint32_t>(rng() % max_tf), {}};
    std::uint32_t p = rng() % 4;
    for (std::uint32_t k = 0; k < e.tf; ++k) {
      e.positions.push_back(p);
      p += rng() % 5;  // repeated positions give deltas of 0
    }
    docs.push_back(std::move(e));
    doc += 1 + rng() % max_gap;
  }
  return docs;
}

// A terminating sink over a vector the test keeps.
struct VecSink final : directory::TerminatingWrite {
  explicit VecSink(std::vector<std::uint8_t>& o) : out(o) {}
  io::Result<std::size_t> write(std::span<const std::uint8_t> b) override {
    out.insert(out.end(), b.begin(), b.end());
    return b.size();
  }
  io::Status flush() override { return {}; }
  io::Status terminate_ref() override { return {}; }
  std::vector<std::uint8_t>& out;
};

inline directory::CompositeWrite composite_over(std::vector<std::uint8_t>& out) {
  return directory::CompositeWrite(directory::WritePtr(std::make_unique<VecSink>(out)));
}

}  // namespace sorbix::postings::testing
