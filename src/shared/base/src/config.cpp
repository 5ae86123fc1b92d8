/*
 * Loads the program's settings from a YAML file, writes that file with defaults when it is
 * missing, and keeps one process-wide copy. Text goes through yaml-cpp's parser, whose events
 * TreeBuilder turns into a tree of YamlNode; Reader then walks the tree and fills a Config that
 * starts out with the defaults. Both signal bad input by throwing YamlError, which
 * parse_config_yaml turns into a failed Result, so callers of the public functions check results
 * instead of catching. config_to_yaml is the way back, and its key names have to match the ones
 * Reader looks for. Config::load_or_create has to run before the first Config::get, because the
 * shared value is set once and get installs the defaults when it finds none.
 */
#include "threadseek/base/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/try.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"

namespace threadseek {
namespace {

// ---------------------------------------------------------------------------
// A small document tree built from yaml-cpp's parser events, so that the
// typed reader below sees exactly what was written: the scalar's text, whether
// it was plain or quoted (its tag), and where it stands.

struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  std::string tag;    // "?" plain, "!" quoted, else an explicit tag
  std::string value;  // scalars only
  int line = 0;       // 1-based
  int column = 0;
  // A sequence's items; a mapping's keys and values, alternating.
  std::vector<std::shared_ptr<const YamlNode>> items;
};
using NodePtr = std::shared_ptr<const YamlNode>;

// Carries a finished message from TreeBuilder or Reader up to parse_config_yaml. It does not
// derive from std::exception, so it needs its own catch clause there.
struct YamlError {
  std::string message;
};

// Keeps the containers still being filled on the stack open_. A finished node is appended to the
// container on top, or becomes the root when the stack is empty.
class TreeBuilder final : public YAML::EventHandler {
 public:
  // Moves the root out, leaving the builder without one; null when no node has been completed.
  NodePtr take_root() { return std::move(root_); }

