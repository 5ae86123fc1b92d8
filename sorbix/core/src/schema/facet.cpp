/*
 * Converts facet paths between segments, slash-separated text and an encoded form that joins the
 * segments with kFacetSep and has no leading separator. from_path and from_text both finish in
 * from_encoded, while to_path_string and debug display the result through facet_path_string.
 */
#include "sorbix/schema/facet.h"

namespace sorbix::schema {

Facet Facet::from_path(const std::vector<std::string>& segments) {
  std::string encoded;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) encoded.push_back(kFacetSep);
    encoded += segments[i];
  }
  return from_encoded(std::move(encoded));
}

// Splits on unescaped slashes: "/a\/b/c" yields the segments "a/b" and "c", and "/" alone yields
// the empty encoded form.
std::expected<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  // A raw kFacetSep is refused because it would act as a segment break.
  if (text.empty() || text[0] != '/' || text.find(kFacetSep) != std::string_view::npos) {
    return std::unexpected(FacetParseError{std::string(text)});
  }
  std::string encoded;
  encoded.reserve(text.size() - 1);
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // The escaped character is kept as it is; a trailing lone "\" is dropped.
      if (++i < text.size()) encoded.push_back(text[i]);
    } else if (c == '/') {
      encoded.push_back(kFacetSep);
    } else {
      encoded.push_back(c);
    }
  }
  return from_encoded(std::move(encoded));
}

std::string facet_path_string(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() + 1);
  // An empty encoded form is one empty segment: the root shows as "/".
  out.push_back('/');
  for (const char c : encoded) {
    if (c == kFacetSep) {
      out.push_back('/');
    } else if (c == '\\' || c == '/') {
      out += "\\/";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Facet::to_path_string() const { return facet_path_string(encoded_); }

std::string Facet::debug() const { return "Facet(" + to_path_string() + ")"; }

}  // namespace sorbix::schema
