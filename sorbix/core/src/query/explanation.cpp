#include "sorbix/query/explanation.h"

#include <fmt/format.h>

namespace sorbix::query {

void Explanation::add_detail(Explanation child) {
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string text) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(text));
}

void Explanation::append_text(std::string& out, int depth) const {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += fmt::format("{} {}\n", value_, description_);
  if (context_) {
    for (const auto& text : *context_) {
      out.append(static_cast<std::size_t>(depth) * 2 + 2, ' ');
      out += fmt::format("[{}]\n", text);
    }
  }
  if (details_) {
    for (const auto& child : *details_) child.append_text(out, depth + 1);
  }
}

std::string Explanation::to_text() const {
  std::string out;
  append_text(out, 0);
  return out;
}

}  // namespace sorbix::query
