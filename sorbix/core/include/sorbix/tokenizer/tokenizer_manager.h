#pragma once
// The registry of tokenizer pipelines by name. Copies of a TokenizerManager
// share one map, so a registration made through any copy is seen by all.
// Lookups may run in parallel; registration takes the lock exclusively.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sorbix/tokenizer/token_stream.h"

namespace sorbix::tokenizer {

class TokenizerManager {
 public:
  // An empty registry.
  TokenizerManager();

  // A new registry holding "raw", "default", "en_stem" and "whitespace".
  static TokenizerManager make_default();

  // Stores the analyzer under the name, replacing any analyzer registered
  // under it before. Names are compared exactly.
  void register_tokenizer(std::string_view name, TextAnalyzer analyzer);

  // A separate copy of the analyzer registered under the name (its own token
  // and buffers), or nothing for an unknown name.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sorbix::tokenizer
