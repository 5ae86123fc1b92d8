#pragma once
// A facet: a path in a category tree. It is held (and stored and indexed) in
// its encoded form, the path segments joined by the byte 0x00; the root facet
// is the empty encoded form.

#include <compare>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/common/error.h"

namespace sorbix::schema {

inline constexpr char kFacetSep = '\x00';

class Facet {
 public:
  // The root facet.
  Facet() = default;

  // Takes the encoded form as it is, without checks.
  static Facet from_encoded(std::string encoded) {
    Facet f;
    f.encoded_ = std::move(encoded);
    return f;
  }
  // Joins the segments with 0x00. REQUIRES: no segment contains 0x00.
  static Facet from_path(const std::vector<std::string>& segments);
  // Parses the text form: a leading "/", segments separated by "/", and "\"
  // making the next character part of the segment (so "\/" is a slash
  // inside a segment). "/" alone is the root. Text without the leading "/",
  // or holding a 0x00 byte (the separator of the encoded form), is refused.
  static std::expected<Facet, FacetParseError> from_text(std::string_view text);

  const std::string& encoded_str() const noexcept { return encoded_; }
  bool is_root() const noexcept { return encoded_.empty(); }

  // "/" before each segment, every "\" and "/" inside a segment written as
  // the two characters "\/"; the root shows as "/".
  std::string to_path_string() const;
  // "Facet(/a/b)".
  std::string debug() const;

  friend bool operator==(const Facet&, const Facet&) = default;
  friend auto operator<=>(const Facet&, const Facet&) = default;

 private:
  std::string encoded_;
};

// The text form of an encoded facet (Facet::to_path_string).
std::string facet_path_string(std::string_view encoded);

}  // namespace sorbix::schema
