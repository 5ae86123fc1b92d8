/*
 * Turns fuzzy terms and term sets into weights that run an automaton over a field's term
 * dictionary. The fuzzy query checks its term, builds a Levenshtein DFA from the value bytes and,
 * for a JSON term, also passes the path that bounds the stream. The set query groups its terms by
 * field when it is constructed, and its weight later builds one FST per field from those lists and
 * joins the fields as Should clauses. That build relies on the lists being sorted and free of
 * duplicates, which the constructor ensures.
 */
#include <algorithm>
#include <string_view>

#include <fmt/core.h>

#include "query/automaton_weight.h"
#include "query/fuzzy_term_query.h"
#include "query/term_set_query.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/utf8.h"
#include "sorbix/fst/builder.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/enable_scoring.h"
#include "termdict/levenshtein_builder.h"

namespace sorbix::query {

namespace detail {

// The bytes 61 FF give 62, since 62 is the first key past everything that begins with 61 FF. FF FF
// gives none, and so does an empty prefix.
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix) {
  std::vector<std::uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  // The loop left a last byte below 0xFF, so the increment cannot wrap to zero.
  ++end.back();
  return end;
}

}  // namespace detail

namespace {

// The view shares the given bytes and must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// UTF-8 lead bytes: every byte that is not a continuation byte.
std::size_t count_characters(std::string_view text) noexcept {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string FuzzyTermQuery::debug() const {
  return fmt::format("FuzzyTermQuery {{ term: {}, distance: {}, transposition_cost_one: {}, prefix: {} }}",
                     term_.debug(), distance_, transposition_cost_one_, prefix_);
}

// The scoring argument is unused because matches get a constant score. The distance and the length
// are checked before a DFA is built, as its cost grows with the text.
Result<std::unique_ptr<Weight>> FuzzyTermQuery::weight(const EnableScoring& /*scoring*/) const {
  constexpr unsigned kLimit = termdict::LevenshteinAutomatonBuilder::kMaxDistance + 1;
  if (distance_ >= kLimit) {
    return std::unexpected(SorbixError::invalid_argument(fmt::format(
        "Levenshtein distance of {} is not allowed. Choose a value less than {}", distance_, kLimit)));
  }
  const auto& builder = termdict::LevenshteinAutomatonBuilder::shared(distance_, transposition_cost_one_);
  // The DFA takes about 30 states of 1 KiB per character of the text: a
  // text from user input is bounded before any of them is built.
  const std::size_t characters = count_characters(as_text(term_.value_bytes()));
  // For a JSON term the path counts towards the limit too, since value_bytes holds it and the
  // automaton runs over it. The count needs no valid UTF-8, which is checked only further down.
  if (characters > kMaxFuzzyTextCharacters) {
    return std::unexpected(SorbixError::invalid_argument(
        fmt::format("The fuzzy term query text has {} characters. Choose a text of at most {} characters",
                    characters, kMaxFuzzyTextCharacters)));
  }
  const std::span<const std::uint8_t> value = term_.value_bytes();
  std::optional<std::vector<std::uint8_t>> json_path;
  switch (term_.typ()) {
    case schema::Type::Json: {
      // Only a known value type other than string is refused; a term without a value type goes on.
      const std::optional<schema::Type> value_type = term_.json_value_type();
      if (value_type && *value_type != schema::Type::Str) {
        return std::unexpected(SorbixError::invalid_argument(
            fmt::format("The fuzzy term query requires a string path type for a json term. Found {}",
                        schema::type_name(*value_type))));
      }
      if (!utf8::is_valid(value)) {
        return std::unexpected(
            SorbixError::invalid_argument("Failed to convert json term value bytes to utf8 string."));
      }
      // The dictionary keys of a JSON field hold the path: the automaton
      // runs over path, end of path, type code and text alike, and the
      // stream is held to the keys of that path.
      const auto end_of_path = std::find(value.begin(), value.end(), std::uint8_t{0});
      // The 0x00 is kept as part of the path: for the path "name" the stream covers keys from
      // "name" 00 up to, but not including, "name" 01. Without it, keys of the path "names" would
      // fall into the range as well. If there is no 0x00, the whole value becomes the bound.
      json_path.emplace(value.begin(), end_of_path == value.end() ? end_of_path : end_of_path + 1);
      break;
    }
    case schema::Type::Str:
      // A string term with invalid UTF-8 falls through to the same error as a term of another
      // type.
      if (utf8::is_valid(value)) break;
      [[fallthrough]];
    default: return std::unexpected(SorbixError::invalid_argument("The fuzzy term query requires a string term."));
  }
  termdict::LevenshteinAutomaton automaton(std::make_shared<const termdict::LevenshteinDfa>(
      prefix_ ? builder.build_prefix_dfa(as_text(value)) : builder.build_dfa(as_text(value))));
  // The DFA alone would also accept keys whose path differs within the distance. The path bytes
  // limit the stream to keys with exactly this path, so edits can only count after it.
  if (json_path) {
    return std::make_unique<AutomatonWeight<termdict::LevenshteinAutomaton>>(term_.field(), std::move(automaton),
                                                                             std::move(*json_path));
  }
  return std::make_unique<AutomatonWeight<termdict::LevenshteinAutomaton>>(term_.field(), std::move(automaton));
}

TermSetQuery::TermSetQuery(std::vector<schema::Term> terms) {
  for (schema::Term& term : terms) {
    SORBIX_ASSERT(term.serialized_term().size() >= 4, "a term of a term set has no field");
    // The map key is read from the term before push_back moves the term away.
    terms_map_[term.field()].push_back(std::move(term));
  }
  for (auto& [field, list] : terms_map_) {
    // std::unique removes only neighbouring duplicates, so the sort must come first: b, a, b
    // becomes a, b. The FST builder also needs its keys in ascending order.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::debug() const {
  std::string out = "TermSetQuery { terms_map: {";
  bool first_field = true;
  for (const auto& [field, list] : terms_map_) {
    out += fmt::format("{}Field({}): [", first_field ? "" : ", ", field.field_id());
    first_field = false;
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].debug();
    out += "]";
  }
  return out + "} }";
}

void TermSetQuery::query_terms(QueryTermVisitor visitor) const {
  for (const auto& [field, list] : terms_map_) {
    for (const schema::Term& term : list) visitor(term, false);
  }
}

Result<std::unique_ptr<Weight>> TermSetQuery::weight(const EnableScoring& scoring) const {
  const schema::Schema& schema = scoring.schema();
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights;
  weights.reserve(terms_map_.size());
  for (const auto& [field, list] : terms_map_) {
    const schema::FieldEntry& entry = schema.get_field_entry(field);
    // One field that is not indexed fails the whole query, even if the other fields could be
    // searched.
    if (!entry.is_indexed()) {
      return std::unexpected(SorbixError::schema_error(fmt::format("Field {} is not indexed.", debug_quote(entry.name()))));
    }
    fst::FstBuilder builder = fst::FstBuilder::memory();
    for (const schema::Term& term : list) {
      // The key leaves out the field, since each set is run against the dictionary of its own
      // field. The value 0 is a filler: only membership of the key matters.
      if (auto inserted = builder.insert(term.value_bytes(), 0); !inserted) {
        return std::unexpected(SorbixError(io::IoError(io::ErrorKind::Other, inserted.error().debug())));
      }
    }
    auto set = fst::Fst::from_bytes(builder.finish_into_vec());
    if (!set) return std::unexpected(SorbixError(io::IoError(io::ErrorKind::Other, set.error().debug())));
    weights.emplace_back(Occur::Should, std::make_unique<AutomatonWeight<fst::TermSetAutomaton>>(
                                            field, fst::TermSetAutomaton(std::move(*set))));
  }
  // A document matches when any one of the fields holds one of its terms. The NoScore combiner is
  // used whether or not scoring is enabled, and a set without terms gives a weight with no
  // clauses.
  return std::make_unique<BooleanWeight>(std::move(weights), false, CombinerKind::NoScore);
}

}  // namespace sorbix::query

