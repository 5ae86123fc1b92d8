/*
 * Checks how settings move between YAML text, a Config value, the settings file on disk and the
 * process-wide instance. Tables feed text to the parser and compare either the whole resulting
 * Config or a piece of the error message, and a round trip through the writer ties both directions
 * together. The file tests run against temporary folders and cover creating, reading, replacing
 * and failing. Checks that need another user id, several processes at once or an unset global
 * value run in child processes, which report back through their exit code or a text.
 */
#include "threadseek/base/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "threadseek/testing/child.h"
#include "threadseek/testing/temp_dir.h"
#include "threadseek/testing/environment.h"

namespace threadseek {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Starts from the defaults and applies one change, so a table entry states only the fields its
// YAML should alter.
Config with(auto change) {
  Config config;
  change(config);
  return config;
}

// Holds a full Config, not just the changed fields, so a key that spills into a neighbouring
// setting fails the comparison too.
struct GoodCase {
  const char* name;
  const char* yaml;
  Config expected;
};

TEST(ConfigYaml, ReadsValidDocuments) {
  // A missing or null section and a null root all leave the defaults, and so does a null or empty
  // path, whereas a quoted "null" is ordinary text. The limits are inclusive: 4294967295 is the
  // last value a u32 holds. Prefixed integers are converted, so 0x10 gives 16 and 0o17 gives 1*8+7
  // = 15.
  const GoodCase cases[] = {
      {"only index, empty", "index:\n", Config{}},
      {"empty document", "---\n", Config{}},
      {"null root", "~\n", Config{}},
      {"all sections empty", "index:\nlocking:\nlimits:\nsearch:\n", Config{}},
      {"misspelled key skipped", "index:\n  writer_heap: 64\n", Config{}},
      {"unknown keys anywhere skipped", "extra: [1, {a: b}]\nindex:\n  x: {deep: [1]}\n", Config{}},
      {"booleans of the core schema", "index:\n  auto_index_on_startup: False\n  enable_tagging: FALSE\nlocking:\n  enabled: false\n",
       with([](Config& c) { c.index.auto_index_on_startup = false; c.index.enable_tagging = false; c.locking.enabled = false; })},
      {"some keys keep defaults", "limits:\n  tool_input_max_chars: 5\n",
       with([](Config& c) { c.limits.tool_input_max_chars = 5; })},
      {"largest u32", "index:\n  writer_heap_mb: 4294967295\n",
       with([](Config& c) { c.index.writer_heap_mb = 4294967295u; })},
      {"zero is allowed", "index:\n  writer_heap_mb: 0\nlimits:\n  tool_result_max_chars: 0\n",
       with([](Config& c) { c.index.writer_heap_mb = 0; c.limits.tool_result_max_chars = 0; })},
      {"hex and octal integers", "index:\n  writer_heap_mb: 0x10\nlimits:\n  tool_input_max_chars: 0o17\n",
       with([](Config& c) { c.index.writer_heap_mb = 16; c.limits.tool_input_max_chars = 15; })},
      {"largest u64", "limits:\n  tool_result_max_chars: 18446744073709551615\n",
       with([](Config& c) { c.limits.tool_result_max_chars = UINT64_MAX; })},
      {"null and empty paths are unset", "index:\n  cache_dir: null\n  tovran_dir:\nlocking:\n  lock_file: ~\n", Config{}},
      {"quoted null is a path", "locking:\n  lock_file: \"null\"\nindex:\n  cache_dir: 'null'\n",
       with([](Config& c) { c.locking.lock_file = "null"; c.index.cache_dir = "null"; })},
      {"paths kept as written", "index:\n  cache_dir: ~/cache\n  tovran_dir: rel/dir\n",
       with([](Config& c) { c.index.cache_dir = "~/cache"; c.index.tovran_dir = "rel/dir"; })},
      {"exclude patterns", "search:\n  exclude_patterns:\n    - '^tmp'\n    - \"a\\\\d\"\n    - plain\n",
       with([](Config& c) { c.search.exclude_patterns = {"^tmp", "a\\d", "plain"}; })},
      {"empty exclude patterns", "search:\n  exclude_patterns:\n", Config{}},
      {"flow style", "{index: {enable_tagging: false}, search: {exclude_patterns: [x]}}",
       with([](Config& c) { c.index.enable_tagging = false; c.search.exclude_patterns = {"x"}; })},
      {"aliases", "a: &t false\nindex:\n  enable_tagging: *t\n",
       with([](Config& c) { c.index.enable_tagging = false; })},
      {"explicit str tag on a path", "locking:\n  lock_file: !!str 5\n",
       with([](Config& c) { c.locking.lock_file = "5"; })},
      {"comments", "# settings\nindex: # section\n  writer_heap_mb: 7 # MiB\n",
       with([](Config& c) { c.index.writer_heap_mb = 7; })},
  };
  for (const auto& c : cases) {
    auto config = parse_config_yaml(c.yaml);
    // The assertion ends the test at the first document that fails to parse, because the next
    // check dereferences the result.
    ASSERT_TRUE(config) << c.name << ": " << config.error().message();
    EXPECT_EQ(*config, c.expected) << c.name;
  }
}

// Only a fragment of the message is held, since the full text may also carry the key's path in
// front and the position behind.
struct BadCase {
  const char* name;
  const char* yaml;
  const char* message_part;
};

TEST(ConfigYaml, RejectsInvalidDocuments) {
  // Several entries sit just beside an accepted one. Empty text fails although "---" alone gives
  // the defaults, because nothing starts a document. 4294967296 is one more than a u32 can hold. A
  // null is fine for a section or a path but not for a boolean, and "yes" and "on" stay strings,
  // since the YAML core schema knows only true and false.
  const BadCase cases[] = {
      {"empty text", "", "EOF while parsing a value"},
      {"only comments", "# nothing\n# here\n", "EOF while parsing a value"},
      {"two documents", "index:\n---\nlimits:\n", "deserializing from YAML containing more than one document is not supported"},
      {"u32 too wide", "index:\n  writer_heap_mb: 4294967296\n", "index.writer_heap_mb: invalid value: integer `4294967296`, expected u32"},
      {"u64 too wide", "limits:\n  tool_input_max_chars: 18446744073709551616\n", "invalid value: integer `18446744073709551616`, expected u64"},
      {"negative", "index:\n  writer_heap_mb: -1\n", "invalid value: integer `-1`, expected u32"},
      {"float for integer", "index:\n  writer_heap_mb: 1.5\n", "invalid type: floating point `1.5`, expected u32"},
      {"quoted number", "index:\n  writer_heap_mb: \"512\"\n", "invalid type: string \"512\", expected u32"},
      {"quoted boolean", "locking:\n  enabled: \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"yes is text", "locking:\n  enabled: yes\n", "invalid type: string \"yes\", expected a boolean"},
      {"on is text", "index:\n  enable_tagging: on\n", "invalid type: string \"on\", expected a boolean"},
      {"null boolean", "locking:\n  enabled:\n", "invalid type: unit value, expected a boolean"},
      {"duplicate key in section", "limits:\n  tool_input_max_chars: 1\n  tool_input_max_chars: 2\n", "duplicate field `tool_input_max_chars`"},
      {"duplicate section", "index:\nindex:\n", "duplicate field `index`"},
      {"root is a list", "- a\n", "invalid type: sequence, expected struct Config"},
      {"root is text", "hello\n", "invalid type: string \"hello\", expected struct Config"},
      {"section is a number", "index: 5\n", "invalid type: integer `5`, expected struct IndexConfig"},
      {"section is a list", "locking: [a]\n", "invalid type: sequence, expected struct LockingConfig"},
      {"limits is text", "limits: none\n", "expected struct LimitsConfig"},
      {"search is text", "search: x\n", "expected struct SearchConfig"},
      {"key is a list", "index:\n  ? [a]\n  : 1\n", "invalid type: sequence, expected field identifier"},
      {"patterns not a list", "search:\n  exclude_patterns: x\n", "invalid type: string \"x\", expected a sequence"},
      {"pattern is a map", "search:\n  exclude_patterns: [{a: b}]\n", "invalid type: map, expected a string"},
      {"path is a list", "index:\n  cache_dir: [a]\n", "invalid type: sequence, expected a path"},
      {"broken syntax", "index: [\n", "at line"},
      {"unknown tag", "index:\n  writer_heap_mb: !foo 3\n", "unsupported tag `!foo`"},
  };
  // Nesting far past any real settings file is an error, not a crash.
  const std::string deep = "extra: " + std::string(100000, '[') + "\n";
  // The brackets are never closed, so the text is invalid at any depth. What counts is that the
  // call returns an error instead of exhausting the stack.
  auto nested = parse_config_yaml(deep);
  EXPECT_FALSE(nested);
  for (const auto& c : cases) {
    auto config = parse_config_yaml(c.yaml);
    ASSERT_FALSE(config) << c.name;
    EXPECT_NE(config.error().message().find(c.message_part), std::string::npos)
        << c.name << ": " << config.error().message();
  }
}

TEST(ConfigYaml, ErrorsNameTheirPosition) {
  auto config = parse_config_yaml("index:\n  writer_heap_mb: x\n");
  ASSERT_FALSE(config);
  // Line and column count from 1 and point at the value, not the key: two spaces, the 14
  // characters of writer_heap_mb, a colon and a space put the x in column 19.
  EXPECT_EQ(config.error().message(), "index.writer_heap_mb: invalid type: string \"x\", expected u32 at line 2 column 19");
}

TEST(ConfigYaml, WriterRoundTrips) {
  // Pins the exact text, so key order, indentation and the spelling of unset paths (null) and an
  // empty list ([]) cannot change unnoticed. The same text is what a newly created settings file
  // must contain.
  EXPECT_EQ(*config_to_yaml(Config{}),
            "index:\n  auto_index_on_startup: true\n  writer_heap_mb: 512\n  enable_tagging: true\n"
            "  cache_dir: null\n  tovran_dir: null\nlocking:\n  enabled: true\n  lock_file: null\n"
            "limits:\n  tool_result_max_chars: 2000\n  tool_input_max_chars: 200\nsearch:\n  exclude_patterns: []\n");
  Config custom;
  custom.index.auto_index_on_startup = false;
  custom.index.writer_heap_mb = 4294967295u;
  // This value and the ones below would be misread if written plainly, so the writer has to quote
  // or escape them. Here the traps are the quotes, the backslash and the colon followed by a
  // space.
  custom.index.cache_dir = "/c/with \"quotes\" and \\ and: colon";
  // Unquoted, this would come back as an unset path instead of a file named null.
  custom.index.tovran_dir = "null";
  // Mixes a tab, a newline, a control character and U+0085, which some YAML versions treat as a
  // line break, with a plain non-ASCII letter.
  custom.locking.lock_file = "t\tab\nnew\x01line \xC2\x85 é";
  custom.limits.tool_result_max_chars = UINT64_MAX;
  // Written plainly, these would turn into a null, a comment, a nested list and a boolean, apart
  // from the first pattern.
  custom.search.exclude_patterns = {"^a.*", "", "# not a comment", "- dash", "true"};
  auto text = config_to_yaml(custom);
  ASSERT_TRUE(text);
  auto back = parse_config_yaml(*text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
  EXPECT_EQ(*back, custom);

  // The byte 0xFF never occurs in UTF-8, and YAML text cannot carry it, so the writer reports an
  // error rather than altering the path.
  custom.index.cache_dir = std::filesystem::path("bad\xFFpath");
  auto bad = config_to_yaml(custom);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

TEST(ConfigFile, WritesDefaultsWhenMissingAndNeverRewrites) {
  TempDir dir;
  // None of the folders in between exists yet, so the call has to create the whole chain before it
  // can write the file.
  const auto file = dir / "a" / "b" / "threadseek-mcp" / "config.yaml";
  auto first = load_or_create_config_file(file);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, Config{});
  EXPECT_EQ(testing::read_file(file), *config_to_yaml(Config{}));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

  // The file now exists but names a single key. The missing keys are filled in only in the
  // returned value, and the text on disk must stay byte for byte the same.
  testing::write_file(file, "index:\n  writer_heap_mb: 9\n");
  auto second = load_or_create_config_file(file);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index.writer_heap_mb, 9u);
  EXPECT_EQ(testing::read_file(file), "index:\n  writer_heap_mb: 9\n");
}

// Opening such a link fails even though a directory entry is there, so it counts as a missing
// file. The new file takes the place of the link and is not written through it.
TEST(ConfigFile, LinksThatLeadNowhereAreReplacedByTheDefaults) {
  struct Case {
    const char* what;
    const char* target;  // relative to the settings folder
  };
  const Case cases[] = {
      {"dangling link", "missing/config.yaml"},
      {"link to itself", "config.yaml"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir / "config.yaml";
    // A relative target is resolved from the link's own folder, so "config.yaml" leads back to the
    // link and makes a loop, while "missing/config.yaml" names a folder that does not exist.
    std::filesystem::create_symlink(c.target, file);
    auto loaded = load_or_create_config_file(file);
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, Config{}) << c.what;
    // is_symlink examines the entry itself without following it, so this proves that a regular
    // file replaced the link.
    EXPECT_FALSE(std::filesystem::is_symlink(file)) << c.what;
    EXPECT_EQ(testing::read_file(file), *config_to_yaml(Config{})) << c.what;
    // A count of one also shows that the target's folder "missing" was not created and no
    // temporary file remained.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.what;
  }

  // A link to a file is read through and left alone.
  TempDir dir;
  testing::write_file(dir / "real.yaml", "index:\n  writer_heap_mb: 7\n");
  std::filesystem::create_symlink("real.yaml", dir / "config.yaml");
  auto linked = load_or_create_config_file(dir / "config.yaml");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->index.writer_heap_mb, 7u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.yaml"));
}

TEST(ConfigFile, ErrorsCarryTheirContext) {
  TempDir dir;
  const auto file = dir / "config.yaml";

  // An existing empty file is not treated like a missing one: it fails to parse, and no defaults
  // are written over it.
  testing::write_file(file, "");
  auto empty = load_or_create_config_file(file);
  ASSERT_FALSE(empty);
  // The chain runs from the outermost context to the cause, while message() gives only the
  // outermost text.
  EXPECT_EQ(empty.error().chain(), (std::vector<std::string>{"parsing " + file.string(), "EOF while parsing a value"}));

  // Invalid UTF-8 is reported under "reading", not "parsing", so the encoding fault belongs to the
  // step that loads the text.
  testing::write_file(file, "index:\n  writer_heap_mb: \xFF\n");
  auto not_utf8 = load_or_create_config_file(file);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "reading " + file.string());

