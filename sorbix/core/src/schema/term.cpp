/*
 * Builds, edits, reads and orders index terms, each held in one byte buffer: a four-byte field id,
 * a one-byte type code, then the value bytes. Integers, floats, bools and dates are mapped to a
 * 64-bit unsigned number and stored big-endian, so the plain byte comparison in operator<=> sorts
 * by field, then type code, then value bytes. The from_ functions make a new term, while the set_,
 * append_ and truncate_ methods change the value in place and leave the header alone, so the type
 * must be set to suit the value. The as_ readers check the type code and give nothing when the
 * value does not fit it.
 */
#include "sorbix/schema/term.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/error.h"
#include "sorbix/schema/facet.h"
#include "sorbix/common/utf8.h"

namespace sorbix::schema {

namespace {

constexpr std::string_view kInvalidTypeCode = "The term has an invalid type code";

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Dates in terms are cut to whole seconds but still counted in nanoseconds, so 12:00:01.200 and
// 12:00:01.750 give the same term. from_field_date and set_date both pass through here; if one did
// not, a date set one way would miss the same date set the other way.
std::int64_t truncate_to_seconds(DateTime value) noexcept {
  return value.truncate(DateTimePrecision::Seconds).into_timestamp_nanos();
}

// Shortest round-trip form, with ".0" on integral values ("1.0", "1.5",
// "1e300", "inf", "NaN").
std::string float_debug(double v) {
  // Tested first so that a NaN has one spelling, whatever its sign bit.
  if (std::isnan(v)) return "NaN";
  std::string s = fmt::format("{}", v);
  // The value 1 is formatted as "1" and gets ".0", while "1.5" has its point. The letters in the
  // set keep exponents and "inf" from getting the suffix.
  if (s.find_first_of(".eEin") == std::string::npos) s += ".0";
  return s;
}

// The value part of a debug text: "type=<name>, <value>" (the value only when
// it decodes).
void write_value_debug(Type type, std::span<const std::uint8_t> bytes, std::string& out) {
  out += "type=";
  out += type_name(type);
  out += ", ";
  // The numeric kinds are stored in exactly 8 bytes. At another length there is no value to show,
  // and nothing is read beyond the span; the text then ends after the type name.
  const auto u64_value = [&]() -> std::optional<std::uint64_t> {
    if (bytes.size() != 8) return std::nullopt;
    return load_u64_be(bytes.data());
  };
  switch (type) {
    case Type::Str: {
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (utf8::is_valid(bytes)) out += debug_quote(text);
      break;
    }
    case Type::U64:
      if (auto v = u64_value()) out += fmt::format("{}", *v);
      break;
    case Type::I64:
      if (auto v = u64_value()) out += fmt::format("{}", u64_to_i64(*v));
      break;
    case Type::F64:
      if (auto v = u64_value()) out += float_debug(u64_to_f64(*v));
      break;
    case Type::Bool:
      if (auto v = u64_value()) out += *v != 0 ? "true" : "false";
      break;
    case Type::Date:
      if (auto v = u64_value()) {
        const DateTime date = DateTime::from_timestamp_nanos(u64_to_i64(*v));
        // A date that has no RFC 3339 text is shown as its raw nanosecond count instead.
        if (auto text = date.to_rfc3339()) {
          out += *text;
        } else {
          out += fmt::format("{}", date.into_timestamp_nanos());
        }
      }
      break;
    case Type::IpAddr:
      if (bytes.size() == 16) {
        Ipv6Addr addr;
        std::memcpy(addr.data(), bytes.data(), 16);
        out += ip_addr_to_string(addr);
      }
      break;
    case Type::Bytes: {
      out.push_back('[');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{}", bytes[i]);
      }
      out.push_back(']');
      break;
    }
    case Type::Facet:
      if (utf8::is_valid(bytes)) {
        const std::string_view encoded(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        out += "Facet(" + facet_path_string(encoded) + ")";
      }
      break;
    case Type::Json: {
      // A JSON value is laid out as path, a zero byte, an inner type code and the inner value,
      // with byte 1 between path steps. For the bytes a 01 b 00, then a code and its value,
      // path_len is 3, the path prints as "a.b", and rest starts at index 4 with the code.
      const auto* begin = bytes.data();
      const auto* end_of_path = static_cast<const std::uint8_t*>(std::memchr(begin, 0, bytes.size()));
      if (end_of_path == nullptr) break;
      const std::size_t path_len = static_cast<std::size_t>(end_of_path - begin);
      std::string path(reinterpret_cast<const char*>(begin), path_len);
      for (char& c : path) {
        if (c == '\x01') c = '.';
      }
      out += "path=";
      out += path;
      out += ", ";
      const auto rest = bytes.subspan(path_len + 1);
      // A term may stop right after its path; then there is no inner code to read at rest[0].
      if (rest.empty()) break;
      const auto inner = type_from_code(rest[0]);
      if (!inner) panic(kInvalidTypeCode);
      // The recursion passes on the inner value without path, zero byte and code, so the span
      // shrinks at each level.
      write_value_debug(*inner, rest.subspan(1), out);
      break;
    }
  }
}

}  // namespace

// The argument counts value bytes, and room for the header is added here. The callers go on to
// write the header by index, so a fresh Term must already contain those bytes.
Term Term::with_capacity(std::size_t n) {
  Term t;
  t.data_.reserve(kHeaderLen + n);
  return t;
}

Term Term::from_field_text(Field field, std::string_view text) {
  return from_typed_bytes(Type::Str, field, as_bytes(text));
}

Term Term::from_field_u64(Field field, std::uint64_t value) {
  Term t = with_capacity(8);
  t.set_field_and_type(Type::U64, field);
  t.set_u64(value);
  return t;
}

// Builds an unsigned term from the mapped number and then rewrites the header, which changes the
// type code and leaves the eight value bytes in place. The float, bool and date forms work the
// same way.
Term Term::from_field_i64(Field field, std::int64_t value) {
  Term t = from_field_u64(field, i64_to_u64(value));
  t.set_field_and_type(Type::I64, field);
  return t;
}

Term Term::from_field_f64(Field field, double value) {
  Term t = from_field_u64(field, f64_to_u64(value));
  t.set_field_and_type(Type::F64, field);
  return t;
}

// A bool takes the full eight bytes, with true stored as the number 1, because as_bool expects
// that width.
Term Term::from_field_bool(Field field, bool value) {
  Term t = from_field_u64(field, value ? 1 : 0);
  t.set_field_and_type(Type::Bool, field);
  return t;
}

Term Term::from_field_date(Field field, DateTime value) {
  Term t = from_field_u64(field, i64_to_u64(truncate_to_seconds(value)));
  t.set_field_and_type(Type::Date, field);
  return t;
}

Term Term::from_field_ip_addr(Field field, const Ipv6Addr& value) {
  return from_typed_bytes(Type::IpAddr, field, value);
}

Term Term::from_field_bytes(Field field, std::span<const std::uint8_t> bytes) {
  return from_typed_bytes(Type::Bytes, field, bytes);
}

Term Term::from_typed_bytes(Type type, Field field, std::span<const std::uint8_t> bytes) {
  Term t = with_capacity(bytes.size());
  t.set_field_and_type(type, field);
  t.data_.insert(t.data_.end(), bytes.begin(), bytes.end());
  return t;
}

// The check asks that the header is present; a value that is still there is dropped by the resize.
// This lets one Term be refilled for many values.
void Term::clear_with_field_and_type(Type type, Field field) {
  SORBIX_ASSERT(data_.size() >= kHeaderLen, "assertion failed: self.is_empty()");
  data_.resize(kHeaderLen);
  set_field_and_type(type, field);
}

// Writes the id with its high byte first: field 258 becomes 00 00 01 02. With the low byte first,
// byte comparison would not follow the numeric order of fields. The buffer must already hold these
// five bytes.
void Term::set_field_and_type(Type type, Field field) noexcept {
  const std::uint32_t id = field.field_id();
  data_[0] = static_cast<std::uint8_t>(id >> 24);
  data_[1] = static_cast<std::uint8_t>(id >> 16);
  data_[2] = static_cast<std::uint8_t>(id >> 8);
  data_[3] = static_cast<std::uint8_t>(id);
  data_[4] = type_code(type);
}

// The resize makes the value exactly eight bytes, whatever stood there before. Big-endian order
// keeps 255 (ending 00 FF) before 256 (ending 01 00).
void Term::set_u64(std::uint64_t value) {
  data_.resize(kHeaderLen + 8);
  store_u64_be(data_.data() + kHeaderLen, value);
}

void Term::set_date(DateTime value) { set_i64(truncate_to_seconds(value)); }

// The span must not point into this term's own buffer, which is cut and refilled here.
void Term::set_bytes(std::span<const std::uint8_t> bytes) {
  data_.resize(kHeaderLen);
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void Term::set_text(std::string_view text) { set_bytes(as_bytes(text)); }

void Term::set_ip_addr(const Ipv6Addr& value) { set_bytes(value); }

// Adds to the value already present, so a longer value can be put together in pieces. On a numeric
// term this breaks the eight-byte length, and its reader then returns nothing.
void Term::append_bytes(std::span<const std::uint8_t> bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void Term::append_text(std::string_view text) { append_bytes(as_bytes(text)); }

// The count leaves out the header, which is therefore kept even for 0. With n = 3 the value
// "search" becomes "sea"; with n = 10 it stays whole. The cut goes by bytes and can split a UTF-8
// character, after which as_str returns nothing.
void Term::truncate_value_bytes(std::size_t n) noexcept {
  if (kHeaderLen + n < data_.size()) data_.resize(kHeaderLen + n);
}

// The bytes are widened to 32 unsigned bits before the shift; otherwise they would promote to int,
// and a first byte of 128 or more would not fit after shifting by 24.
Field Term::field() const noexcept {
  const std::uint32_t id = (std::uint32_t{data_[0]} << 24) | (std::uint32_t{data_[1]} << 16) |
                           (std::uint32_t{data_[2]} << 8) | std::uint32_t{data_[3]};
  return Field(id);
}

// An unknown code panics here, whereas the as_ readers just find that it differs from the one they
// want.
Type Term::typ() const {
  const auto type = type_from_code(data_[4]);
  if (!type) panic(kInvalidTypeCode);
  return *type;
}

// The returned view points into the term and ends with the next change to its buffer.
std::optional<std::string_view> Term::as_str() const noexcept {
  if (data_[4] != type_code(Type::Str)) return std::nullopt;
  const auto bytes = value_bytes();
  if (!utf8::is_valid(bytes)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::uint64_t> Term::as_u64() const noexcept {
  if (data_[4] != type_code(Type::U64) || value_len() != 8) return std::nullopt;
  return load_u64_be(data_.data() + kHeaderLen);
}

std::optional<std::int64_t> Term::as_i64() const noexcept {
  if (data_[4] != type_code(Type::I64) || value_len() != 8) return std::nullopt;
  return u64_to_i64(load_u64_be(data_.data() + kHeaderLen));
}

std::optional<double> Term::as_f64() const noexcept {
  if (data_[4] != type_code(Type::F64) || value_len() != 8) return std::nullopt;
  return u64_to_f64(load_u64_be(data_.data() + kHeaderLen));
}

std::optional<bool> Term::as_bool() const noexcept {
  if (data_[4] != type_code(Type::Bool) || value_len() != 8) return std::nullopt;
  return load_u64_be(data_.data() + kHeaderLen) != 0;
}

std::optional<DateTime> Term::as_date() const noexcept {
  if (data_[4] != type_code(Type::Date) || value_len() != 8) return std::nullopt;
  return DateTime::from_timestamp_nanos(u64_to_i64(load_u64_be(data_.data() + kHeaderLen)));
}

std::optional<Type> Term::json_value_type() const noexcept {
  if (data_[4] != type_code(Type::Json)) return std::nullopt;
  const auto bytes = value_bytes();
  const void* end_of_path = std::memchr(bytes.data(), 0, bytes.size());
  if (end_of_path == nullptr) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end_of_path) - bytes.data());
  // The zero byte may be the last one. For the bytes a 00, at is 1 and the size 2, so there is no
  // type code to read.
  if (at + 1 >= bytes.size()) return std::nullopt;
  const auto type = type_from_code(bytes[at + 1]);
  if (!type) panic(kInvalidTypeCode);
  return type;
}

std::string Term::debug() const {
  std::string out = fmt::format("Term(field={}, ", field().field_id());
  write_value_debug(typ(), value_bytes(), out);
  out.push_back(')');
  return out;
}

std::strong_ordering operator<=>(const Term& a, const Term& b) noexcept {
  const std::size_t n = std::min(a.data_.size(), b.data_.size());
  // The length test keeps possibly null data pointers of empty buffers away from memcmp.
  const int c = n == 0 ? 0 : std::memcmp(a.data_.data(), b.data_.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  // When one term is a prefix of the other, the shorter sorts first: "ab" before "abc".
  return a.data_.size() <=> b.data_.size();
}

std::string ip_addr_to_string(const Ipv6Addr& addr) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, addr.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace sorbix::schema
