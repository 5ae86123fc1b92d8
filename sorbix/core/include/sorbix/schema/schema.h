#pragma once
// The schema: the fields of an index with their types and options. Built once
// with a SchemaBuilder, then frozen into a shared, immutable Schema that any
// number of threads read without locking.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/schema/field.h"
#include "sorbix/schema/field_entry.h"

namespace sorbix::schema {

namespace detail {
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using FieldNameMap = std::unordered_map<std::string, Field, StringHash, std::equal_to<>>;
}  // namespace detail

class Schema;

class SchemaBuilder {
 public:
  SchemaBuilder() = default;

  // Appends the entry and returns its Field (the number of entries before
  // it). A name already present stops the program: names come from the
  // program itself (stored schemas are checked by their reader first).
  Field add_field(FieldEntry entry);

  // Shorthands over the FieldEntry constructors (which check the name).
  Field add_text_field(std::string_view name, TextOptions options);
  Field add_u64_field(std::string_view name, NumericOptions options);
  Field add_i64_field(std::string_view name, NumericOptions options);
  Field add_f64_field(std::string_view name, NumericOptions options);
  Field add_bool_field(std::string_view name, NumericOptions options);
  Field add_date_field(std::string_view name, DateOptions options);
  Field add_facet_field(std::string_view name, FacetOptions options);
  Field add_bytes_field(std::string_view name, BytesOptions options);
  Field add_json_field(std::string_view name, JsonObjectOptions options);
  Field add_ip_addr_field(std::string_view name, IpAddrOptions options);

  bool contains(std::string_view name) const { return names_.find(name) != names_.end(); }

  Schema build() &&;

 private:
  std::vector<FieldEntry> entries_;
  detail::FieldNameMap names_;
};

class Schema {
 public:
  // An empty schema.
  Schema();

  std::size_t num_fields() const noexcept;
  // Every entry in Field order (the entry of Field f is at f.field_id()).
  std::span<const FieldEntry> fields() const noexcept;
  // REQUIRES: field.field_id() < num_fields() (stops the program otherwise).
  const FieldEntry& get_field_entry(Field field) const;
  const std::string& get_field_name(Field field) const { return get_field_entry(field).name(); }

  // Exact lookup of the whole name; FieldNotFound with the name otherwise.
  Result<Field> get_field(std::string_view name) const;

  // Resolves a name that may continue into a JSON path: the longest prefix
  // ending before an unescaped "." that names a field (as written, or with
  // its escapes removed) wins. The rest is a slice of full_path, escapes
  // unchanged; empty when the whole text is a field name.
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view full_path) const;

  // Same entries in the same order.
  friend bool operator==(const Schema& a, const Schema& b);

 private:
  friend class SchemaBuilder;
  struct Inner {
    std::vector<FieldEntry> entries;
    detail::FieldNameMap names;
  };
  explicit Schema(std::shared_ptr<const Inner> inner) noexcept : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

}  // namespace sorbix::schema
