#pragma once
// What the postings of an indexed field keep for each term.

#include <cstdint>
#include <string_view>

namespace sorbix::schema {

enum class IndexRecordOption : std::uint8_t {
  Basic = 0,                  // "basic": document ids only
  WithFreqs = 1,              // "freq": plus term frequencies
  WithFreqsAndPositions = 2,  // "position": plus positions
};

constexpr bool has_freq(IndexRecordOption option) noexcept {
  return option != IndexRecordOption::Basic;
}
constexpr bool has_positions(IndexRecordOption option) noexcept {
  return option == IndexRecordOption::WithFreqsAndPositions;
}

// "basic", "freq" or "position".
constexpr std::string_view index_record_option_name(IndexRecordOption option) noexcept {
  switch (option) {
    case IndexRecordOption::Basic: return "basic";
    case IndexRecordOption::WithFreqs: return "freq";
    case IndexRecordOption::WithFreqsAndPositions: return "position";
  }
  return "basic";
}

}  // namespace sorbix::schema
