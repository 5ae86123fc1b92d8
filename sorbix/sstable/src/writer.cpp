/*
 * Stops the program when keys do not increase, and closes a table with an empty block, the index
 * and a 28-byte footer.
 */
#include "sorbix/sstable/writer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/try.h"

namespace sorbix::sstable::detail {

void keys_out_of_order(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key) {
  panic(fmt::format("Keys should be increasing. ([{}] > [{}])", fmt::join(previous, ", "), fmt::join(key, ", ")));
}

io::Status finish_table(io::Write& out, std::uint64_t written_before, const SSTableIndexBuilder& index,
                        std::uint64_t num_terms) {
  if (io::Status s = write_u32_le(0, out); !s) return s;
  // The zero marker's 4 bytes sit between the blocks and the index, so even a table with no blocks
  // records offset 4.
  const std::uint64_t index_offset = written_before + 4;
  SORBIX_ASSIGN_OR_RETURN(auto&& fst_len, index.serialize(out));
  std::uint8_t footer[28];
  store_u64_le(footer, fst_len);
  store_u64_le(footer + 8, index_offset);
  store_u64_le(footer + 16, num_terms);
  store_u32_le(footer + 24, kSSTableVersion);
  if (io::Status s = out.write_all(footer); !s) return s;
  return out.flush();
}

}  // namespace sorbix::sstable::detail
