#pragma once
// The program's settings: one YAML file, config.yaml, in the folder
// "threadseek-mcp" of the user's configuration folder, loaded once per process
// into a global value that every subsystem reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "threadseek/base/error.h"

namespace threadseek {

struct IndexConfig {
  bool auto_index_on_startup = true;
  std::uint32_t writer_heap_mb = 512;
  bool enable_tagging = true;
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> tovran_dir;
  bool operator==(const IndexConfig&) const = default;
};

struct LockingConfig {
  bool enabled = true;
  std::optional<std::filesystem::path> lock_file;
  bool operator==(const LockingConfig&) const = default;
};

struct LimitsConfig {
  std::uint64_t tool_result_max_chars = 2000;
  std::uint64_t tool_input_max_chars = 200;
  bool operator==(const LimitsConfig&) const = default;
};

struct SearchConfig {
  std::vector<std::string> exclude_patterns;
  bool operator==(const SearchConfig&) const = default;
};

struct Config {
  IndexConfig index;
  LockingConfig locking;
  LimitsConfig limits;
  SearchConfig search;
  bool operator==(const Config&) const = default;

  // Reads config.yaml, writing the defaults first when there is none, and
  // makes the result the process-wide settings. Call once, at start-up,
  // before anything reads a setting; fails with "config was already read
  // before it was loaded from disk" when Config::get ran first. When the
  // missing file cannot be created (a folder the user may not write,
  // XDG_CONFIG_HOME naming a file) the defaults are the settings and the
  // creation error comes back as a warning for the caller to show.
  static Result<std::optional<Error>> load_or_create();

  // The process-wide settings; stores the defaults when nothing was loaded.
  // Lock-free after the first call; the value never changes afterwards.
  static const Config& get();
};

// The settings that decide the documents made of a log line besides its
// bytes: a change of any of them makes every indexed log's documents out of
// date. (The exclusions are applied when searching and do not count.)
struct ParserSettings {
  bool tagging = true;
  std::uint64_t tool_input_max_chars = 0;
  std::uint64_t tool_result_max_chars = 0;

  static ParserSettings of(const Config& config) noexcept;
  bool operator==(const ParserSettings&) const = default;
};

// Parses the text of one YAML document into settings. Strict: quoted scalars
// are text, only the YAML 1.2 core forms are booleans and integers, a number
// too wide for its key fails, a key given twice fails with
// "duplicate field `{}`"; unknown keys are skipped with their values.
Result<Config> parse_config_yaml(std::string_view text);

// The settings as a YAML document that parse_config_yaml reads back equal.
// Fails with "path contains invalid UTF-8 characters" for such a path.
Result<std::string> config_to_yaml(const Config& config);

// The settings file: "threadseek-mcp/config.yaml" in the user's configuration
// folder; fails with "Could not determine config directory".
Result<std::filesystem::path> config_file_path();

// The load of load_or_create for an explicit file, without touching the
// process-wide value: reads `file`, or writes the defaults to it (creating its
// folder, 0700, and the file, 0600) when it is not there (ENOENT, ENOTDIR, or
// a link that leads nowhere). A file that is there but cannot be examined
// (EACCES on a folder of its path, say) fails with "reading {}".
Result<Config> load_or_create_config_file(const std::filesystem::path& file);

struct LoadedConfig {
  Config config;
  std::optional<Error> warning;  // the defaults could not be written
};

// load_or_create_config_file, except that a missing file that cannot be
// created gives the defaults with that failure as the warning; a file that
// exists, or cannot be examined, and cannot be read or parsed still fails.
Result<LoadedConfig> load_config_or_defaults(const std::filesystem::path& file);

}  // namespace threadseek
