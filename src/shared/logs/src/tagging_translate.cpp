// Turns the tag tables' patterns into the two forms the matchers run.
//
// The tables are written in the usual regex syntax with Unicode meanings:
// "\w" is a Unicode word character, "\s" Unicode white space, "\b" the
// boundary between the two, "." anything but a line feed. Neither engine
// gives exactly that out of the box, so patterns are parsed into a small tree
// and written out again for each:
//
// * exact (PCRE2, UTF mode): \w and \s become the Unicode property classes,
//   and each \b becomes the one-sided look-around that its known neighbour
//   allows (before a letter, "no word character behind"), which keeps the
//   engine's first-character search usable. Alternatives of the form
//   "prefix.*suffix" are anchored to line starts with the prefix in an atomic
//   group: the first prefix on a line reaches every suffix a later one could,
//   so one attempt per line is enough and the search stays linear instead of
//   rescanning the line from every occurrence of the prefix.
//
// * prefilter (Hyperscan, bytes): ASCII classes widened with every byte from
//   0x80 up, so that whatever the exact form matches, the prefilter matches
//   too; on pure ASCII text both agree exactly, which lets the scan answer
//   alone for ASCII messages. Two non-ASCII characters fold to ASCII letters
//   under case-insensitive matching (U+212A KELVIN SIGN to k, U+017F LONG S
//   to s), so those letters also accept their UTF-8 bytes. A boundary beside
//   a letter uses Hyperscan's ASCII \b, which never misses a Unicode
//   boundary there; a boundary beside punctuation or white space at the edge
//   of the pattern consumes the neighbouring byte instead.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tagging_internal.h"

