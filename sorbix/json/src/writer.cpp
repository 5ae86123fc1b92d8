/*
 * Turns values into JSON text appended to a string, either through single Writer calls or by
 * walking a whole Value or Node tree. The tree walks use the same public calls, so separators and
 * nesting are handled in one place. A stack of frames records the open containers and how many
 * entries each has, and after_key_ marks a key still waiting for its value. Calls that break the
 * order, such as a value in an object without a key, fail in detail::require.
 */
#include "sorbix/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "contract.h"

namespace sorbix::json {

namespace {

// Escape form of each byte below 0x80: 0 = as is, 'u' = \u00XX, else the
// short-escape letter.
constexpr std::array<char, 128> make_escape_table() {
  std::array<char, 128> t{};
  // Order matters: every control byte first gets the long form, then five of them are overwritten
  // with their short letters.
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 128> kEscape = make_escape_table();

inline bool needs_escape(char c) noexcept {
  unsigned char u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up pass unescaped, so UTF-8 is copied as it stands. The range test also keeps
  // the index inside the table.
  return u < 0x80 && kEscape[u] != 0;
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Copies the longest stretch without escapes in one append, then handles the single byte that
    // stopped it.
    const char* run = p;
    while (p < end && !needs_escape(*p)) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    char e = kEscape[c];
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', e};
      out.append(buf, 2);
    }
  }
  out.push_back('"');
}

void write_double(double value, std::string& out) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip form of a double needs at most 24 characters, so 40 is ample.
  char buf[40];
  char* end = fmt::format_to(buf, "{}", value);
  // fmt writes exponents as e+16 / e-07; JSON readers and people prefer e16 / e-7.
  char* e = std::find(buf, end, 'e');
  if (e == end) {
    out.append(buf, end);
    // Keeps whole doubles recognisable as floating point: 3 becomes 3.0.
    if (std::find(buf, end, '.') == end) out += ".0";
    return;
  }
  out.append(buf, e + 1);
  // Drops a plus sign and leading zeros of the exponent but leaves at least one digit: 1e+16
  // becomes 1e16 and 1e-07 becomes 1e-7.
  char* q = e + 1;
  if (*q == '+') {
    ++q;
  } else if (*q == '-') {
    out.push_back('-');
    ++q;
  }
  while (q + 1 < end && *q == '0') ++q;
  out.append(q, end);
}

// ---- Writer ----

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Must run before any output of a value, since it checks the position and writes what separates
// the value from the previous one.
void Writer::before_value() {
  if (frames_.empty()) {
    detail::require(!root_done_, "json::Writer: a second value after the complete one");
    return;
  }
  Frame& top = frames_.back();
  // key() has already written the comma, indentation and colon and counted the member, so only the
  // flag is cleared.
  if (top.object) {
    detail::require(after_key_, "json::Writer: value inside an object without a key");
    after_key_ = false;
    return;
  }
  if (top.count > 0) out_.push_back(',');
  if (options_.pretty) newline_indent(frames_.size());
  ++top.count;
}

Writer& Writer::begin_object() {
  // Runs before the push so that the comma and count apply to the parent frame, not the new one.
  before_value();
  out_.push_back('{');
  frames_.push_back({true, 0});
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  frames_.push_back({false, 0});
  return *this;
}

Writer& Writer::end_object() {
  detail::require(!frames_.empty() && frames_.back().object && !after_key_,
                  "json::Writer: end_object without an open object (or after a key)");
  std::uint32_t count = frames_.back().count;
  // Popping before indenting puts the closing brace at the parent's depth. An empty object skips
  // the line break and stays {}.
  frames_.pop_back();
  if (options_.pretty && count > 0) newline_indent(frames_.size());
  out_.push_back('}');
  if (frames_.empty()) root_done_ = true;
  return *this;
}

Writer& Writer::end_array() {
  // after_key_ needs no test here: begin_array cleared it, and key() refuses to run while an array
  // is on top.
  detail::require(!frames_.empty() && !frames_.back().object, "json::Writer: end_array without an open array");
  std::uint32_t count = frames_.back().count;
  frames_.pop_back();
  if (options_.pretty && count > 0) newline_indent(frames_.size());
  out_.push_back(']');
  if (frames_.empty()) root_done_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  detail::require(!frames_.empty() && frames_.back().object && !after_key_,
                  "json::Writer: key outside an object or two keys in a row");
  Frame& top = frames_.back();
  if (top.count > 0) out_.push_back(',');
  if (options_.pretty) newline_indent(frames_.size());
  // The member is counted here, not when its value arrives, so the next key knows to write a
  // comma.
  ++top.count;
  write_string(k, out_);
  if (options_.pretty) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
  return *this;
}

