// Message tagging: the fixed tables compiled once and searched per message.
//
// Fast path: one Hyperscan database holds a byte-level widening of every
// pattern (see tagging_translate.cpp). It reports, in one pass, each pattern
// that can match; for ASCII text that answer is exact. Text with other bytes
// is checked (and, when ill-formed, repaired to U+FFFD) and each reported
// pattern is confirmed with its exact PCRE2 form. Without Hyperscan, or on a
// processor it does not support, every PCRE2 pattern is searched instead.

#define PCRE2_CODE_UNIT_WIDTH 8

#include "threadseek/logs/tagging.h"

#include <pcre2.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "sorbix/common/log.h"
#include "tagging_internal.h"
#include "threadseek/base/text.h"

#ifndef THREADSEEK_HAVE_HYPERSCAN
#if __has_include(<hs/hs.h>)
#define THREADSEEK_HAVE_HYPERSCAN 1
#else
#define THREADSEEK_HAVE_HYPERSCAN 0
#endif
#endif

#if THREADSEEK_HAVE_HYPERSCAN
#include <hs/hs.h>
#endif

namespace threadseek {
namespace {

using namespace tagging_detail;

constexpr std::string_view kLogTarget = "threadseek::shared::tagging";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The subject pointer handed to the matchers is never null, even for "".
const char* subject_data(std::string_view text) { return text.data() != nullptr ? text.data() : ""; }

// ---- exact matchers (PCRE2) ----

struct ThreadMatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~ThreadMatchData() { pcre2_match_data_free(data); }
};

class ExactMatcher {
 public:
  ExactMatcher(const TranslatedPattern& pattern, std::string_view source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK | (pattern.caseless ? PCRE2_CASELESS : 0);
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.exact.c_str()), pattern.exact.size(), options,
                          &error, &offset, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR text[256];
      pcre2_get_error_message(error, text, sizeof text);
      fatal(fmt::format("tag pattern {} does not compile at {}: {}", source, offset,
                        reinterpret_cast<const char*>(text)));
    }
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  }
  ExactMatcher(const ExactMatcher&) = delete;
  ExactMatcher& operator=(const ExactMatcher&) = delete;
  ExactMatcher(ExactMatcher&& other) noexcept : code_(std::exchange(other.code_, nullptr)), jit_(other.jit_) {}
  ~ExactMatcher() { pcre2_code_free(code_); }

  // `text` must be well-formed UTF-8.
  bool matches(std::string_view text) const {
    thread_local ThreadMatchData match;
    if (match.data == nullptr) fatal("out of memory for pattern match data");
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(subject_data(text));
    int rc = jit_ ? pcre2_jit_match(code_, subject, text.size(), 0, 0, match.data, nullptr) : PCRE2_ERROR_NOMATCH;
    if (!jit_ || (rc < 0 && rc != PCRE2_ERROR_NOMATCH)) {
      // Without JIT, or when JIT ran out of its stack: the interpreter keeps
      // its backtracking state on the heap.
      rc = pcre2_match(code_, subject, text.size(), 0, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, match.data, nullptr);
    }
    if (rc >= 0) return true;
    if (rc != PCRE2_ERROR_NOMATCH) {
      LOG_WARN(kLogTarget, "tag pattern search failed with code {} on a {}-byte text; counted as no match", rc,
               text.size());
    }
    return false;
  }

 private:
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

// ---- prefilter (Hyperscan) ----

#if THREADSEEK_HAVE_HYPERSCAN
class Prefilter {
 public:
  static std::unique_ptr<Prefilter> create(const std::vector<TranslatedPattern>& patterns) {
    if (hs_valid_platform() != HS_SUCCESS) {
      LOG_INFO(kLogTarget, "processor lacks the instructions of the pattern scanner; tagging pattern by pattern");
      return nullptr;
    }
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      expressions.push_back(patterns[i].prefilter.c_str());
      flags.push_back(HS_FLAG_SINGLEMATCH | (patterns[i].caseless ? HS_FLAG_CASELESS : 0u));
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(expressions.size()),
                         HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
      LOG_ERROR(kLogTarget, "tag scanner does not compile (pattern {}): {}; tagging pattern by pattern",
                error != nullptr ? error->expression : -1, error != nullptr ? error->message : "unknown error");
      hs_free_compile_error(error);
      return nullptr;
    }
    return std::unique_ptr<Prefilter>(new Prefilter(db));
  }

  ~Prefilter() { hs_free_database(db_); }

  // Mask of the patterns that can match `text`; nothing when the scan could
  // not run (no scratch memory, or a text too long for one scan).
  std::optional<std::uint64_t> scan(std::string_view text) const {
    if (text.size() > UINT_MAX) return std::nullopt;
    // One scratch per thread, made on the thread's first scan. There is
    // only ever one database, so a scratch never needs regrowing.
    struct ThreadScratch {
      hs_scratch_t* scratch = nullptr;
      ~ThreadScratch() { hs_free_scratch(scratch); }
    };
    thread_local ThreadScratch local;
    if (local.scratch == nullptr && hs_alloc_scratch(db_, &local.scratch) != HS_SUCCESS) {
      LOG_WARN(kLogTarget, "no scratch memory for the tag scanner; tagging pattern by pattern");
      return std::nullopt;
    }
    std::uint64_t mask = 0;
    const hs_error_t rc = hs_scan(db_, subject_data(text), static_cast<unsigned>(text.size()), 0, local.scratch,
                                  &Prefilter::on_match, &mask);
    if (rc != HS_SUCCESS) {
      LOG_WARN(kLogTarget, "tag scanner failed with code {}; tagging pattern by pattern", rc);
      return std::nullopt;
    }
    return mask;
  }

 private:
  explicit Prefilter(hs_database_t* db) : db_(db) {}

  static int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
    *static_cast<std::uint64_t*>(context) |= std::uint64_t{1} << id;
    return 0;
  }

  hs_database_t* db_;
};
#else
class Prefilter {
 public:
  static std::unique_ptr<Prefilter> create(const std::vector<TranslatedPattern>&) { return nullptr; }
  std::optional<std::uint64_t> scan(std::string_view) const { return std::nullopt; }
};
#endif

