// The JSON parser: one iterative pass over the text that writes a flat tape of
// slots (document.h). Containers are opened and closed on an explicit stack,
// so nesting depth costs no native stack.

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "contract.h"
#include "sorbix/common/try.h"
#include "sorbix/json/document.h"
#include "sorbix/common/utf8.h"

namespace sorbix::json {

namespace detail {
// Flushes first, because abort ends the process without running destructors or exit handlers.
void contract_violation(const char* message) noexcept {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

namespace {

using detail::Slot;

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";

inline bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// Characters below '0' wrap to large unsigned numbers, so one comparison covers both ends: '/'
// gives 255.
inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the plain run of a string: '"', '\\', controls and non-ASCII.
inline bool is_string_special(char c) noexcept {
  unsigned char u = static_cast<unsigned char>(c);
  return u == '"' || u == '\\' || u < 0x20 || u >= 0x80;
}

// Advances `p` to the first special byte of [p, end) (or end).
inline const char* scan_string(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // The load needs 16 readable bytes, so the last 15 or fewer are left to the plain loop below.
  while (end - p >= 16) {
    __m128i chunk;
    std::memcpy(&chunk, p, 16);
    // Signed compare: bytes >= 0x80 are negative, so "< 0x20" also flags them.
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                   _mm_cmplt_epi8(chunk, space));
    // Bit i of mask belongs to byte i of the chunk, so the trailing zeros give the distance to the
    // first special byte: mask 0b1000 gives p + 3. The count is undefined for 0, hence the test
    // before it.
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !is_string_special(*p)) ++p;
  // This may be end itself, so callers must compare before they read the byte.
  return p;
}

}  // namespace

// Parses one text into the tape, stack and string buffer of a Document it does not own. p_ is the
// read position: the parse functions find it on the first byte of their token and, on success,
// leave it just past the last one.
class Parser {
 public:
  Parser(Document& doc, std::string_view text, const ParseOptions& options) noexcept
      : doc_(doc),
        begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(options.max_depth > kMaxDepthLimit ? kMaxDepthLimit : options.max_depth) {}

  std::expected<Node, Error> run();

 private:
  // The narrowing loses nothing because Document::parse refuses texts too long for 32-bit offsets.
  std::uint32_t offset(const char* p) const noexcept { return static_cast<std::uint32_t>(p - begin_); }

  // `at` points just past the last byte read, as column counts bytes read. Lines are counted here,
  // on the error path, so the parse itself need not track them.
  Error fail(const char* message, const char* at) const {
    return Error(ErrorCategory::Syntax, message,
                 position_at(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                             static_cast<std::size_t>(at - begin_)));
  }
  Error eof(const char* message) const { return Error(ErrorCategory::Eof, message, position_at({begin_, static_cast<std::size_t>(end_ - begin_)}, static_cast<std::size_t>(end_ - begin_))); }

