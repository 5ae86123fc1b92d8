// Field term dictionaries: building, opening, lookups and term streams,
// compared with a std::map model; the trailer checks and damaged bytes.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "sorbix/common/binary.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/common/write.h"
#include "sorbix/fst/union.h"
#include "sorbix/termdict/term_dictionary.h"
#include "termdict/levenshtein_automaton.h"

namespace {

using sorbix::FileSlice;
using sorbix::fst::as_bytes;
using sorbix::io::ErrorKind;
using sorbix::termdict::LevenshteinAutomaton;
using sorbix::termdict::LevenshteinDfa;
using sorbix::termdict::TermDictionary;
using sorbix::termdict::TermDictionaryBuilder;
using sorbix::termdict::TermInfo;
using Bytes = std::vector<std::uint8_t>;
using Model = std::map<std::string, TermInfo>;

// Walks the set in key order and starts each range where the previous one ended, because the term
// info store refuses gaps and overlaps. Postings ranges are at least one long, while a positions
// range may be empty.
Model make_model(const std::set<std::string>& terms, std::mt19937_64& rng) {
  Model m;
  std::uint64_t p = 0, q = 0;
  for (const auto& t : terms) {
    TermInfo info;
    info.doc_freq = static_cast<std::uint32_t>(1 + rng() % 50);
    info.postings_range = {p, p + 1 + rng() % 200};
    info.positions_range = {q, q + rng() % 300};
    p = info.postings_range.end;
    q = info.positions_range.end;
    m[t] = info;
  }
  return m;
}

// The map yields its keys in ascending order, which the builder requires, and each key is followed
// by its value. The checks are EXPECT rather than ASSERT because ASSERT can only be used in a
// function returning void.
Bytes build(const Model& m) {
  sorbix::io::VecWriter out;
  auto b = TermDictionaryBuilder::create(out);
  EXPECT_TRUE(b.has_value());
  for (const auto& [k, v] : m) {
    EXPECT_TRUE(b->insert_key(k).has_value());
    EXPECT_TRUE(b->insert_value(v).has_value());
  }
  EXPECT_TRUE(b->finish().has_value());
  return out.take();
}

TermDictionary open_dict(const Bytes& bytes) {
  // The slice gets its own copy of the bytes, so the dictionary does not depend on the caller's
  // buffer staying alive.
  auto d = TermDictionary::open(FileSlice::from_vec(Bytes(bytes.begin(), bytes.end())));
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return std::move(*d);
}

// One stream entry. The defaulted comparison covers key, ordinal and info together, so comparing
// two vectors of these checks the order, the ordinals and the values of a stream at once.
struct Term {
  std::string key;
  std::uint64_t ord;
  TermInfo info;
  friend bool operator==(const Term&, const Term&) = default;
};

// Every term a stream yields from where it stands.
template <sorbix::fst::Automaton A>
std::vector<Term> collect(sorbix::termdict::TermStreamer<A>&& s) {
  std::vector<Term> out;
  while (true) {
    auto r = s.advance();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // An error ends the loop as well as the end of the stream does. The failure is already
    // recorded above, and stopping here keeps a broken stream from being read further.
    if (!r || !*r) break;
    out.push_back({std::string(s.key().begin(), s.key().end()), s.term_ord(), s.value()});
  }
  return out;
}

// The same for a stream just made by a builder.
template <sorbix::fst::Automaton A>
std::vector<Term> collect(sorbix::io::Result<sorbix::termdict::TermStreamer<A>>&& made) {
  EXPECT_TRUE(made.has_value()) << made.error().message();
  // Without this return a refused stream would be dereferenced below, since EXPECT records the
  // failure and carries on.
  if (!made) return {};
  return collect(std::move(*made));
}

// A term's ordinal is its position in key order, which is the order the map iterates in.
std::vector<Term> model_terms(const Model& m) {
  std::vector<Term> out;
  std::uint64_t ord = 0;
  for (const auto& [k, v] : m) out.push_back({k, ord++, v});
  return out;
}

std::string random_term(std::mt19937_64& rng) {
  // The bytes 0x01 and 0xff lie at either end of the letters. std::string compares characters as
  // unsigned, so the model places 0xff after z, in plain byte order. Lengths run from 0 to 6, so
  // the empty term occurs too, and short words make repeats and successful probes likely.
  static const std::string letters = "abcdez\x01\xff";
  std::string t(rng() % 7, ' ');
  for (auto& c : t) c = letters[rng() % letters.size()];
  return t;
}

// A DFA accepting exactly `terms` (a trie), with dead state 0; the shape of
// what the fuzzy query hands over.
std::shared_ptr<const LevenshteinDfa> trie_dfa(const std::set<std::string>& terms) {
  // One row of 256 targets per state. Row 0 is the dead state and leads back to itself on every
  // byte; row 1 is where each term's walk begins. For the single term "ab", state 1 goes to 2 on
  // 'a', 2 goes to 3 on 'b', and 3 is the accepting state.
  std::vector<std::uint32_t> trans(2 * 256, 0);
  std::vector<LevenshteinDfa::Distance> dist(2);
  for (const auto& t : terms) {
    std::uint32_t s = 1;
    for (const char c : t) {
      const auto b = static_cast<std::uint8_t>(c);
      // A target of 0 means no child exists yet, as well as dead. The new state's number is the
      // size of dist before it grows, and the table is then resized so that the new row exists
      // before the walk steps into it.
      if (trans[s * 256 + b] == 0) {
        trans[s * 256 + b] = static_cast<std::uint32_t>(dist.size());
        dist.emplace_back();
        trans.resize(dist.size() * 256, 0);
      }
      s = trans[s * 256 + b];
    }
    // The empty term takes no step through the loop and marks state 1 itself, so the DFA then
    // accepts before reading any byte.
    dist[s] = {true, 0};
  }
  return std::make_shared<const LevenshteinDfa>(1, std::move(trans), std::move(dist));
}

// Each round builds a dictionary from up to 699 random draws, fewer after duplicates collapse, and
// compares lookups, full streams, bounded ranges and automaton searches with the sorted model.
TEST(TermDictionary, ModelComparison) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 25; ++round) {
    std::set<std::string> terms;
    const std::size_t n = rng() % 700;
    for (std::size_t i = 0; i < n; ++i) terms.insert(random_term(rng));
    const Model m = make_model(terms, rng);
    const TermDictionary d = open_dict(build(m));
    ASSERT_EQ(d.num_terms(), m.size());
    const auto all = model_terms(m);

    for (const auto& t : all) {
      ASSERT_EQ(*d.term_ord(t.key), std::optional<std::uint64_t>(t.ord));
      ASSERT_EQ(*d.get(t.key), std::optional<TermInfo>(t.info));
      ASSERT_EQ(*d.term_info_from_ord(t.ord), t.info);
    }
    for (int i = 0; i < 50; ++i) {
      const std::string probe = random_term(rng);
      // A probe may or may not be a term. Dereferencing the outer result demands that a missing
      // key is reported as an empty optional and not as an error.
      ASSERT_EQ(d.get(probe)->has_value(), m.count(probe) == 1);
    }
    ASSERT_EQ(collect(d.stream()), all);
    ASSERT_EQ(collect(d.range().into_stream()), all);

    for (int i = 0; i < 10; ++i) {
      const std::string lo = random_term(rng), hi = random_term(rng);
      // Bit 0 picks ge over gt and bit 1 picks le over lt, so a value of 2 means above lo and up
      // to hi inclusive. The two bounds are drawn independently, so lo may be greater than hi, and
      // the expected list is then empty.
      const int kinds = static_cast<int>(rng() % 4);
      auto b = d.range();
      if (kinds & 1) b.ge(as_bytes(lo)); else b.gt(as_bytes(lo));
      if (kinds & 2) b.le(as_bytes(hi)); else b.lt(as_bytes(hi));
      std::vector<Term> want;
      for (const auto& t : all) {
        const bool above = (kinds & 1) ? t.key >= lo : t.key > lo;
        const bool below = (kinds & 2) ? t.key <= hi : t.key < hi;
        if (above && below) want.push_back(t);
      }
      ASSERT_EQ(collect(b.into_stream()), want);
    }

    // The query mixes random words, which may be absent from the dictionary, with about a fifth of
    // its terms. The search must return just the intersection, in dictionary order and with the
    // dictionary's ordinals.
    std::set<std::string> query;
    for (int i = 0; i < 10; ++i) query.insert(random_term(rng));
    for (const auto& t : all) {
      if (rng() % 5 == 0) query.insert(t.key);
    }
    std::vector<Term> want;
    for (const auto& t : all) {
      if (query.count(t.key)) want.push_back(t);
    }
    auto set_fst = sorbix::fst::FstBuilder::memory();
    // The set hands over its keys ascending and without duplicates, as the FST builder needs. The
    // output is 0 throughout because only membership matters here.
    for (const auto& q : query) ASSERT_TRUE(set_fst.insert(q, 0).has_value());
    const sorbix::fst::TermSetAutomaton set(*sorbix::fst::Fst::from_bytes(set_fst.finish_into_vec()));
    ASSERT_EQ(collect(d.search(set).into_stream()), want);
    // The same query as a DFA must select the same terms as the set automaton, so both are held
    // against one expected list.
    const LevenshteinAutomaton lev(trie_dfa(query));
    ASSERT_EQ(collect(d.search(lev).into_stream()), want);
  }
}

