#pragma once
// The built-in tokenizer pipelines:
//   "raw"        the whole text as one token
//   "default"    words of alphanumeric characters, words of 40 bytes or more
//                dropped (their position still counts), lower-cased
//   "en_stem"    as "default", then the Snowball English (Porter2) stemmer
//   "whitespace" runs between ASCII blanks (space, \t, \n, \f, \r), case kept
// and the facet tokenizer used to index facet paths.
//
// Each tokenizer can be used directly (token_stream() returns a concrete
// stream, no allocation, no virtual dispatch) or boxed behind TextAnalyzer.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "sorbix/tokenizer/token_stream.h"

struct sb_stemmer;

namespace sorbix::tokenizer {

inline constexpr std::size_t kDefaultLongTokenLimit = 40;

class RawTokenizer;
class WhitespaceTokenizer;
class DefaultAnalyzer;
class EnStemAnalyzer;
class FacetTokenizer;

class RawTokenStream final : public TokenStream {
 public:
  bool advance() override;

 private:
  friend class RawTokenizer;
  explicit RawTokenStream(Token* token) noexcept : TokenStream(token) {}
  bool done_ = false;
};

class RawTokenizer final : public BoxableTokenizer {
 public:
  RawTokenStream token_stream(std::string_view text);
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
};

class WhitespaceTokenStream final : public TokenStream {
 public:
  bool advance() override;

 private:
  friend class WhitespaceTokenizer;
  WhitespaceTokenStream(std::string_view text, Token* token) noexcept
      : TokenStream(token), text_(text), token_(token) {}
  std::string_view text_;
  std::size_t offset_ = 0;
  Token* token_;
};

class WhitespaceTokenizer final : public BoxableTokenizer {
 public:
  WhitespaceTokenStream token_stream(std::string_view text);
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
};

// Simple tokenization, long-token removal and lower-casing in one pass.
class DefaultTokenStream final : public TokenStream {
 public:
  bool advance() override;

 private:
  friend class DefaultAnalyzer;
  friend class EnStemTokenStream;
  DefaultTokenStream(std::string_view text, Token* token, std::size_t limit,
                     std::string* buffer) noexcept
      : TokenStream(token), text_(text), token_(token), limit_(limit), buffer_(buffer) {}
  std::string_view text_;
  std::size_t offset_ = 0;
  Token* token_;
  std::size_t limit_;
  std::string* buffer_;
};

class DefaultAnalyzer final : public BoxableTokenizer {
 public:
  DefaultTokenStream token_stream(std::string_view text);
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
  std::size_t limit_ = kDefaultLongTokenLimit;
  std::string buffer_;
};

class EnStemTokenStream final : public TokenStream {
 public:
  bool advance() override;

 private:
  friend class EnStemAnalyzer;
  EnStemTokenStream(std::string_view text, Token* token, std::size_t limit, std::string* buffer,
                    sb_stemmer* stemmer) noexcept
      : TokenStream(token), inner_(text, token, limit, buffer), stemmer_(stemmer) {}
  DefaultTokenStream inner_;
  sb_stemmer* stemmer_;
};

class EnStemAnalyzer final : public BoxableTokenizer {
 public:
  EnStemAnalyzer();
  EnStemAnalyzer(const EnStemAnalyzer& other);
  EnStemAnalyzer& operator=(const EnStemAnalyzer& other);
  EnStemAnalyzer(EnStemAnalyzer&&) noexcept;
  EnStemAnalyzer& operator=(EnStemAnalyzer&&) noexcept;
  ~EnStemAnalyzer() override;

  EnStemTokenStream token_stream(std::string_view text);
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  struct StemmerDeleter {
    void operator()(sb_stemmer* s) const noexcept;
  };
  Token token_;
  std::size_t limit_ = kDefaultLongTokenLimit;
  std::string buffer_;
  std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer_;
};

// Over a facet in its encoded form (segments joined by the byte 0, the root
// being the empty text): yields the root (empty text), then every path prefix
// in its encoded form. All tokens have position 0 and offsets 0.
class FacetTokenStream final : public TokenStream {
 public:
  bool advance() override;

 private:
  friend class FacetTokenizer;
  FacetTokenStream(std::string_view text, Token* token) noexcept
      : TokenStream(token), text_(text), token_(token) {}
  enum class State { RootNotEmitted, UpToByte, Terminated };
  std::string_view text_;
  Token* token_;
  State state_ = State::RootNotEmitted;
  std::size_t up_to_ = 0;
};

class FacetTokenizer final : public BoxableTokenizer {
 public:
  FacetTokenStream token_stream(std::string_view encoded_facet);
  std::unique_ptr<TokenStream> box_token_stream(std::string_view encoded_facet) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
};

}  // namespace sorbix::tokenizer
