// Damaged segment files: every byte flip or truncation of a file body is
// either refused with an error or read without leaving the file's bytes.
// The footer is kept intact so that the damage reaches the readers.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "segment_fixture.h"

namespace sorbix::indexer {
namespace {

using namespace testing;  // NOLINT: the fixture's vocabulary

std::vector<char> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The length of the engine footer at the end of a file: the JSON, its u32
// length and the u32 magic.
std::size_t footer_len(const std::vector<char>& bytes) {
  const std::size_t n = bytes.size();
  std::uint32_t json_len = 0;
  for (int i = 3; i >= 0; --i) json_len = (json_len << 8) | static_cast<std::uint8_t>(bytes[n - 8 + i]);
  return json_len + 8;
}

TEST(SegmentDamage, FlippedAndTruncatedBodiesNeverCrash) {
  schema::SchemaBuilder b;
  const Field title = b.add_text_field("title", text_options(IndexRecordOption::WithFreqsAndPositions, true));
  const Field num = b.add_u64_field("num", numeric_options(true, true, false, true));
  TestIndex t(std::move(b).build());
  std::mt19937 rng(3);
  std::vector<Document> docs;
  for (int d = 0; d < 140; ++d) {  // one full postings block for "a"
    Document doc;
    doc.add_text(title, "a b" + std::string(d % 3 == 0 ? " c" : "") + " w" + std::to_string(rng() % 20));
    doc.add_u64(num, rng() % 4);
    docs.push_back(std::move(doc));
  }
  const auto written = t.write(docs);
  read_everything(written.segment);

  for (auto c : {index::SegmentComponent::Terms, index::SegmentComponent::Postings, index::SegmentComponent::Positions,
                 index::SegmentComponent::FieldNorms, index::SegmentComponent::Store}) {
    const auto path = t.dir.path() / written.segment.relative_path(c);
    const std::vector<char> original = read_file(path);
    const std::size_t footer = footer_len(original);
    ASSERT_LT(footer, original.size());
    const std::size_t body = original.size() - footer;
    for (int round = 0; round < 40; ++round) {
      std::vector<char> damaged = original;
      if (round % 4 == 3) {
        // Cut the body, keep the footer.
        const std::size_t keep = body == 0 ? 0 : rng() % body;
        damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(keep),
                      damaged.begin() + static_cast<std::ptrdiff_t>(body));
      } else if (body > 0) {
        damaged[rng() % body] ^= static_cast<char>(1u << (rng() % 8));
      }
      write_file(path, damaged);
      read_everything(written.segment);
    }
    write_file(path, original);
  }
}

}  // namespace
}  // namespace sorbix::indexer
