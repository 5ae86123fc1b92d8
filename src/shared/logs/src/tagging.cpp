// Message tagging: the fixed tables compiled once and searched per message.
//
// Fast path: one Hyperscan database holds a byte-level widening of every
// pattern (see tagging_translate.cpp). It reports, in one pass, each pattern
// that can match; for ASCII text that answer is exact. Text with other bytes
// is checked (and, when ill-formed, repaired to U+FFFD) and each reported
// pattern is confirmed with its exact PCRE2 form. Without Hyperscan, or on a
// processor it does not support, every PCRE2 pattern is searched instead.
//
// Compiling the scanner database costs more than indexing a few messages, so
// a process given a cache folder (set_tag_scanner_folder) keeps the compiled
// database there and later processes read it (tagging_scanner_file.cpp). The
// exact forms are compiled one by one, the first time one is needed: ASCII
// text, most of what is tagged, needs none of them.

#define PCRE2_CODE_UNIT_WIDTH 8

#include "threadseek/logs/tagging.h"

#include <pcre2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <list>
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
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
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

// The cache folder the scanner database is kept in; empty for none.
std::mutex scanner_folder_mutex;
std::filesystem::path scanner_folder;

std::filesystem::path current_scanner_folder() {
  std::lock_guard lock(scanner_folder_mutex);
  return scanner_folder;
}