namespace threadseek::tagging_detail {
namespace {

[[noreturn]] void unsupported(std::string_view pattern, const char* what) {
  std::fprintf(stderr, "tag pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(), what);
  std::abort();
}

struct Node;
using Seq = std::vector<Node>;
using Alternatives = std::vector<Seq>;

struct Node {
  enum class Kind { literal, any, space, word, boundary, group };
  Kind kind;
  char ch = 0;                // literal
  Alternatives alternatives;  // group
  int min = 1;
  int max = 1;  // -1: unbounded

  bool once() const { return min == 1 && max == 1; }
};

Node make(Node::Kind kind, char ch = 0) {
  Node node{kind, ch, {}, 1, 1};
  return node;
}

class Parser {
 public:
  explicit Parser(std::string_view pattern) : pattern_(pattern) {}

  Alternatives parse() {
    Alternatives result = alternatives();
    if (pos_ != pattern_.size()) unsupported(pattern_, "unbalanced parenthesis");
    return result;
  }

 private:
  Alternatives alternatives() {
    Alternatives result{sequence()};
    while (pos_ < pattern_.size() && pattern_[pos_] == '|') {
      ++pos_;
      result.push_back(sequence());
    }
    return result;
  }

  Seq sequence() {
    Seq seq;
    while (pos_ < pattern_.size() && pattern_[pos_] != '|' && pattern_[pos_] != ')') {
      seq.push_back(atom());
      quantifier(seq.back());
    }
    return seq;
  }

  Node atom() {
    const char c = pattern_[pos_++];
    switch (c) {
      case '(': {
        if (pattern_.substr(pos_, 2) == "?:") pos_ += 2;
        Node group = make(Node::Kind::group);
        group.alternatives = alternatives();
        if (pos_ >= pattern_.size() || pattern_[pos_] != ')') unsupported(pattern_, "unclosed group");
        ++pos_;
        return group;
      }
      case '.':
        return make(Node::Kind::any);
      case '\\': {
        if (pos_ >= pattern_.size()) unsupported(pattern_, "trailing backslash");
        const char e = pattern_[pos_++];
        if (e == 'b') return make(Node::Kind::boundary);
        if (e == 'w') return make(Node::Kind::word);
        if (e == 's') return make(Node::Kind::space);
        if (e == 'n') return make(Node::Kind::literal, '\n');
        if (e > ' ' && e < 0x7f && !is_alnum(e)) return make(Node::Kind::literal, e);
        unsupported(pattern_, "unknown escape");
      }
      case '[': case ']': case '{': case '}': case '^': case '$': case '?': case '*': case '+':
        unsupported(pattern_, "unsupported syntax");
      default:
        if (c <= ' ' || c >= 0x7f) unsupported(pattern_, "literal outside printable ASCII");
        return make(Node::Kind::literal, c);
    }
  }

  void quantifier(Node& node) {
    if (pos_ >= pattern_.size()) return;
    const char q = pattern_[pos_];
    if (q != '?' && q != '*' && q != '+') return;
    if (node.kind == Node::Kind::boundary) unsupported(pattern_, "quantified boundary");
    ++pos_;
    node.min = q == '+' ? 1 : 0;
    node.max = q == '?' ? 1 : -1;
    if (pos_ < pattern_.size() && (pattern_[pos_] == '?' || pattern_[pos_] == '*' || pattern_[pos_] == '+')) {
      unsupported(pattern_, "lazy or repeated quantifier");
    }
  }

 public:
  static bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }

 private:
  std::string_view pattern_;
  std::size_t pos_ = 0;
};

bool is_ascii_word(char c) { return Parser::is_alnum(c) || c == '_'; }

// A boundary is zero-width, so "\b(a|b)" is "(\ba|\bb)": moving boundaries
// into the alternatives beside them puts each next to a literal whose kind
// of character is known.
void distribute_boundaries(Seq& seq) {
  for (Node& node : seq) {
    if (node.kind == Node::Kind::group) {
      for (Seq& alt : node.alternatives) distribute_boundaries(alt);
    }
  }
  for (std::size_t i = 0; i < seq.size(); ++i) {
    if (seq[i].kind != Node::Kind::boundary) continue;
    if (i + 1 < seq.size() && seq[i + 1].kind == Node::Kind::group && seq[i + 1].once()) {
      for (Seq& alt : seq[i + 1].alternatives) {
        alt.insert(alt.begin(), make(Node::Kind::boundary));
        distribute_boundaries(alt);
      }
      seq.erase(seq.begin() + static_cast<std::ptrdiff_t>(i));
      i = static_cast<std::size_t>(-1);  // rescan: the group moved left
    } else if (i > 0 && seq[i - 1].kind == Node::Kind::group && seq[i - 1].once()) {
      for (Seq& alt : seq[i - 1].alternatives) {
        alt.push_back(make(Node::Kind::boundary));
        distribute_boundaries(alt);
      }
      seq.erase(seq.begin() + static_cast<std::ptrdiff_t>(i));
      i = static_cast<std::size_t>(-1);
    }
  }
}

// A pattern that is one plain group is its alternatives.
Alternatives top_level(Alternatives alternatives) {
  Alternatives result;
  for (Seq& seq : alternatives) {
    if (seq.size() == 1 && seq[0].kind == Node::Kind::group && seq[0].once()) {
      for (Seq& inner : top_level(std::move(seq[0].alternatives))) result.push_back(std::move(inner));
    } else {
      result.push_back(std::move(seq));
    }
  }
  return result;
}

enum class CharKind { word, nonword, unknown };

CharKind combine(CharKind a, CharKind b) { return a == b ? a : CharKind::unknown; }

CharKind edge_kind(const Node* begin, const Node* end, bool first);

CharKind node_kind(const Node& node, bool first) {
  if (node.min == 0) return CharKind::unknown;
  switch (node.kind) {
    case Node::Kind::literal:
      // ASCII letters stay word characters under case folding.
      return is_ascii_word(node.ch) ? CharKind::word : CharKind::nonword;
    case Node::Kind::space:
      return CharKind::nonword;
    case Node::Kind::word:
      return CharKind::word;
    case Node::Kind::group: {
      std::optional<CharKind> kind;
      for (const Seq& alt : node.alternatives) {
        const CharKind k = edge_kind(alt.data(), alt.data() + alt.size(), first);
        kind = kind ? combine(*kind, k) : k;
      }
      return kind.value_or(CharKind::unknown);
    }
    default:
      return CharKind::unknown;
  }
}

// Kind of the first (or last) character that the nodes in [begin, end) match.
CharKind edge_kind(const Node* begin, const Node* end, bool first) {
  if (first) {
    for (const Node* n = begin; n != end; ++n) {
      if (n->kind != Node::Kind::boundary) return node_kind(*n, true);
    }
  } else {
    for (const Node* n = end; n != begin; --n) {
      if (n[-1].kind != Node::Kind::boundary) return node_kind(n[-1], false);
    }
  }
  return CharKind::unknown;
}

void append_quantifier(std::string& out, const Node& node) {
  if (node.min == 0 && node.max == 1) out += '?';
  else if (node.min == 0) out += '*';
  else if (node.max == -1) out += '+';
}

void append_hex_literal(std::string& out, char c, bool braces) {
  char buf[12];
  std::snprintf(buf, sizeof buf, braces ? "\\x{%02x}" : "\\x%02x", static_cast<unsigned char>(c));
  out += buf;
}

// ---- exact form (PCRE2) ----

constexpr std::string_view kUnicodeWord = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}])";

