#pragma once
// The one error type of sorbix::json: a fault description plus, when known,
// the line and column of the input at which reading stopped.
//
// Texts follow the usual wording of strict JSON libraries, so that users see
// the same descriptions wherever JSON is read:
//
//   syntax (category Syntax, or Eof when the text ended too early)
//     "EOF while parsing a value"            input ended where a value must start
//     "EOF while parsing a list"             input ended inside an array
//     "EOF while parsing an object"          input ended inside an object
//     "EOF while parsing a string"           input ended inside a string
//     "expected value"                       a byte that cannot start a value
//     "expected ident"                       a misspelt true, false or null
//     "expected `:`"                         no colon after a key
//     "expected `,` or `]`"                  junk after an array element
//     "expected `,` or `}`"                  junk after an object member
//     "key must be a string"                 an object key that is not a string
//     "trailing comma"                       [1,] or {"a":1,}
//     "trailing characters"                  anything but white space after the value
//     "invalid escape"                       \q, or a \u escape with a non-hex digit
//     "invalid number"                       01, 1., 1e, -x ...
//     "number out of range"                  a number beyond the f64 range (1e400)
//     "control character (\u0000-\u001F) found while parsing a string"
//     "lone leading surrogate in hex escape" \uD800 not followed by a \u escape
//     "invalid unicode code point"           a lone trailing surrogate, a leading
//                                            one followed by a non-trailing escape,
//                                            or invalid UTF-8 inside a string
//     "recursion limit exceeded"             containers nested deeper than allowed
//     "document too large"                   input of 4 GiB or more
//   decoding (category Data; see decode.h)
//     "missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected {}",
//     "invalid value: {}, expected {}", "invalid length {}, expected {}",
//     "unknown variant `{}`, expected {}", and callers' own texts.
//
// Positions: `line` counts from 1; `column` is the number of bytes of that
// line read when the fault was found, so it names the offending byte's
// 1-based column (and, at the end of the input, the length of the last line).
// Syntax errors always carry a position. Decoding errors carry one when they
// come from a Node (document.h), which knows where it stood in the text; errors
// from decoding an owned Value have none unless the caller adds one (`at`).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace sorbix::json {

enum class ErrorCategory : std::uint8_t {
  Syntax,  // the text is not JSON
  Eof,     // the text ended before the value did
  Data,    // well-formed JSON that does not fit what the decoder expects
};

struct Position {
  std::size_t line = 0;    // 1-based; 0 means "no position"
  std::size_t column = 0;  // bytes of the line read, see above

  friend bool operator==(const Position&, const Position&) = default;
};

// Line and column reached after reading `offset` bytes of `text`.
Position position_at(std::string_view text, std::size_t offset) noexcept;

class Error {
 public:
  Error(ErrorCategory category, std::string message, Position position = {})
      : category_(category), message_(std::move(message)), position_(position) {}

  // A decoding error without position.
  static Error data(std::string message) { return Error(ErrorCategory::Data, std::move(message)); }

  ErrorCategory category() const noexcept { return category_; }
  bool is_eof() const noexcept { return category_ == ErrorCategory::Eof; }
  bool is_syntax() const noexcept { return category_ == ErrorCategory::Syntax; }
  bool is_data() const noexcept { return category_ == ErrorCategory::Data; }

  // The fault description alone, without position.
  const std::string& message() const noexcept { return message_; }
  bool has_position() const noexcept { return position_.line != 0; }
  Position position() const noexcept { return position_; }
  std::size_t line() const noexcept { return position_.line; }
  std::size_t column() const noexcept { return position_.column; }

  // Attaches a position (replacing any earlier one).
  Error& at(Position position) & noexcept {
    position_ = position;
    return *this;
  }
  Error&& at(Position position) && noexcept {
    position_ = position;
    return std::move(*this);
  }

  // "{message} at line {line} column {column}", or the message alone when the
  // error has no position.
  std::string to_string() const;

  // Error("{message}", line: {line}, column: {column}), the message in
  // debug_quoted form: the shape the engine puts inside its corruption details.
  std::string debug_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCategory category_;
  std::string message_;
  Position position_;
};

// `text` between double quotes with `"`, `\`, \t, \r, \n, \0 escaped and other
// control characters (U+0000-U+001F, U+007F-U+009F) as \u{hex}; everything
// else as it is. Invalid UTF-8 bytes are shown as \x{hex}. This is the debug
// form used inside error texts ("invalid type: string \"a\\\"b\"" ...).
std::string debug_quoted(std::string_view text);

}  // namespace sorbix::json

// fmt support: "{}" formats Error::to_string().
template <>
struct fmt::formatter<sorbix::json::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const sorbix::json::Error& error, FormatContext& ctx) const {
    const std::string text = error.to_string();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