  void skip_ws() noexcept {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  // The reference holds until the next push, since the tape may move when it grows. src_end is
  // left to the caller, who sets it once the end of the value is known.
  Slot& push(Kind kind) {
    Slot& s = doc_.tape_.emplace_back();
    s.kind = kind;
    s.flags = 0;
    s.unused = 0;
    s.len = 0;
    s.next = 0;
    s.v.u = 0;
    return s;
  }

  std::expected<void, Error> parse_string(bool key);
  std::expected<void, Error> parse_string_escaped(const char* start, bool key);
  std::expected<void, Error> parse_number();
  std::expected<void, Error> parse_literal(const char* word, std::size_t n);
  char* string_buffer();

  Document& doc_;
  const char* begin_;
  const char* p_;
  const char* end_;
  std::uint32_t max_depth_;
  char* out_ = nullptr;  // next free byte of the document's string buffer
};

// Set up at the first escaped string, so a text without escapes needs no buffer. It must not be
// replaced later in the same parse, because finished slots point into it; that is why it is sized
// for the whole text at once.
char* Parser::string_buffer() {
  if (!out_) {
    std::size_t need = static_cast<std::size_t>(end_ - begin_);
    if (doc_.strings_capacity_ < need) {
      // The spare half lets a reused Document take somewhat larger texts without allocating again:
      // 1000 bytes give 1500.
      std::size_t cap = need < 256 ? 256 : need + need / 2;
      doc_.strings_ = std::make_unique_for_overwrite<char[]>(cap);
      doc_.strings_capacity_ = cap;
    }
    out_ = doc_.strings_.get();
  }
  return out_;
}

// Fast path: without escapes the slot points straight into the input, so nothing is copied and the
// text must outlive the nodes.
std::expected<void, Error> Parser::parse_string(bool key) {
  const char* open = p_;
  const char* start = ++p_;
  const char* p = start;
  for (;;) {
    p = scan_string(p, end_);
    if (p == end_) {
      p_ = end_;
      return std::unexpected(eof(kEofString));
    }
    char c = *p;
    if (c == '"') break;
    if (c == '\\') {
      // Tells the slow path where the backslash is. The bytes from start up to there are already
      // checked and can be copied as they are.
      p_ = p;
      return parse_string_escaped(start, key);
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(fail("control character (\\u0000-\\u001F) found while parsing a string", p + 1));
    }
    char32_t cp;
    std::size_t n = utf8::decode(p, end_, cp);
    if (n == 0) return std::unexpected(fail("invalid unicode code point", p + 1));
    p += n;
  }
  Slot& s = push(Kind::String);
  s.flags = key ? detail::kSlotKey : 0;
  s.v.str = start;
  s.len = static_cast<std::uint32_t>(p - start);
  // A string has no children to skip, so next holds the offset of its opening quote instead of a
  // tape index.
  s.next = offset(open);
  p_ = p + 1;
  s.src_end = offset(p_);
  return {};
}

// Slow path: the string holds escapes. Its decoded text goes to the string
// buffer, which is as large as the input, and a decoded string is never longer
// than its source.
std::expected<void, Error> Parser::parse_string_escaped(const char* start, bool key) {
  char* out_start = string_buffer();
  char* out = out_start;
  std::size_t plain = static_cast<std::size_t>(p_ - start);
  std::memcpy(out, start, plain);
  out += plain;
  const char* p = p_;
  for (;;) {
    // p at a special byte
    char c = *p;
    if (c == '"') break;
    if (c == '\\') {
      ++p;
      if (p == end_) {
        p_ = end_;
        return std::unexpected(eof(kEofString));
      }
      char e = *p++;
      switch (e) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '/': *out++ = '/'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
          // Reads four hex digits, highest first: 00e9 gives 0xE9. It advances the shared p, and
          // tells a text that ends among the digits from a wrong digit.
          auto read_hex = [&](std::uint32_t& value) -> std::expected<void, Error> {
            value = 0;
            for (int i = 0; i < 4; ++i) {
              if (p == end_) {
                p_ = end_;
                return std::unexpected(eof(kEofString));
              }
              int h = hex_value(*p);
              if (h < 0) return std::unexpected(fail("invalid escape", p + 1));
              value = (value << 4) | static_cast<std::uint32_t>(h);
              ++p;
            }
            return {};
          };
          std::uint32_t cp;
          if (auto r = read_hex(cp); !r) return r;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p < 2) {
              if (p == end_ || (*p == '\\' && p + 1 == end_)) {
                p_ = end_;
                return std::unexpected(eof(kEofString));
              }
              return std::unexpected(fail("lone leading surrogate in hex escape", p + 1));
            }
            if (p[0] != '\\' || p[1] != 'u') {
              return std::unexpected(fail("lone leading surrogate in hex escape", p + 1));
            }
            p += 2;
            std::uint32_t low;
            if (auto r = read_hex(low); !r) return r;
            if (low < 0xDC00 || low > 0xDFFF) {
              return std::unexpected(fail("lone leading surrogate in hex escape", p));
            }
            // Joins ten bits from each half: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::unexpected(fail("invalid unicode code point", p));
          }
          // Six source bytes become at most three, and the twelve of a pair become four, so the
          // buffer cannot run out.
          out = utf8::encode(cp, out);
          break;
        }
        default:
          return std::unexpected(fail("invalid escape", p));
      }
    } else if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(fail("control character (\\u0000-\\u001F) found while parsing a string", p + 1));
    } else {
      char32_t cp;
      std::size_t n = utf8::decode(p, end_, cp);
      if (n == 0) return std::unexpected(fail("invalid unicode code point", p + 1));
      std::memcpy(out, p, n);
      out += n;
      p += n;
    }
    // Copy the plain run up to the next special byte.
    const char* run = p;
    // The loop head needs p at a special byte, and the end of the text must be caught before it
    // reads again.
    p = scan_string(p, end_);
    std::memcpy(out, run, static_cast<std::size_t>(p - run));
    out += p - run;
    if (p == end_) {
      p_ = end_;
      return std::unexpected(eof(kEofString));
    }
  }
  Slot& s = push(Kind::String);
  s.flags = key ? detail::kSlotKey : 0;
  s.v.str = out_start;
  s.len = static_cast<std::uint32_t>(out - out_start);
  s.next = offset(start - 1);
  // The next escaped string starts right behind this one.
  out_ = out;
  p_ = p + 1;
  s.src_end = offset(p_);
  return {};
}