  // Nothing to reset between documents: parse_config_yaml uses a fresh builder for each one.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto node = leaf(mark, YamlNode::Kind::Null);
    node->tag.push_back('?');  // a null is always plain
    add(std::move(node), anchor);
  }
  // An anchor on a container is registered when the container closes, so in "&x [*x]" the alias
  // arrives while the list is still open, is not found, and is reported instead of forming a
  // cycle. yaml-cpp counts lines and columns from 0, hence the + 1.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      throw YamlError{fmt::format("recursive or unknown alias at line {} column {}", mark.line + 1,
                                  mark.column + 1)};
    }
    // The node is shared, not copied, so a later error about an aliased value gives the place
    // where the anchor was defined.
    add_shared(found->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto node = leaf(mark, YamlNode::Kind::Scalar);
    node->tag = tag;
    node->value = value;
    add(std::move(node), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, YamlNode::Kind::Sequence, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, YamlNode::Kind::Map, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  static std::shared_ptr<YamlNode> leaf(const YAML::Mark& mark, YamlNode::Kind kind) {
    auto node = std::make_shared<YamlNode>();
    node->kind = kind;
    node->line = mark.line + 1;
    node->column = mark.column + 1;
    return node;
  }
  void add(std::shared_ptr<YamlNode> node, YAML::anchor_t anchor) {
    // The map takes its reference before the node is moved on in the next step.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
    add_shared(std::move(node));
  }
  void add_shared(NodePtr node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else {
      // The parser sends a mapping's key and then its value, so plain appending gives the
      // alternating order that read_struct relies on.
      open_.back().node->items.push_back(std::move(node));
    }
  }
  void open(const YAML::Mark& mark, YamlNode::Kind kind, const std::string& tag,
            YAML::anchor_t anchor) {
    auto node = leaf(mark, kind);
    node->tag = tag;
    // The node is not attached to its parent yet; close() does that once the contents are
    // complete.
    open_.push_back({std::move(node), anchor});
  }
  void close() {
    // Moved out before pop_back destroys the entry, and popped before add(), so that the node
    // lands in its parent and not in itself.
    Open done = std::move(open_.back());
    open_.pop_back();
    // Anchors of containers become usable once the container is complete, so
    // an alias can never point into itself.
    add(std::move(done.node), done.anchor);
  }

  // A container under construction. The node is non-const here so that items can be appended; once
  // closed it is held as const.
  struct Open {
    std::shared_ptr<YamlNode> node;
    YAML::anchor_t anchor;
  };
  std::vector<Open> open_;
  std::map<YAML::anchor_t, NodePtr> anchors_;
  NodePtr root_;
};

// ---------------------------------------------------------------------------
// YAML 1.2 core schema resolution of scalars.

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";

enum class ScalarType { Null, Bool, Int, Float, String };

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty run of digits is no number, which keeps "0x", "0o" and a lone "-" from counting as
  // integers.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_core_null(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }
bool is_core_bool(std::string_view v) {
  return v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE";
}
// A sign goes with decimal digits but not with a prefix: "-12" is an integer, "-0x10" is a string.
// A leading zero does not mean octal, so "010" is ten.
bool is_core_int(std::string_view v) {
  if (v.starts_with("0o")) return all_of(v.substr(2), is_oct);
  if (v.starts_with("0x")) return all_of(v.substr(2), is_hex);
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  return all_of(v, is_dec);
}
// Digits before and after the point are counted together, so ".5" and "5." are floats while "." is
// not. ".nan" is compared before the sign is dropped, so "-.inf" is a float but "-.nan" is a
// string.
bool is_core_float(std::string_view v) {
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return true;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  if (v == ".inf" || v == ".Inf" || v == ".INF") return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < v.size() && is_dec(v[i])) ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && is_dec(v[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    const std::size_t exp_start = i;
    while (i < v.size() && is_dec(v[i])) ++i;
    // An exponent needs at least one digit: "1e5" passes, "1e" and "1e+" do not.
    if (i == exp_start) return false;
  }
  return i == v.size();
}

// The order matters for integers and floats: "12" also satisfies is_core_float, so the integer
// test has to come first.
ScalarType plain_type(std::string_view v) {
  if (is_core_null(v)) return ScalarType::Null;
  if (is_core_bool(v)) return ScalarType::Bool;
  if (is_core_int(v)) return ScalarType::Int;
  if (is_core_float(v)) return ScalarType::Float;
  return ScalarType::String;
}

// ---------------------------------------------------------------------------
// The typed reader.

class Reader {
 public:
  // Every section reader writes straight into `config` through its capture, so a section or key
  // that is absent keeps its default. The empty path leaves top-level messages without a prefix.
  Config read_root(const NodePtr& root) {
    Config config;
    read_struct(root, "", "struct Config",
                {{"index", [&](const NodePtr& n, const std::string& p) { read_index(n, p, config.index); }},
                 {"locking", [&](const NodePtr& n, const std::string& p) { read_locking(n, p, config.locking); }},
                 {"limits", [&](const NodePtr& n, const std::string& p) { read_limits(n, p, config.limits); }},
                 {"search", [&](const NodePtr& n, const std::string& p) { read_search(n, p, config.search); }}});
    return config;
  }

 private:
  using FieldReader = std::function<void(const NodePtr&, const std::string&)>;
  // One known key of a mapping. `read` receives the value's node and its dotted path, such as
  // "index.cache_dir", for use in messages.
  struct Field {
    std::string_view name;
    FieldReader read;
  };

  [[noreturn]] static void fail_at(const YamlNode& node, const std::string& path, std::string_view message) {
    std::string text;
    if (!path.empty()) text = path + ": ";
    text += message;
    text += fmt::format(" at line {} column {}", node.line, node.column);
    throw YamlError{std::move(text)};
  }

  // Expects a null or a scalar; callers test for sequences and mappings first. Plain text is
  // resolved by its spelling, quoted text is a string, so 5 is an integer and "5" is not. With an
  // explicit tag the text must fit that tag, otherwise this throws.
  static ScalarType type_of(const YamlNode& node, const std::string& path) {
    if (node.kind == YamlNode::Kind::Null) return ScalarType::Null;
    if (node.tag == "?") return plain_type(node.value);
    if (node.tag == "!" || node.tag == kTagStr) return ScalarType::String;
    ScalarType wanted;
    bool ok;
    if (node.tag == kTagNull) {
      wanted = ScalarType::Null, ok = is_core_null(node.value);
    } else if (node.tag == kTagBool) {
      wanted = ScalarType::Bool, ok = is_core_bool(node.value);
    } else if (node.tag == kTagInt) {
      wanted = ScalarType::Int, ok = is_core_int(node.value);
    } else if (node.tag == kTagFloat) {
      // An integer spelling is accepted under the float tag, so "!!float 3" is a float.
      wanted = ScalarType::Float, ok = is_core_float(node.value) || is_core_int(node.value);
    } else {
      fail_at(node, path, fmt::format("unsupported tag `{}`", node.tag));
    }
    if (!ok) fail_at(node, path, fmt::format("invalid value `{}` for tag `{}`", node.value, node.tag));
    return wanted;
  }

  // The found value as the type errors name it.
  static std::string describe(const YamlNode& node, const std::string& path) {
    switch (node.kind) {
      case YamlNode::Kind::Null: return "unit value";
      case YamlNode::Kind::Sequence: return "sequence";
      case YamlNode::Kind::Map: return "map";
      case YamlNode::Kind::Scalar: break;
    }
    // type_of can throw here as well: a scalar whose explicit tag does not fit its text is
    // reported as that, not as a type mismatch.
    switch (type_of(node, path)) {
      case ScalarType::Null: return "unit value";
      case ScalarType::Bool: return fmt::format("boolean `{}`", node.value);
      case ScalarType::Int: return fmt::format("integer `{}`", node.value);
      case ScalarType::Float: return fmt::format("floating point `{}`", node.value);
      case ScalarType::String: break;
    }
    return fmt::format("string \"{}\"", node.value);
  }

  [[noreturn]] static void type_error(const YamlNode& node, const std::string& path, std::string_view expected) {
    fail_at(node, path, fmt::format("invalid type: {}, expected {}", describe(node, path), expected));
  }

  // Quoting decides: a plain ~ or null is null, while "null" in quotes is text.
  static bool is_null(const YamlNode& node, const std::string& path) {
    return node.kind == YamlNode::Kind::Null ||
           (node.kind == YamlNode::Kind::Scalar && type_of(node, path) == ScalarType::Null);
  }

  // Calls the matching reader for each key it knows. A key that matches no entry of `fields` is
  // skipped without an error, so a misspelt key leaves its setting at the default. A known key
  // given twice is an error; an unknown one may repeat.
  static void read_struct(const NodePtr& node, const std::string& path, std::string_view expected,
                          const std::vector<Field>& fields) {
    if (is_null(*node, path)) return;  // an empty value is an empty mapping
    if (node->kind != YamlNode::Kind::Map) type_error(*node, path, expected);
    std::vector<bool> seen(fields.size(), false);
    // Items come in pairs, key at i and value at i + 1.
    for (std::size_t i = 0; i + 1 < node->items.size(); i += 2) {
      const YamlNode& key = *node->items[i];
      if (key.kind != YamlNode::Kind::Scalar) type_error(key, path, "field identifier");
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (key.value != fields[f].name) continue;
        if (seen[f]) fail_at(key, path, fmt::format("duplicate field `{}`", key.value));
        seen[f] = true;
        // The path grows by one level per mapping: "index" at the root, then "index.cache_dir"
        // inside that section.
        fields[f].read(node->items[i + 1], path.empty() ? key.value : path + "." + key.value);
        break;
      }
    }
  }

  static bool read_bool(const NodePtr& node, const std::string& path) {
    if (node->kind != YamlNode::Kind::Scalar || type_of(*node, path) != ScalarType::Bool) {
      type_error(*node, path, "a boolean");
    }
    // The type check has left the six spellings of true and false, so the first letter is enough
    // to tell them apart.
    const char c = node->value[0];
    return c == 't' || c == 'T';
  }

  // Converts by hand because the spelling may have a prefix or a sign. "0x1F" gives base 16, then
  // 1, then 1 * 16 + 15 = 31. `type_name` is both the expected type in messages and the name of
  // the range that `max` sets.
  static std::uint64_t read_unsigned(const NodePtr& node, const std::string& path, std::uint64_t max,
                                     std::string_view type_name) {
    if (node->kind != YamlNode::Kind::Scalar || type_of(*node, path) != ScalarType::Int) {
      type_error(*node, path, type_name);
    }
    std::string_view v = node->value;
    bool negative = false;
    unsigned base = 10;
    if (v.starts_with("0o")) {
      base = 8, v.remove_prefix(2);
    } else if (v.starts_with("0x")) {
      // Reading v[0] below is fine: is_core_int has made sure that there is at least one digit.
      base = 16, v.remove_prefix(2);
    } else if (v[0] == '-' || v[0] == '+') {
      negative = v[0] == '-';
      v.remove_prefix(1);
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : v) {
      // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'F' and 'f' both
      // give 5 + 10 = 15.
      const unsigned digit = is_dec(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
      // Both steps need the check: 18446744073709551616 (2 to the 64th) passes the last
      // multiplication and overflows when its final 6 is added.
      if (__builtin_mul_overflow(value, std::uint64_t{base}, &value) ||
          __builtin_add_overflow(value, std::uint64_t{digit}, &value)) {
        overflow = true;
        break;
      }
    }
    // A minus sign is allowed on zero alone: "-0" reads as 0, "-1" fails. For a u32, 4294967295 is
    // the largest value accepted.
    if (overflow || value > max || (negative && value != 0)) {
      fail_at(*node, path, fmt::format("invalid value: integer `{}`, expected {}", node->value, type_name));
    }
    return value;
  }

  // Null means not set. Other scalars are taken by their text whatever their type, so an unquoted
  // 5 gives the path "5".
  static std::optional<std::filesystem::path> read_path(const NodePtr& node, const std::string& path) {
    if (is_null(*node, path)) return std::nullopt;
    if (node->kind != YamlNode::Kind::Scalar) type_error(*node, path, "a path");
    return std::filesystem::path(node->value);
  }

  static void read_index(const NodePtr& node, const std::string& path, IndexConfig& out) {
    read_struct(node, path, "struct IndexConfig",
                {{"auto_index_on_startup", [&](const NodePtr& n, const std::string& p) { out.auto_index_on_startup = read_bool(n, p); }},
                 {"writer_heap_mb", [&](const NodePtr& n, const std::string& p) {
                    // The cast loses nothing, since read_unsigned has rejected values above
                    // UINT32_MAX.
                    out.writer_heap_mb = static_cast<std::uint32_t>(read_unsigned(n, p, UINT32_MAX, "u32"));
                  }},
                 {"enable_tagging", [&](const NodePtr& n, const std::string& p) { out.enable_tagging = read_bool(n, p); }},
                 {"cache_dir", [&](const NodePtr& n, const std::string& p) { out.cache_dir = read_path(n, p); }},
                 {"tovran_dir", [&](const NodePtr& n, const std::string& p) { out.tovran_dir = read_path(n, p); }}});
  }

  static void read_locking(const NodePtr& node, const std::string& path, LockingConfig& out) {
    read_struct(node, path, "struct LockingConfig",
                {{"enabled", [&](const NodePtr& n, const std::string& p) { out.enabled = read_bool(n, p); }},
                 {"lock_file", [&](const NodePtr& n, const std::string& p) { out.lock_file = read_path(n, p); }}});
  }

  static void read_limits(const NodePtr& node, const std::string& path, LimitsConfig& out) {
    read_struct(node, path, "struct LimitsConfig",
                {{"tool_result_max_chars", [&](const NodePtr& n, const std::string& p) {
                    out.tool_result_max_chars = read_unsigned(n, p, UINT64_MAX, "u64");
                  }},
                 {"tool_input_max_chars", [&](const NodePtr& n, const std::string& p) {
                    out.tool_input_max_chars = read_unsigned(n, p, UINT64_MAX, "u64");
                  }}});
  }

  static void read_search(const NodePtr& node, const std::string& path, SearchConfig& out) {
    read_struct(node, path, "struct SearchConfig",
                {{"exclude_patterns", [&](const NodePtr& n, const std::string& p) {
                    // The file's list replaces the default patterns instead of adding to them.
                    // Clearing comes before the null test, so a key with no value gives an empty
                    // list, whereas leaving the key out keeps the defaults.
                    out.exclude_patterns.clear();
                    if (is_null(*n, p)) return;
                    if (n->kind != YamlNode::Kind::Sequence) type_error(*n, p, "a sequence");
                    for (std::size_t i = 0; i < n->items.size(); ++i) {
                      const NodePtr& item = n->items[i];
                      const std::string item_path = fmt::format("{}[{}]", p, i);
                      // Null items are refused, but numbers and booleans are kept as written: an
                      // unquoted 2024 becomes the pattern "2024".
                      if (item->kind != YamlNode::Kind::Scalar || is_null(*item, item_path)) {
                        type_error(*item, item_path, "a string");
                      }
                      out.exclude_patterns.push_back(item->value);
                    }
                  }}});
  }
};

// ---------------------------------------------------------------------------
// Writing.

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The `continue` statements go on to the next byte of the loop, past the control character
    // test below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      // In a double-quoted YAML string, \x names a code point, not a byte. U+0085, stored as the
      // bytes C2 85, is therefore written as \x85 by the branch below, which also steps over the
      // second byte.
      out += fmt::format("\\x{:02X}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i + 1]));  // C1 control
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// An unset path is written as null, which read_path turns back into no value. On failure `out`
// keeps its unfinished line, so the caller has to discard the text, as config_to_yaml does by
// returning the error.
Result<void> append_path(std::string& out, const std::optional<std::filesystem::path>& path) {
  if (!path) {
    out += "null\n";
    return {};
  }
  if (!is_valid_utf8(path->native())) return fail("path contains invalid UTF-8 characters");
  append_quoted(out, path->native());
  out.push_back('\n');
  return {};
}

// ---------------------------------------------------------------------------
// The process-wide value. Written once under the mutex; read lock-free. The
// value is never freed, so readers in static destructors stay safe.

std::atomic<const Config*> g_config{nullptr};
// Serialises writers; readers go through the atomic pointer and do not take it.
std::mutex g_config_mutex;

// Installs the value if there is none yet and returns false otherwise. Test and store happen under
// one lock, so two threads cannot both install. The relaxed load is enough because earlier stores
// were made under the same mutex; the release store pairs with the acquire loads in Config::get.
bool store_config(Config config) {
  std::lock_guard lock(g_config_mutex);
  if (g_config.load(std::memory_order_relaxed) != nullptr) return false;
  g_config.store(new Config(std::move(config)), std::memory_order_release);
  return true;
}

// Publishes `text` at `file`. With `replace` false an entry that appears at
// `file` meanwhile is kept (already_there is set); with it true the entry
// there is replaced.
Result<void> write_default_file(const std::filesystem::path& file, const std::string& text,
                                bool replace, bool& already_there) {
  already_there = false;
  const std::filesystem::path folder = file.parent_path();
  std::random_device random;
  // The temporary file sits in the target's own folder because rename and link do not work across
  // file systems. Process number and random part keep concurrent starts from choosing the same
  // name.
  const std::filesystem::path temp =
      (folder.empty() ? std::filesystem::path(".") : folder) /
      fmt::format(".{}.{}-{:08x}.tmp", file.filename().native(), ::getpid(), random());
  auto written = write_new_file(temp, text);
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(written.error()));
  }
  if (replace) {
    // rename replaces a symbolic link itself and does not follow it, which is what a dead link at
    // `file` needs.
    if (::rename(temp.c_str(), file.c_str()) == 0) return {};
    // Saved first, because the unlink that follows may change errno.
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(error));
  }
  // Publish the complete file without replacing one that a concurrent first
  // start (or the user) put there meanwhile.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) return {};
  int error = errno;
  // These errors mean that the kernel or the file system lacks the no-replace rename. A hard link
  // serves instead, since link also fails with EEXIST when the name is taken; it leaves the file
  // under two names, so the temporary one is removed.
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    if (::link(temp.c_str(), file.c_str()) == 0) {
      ::unlink(temp.c_str());
      return {};
    }
    error = errno;
    if (error != EEXIST && ::rename(temp.c_str(), file.c_str()) == 0) return {};
    if (error != EEXIST) error = errno;
  }
  ::unlink(temp.c_str());
  // Losing the race is not a failure: the flag tells the caller to read the file that is there.
  if (error == EEXIST) {
    already_there = true;
    return {};
  }
  return std::unexpected(os_error(error));
}

}  // namespace

