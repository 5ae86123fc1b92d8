/*
 * Turns the options records of schema fields into JSON values and reads them back. Each to_json
 * overload builds its value directly, calling the overload of an inner type for nested records.
 * The decode overloads for whole records hand decode_options a list of small lambdas, one per
 * field, which register themselves on a strict record that is then run over the node. Since that
 * record also takes an array, the order of the lambdas is part of the format and has to match the
 * key order written by to_json. Reading fills a temporary first, so a failed record leaves the
 * caller's options as they were.
 */
#include "schema/field_options_json.h"

#include <array>
#include <optional>
#include <string_view>

#include "schema/strict_record.h"
#include "sorbix/common/try.h"

namespace sorbix::schema {

namespace {

using json::ExtraElements;
using json::NodeRecord;

// The position of a name is the numeric value of its IndexRecordOption: decode casts the index
// straight to the enum, so "freq", at index 1, becomes the enumerator with value 1. Names and
// enumerators can only be reordered together.
constexpr std::array<std::string_view, 3> kRecordNames = {"basic", "freq", "position"};
constexpr std::array<std::string_view, 4> kPrecisionNames = {"seconds", "milliseconds", "microseconds",
                                                              "nanoseconds"};

json::Status decode_precision(json::Node value, DateTimePrecision& out) {
  SORBIX_ASSIGN_OR_RETURN(auto&& index, json::decode_unit_variant(value, kPrecisionNames));
  out = static_cast<DateTimePrecision>(index);
  return {};
}

// Writes absent indexing as an explicit null, so the key is present in JSON object options, unlike
// in TextOptions, where it is left out.
json::Value indexing_or_null(const std::optional<TextFieldIndexing>& indexing) {
  return indexing ? to_json(*indexing) : json::Value(nullptr);
}

// The fields of an options record, one builder call each: the key, how it
// may be absent, and the member of the options it fills (optionally through a
// decoder of its own), or a target outside the options.
template <class T, class M>
auto required(std::string_view key, M T::*member) {
  // The key is captured as a view and must outlive the lambda, which the string literals used
  // below do. The member pointer is applied to `r` only when the lambda runs, so the list can be
  // built before that object exists.
  return [key, member](NodeRecord& record, T& r) { record.required(key, r.*member); };
}
template <class T, class M>
auto optional(std::string_view key, M T::*member) {
  return [key, member](NodeRecord& record, T& r) { record.optional(key, r.*member); };
}
template <class T, class M>
auto defaulted(std::string_view key, M T::*member) {
  return [key, member](NodeRecord& record, T& r) { record.defaulted(key, r.*member); };
}
template <class T, class M>
auto defaulted(std::string_view key, M T::*member, json::Status (*decoder)(json::Node, M&)) {
  // The record gets a callback here instead of a member. It holds `r` by reference, so the object
  // has to stay alive and in place until record.read has run.
  return [key, member, decoder](NodeRecord& record, T& r) {
    record.defaulted(key, [&r, member, decoder](json::Node v) { return decoder(v, r.*member); });
  };
}
// Fills a variable outside the options, for a value that needs more work after reading. The target
// is held by reference and must outlive the read. A member pointer such as &O::fast is a
// temporary, which cannot bind to M&, so it selects the member overload instead.
template <class M>
auto defaulted(std::string_view key, M& target) {
  return [key, &target](NodeRecord& record, auto&) { record.defaulted(key, target); };
}

// Reads an options record (an object, or an array of its values with no
// more elements than it has fields) into a fresh value that replaces `out`
// only when the whole record was read. A key the record does not know is
// refused (strict_record.h).
template <class T, class... Fields>
json::Status decode_options(json::Node value, std::string_view name, T& out, const Fields&... fields) {
  // Starts from T's own defaults rather than from what `out` held, so earlier settings do not leak
  // into keys the record leaves out.
  T r;
  // The comma fold below registers the fields from left to right, which fixes their positions in
  // the array form. For IpAddrOptions, [true, false, true, false] sets fast, clears stored, sets
  // indexed and clears fieldnorms.
  NodeRecord record = strict_record(name, ExtraElements::ElementsInSequence);
  (fields(record, r), ...);
  SORBIX_TRY(record.read(value));
  out = std::move(r);
  return {};
}

// "fieldnorms" of numeric and bytes options may be left out; it then
// follows "indexed".
template <class T>
json::Status fieldnorms_follow_indexed(json::Status read, const std::optional<bool>& fieldnorms, T& out) {
  // `fieldnorms` has to come in by reference: callers run decode_options as another argument of
  // the same call, and argument order is unspecified, so a copy could be taken before the read had
  // filled it.
  SORBIX_TRY(std::move(read));
  // {"indexed": true, "stored": false} leaves the optional empty and yields true; an explicit
  // "fieldnorms": false is kept although indexed is true.
  out.fieldnorms = fieldnorms.value_or(out.indexed);
  return {};
}

}  // namespace

// ---- writing ----

json::Value to_json(const TextFieldIndexing& o) {
  return json::Object{{"record", std::string(index_record_option_name(o.record))},
                      {"fieldnorms", o.fieldnorms},
                      {"tokenizer", o.tokenizer}};
}

json::Value to_json(const FastFieldTextOptions& o) {
  // The name is tested first because a plain boolean could not carry it. The result is
  // {"with_tokenizer": name}, true or false, the shapes that decode accepts.
  if (const auto name = o.tokenizer_name()) {
    json::Value v = json::Value::object();
    v.insert("with_tokenizer", std::string(*name));
    return v;
  }
  return json::Value(o.is_enabled());
}

json::Value to_json(const TextOptions& o) {
  json::Value v = json::Value::object();
  if (o.indexing) v.insert("indexing", to_json(*o.indexing));
  v.insert("stored", o.stored);
  v.insert("fast", to_json(o.fast));
  if (o.coerce) v.insert("coerce", true);
  return v;
}

json::Value to_json(const NumericOptions& o) {
  json::Value v(
      json::Object{{"indexed", o.indexed}, {"fieldnorms", o.fieldnorms}, {"fast", o.fast}, {"stored", o.stored}});
  if (o.coerce) v.insert("coerce", true);
  return v;
}

json::Value to_json(const DateOptions& o) {
  return json::Object{{"indexed", o.indexed},
                      {"fieldnorms", o.fieldnorms},
                      {"fast", o.fast},
                      {"stored", o.stored},
                      {"precision", std::string(precision_name(o.precision))}};
}

json::Value to_json(const FacetOptions& o) { return json::Object{{"stored", o.stored}}; }

json::Value to_json(const BytesOptions& o) {
  return json::Object{{"indexed", o.indexed}, {"fieldnorms", o.fieldnorms}, {"fast", o.fast}, {"stored", o.stored}};
}

json::Value to_json(const JsonObjectOptions& o) {
  return json::Object{{"stored", o.stored},
                      {"indexing", indexing_or_null(o.indexing)},
                      {"fast", to_json(o.fast)},
                      {"expand_dots_enabled", o.expand_dots_enabled}};
}

json::Value to_json(const IpAddrOptions& o) {
  return json::Object{{"fast", o.fast}, {"stored", o.stored}, {"indexed", o.indexed}, {"fieldnorms", o.fieldnorms}};
}

// ---- reading ----

json::Status decode(json::Node value, IndexRecordOption& out) {
  SORBIX_ASSIGN_OR_RETURN(auto&& index, json::decode_unit_variant(value, kRecordNames));
  out = static_cast<IndexRecordOption>(index);
  return {};
}

json::Status decode(json::Node value, TextFieldIndexing& out) {
  using O = TextFieldIndexing;
  return decode_options(value, "TextFieldIndexing", out, defaulted("record", &O::record),
                        defaulted("fieldnorms", &O::fieldnorms), defaulted("tokenizer", &O::tokenizer));
}

json::Status decode(json::Node value, FastFieldTextOptions& out) {
  // Tests whether the node is a boolean, not its value: false enters this branch too and gives
  // enabled(false).
  if (const auto flag = value.as_bool()) {
    out = FastFieldTextOptions::enabled(*flag);
    return {};
  }
  // The tokenizer form; any fault in it is reported as one untagged-variant
  // mismatch, whatever the cause.
  const auto untagged = [value] {
    return std::unexpected(json::Error::data("data did not match any variant of untagged enum FastFieldTextOptions")
                               .at(value.end_position()));
  };
  // Checked ahead of the record reader so that only the object form counts: ["raw"] is a mismatch
  // although it holds one string.
  if (!value.is_object()) return untagged();
  std::string name;
  if (!strict_record("FastFieldTextOptions::EnabledWithTokenizer").required("with_tokenizer", name).read(value)) {
    return untagged();
  }
  out = FastFieldTextOptions::with_tokenizer(std::move(name));
  return {};
}

json::Status decode(json::Node value, TextOptions& out) {
  using O = TextOptions;
  return decode_options(value, "TextOptions", out, defaulted("indexing", &O::indexing), defaulted("stored", &O::stored),
                        defaulted("fast", &O::fast), defaulted("coerce", &O::coerce));
}

json::Status decode(json::Node value, NumericOptions& out) {
  using O = NumericOptions;
  // The optional records whether the key was given, which out.fieldnorms alone could not show.
  std::optional<bool> fieldnorms;
  return fieldnorms_follow_indexed(decode_options(value, "NumericOptionsDeser", out, required("indexed", &O::indexed),
                                                  defaulted("fieldnorms", fieldnorms), defaulted("fast", &O::fast),
                                                  required("stored", &O::stored), defaulted("coerce", &O::coerce)),
                                   fieldnorms, out);
}

json::Status decode(json::Node value, DateOptions& out) {
  using O = DateOptions;
  // fieldnorms is required here, with no fallback to indexed as in the numeric and bytes options.
  return decode_options(value, "DateOptions", out, required("indexed", &O::indexed),
                        required("fieldnorms", &O::fieldnorms), defaulted("fast", &O::fast),
                        required("stored", &O::stored), defaulted("precision", &O::precision, decode_precision));
}

json::Status decode(json::Node value, FacetOptions& out) {
  return decode_options(value, "FacetOptions", out, required("stored", &FacetOptions::stored));
}

json::Status decode(json::Node value, BytesOptions& out) {
  using O = BytesOptions;
  // Works as for NumericOptions, except that fast is required: {"indexed": true, "stored": true}
  // is refused here and accepted there.
  std::optional<bool> fieldnorms;
  return fieldnorms_follow_indexed(
      decode_options(value, "BytesOptionsDeser", out, required("indexed", &O::indexed),
                     defaulted("fieldnorms", fieldnorms), required("fast", &O::fast), required("stored", &O::stored)),
      fieldnorms, out);
}

json::Status decode(json::Node value, JsonObjectOptions& out) {
  using O = JsonObjectOptions;
  return decode_options(value, "JsonObjectOptions", out, required("stored", &O::stored),
                        optional("indexing", &O::indexing), required("fast", &O::fast),
                        defaulted("expand_dots_enabled", &O::expand_dots_enabled));
}

json::Status decode(json::Node value, IpAddrOptions& out) {
  using O = IpAddrOptions;
  // fast and stored come before indexed, unlike in the numeric, date and bytes records. The array
  // form depends on this order, so it must not be aligned with theirs.
  return decode_options(value, "IpAddrOptions", out, required("fast", &O::fast), required("stored", &O::stored),
                        required("indexed", &O::indexed), required("fieldnorms", &O::fieldnorms));
}

}  // namespace sorbix::schema
