#pragma once
// The role of a clause in a boolean combination. The numbers are fixed: clause
// lists are grouped and ordered by them.

#include <cstdint>
#include <string_view>

namespace sorbix::query_grammar {

enum class Occur : std::uint8_t {
  Should = 0,   // optional: adds score, matches when no clause is required
  Must = 1,     // required
  MustNot = 2,  // excluded
};

// "Should", "Must", "MustNot".
constexpr std::string_view occur_name(Occur occur) noexcept {
  switch (occur) {
    case Occur::Should: return "Should";
    case Occur::Must: return "Must";
    case Occur::MustNot: return "MustNot";
  }
  return "Should";
}

}  // namespace sorbix::query_grammar
