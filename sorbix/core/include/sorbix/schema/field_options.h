#pragma once
// The options record of each field type: what the engine does with a field's
// values (index them, keep field norms, put them in the fast-field file, keep
// them in the document store). Member order is declaration order, which is
// also the key order of the JSON form and the position order of its array
// form (see field_options_json.h).

#include <optional>
#include <string>
#include <string_view>

#include "sorbix/common/datetime.h"
#include "sorbix/schema/index_record_option.h"

namespace sorbix::schema {

inline constexpr std::string_view kDefaultTokenizerName = "default";

// How an indexed text (or JSON) field is indexed.
struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::Basic;
  bool fieldnorms = true;
  // The name of a tokenizer of the tokenizer registry; not checked here.
  std::string tokenizer = std::string(kDefaultTokenizerName);

  bool operator==(const TextFieldIndexing&) const = default;
};

// The fast-field option of text and JSON fields: a plain flag, or enabled with
// a tokenizer (from the fast-field tokenizer registry) applied to the values
// before they go into the fast-field file.
class FastFieldTextOptions {
 public:
  FastFieldTextOptions() = default;
  static FastFieldTextOptions enabled(bool flag) {
    FastFieldTextOptions o;
    o.flag_ = flag;
    return o;
  }
  static FastFieldTextOptions with_tokenizer(std::string name) {
    FastFieldTextOptions o;
    o.tokenizer_ = std::move(name);
    return o;
  }

  // A named tokenizer always counts as enabled.
  bool is_enabled() const noexcept { return tokenizer_.has_value() || flag_; }
  // The tokenizer name, or nothing for the plain flag.
  std::optional<std::string_view> tokenizer_name() const noexcept {
    if (tokenizer_) return std::string_view(*tokenizer_);
    return std::nullopt;
  }

  bool operator==(const FastFieldTextOptions&) const = default;

 private:
  bool flag_ = false;
  std::optional<std::string> tokenizer_;
};

// Field type "text".
struct TextOptions {
  std::optional<TextFieldIndexing> indexing;  // absent: the text is not indexed
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;  // kept and written; nothing in the engine consults it

  bool operator==(const TextOptions&) const = default;
};

// Field types "u64", "i64", "f64" and "bool".
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;

  bool operator==(const NumericOptions&) const = default;
};

// Field type "date". `precision` is what fast-field values are cut to.
struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DateTimePrecision precision = DateTimePrecision::Seconds;

  bool operator==(const DateOptions&) const = default;
};

// Field type "facet": always indexed and fast; only storing is chosen.
struct FacetOptions {
  bool stored = false;

  bool operator==(const FacetOptions&) const = default;
};

// Field type "bytes".
struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;

  bool operator==(const BytesOptions&) const = default;
};

// Field type "json_object".
struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  // A "." inside an object key separates path segments when terms are built.
  bool expand_dots_enabled = false;

  bool operator==(const JsonObjectOptions&) const = default;
};

// Field type "ip_addr".
struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;

  bool operator==(const IpAddrOptions&) const = default;
};

}  // namespace sorbix::schema
