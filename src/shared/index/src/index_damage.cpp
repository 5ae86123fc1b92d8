// Telling an index that is damaged (a rebuild mends it) from one that cannot
// be reached, and naming the fix in errors.
#include "threadseek/index/index_maintenance.h"

#include <fmt/core.h>

#include "threadseek/base/paths.h"
#include "threadseek/index/engine_error.h"

namespace threadseek {
namespace fs = std::filesystem;

bool is_index_damage(const sorbix::SorbixError& error) {
  using Kind = sorbix::SorbixErrorKind;
  const auto bad_content = [](const sorbix::io::IoError* io) {
    return io != nullptr && (io->kind() == sorbix::io::ErrorKind::InvalidData ||
                             io->kind() == sorbix::io::ErrorKind::UnexpectedEof);
  };
  switch (error.kind()) {
    case Kind::DataCorruption:
    case Kind::IncompatibleIndex:
    case Kind::DeserializeError: return true;
    case Kind::OpenReadError: {
      const sorbix::OpenReadError& open = *error.open_read_error();
      return open.kind() != sorbix::OpenReadError::Kind::IoError || bad_content(open.io_error());
    }
    case Kind::IoError: return bad_content(error.io_error());
    default: return false;
  }
}

bool is_index_damage(const Error& error) {
  const auto* engine = error.cause<sorbix::SorbixError>();
  return engine != nullptr && is_index_damage(*engine);
}

std::optional<std::string> damaged_index_file(const Error& error) {
  const auto* engine = error.cause<sorbix::SorbixError>();
  if (engine == nullptr || !is_index_damage(*engine)) return std::nullopt;
  // The engine keeps every file of an index in the one folder, which the
  // notice names already: the file's own name says which one.
  if (const sorbix::DataCorruption* corruption = engine->data_corruption(); corruption && corruption->filepath()) {
    return fmt::format("{} is damaged", path_display(corruption->filepath()->filename()));
  }
  if (const sorbix::OpenReadError* open = engine->open_read_error(); open && !open->path().empty()) {
    const bool missing = open->kind() == sorbix::OpenReadError::Kind::FileDoesNotExist;
    return fmt::format("{} is {}", path_display(open->path().filename()), missing ? "missing" : "damaged");
  }
  return std::nullopt;
}

Error with_index_fix(const fs::path& cache_dir, Error error) {
  if (!committed_index_exists(cache_dir)) {
    return std::move(error).context(
        fmt::format("no index in {} yet: run `threadseek index rebuild` to build it", path_display(cache_dir)));
  }
  if (is_index_damage(error)) {
    return std::move(error).context(
        fmt::format("the index in {} is damaged: run `threadseek index rebuild`", path_display(cache_dir)));
  }
  return error;
}

}  // namespace threadseek