std::string exact_boundary(CharKind prev, CharKind next) {
  const std::string w(kUnicodeWord);
  if (next == CharKind::word) return "(?<!" + w + ")";
  if (next == CharKind::nonword) return "(?<=" + w + ")";
  if (prev == CharKind::word) return "(?!" + w + ")";
  if (prev == CharKind::nonword) return "(?=" + w + ")";
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

void emit_exact(std::string& out, const Node* begin, const Node* end);

void emit_exact_alternatives(std::string& out, const Alternatives& alternatives) {
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) out += '|';
    emit_exact(out, alternatives[i].data(), alternatives[i].data() + alternatives[i].size());
  }
}

void emit_exact(std::string& out, const Node* begin, const Node* end) {
  for (const Node* n = begin; n != end; ++n) {
    switch (n->kind) {
      case Node::Kind::boundary:
        out += exact_boundary(edge_kind(begin, n, false), edge_kind(n + 1, end, true));
        continue;
      case Node::Kind::literal:
        if (Parser::is_alnum(n->ch)) out += n->ch;
        else append_hex_literal(out, n->ch, true);
        break;
      case Node::Kind::any:
        out += R"([^\n])";
        break;
      case Node::Kind::space:
        out += R"(\p{White_Space})";
        break;
      case Node::Kind::word:
        out += kUnicodeWord;
        break;
      case Node::Kind::group:
        out += "(?:";
        emit_exact_alternatives(out, n->alternatives);
        out += ')';
        break;
    }
    append_quantifier(out, *n);
  }
}

// Index of the one ".*" in a "literals.*literals" alternative, or -1.
std::ptrdiff_t dot_star_split(const Seq& seq) {
  std::ptrdiff_t split = -1;
  for (std::size_t i = 0; i < seq.size(); ++i) {
    const Node& n = seq[i];
    if (n.kind == Node::Kind::any && n.min == 0 && n.max == -1 && split < 0) {
      split = static_cast<std::ptrdiff_t>(i);
    } else if (!(n.kind == Node::Kind::boundary || (n.kind == Node::Kind::literal && n.once() && n.ch != '\n'))) {
      return -1;
    }
  }
  if (split <= 0 || split + 1 == static_cast<std::ptrdiff_t>(seq.size())) return -1;
  return split;
}

std::string exact_pattern(const Alternatives& alternatives) {
  std::string out;
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) out += '|';
    const Seq& seq = alternatives[i];
    const Node* begin = seq.data();
    const Node* end = begin + seq.size();
    if (const std::ptrdiff_t split = dot_star_split(seq); split > 0) {
      out += R"((?<![^\n])(?>[^\n]*?)";
      emit_exact(out, begin, begin + split);
      out += R"()[^\n]*)";
      emit_exact(out, begin + split + 1, end);
    } else {
      emit_exact(out, begin, end);
    }
  }
  return out;
}

// ---- prefilter form (Hyperscan, bytes) ----

constexpr std::string_view kWordOrHigh = R"([A-Za-z0-9_\x80-\xff])";
constexpr std::string_view kSpaceOrHigh = R"([\t\n\x0b\f\r \x80-\xff])";

// UTF-8 of the one non-ASCII character that folds to `c`, if any.
std::string_view fold_partner(char c) {
  if (c == 'k' || c == 'K') return R"(\xe2\x84\xaa)";
  if (c == 's' || c == 'S') return R"(\xc5\xbf)";
  return {};
}

class PrefilterWriter {
 public:
  PrefilterWriter(std::string_view pattern, bool caseless) : pattern_(pattern), caseless_(caseless) {}

