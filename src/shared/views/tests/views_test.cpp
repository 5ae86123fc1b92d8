// The result block and the session view as a reader sees them, with terminal
// links off (HYPERLINKS=0) so the texts are plain.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "threadseek/views/result_format.h"
#include "threadseek/views/session_view.h"

namespace threadseek {
namespace {

// Checks the plain text of search results and session pages, from single helpers up to whole
// rendered blocks. The environment turns hyperlinks off and fixes HOME before the first test, so
// paths shorten to "~" the same way on each machine. Small builders make hits and messages with
// fixed times and paths, and the tests compare the rendered text or count its lines. A model
// comparison also checks that a shortened message shows the same as the whole one.
class PlainLinks : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("HYPERLINKS", "0", 1);
    ::setenv("HOME", "/home/tester", 1);
  }
};
const auto* const kPlainLinks = ::testing::AddGlobalTestEnvironment(new PlainLinks);

// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
sorbix::DateTime at(const char* text) { return *sorbix::DateTime::parse_rfc3339(text); }

TEST(MessageDisplayText, ContentFilter) {
  struct Case {
    const char* content;
    bool thinking;
    bool tools;
    bool shown;
  };
  // Only a label at the very start can hide a message: "plain [Bash]" and "[unclosed" are shown
  // with both flags off. "[Tool result: ok]", "[result]" and "[note]" are shown as well, while
  // "[Édit]" and "[a:b]" are hidden, so neither an accented letter nor a colon stops a label from
  // counting as a tool.
  const Case cases[] = {
      {"[thinking] hmm", false, false, false}, {"[thinking] hmm", true, false, true},
      {"[Bash] ls", false, false, false},      {"[Bash] ls", false, true, true},
      {"[tool_use] x", false, false, false},   {"[Tool result: ok] fine", false, false, true},
      {"[result] done", false, false, true},   {"[note] text", false, false, true},
      {"[unclosed", false, false, true},       {"", false, false, true},
      {"plain [Bash]", false, false, true},    {"[Édit] é", false, false, false},
      {"[a:b] x", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The leading 0 turns truncation off, so a shown text must come back unchanged.
    DisplayOptions options{0, c.thinking, c.tools};
    auto text = message_display_text(c.content, options);
    EXPECT_EQ(text.has_value(), c.shown);
    if (text) {
      EXPECT_EQ(*text, c.content);
    }
  }
}

// What a search carries of a long message (shown_content_bytes, then "…")
// shows exactly as the whole message does, for every truncation length and
// content filter: a model comparison over awkward contents (white-space
// runs, several-byte characters, a tool label far away).
TEST(ShownContentBytes, TheCarriedStartShowsAsTheWhole) {
  const std::string contents[] = {
      "",
      "short",
      "exactly ten",
      std::string(50, ' ') + "a" + std::string(50, '\n') + "b c d e f g h i j",
      "\u00e9\u00e9\u00e9 \u4e2d\u6587  \t\u00e9t\u00e9 \U0001F600\U0001F600 word word word",
      "[Bash" + std::string(40, 'x') + "] ls -la and more words after the label",
      "[note with spaces" + std::string(40, 'y') + "] shown text",
      "[thinking] a long thought that goes on and on",
      "[unclosed label and a long text with no closing bracket at all",
      "\u2028\u3000lead\u00a0ing white space of other kinds \u0085 x",
  };
  for (const std::string& content : contents) {
    // The length in bytes is at least the length in characters, so the loop runs from no
    // truncation, through each possible cut, to limits beyond the end of the text.
    for (std::uint64_t truncate = 0; truncate <= content.size() + 2; ++truncate) {
      SCOPED_TRACE(testing::Message() << '"' << content << "\" truncate " << truncate);
      const std::size_t cut = shown_content_bytes(content, truncate);
      ASSERT_LE(cut, content.size());
      // With truncation off the whole content is needed, so nothing may be cut.
      if (truncate == 0) {
        EXPECT_EQ(cut, content.size());
      }
      std::string carried = content.substr(0, cut);
      // Added only after a real cut. It stands for the missing rest, so that truncating the
      // carried text still finds that there was more.
      if (cut < content.size()) carried += "\u2026";
      EXPECT_EQ(one_line_text(carried, truncate), one_line_text(content, truncate));
      for (const bool flag : {false, true}) {
        const DisplayOptions options{truncate, flag, flag};
        // The filter decides by the label, so the cut must not change the answer even when the
        // closing bracket lies beyond the truncation length, as with the long "[Bash" label.
        EXPECT_EQ(message_display_text(carried, options).has_value(),
                  message_display_text(content, options).has_value());
      }
    }
  }
  // A long message is cut just past what is shown.
  const std::string words(1 << 20, 'w');
  // One character more than the limit is kept: with 300 alone, nothing would show that the text
  // had gone on.
  EXPECT_EQ(shown_content_bytes(words, 300), 301u);
}

TEST(ShortId, CutsAtACharacterStart) {
  EXPECT_EQ(short_id("1a2b3c4d-5e6f"), "1a2b3c4d");
  EXPECT_EQ(short_id("abc"), "abc");
  // The "é" takes bytes 7 and 8 counted from zero, so a cut after eight bytes would split it; the
  // id falls back to seven.
  EXPECT_EQ(short_id("abcdefg\u00e9x"), "abcdefg");  // byte 8 inside "é"
}

// Each hit has the same project, session and time, so tests differ only in what they pass. The
// milliseconds in the time must not appear in the head line.
SearchHit hit_at(std::string uuid, std::string content, MessageType type = MessageType::User) {
  SearchHit hit;
  hit.uuid = std::move(uuid);
  hit.content = std::move(content);
  hit.project = "proj";
  hit.project_path = "/home/tester/code/proj";
  hit.session_id = "1a2b3c4d-0000-1111-2222-333344445555";
  hit.timestamp = at("2026-03-04T05:06:07.123Z");
  hit.message_type = type;
  return hit;
}

TEST(FormatSearchResult, HeadTagsAndMarkedContext) {
  SearchResult result;
  result.hit = hit_at("abcdef0123456789", "the hit\nline two");
  // One more technology and one more language than the tag line shows: the expected text keeps a,
  // b, c and x, y, drops d and z, and puts "error" last.
  result.hit.technologies = {"a", "b", "c", "d"};
  result.hit.code_languages = {"x", "y", "z"};
  result.hit.has_error = true;
  // The copy of the hit is taken after its tags are set. The third entry is a tool message, which
  // the default options hide, so the expected block ends with the hit.
  result.context = {hit_at("p", "before", MessageType::Assistant), result.hit, hit_at("t", "[Bash] ls")};
  // The marked line is chosen by this position in the context, so it must point at the copy of the
  // hit.
  result.hit_index = 1;
  result.session_total = 12;
  std::string text = format_search_result(result, 0, DisplayOptions{});
  EXPECT_EQ(text,
            "1. \U0001F4C1 ~/code/proj \U0001F5D2\uFE0F 1a2b3c4d (12 msgs) \U0001F4AC abcdef01 \U0001F4C5 "
            "2026-03-04 05:06\n"
            "\U0001F39F\uFE0Fa,b,c,x,y,error\n"
            "   AI: before\n"
            "\u00BB  User: the hit line two\n");
}

TEST(FormatSearchResult, NoTagsAndTruncation) {
  SearchResult result = SearchResult::from_hit(hit_at("u", std::string(1000, 'w')), 3);
  std::string text = format_search_result(result, 4, DisplayOptions{300, false, false});
  // Everything after the head line is compared, which also proves that a result without tags
  // leaves no empty tag line.
  auto lines_start = text.find('\n') + 1;
  EXPECT_TRUE(text.starts_with("5. "));
  // The ellipsis counts towards the limit: 299 letters and the ellipsis make 300 characters. The
  // index 4 is shown as "5." because numbering starts at one.
  EXPECT_EQ(text.substr(lines_start), "\u00BB  User: " + std::string(299, 'w') + "\u2026\n");
  // A hidden hit line leaves no mark at all.
  SearchResult hidden = SearchResult::from_hit(hit_at("u", "[thinking] x"), 1);
  EXPECT_EQ(format_search_result(hidden, 0, DisplayOptions{}).find("\u00BB"), std::string::npos);
}

ConversationMessage msg(std::string uuid, std::uint64_t seq, const char* time, std::string content = "hello",
                        MessageType type = MessageType::User) {
  ConversationMessage m;
  m.uuid = std::move(uuid);
  m.sequence_num = seq;
  m.timestamp = at(time);
  m.content = std::move(content);
  m.message_type = type;
  m.project = "proj";
  m.cwd = "/home/tester/proj";
  return m;
}

// Message k has uuid "uk" and sequence number k, so expected offsets can be read from the names.
// The times are all equal, so the order rests on the sequence.
std::vector<ConversationMessage> numbered(std::size_t n) {
  std::vector<ConversationMessage> out;
  for (std::size_t k = 0; k < n; ++k) {
    out.push_back(msg("u" + std::to_string(k), k, "2026-01-02T03:04:05Z", "m" + std::to_string(k)));
  }
  return out;
}

// Counts the user label after the time, so messages of other types would be missed; the numbered
// sessions hold user messages only.
std::size_t message_lines(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t pos = text.find("] User: "); pos != std::string::npos; pos = text.find("] User: ", pos + 1)) ++count;
  return count;
}

