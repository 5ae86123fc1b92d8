/*
 * Implements reads, lookups and edits on the owning Value tree and the matching reads on Node, a
 * view of one slot in a document. The optional-returning reads answer a kind mismatch with
 * nullopt, while the edits enforce the kind through detail::require. Node keeps offsets instead of
 * text and cuts pieces out of the document's source when asked. Node::to_value joins the two sides
 * by walking a Node recursively and building an equal Value tree.
 */
#include "sorbix/json/value.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "contract.h"
#include "sorbix/json/document.h"

namespace sorbix::json {

Value Value::number_with_text(Value number, std::string text) {
  // The text is not compared with the number. The Writer later emits it verbatim, so the caller
  // must pass valid JSON number text for the same value, such as 1.50 for 1.5.
  detail::require(number.is_number(), "json::Value::number_with_text needs a number");
  number.text_ = std::move(text);
  return number;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (kind_ != Kind::Bool) return std::nullopt;
  return scalar_.b;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (kind_ == Kind::Int) return scalar_.i;
  // The bound is checked before the cast: 9223372036854775807 converts, one more gives nullopt.
  if (kind_ == Kind::UInt && scalar_.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(scalar_.u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  // An Int gives nullopt here whatever its sign; there is no conversion between the two integer
  // kinds in this direction.
  if (kind_ == Kind::UInt) return scalar_.u;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  switch (kind_) {
    // Integers beyond 2^53 may round: 9007199254740993 comes back as 9007199254740992.
    case Kind::Int: return static_cast<double>(scalar_.i);
    case Kind::UInt: return static_cast<double>(scalar_.u);
    case Kind::Float: return scalar_.f;
    default: return std::nullopt;
  }
}

std::optional<std::string_view> Value::as_string() const noexcept {
  // The kind test matters because text_ also holds the kept spelling of numbers. The view points
  // into this value and dies with it.
  if (kind_ != Kind::String) return std::nullopt;
  return std::string_view(text_);
}

std::size_t Value::size() const noexcept {
  if (kind_ == Kind::Array) return items_.size();
  if (kind_ == Kind::Object) return members_.size();
  return 0;
}

const Value* Value::find(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  // Searching from the back makes the last of several equal keys win.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  // Dropping const is valid because this overload runs on a non-const object.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value& Value::push_back(Value item) {
  // A Null turns into an empty array on first use. The returned reference holds until a later
  // push_back moves the elements.
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  detail::require(kind_ == Kind::Array, "json::Value::push_back on a value that is not an array");
  items_.push_back(std::move(item));
  return items_.back();
}

Value& Value::insert(std::string key, Value value) {
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  detail::require(kind_ == Kind::Object, "json::Value::insert on a value that is not an object");
  // Appends without looking for the key, so duplicates can arise; set() is the call that replaces.
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

Value& Value::set(std::string_view key, Value value) {
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  detail::require(kind_ == Kind::Object, "json::Value::set on a value that is not an object");
  // Replaces just the member find() returns. With a:1, a:2, setting a to 3 leaves a:1, a:3, and
  // find() then sees 3.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.push_back(Member{std::string(key), std::move(value)});
  return members_.back().value;
}

bool operator==(const Value& a, const Value& b) noexcept {
  // Kinds must match first, so UInt 1 differs from Float 1.0. Kept number text is ignored, and
  // member order counts for objects.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.scalar_.b == b.scalar_.b;
    case Kind::Int: return a.scalar_.i == b.scalar_.i;
    case Kind::UInt: return a.scalar_.u == b.scalar_.u;
    case Kind::Float: return a.scalar_.f == b.scalar_.f;
    case Kind::String: return a.text_ == b.text_;
    case Kind::Array: return a.items_ == b.items_;
    case Kind::Object: return a.members_ == b.members_;
  }
  return false;
}

// ---- Node ----

std::optional<std::int64_t> Node::as_i64() const noexcept {
  Kind k = kind();
  if (k == Kind::Int) return slot().v.i;
  if (k == Kind::UInt && slot().v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(slot().v.u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Node::as_u64() const noexcept {
  if (kind() == Kind::UInt) return slot().v.u;
  return std::nullopt;
}

std::optional<double> Node::as_f64() const noexcept {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(slot().v.i);
    case Kind::UInt: return static_cast<double>(slot().v.u);
    case Kind::Float: return slot().v.f;
    default: return std::nullopt;
  }
}

std::string_view Node::number_text() const noexcept {
  if (!is_number()) return {};
  const detail::Slot& s = slot();
  // src_end is the offset just past the number. In [12.5] it is 5 and len is 4, so the text starts
  // at 1.
  return doc_->text_.substr(s.src_end - s.len, s.len);
}

std::optional<Node> Node::find(std::string_view key) const noexcept {
  std::optional<Node> found;
  // Runs through the whole object without stopping early, so the last duplicate wins, as in
  // Value::find.
  for (NodeMember m : members()) {
    if (m.key() == key) found = m.value;
  }
  return found;
}

Position Node::end_position() const noexcept {
  if (!doc_) return {};
  return doc_->position_at(slot().src_end);
}

Position Node::close_position() const noexcept {
  if (!doc_) return {};
  std::uint32_t end = slot().src_end;
  // Steps back from just past the container to its closing bracket: for [1], from 3 to 2. Testing
  // end first keeps the unsigned offset from wrapping.
  if ((is_array() || is_object()) && end > 0) --end;
  return doc_->position_at(end);
}

std::string_view Node::source_text() const noexcept {
  if (!doc_) return {};
  const detail::Slot& s = slot();
  std::uint32_t begin = 0;
  // Slots store the end, and the start is recovered by kind: fixed lengths for literals, len for
  // numbers, next for strings and v.u for containers. Any change to how slots use these fields
  // must be mirrored here.
  switch (s.kind) {
    case Kind::Null: begin = s.src_end - 4; break;
    case Kind::Bool: begin = s.src_end - (s.v.b ? 4 : 5); break;
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float: begin = s.src_end - s.len; break;
    case Kind::String: begin = s.next; break;
    case Kind::Array:
    case Kind::Object: begin = static_cast<std::uint32_t>(s.v.u); break;
  }
  return doc_->text_.substr(begin, s.src_end - begin);
}

namespace {

// Recursion goes as deep as the nesting of the source.
Value node_to_value(Node node, bool keep_text) {
  switch (node.kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(*node.as_bool());
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float: {
      Value v = node.kind() == Kind::Float  ? Value(*node.as_f64())
                : node.kind() == Kind::Int ? Value(*node.as_i64())
                                           : Value(*node.as_u64());
      if (keep_text) return Value::number_with_text(std::move(v), std::string(node.number_text()));
      return v;
    }
    case Kind::String: return Value(*node.as_string());
    case Kind::Array: {
      Array items;
      items.reserve(node.size());
      for (Node item : node.items()) items.push_back(node_to_value(item, keep_text));
      return Value(std::move(items));
    }
    case Kind::Object: {
      Object members;
      members.reserve(node.size());
      // Members are copied in order without merging equal keys.
      for (NodeMember m : node.members()) {
        members.push_back(Member{std::string(m.key()), node_to_value(m.value, keep_text)});
      }
      return Value(std::move(members));
    }
  }
  return Value();
}

}  // namespace

// A Node without a document has no setting to read, so keep_text is false for it.
Value Node::to_value() const { return node_to_value(*this, doc_ && doc_->keep_number_text_); }

}  // namespace sorbix::json
