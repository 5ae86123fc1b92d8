/*
 * Collects field entries in a builder and freezes them into a schema held through a shared
 * pointer. A field's id is its position in the entries vector, and a name map leads back to that
 * id; add_field keeps the two in step, and build moves both into the schema. Lookups go by id, by
 * exact name, or by a dotted path whose tail points inside a field.
 */
#include "sorbix/schema/schema.h"

#include <fmt/format.h>

#include "schema/json_path.h"
#include "sorbix/common/assert.h"

namespace sorbix::schema {

Field SchemaBuilder::add_field(FieldEntry entry) {
  // The number is cut to 32 bits, as field ids are u32 everywhere.
  const Field field(static_cast<std::uint32_t>(entries_.size()));
  // The name is registered before the entry is moved into the vector, since entry.name() is still
  // needed here and in the message. A duplicate panics before anything is appended.
  const auto [it, inserted] = names_.emplace(entry.name(), field);
  if (!inserted) panic(fmt::format("Field already exists in schema {}", entry.name()));
  entries_.push_back(std::move(entry));
  return field;
}

// This adder and the typed ones below differ in the entry they build; numbering and the duplicate
// check stay in add_field.
Field SchemaBuilder::add_text_field(std::string_view name, TextOptions options) {
  return add_field(FieldEntry::new_text(std::string(name), std::move(options)));
}
Field SchemaBuilder::add_u64_field(std::string_view name, NumericOptions options) {
  return add_field(FieldEntry::new_u64(std::string(name), options));
}
Field SchemaBuilder::add_i64_field(std::string_view name, NumericOptions options) {
  return add_field(FieldEntry::new_i64(std::string(name), options));
}
Field SchemaBuilder::add_f64_field(std::string_view name, NumericOptions options) {
  return add_field(FieldEntry::new_f64(std::string(name), options));
}
Field SchemaBuilder::add_bool_field(std::string_view name, NumericOptions options) {
  return add_field(FieldEntry::new_bool(std::string(name), options));
}
Field SchemaBuilder::add_date_field(std::string_view name, DateOptions options) {
  return add_field(FieldEntry::new_date(std::string(name), options));
}
Field SchemaBuilder::add_facet_field(std::string_view name, FacetOptions options) {
  return add_field(FieldEntry::new_facet(std::string(name), options));
}
Field SchemaBuilder::add_bytes_field(std::string_view name, BytesOptions options) {
  return add_field(FieldEntry::new_bytes(std::string(name), options));
}
Field SchemaBuilder::add_json_field(std::string_view name, JsonObjectOptions options) {
  return add_field(FieldEntry::new_json(std::string(name), std::move(options)));
}
Field SchemaBuilder::add_ip_addr_field(std::string_view name, IpAddrOptions options) {
  return add_field(FieldEntry::new_ip_addr(std::string(name), options));
}

// Callable on an rvalue only, because it empties the builder instead of copying its contents.
Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<Schema::Inner>();
  inner->entries = std::move(entries_);
  inner->names = std::move(names_);
  return Schema(std::move(inner));
}

// Holds an empty Inner rather than a null pointer, as the accessors dereference inner_ without a
// check.
Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

std::size_t Schema::num_fields() const noexcept { return inner_->entries.size(); }

// The span points into the shared Inner, so it must not outlive the last schema that holds it.
std::span<const FieldEntry> Schema::fields() const noexcept { return inner_->entries; }

const FieldEntry& Schema::get_field_entry(Field field) const {
  // Only the range is checked: a Field taken from another schema selects whatever entry has that
  // position here.
  SORBIX_ASSERT(field.field_id() < inner_->entries.size(),
                fmt::format("field {} is not in the schema ({} fields)", field.field_id(), inner_->entries.size()));
  return inner_->entries[field.field_id()];
}

Result<Field> Schema::get_field(std::string_view name) const {
  const auto it = inner_->names.find(name);
  if (it == inner_->names.end()) return std::unexpected(SorbixError::field_not_found(std::string(name)));
  return it->second;
}

// The returned rest is a view into full_path, with its escapes still in place for split_json_path.
// It is empty when the whole path is a field name.
std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view full_path) const {
  const auto& names = inner_->names;
  if (const auto it = names.find(full_path); it != names.end()) {
    return std::pair{it->second, std::string_view()};
  }
  std::vector<std::size_t> dots;
  for (std::size_t i = 0; i < full_path.size(); ++i) {
    if (full_path[i] == '\\') {
      ++i;  // the escaped byte is ordinary
    } else if (full_path[i] == '.') {
      dots.push_back(i);
    }
  }
  // Goes from the last dot to the first, so the longest field name wins: with fields "a" and
  // "a.b", the path "a.b.c" gives "a.b" and "c".
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    const std::string_view prefix = full_path.substr(0, *it);
    const std::string_view rest = full_path.substr(*it + 1);
    if (const auto found = names.find(prefix); found != names.end()) return std::pair{found->second, rest};
    // Retries the prefix without its escapes. For `k8s\.node.id` the cut falls at the second dot,
    // the prefix becomes "k8s.node" and the rest is "id".
    std::string unescaped;
    const auto segments = split_json_path(prefix);
    for (std::size_t s = 0; s < segments.size(); ++s) {
      if (s > 0) unescaped.push_back('.');
      unescaped += segments[s];
    }
    if (const auto found = names.find(unescaped); found != names.end()) return std::pair{found->second, rest};
  }
  return std::nullopt;
}

bool operator==(const Schema& a, const Schema& b) {
  // A shared Inner settles it without comparing entries. The name map is left out because
  // add_field derives it from them. Order counts, as it sets the ids: the same fields added in
  // another order make an unequal schema.
  return a.inner_ == b.inner_ || a.inner_->entries == b.inner_->entries;
}

}  // namespace sorbix::schema
