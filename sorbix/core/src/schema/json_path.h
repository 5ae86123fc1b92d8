#pragma once
// JSON paths: how the keys leading to a value inside a JSON field are written
// into terms and fast-field column names. Segments are joined by the byte
// 0x01; inside a term the path ends with 0x00, followed by the value's type
// code and value bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorbix/schema/field.h"
#include "sorbix/schema/term.h"

namespace sorbix::tokenizer {
class TextAnalyzer;
}

namespace sorbix::schema {

inline constexpr char kJsonPathSegmentSep = '\x01';
inline constexpr char kJsonEndOfPath = '\x00';

// Splits at every "." that is not escaped. A backslash escapes the next
// character, which is kept as it is; the escaping backslash is dropped. The
// last segment is always produced, even when empty.
std::vector<std::string> split_json_path(std::string_view path);

class JsonPathWriter {
 public:
  JsonPathWriter() = default;
  void set_expand_dots(bool expand_dots) noexcept { expand_dots_ = expand_dots; }
  // Appends a segment (0x01 before it unless the path is empty); with dot
  // expansion every "." of the segment becomes 0x01.
  void push(std::string_view segment);
  // Back to the path before the last push.
  void pop();
  void clear() noexcept;
  const std::string& as_str() const noexcept { return path_; }

 private:
  std::string path_;
  std::vector<std::size_t> stack_;
  bool expand_dots_ = false;
};

// The column name of a JSON sub-path: root (never dot-expanded), then the
// segments of split_json_path(path), expanded as asked.
std::string build_json_path(std::string_view root, std::string_view path, bool expand_dots);

class JsonTermWriter {
 public:
  // REQUIRES: term holds no value bytes (stops the program otherwise).
  // Writes field and type Json into the term's header and pushes every
  // segment of split_json_path(json_path). The writer keeps a reference to
  // the term, which must outlive it.
  static JsonTermWriter from_field_and_json_path(Field field, std::string_view json_path,
                                                 bool expand_dots, Term& term);

  // REQUIRES: term holds no value bytes. Writes field and type Json and
  // starts with an empty path.
  static JsonTermWriter wrap(Field field, bool expand_dots, Term& term);

  void push_path_segment(std::string_view segment);
  // Ends the path (0x00) and appends the type code; the caller appends the
  // value bytes.
  void close_path_and_set_type(Type type);

  Term& term() noexcept { return *term_; }
  const Term& term() const noexcept { return *term_; }

 private:
  JsonTermWriter(Term& term, bool expand_dots) noexcept : term_(&term), expand_dots_(expand_dots) {}
  void trim_to_end_of_path();

  Term* term_;
  // Path end offsets, relative to the start of the value bytes.
  std::vector<std::size_t> path_stack_{0};
  bool expand_dots_;
};

// Closes the path with type Str and returns (position, term) for every token
// the analyzer makes of text, the term holding the path and the token text.
std::vector<std::pair<std::size_t, Term>> set_string_and_get_terms(JsonTermWriter& writer,
                                                                   std::string_view text,
                                                                   tokenizer::TextAnalyzer& analyzer);

// Types a query phrase aimed at a JSON path: an RFC 3339 date-time (Date, cut
// to whole seconds), an i64, a u64, an f64, or "true"/"false", the first rule
// that accepts the phrase deciding. A date-time whose instant does not fit
// the engine's nanosecond range is no date and falls through to the next
// rule. Nothing when no rule accepts it (the caller treats it as text).
std::optional<Term> convert_to_fast_value_and_get_term(JsonTermWriter& writer, std::string_view phrase);

}  // namespace sorbix::schema