  // A regular file where the settings folder should be.
  testing::write_file(dir / "blocker", "x");
  const auto under_file = dir / "blocker" / "threadseek-mcp" / "config.yaml";
  auto blocked = load_or_create_config_file(under_file);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "creating " + under_file.parent_path().string());
  // Error 20 is ENOTDIR on Linux: a path component is a regular file. The lookup lets this pass as
  // "no settings yet", and the failure appears only when the folder is to be created.
  EXPECT_NE(blocked.error().chain().back().find("(os error 20)"), std::string::npos);

  // A folder where the file should be can be examined, so it is read.
  std::filesystem::create_directories(dir / "folder.yaml");
  auto folder = load_or_create_config_file(dir / "folder.yaml");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "reading " + (dir / "folder.yaml").string());
}

// The stricter load_or_create_config_file fails when it cannot create the folder. Here the same
// situation has to succeed with default settings and hand the failure back as a warning, so a
// read-only home does not stop the program.
TEST(ConfigFile, SettingsThatCannotBeWrittenFallBackToTheDefaults) {
  TempDir dir;
  testing::write_file(dir / "blocker", "x");
  struct Case {
    const char* what;
    std::filesystem::path file;
    std::string warning;  // the outermost text of the warning
  };
  const Case cases[] = {
      {"a file where the settings folder should be", dir / "blocker" / "threadseek-mcp" / "config.yaml",
       "creating " + (dir / "blocker" / "threadseek-mcp").string()},
      // /sys refuses new entries even to root, where a mode would not.
      {"a folder nobody may write", "/sys/threadseek-test/threadseek-mcp/config.yaml",
       "creating /sys/threadseek-test/threadseek-mcp"},
  };
  for (const Case& c : cases) {
    auto loaded = load_config_or_defaults(c.file);
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().chain_text();
    EXPECT_EQ(loaded->config, Config{}) << c.what;
    // The warning is optional, so its presence is asserted before it is dereferenced below.
    ASSERT_TRUE(loaded->warning) << c.what;
    EXPECT_EQ(loaded->warning->message(), c.warning) << c.what;
    // Only the start of the system error is matched, because its number depends on why the folder
    // could not be created.
    EXPECT_NE(loaded->warning->chain().back().find("(os error"), std::string::npos) << c.what;
  }

  // A file that exists is read as before: its faults are still errors, and
  // a good one gives its settings without a warning.
  testing::write_file(dir / "bad.yaml", "index: [\n");
  auto bad = load_config_or_defaults(dir / "bad.yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parsing " + (dir / "bad.yaml").string());
  testing::write_file(dir / "good.yaml", "index:\n  writer_heap_mb: 9\n");
  auto good = load_config_or_defaults(dir / "good.yaml");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->config.index.writer_heap_mb, 9u);
  EXPECT_FALSE(good->warning);
}