// ---- the compiled tables ----

class Tagger {
 public:
  Tagger() : rules_(tag_rules()) {
    std::vector<TranslatedPattern> translated;
    translated.reserve(rules_.size());
    for (const TagRule& rule : rules_) {
      translated.push_back(translate_pattern(rule.pattern));
      exact_.emplace_back(translated.back(), rule.pattern);
    }
    prefilter_ = Prefilter::create(translated);
    all_ = rules_.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << rules_.size()) - 1;
  }

  bool has_prefilter() const { return prefilter_ != nullptr; }

  MessageMetadata tag(TaggingMatcher matcher, std::string_view text) const {
    const bool ascii = ascii_prefix_length(text) == text.size();
    std::string repaired;
    if (!ascii && !is_valid_utf8(text)) {
      repaired = lossy_utf8(text);
      text = repaired;
    }
    if (matcher == TaggingMatcher::scan_then_confirm && prefilter_) {
      if (const std::optional<std::uint64_t> candidates = prefilter_->scan(text)) {
        return metadata(ascii ? *candidates : confirm(text, *candidates));
      }
    }
    return metadata(confirm(text, all_));
  }

 private:
  std::uint64_t confirm(std::string_view text, std::uint64_t candidates) const {
    std::uint64_t matched = 0;
    for (std::uint64_t rest = candidates; rest != 0; rest &= rest - 1) {
      const int i = __builtin_ctzll(rest);
      if (exact_[static_cast<std::size_t>(i)].matches(text)) matched |= std::uint64_t{1} << i;
    }
    return matched;
  }

  MessageMetadata metadata(std::uint64_t matched) const {
    MessageMetadata result;
    for (std::uint64_t rest = matched; rest != 0; rest &= rest - 1) {
      const TagRule& rule = rules_[static_cast<std::size_t>(__builtin_ctzll(rest))];
      switch (rule.table) {
        case TagTable::technology: result.technologies.emplace_back(rule.tag); break;
        case TagTable::tool: result.tools_mentioned.emplace_back(rule.tag); break;
        case TagTable::code_language: result.code_languages.emplace_back(rule.tag); break;
        case TagTable::code: result.has_code = true; break;
        case TagTable::error: result.has_error = true; break;
      }
    }
    return result;
  }

  std::span<const TagRule> rules_;
  std::vector<ExactMatcher> exact_;
  std::unique_ptr<Prefilter> prefilter_;
  std::uint64_t all_ = 0;
};

// Compiled by the first caller while any others wait; never destroyed, so
// threads still tagging during process exit keep valid tables.
const Tagger& tagger() {
  static const Tagger* const instance = new Tagger();
  return *instance;
}

}  // namespace

MessageMetadata tag_message(std::string_view text) {
  return tagger().tag(TaggingMatcher::scan_then_confirm, text);
}

namespace {

// Texts and their tags. Lookups compare the whole text, so a remembered
// answer is always the answer for exactly that text.
class TagMemory {
 public:
  static constexpr std::size_t kMaxTextBytes = std::size_t{64} << 20;

  std::optional<MessageMetadata> find(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto found = tags_.find(text);
    if (found == tags_.end()) return std::nullopt;
    return found->second;
  }

  void remember(std::string_view text, const MessageMetadata& tags) {
    if (text.size() > kMaxTextBytes / 4) return;
    std::lock_guard lock(mutex_);
    if (bytes_ + text.size() > kMaxTextBytes) {
      tags_.clear();
      bytes_ = 0;
    }
    if (tags_.emplace(std::string(text), tags).second) bytes_ += text.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  std::mutex mutex_;
  std::unordered_map<std::string, MessageMetadata, Hash, std::equal_to<>> tags_;
  std::size_t bytes_ = 0;
};

TagMemory& tag_memory() {
  static TagMemory* memory = new TagMemory();  // left to the process's end, like the tagger
  return *memory;
}

}  // namespace

MessageMetadata tag_message_remembered(std::string_view text) {
  if (auto known = tag_memory().find(text)) return std::move(*known);
  MessageMetadata tags = tag_message(text);
  tag_memory().remember(text, tags);
  return tags;
}

void add_called_tools(std::vector<std::string>& tools_mentioned, std::vector<std::string> called) {
  for (std::string& name : called) {
    if (std::find(tools_mentioned.begin(), tools_mentioned.end(), name) == tools_mentioned.end()) {
      tools_mentioned.push_back(std::move(name));
    }
  }
}

bool tagging_matcher_available(TaggingMatcher matcher) {
  return matcher == TaggingMatcher::patterns_only || tagger().has_prefilter();
}

MessageMetadata tag_message_with(TaggingMatcher matcher, std::string_view text) {
  return tagger().tag(matcher, text);
}

}  // namespace threadseek
