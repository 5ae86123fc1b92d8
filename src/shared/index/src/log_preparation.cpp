#include "log_preparation.h"

#include "pass_notices.h"

#include <malloc.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/processors.h"
#include "sorbix/common/try.h"
#include "threadseek/base/config.h"
#include "threadseek/base/dates.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/index/engine_error.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/lock.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/log_bytes.h"
#include "threadseek/logs/log_reader.h"
#include "threadseek/logs/tagging.h"


namespace threadseek {
namespace fs = std::filesystem;
using namespace index_internal;

namespace {

constexpr std::string_view kCacheTarget = "threadseek::shared::cache";

// (`appended`), and where its complete lines end now.
struct ReadLog {
  ParsedFile parsed;
  bool appended = false;
  LogOffset offset;  // its file, offset, lines, tail and checksum
};

// What index_file_job does, reading the log once through one descriptor (so
// that its identity is that of the bytes read) and, given `from`, only its
// lines past the offset when its file and every byte before it are the same.
std::optional<ReadLog> read_log_job(bool full_tool_output, const fs::path& path, const AppendFrom* from) {
  LOG_INFO(kCacheTarget, "Processing: {}", path_display(path));
  ReadLog out;
  ParsedFile& parsed = out.parsed;
  parsed.path = path;
  parsed.agent_id = agent_id_from_path(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const std::string cause = os_error(errno).message();
    skip_log(path.native(), std::nullopt, fmt::format("Skipping {}: {}", path_display(path), cause),
             unreadable_log(path, cause));
    return std::nullopt;
  }
  parsed.size = static_cast<std::uint64_t>(info.st_size);
  auto modified = file_modified_time(path);
  if (!modified) {
    const std::string cause = modified.error().chain_text();
    skip_log(path.native(), left_out_state(&info), fmt::format("Skipping {}: {}", path_display(path), cause),
             unreadable_log(path, cause));
    return std::nullopt;
  }
  parsed.modified = *modified;
  auto failed = [&](const Error& error) {
    skip_log(path.native(), left_out_state(&info),
             fmt::format("Failed to parse {}: {}", path_display(path), error.message()),
             unreadable_log(path, error.chain_text()));
  };
  // A log that only grew, every byte before its offset proven the one
  // indexed, is read on from there; the checksum over those bytes goes on
  // over the new lines. Anything else (another file, other bytes, a shorter
  // file) is read whole.
  std::optional<LogPastPrefix> past;
  if (from != nullptr) {
    auto read = read_log_past_prefix(path, from->offset.prefix());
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
    auto whole = read_log_bytes(path, 0);
    if (!whole) {
      failed(whole.error());
      return std::nullopt;
    }
    bytes = std::move(*whole);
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
  out.offset.device = bytes.device;
  out.offset.inode = bytes.inode;
  out.offset.offset = text_begin + end.complete_bytes;
  out.offset.lines = end.lines;
  out.offset.tail_kept = end.tail_kept;
  // The bytes before the new offset, from the same read: those of a whole
  // read are all in memory, and those of a grown log are its proven prefix
  // and the new lines read after it.
  const std::string_view indexed = std::string_view(bytes.bytes).substr(0, out.offset.offset - bytes.begin);
  if (past) {
    past->checksum.update(indexed);
    out.offset.prefix_checksum = past->checksum.digest();
  } else {
    out.offset.prefix_checksum = log_checksum(indexed);
  }
  return out;
}

}  // namespace

namespace index_internal {

std::optional<PreparedFile> prepare_file(const IndexFields& fields, const fs::path& path,
                                         const AppendFrom* from) {
  auto read = read_log_job(false, path, from);
  if (!read) return std::nullopt;
  ParsedFile* parsed = &read->parsed;
  PreparedFile out;
  out.appended = read->appended;
  if (out.appended) out.base = from->entry;
  out.offset = read->offset;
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

}  // namespace index_internal

std::optional<ParsedFile> index_file_job(bool full_tool_output, const fs::path& path) {
  auto read = read_log_job(full_tool_output, path, nullptr);
  if (!read) return std::nullopt;
  return std::move(read->parsed);
}

}  // namespace threadseek
