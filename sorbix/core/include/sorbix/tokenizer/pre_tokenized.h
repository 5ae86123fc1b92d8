#pragma once
// A text whose tokens were made outside the engine, and the token stream
// that hands them to indexing unchanged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/tokenizer/token_stream.h"

namespace sorbix::tokenizer {

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  bool operator==(const PreTokenizedString&) const = default;
};

// The compact JSON form: {"text":...,"tokens":[{"offset_from":...,
// "offset_to":...,"position":...,"text":...,"position_length":...},...]}.
std::string pre_tokenized_to_json(const PreTokenizedString& value);

// Reads the JSON form back. Keys may come in any order, unknown keys are
// skipped, every listed key is required once; a token may also be an array of
// its five members and the whole value an array of its two. Nothing on any
// fault (callers report their own fixed text).
std::optional<PreTokenizedString> pre_tokenized_from_json(std::string_view json);

// Yields the tokens as they come. Asking for the token before the first
// advance stops the program.
class PreTokenizedStream final : public TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString value) noexcept
      : TokenStream(nullptr), value_(std::move(value)) {}

  bool advance() override {
    const std::size_t next = index_ + 1;  // wraps from "before the first" to 0
    if (next >= value_.tokens.size()) return false;
    index_ = next;
    set_token(&value_.tokens[index_]);
    return true;
  }

 private:
  PreTokenizedString value_;
  std::size_t index_ = static_cast<std::size_t>(-1);  // before the first token
};

}  // namespace sorbix::tokenizer