// The stored file's bytes, when it is a regular file of this user's that
// nobody else may write and of a sane size; anything else is not read.
std::optional<std::string> read_scanner_file(const std::filesystem::path& path) {
  constexpr off_t kMaxBytes = off_t{64} << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size <= kMaxBytes) {
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // One more byte read would mean the file grew meanwhile: not the file
    // that was measured.
    char extra = 0;
    if (done == bytes.size() && ::read(fd, &extra, 1) == 0) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

#if THREADSEEK_HAVE_HYPERSCAN
class Prefilter {
 public:
  static std::unique_ptr<Prefilter> create(const std::vector<TranslatedPattern>& patterns,
                                           const std::filesystem::path& folder) {
    if (hs_valid_platform() != HS_SUCCESS) {
      LOG_INFO(kLogTarget, "processor lacks the instructions of the pattern scanner; tagging pattern by pattern");
      return nullptr;
    }
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    ScannerFileKey key;
    key.pattern_hash = fnv1a64(std::to_string(HS_MODE_BLOCK));
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      expressions.push_back(patterns[i].prefilter.c_str());
      flags.push_back(HS_FLAG_SINGLEMATCH | (patterns[i].caseless ? HS_FLAG_CASELESS : 0u));
      ids.push_back(static_cast<unsigned>(i));
      // Each expression with its length, flags and id: no two pattern sets
      // hash the same bytes.
      key.pattern_hash = fnv1a64(fmt::format("{}:{}:{}:", patterns[i].prefilter.size(), flags.back(), ids.back()),
                                 key.pattern_hash);
      key.pattern_hash = fnv1a64(patterns[i].prefilter, key.pattern_hash);
    }
    key.library_version = hs_version();
    hs_platform_info_t platform{};
    const bool know_platform = hs_populate_platform(&platform) == HS_SUCCESS;
    key.tune = platform.tune;
    key.cpu_features = platform.cpu_features;
    const std::filesystem::path file =
        folder.empty() || !know_platform ? std::filesystem::path() : folder / kScannerFileName;

    if (!file.empty()) {
      if (hs_database_t* db = load(file, key)) return std::unique_ptr<Prefilter>(new Prefilter(db, ScannerOrigin::loaded));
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
    if (!file.empty()) store(file, key, db);
    return std::unique_ptr<Prefilter>(new Prefilter(db, ScannerOrigin::compiled));
  }

  ~Prefilter() { hs_free_database(db_); }

  ScannerOrigin origin() const noexcept { return origin_; }

  // Mask of the patterns that can match `text`; nothing when the scan could
  // not run (no scratch memory, or a text too long for one scan).
  std::optional<std::uint64_t> scan(std::string_view text) const {
    if (text.size() > UINT_MAX) return std::nullopt;
    // One scratch per thread, made on the thread's first scan and grown
    // when another scanner scans on the thread (tests make more than one).
    struct ThreadScratch {
      hs_scratch_t* scratch = nullptr;
      const hs_database_t* made_for = nullptr;
      ~ThreadScratch() { hs_free_scratch(scratch); }
    };
    thread_local ThreadScratch local;
    if (local.made_for != db_) {
      if (hs_alloc_scratch(db_, &local.scratch) != HS_SUCCESS) local.scratch = nullptr;
      local.made_for = local.scratch != nullptr ? db_ : nullptr;
    }
    if (local.scratch == nullptr) {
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
  Prefilter(hs_database_t* db, ScannerOrigin origin) : db_(db), origin_(origin) {}

  // The stored database when the file holds one for exactly `key` and the
  // library takes it; nothing otherwise (the caller compiles).
  static hs_database_t* load(const std::filesystem::path& file, const ScannerFileKey& key) {
    const std::optional<std::string> bytes = read_scanner_file(file);
    if (!bytes) return nullptr;
    const std::optional<std::string_view> database = decode_scanner_file(*bytes, key);
    if (!database) {
      LOG_DEBUG(kLogTarget, "stored tag scanner {} is damaged or of another build; compiling it again",
                path_display(file));
      return nullptr;
    }
    hs_database_t* db = nullptr;
    if (hs_deserialize_database(database->data(), database->size(), &db) != HS_SUCCESS) {
      LOG_DEBUG(kLogTarget, "stored tag scanner {} is not accepted by the library; compiling it again",
                path_display(file));
      return nullptr;
    }
    return db;
  }

  // Best effort: a cache folder that is missing or cannot be written only
  // means the next process compiles too.
  static void store(const std::filesystem::path& file, const ScannerFileKey& key, const hs_database_t* db) {
    struct stat info {};
    if (::stat(file.parent_path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    char* bytes = nullptr;
    std::size_t length = 0;
    if (hs_serialize_database(db, &bytes, &length) != HS_SUCCESS) return;
    const std::string contents = encode_scanner_file(key, std::string_view(bytes, length));
    std::free(bytes);
    if (auto written = replace_file_atomically(file, contents); !written) {
      LOG_DEBUG(kLogTarget, "tag scanner not stored in {}: {}", path_display(file), written.error().message());
    }
  }

  static int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
    *static_cast<std::uint64_t*>(context) |= std::uint64_t{1} << id;
    return 0;
  }

  hs_database_t* db_;
  ScannerOrigin origin_;
};
#else
class Prefilter {
 public:
  static std::unique_ptr<Prefilter> create(const std::vector<TranslatedPattern>&, const std::filesystem::path&) {
    return nullptr;
  }
  ScannerOrigin origin() const noexcept { return ScannerOrigin::none; }
  std::optional<std::uint64_t> scan(std::string_view) const { return std::nullopt; }
};
#endif

// ---- the compiled tables ----

class Tagger {
 public:
  explicit Tagger(const std::filesystem::path& folder) : rules_(tag_rules()) {
    std::vector<TranslatedPattern> translated;
    translated.reserve(rules_.size());
    for (const TagRule& rule : rules_) translated.push_back(translate_pattern(rule.pattern));
    prefilter_ = Prefilter::create(translated, folder);
    exact_.reserve(rules_.size());
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      exact_.push_back(std::make_unique<LazyExact>(std::move(translated[i]), rules_[i].pattern));
    }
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
      if (exact_[static_cast<std::size_t>(i)]->get().matches(text)) matched |= std::uint64_t{1} << i;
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

  // One rule's exact matcher, compiled by the first text that needs it.
  class LazyExact {
   public:
    LazyExact(TranslatedPattern pattern, std::string_view source) : pattern_(std::move(pattern)), source_(source) {}
    const ExactMatcher& get() {
      std::call_once(once_, [this] { matcher_.emplace(pattern_, source_); });
      return *matcher_;
    }

   private:
    std::once_flag once_;
    TranslatedPattern pattern_;
    std::string_view source_;
    std::optional<ExactMatcher> matcher_;
  };

  std::span<const TagRule> rules_;
  std::vector<std::unique_ptr<LazyExact>> exact_;
  std::unique_ptr<Prefilter> prefilter_;
  std::uint64_t all_ = 0;
};

// Made by the first caller while any others wait; never destroyed, so
// threads still tagging during process exit keep valid tables.
Tagger& tagger() {
  static Tagger* const instance = new Tagger(current_scanner_folder());
  return *instance;
}

}  // namespace

void set_tag_scanner_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(scanner_folder_mutex);
  scanner_folder = folder;
}

namespace tagging_detail {

ScannerOrigin make_scanner_for_test(const std::filesystem::path& folder, std::span<const std::string_view> patterns,
                                    std::span<const std::string_view> texts, std::vector<std::uint64_t>& masks) {
  std::vector<TranslatedPattern> translated;
  if (patterns.empty()) {
    for (const TagRule& rule : tag_rules()) translated.push_back(translate_pattern(rule.pattern));
  } else {
    for (std::string_view pattern : patterns) translated.push_back(translate_pattern(pattern));
  }
  const std::unique_ptr<Prefilter> prefilter = Prefilter::create(translated, folder);
  masks.clear();
  for (std::string_view text : texts) {
    const std::optional<std::uint64_t> mask = prefilter ? prefilter->scan(text) : std::nullopt;
    masks.push_back(mask.value_or(~std::uint64_t{0}));
  }
  return prefilter ? prefilter->origin() : ScannerOrigin::none;
}

}  // namespace tagging_detail

MessageMetadata tag_message(std::string_view text) {
  return tagger().tag(TaggingMatcher::scan_then_confirm, text);
}

namespace {

// Texts and their tags, the least recently used dropped first. Lookups
// compare the whole text, so a remembered answer is always the answer for
// exactly that text. The budget holds the session being paged through and a
// few before it (a session that grew by a few messages is tagged for those
// only), not every session a long-running server ever showed.
class TagMemory {
 public:
  static constexpr std::size_t kBudgetBytes = std::size_t{4} << 20;

  std::optional<MessageMetadata> find(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto found = by_text_.find(text);
    if (found == by_text_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->tags;
  }

  void remember(std::string_view text, const MessageMetadata& tags) {
    const std::size_t bytes = cost(text, tags);
    if (bytes > kBudgetBytes / 4) return;
    std::lock_guard lock(mutex_);
    if (by_text_.contains(text)) return;
    while (!order_.empty() && bytes_ + bytes > kBudgetBytes) {
      bytes_ -= order_.back().bytes;
      by_text_.erase(std::string_view(order_.back().text));
      order_.pop_back();
    }
    order_.push_front(Entry{std::string(text), tags, bytes});
    by_text_.emplace(std::string_view(order_.front().text), order_.begin());
    bytes_ += bytes;
  }

 private:
  struct Entry {
    std::string text;
    MessageMetadata tags;
    std::size_t bytes = 0;
  };
  // What an entry holds on the heap, roughly: its text, its tags and the
  // nodes that keep it.
  static std::size_t cost(std::string_view text, const MessageMetadata& tags) {
    std::size_t bytes = text.size() + sizeof(Entry) + 64;
    for (const auto* list : {&tags.technologies, &tags.tools_mentioned, &tags.code_languages}) {
      for (const std::string& tag : *list) bytes += sizeof(std::string) + tag.size();
    }
    return bytes;
  }
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator, Hash, std::equal_to<>> by_text_;  // views into order_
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