// Checks the grammar by hand, since from_chars would also take forms JSON forbids, such as 01 or
// 1., and adds up the integer digits on the way. Integers that fit 64 bits are stored from that
// sum; the rest goes through from_chars. p_ must stand on a minus or a digit.
std::expected<void, Error> Parser::parse_number() {
  const char* start = p_;
  const char* p = p_;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
    if (p == end_) {
      p_ = end_;
      return std::unexpected(eof(kEofValue));
    }
  }
  std::uint64_t mantissa = 0;
  bool overflow = false;
  if (*p == '0') {
    ++p;
    if (p < end_ && is_digit(*p)) return std::unexpected(fail("invalid number", p + 1));
  } else if (is_digit(*p)) {
    while (p < end_ && is_digit(*p)) {
      unsigned d = static_cast<unsigned>(*p - '0');
      // Asks before multiplying whether the next digit still fits: after 1844674407370955161 a 5
      // passes and a 6 overflows. mantissa may wrap afterwards, but with overflow set it is no
      // longer used.
      if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      mantissa = mantissa * 10 + d;
      ++p;
    }
  } else {
    return std::unexpected(fail("invalid number", p + 1));
  }
  bool is_float = false;
  if (p < end_ && *p == '.') {
    is_float = true;
    ++p;
    if (p == end_) {
      p_ = end_;
      return std::unexpected(eof(kEofValue));
    }
    if (!is_digit(*p)) return std::unexpected(fail("invalid number", p + 1));
    while (p < end_ && is_digit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    // A text that ends after 1e or 1e+ is cut short and gets the Eof category, while 1ex is a
    // syntax error.
    if (p == end_) {
      p_ = end_;
      return std::unexpected(eof(kEofValue));
    }
    if (!is_digit(*p)) return std::unexpected(fail("invalid number", p + 1));
    while (p < end_ && is_digit(*p)) ++p;
  }
  p_ = p;

  if (!is_float && !overflow) {
    if (!negative) {
      Slot& s = push(Kind::UInt);
      s.v.u = mantissa;
      // With src_end, the length leads back to the start of the literal.
      s.len = static_cast<std::uint32_t>(p - start);
      s.src_end = offset(p);
      return {};
    }
    // 2^63 itself is allowed, as the lowest i64 is -9223372036854775808. Negating in unsigned
    // arithmetic avoids signed overflow for it.
    if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
      Slot& s = push(Kind::Int);
      s.v.i = static_cast<std::int64_t>(0 - mantissa);
      s.len = static_cast<std::uint32_t>(p - start);
      s.src_end = offset(p);
      return {};
    }
    // "-0" keeps its sign as a float; integers beyond 64 bits become floats.
  }

  double value = 0;
  auto [ptr, ec] = std::from_chars(start, p, value, std::chars_format::general);
  // from_chars gives the same code for too large and too small and leaves value untouched, so the
  // direction must be worked out from the digits.
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as a signed zero. Estimate the
    // decimal exponent: digits before the point (or minus leading zeros after
    // it) plus the explicit exponent.
    const char* q = start + (negative ? 1 : 0);
    // 1e400 gives 1 + 400 = 401, an error; 1e-400 gives -399 and becomes zero. A rough count will
    // do, as doubles run out near 1e308 and 1e-324, far from 0.
    long long exp10 = 0;
    const char* digits = q;
    while (digits < p && *digits == '0') ++digits;
    if (digits < p && is_digit(*digits)) {
      while (digits < p && is_digit(*digits)) {
        ++exp10;
        ++digits;
      }
    } else if (digits < p && *digits == '.') {
      ++digits;
      while (digits < p && *digits == '0') {
        --exp10;
        ++digits;
      }
    }
    const char* e = q;
    while (e < p && *e != 'e' && *e != 'E') ++e;
    if (e < p) {
      ++e;
      bool eneg = false;
      if (*e == '+' || *e == '-') eneg = *e++ == '-';
      long long ev = 0;
      while (e < p && is_digit(*e)) {
        // Digits stop counting once ev reaches 1000000000, so a very long exponent cannot overflow
        // it.
        if (ev < 1'000'000'000) ev = ev * 10 + (*e - '0');
        ++e;
      }
      exp10 += eneg ? -ev : ev;
    }
    if (exp10 > 0) return std::unexpected(fail("number out of range", p));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != p) {
    return std::unexpected(fail("invalid number", p));
  }
  Slot& s = push(Kind::Float);
  s.v.f = value;
  s.len = static_cast<std::uint32_t>(p - start);
  s.src_end = offset(p);
  return {};
}

