/*
 * Converts the text of typed query values to numbers, booleans and addresses, and reports bad text
 * as an error kind or an empty optional. The integer parsers strip the sign and share one loop
 * over the unsigned magnitude, then apply their own range. The float parser checks the whole
 * grammar itself before the library converts the text.
 */
#include "value_text.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "sorbix/common/try.h"

namespace sorbix::query::detail {
namespace {

// Only a is lowered, so b must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Digits only (after the sign): the magnitude, or the error kind.
std::expected<std::uint64_t, IntErrorKind> magnitude(std::string_view digits, IntErrorKind overflow) noexcept {
  if (digits.empty()) return std::unexpected(IntErrorKind::InvalidDigit);
  std::uint64_t value = 0;
  // All characters are checked before any is added up, so a long text with a stray letter is
  // InvalidDigit and not an overflow.
  for (const char c : digits) {
    if (!is_digit(c)) return std::unexpected(IntErrorKind::InvalidDigit);
  }
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d against the maximum without overflowing. For value 1844674407370955161,
    // d = 5 has the limit 1844674407370955161 and passes, while d = 6 has 1844674407370955160 and
    // fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::unexpected(overflow);
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::expected<std::uint64_t, IntErrorKind> parse_u64_text(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  // Only one sign is taken: "+" alone leaves no digits and "++1" leaves a sign, and both are
  // InvalidDigit.
  if (text.front() == '+') text.remove_prefix(1);
  return magnitude(text, IntErrorKind::PosOverflow);
}

std::expected<std::int64_t, IntErrorKind> parse_i64_text(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  SORBIX_ASSIGN_OR_RETURN(const auto& m,
      magnitude(text, negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow));
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (m > kMaxPositive + 1) return std::unexpected(IntErrorKind::NegOverflow);
    // The magnitude 9223372036854775808 has no positive int64_t, so the minimum is returned
    // directly instead of by negation.
    return m == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
  }
  if (m > kMaxPositive) return std::unexpected(IntErrorKind::PosOverflow);
  return static_cast<std::int64_t>(m);
}

std::expected<double, FloatErrorKind> parse_f64_text(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(FloatErrorKind::Empty);
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [ "." digits ] with at least one digit, then [ e [sign] digits ].
  std::size_t i = 0;
  // Counts digits on both sides of the point: "1." and ".5" have one each and pass, "." has none.
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::unexpected(FloatErrorKind::Invalid);
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == exponent_start) return std::unexpected(FloatErrorKind::Invalid);
  }
  if (i != body.size()) return std::unexpected(FloatErrorKind::Invalid);
  double value = 0;
  // from_chars accepts no leading plus, which is one reason the sign was removed first.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Past the range of doubles: the nearest value is infinity or zero.
    const std::string copy(body);
    // from_chars leaves value untouched when out of range; strtod gives infinity for "1e400" and
    // zero for "1e-400". It needs the terminated copy.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::unexpected(FloatErrorKind::Invalid);
  }
  return negative ? -value : value;
}

std::optional<bool> parse_bool_text(std::string_view text) noexcept {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<schema::Ipv6Addr> parse_ip_addr_text(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  const std::string copy(text);
  // inet_pton stops at the first NUL, so an address followed by a NUL and more text would
  // otherwise be accepted.
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  schema::Ipv6Addr addr{};
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    addr[10] = 0xFF;
    addr[11] = 0xFF;
    std::memcpy(addr.data() + 12, &v4.s_addr, 4);
    return addr;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::memcpy(addr.data(), v6.s6_addr, 16);
    return addr;
  }
  return std::nullopt;
}

}  // namespace sorbix::query::detail