TEST(TermDictionary, StreamEdges) {
  std::mt19937_64 rng(1);
  // In key order the ordinals are a 0, ab 1, abc 2, b 3, and the 150-byte key 4. Since "ab" is
  // both a term and a prefix of "abc", bounds at "ab" show whether a stream separates a key from
  // its extensions.
  const Model m = make_model({"a", "ab", "abc", "b", std::string(150, 'q')}, rng);
  const TermDictionary d = open_dict(build(m));
  auto names = [](const std::vector<Term>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.key);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(collect(d.range().ge(as_bytes("ab")).into_stream())), (V{"ab", "abc", "b", std::string(150, 'q')}));
  EXPECT_EQ(names(collect(d.range().gt(as_bytes("ab")).into_stream())), (V{"abc", "b", std::string(150, 'q')}));
  EXPECT_EQ(names(collect(d.range().le(as_bytes("ab")).into_stream())), (V{"a", "ab"}));
  EXPECT_EQ(names(collect(d.range().lt(as_bytes("ab")).into_stream())), (V{"a"}));
  // A lower bound above the upper one is no error; the stream is simply empty.
  EXPECT_EQ(names(collect(d.range().ge(as_bytes("b")).le(as_bytes("a")).into_stream())), V{});

  // After the end the last term stays current.
  auto made = d.range().le(as_bytes("ab")).into_stream();
  ASSERT_TRUE(made.has_value());
  auto& s = *made;
  ASSERT_TRUE(*s.advance());
  ASSERT_TRUE(*s.advance());
  ASSERT_FALSE(*s.advance());
  // Advancing again past the end must keep answering false and leave the current term alone, which
  // the next three checks rely on.
  ASSERT_FALSE(*s.advance());
  EXPECT_EQ(std::string(s.key().begin(), s.key().end()), "ab");
  EXPECT_EQ(s.term_ord(), 1u);
  EXPECT_EQ(s.value(), m.at("ab"));

  // A dead DFA prunes everything; a DFA whose start is exact matches "".
  const LevenshteinAutomaton dead(trie_dfa({}));
  EXPECT_TRUE(collect(d.search(dead).into_stream()).empty());
}

