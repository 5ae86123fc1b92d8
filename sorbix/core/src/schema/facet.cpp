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