// Settings that are there but cannot be examined (a folder on the way denies
// search) are an error, never the defaults: the file may hold exclusions.
// Root passes every permission check, so the check runs in a child that
// takes an unprivileged id when it is root.
TEST(ConfigFile, SettingsThatCannotBeExaminedAreAnError) {
  TempDir dir;
  const auto folder = dir / "threadseek-mcp";
  const auto file = folder / "config.yaml";
  testing::write_file(file, "search:\n  exclude_patterns: [secret]\n");
  // The child may run under another user id, so the outer folder is opened up to leave the inner
  // one as the place where access is refused.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  // Without search permission on the folder, even asking whether the file exists fails, so
  // "missing" and "forbidden" must be told apart.
  std::filesystem::permissions(folder, std::filesystem::perms::none);
  const testing::ChildRun run = testing::run_in_child([&](std::string& report) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The exit code 77 tells the parent to skip the test.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
    auto loaded = load_config_or_defaults(file);
    // An unexpected success is written as "defaults", so it shows up as a mismatch in the parent's
    // comparison of the output.
    report += loaded ? "defaults" : loaded.error().chain_text();
    report += '\n';
    auto created = load_or_create_config_file(file);
    report += created ? "defaults" : created.error().chain_text();
    return 0;
  });
  // Access is restored before the assertions, which leave the test at once on failure, and before
  // the parent reads the file again.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ASSERT_TRUE(run.exited);
  if (run.exit_code == 77) GTEST_SKIP() << "cannot drop privileges";
  ASSERT_EQ(run.exit_code, 0);
  const std::string error = "reading " + file.string() + ": Permission denied (os error 13)";
  // Both entry points must report the same chain, so the warning fallback does not apply to a file
  // that may exist.
  EXPECT_EQ(run.output, error + "\n" + error);
  // Nothing was written or changed.
  EXPECT_EQ(testing::read_file(file), "search:\n  exclude_patterns: [secret]\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(ConfigFile, DefaultsAreWrittenPrivateWhateverTheUmask) {
  TempDir dir;
  // Under this mask, ordinary creation modes of 0777 and 0666 would give 0755 and 0644, so the
  // tighter modes expected below must be asked for explicitly. The mask belongs to the whole
  // process and is put back before any assertion can return.
  const mode_t old_mask = ::umask(022);
  auto loaded = load_or_create_config_file(dir / "a" / "threadseek-mcp" / "config.yaml");
  ::umask(old_mask);
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  struct stat info {};
  for (const char* folder : {"a", "a/threadseek-mcp"}) {
    ASSERT_EQ(::stat((dir / folder).c_str(), &info), 0);
    // The mask 07777 drops the file type bits from st_mode and keeps the permissions along with
    // the setuid, setgid and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  ASSERT_EQ(::stat((dir / "a" / "threadseek-mcp" / "config.yaml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(ConfigFile, ConcurrentFirstStartsSeeCompleteFiles) {
  // Several processes create the same missing file at once: each must come
  // back with the defaults and the file must be whole.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const auto file = dir / "threadseek-mcp" / "config.yaml";
    std::vector<testing::Child> children;
    // All four children are created before the first wait, so their runs can overlap, and the
    // outer rounds give the race more chances to show.
    for (int i = 0; i < 4; ++i) {
      children.emplace_back([&](std::string&) {
        auto config = load_or_create_config_file(file);
        // A parse error from a half-written file or a value other than the defaults becomes exit
        // code 1, which the parent checks.
        return config && *config == Config{} ? 0 : 1;
      });
    }
    for (testing::Child& child : children) ASSERT_TRUE(child.wait().succeeded()) << "round " << round;
    EXPECT_EQ(testing::read_file(file), *config_to_yaml(Config{}));
    // One entry means that the processes that lost the race also left no temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  }
}

TEST(ConfigFile, PathFollowsXdgConfigHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(*config_file_path(), "/xdg/config/threadseek-mcp/config.yaml");
  }
  {
    // The XDG rules call for absolute paths, so a relative value is ignored and the path falls
    // back to .config under HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", "/home/dev");
    EXPECT_EQ(*config_file_path(), "/home/dev/.config/threadseek-mcp/config.yaml");
  }
}