// Merging term dictionaries walks their FSTs in step: a key present in several comes out once,
// with one output for each dictionary holding it. Here "y" carries ordinal 1 from both a and b,
// while "z" carries ordinal 2 from b alone.
TEST(TermDictionary, MergerUnion) {
  std::mt19937_64 rng(8);
  const TermDictionary a = open_dict(build(make_model({"x", "y"}, rng)));
  const TermDictionary b = open_dict(build(make_model({"w", "y", "z"}, rng)));
  std::vector<std::unique_ptr<sorbix::fst::Streamer>> streams;
  for (const TermDictionary* d : {&a, &b}) {
    // The union needs only keys and ordinals, so the FST stream is taken out of the term stream
    // and the term infos are left aside.
    streams.push_back(std::make_unique<sorbix::fst::FstStream<sorbix::fst::AcceptAll>>(
        d->stream().into_fst_stream()));
  }
  sorbix::fst::FstUnion u(std::move(streams));
  std::vector<std::string> keys;
  while (true) {
    auto e = u.next();
    ASSERT_TRUE(e.has_value());
    if (!e->has_value()) break;
    // The key is copied out before the next call to the union, so the collected list does not
    // depend on how long the entry's bytes stay valid.
    keys.emplace_back((*e)->key.begin(), (*e)->key.end());
    for (const auto& io : (*e)->outputs) {
      // The index is the stream's position in the vector given to the union, so 0 stands for a and
      // 1 for b.
      const TermDictionary& d = io.index == 0 ? a : b;
      EXPECT_EQ(*d.term_ord(keys.back()), std::optional<std::uint64_t>(io.output));
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"w", "x", "y", "z"}));
}

