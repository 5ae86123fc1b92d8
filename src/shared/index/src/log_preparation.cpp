#include "log_preparation.h"

#include "pass_notices.h"
#include "update_internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/processors.h"
#include "sorbix/common/work_pool.h"
#include "threadseek/base/config.h"
#include "threadseek/base/dates.h"
#include "threadseek/base/error.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/conversation_message.h"
#include "threadseek/logs/log_bytes.h"
#include "threadseek/logs/log_reader.h"

namespace threadseek {
namespace fs = std::filesystem;
using namespace index_internal;

namespace {

std::atomic<LogLookedAtHook> log_looked_at_hook{nullptr};

// A log read for indexing: its messages, whether only its lines past the
// offset it was read on from were read (`appended`), and where its complete
// lines end now.
struct ReadLog {
  ParsedFile parsed;
  bool appended = false;
  ReadEnd end;
};

// A log whose descriptor could not be had or examined (`cause`): skipped as
// a log whose path cannot be examined is, or, when its path can be, as one
// whose read failed (a log that may not be read, say).
void skip_unopened_log(const fs::path& path, const Error& cause, bool indexed) {
  const auto unreadable = [&](std::string detail) {
    return Skip{.cause = SkipCause::unreadable, .detail = std::move(detail), .indexed = indexed};
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const std::string error = os_error(errno).message();
    skip_log(path.native(), std::nullopt, fmt::format("Skipping {}: {}", path_display(path), error),
             unreadable(error));
    return;
  }
  if (auto modified = modified_time_from_seconds(info.st_mtim.tv_sec); !modified) {
    const std::string error = modified.error().chain_text();
    skip_log(path.native(), left_out_state(&info), fmt::format("Skipping {}: {}", path_display(path), error),
             unreadable(error));
    return;
  }
  skip_log(path.native(), left_out_state(&info),
           fmt::format("Failed to parse {}: {}", path_display(path), cause.message()),
           unreadable(cause.chain_text()));
}

// What index_file_job does, looking at the log once, through the one
// descriptor that then reads it: its size, time and identity are those of
// the bytes read, whatever is renamed over its path meanwhile. Given `from`,
// only its lines past the offset are read, when its file and every byte
// before that offset are the ones indexed.
std::optional<ReadLog> read_log_job(bool full_tool_output, const fs::path& path, const AppendFrom* from,
                                    bool cached) {
  LOG_INFO(kCacheTarget, "Processing: {}", path_display(path));
  ReadLog out;
  ParsedFile& parsed = out.parsed;
  parsed.path = path;
  parsed.agent_id = agent_id_from_path(path);
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const timespec clock = sighting_clock();
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    skip_unopened_log(path, os_error(errno), cached);
    return std::nullopt;
  }
  parsed.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (LogLookedAtHook hook = log_looked_at_hook.load(std::memory_order_acquire)) hook(path);
  auto modified = modified_time_from_seconds(info.st_mtim.tv_sec);
  if (!modified) {
    std::string cause = modified.error().chain_text();
    skip_log(path.native(), left_out_state(&info), fmt::format("Skipping {}: {}", path_display(path), cause),
             Skip{.cause = SkipCause::unreadable, .detail = std::move(cause), .indexed = cached});
    return std::nullopt;
  }
  parsed.modified = *modified;
  auto failed = [&](const Error& error) {
    skip_log(path.native(), left_out_state(&info),
             fmt::format("Failed to parse {}: {}", path_display(path), error.message()),
             Skip{.cause = SkipCause::unreadable, .detail = error.chain_text(), .indexed = cached});
  };
  // A log that only grew, every byte before its offset proven the one
  // indexed, is read on from there; the checksum over those bytes goes on
  // over the new lines. Anything else (another file, other bytes, a shorter
  // file) is read whole, through the same descriptor.
  std::optional<LogPastPrefix> past;
  if (from != nullptr) {
    auto read = read_log_past_prefix(fd.get(), info, from->offset.prefix());
    if (!read) {
      failed(read.error());
      return std::nullopt;
    }
    past = std::move(*read);
  }
  LogBytes bytes;
  if (past) {
    bytes = std::move(past->bytes);
  } else {
    auto whole = read_descriptor_from(fd.get(), 0, parsed.size);
    if (!whole) {
      failed(whole.error());
      return std::nullopt;
    }
    bytes.bytes = std::move(*whole);
  }
  const Config& config = Config::get();
  std::string_view text = bytes.bytes;
  std::uint64_t text_begin = bytes.begin;
  LogLinesStart start;
  out.appended = past.has_value();
  if (out.appended) {
    start = {.lines = from->offset.lines, .records = from->entry.entry_count};
  } else if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
    text_begin = 3;
  }
  LogLinesEnd end;
  parsed.messages = parse_conversation_lines(full_tool_output, text, path, config, start, &end);
  out.end.device = static_cast<std::uint64_t>(info.st_dev);
  out.end.inode = static_cast<std::uint64_t>(info.st_ino);
  out.end.offset = text_begin + end.complete_bytes;
  out.end.lines = end.lines;
  out.end.tail_kept = end.tail_kept;
  if (const LogSighting seen = sight_log(fd.get(), info, clock); seen.settles) out.end.settled = seen.identity;
  // The bytes before the new offset, from the same read: those of a whole
  // read are all in memory, and those of a grown log are its proven prefix
  // and the new lines read after it.
  const std::string_view indexed = std::string_view(bytes.bytes).substr(0, out.end.offset - bytes.begin);
  if (past) {
    past->checksum.update(indexed);
    out.end.checksum = past->checksum.digest();
  } else {
    out.end.checksum = log_checksum(indexed);
  }
  return out;
}

}  // namespace

