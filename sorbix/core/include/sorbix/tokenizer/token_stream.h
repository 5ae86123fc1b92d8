#pragma once
// Tokens, token streams and the tokenizer interface behind which indexing and
// query parsing run a pipeline chosen by name (see TokenizerManager).

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace sorbix::tokenizer {

// One token of analysed text. Offsets are byte offsets into the input text,
// whatever later stages did to `text`.
struct Token {
  static constexpr std::size_t kBeforeFirst = std::numeric_limits<std::size_t>::max();

  std::size_t offset_from = 0;
  std::size_t offset_to = 0;
  // kBeforeFirst until the first token: adding one (wrapping) gives 0.
  std::size_t position = kBeforeFirst;
  std::string text;
  std::size_t position_length = 1;

  // Back to the state before the first token; keeps the text's storage.
  void reset() noexcept {
    offset_from = 0;
    offset_to = 0;
    position = kBeforeFirst;
    text.clear();
    position_length = 1;
  }

  bool operator==(const Token&) const = default;
};

// A stream of tokens over one text. The stream hands out references to one
// token that it updates in place: a reference is valid until the next advance.
// A stream borrows its tokenizer's state and the text; both must outlive it.
class TokenStream {
 public:
  virtual ~TokenStream() = default;
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;

  // Moves to the next token; false when there is none left.
  virtual bool advance() = 0;

  // The current token. Before the first advance this is the reset token,
  // except for streams that have no token yet (pre-tokenized values), where
  // asking for it is a caller bug that stops the program.
  const Token& token() const {
    if (token_ == nullptr) not_initialized();
    return *token_;
  }
  Token& token_mut() {
    if (token_ == nullptr) not_initialized();
    return *token_;
  }

  // Advance, then the current token; nullptr at the end.
  const Token* next() { return advance() ? token_ : nullptr; }

  // Calls sink(const Token&) with every remaining token in order.
  template <class Sink>
  void process(Sink&& sink) {
    while (advance()) sink(static_cast<const Token&>(*token_));
  }

 protected:
  explicit TokenStream(Token* token) noexcept : token_(token) {}
  void set_token(Token* token) noexcept { token_ = token; }

 private:
  [[noreturn]] static void not_initialized();
  Token* token_;
};

// A tokenizer behind an interface: makes boxed streams and independent copies.
class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;
  // A new stream over text, using this tokenizer's token and buffers until it
  // is dropped; the tokenizer must not start another stream before that.
  virtual std::unique_ptr<TokenStream> box_token_stream(std::string_view text) = 0;
  // A separately owned copy with its own token and buffers.
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;

 protected:
  BoxableTokenizer() = default;
  BoxableTokenizer(const BoxableTokenizer&) = default;
  BoxableTokenizer& operator=(const BoxableTokenizer&) = default;
};

// One tokenizer pipeline. Copying copies the tokenizer (box_clone), so each
// user of a copy has its own buffers; one copy is used by one thread at a time.
class TextAnalyzer {
 public:
  explicit TextAnalyzer(std::unique_ptr<BoxableTokenizer> tokenizer) noexcept
      : tokenizer_(std::move(tokenizer)) {}

  template <class T>
    requires std::is_base_of_v<BoxableTokenizer, T>
  static TextAnalyzer from(T tokenizer) {
    return TextAnalyzer(std::make_unique<T>(std::move(tokenizer)));
  }

  TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) tokenizer_ = other.tokenizer_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // Never fails. The stream borrows this analyzer and the text.
  std::unique_ptr<TokenStream> token_stream(std::string_view text) {
    return tokenizer_->box_token_stream(text);
  }

 private:
  std::unique_ptr<BoxableTokenizer> tokenizer_;
};

}  // namespace sorbix::tokenizer
