#include "threadseek/views/exclude_patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"

namespace threadseek {
namespace {

constexpr std::string_view kTarget = "threadseek::shared::exclude_patterns";

// Generous for any sane pattern over a project name or folder (a few hundred
// bytes), small enough that a catastrophic pattern gives up in milliseconds.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

}  // namespace

struct ExcludeRegex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  mutable std::atomic<bool> gave_up{false};
  mutable std::atomic<int> last_error{PCRE2_ERROR_MATCHLIMIT};  // the last give-up's code
  mutable std::atomic<std::uint64_t> runs{0};

  ~Impl() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

ExcludeRegex::ExcludeRegex(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ExcludeRegex::ExcludeRegex(ExcludeRegex&&) noexcept = default;
ExcludeRegex& ExcludeRegex::operator=(ExcludeRegex&&) noexcept = default;
ExcludeRegex::~ExcludeRegex() = default;

Result<ExcludeRegex> ExcludeRegex::compile(std::string_view pattern) {
  auto impl = std::make_unique<Impl>();
  impl->pattern = std::string(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Texts from the index are UTF-8; a stray byte in a folder name only keeps
  // the pattern from matching across that byte.
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (impl->code == nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    std::string message = fmt::format("{} at offset {}", reinterpret_cast<const char*>(text), offset);
    return std::unexpected(Error(std::move(message)).context(fmt::format("invalid exclude pattern '{}'", pattern)));
  }
  impl->context = pcre2_match_context_create(nullptr);
  if (impl->context == nullptr) return fail("out of memory compiling an exclude pattern");
  pcre2_set_match_limit(impl->context, kMatchLimit);
  pcre2_set_depth_limit(impl->context, kDepthLimit);
  return ExcludeRegex(std::move(impl));
}

const std::string& ExcludeRegex::pattern() const noexcept { return impl_->pattern; }

bool ExcludeRegex::gave_up() const noexcept { return impl_->gave_up.load(); }

std::uint64_t ExcludeRegex::runs() const noexcept { return impl_->runs.load(); }

ExcludeRegex::Verdict ExcludeRegex::run(std::string_view text) const {
  impl_->runs.fetch_add(1);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  // Without room for a match nothing can be checked: excluded, as below.
  if (data == nullptr) return Verdict::Match;
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                       impl_->context);
  pcre2_match_data_free(data);
  if (rc >= 0) return Verdict::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return Verdict::NoMatch;
  // The pattern gave up (match or depth limit); the engine's limits are the
  // only errors a compiled pattern meets on valid arguments.
  impl_->last_error.store(rc);
  return Verdict::GaveUp;
}

void ExcludeRegex::note_gave_up() const {
  if (impl_->gave_up.exchange(true)) return;
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(impl_->last_error.load(), message, sizeof message);
  LOG_WARN(kTarget, "exclude pattern '{}' gave up on a text ({}); treating it as a match", impl_->pattern,
           reinterpret_cast<const char*>(message));
}

bool ExcludeRegex::is_match(std::string_view text) const {
  const Verdict verdict = run(text);
  // The pattern gave up: the user asked to exclude what it matches and it
  // cannot say this text is not such, so the text counts as matched; callers
  // tell the user through gave_up().
  if (verdict == Verdict::GaveUp) note_gave_up();
  return verdict != Verdict::NoMatch;
}

Result<ExcludePatterns> compile_exclude_patterns(std::span<const std::string> settings_patterns,
                                                 std::span<const std::string> request_patterns) {
  ExcludePatterns out;
  for (auto list : {settings_patterns, request_patterns}) {
    for (const std::string& pattern : list) {
      SORBIX_ASSIGN_OR_RETURN(auto regex, ExcludeRegex::compile(pattern));
      out.patterns.push_back(pattern);
      out.regexes.push_back(std::move(regex));
    }
  }
  return out;
}

}  // namespace threadseek