TEST(TermDictionary, EmptyDictionaries) {
  const Bytes built = build({});
  // The 67 bytes are a 35-byte FST without keys, the 16-byte header of an empty store and the
  // 16-byte trailer. The trailer holds the store length in 8 bytes, then the FST version and the
  // dictionary type in 4 each.
  EXPECT_EQ(built.size(), 67u);
  EXPECT_EQ(TermDictionary::empty_bytes().size(), 63u);
  // The shared bytes are the built ones without the type word.
  EXPECT_EQ(Bytes(built.begin(), built.end() - 4),
            Bytes(TermDictionary::empty_bytes().begin(), TermDictionary::empty_bytes().end()));
  // The trailer starts at 67 - 16 = 51 with the store length, which is 16 because an empty store
  // is just its two header words.
  EXPECT_EQ(sorbix::load_u64_le(built.data() + 51), 16u);
  for (const TermDictionary& d : {open_dict(built), TermDictionary::empty()}) {
    EXPECT_EQ(d.num_terms(), 0u);
    EXPECT_EQ(d.term_info_store().num_terms(), 0u);
    EXPECT_EQ(*d.term_ord(""), std::nullopt);
    EXPECT_EQ(*d.get("a"), std::nullopt);
    EXPECT_TRUE(collect(d.stream()).empty());
    EXPECT_TRUE(collect(d.range().ge(as_bytes("")).into_stream()).empty());
  }
}

// Keys must ascend strictly and each needs one value. The test goes on using the builder after
// every refusal, so it also shows that a refused call leaves the earlier keys and values intact.
TEST(TermDictionary, BuilderContract) {
  sorbix::io::VecWriter out;
  auto b = TermDictionaryBuilder::create(out);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->insert_key("a").has_value());
  ASSERT_TRUE(b->insert_value(TermInfo{1, {0, 3}, {}}).has_value());
  ASSERT_TRUE(b->insert_key("b").has_value());
  auto again = b->insert_key("a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(again.error().message().starts_with("Error inserting out-of-order key: a."));
  // The refused key was not counted: "a" and "b" remain.
  EXPECT_EQ(b->num_terms(), 2u);
  EXPECT_EQ(b->insert_key("b").error().message(), "Error inserting duplicate key: b.");
  // A value for "b", then one too many.
  ASSERT_TRUE(b->insert_value(TermInfo{1, {3, 5}, {}}).has_value());
  // This range continues at 5, where the last one ended, so the refusal comes from the missing key
  // and not from a gap in the postings.
  EXPECT_EQ(b->insert_value(TermInfo{1, {5, 6}, {}}).error().kind(), ErrorKind::InvalidInput);
  ASSERT_TRUE(b->finish().has_value());
  const TermDictionary d = open_dict(out.data());
  EXPECT_EQ(*d.term_ord("b"), std::optional<std::uint64_t>(1));

  // A key without its value is refused at finish instead of written.
  sorbix::io::VecWriter out2;
  auto c = TermDictionaryBuilder::create(out2);
  ASSERT_TRUE(c->insert_key("a").has_value());
  EXPECT_EQ(c->finish().error().kind(), ErrorKind::InvalidInput);
}

// Fills the digits from the right and pads with zeros, so byte order equals numeric order: 42
// becomes t0042. Only four digits fit, so the argument must stay within 0 to 9999.
std::string fmt_key(int i) {
  std::string k = "t0000";
  for (int p = 4; p >= 1; --p, i /= 10) k[static_cast<std::size_t>(p)] = static_cast<char>('0' + i % 10);
  return k;
}

// A store block holds 256 terms, so ordinal 299 is the term at offset 43 in the second block.
// Reading it by ordinal and by key checks that both paths pick the right block.
TEST(TermDictionary, ThreeHundredTermsTwoBlocks) {
  std::set<std::string> terms;
  for (int i = 0; i < 300; ++i) terms.insert(fmt_key(i));
  std::mt19937_64 rng(3);
  const Model m = make_model(terms, rng);
  const TermDictionary d = open_dict(build(m));
  EXPECT_EQ(*d.term_info_from_ord(299), std::prev(m.end())->second);
  EXPECT_EQ(*d.get(std::prev(m.end())->first), std::prev(m.end())->second);
}

