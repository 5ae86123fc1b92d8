/*
 * Appends details and context lines to an explanation, creating each list on first use so that
 * plain nodes have none.
 */
#include "sorbix/query/explanation.h"

#include <utility>

namespace sorbix::query {

void Explanation::add_detail(Explanation child) {
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string text) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(text));
}

}  // namespace sorbix::query
