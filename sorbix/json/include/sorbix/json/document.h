#pragma once
// Parsing: strict RFC 8259 JSON into an owned Value (`parse`), or into a
// reusable Document whose Nodes are views (the fast path for log lines).
//
// Syntax accepted: exactly one JSON value, surrounded by optional white space
// (space, tab, line feed, carriage return); nothing else may follow. No
// comments, no trailing commas, no NaN/Infinity, no leading zeros, no
// unescaped control characters in strings; the text inside strings must be
// valid UTF-8 and \u escapes must pair surrogates. Containers may nest at most
// `max_depth` levels: the (max_depth+1)-th opening bracket fails with
// "recursion limit exceeded" - the parser is iterative, so no input can
// exhaust the stack. Error texts and positions: see error.h.
//
// A Document is parsed into a flat tape of 24-byte slots kept between parses;
// strings without escapes are views into the input, strings with escapes are
// decoded into one buffer of the document. After its first few lines a
// Document parses without allocating. Nodes and the views they return stay
// valid until the next parse of the same Document, and only while the input
// text lives.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sorbix/json/error.h"
#include "sorbix/json/value.h"

namespace sorbix::json {

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted (128: the root container
  // and 127 more levels inside it). Values above 1024 are taken as 1024, since
  // owned Values are converted and destroyed recursively.
  std::uint32_t max_depth = 128;
  // Owned Values made from the parse keep the literal text of every number
  // (Value::number_text), so writing them back reproduces it exactly. Nodes
  // always know their literal.
  bool keep_number_text = false;
};

inline constexpr std::uint32_t kMaxDepthLimit = 1024;

class Document;

namespace detail {
struct Slot {
  Kind kind;
  std::uint8_t flags;       // kSlotKey for object keys
  std::uint16_t unused;
  std::uint32_t src_end;    // offset just past the value in the input
  std::uint32_t len;        // string bytes / container element count / number text bytes
  std::uint32_t next;       // containers: slot index past the last descendant; strings: start offset
  union {                   // containers: v.u is the start offset
    const char* str;
    std::int64_t i;
    std::uint64_t u;
    double f;
    bool b;
  } v;
};
static_assert(sizeof(Slot) == 24);
inline constexpr std::uint8_t kSlotKey = 1;
}  // namespace detail

class Node;

// One member of an object node.
struct NodeMember;

// A read-only view of one value of a parsed Document. Cheap to copy (two words).
class Node {
 public:
  Node() noexcept = default;  // a detached node: reads as null

  Kind kind() const noexcept { return doc_ ? slot().kind : Kind::Null; }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept {
    Kind k = kind();
    return k == Kind::Int || k == Kind::UInt || k == Kind::Float;
  }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Same rules as Value's accessors.
  std::optional<bool> as_bool() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<double> as_f64() const noexcept;
  // A view into the input (no escapes) or into the document's buffer.
  std::optional<std::string_view> as_string() const noexcept;
  // The number's literal as written in the input; empty for other kinds.
  std::string_view number_text() const noexcept;

  // Items (array) or members (object); 0 for anything else.
  std::size_t size() const noexcept { return is_array() || is_object() ? slot().len : 0; }

  class ItemIterator;
  class MemberIterator;
  struct Items;
  struct Members;
  // Array items in order; empty for anything but an array.
  Items items() const noexcept;
  // Object members in order, repeats included; empty for anything but an object.
  Members members() const noexcept;

  // The LAST member with this key, like Value::find.
  std::optional<Node> find(std::string_view key) const noexcept;

  // An owned copy; numbers keep their text when the document was parsed with
  // keep_number_text.
  Value to_value() const;

  // The position just past the value's last byte in the input, which
  // decoding errors about it name.
  Position end_position() const noexcept;
  // For containers, the position just before the closing bracket (where a
  // strict reader stands when it notices a missing field or element).
  Position close_position() const noexcept;

  // Raw JSON text of this value as it stands in the input.
  std::string_view source_text() const noexcept;

  const Document* document() const noexcept { return doc_; }