ParserSettings ParserSettings::of(const Config& config) noexcept {
  return ParserSettings{.tagging = config.index.enable_tagging,
                        .tool_input_max_chars = config.limits.tool_input_max_chars,
                        .tool_result_max_chars = config.limits.tool_result_max_chars};
}

// Text without any document is an error, but a document that holds just a null gives the defaults,
// because read_struct treats null as an empty mapping.
Result<Config> parse_config_yaml(std::string_view text) {
  try {
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    TreeBuilder builder;
    if (!parser.HandleNextDocument(builder)) return fail("EOF while parsing a value");
    NodePtr root = builder.take_root();
    TreeBuilder second;
    // Asking for another document is how a second one is noticed; its contents are thrown away.
    if (parser.HandleNextDocument(second)) {
      return fail("deserializing from YAML containing more than one document is not supported");
    }
    if (!root) return fail("EOF while parsing a value");
    return Reader().read_root(root);
  } catch (const YamlError& error) {
    return fail(error.message);
  } catch (const YAML::Exception& error) {
    // YAML::Exception derives from std::runtime_error, so this clause has to stand before the
    // std::exception one or the position would be lost. Its marks count from 0.
    return fail(fmt::format("{} at line {} column {}", error.msg, error.mark.line + 1, error.mark.column + 1));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

// Key names here must equal those in Reader's tables: a name that Reader does not know would be
// skipped on reading, and the setting would fall back to its default without a message.
Result<std::string> config_to_yaml(const Config& config) {
  auto boolean = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  out += "index:\n";
  out += fmt::format("  auto_index_on_startup: {}\n", boolean(config.index.auto_index_on_startup));
  out += fmt::format("  writer_heap_mb: {}\n", config.index.writer_heap_mb);
  out += fmt::format("  enable_tagging: {}\n", boolean(config.index.enable_tagging));
  out += "  cache_dir: ";
  SORBIX_TRY(append_path(out, config.index.cache_dir));
  out += "  tovran_dir: ";
  SORBIX_TRY(append_path(out, config.index.tovran_dir));
  out += "locking:\n";
  out += fmt::format("  enabled: {}\n", boolean(config.locking.enabled));
  out += "  lock_file: ";
  SORBIX_TRY(append_path(out, config.locking.lock_file));
  out += "limits:\n";
  out += fmt::format("  tool_result_max_chars: {}\n", config.limits.tool_result_max_chars);
  out += fmt::format("  tool_input_max_chars: {}\n", config.limits.tool_input_max_chars);
  out += "search:\n";
  // A bare key would be a null, not a list, so the empty case is written in flow form.
  if (config.search.exclude_patterns.empty()) {
    out += "  exclude_patterns: []\n";
  } else {
    out += "  exclude_patterns:\n";
    for (const std::string& pattern : config.search.exclude_patterns) {
      out += "  - ";
      append_quoted(out, pattern);
      out.push_back('\n');
    }
  }
  return out;
}

Result<std::filesystem::path> config_file_path() {
  auto folder = user_config_dir();
  if (!folder) return fail("Could not determine config directory");
  return *folder / "threadseek-mcp" / "config.yaml";
}

namespace {

// What creating the missing settings file gave: the defaults just written,
// or nothing when another start's file is there to be read.
struct FileLoad {
  std::optional<Config> created;  // the defaults, when the file was missing
};

// Whether the settings file is there. Only a file that is not there counts
// as missing (a link that leads nowhere included): one that cannot be
// examined (a folder on the way that denies search, say) may hold settings,
// and running on the defaults would quietly drop them, so that is an error.
Result<bool> settings_file_exists(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) return true;
  const int error = errno;
  struct stat entry {};
  // ELOOP can also come from a folder on the way. lstat does not follow the last component, so it
  // succeeds here when the entry itself is the looping link. A link to a missing target shows up
  // as ENOENT instead.
  const bool dead_link = error == ELOOP && ::lstat(file.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
  if (error == ENOENT || error == ENOTDIR || dead_link) return false;
  return std::unexpected(os_error(error).context(fmt::format("reading {}", path_display(file))));
}

// Creates the missing file with the defaults, private to the user (folder
// 0700, file 0600).
Result<FileLoad> create_when_missing(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  // A bare file name has no parent part, and then there is no folder to create.
  if (!folder.empty()) {
    if (auto made = create_private_folders(folder); !made) {
      return std::unexpected(std::move(made.error()).context(fmt::format("creating {}", path_display(folder))));
    }
  }
  Config defaults;
  SORBIX_ASSIGN_OR_RETURN(auto text, config_to_yaml(defaults));
  // A symbolic link that leads nowhere (or to itself) counts as missing
  // too, but it is an entry of its own: it is replaced by the file, where a
  // missing file is only created so that a concurrent first start keeps
  // its own.
  struct stat link {};
  const bool replace = ::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  bool already_there = false;
  auto written = write_default_file(file, text, replace, already_there);
  if (!written) return std::unexpected(std::move(written.error()).context(fmt::format("writing {}", path_display(file))));
  // Another start published its file first; read that one like any other.
  if (already_there) return FileLoad{};
  return FileLoad{std::move(defaults)};
}

// Puts the step and the file's path in front of each error, so a bad value is reported together
// with the file it came from.
Result<Config> read_config_file(const std::filesystem::path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(fmt::format("reading {}", path_display(file))));
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", path_display(file))));
  }
  auto config = parse_config_yaml(*bytes);
  if (!config) return std::unexpected(std::move(config.error()).context(fmt::format("parsing {}", path_display(file))));
  return config;
}

}  // namespace

