// The conversation searcher's life: opening the index of a cache folder (or
// taking the one the start-up pass opened), checking it is this program's,
// and reloading after a commit. Its reads are in the searcher_*.cpp sources.

#include "threadseek/index/conversation_searcher.h"

#include <fmt/core.h>

#include "sorbix/common/try.h"
#include "sorbix/index/index.h"
#include "sorbix/reader/index_reader.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/engine_error.h"
#include "threadseek/index/index_maintenance.h"
#include "searcher_internal.h"

namespace threadseek {
namespace fs = std::filesystem;

ConversationSearcher::ConversationSearcher(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ConversationSearcher::ConversationSearcher(ConversationSearcher&&) noexcept = default;
ConversationSearcher& ConversationSearcher::operator=(ConversationSearcher&&) noexcept = default;
ConversationSearcher::~ConversationSearcher() = default;

namespace {

// Opens of an index that other processes keep moving past: a few, as each
// one needs a commit that lands between reading meta.json and the check.
constexpr int kOpenAttempts = 5;

// The field handles of an index built with exactly the program's schema.
// Another schema (one a start-up pass that did not run would have rebuilt)
// would be read with the wrong options or miss fields: refused with the fix.
Result<IndexFields> program_fields(const fs::path& cache_dir, const sorbix::schema::Schema& schema) {
  if (auto difference = conversation_schema_difference(schema)) {
    return std::unexpected(Error(fmt::format("the index in {} has another schema than this program's ({}): run "
                                             "`threadseek index rebuild`",
                                             path_display(cache_dir), *difference)));
  }
  return IndexFields::lookup(schema);
}

}  // namespace

Result<ConversationSearcher> ConversationSearcher::open(const fs::path& cache_dir, const CacheManager& cache) {
  std::map<std::string, std::uint64_t> counts = cache.metadata().session_counts;
  for (int attempt = 1;; ++attempt) {
    // An index that is missing or damaged gets the fix named in the error.
    auto index = from_engine(sorbix::index::Index::open_in_dir(cache_dir));
    if (!index) return std::unexpected(with_index_fix(cache_dir, std::move(index.error())));
    auto reader = from_engine(
        index->reader_builder().reload_policy(sorbix::reader::ReloadPolicy::OnCommitWithDelay).build());
    if (!reader) return std::unexpected(with_index_fix(cache_dir, std::move(reader.error())));
    if (auto readable = check_segments(reader->searcher(), cache_dir); !readable) {
      // The check reads the files after the snapshot's segments are open:
      // another process may have committed past them meanwhile and removed
      // their files. The index it left is opened instead.
      if (attempt < kOpenAttempts && index_moved_on(reader->searcher(), cache_dir)) continue;
      return std::unexpected(with_index_fix(cache_dir, std::move(readable.error())));
    }
    SORBIX_ASSIGN_OR_RETURN(auto fields, program_fields(cache_dir, index->schema()));
    return ConversationSearcher(
        std::make_unique<Impl>(Impl{std::move(*index), std::move(*reader), std::move(counts), fields, cache_dir, {}}));
  }
}

Result<ConversationSearcher> ConversationSearcher::open(const fs::path& cache_dir,
                                                        std::map<std::string, std::uint64_t> session_counts,
                                                        sorbix::index::Index index, sorbix::reader::IndexReader reader) {
  if (auto readable = check_segments(reader.searcher(), cache_dir); !readable) {
    return std::unexpected(with_index_fix(cache_dir, std::move(readable.error())));
  }
  SORBIX_ASSIGN_OR_RETURN(auto fields, program_fields(cache_dir, index.schema()));
  return ConversationSearcher(
      std::make_unique<Impl>(Impl{std::move(index), std::move(reader), std::move(session_counts), fields, cache_dir, {}}));
}

Result<void> ConversationSearcher::reload(std::map<std::string, std::uint64_t> session_counts) {
  SORBIX_TRY(reload());
  impl_->session_counts = std::move(session_counts);
  return {};
}

Result<void> ConversationSearcher::reload() {
  for (int attempt = 1;; ++attempt) {
    if (auto reloaded = from_engine(impl_->reader.reload()); !reloaded) {
      return std::unexpected(with_index_fix(impl_->cache_dir, std::move(reloaded.error())));
    }
    auto readable = check_segments(impl_->reader.searcher(), impl_->cache_dir);
    if (readable) break;
    // As at the open: files of a commit another process has moved past.
    if (attempt < kOpenAttempts && index_moved_on(impl_->reader.searcher(), impl_->cache_dir)) continue;
    return std::unexpected(with_index_fix(impl_->cache_dir, std::move(readable.error())));
  }
  return {};
}

void ConversationSearcher::set_session_counts(std::map<std::string, std::uint64_t> session_counts) noexcept {
  impl_->session_counts = std::move(session_counts);
}

sorbix::search::Searcher ConversationSearcher::engine_searcher() const { return impl_->reader.searcher(); }

}  // namespace threadseek
