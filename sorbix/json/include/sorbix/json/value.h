#pragma once
// Owned JSON values: the DOM the engine and the program build, keep and write.
//
// Objects are ORDERED lists of members and keep repeated keys, in order, so a
// decoder can report "duplicate field" and a writer emits members exactly as
// given. Numbers keep the integer / float distinction a peer used: a literal
// without fraction or exponent is an integer (UInt when non-negative and within
// u64, Int when negative and within i64), anything else - including integers too
// large for 64 bits and "-0" - is a Float. A Value may also carry the literal
// text of its number (ParseOptions::keep_number_text), which the writer then
// emits verbatim, so an id such as 1.50 or 123456789012345678901234567890
// is echoed exactly as the peer wrote it.
//
// For reading large volumes (log lines), use Document and Node (document.h):
// they parse without one allocation per node and hand out string views.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbix::json {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int,    // a negative integer (i64)
  UInt,   // a non-negative integer (u64)
  Float,  // f64
  String,
  Array,
  Object,
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::Bool) { scalar_.b = b; }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      set_signed(static_cast<std::int64_t>(i));
    } else {
      kind_ = Kind::UInt;
      scalar_.u = static_cast<std::uint64_t>(i);
    }
  }
  Value(double f) noexcept : kind_(Kind::Float) { scalar_.f = f; }
  Value(std::string s) noexcept : kind_(Kind::String), text_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), text_(s) {}
  Value(const char* s) : kind_(Kind::String), text_(s) {}
  Value(Array items) noexcept : kind_(Kind::Array), items_(std::move(items)) {}
  Value(Object members) noexcept : kind_(Kind::Object), members_(std::move(members)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }
  // A number with its literal text, as the parser makes it when asked to keep
  // texts. `text` must be the JSON literal of the number.
  static Value number_with_text(Value number, std::string text);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_number() const noexcept {
    return kind_ == Kind::Int || kind_ == Kind::UInt || kind_ == Kind::Float;
  }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Each accessor gives nothing when the value is of another kind.
  std::optional<bool> as_bool() const noexcept;
  // Integers within i64 (a UInt above i64 max gives nothing; floats never).
  std::optional<std::int64_t> as_i64() const noexcept;
  // Non-negative integers (floats never).
  std::optional<std::uint64_t> as_u64() const noexcept;
  // Any number, integers converted.
  std::optional<double> as_f64() const noexcept;
  std::optional<std::string_view> as_string() const noexcept;
  const Array* as_array() const noexcept { return kind_ == Kind::Array ? &items_ : nullptr; }
  Array* as_array() noexcept { return kind_ == Kind::Array ? &items_ : nullptr; }
  const Object* as_object() const noexcept { return kind_ == Kind::Object ? &members_ : nullptr; }
  Object* as_object() noexcept { return kind_ == Kind::Object ? &members_ : nullptr; }

  // The literal text of a number when it was kept, else empty.
  std::string_view number_text() const noexcept {
    return is_number() ? std::string_view(text_) : std::string_view();
  }

  // Number of items (array) or members (object); 0 for anything else.
  std::size_t size() const noexcept;

  // The LAST member with this key (what a map built from the members would
  // hold), or nullptr when there is none or this is not an object.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;

  // Building. A null value becomes an array / object on first use; using them
  // on a value of another kind stops the program (a caller's bug).
  Value& push_back(Value item);                    // returns the added item
  Value& insert(std::string key, Value value);     // appends a member, repeats allowed
  Value& set(std::string_view key, Value value);   // replaces the last member with that key, else appends

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  void set_signed(std::int64_t i) noexcept {
    if (i >= 0) {
      kind_ = Kind::UInt;
      scalar_.u = static_cast<std::uint64_t>(i);
    } else {
      kind_ = Kind::Int;
      scalar_.i = i;
    }
  }

  Kind kind_ = Kind::Null;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
  } scalar_{};
  std::string text_;  // string contents, or a number's kept literal
  Array items_;
  Object members_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

}  // namespace sorbix::json
