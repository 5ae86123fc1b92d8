#pragma once

// Texts of the errors for postings and positions bytes that contradict the
// lengths they announce. Each check runs before the bytes are read.

#include <string>
#include <string_view>

#include "sorbix/common/io_error.h"

namespace sorbix::postings {

inline constexpr std::string_view kSkipLengthPastEnd = "Corrupted postings: skip data past the term's bytes";
inline constexpr std::string_view kSkipDataTooShort = "Corrupted postings: skip data shorter than its blocks";
inline constexpr std::string_view kBitWidthTooLarge = "Corrupted postings: bit width above 32";
inline constexpr std::string_view kBlocksOutOfOrder = "Corrupted postings: blocks out of document order";
inline constexpr std::string_view kBlocksPastEnd = "Corrupted postings: blocks past the term's bytes";
inline constexpr std::string_view kTailTruncated = "Corrupted postings: tail shorter than its documents";
inline constexpr std::string_view kDocsPastEnd = "Corrupted postings: document id past the last one";
inline constexpr std::string_view kPositionBlocksPastEnd = "Corrupted positions: blocks past the term's bytes";
inline constexpr std::string_view kPositionsMissing = "Corrupted positions: fewer positions stored than asked";

inline std::unexpected<io::IoError> corrupted(std::string_view text) {
  return io::invalid_data(std::string(text));
}

}  // namespace sorbix::postings