TEST(SessionView, PagesAndCentredWindows) {
  const DisplayOptions all{0, true, true};
  struct Case {
    const char* name;
    std::size_t messages;
    std::optional<std::string> center;
    std::uint64_t before, after, offset, limit;
    const char* counts;
    std::size_t lines;
    // The offset at which the next page starts, or nothing when the page reaches the end of the
    // session.
    std::optional<std::uint64_t> more;
    bool warning;
  };
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // With a centre, before and after set the window: "u2" with 10 before and 0 after shows u0 to
  // u2, so 3 messages and more from offset 3. An empty centre matches the first message. A missing
  // centre falls back to offset and limit with a warning: 25 messages from offset 20 leave 5. A
  // limit of 0 means no limit, and the huge values must stop at the end, not wrap around.
  const std::vector<Case> cases = {
      {"missing centre", 25, "zz", 0, 0, 20, 10, "(5/25 msgs)", 5, std::nullopt, true},
      {"offset past end", 25, std::nullopt, 0, 0, 30, 10, "(0/25 msgs)", 0, std::nullopt, false},
      {"limit 0", 10, std::nullopt, 0, 0, 3, 0, "(7/10 msgs)", 7, std::nullopt, false},
      {"first page", 10, std::nullopt, 0, 0, 0, 5, "(5/10 msgs)", 5, 5, false},
      {"empty centre", 10, "", 0, 2, 0, 0, "(3/10 msgs)", 3, 3, false},
      {"centre near start", 10, "u2", 10, 0, 0, 0, "(3/10 msgs)", 3, 3, false},
      {"centre near end", 10, "u8", 0, 10, 0, 0, "(2/10 msgs)", 2, std::nullopt, false},
      {"huge after", 10, "u1", 0, huge, 0, 0, "(9/10 msgs)", 9, std::nullopt, false},
      {"huge limit", 10, std::nullopt, 0, 0, 4, huge, "(6/10 msgs)", 6, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionViewOptions options{"sess", c.center, c.before, c.after, c.offset, c.limit, 0};
    std::string text = render_session_view(numbered(c.messages), std::nullopt, options, all);
    EXPECT_NE(text.find(c.counts), std::string::npos) << text;
    EXPECT_EQ(message_lines(text), c.lines) << text;
    EXPECT_EQ(text.starts_with("warning: message zz not found, showing from the start\n"), c.warning);
    if (c.more) {
      // The hint has to be the last line of the text.
      EXPECT_TRUE(text.ends_with("\n+more: offset=" + std::to_string(*c.more) + "\n")) << text;
    } else {
      EXPECT_EQ(text.find("+more"), std::string::npos) << text;
    }
  }
}

TEST(SessionView, WholeTextOfASmallSession) {
  // Stored out of order, with a system message and a warm-up among them, so only a1 and c3 count
  // and the total is 2. The time range starts at 03:04, since the hidden message at 03:00 does not
  // widen it.
  std::vector<ConversationMessage> messages = {
      msg("c3", 3, "2026-01-02T04:10:00Z", "third\n  line"),
      msg("a1", 1, "2026-01-02T03:04:05Z", "first"),
      msg("s0", 0, "2026-01-02T03:00:00Z", "system", MessageType::System),
      msg("b2", 2, "2026-01-02T03:30:00Z", "Warmup"),
  };
  messages[0].technologies = {"kubernetes", "docker"};
  messages[2].technologies = {"docker", "aws"};  // tags of hidden messages count too
  // Set on a message outside the window shown, yet "code" is expected in the tags: they describe
  // the whole session, sorted and without duplicates.
  messages[1].has_code = true;
  // The centre "c" is only the start of "c3", so a prefix is enough to find a message. With 0
  // before and after, that message alone is shown, and it is marked.
  SessionViewOptions options{"sess", "c", 0, 0, 0, 0, 0};
  std::string text = render_session_view(messages, std::nullopt, options, DisplayOptions{0, true, true});
  EXPECT_EQ(text,
            "\U0001F4C1 ~/proj \U0001F5D2\uFE0F sess (1/2 msgs) \u23F1\uFE0F 2026-01-02 03:04 - 04:10"
            " (from index, content may be truncated)\n"
            "tags: aws,docker,kubernetes code\n"
            "\n"
            "\u00BB [04:10:00] User: third line\n");

  std::vector<ConversationMessage> hidden = {msg("s", 0, "2026-01-02T03:00:00Z", "x", MessageType::System),
                                             msg("w", 1, "2026-01-02T03:00:00Z", " Warmup\n")};
  // With nothing to display the text is this one line, with no head and no warning about the
  // centre "c", which matches nothing here.
  EXPECT_EQ(render_session_view(hidden, std::nullopt, options, DisplayOptions{}),
            "No displayable messages for session sess\n");
}

TEST(SessionView, DisplayOrderIsStableBySequence) {
  std::vector<ConversationMessage> messages = {msg("x", 3, "2026-01-02T03:00:03Z"), msg("y", 1, "2026-01-02T03:00:01Z"),
                                               msg("z", 1, "2026-01-02T03:00:02Z")};
  // The message stored first has the highest number and must come last, while y and z share number
  // 1 and keep their stored order.
  auto shown = collect_displayable_messages(messages);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].uuid, "y");
  EXPECT_EQ(shown[1].uuid, "z");
  EXPECT_EQ(shown[2].uuid, "x");
  // The final 1 is the truncation length. Since the ellipsis counts towards it, nothing of "hello"
  // is left beside it.
  SessionViewOptions options{"sess", std::nullopt, 0, 0, 0, 0, 1};
  std::string text = render_session_view(messages, std::filesystem::path("/logs/sess.jsonl"), options, DisplayOptions{});
  EXPECT_NE(text.find("] User: \u2026\n"), std::string::npos);  // truncate 1
  // Given a log file, the view must not add the note that content comes from the index.
  EXPECT_EQ(text.find("from index"), std::string::npos);
}

}  // namespace
}  // namespace threadseek
