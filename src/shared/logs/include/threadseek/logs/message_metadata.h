#pragma once
// The labels that tagging finds in one message's text.

#include <string>
#include <vector>

namespace threadseek {

struct MessageMetadata {
  // Each list holds every matching tag once; list order carries no meaning.
  std::vector<std::string> technologies;
  std::vector<std::string> tools_mentioned;
  std::vector<std::string> code_languages;
  bool has_code = false;   // the text holds a code fence line
  bool has_error = false;  // the text speaks of an error

  bool operator==(const MessageMetadata&) const = default;
};

}  // namespace threadseek