// A scalar written with no container open is the whole document, so a second root value is refused
// afterwards.
#define SORBIX_JSON_SCALAR_DONE() \
  if (frames_.empty()) root_done_ = true; \
  return *this

Writer& Writer::null() {
  before_value();
  out_ += "null";
  SORBIX_JSON_SCALAR_DONE();
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  SORBIX_JSON_SCALAR_DONE();
}

Writer& Writer::value_i64(std::int64_t i) {
  before_value();
  // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room and its
  // error code is not read.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  SORBIX_JSON_SCALAR_DONE();
}

Writer& Writer::value_u64(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  SORBIX_JSON_SCALAR_DONE();
}

Writer& Writer::value(double f) {
  before_value();
  write_double(f, out_);
  SORBIX_JSON_SCALAR_DONE();
}

Writer& Writer::value(std::string_view s) {
  before_value();
  write_string(s, out_);
  SORBIX_JSON_SCALAR_DONE();
}

Writer& Writer::raw_value(std::string_view json) {
  before_value();
  // Goes out unchecked and without reindenting; the caller must pass exactly one complete JSON
  // value.
  out_ += json;
  SORBIX_JSON_SCALAR_DONE();
}

#undef SORBIX_JSON_SCALAR_DONE

namespace {

// Member order for sort_keys: indices sorted by key (stable), keeping only the
// last of each run of equal keys.
template <class GetKey>
std::vector<std::size_t> sorted_member_order(std::size_t n, GetKey key) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability keeps equal keys in source order, so the end of each run is the latest one. Keys b,
  // a, b sort to indices 1, 0, 2, and 1, 2 are kept.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<std::size_t> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && key(order[i]) == key(order[i + 1])) continue;
    kept.push_back(order[i]);
  }
  return kept;
}

}  // namespace

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Bool: return value(*v.as_bool());
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float:
      // Kept source text takes priority over the stored number, which preserves spellings such as
      // 1.50.
      if (!v.number_text().empty()) return raw_value(v.number_text());
      if (v.kind() == Kind::Int) return value_i64(*v.as_i64());
      if (v.kind() == Kind::UInt) return value_u64(*v.as_u64());
      return value(*v.as_f64());
    case Kind::String: return value(*v.as_string());
    case Kind::Array:
      begin_array();
      for (const Value& item : *v.as_array()) value(item);
      return end_array();
    case Kind::Object: {
      const Object& members = *v.as_object();
      begin_object();
      // Sorting also drops earlier duplicates, leaving the member find() would return. The
      // unsorted branch writes every member, duplicates included.
      if (options_.sort_keys) {
        for (std::size_t i : sorted_member_order(members.size(), [&](std::size_t k) -> std::string_view {
               return members[k].key;
             })) {
          key(members[i].key);
          value(members[i].value);
        }
      } else {
        for (const Member& m : members) {
          key(m.key);
          value(m.value);
        }
      }
      return end_object();
    }
  }
  return *this;
}

Writer& Writer::value(Node v) {
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Bool: return value(*v.as_bool());
    case Kind::Int:
    case Kind::UInt:
    // Numbers are copied from the source text, so a Node never goes through write_double.
    case Kind::Float: return raw_value(v.number_text());
    case Kind::String: return value(*v.as_string());
    case Kind::Array:
      begin_array();
      for (Node item : v.items()) value(item);
      return end_array();
    case Kind::Object: {
      begin_object();
      if (options_.sort_keys) {
        // The sort needs access by index, so the members are collected first.
        std::vector<NodeMember> members;
        members.reserve(v.size());
        for (NodeMember m : v.members()) members.push_back(m);
        for (std::size_t i :
             sorted_member_order(members.size(), [&](std::size_t k) { return members[k].key(); })) {
          key(members[i].key());
          value(members[i].value);
        }
      } else {
        for (NodeMember m : v.members()) {
          key(m.key());
          value(m.value);
        }
      }
      return end_object();
    }
  }
  return *this;
}

void write(const Value& value, std::string& out, WriteOptions options) {
  // Each call has its own Writer and thus its own frame stack; the walk closes each container it
  // opens, leaving one complete root value.
  Writer w(out, options);
  w.value(value);
}

void write(Node value, std::string& out, WriteOptions options) {
  Writer w(out, options);
  w.value(value);
}

std::string to_string(const Value& value, WriteOptions options) {
  std::string out;
  write(value, out, options);
  return out;
}

// Number spelling can differ from the Value overload: a source 1.50 stays 1.50 here, while a Value
// without kept text gives 1.5.
std::string to_string(Node value, WriteOptions options) {
  std::string out;
  write(value, out, options);
  return out;
}

}  // namespace sorbix::json
