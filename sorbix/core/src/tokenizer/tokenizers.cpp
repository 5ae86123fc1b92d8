#include "tokenizer/tokenizers.h"

#include <libstemmer.h>

#include <cstring>

#include "sorbix/common/assert.h"
#include "sorbix/common/unicode.h"

namespace sorbix::tokenizer {

namespace {

namespace uc = sorbix::unicode;

// Room kept in the lower-casing buffer so short non-ASCII words never grow it.
constexpr std::size_t kLowercaseBufferMin = 50;

struct Word {
  std::size_t begin;
  std::size_t end;
  bool has_upper_ascii;
  bool non_ascii;
};

// Byte classes for the word scan: every byte of 0x80 and above is marked
// kNonAscii (and is never kAlnum) so that one table load decides the ASCII
// case and only multi-byte characters are decoded and looked up.
constexpr std::uint8_t kAlnum = 1;
constexpr std::uint8_t kUpper = 2;
constexpr std::uint8_t kNonAscii = 4;

struct ByteClasses {
  std::uint8_t cls[256];
  char lower[128];
  constexpr ByteClasses() : cls{}, lower{} {
    for (int b = 0; b < 128; ++b) {
      const std::uint8_t f = uc::ascii_flags(static_cast<unsigned char>(b));
      cls[b] = static_cast<std::uint8_t>(((f & uc::detail::kAsciiAlnum) ? kAlnum : 0) |
                                         ((f & uc::detail::kAsciiUpper) ? kUpper : 0));
      lower[b] = static_cast<char>((f & uc::detail::kAsciiUpper) ? b + 32 : b);
    }
    for (int b = 128; b < 256; ++b) cls[b] = kNonAscii;
  }
};
constexpr ByteClasses kBytes{};

// Finds the next run of alphanumeric characters at or after `offset` and moves
// `offset` past it.
inline bool next_alnum_word(std::string_view text, std::size_t& offset, Word& word) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = offset;
  for (;;) {
    while (i < n && !(kBytes.cls[p[i]] & (kAlnum | kNonAscii))) ++i;
    if (i >= n) {
      offset = n;
      return false;
    }
    if (kBytes.cls[p[i]] & kAlnum) break;
    std::size_t j = i;
    if (uc::is_alphanumeric(uc::decode_utf8(text, j))) break;
    i = j;
  }
  word.begin = i;
  std::uint8_t seen = 0;
  for (;;) {
    while (i < n) {
      const std::uint8_t c = kBytes.cls[p[i]];
      if (!(c & kAlnum)) break;
      seen |= c;
      ++i;
    }
    if (i >= n || !(kBytes.cls[p[i]] & kNonAscii)) break;
    std::size_t j = i;
    if (!uc::is_alphanumeric(uc::decode_utf8(text, j))) break;
    seen |= kNonAscii;
    i = j;
  }
  word.end = i;
  word.has_upper_ascii = (seen & kUpper) != 0;
  word.non_ascii = (seen & kNonAscii) != 0;
  offset = i;
  return true;
}

// Plain assign() goes through the general replace path; token texts are
// short, and this copy is on the hot path of every tokenizer.
// The callbacks copy the source's own length, never the `n` they are handed:
// libstdc++ passes the grown capacity there, so copying `n` bytes would read
// past the word and make the token longer than it is.
inline void assign_bytes(std::string& token_text, std::string_view bytes) {
  token_text.resize_and_overwrite(bytes.size(), [bytes](char* out, std::size_t) noexcept {
    std::memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
  });
}

// token_text = word with ASCII letters lower-cased, in one pass.
inline void assign_ascii_lowercase(std::string& token_text, std::string_view word) {
  token_text.resize_and_overwrite(word.size(), [word](char* out, std::size_t) noexcept {
    for (std::size_t k = 0; k < word.size(); ++k) {
      out[k] = kBytes.lower[static_cast<unsigned char>(word[k])];
    }
    return word.size();
  });
}

// Rebuilds `token_text` (which holds `word`) with each character's full
// lower-case mapping, using `buffer` and trading places with it.
void lowercase_non_ascii(std::string_view word, std::string& token_text, std::string& buffer) {
  buffer.clear();
  if (buffer.capacity() < kLowercaseBufferMin) buffer.reserve(kLowercaseBufferMin);
  std::size_t pos = 0;
  while (pos < word.size()) {
    const auto b = static_cast<unsigned char>(word[pos]);
    if (b < 0x80) {
      buffer.push_back(kBytes.lower[b]);
      ++pos;
      continue;
    }
    uc::append_lowercase(uc::decode_utf8(word, pos), buffer);
  }
  token_text.swap(buffer);
}

sb_stemmer* new_english_stemmer() {
  sb_stemmer* stemmer = sb_stemmer_new("english", "UTF_8");
  // Only fails when out of memory.
  if (stemmer == nullptr) panic("Failed to create the English stemmer");
  return stemmer;
}

}  // namespace