TEST(TermDictionary, OpenErrors) {
  std::mt19937_64 rng(4);
  const Bytes good = build(make_model({"alpha", "beta", "gamma"}, rng));
  // Overwrites a word counted back from the end in a fresh copy, so each case carries a single
  // defect. The type sits 4 bytes from the end, the version 8 and the store length 16.
  auto with_u32 = [&](std::size_t from_end, std::uint32_t v) {
    Bytes b = good;
    sorbix::store_u32_le(b.data() + b.size() - from_end, v);
    return b;
  };
  auto with_u64 = [&](std::size_t from_end, std::uint64_t v) {
    Bytes b = good;
    sorbix::store_u64_le(b.data() + b.size() - from_end, v);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    ErrorKind kind;
    // Compared as a prefix, so details that follow in the message are free to vary.
    std::string message_start;
  };
  // Store length just before the trailer; a store that claims fewer terms.
  const std::size_t store_len = sorbix::load_u64_le(good.data() + good.size() - 16);
  Bytes fewer = good;
  // The store begins store_len bytes before the trailer and has its term count in the second
  // header word. Changing 3 to 2 still fits a single block, so the store alone looks consistent
  // and only the comparison with the FST reveals the mismatch.
  sorbix::store_u64_le(fewer.data() + fewer.size() - 16 - store_len + 8, 2);
  // A store length of size - 16 - 20 leaves 20 bytes in front of the store, too few for the FST.
  // The type-only input passes the type word and then runs out of bytes where the version should
  // be.
  const std::vector<Case> cases = {
      {"empty", {}, ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"type only", Bytes{1, 0, 0, 0}, ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"type 2", with_u32(4, 2), ErrorKind::InvalidData, "Unsuported dictionary type, expected 1, found 2"},
      {"version 0", with_u32(8, 0), ErrorKind::InvalidData, "Unsuported fst version, expected 1, found 0"},
      {"store longer than the file", with_u64(16, good.size()), ErrorKind::InvalidData, "Term info store length"},
      {"FST cut below 32 bytes", with_u64(16, good.size() - 16 - 20), ErrorKind::InvalidData, "Fst data is corrupted: Fst("},
      {"term counts disagree", fewer, ErrorKind::InvalidData, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = TermDictionary::open(FileSlice::from_vec(c.bytes));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), c.kind);
    EXPECT_TRUE(d.error().message().starts_with(c.message_start)) << d.error().message();
  }
}

TEST(TermDictionary, DamagedBytes) {
  std::mt19937_64 rng(6);
  std::set<std::string> terms;
  for (int i = 0; i < 120; ++i) terms.insert(random_term(rng));
  const Model m = make_model(terms, rng);
  const Bytes good = build(m);

  std::size_t refused_descents = 0;
  // Damage may be refused at opening or may go unnoticed and give a wrong answer; both are
  // accepted here. What the test demands is that a lookup or stream which does fail reports
  // InvalidData.
  auto exercise = [&](Bytes bytes) {
    auto d = TermDictionary::open(FileSlice::from_vec(std::move(bytes)));
    if (!d) return;
    for (const auto& [k, v] : m) {
      auto g = d->get(k);
      if (!g) {
        EXPECT_EQ(g.error().kind(), ErrorKind::InvalidData);
      }
    }
    // Descents to a lower bound meet the damage at creation.
    std::size_t i = 0;
    for (const auto& [k, v] : m) {
      // Opening a bounded stream for one key in 16 keeps the run short, as this body is repeated
      // for each damaged copy.
      if (i++ % 16 != 0) continue;
      auto from = d->range().gt(as_bytes(k)).into_stream();
      if (!from) {
        EXPECT_EQ(from.error().kind(), ErrorKind::InvalidData);
        ++refused_descents;
      }
    }
    auto s = d->stream();
    while (true) {
      auto r = s.advance();
      if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
        EXPECT_FALSE(s.advance().has_value());  // sticky
        break;
      }
      if (!*r) break;
    }
  };
  // Cuts the file at every third length, starting with no bytes at all.
  for (std::size_t len = 0; len < good.size(); len += 3) {
    exercise(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)));
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Flips bits 0, 3 and 6 of each byte in turn, one flip per copy, so low, middle and high bits
    // are hit throughout the file.
    for (int bit = 0; bit < 8; bit += 3) {
      Bytes b = good;
      b[at] ^= static_cast<std::uint8_t>(1u << bit);
      exercise(std::move(b));
    }
  }
  // Without this the check on refused descents could pass without ever having run.
  EXPECT_GT(refused_descents, 0u);
}

}  // namespace
