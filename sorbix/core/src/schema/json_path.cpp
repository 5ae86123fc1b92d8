/*
 * Splits dotted JSON paths into segments and writes them either as a plain string (JsonPathWriter)
 * or into the value bytes of a Term (JsonTermWriter). In a term each segment is followed by a
 * separator, and closing the path overwrites the last separator with 0x00 before the type code and
 * value go in. The term writer remembers where its path ends and cuts back to that point before
 * each change, so one path can serve many values in turn. The two free functions at the end use
 * this to make terms from analyzed text or from a typed phrase.
 */
#include "schema/json_path.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "sorbix/common/assert.h"
#include "sorbix/tokenizer/token_stream.h"

namespace sorbix::schema {

namespace {

// Appends segment to out, turning its dots into 0x01 when asked.
void append_segment(std::string_view segment, bool expand_dots, std::string& out) {
  // Only the bytes added here are scanned, so dots already in `out`, such as those of an
  // unexpanded root, stay as they are.
  const std::size_t start = out.size();
  out += segment;
  if (expand_dots) {
    for (std::size_t i = start; i < out.size(); ++i) {
      if (out[i] == '.') out[i] = kJsonPathSegmentSep;
    }
  }
}

// Strips one leading "+"; false when what follows is empty or another sign.
bool strip_plus(std::string_view& s) noexcept {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // Without this check "+-5" would shrink to "-5", which from_chars accepts.
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  }
  return !s.empty();
}

std::optional<std::int64_t> parse_i64(std::string_view s) noexcept {
  if (!strip_plus(s)) return std::nullopt;
  std::int64_t v;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The pointer test refuses trailing text such as "12abc". An overflowing number also ends here,
  // which lets the caller try the next type.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  // from_chars takes "-" followed by digits only, so a lone "-" fails above.
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
  if (!strip_plus(s) || s[0] < '0' || s[0] > '9') return std::nullopt;
  std::uint64_t v;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal or exponent notation with an optional sign, and the words inf,
// infinity and nan in any case. Values beyond the range become infinities or
// zeros, as ordinary float parsing does.
std::optional<double> parse_f64(std::string_view s) {
  std::string_view body = s;
  if (!strip_plus(body)) return std::nullopt;
  if (body.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(...)" payloads
  double v;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Tested before the range error, because from_chars reports the end of the number even when it
  // is out of range; "1e400x" is refused here.
  if (ptr != body.data() + body.size()) return std::nullopt;
  // from_chars leaves `v` unset in this case, so strtod picks the result: infinity for "1e400",
  // zero for "1e-400". It needs a terminated string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    const std::string copy(body);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

// `a\.b.c` gives "a.b" and "c", and an empty path gives one empty segment. A lone backslash at the
// end is dropped.
std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  for (const char c : path) {
    if (escaped) {
      current.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is emptied before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

void JsonPathWriter::push(std::string_view segment) {
  // Saved before the separator is added, so pop removes the separator together with its segment.
  stack_.push_back(path_.size());
  if (!path_.empty()) path_.push_back(kJsonPathSegmentSep);
  append_segment(segment, expand_dots_, path_);
}

void JsonPathWriter::pop() {
  if (stack_.empty()) return;
  path_.resize(stack_.back());
  stack_.pop_back();
}

// The dot expansion setting survives a clear.
void JsonPathWriter::clear() noexcept {
  path_.clear();
  stack_.clear();
}

std::string build_json_path(std::string_view root, std::string_view path, bool expand_dots) {
  JsonPathWriter writer;
  // The root goes in while expansion is still off; swapping this with the next line would split a
  // root such as "a.b". With expansion on, root "a.b" and path `c\.d` give "a.b", 0x01, "c", 0x01,
  // "d".
  writer.push(root);
  writer.set_expand_dots(expand_dots);
  for (const auto& segment : split_json_path(path)) writer.push(segment);
  return writer.as_str();
}

JsonTermWriter JsonTermWriter::wrap(Field field, bool expand_dots, Term& term) {
  SORBIX_ASSERT(term.is_empty(), "assertion failed: self.is_empty()");
  term.set_field_and_type(Type::Json, field);
  return JsonTermWriter(term, expand_dots);
}

JsonTermWriter JsonTermWriter::from_field_and_json_path(Field field, std::string_view json_path, bool expand_dots,
                                                        Term& term) {
  JsonTermWriter writer = wrap(field, expand_dots, term);
  for (const auto& segment : split_json_path(json_path)) writer.push_path_segment(segment);
  return writer;
}

// The stack starts with a 0 that is not removed, so back() is valid even for an empty path. The
// cut drops the type code and value but keeps the path's last byte, which may be 0x00 after a
// close.
void JsonTermWriter::trim_to_end_of_path() { term_->truncate_value_bytes(path_stack_.back()); }

void JsonTermWriter::push_path_segment(std::string_view segment) {
  trim_to_end_of_path();
  // With no segment yet there is nothing to reopen, and the index below would fall on the last
  // header byte.
  if (path_stack_.size() > 1) {
    // The path may have been closed (0x00 and a type): reopen it.
    term_->mutable_bytes()[Term::kHeaderLen + path_stack_.back() - 1] = static_cast<std::uint8_t>(kJsonPathSegmentSep);
  }
  std::string appended;
  append_segment(segment, expand_dots_, appended);
  appended.push_back(kJsonPathSegmentSep);
  term_->append_text(appended);
  path_stack_.push_back(term_->value_len());
}

void JsonTermWriter::close_path_and_set_type(Type type) {
  trim_to_end_of_path();
  // Without a segment the next line would overwrite the header. For the path "a" the value bytes
  // go from "a", 0x01 to "a", 0x00, type code.
  SORBIX_ASSERT(term_->value_len() > 0, "a JSON term needs at least one path segment");
  term_->mutable_bytes()[Term::kHeaderLen + term_->value_len() - 1] = static_cast<std::uint8_t>(kJsonEndOfPath);
  term_->push_byte(type_code(type));
}

std::vector<std::pair<std::size_t, Term>> set_string_and_get_terms(JsonTermWriter& writer, std::string_view text,
                                                                   tokenizer::TextAnalyzer& analyzer) {
  writer.close_path_and_set_type(Type::Str);
  Term& term = writer.term();
  // Taken after the type code, so the loop replaces only the token text. Each result is a copy of
  // the shared term, which is left holding the last token.
  const std::size_t value_start = term.value_len();
  std::vector<std::pair<std::size_t, Term>> out;
  auto stream = analyzer.token_stream(text);
  stream->process([&](const tokenizer::Token& token) {
    term.truncate_value_bytes(value_start);
    term.append_text(token.text);
    out.emplace_back(token.position, term);
  });
  return out;
}

std::optional<Term> convert_to_fast_value_and_get_term(JsonTermWriter& writer, std::string_view phrase) {
  // Runs only once a rule has accepted the phrase, so the writer is unchanged when nothing is
  // returned.
  const auto finish = [&](Type type, std::uint64_t encoded) {
    writer.close_path_and_set_type(type);
    std::uint8_t buf[8];
    store_u64_be(buf, encoded);
    writer.term().append_bytes(buf);
    return std::optional<Term>(writer.term());
  };
  if (auto date = DateTime::parse_rfc3339(phrase)) {
    return finish(Type::Date, i64_to_u64(date->truncate(DateTimePrecision::Seconds).into_timestamp_nanos()));
  }
  // The order decides the type: "5" is an I64, "9223372036854775808" overflows that and becomes a
  // U64, "18446744073709551616" overflows both and becomes an F64. The words "inf" and "nan" also
  // end up as F64.
  if (auto v = parse_i64(phrase)) return finish(Type::I64, i64_to_u64(*v));
  if (auto v = parse_u64(phrase)) return finish(Type::U64, *v);
  if (auto v = parse_f64(phrase)) return finish(Type::F64, f64_to_u64(*v));
  if (phrase == "true" || phrase == "false") return finish(Type::Bool, phrase == "true" ? 1 : 0);
  return std::nullopt;
}

}  // namespace sorbix::schema