// The strict form: failing to create the file is an error. When another start created it first,
// `created` is empty and control falls through to reading that file.
Result<Config> load_or_create_config_file(const std::filesystem::path& file) {
  SORBIX_ASSIGN_OR_RETURN(auto exists, settings_file_exists(file));
  if (!exists) {
    SORBIX_ASSIGN_OR_RETURN(auto created, create_when_missing(file));
    if (created.created) return std::move(*created.created);
  }
  return read_config_file(file);
}

// Differs from load_or_create_config_file in one case: when a missing file cannot be created, the
// defaults are returned with the error as a warning. A file that exists but cannot be read or
// parsed still fails.
Result<LoadedConfig> load_config_or_defaults(const std::filesystem::path& file) {
  SORBIX_ASSIGN_OR_RETURN(auto exists, settings_file_exists(file));
  if (!exists) {
    auto created = create_when_missing(file);
    // Settings that were never written cannot be lost: a folder the user may
    // not write (or a file where the folder should be) costs the file, not
    // the run.
    if (!created) return LoadedConfig{Config{}, std::move(created.error())};
    if (created->created) return LoadedConfig{std::move(*created->created), std::nullopt};
  }
  SORBIX_ASSIGN_OR_RETURN(auto read, read_config_file(file));
  return LoadedConfig{std::move(read), std::nullopt};
}

// Returns the warning of a run on defaults whose file could not be written, or nothing when all
// went well.
Result<std::optional<Error>> Config::load_or_create() {
  SORBIX_ASSIGN_OR_RETURN(auto file, config_file_path());
  SORBIX_ASSIGN_OR_RETURN(auto loaded, load_config_or_defaults(file));
  // Fails when a value is already installed, either by an earlier call or by Config::get having
  // put in the defaults. Code may already hold a reference to that value, so it is not swapped.
  if (!store_config(std::move(loaded.config))) return fail("config was already read before it was loaded from disk");
  return std::move(loaded.warning);
}

const Config& Config::get() {
  if (const Config* config = g_config.load(std::memory_order_acquire)) return *config;
  // The result is ignored on purpose: if another thread installed its value first, the load below
  // returns that one. The reference stays valid for the rest of the process.
  store_config(Config{});
  return *g_config.load(std::memory_order_acquire);
}

}  // namespace threadseek
