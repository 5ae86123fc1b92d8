#pragma once
// Explanation: the tree that tells how a score was formed. Children and
// context texts keep the order they were added in.

#include <optional>
#include <string>
#include <vector>

namespace sorbix::query {

class Explanation {
 public:
  Explanation(std::string description, float value) : description_(std::move(description)), value_(value) {}

  void add_detail(Explanation child);
  void add_const(std::string description, float value) { add_detail(Explanation(std::move(description), value)); }
  void add_context(std::string text);

  const std::string& description() const noexcept { return description_; }
  float value() const noexcept { return value_; }
  // Absent until the first child or text is added.
  const std::optional<std::vector<Explanation>>& details() const noexcept { return details_; }
  const std::optional<std::vector<std::string>>& context() const noexcept { return context_; }

 private:
  std::string description_;
  float value_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace sorbix::query
