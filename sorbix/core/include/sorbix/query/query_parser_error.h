#pragma once
// The query parser's error. Its display texts reach users as they stand (the
// MCP tool and the command line show them), so they are exact.

#include <cstdint>
#include <string>
#include <utility>

#include "sorbix/common/base64.h"

namespace sorbix::query {

// Why a text is no integer: "Empty", "InvalidDigit", "PosOverflow",
// "NegOverflow".
enum class IntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
// Why a text is no float: "Empty" or "Invalid".
enum class FloatErrorKind : std::uint8_t { Empty, Invalid };

class QueryParserError {
 public:
  // In this order; the numbers are the variants' numbers.
  enum class Kind : std::uint8_t {
    SyntaxError = 0,
    UnsupportedQuery,
    FieldDoesNotExist,
    ExpectedInt,
    ExpectedBase64,
    ExpectedFloat,
    ExpectedBool,
    AllButQueryForbidden,
    NoDefaultFieldDeclared,
    FieldNotIndexed,
    FieldDoesNotHavePositionsIndexed,
    PhrasePrefixRequiresAtLeastTwoTerms,
    UnknownTokenizer,
    RangeMustNotHavePhrase,
    DateFormatError,
    FacetFormatError,
    IpFormatError,
  };

  static QueryParserError syntax_error(std::string query) { return {Kind::SyntaxError, std::move(query)}; }
  static QueryParserError unsupported_query(std::string text) { return {Kind::UnsupportedQuery, std::move(text)}; }
  static QueryParserError field_does_not_exist(std::string name) {
    return {Kind::FieldDoesNotExist, std::move(name)};
  }
  static QueryParserError expected_int(IntErrorKind kind);
  static QueryParserError expected_base64(const Base64DecodeError& error) {
    return {Kind::ExpectedBase64, error.debug()};
  }
  static QueryParserError expected_float(FloatErrorKind kind);
  static QueryParserError expected_bool() { return {Kind::ExpectedBool, "ParseBoolError"}; }
  static QueryParserError all_but_query_forbidden() { return {Kind::AllButQueryForbidden, {}}; }
  static QueryParserError no_default_field_declared() { return {Kind::NoDefaultFieldDeclared, {}}; }
  static QueryParserError field_not_indexed(std::string name) { return {Kind::FieldNotIndexed, std::move(name)}; }
  static QueryParserError field_does_not_have_positions_indexed(std::string name) {
    return {Kind::FieldDoesNotHavePositionsIndexed, std::move(name)};
  }
  static QueryParserError phrase_prefix_requires_at_least_two_terms(std::string phrase, std::string tokenizer) {
    return {Kind::PhrasePrefixRequiresAtLeastTwoTerms, std::move(phrase), std::move(tokenizer)};
  }
  static QueryParserError unknown_tokenizer(std::string tokenizer, std::string field) {
    return {Kind::UnknownTokenizer, std::move(tokenizer), std::move(field)};
  }
  static QueryParserError range_must_not_have_phrase() { return {Kind::RangeMustNotHavePhrase, {}}; }
  static QueryParserError date_format_error() { return {Kind::DateFormatError, {}}; }
  // `message`: the facet parser's own text.
  static QueryParserError facet_format_error(std::string message) {
    return {Kind::FacetFormatError, std::move(message)};
  }
  static QueryParserError ip_format_error() { return {Kind::IpFormatError, "invalid IP address syntax"}; }

  Kind kind() const noexcept { return kind_; }
  // The variant's value: the query, text, field name, parse error's debug
  // form or message; for the two-value variants, the phrase or tokenizer.
  const std::string& value() const noexcept { return value_; }
  // The second value: the tokenizer (phrase prefix) or the field (unknown
  // tokenizer).
  const std::string& second_value() const noexcept { return second_; }

  std::string display() const;

  friend bool operator==(const QueryParserError&, const QueryParserError&) = default;

 private:
  QueryParserError(Kind kind, std::string value, std::string second = {})
      : kind_(kind), value_(std::move(value)), second_(std::move(second)) {}

  Kind kind_;
  std::string value_;
  std::string second_;
};

}  // namespace sorbix::query