void TokenStream::not_initialized() {
  panic("TokenStream not initialized. You should call advance() at least once.");
}

// ---- raw -------------------------------------------------------------------

bool RawTokenStream::advance() {
  const bool result = !done_;
  done_ = true;
  return result;
}

namespace {
void set_whole_text(Token& token, std::string_view text) {
  token.reset();
  token.position = 0;
  token.offset_to = text.size();
  token.text.assign(text);
}
}  // namespace

RawTokenStream RawTokenizer::token_stream(std::string_view text) {
  set_whole_text(token_, text);
  return RawTokenStream(&token_);
}

std::unique_ptr<TokenStream> RawTokenizer::box_token_stream(std::string_view text) {
  set_whole_text(token_, text);
  return std::unique_ptr<TokenStream>(new RawTokenStream(&token_));
}

std::unique_ptr<BoxableTokenizer> RawTokenizer::box_clone() const {
  return std::make_unique<RawTokenizer>();
}

// ---- whitespace ------------------------------------------------------------

bool WhitespaceTokenStream::advance() {
  Token& token = *token_;
  token.text.clear();
  token.position += 1;
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  std::size_t i = offset_;
  // Bytes of multi-byte characters are never ASCII blanks, so a byte scan
  // keeps token bounds on character boundaries.
  while (i < n && p[i] < 0x80 && (uc::ascii_flags(p[i]) & uc::detail::kAsciiTokenSpace)) ++i;
  if (i >= n) {
    offset_ = n;
    return false;
  }
  const std::size_t begin = i;
  while (i < n && !(p[i] < 0x80 && (uc::ascii_flags(p[i]) & uc::detail::kAsciiTokenSpace))) ++i;
  token.offset_from = begin;
  token.offset_to = i;
  assign_bytes(token.text, text_.substr(begin, i - begin));
  offset_ = i;
  return true;
}

WhitespaceTokenStream WhitespaceTokenizer::token_stream(std::string_view text) {
  token_.reset();
  return WhitespaceTokenStream(text, &token_);
}

std::unique_ptr<TokenStream> WhitespaceTokenizer::box_token_stream(std::string_view text) {
  token_.reset();
  return std::unique_ptr<TokenStream>(new WhitespaceTokenStream(text, &token_));
}

std::unique_ptr<BoxableTokenizer> WhitespaceTokenizer::box_clone() const {
  return std::make_unique<WhitespaceTokenizer>();
}

// ---- default ---------------------------------------------------------------

bool DefaultTokenStream::advance() {
  Token& token = *token_;
  Word word;
  for (;;) {
    token.text.clear();
    token.position += 1;
    if (!next_alnum_word(text_, offset_, word)) return false;
    // Long words are dropped by their length before lower-casing; they still
    // use up a position.
    if (word.end - word.begin >= limit_) continue;
    break;
  }
  token.offset_from = word.begin;
  token.offset_to = word.end;
  const std::string_view slice = text_.substr(word.begin, word.end - word.begin);
  if (word.non_ascii) {
    lowercase_non_ascii(slice, token.text, *buffer_);
  } else if (word.has_upper_ascii) {
    assign_ascii_lowercase(token.text, slice);
  } else {
    assign_bytes(token.text, slice);
  }
  return true;
}

