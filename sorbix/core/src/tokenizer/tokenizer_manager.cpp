/*
 * Keeps a registry of text analyzers by name, guarded by a reader-writer lock. The map and its
 * mutex live together in one State behind a shared_ptr, so managers holding the same pointer see
 * the same registrations. Registration takes the lock exclusively, while lookups share it and hand
 * out copies.
 */
#include "sorbix/tokenizer/tokenizer_manager.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "tokenizer/tokenizers.h"

namespace sorbix::tokenizer {

struct TokenizerManager::State {
  mutable std::shared_mutex mutex;
  // Ordered map with a transparent comparator: lookups by string_view need no
  // temporary string.
  std::map<std::string, TextAnalyzer, std::less<>> analyzers;
};

TokenizerManager::TokenizerManager() : state_(std::make_shared<State>()) {}

TokenizerManager TokenizerManager::make_default() {
  TokenizerManager manager;
  manager.register_tokenizer("raw", TextAnalyzer::from(RawTokenizer{}));
  manager.register_tokenizer("default", TextAnalyzer::from(DefaultAnalyzer{}));
  manager.register_tokenizer("en_stem", TextAnalyzer::from(EnStemAnalyzer{}));
  manager.register_tokenizer("whitespace", TextAnalyzer::from(WhitespaceTokenizer{}));
  return manager;
}

void TokenizerManager::register_tokenizer(std::string_view name, TextAnalyzer analyzer) {
  // Held across the find and the write, so two registrations of one name cannot interleave; the
  // later one replaces the earlier.
  std::unique_lock lock(state_->mutex);
  auto it = state_->analyzers.find(name);
  if (it != state_->analyzers.end()) {
    it->second = std::move(analyzer);
  } else {
    state_->analyzers.emplace(std::string(name), std::move(analyzer));
  }
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  // Stays held until the returned copy is made, so a registration cannot replace the analyzer
  // halfway through.
  std::shared_lock lock(state_->mutex);
  auto it = state_->analyzers.find(name);
  if (it == state_->analyzers.end()) return std::nullopt;
  return it->second;  // copies with box_clone: the caller gets its own buffers
}

}  // namespace sorbix::tokenizer