 private:
  friend class Document;
  friend class Parser;
  friend struct NodeMember;
  Node(const Document* doc, std::uint32_t index) noexcept : doc_(doc), index_(index) {}
  const detail::Slot& slot() const noexcept;
  // Index of the slot after this value and all its descendants.
  std::uint32_t next_index() const noexcept;

  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct NodeMember {
  Node key_node;  // a string node
  Node value;

  std::string_view key() const noexcept { return *key_node.as_string(); }
};

class Node::ItemIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Node;
  using reference = Node;
  using pointer = void;
  using difference_type = std::ptrdiff_t;
  ItemIterator() noexcept = default;
  Node operator*() const noexcept { return Node(doc_, index_); }
  ItemIterator& operator++() noexcept {
    index_ = Node(doc_, index_).next_index();
    return *this;
  }
  ItemIterator operator++(int) noexcept {
    ItemIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const ItemIterator& a, const ItemIterator& b) noexcept {
    return a.index_ == b.index_;
  }

 private:
  friend class Node;
  ItemIterator(const Document* doc, std::uint32_t index) noexcept : doc_(doc), index_(index) {}
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

class Node::MemberIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = NodeMember;
  using reference = NodeMember;
  using pointer = void;
  using difference_type = std::ptrdiff_t;
  MemberIterator() noexcept = default;
  NodeMember operator*() const noexcept { return {Node(doc_, index_), Node(doc_, index_ + 1)}; }
  MemberIterator& operator++() noexcept {
    index_ = Node(doc_, index_ + 1).next_index();
    return *this;
  }
  MemberIterator operator++(int) noexcept {
    MemberIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const MemberIterator& a, const MemberIterator& b) noexcept {
    return a.index_ == b.index_;
  }

 private:
  friend class Node;
  MemberIterator(const Document* doc, std::uint32_t index) noexcept : doc_(doc), index_(index) {}
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct Node::Items {
  ItemIterator b, e;
  ItemIterator begin() const noexcept { return b; }
  ItemIterator end() const noexcept { return e; }
  bool empty() const noexcept { return b == e; }
};

struct Node::Members {
  MemberIterator b, e;
  MemberIterator begin() const noexcept { return b; }
  MemberIterator end() const noexcept { return e; }
  bool empty() const noexcept { return b == e; }
};

// A reusable parser and the storage of the last parsed text. Not copyable
// (Nodes point at it); movable only while no Node of it is in use.
class Document {
 public:
  Document() noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  ~Document() = default;

  // Parses `text` (which must outlive the use of the returned nodes) and
  // returns its root. On failure the document holds nothing.
  std::expected<Node, Error> parse(std::string_view text, ParseOptions options = {});

  // The root of the last successful parse (a detached null node otherwise).
  Node root() const noexcept { return tape_.empty() ? Node() : Node(this, 0); }
  std::string_view text() const noexcept { return text_; }

  // Line and column after `offset` bytes of the parsed text.
  Position position_at(std::size_t offset) const noexcept {
    return json::position_at(text_, offset);
  }

 private:
  friend class Node;
  friend class Parser;

  std::string_view text_;
  std::vector<detail::Slot> tape_;
  std::vector<std::uint32_t> stack_;  // open containers while parsing
  std::unique_ptr<char[]> strings_;   // decoded strings with escapes
  std::size_t strings_capacity_ = 0;
  bool keep_number_text_ = false;
};

// Parses one JSON text into an owned Value.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

// ---- inline parts of Node ----

inline const detail::Slot& Node::slot() const noexcept { return doc_->tape_[index_]; }

inline std::uint32_t Node::next_index() const noexcept {
  const detail::Slot& s = slot();
  return (s.kind == Kind::Array || s.kind == Kind::Object) ? s.next : index_ + 1;
}

inline Node::Items Node::items() const noexcept {
  if (!is_array()) return {};
  return {ItemIterator(doc_, index_ + 1), ItemIterator(doc_, slot().next)};
}

inline Node::Members Node::members() const noexcept {
  if (!is_object()) return {};
  return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, slot().next)};
}

inline std::optional<std::string_view> Node::as_string() const noexcept {
  if (!is_string()) return std::nullopt;
  const detail::Slot& s = slot();
  return std::string_view(s.v.str, s.len);
}

inline std::optional<bool> Node::as_bool() const noexcept {
  if (!is_bool()) return std::nullopt;
  return slot().v.b;
}

}  // namespace sorbix::json