namespace index_internal {

LogLookedAtHook set_log_looked_at_hook(LogLookedAtHook hook) noexcept { return log_looked_at_hook.exchange(hook); }

std::optional<PreparedFile> prepare_file(const IndexFields& fields, const fs::path& path, const AppendFrom* from,
                                         bool indexed) {
  auto read = read_log_job(false, path, from, indexed);
  if (!read) return std::nullopt;
  ParsedFile* parsed = &read->parsed;
  PreparedFile out;
  out.appended = read->appended;
  out.read_end = read->end;
  out.count = parsed->messages.size();
  if (out.count > 0) {
    out.source = lossy_utf8(parsed->path.native());
    if (!parsed->agent_id) {
      for (const ConversationMessage& message : parsed->messages) {
        if (message.message_type == MessageType::User || message.message_type == MessageType::Assistant) {
          ++out.conversation_counts[message.session_id];
        }
      }
    }
    out.documents.reserve(parsed->messages.size());
    for (ConversationMessage& message : parsed->messages) {
      out.documents.push_back(message_document(fields, std::move(message), out.source));
      out.index_bytes += out.documents.back().heap_bytes();
    }
  }
  // Assigning {} would keep the buffer (the initializer-list assignment
  // only destroys the elements): the emptied messages, some hundreds of
  // bytes each, would then stay with the prepared file until its run is
  // committed, a share of every log indexed so far.
  std::vector<ConversationMessage>().swap(parsed->messages);
  out.parsed = std::move(*parsed);
  return out;
}

Result<std::optional<PreparedFile>> prepare_guarded(PrepareFile prepare_one, const IndexFields& fields,
                                                    const fs::path& path, const AppendFrom* from, bool indexed) {
  try {
    return prepare_one(fields, path, from, indexed);
  } catch (const std::bad_alloc&) {
    // What the log held is freed by now: the texts of the error fit.
    return std::unexpected(Error("out of memory").context(fmt::format("reading and parsing {}", path_display(path))));
  }
}

namespace {

// The parse threads a pipeline takes at most: the queue's logs, the
// processors, and no more than 8.
std::size_t parse_threads(std::size_t logs) {
  // One log (a session that grew) is parsed by the caller, who would only
  // wait for a thread started for it.
  if (logs < 2) return 0;
  return std::min<std::size_t>({logs, sorbix::available_processors(), 8});
}

}  // namespace

PreparePipeline::PreparePipeline(const IndexFields& fields, const std::vector<fs::path>& queue,
                                 const std::vector<std::uint64_t>& sizes,
                                 const std::vector<std::optional<AppendFrom>>& appends, PrepareFile prepare_one,
                                 const std::vector<bool>* indexed)
    : fields_(fields),
      queue_(queue),
      appends_(appends),
      prepare_one_(prepare_one),
      indexed_(indexed),
      // A file being parsed counts twice its size until its documents are
      // built, then what they hold until the caller takes them.
      jobs_({.workers = parse_threads(queue.size()),
             .ahead = 8 * std::max<std::size_t>(1, parse_threads(queue.size())),
             .bytes = kWindowBytes},
            [] { return std::monostate(); },
            [&sizes](std::size_t k, const Prepared* file) -> std::uint64_t {
              if (file == nullptr) return 2 * sizes[k];
              return *file && **file ? (**file)->index_bytes : 0;
            }) {
  for (std::size_t k = 0; k < queue.size(); ++k) {
    jobs_.push([this, k](std::monostate&) { return prepare(k); });
  }
}

Result<std::optional<PreparedFile>> PreparePipeline::take() { return jobs_.take(); }

Result<std::optional<PreparedFile>> PreparePipeline::prepare(std::size_t k) {
  return prepare_guarded(prepare_one_, fields_, queue_[k], appends_[k] ? &*appends_[k] : nullptr,
                         indexed_ != nullptr && (*indexed_)[k]);
}

sorbix::Result<bool> LogRun::next(std::vector<sorbix::schema::Document>& out) {
  if (next_ == paths_.size()) return false;
  Result<std::optional<PreparedFile>> prepared = prepare_guarded(&prepare_file, fields_, paths_[next_], nullptr, false);
  if (!prepared) return std::unexpected(sorbix::SorbixError::error_in_thread(prepared.error().chain_text()));
  std::optional<PreparedFile> file = std::move(*prepared);
  if (file) {
    out = std::move(file->documents);
    std::vector<sorbix::schema::Document>().swap(file->documents);
  }
  prepared_[next_++] = std::move(file);
  return true;
}

std::string LogRun::piece_name() const { return next_ == 0 ? std::string() : path_display(paths_[next_ - 1]); }

}  // namespace index_internal

std::optional<ParsedFile> index_file_job(bool full_tool_output, const fs::path& path) {
  auto read = read_log_job(full_tool_output, path, nullptr, false);
  if (!read) return std::nullopt;
  return std::move(read->parsed);
}

}  // namespace threadseek