// Starts at index 1 because the first letter chose the case in run. What follows the word is left
// to after_value: at top level, truex fails there with "trailing characters".
std::expected<void, Error> Parser::parse_literal(const char* word, std::size_t n) {
  const char* p = p_;
  for (std::size_t i = 1; i < n; ++i) {
    if (p + i == end_) {
      p_ = end_;
      return std::unexpected(eof(kEofValue));
    }
    if (p[i] != word[i]) return std::unexpected(fail("expected ident", p + i + 1));
  }
  p_ = p + n;
  return {};
}

// A state machine with three labels: value parses what starts at p_, after_value decides what may
// follow, and key reads a member name and its colon before going to value. Slots are laid down in
// text order, a container before its content. The tape and stack must be empty at the start.
std::expected<Node, Error> Parser::run() {
  std::vector<std::uint32_t>& stack = doc_.stack_;
  std::vector<Slot>& tape = doc_.tape_;

  skip_ws();
  if (p_ == end_) return std::unexpected(eof(kEofValue));

value:
  switch (*p_) {
    case '{':
    case '[': {
      // The stack holds the containers already open, so with a limit of 1, [1] passes and [[1]]
      // fails at the second bracket.
      if (stack.size() >= max_depth_) return std::unexpected(fail("recursion limit exceeded", p_ + 1));
      bool object = *p_ == '{';
      // The index goes on the stack, not a reference, because pushing children may move the tape.
      std::uint32_t index = static_cast<std::uint32_t>(tape.size());
      Slot& s = push(object ? Kind::Object : Kind::Array);
      s.v.u = offset(p_);
      stack.push_back(index);
      ++p_;
      skip_ws();
      if (p_ == end_) return std::unexpected(eof(object ? kEofObject : kEofList));
      // Empty containers are closed here, so a closing bracket met after a comma can be reported
      // as a trailing comma.
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        Slot& c = tape[index];
        // next is the tape index after the container's last slot, which lets a reader jump over
        // the content; here it is index + 1.
        c.next = static_cast<std::uint32_t>(tape.size());
        c.src_end = offset(p_);
        stack.pop_back();
        goto after_value;
      }
      if (object) {
        if (*p_ != '"') return std::unexpected(fail("key must be a string", p_ + 1));
        goto key;
      }
      goto value;
    }
    case '"':
      SORBIX_TRY(parse_string(false));
      break;
    case 't': {
      SORBIX_TRY(parse_literal("true", 4));
      Slot& s = push(Kind::Bool);
      s.v.b = true;
      s.src_end = offset(p_);
      break;
    }
    case 'f': {
      SORBIX_TRY(parse_literal("false", 5));
      Slot& s = push(Kind::Bool);
      s.v.b = false;
      s.src_end = offset(p_);
      break;
    }
    case 'n': {
      SORBIX_TRY(parse_literal("null", 4));
      Slot& s = push(Kind::Null);
      s.src_end = offset(p_);
      break;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      SORBIX_TRY(parse_number());
      break;
    default:
      return std::unexpected(fail("expected value", p_ + 1));
  }

after_value:
  if (stack.empty()) {
    skip_ws();
    if (p_ != end_) return std::unexpected(fail("trailing characters", p_ + 1));
    return Node(&doc_, 0);
  }
  {
    std::uint32_t top = stack.back();
    // Keys do not pass through here, so len counts members and not slots: {"a":1,"b":2} has len 2
    // but four slots of content.
    ++tape[top].len;
    skip_ws();
    if (tape[top].kind == Kind::Array) {
      if (p_ == end_) return std::unexpected(eof(kEofList));
      char c = *p_;
      if (c == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return std::unexpected(eof(kEofValue));
        if (*p_ == ']') return std::unexpected(fail("trailing comma", p_ + 1));
        goto value;
      }
      if (c == ']') {
        ++p_;
        tape[top].next = static_cast<std::uint32_t>(tape.size());
        tape[top].src_end = offset(p_);
        stack.pop_back();
        // The closed container is itself a finished value, so its parent, or the end of the text,
        // is checked next.
        goto after_value;
      }
      return std::unexpected(fail("expected `,` or `]`", p_ + 1));
    }
    if (p_ == end_) return std::unexpected(eof(kEofObject));
    char c = *p_;
    if (c == ',') {
      ++p_;
      skip_ws();
      if (p_ == end_) return std::unexpected(eof(kEofValue));
      if (*p_ == '}') return std::unexpected(fail("trailing comma", p_ + 1));
      if (*p_ != '"') return std::unexpected(fail("key must be a string", p_ + 1));
      goto key;
    }
    if (c == '}') {
      ++p_;
      tape[top].next = static_cast<std::uint32_t>(tape.size());
      tape[top].src_end = offset(p_);
      stack.pop_back();
      goto after_value;
    }
    return std::unexpected(fail("expected `,` or `}`", p_ + 1));
  }

key:
  SORBIX_TRY(parse_string(true));
  skip_ws();
  if (p_ == end_) return std::unexpected(eof(kEofObject));
  if (*p_ != ':') return std::unexpected(fail("expected `:`", p_ + 1));
  ++p_;
  skip_ws();
  if (p_ == end_) return std::unexpected(eof(kEofValue));
  goto value;
}

// Reuses the memory of an earlier parse, so nodes from that parse become invalid even if this one
// fails. The new nodes refer to text, which the caller must keep alive.
std::expected<Node, Error> Document::parse(std::string_view text, ParseOptions options) {
  tape_.clear();
  stack_.clear();
  text_ = {};
  keep_number_text_ = options.keep_number_text;
  // Source offsets are 32 bits wide, so a text of 4294967295 bytes or more is refused before a
  // slot is written.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error(ErrorCategory::Syntax, "document too large", Position{1, 0}));
  }
  text_ = text;
  Parser parser(*this, text, options);
  auto result = parser.run();
  // Containers still open have no valid next, so the half-built tape is dropped. Leftover stack
  // entries are cleared by the next call.
  if (!result) {
    tape_.clear();
    text_ = {};
  }
  return result;
}

// to_value must run while doc is alive, as the nodes refer to it; the returned Value owns its
// data.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  Document doc;
  SORBIX_ASSIGN_OR_RETURN(auto&& root, doc.parse(text, options));
  return root.to_value();
}

}  // namespace sorbix::json
