#pragma once
// The text forms of typed values in query texts: integers with an optional
// sign, floats (with inf, infinity and nan in any letter case), "true" and
// "false", IPv4 and IPv6 addresses. Nothing is trimmed or case-folded.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "sorbix/query/query_parser_error.h"
#include "sorbix/schema/term.h"

namespace sorbix::query::detail {

// Decimal digits with an optional leading "+".
std::expected<std::uint64_t, IntErrorKind> parse_u64_text(std::string_view text) noexcept;
// Decimal digits with an optional "+" or "-".
std::expected<std::int64_t, IntErrorKind> parse_i64_text(std::string_view text) noexcept;
// Optional sign, then digits with an optional fraction and exponent (either
// side of the point may be empty, not both), or inf, infinity or nan.
std::expected<double, FloatErrorKind> parse_f64_text(std::string_view text) noexcept;
// Exactly "true" or "false".
std::optional<bool> parse_bool_text(std::string_view text) noexcept;
// IPv4 (as its IPv4-mapped IPv6 address) or IPv6.
std::optional<schema::Ipv6Addr> parse_ip_addr_text(std::string_view text);

}  // namespace sorbix::query::detail