DefaultTokenStream DefaultAnalyzer::token_stream(std::string_view text) {
  token_.reset();
  return DefaultTokenStream(text, &token_, limit_, &buffer_);
}

std::unique_ptr<TokenStream> DefaultAnalyzer::box_token_stream(std::string_view text) {
  token_.reset();
  return std::unique_ptr<TokenStream>(new DefaultTokenStream(text, &token_, limit_, &buffer_));
}

std::unique_ptr<BoxableTokenizer> DefaultAnalyzer::box_clone() const {
  return std::make_unique<DefaultAnalyzer>();
}

// ---- en_stem ---------------------------------------------------------------

void EnStemAnalyzer::StemmerDeleter::operator()(sb_stemmer* s) const noexcept {
  sb_stemmer_delete(s);
}

EnStemAnalyzer::EnStemAnalyzer() : stemmer_(new_english_stemmer()) {}
EnStemAnalyzer::EnStemAnalyzer(const EnStemAnalyzer& other)
    : BoxableTokenizer(other), limit_(other.limit_), stemmer_(new_english_stemmer()) {}
EnStemAnalyzer& EnStemAnalyzer::operator=(const EnStemAnalyzer& other) {
  limit_ = other.limit_;
  return *this;
}
EnStemAnalyzer::EnStemAnalyzer(EnStemAnalyzer&&) noexcept = default;
EnStemAnalyzer& EnStemAnalyzer::operator=(EnStemAnalyzer&&) noexcept = default;
EnStemAnalyzer::~EnStemAnalyzer() = default;

bool EnStemTokenStream::advance() {
  if (!inner_.advance()) return false;
  std::string& text = token_mut().text;
  const sb_symbol* stem = sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(text.data()),
                                          static_cast<int>(text.size()));
  // A null result means the stemmer ran out of memory: keep the word as it is.
  if (stem != nullptr) {
    const int length = sb_stemmer_length(stemmer_);
    text.assign(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(length));
  }
  return true;
}

EnStemTokenStream EnStemAnalyzer::token_stream(std::string_view text) {
  token_.reset();
  return EnStemTokenStream(text, &token_, limit_, &buffer_, stemmer_.get());
}

std::unique_ptr<TokenStream> EnStemAnalyzer::box_token_stream(std::string_view text) {
  token_.reset();
  return std::unique_ptr<TokenStream>(
      new EnStemTokenStream(text, &token_, limit_, &buffer_, stemmer_.get()));
}

std::unique_ptr<BoxableTokenizer> EnStemAnalyzer::box_clone() const {
  return std::make_unique<EnStemAnalyzer>();
}

// ---- facet -----------------------------------------------------------------

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::RootNotEmitted:
      state_ = text_.empty() ? State::Terminated : State::UpToByte;
      up_to_ = 0;
      return true;
    case State::UpToByte: {
      const std::size_t from = up_to_;
      const std::size_t next = text_.find('\0', from + 1);
      if (next == std::string_view::npos) {
        token_->text.append(text_.data() + from, text_.size() - from);
        state_ = State::Terminated;
      } else {
        token_->text.append(text_.data() + from, next - from);
        up_to_ = next;
      }
      return true;
    }
    case State::Terminated:
      return false;
  }
  return false;
}

FacetTokenStream FacetTokenizer::token_stream(std::string_view encoded_facet) {
  token_.reset();
  token_.position = 0;
  return FacetTokenStream(encoded_facet, &token_);
}

std::unique_ptr<TokenStream> FacetTokenizer::box_token_stream(std::string_view encoded_facet) {
  token_.reset();
  token_.position = 0;
  return std::unique_ptr<TokenStream>(new FacetTokenStream(encoded_facet, &token_));
}

std::unique_ptr<BoxableTokenizer> FacetTokenizer::box_clone() const {
  return std::make_unique<FacetTokenizer>();
}

}  // namespace sorbix::tokenizer
