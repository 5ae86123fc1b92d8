#pragma once
// The user query tree: what the grammar makes of a query text before anything
// is known about the schema. Every term, phrase, bound and set element is the
// text as the user wrote it (escapes resolved inside quotes and field names).
// Trees are plain values: every node owns its children, copies are deep.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sorbix/common/box.h"
#include "sorbix/query_grammar/occur.h"

namespace sorbix::query_grammar {

// How a literal was written: between apostrophes, between quotation marks, or
// bare (a word or a negative number).
enum class Delimiter : std::uint8_t { SingleQuotes, DoubleQuotes, None };

struct UserInputLiteral {
  std::optional<std::string> field_name;
  std::string phrase;  // may be empty for "" or ''
  Delimiter delimiter = Delimiter::None;
  std::uint32_t slop = 0;
  bool prefix = false;
  friend bool operator==(const UserInputLiteral&, const UserInputLiteral&) = default;
};

struct UserInputBound {
  enum class Kind : std::uint8_t { Inclusive, Exclusive, Unbounded };
  Kind kind = Kind::Unbounded;
  std::string text;  // empty when unbounded

  static UserInputBound inclusive(std::string t) { return {Kind::Inclusive, std::move(t)}; }
  static UserInputBound exclusive(std::string t) { return {Kind::Exclusive, std::move(t)}; }
  static UserInputBound unbounded() { return {}; }
  friend bool operator==(const UserInputBound&, const UserInputBound&) = default;
};

struct UserInputAll {
  friend bool operator==(const UserInputAll&, const UserInputAll&) = default;
};

struct UserInputRange {
  std::optional<std::string> field;
  UserInputBound lower;
  UserInputBound upper;
  friend bool operator==(const UserInputRange&, const UserInputRange&) = default;
};

struct UserInputSet {
  std::optional<std::string> field;
  std::vector<std::string> elements;  // in written order, duplicates kept
  friend bool operator==(const UserInputSet&, const UserInputSet&) = default;
};

struct UserInputExists {
  std::string field;
  friend bool operator==(const UserInputExists&, const UserInputExists&) = default;
};

struct UserInputLeaf {
  std::variant<UserInputLiteral, UserInputAll, UserInputRange, UserInputSet, UserInputExists> value;

  // Literal, Range, Set: the field becomes `field` (or absent); Exists: the
  // field becomes `field` when given; All is unchanged.
  void set_field(const std::optional<std::string>& field);

  friend bool operator==(const UserInputLeaf&, const UserInputLeaf&) = default;
};

struct UserInputAst;
struct UserInputClauseElement;

// The special members are defined below, once the element type is complete.
struct UserInputClause {
  std::vector<UserInputClauseElement> elements;  // may be empty: the empty query

  UserInputClause();
  explicit UserInputClause(std::vector<UserInputClauseElement> elems);
  UserInputClause(const UserInputClause&);
  UserInputClause(UserInputClause&&) noexcept;
  UserInputClause& operator=(const UserInputClause&);
  UserInputClause& operator=(UserInputClause&&) noexcept;
  ~UserInputClause();

  friend bool operator==(const UserInputClause&, const UserInputClause&);
};

// A boosted subtree; the child lives on the heap so that the tree types can
// nest, and copying copies it.
class UserInputBoost {
 public:
  UserInputBoost(UserInputAst ast, double factor);

  const UserInputAst& ast() const noexcept { return *ast_; }
  UserInputAst& ast() noexcept { return *ast_; }
  double factor() const noexcept { return factor_; }

  friend bool operator==(const UserInputBoost&, const UserInputBoost&) = default;

 private:
  Box<UserInputAst> ast_;
  double factor_;
};

struct UserInputAst {
  std::variant<UserInputClause, UserInputLeaf, UserInputBoost> node;

  static UserInputAst empty_clause() { return UserInputAst{UserInputClause{}}; }
  static UserInputAst leaf(UserInputLeaf leaf) { return UserInputAst{std::move(leaf)}; }

  const UserInputClause* as_clause() const noexcept { return std::get_if<UserInputClause>(&node); }
  const UserInputLeaf* as_leaf() const noexcept { return std::get_if<UserInputLeaf>(&node); }
  const UserInputBoost* as_boost() const noexcept { return std::get_if<UserInputBoost>(&node); }

  friend bool operator==(const UserInputAst&, const UserInputAst&) = default;
};

// One element of a clause: the occur is absent when the user wrote neither a
// sign nor an operator that implies one.
struct UserInputClauseElement {
  std::optional<Occur> occur;
  UserInputAst ast;
  friend bool operator==(const UserInputClauseElement&, const UserInputClauseElement&) = default;
};

inline UserInputClause::UserInputClause() = default;
inline UserInputClause::UserInputClause(std::vector<UserInputClauseElement> elems) : elements(std::move(elems)) {}
inline UserInputClause::UserInputClause(const UserInputClause&) = default;
inline UserInputClause::UserInputClause(UserInputClause&&) noexcept = default;
inline UserInputClause& UserInputClause::operator=(const UserInputClause&) = default;
inline UserInputClause& UserInputClause::operator=(UserInputClause&&) noexcept = default;
inline UserInputClause::~UserInputClause() = default;

inline bool operator==(const UserInputClause& a, const UserInputClause& b) { return a.elements == b.elements; }

inline UserInputBoost::UserInputBoost(UserInputAst ast, double factor) : ast_(std::move(ast)), factor_(factor) {}

}  // namespace sorbix::query_grammar
