#include "legacy_json.h"

#include <string>
#include <string_view>

#include "schema/binary_document.h"
#include "sorbix/common/try.h"
#include "sorbix/json/decode.h"
#include "sorbix/json/document.h"

namespace sorbix::schema {

namespace {

std::unexpected<DeserializeError> custom(std::string text) {
  return std::unexpected(DeserializeError::custom(std::move(text)));
}

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the JSON object text at the start of `text` (up to and including
// its closing brace), found by a flat scan that follows strings and
// brackets; the parser then checks the text itself. Nothing when the input
// ends first.
std::optional<std::size_t> object_text_length(std::string_view text) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i + 1;  // unbalanced: let the parser report it
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<OwnedValue, DeserializeError> read_legacy_json_object(ByteCursor& cursor, std::size_t depth) {
  const std::string_view input(reinterpret_cast<const char*>(cursor.data()), cursor.size());
  std::size_t start = 0;
  while (start < input.size() && is_json_space(input[start])) ++start;
  if (start == input.size()) return custom("EOF while parsing a value");
  if (input[start] != '{') {
    // Report what stands there the way the reader describes values.
    const std::size_t end = input.find_first_of(" \t\r\n", start);
    const auto found = json::parse(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (found) return custom(json::invalid_type(*found, "a map").message());
    return custom(found.error().message());
  }
  const auto length = object_text_length(input.substr(start));
  if (!length) return custom("EOF while parsing an object");
  const auto parsed = json::parse(input.substr(start, *length), json::ParseOptions{.max_depth = 128});
  if (!parsed) return custom(parsed.error().message());
  if (!parsed->is_object()) return custom(json::invalid_type(*parsed, "a map").message());

  // Converted, then passed once through the stored form, so the result is
  // exactly what reading a code-13 object would give (dates at whole
  // microseconds).
  const OwnedValue converted = OwnedValue::from_json_value(*parsed);
  std::vector<std::uint8_t> buffer;
  SORBIX_TRY_WITH(DeserializeError::corrupted_value,
      BinaryValueSerializer::serialize_value(buffer, converted.as_value()));
  ByteCursor body(buffer);
  body = body.subspan(1);  // the object's type code
  auto value = read_object_entries(body, depth);
  if (!value) return value;
  cursor = cursor.subspan(start + *length);
  return value;
}

}  // namespace sorbix::schema