  std::string write(const Alternatives& alternatives) {
    std::string out;
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      if (i > 0) out += '|';
      emit_seq(out, alternatives[i], /*pattern_edges=*/true);
    }
    return out;
  }

 private:
  bool has_partner(const Node& n) const {
    return caseless_ && n.kind == Node::Kind::literal && !fold_partner(n.ch).empty();
  }
  bool plain_word_literal(const Node& n) const {
    return n.kind == Node::Kind::literal && n.min >= 1 && is_ascii_word(n.ch) && !has_partner(n);
  }

  void emit_seq(std::string& out, const Seq& seq, bool pattern_edges) {
    const std::size_t size = seq.size();
    // Boundaries beside a letter with a fold partner go inside that letter's
    // alternation, so that they apply to the ASCII letter only.
    std::vector<bool> fuse_before(size), fuse_after(size), fused(size);
    for (std::size_t i = 0; i < size; ++i) {
      if (seq[i].kind != Node::Kind::boundary) continue;
      const Node* next = i + 1 < size ? &seq[i + 1] : nullptr;
      const Node* prev = i > 0 ? &seq[i - 1] : nullptr;
      if ((next && plain_word_literal(*next)) || (prev && plain_word_literal(*prev))) continue;
      if (next && has_partner(*next) && next->once()) {
        fuse_before[i + 1] = fused[i] = true;
      } else if (prev && has_partner(*prev) && prev->once()) {
        fuse_after[i - 1] = fused[i] = true;
      }
    }
    const Node* begin = seq.data();
    const Node* end = begin + size;
    for (std::size_t i = 0; i < size; ++i) {
      const Node& n = seq[i];
      switch (n.kind) {
        case Node::Kind::boundary: {
          if (fused[i]) continue;
          const Node* next = i + 1 < size ? &seq[i + 1] : nullptr;
          const Node* prev = i > 0 ? &seq[i - 1] : nullptr;
          if ((next && plain_word_literal(*next)) || (prev && plain_word_literal(*prev))) {
            out += R"(\b)";
          } else if (pattern_edges && i == 0 && edge_kind(begin + 1, end, true) == CharKind::nonword) {
            out += kWordOrHigh;  // the character before must be a word character
          } else if (pattern_edges && i + 1 == size && edge_kind(begin, begin + i, false) == CharKind::nonword) {
            out += kWordOrHigh;  // the character after must be a word character
          } else {
            unsupported(pattern_, "boundary the prefilter cannot follow");
          }
          continue;
        }
        case Node::Kind::literal:
          if (has_partner(n)) {
            out += "(?:";
            if (fuse_before[i]) out += R"(\b)";
            out += n.ch;
            if (fuse_after[i]) out += R"(\b)";
            out += '|';
            out += fold_partner(n.ch);
            out += ')';
          } else if (Parser::is_alnum(n.ch)) {
            out += n.ch;
          } else {
            append_hex_literal(out, n.ch, false);
          }
          break;
        case Node::Kind::any:
          out += R"([^\n])";
          break;
        case Node::Kind::space:
          out += kSpaceOrHigh;
          break;
        case Node::Kind::word:
          out += kWordOrHigh;
          break;
        case Node::Kind::group:
          out += "(?:";
          for (std::size_t a = 0; a < n.alternatives.size(); ++a) {
            if (a > 0) out += '|';
            emit_seq(out, n.alternatives[a], /*pattern_edges=*/false);
          }
          out += ')';
          break;
      }
      append_quantifier(out, n);
    }
  }

  std::string_view pattern_;
  bool caseless_;
};

}  // namespace

TranslatedPattern translate_pattern(std::string_view pattern) {
  TranslatedPattern result;
  std::string_view body = pattern;
  if (body.starts_with("(?i)")) {
    result.caseless = true;
    body.remove_prefix(4);
  }
  Alternatives alternatives = Parser(body).parse();
  for (Seq& seq : alternatives) distribute_boundaries(seq);
  alternatives = top_level(std::move(alternatives));
  result.exact = exact_pattern(alternatives);
  result.prefilter = PrefilterWriter(pattern, result.caseless).write(alternatives);
  return result;
}

}  // namespace threadseek::tagging_detail
