#include "schema/field_options_json.h"

#include <array>
#include <optional>
#include <string_view>

#include "sorbix/common/try.h"

namespace sorbix::schema {

namespace {

using json::ExtraElements;
using json::Record;

constexpr std::array<std::string_view, 3> kRecordNames = {"basic", "freq", "position"};
constexpr std::array<std::string_view, 4> kPrecisionNames = {"seconds", "milliseconds", "microseconds",
                                                              "nanoseconds"};

json::Status decode_precision(const json::Value& value, DateTimePrecision& out) {
  SORBIX_ASSIGN_OR_RETURN(auto&& index, json::decode_unit_variant(value, kPrecisionNames));
  out = static_cast<DateTimePrecision>(index);
  return {};
}

json::Value indexing_or_null(const std::optional<TextFieldIndexing>& indexing) {
  return indexing ? to_json(*indexing) : json::Value(nullptr);
}

}  // namespace

// ---- writing ----

json::Value to_json(const TextFieldIndexing& o) {
  json::Value v = json::Value::object();
  v.insert("record", std::string(index_record_option_name(o.record)));
  v.insert("fieldnorms", o.fieldnorms);
  v.insert("tokenizer", o.tokenizer);
  return v;
}

json::Value to_json(const FastFieldTextOptions& o) {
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
  json::Value v = json::Value::object();
  v.insert("indexed", o.indexed);
  v.insert("fieldnorms", o.fieldnorms);
  v.insert("fast", o.fast);
  v.insert("stored", o.stored);
  if (o.coerce) v.insert("coerce", true);
  return v;
}

json::Value to_json(const DateOptions& o) {
  json::Value v = json::Value::object();
  v.insert("indexed", o.indexed);
  v.insert("fieldnorms", o.fieldnorms);
  v.insert("fast", o.fast);
  v.insert("stored", o.stored);
  v.insert("precision", std::string(precision_name(o.precision)));
  return v;
}

json::Value to_json(const FacetOptions& o) {
  json::Value v = json::Value::object();
  v.insert("stored", o.stored);
  return v;
}

json::Value to_json(const BytesOptions& o) {
  json::Value v = json::Value::object();
  v.insert("indexed", o.indexed);
  v.insert("fieldnorms", o.fieldnorms);
  v.insert("fast", o.fast);
  v.insert("stored", o.stored);
  return v;
}

json::Value to_json(const JsonObjectOptions& o) {
  json::Value v = json::Value::object();
  v.insert("stored", o.stored);
  v.insert("indexing", indexing_or_null(o.indexing));
  v.insert("fast", to_json(o.fast));
  v.insert("expand_dots_enabled", o.expand_dots_enabled);
  return v;
}

json::Value to_json(const IpAddrOptions& o) {
  json::Value v = json::Value::object();
  v.insert("fast", o.fast);
  v.insert("stored", o.stored);
  v.insert("indexed", o.indexed);
  v.insert("fieldnorms", o.fieldnorms);
  return v;
}

// ---- reading ----

json::Status decode(const json::Value& value, IndexRecordOption& out) {
  SORBIX_ASSIGN_OR_RETURN(auto&& index, json::decode_unit_variant(value, kRecordNames));
  out = static_cast<IndexRecordOption>(index);
  return {};
}

json::Status decode(const json::Value& value, TextFieldIndexing& out) {
  TextFieldIndexing r;
  auto ok = Record("TextFieldIndexing", ExtraElements::ElementsInSequence)
                .defaulted("record", r.record)
                .defaulted("fieldnorms", r.fieldnorms)
                .defaulted("tokenizer", r.tokenizer)
                .read(value);
  if (!ok) return ok;
  out = std::move(r);
  return {};
}

json::Status decode(const json::Value& value, FastFieldTextOptions& out) {
  if (const auto flag = value.as_bool()) {
    out = FastFieldTextOptions::enabled(*flag);
    return {};
  }
  // The tokenizer form; any fault in it is reported as one untagged-variant
  // mismatch, whatever the cause.
  const auto untagged = [] {
    return std::unexpected(json::Error::data("data did not match any variant of untagged enum FastFieldTextOptions"));
  };
  if (!value.is_object()) return untagged();
  std::string name;
  if (!Record("FastFieldTextOptions::EnabledWithTokenizer").required("with_tokenizer", name).read(value)) {
    return untagged();
  }
  out = FastFieldTextOptions::with_tokenizer(std::move(name));
  return {};
}

json::Status decode(const json::Value& value, TextOptions& out) {
  TextOptions r;
  auto ok = Record("TextOptions", ExtraElements::ElementsInSequence)
                .defaulted("indexing", r.indexing)
                .defaulted("stored", r.stored)
                .defaulted("fast", r.fast)
                .defaulted("coerce", r.coerce)
                .read(value);
  if (!ok) return ok;
  out = std::move(r);
  return {};
}

json::Status decode(const json::Value& value, NumericOptions& out) {
  NumericOptions r;
  std::optional<bool> fieldnorms;
  auto ok = Record("NumericOptionsDeser", ExtraElements::ElementsInSequence)
                .required("indexed", r.indexed)
                .defaulted("fieldnorms", fieldnorms)
                .defaulted("fast", r.fast)
                .required("stored", r.stored)
                .defaulted("coerce", r.coerce)
                .read(value);
  if (!ok) return ok;
  r.fieldnorms = fieldnorms.value_or(r.indexed);
  out = r;
  return {};
}

json::Status decode(const json::Value& value, DateOptions& out) {
  DateOptions r;
  auto ok = Record("DateOptions", ExtraElements::ElementsInSequence)
                .required("indexed", r.indexed)
                .required("fieldnorms", r.fieldnorms)
                .defaulted("fast", r.fast)
                .required("stored", r.stored)
                .defaulted("precision", [&r](const json::Value& v) { return decode_precision(v, r.precision); })
                .read(value);
  if (!ok) return ok;
  out = r;
  return {};
}

json::Status decode(const json::Value& value, FacetOptions& out) {
  FacetOptions r;
  auto ok = Record("FacetOptions", ExtraElements::ElementsInSequence).required("stored", r.stored).read(value);
  if (!ok) return ok;
  out = r;
  return {};
}

json::Status decode(const json::Value& value, BytesOptions& out) {
  BytesOptions r;
  std::optional<bool> fieldnorms;
  auto ok = Record("BytesOptionsDeser", ExtraElements::ElementsInSequence)
                .required("indexed", r.indexed)
                .defaulted("fieldnorms", fieldnorms)
                .required("fast", r.fast)
                .required("stored", r.stored)
                .read(value);
  if (!ok) return ok;
  r.fieldnorms = fieldnorms.value_or(r.indexed);
  out = r;
  return {};
}

json::Status decode(const json::Value& value, JsonObjectOptions& out) {
  JsonObjectOptions r;
  auto ok = Record("JsonObjectOptions", ExtraElements::ElementsInSequence)
                .required("stored", r.stored)
                .optional("indexing", r.indexing)
                .required("fast", r.fast)
                .defaulted("expand_dots_enabled", r.expand_dots_enabled)
                .read(value);
  if (!ok) return ok;
  out = std::move(r);
  return {};
}

json::Status decode(const json::Value& value, IpAddrOptions& out) {
  IpAddrOptions r;
  auto ok = Record("IpAddrOptions", ExtraElements::ElementsInSequence)
                .required("fast", r.fast)
                .required("stored", r.stored)
                .required("indexed", r.indexed)
                .required("fieldnorms", r.fieldnorms)
                .read(value);
  if (!ok) return ok;
  out = r;
  return {};
}

}  // namespace sorbix::schema
