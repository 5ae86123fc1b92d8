// The result block and the session view with terminal hyperlinks on
// (HYPERLINKS=1, decided once per process): project, session and log file
// become OSC 8 links around the same labels the plain texts show.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "threadseek/views/result_format.h"
#include "threadseek/views/session_view.h"

namespace threadseek {
namespace {

// Checks that hyperlinks wrap the labels of the result block and of the session view without
// changing them. The environment object sets HYPERLINKS and HOME before the first test runs, which
// matters because the hyperlink answer is kept for the life of the process. Both tests then
// compare the rendered text with sequences built by a small helper.
class Links : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("HYPERLINKS", "1", 1);
    ::setenv("HOME", "/home/tester", 1);
  }
};
// Registered during static initialisation, so it is in place before the tests start; GoogleTest
// owns and deletes the object.
const auto* const kLinks = ::testing::AddGlobalTestEnvironment(new Links);

std::string link(std::string_view target, std::string_view label) {
  return "\x1b]8;;file:///" + std::string(target) + "\x1b\\" + std::string(label) + "\x1b]8;;\x1b\\";
}

TEST(Hyperlinks, ResultHeadLinksProjectAndSession) {
  SearchHit hit;
  hit.uuid = "abcdef0123456789";
  hit.content = "hello";
  hit.project = "proj";
  hit.project_path = "/home/tester/code/proj";
  hit.session_id = "1a2b3c4d-0000";
  hit.timestamp = *sorbix::DateTime::parse_rfc3339("2026-03-04T05:06:07Z");
  const std::string text = format_search_result(SearchResult::from_hit(hit, 1), 0, DisplayOptions{});
  EXPECT_TRUE(text.starts_with("1. \U0001F4C1 " + link("/home/tester/code/proj", "~/code/proj") + " \U0001F5D2\uFE0F "))
      << text;
  // Only the end of the session link is compared, so its target stays open.
  EXPECT_NE(text.find("1a2b3c4d\x1b]8;;\x1b\\ (1 msgs)"), std::string::npos) << text;
}

TEST(Hyperlinks, SessionViewLinksTheLogFile) {
  ConversationMessage m;
  m.uuid = "u1";
  m.content = "hello";
  m.project = "proj";
  m.timestamp = *sorbix::DateTime::parse_rfc3339("2026-03-04T05:06:07Z");
  const std::vector<ConversationMessage> messages = {m};
  SessionViewOptions options;
  options.session_id = "sess";
  const std::string text =
      render_session_view(messages, std::filesystem::path("/logs/sess.jsonl"), options, DisplayOptions{0, true, true});
  EXPECT_NE(text.find(link("/logs/sess.jsonl", "sess")), std::string::npos) << text;
}

}  // namespace
}  // namespace threadseek
