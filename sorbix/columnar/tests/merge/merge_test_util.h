/*
 * Builds columnar files in memory from recorded documents and merges them back into bytes, so that
 * merge tests can compare plain byte vectors. Test files go through the real writer and are
 * reopened through the real reader. Readers are created anew for one merge, work on copies of the
 * input bytes and end with it; a merge error goes back to the caller.
 */
#pragma once
// Helpers of the merge tests: columnar files from documents, alive bit sets
// and the merge of a list of files into bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/columnar/merge/columnar_merge.h"
#include "sorbix/columnar/reader/columnar_reader.h"
#include "sorbix/columnar/writer/columnar_writer.h"
#include "sorbix/common/bitset.h"
#include "sorbix/common/try.h"
#include "sorbix/common/write.h"

namespace sorbix::columnar::testing {

using Bytes = std::vector<std::uint8_t>;
// Records one document's values as row `row`.
using DocWriter = std::function<void(ColumnarWriter&, RowId row)>;

inline Bytes write_columnar(RowId num_rows, const std::function<void(ColumnarWriter&)>& fill) {
  ColumnarWriter writer;
  fill(writer);
  io::VecWriter out;
  EXPECT_TRUE(writer.serialize(num_rows, std::nullopt, out));
  return out.take();
}

// The set goes through its serialized form because a read-only set is opened from bytes. `alive`
// needs at least `num_rows` entries, since alive[r] is not range checked.
inline ReadOnlyBitSet alive_set(std::uint32_t num_rows, const std::vector<bool>& alive) {
  BitSet set = BitSet::with_max_value(num_rows);
  for (std::uint32_t r = 0; r < num_rows; ++r) {
    if (alive[r]) set.insert(r);
  }
  io::VecWriter out;
  EXPECT_TRUE(set.serialize(out));
  return *ReadOnlyBitSet::open(OwnedBytes::copy_from(out.data()));
}

struct OpenedInputs {
  std::vector<ColumnarReader> readers;
  std::vector<const ColumnarReader*> pointers;
};

inline OpenedInputs open_inputs(const std::vector<Bytes>& files) {
  OpenedInputs opened;
  for (const Bytes& f : files) opened.readers.push_back(*ColumnarReader::open(OwnedBytes::copy_from(f)));
  // Pointers are taken only once `readers` is full: a later push_back could move the readers and
  // leave earlier pointers dangling.
  for (const ColumnarReader& r : opened.readers) opened.pointers.push_back(&r);
  return opened;
}

inline io::Result<Bytes> merge_files(const std::vector<Bytes>& files, std::span<const RequiredColumn> required,
                                     const MergeRowMapping& mapping) {
  const OpenedInputs inputs = open_inputs(files);
  io::VecWriter out;
  SORBIX_TRY(merge_columnar(inputs.pointers, required, mapping, out));
  return out.take();
}

}  // namespace sorbix::columnar::testing
