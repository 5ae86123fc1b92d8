#pragma once
// The query parser: a user's query text to a query over one schema's fields.
//
// The text goes through the user query grammar (sorbix/query_grammar); every
// leaf of the user tree is then resolved against the schema (field names,
// JSON paths, field types, analyzers) into a logical tree (logical_ast.h),
// which becomes query objects. Every problem in a leaf is recorded and the
// walk goes on, so that all leaves are examined; the first problem in tree
// order is reported (children left to right, default fields in order, lower
// bound before upper), with "only excluding terms" last.
//
// A parser is built once and never changed; parse calls only read it and may
// run on several threads at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorbix/query/logical_ast.h"
#include "sorbix/query/query.h"
#include "sorbix/query/query_parser_error.h"
#include "sorbix/query_grammar/user_input_ast.h"
#include "sorbix/schema/schema.h"
#include "sorbix/tokenizer/tokenizer_manager.h"

namespace sorbix::query {

// Fields whose single terms become fuzzy term queries.
struct Fuzzy {
  bool prefix = false;
  std::uint8_t distance = 1;
  bool transpose_cost_one = true;
};

class QueryParser {
 public:
  // REQUIRES: every default field is a field of the schema (stops the
  // program otherwise).
  QueryParser(schema::Schema schema, std::vector<schema::Field> default_fields,
              tokenizer::TokenizerManager tokenizer_manager);

  // Clauses without a sign or operator become required instead of optional.
  void set_conjunction_by_default() { conjunction_by_default_ = true; }
  void set_field_boost(schema::Field field, float boost) { boost_[field] = boost; }
  void set_field_fuzzy(schema::Field field, Fuzzy fuzzy) { fuzzy_[field] = fuzzy; }

  const schema::Schema& schema() const noexcept { return schema_; }
  const std::unordered_map<schema::Field, Fuzzy>& fuzzy() const noexcept { return fuzzy_; }

  // The query of a text, or the first error. An empty text, or one whose
  // every leaf comes to nothing, gives EmptyQuery (which matches nothing).
  std::expected<std::unique_ptr<Query>, QueryParserError> parse_query(std::string_view text) const;

  // The grammar, then the resolution: the logical tree, or the first error.
  std::expected<LogicalAst, QueryParserError> parse_logical(std::string_view text) const;

  // The query objects of a trimmed logical tree (no empty clause in it),
  // which gives up its terms to them.
  // Interim, until the phrase-prefix query is in the engine: a phrase with a
  // prefix is refused with UnsupportedQuery.
  std::expected<std::unique_ptr<Query>, QueryParserError> convert_to_query(LogicalAst&& ast) const;

  // The logical tree of a user tree and every error met, in tree order.
  std::pair<LogicalAst, std::vector<QueryParserError>> compute_logical_ast_lenient(
      const query_grammar::UserInputAst& user_ast) const;

 private:
  // The state of one parse call: the errors met so far and the analyzers
  // fetched so far (one copy per tokenizer name, reused by every leaf).
  struct Walk;

  struct Target {
    schema::Field field;
    std::string path;
    std::string_view text;
  };

  LogicalAst compute_logical_ast_with_occur(const query_grammar::UserInputAst& ast,
                                            Walk& walk) const;
  std::optional<LogicalAst> compute_logical_ast_for_leaf(const query_grammar::UserInputLeaf& leaf,
                                                         Walk& walk) const;
  std::optional<LogicalAst> literal_ast(const query_grammar::UserInputLiteral& literal,
                                        Walk& walk) const;
  // The literals of one target are appended to `out`; on an error nothing
  // of the target is left there.
  std::expected<void, QueryParserError> literals_of_target(const Target& target,
                                                           const query_grammar::UserInputLiteral& literal, Walk& walk,
                                                           std::vector<LogicalLiteral>& out) const;
  std::expected<void, QueryParserError> literals_of_str(schema::Field field, std::string_view text,
                                                        const query_grammar::UserInputLiteral& literal, Walk& walk,
                                                        std::vector<LogicalLiteral>& out) const;
  std::expected<void, QueryParserError> literals_of_json(schema::Field field, std::string_view path,
                                                         std::string_view text, Walk& walk,
                                                         std::vector<LogicalLiteral>& out) const;
  std::expected<schema::Term, QueryParserError> compute_boundary_term(schema::Field field, std::string_view path,
                                                                      std::string_view text, Walk& walk) const;
  // The typed term of a non-text value, for literals and bounds alike.
  std::expected<schema::Term, QueryParserError> typed_term(schema::Field field, std::string_view text) const;
  float boost_of(schema::Field field) const;

  schema::Schema schema_;
  std::vector<schema::Field> default_fields_;
  bool conjunction_by_default_ = false;
  tokenizer::TokenizerManager tokenizer_manager_;
  std::unordered_map<schema::Field, float> boost_;
  std::unordered_map<schema::Field, Fuzzy> fuzzy_;
};

}  // namespace sorbix::query
