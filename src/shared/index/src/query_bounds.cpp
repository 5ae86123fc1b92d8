/*
 * Refuses a query over the byte or term limit, both inclusive, checking length first so the term
 * scan stays bounded.
 */
#include "threadseek/index/query_bounds.h"

#include <fmt/core.h>

namespace threadseek {

namespace {

// Bytes from 0x80 up count, so a UTF-8 letter such as é doesn't split its word.
bool is_term_byte(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

}  // namespace

// Counts each run of term bytes at its first byte: "foo-bar baz" gives 3, an empty query 0.
std::size_t count_query_terms(std::string_view query) noexcept {
  std::size_t terms = 0;
  bool inside = false;
  for (const char ch : query) {
    const bool term = is_term_byte(static_cast<unsigned char>(ch));
    if (term && !inside) ++terms;
    inside = term;
  }
  return terms;
}

Result<void> check_query_size(std::string_view query) {
  if (query.size() > kMaxQueryBytes) {
    return fail(fmt::format("Query too long: {} bytes (at most {})", query.size(), kMaxQueryBytes));
  }
  if (const std::size_t terms = count_query_terms(query); terms > kMaxQueryTerms) {
    return fail(fmt::format("Query has too many terms: {} (at most {})", terms, kMaxQueryTerms));
  }
  return {};
}

}  // namespace threadseek
