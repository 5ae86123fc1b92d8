// The one engine query of a search request: the user's query text parsed
// over content, session id and project, with the project, session and date
// conditions as required clauses.

#include <optional>

#include "sorbix/common/unicode.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/query_parser.h"
#include "sorbix/query/range_query.h"
#include "sorbix/query/term_query.h"
#include "sorbix/schema/term.h"
#include "searcher_internal.h"

namespace threadseek {
namespace schema = sorbix::schema;
namespace squery = sorbix::query;

namespace index_internal {

// "/home/x/my-app/./" loses its slash, then ".", then the next slash, and gives "my-app". "/" and
// a path ending in ".." have no usable name and come back unchanged. The result is a view into
// `text`, so it must not outlive it.
std::string_view last_component(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      // Removing the "." shortens `rest`, so the loop ends; a lone "." becomes empty and returns
      // the whole text.
      rest.remove_suffix(last.size());
      continue;
    }
    if (last.empty() || last == "..") return text;
    return last;
  }
}

// "a--b" gives the terms "a", "" and "b", and an empty text gives one empty term, so there is at
// least one clause. Order and position are not part of the query; callers check the prefix on the
// stored text.
std::unique_ptr<squery::Query> dashed_pieces_query(schema::Field field, std::string_view text) {
  std::vector<std::unique_ptr<squery::Query>> clauses;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view piece = text.substr(start, dash == std::string_view::npos ? text.npos : dash - start);
    clauses.push_back(std::make_unique<squery::TermQuery>(schema::Term::from_field_text(field, piece),
                                                          schema::IndexRecordOption::Basic));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return std::make_unique<squery::BooleanQuery>(squery::BooleanQuery::intersection(std::move(clauses)));
}

}  // namespace index_internal

using namespace index_internal;

namespace {

// The text split at every character that is not alphanumeric, empty pieces
// dropped, each piece lower-cased.
std::vector<std::string> alphanumeric_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = sorbix::unicode::decode_utf8(text, pos);
    if (sorbix::unicode::is_alphanumeric(c)) {
      // The bytes are gathered unchanged and lower-cased as a whole piece later. "My_App-2" gives
      // "my", "app" and "2".
      current.append(text.substr(start, pos - start));
    } else if (!current.empty()) {
      pieces.push_back(sorbix::unicode::to_lowercase(current));
      current.clear();
    }
  }
  // A text that ends in an alphanumeric character has no separator to close its last piece, so it
  // is added here.
  if (!current.empty()) pieces.push_back(sorbix::unicode::to_lowercase(current));
  return pieces;
}

// The timestamp condition: both ends included, a missing end open. The engine
// compares dates at whole seconds.
std::unique_ptr<squery::Query> timestamp_range_query(const std::optional<sorbix::DateTime>& after,
                                                     const std::optional<sorbix::DateTime>& before) {
  using DateBound = squery::Bound<sorbix::DateTime>;
  // Because the comparison is by whole seconds, a bound of 10:00:05.700 also lets in a message of
  // 10:00:05.200.
  return std::make_unique<squery::RangeQuery>(squery::RangeQuery::new_date(
      "timestamp", after ? DateBound::included(*after) : DateBound::unbounded(),
      before ? DateBound::included(*before) : DateBound::unbounded()));
}

}  // namespace

// Every clause is a Must, so a document has to meet the user's text and each condition that is
// set. The project and session clauses are wider than the request, and collect_hits narrows them
// on the stored text.
Result<squery::BooleanQuery> ConversationSearcher::Impl::search_query(const sorbix::search::Searcher& searcher,
                                                                     const SearchOptions& options) const {
  const IndexFields& f = fields;
  squery::QueryParser parser(searcher.schema(), {f.content, f.session_id, f.project}, index.tokenizers());
  // A text that does not parse ends the search with the parser's own message.
  auto parsed = parser.parse_query(options.query);
  if (!parsed) return fail(parsed.error().display());

  std::vector<squery::BooleanQuery::Clause> clauses;
  clauses.emplace_back(squery::Occur::Must, std::move(*parsed));
  if (options.project) {
    std::vector<std::unique_ptr<squery::Query>> pieces;
    // Just the last component is used, so "/home/x/my-app" and "my-app" ask for the same terms.
    // They are lower-cased here because a term query built directly does not go through the query
    // parser.
    for (const std::string& piece : alphanumeric_pieces(last_component(*options.project))) {
      pieces.push_back(std::make_unique<squery::TermQuery>(schema::Term::from_field_text(f.project, piece),
                                                           schema::IndexRecordOption::Basic));
    }
    clauses.emplace_back(squery::Occur::Must,
                         std::make_unique<squery::BooleanQuery>(squery::BooleanQuery::intersection(std::move(pieces))));
  }
  if (options.session) clauses.emplace_back(squery::Occur::Must, dashed_pieces_query(f.session_id, *options.session));
  // One end is enough to add the clause; with neither set, no condition on the timestamp is made.
  if (options.after || options.before) {
    clauses.emplace_back(squery::Occur::Must, timestamp_range_query(options.after, options.before));
  }
  return squery::BooleanQuery(std::move(clauses));
}

}  // namespace threadseek