// The process-wide value: each check runs in a child so the parent's value
// stays untouched.
template <class Body>
void in_child(Body body) {
  // The body returns a bool that becomes the exit code, because a failed gtest expectation inside
  // the child would be recorded only in the child's memory.
  EXPECT_TRUE(testing::run_in_child([&](std::string&) { return body() ? 0 : 1; }).succeeded());
}

TEST(ConfigGlobal, LoadThenGet) {
  TempDir dir;
  // The value 3 differs from the default of 200, so a result of 3 can come only from this file.
  testing::write_file(dir / "threadseek-mcp" / "config.yaml", "limits:\n  tool_input_max_chars: 3\n");
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  in_child([] {
    auto loaded = Config::load_or_create();
    // The chain stops at a failed load, so get() is not reached and cannot store defaults.
    // Comparing addresses shows that repeated calls return one shared object.
    return loaded && Config::get().limits.tool_input_max_chars == 3 &&
           &Config::get() == &Config::get();
  });
}

TEST(ConfigGlobal, GetBeforeLoadStoresDefaultsAndLoadFails) {
  TempDir dir;
  testing::write_file(dir / "threadseek-mcp" / "config.yaml", "limits:\n  tool_input_max_chars: 3\n");
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  in_child([] {
    // This read has to come before the load: it is what fixes the process-wide value at the
    // defaults. The load then refuses to change settings that a caller may already have used, so
    // the limit stays 200 although the file says 3.
    const bool defaults = Config::get() == Config{};
    auto loaded = Config::load_or_create();
    return defaults && !loaded &&
           loaded.error().message() == "config was already read before it was loaded from disk" &&
           Config::get().limits.tool_input_max_chars == 200;
  });
}

}  // namespace
}  // namespace threadseek
