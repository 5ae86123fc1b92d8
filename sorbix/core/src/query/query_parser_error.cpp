/*
 * Builds the parser's number-format errors and renders parser errors as messages for the user. An
 * error holds a kind and up to two strings; display picks the sentence by kind and inserts the
 * strings where that sentence needs them.
 */
#include "sorbix/query/query_parser_error.h"

#include <fmt/core.h>

#include "sorbix/common/error.h"

namespace sorbix::query {
namespace {

// The names become part of the message text, so changing one changes what users see.
constexpr std::string_view int_kind_name(IntErrorKind kind) noexcept {
  switch (kind) {
    case IntErrorKind::Empty: return "Empty";
    case IntErrorKind::InvalidDigit: return "InvalidDigit";
    case IntErrorKind::PosOverflow: return "PosOverflow";
    case IntErrorKind::NegOverflow: return "NegOverflow";
  }
  // Reached only for a value outside the enumerators.
  return "InvalidDigit";
}

}  // namespace

QueryParserError QueryParserError::expected_int(IntErrorKind kind) {
  // Doubled braces print as single ones, so an empty number gives "ParseIntError { kind: Empty }",
  // which display then puts between quotes.
  return {Kind::ExpectedInt, fmt::format("ParseIntError {{ kind: {} }}", int_kind_name(kind))};
}

QueryParserError QueryParserError::expected_float(FloatErrorKind kind) {
  return {Kind::ExpectedFloat,
          fmt::format("ParseFloatError {{ kind: {} }}", kind == FloatErrorKind::Empty ? "Empty" : "Invalid")};
}

std::string QueryParserError::display() const {
  switch (kind_) {
    case Kind::SyntaxError: return "Syntax Error: " + value_;
    case Kind::UnsupportedQuery: return "Unsupported query: " + value_;
    case Kind::FieldDoesNotExist: return "Field does not exist: '" + value_ + "'";
    case Kind::ExpectedInt: return "Expected a valid integer: '" + value_ + "'";
    case Kind::ExpectedBase64: return "Expected base64: '" + value_ + "'";
    case Kind::ExpectedFloat: return "Expected a float value: '" + value_ + "'";
    case Kind::ExpectedBool: return "Expected a bool value: '" + value_ + "'";
    case Kind::AllButQueryForbidden: return "Invalid query: Only excluding terms given";
    case Kind::NoDefaultFieldDeclared: return "No default field declared and no field specified in query";
    case Kind::FieldNotIndexed: return "The field '" + value_ + "' is not declared as indexed";
    case Kind::FieldDoesNotHavePositionsIndexed: return "The field '" + value_ + "' does not have positions indexed";
    case Kind::PhrasePrefixRequiresAtLeastTwoTerms:
      return fmt::format("The phrase '{}' does not produce at least two terms using the tokenizer '{}'",
                         debug_quote(value_), debug_quote(second_));
    // The order matters: the first string is the tokenizer and the second the field, the same
    // order in which the parser passes them.
    case Kind::UnknownTokenizer:
      return fmt::format("The tokenizer '{}' for the field '{}' is unknown", debug_quote(value_),
                         debug_quote(second_));
    case Kind::RangeMustNotHavePhrase: return "A range query cannot have a phrase as one of the bounds";
    case Kind::DateFormatError: return "The date field has an invalid format";
    case Kind::FacetFormatError: return "The facet field is malformed: " + value_;
    case Kind::IpFormatError: return "The ip field is malformed: " + value_;
  }
  // No default label above, so a compiler can warn about a kind without a message.
  return value_;
}

}  // namespace sorbix::query
