#pragma once
// Writing JSON: whole values (Value or Node) and a streaming Writer for
// records that are never built as a DOM.
//
// Output rules, the same for every entry point:
// - compact: no white space at all; pretty: every member / item on its own
//   line, indented two spaces per level, "key": value, and empty containers
//   as [] and {} on one line; no newline after the last bracket;
// - object members in the order given (repeats included), unless sort_keys is
//   set: then members are written in ascending byte order of their keys and a
//   repeated key keeps only its last value, as a sorted map would;
// - strings: only `"`, `\` and characters below U+0020 are escaped (\n \r \t
//   \b \f in short form, others as \u00XX with lower-case hex); all other
//   characters, non-ASCII included, are written as raw UTF-8;
// - integers exactly, in decimal; floats in the shortest text that reads back
//   to the same double, always with a fraction or an exponent (1.0, 1e16,
//   1.5e-7) so they read back as floats; NaN and infinities as null;
// - a number that carries its literal text (Value::number_text, any Node) is
//   written as that text.
// Writing appends to a std::string and never fails.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/json/document.h"
#include "sorbix/json/value.h"

namespace sorbix::json {

struct WriteOptions {
  bool pretty = false;
  bool sort_keys = false;
};

void write(const Value& value, std::string& out, WriteOptions options = {});
void write(Node value, std::string& out, WriteOptions options = {});
std::string to_string(const Value& value, WriteOptions options = {});
std::string to_string(Node value, WriteOptions options = {});
inline std::string to_pretty_string(const Value& value) { return to_string(value, {.pretty = true}); }

// Appends `text` as a JSON string literal (with its quotes).
void write_string(std::string_view text, std::string& out);
// Appends the shortest round-trip text of a finite double (with ".0" added to
// integral values); "null" for NaN and infinities.
void write_double(double value, std::string& out);

// Streaming writer. Calls must form one JSON value: `key` only directly inside
// an object and always followed by exactly one value; every begin_ matched by
// its end_. Breaking these rules is a caller's bug and stops the program.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object().key("major").value(0u).key("minor").value(22u).end_object();
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {}) : out_(out), options_(options) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);

  Writer& null();
  Writer& value(bool b);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Writer& value(I i) {
    if constexpr (std::is_signed_v<I>) {
      return value_i64(static_cast<std::int64_t>(i));
    } else {
      return value_u64(static_cast<std::uint64_t>(i));
    }
  }
  Writer& value(double f);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  // A whole value; in pretty mode it is indented to fit where it stands.
  // sort_keys applies inside it as well.
  Writer& value(const Value& v);
  Writer& value(Node v);
  // Already formed JSON text, inserted as one value without any check.
  Writer& raw_value(std::string_view json);

  // Shorthand for key(k).value(v).
  template <typename T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  // True once one complete value has been written and every container closed.
  bool complete() const noexcept { return root_done_ && frames_.empty(); }

 private:
  Writer& value_i64(std::int64_t i);
  Writer& value_u64(std::uint64_t u);
  void before_value();
  void newline_indent(std::size_t depth);

  struct Frame {
    bool object;
    std::uint32_t count;
  };
  std::string& out_;
  WriteOptions options_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
  bool root_done_ = false;
};

}  // namespace sorbix::json
