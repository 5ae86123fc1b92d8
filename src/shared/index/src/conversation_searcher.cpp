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

// Snapshots taken again when the index keeps moving past the one checked:
// each retry needs a commit (another process's, or this one's merges ending)
// that lands between the snapshot and its check, so a few are plenty.
constexpr int kOpenAttempts = 16;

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

// Checks the files of the reader's snapshot. The check opens them by name
// after the snapshot's segments were opened: a newer commit (another
// process's, or this process's own merge and the collection after it) may
// have removed them meanwhile. Such files are no damage: the reader takes
// the newer commit and its files are checked instead. `reload_first` takes
// the newest commit before the first check.
Result<void> check_snapshot(sorbix::reader::IndexReader& reader, const fs::path& cache_dir, bool reload_first) {
  for (int attempt = 1;; ++attempt) {
    if (reload_first || attempt > 1) {
      if (auto reloaded = from_engine(reader.reload()); !reloaded) {
        return std::unexpected(with_index_fix(cache_dir, std::move(reloaded.error())));
      }
    }
    auto readable = check_segments(reader.searcher(), cache_dir);
    if (readable) return {};
    if (attempt >= kOpenAttempts || !index_moved_on(reader.searcher(), cache_dir)) {
      return std::unexpected(with_index_fix(cache_dir, std::move(readable.error())));
    }
  }
}

}  // namespace

Result<ConversationSearcher> ConversationSearcher::open(const fs::path& cache_dir, const CacheManager& cache) {
  std::map<std::string, std::uint64_t> counts = cache.metadata().session_counts;
  // An index that is missing or damaged gets the fix named in the error.
  auto index = from_engine(sorbix::index::Index::open_in_dir(cache_dir));
  if (!index) return std::unexpected(with_index_fix(cache_dir, std::move(index.error())));
  auto reader =
      from_engine(index->reader_builder().reload_policy(sorbix::reader::ReloadPolicy::OnCommitWithDelay).build());
  if (!reader) return std::unexpected(with_index_fix(cache_dir, std::move(reader.error())));
  SORBIX_TRY(check_snapshot(*reader, cache_dir, /*reload_first=*/false));
  SORBIX_ASSIGN_OR_RETURN(auto fields, program_fields(cache_dir, index->schema()));
  return ConversationSearcher(
      std::make_unique<Impl>(Impl{std::move(*index), std::move(*reader), std::move(counts), fields, cache_dir, {}}));
}

Result<ConversationSearcher> ConversationSearcher::open(const fs::path& cache_dir,
                                                        std::map<std::string, std::uint64_t> session_counts,
                                                        sorbix::index::Index index, sorbix::reader::IndexReader reader) {
  // The reader handed on took the pass's commit; the pass's merges may have
  // ended after that, and their collection removed the segments it holds.
  SORBIX_TRY(check_snapshot(reader, cache_dir, /*reload_first=*/false));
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
  return check_snapshot(impl_->reader, impl_->cache_dir, /*reload_first=*/true);
}

void ConversationSearcher::set_session_counts(std::map<std::string, std::uint64_t> session_counts) noexcept {
  impl_->session_counts = std::move(session_counts);
}

sorbix::search::Searcher ConversationSearcher::engine_searcher() const { return impl_->reader.searcher(); }

}  // namespace threadseek
