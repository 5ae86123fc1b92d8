// Streams, automata and the stream union: fixed cases, then a comparison
// with a std::map model over random key sets and bounds.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "fst_test_util.h"
#include "sorbix/fst/automaton.h"
#include "sorbix/fst/union.h"

namespace {

using namespace fst_test;
using sorbix::fst::AcceptAll;
using sorbix::fst::Bound;
using sorbix::fst::Fst;
using sorbix::fst::FstStream;
using sorbix::fst::FstUnion;
using sorbix::fst::IndexedOutput;
using sorbix::fst::Streamer;
using sorbix::fst::TermSetAutomaton;
using sorbix::fst::as_bytes;

// Reads FSTs back through streams and checks which entries come out, in which order and with which
// outputs. Fixed cases cover bounds, automata and the union of several streams; after them the
// same operations run on random dictionaries. There a std::map holds the same entries as the FST,
// and the expected result comes from filtering or merging its entries. The random tests use fixed
// seeds and draw everything from one generator, so an added or moved draw changes all the data
// after it.
struct BoundCase {
  const char* name;
  Bound lower;
  Bound upper;
  std::vector<std::string> want;
};

Bound inc(std::string_view k) { return Bound::included(as_bytes(k)); }
Bound exc(std::string_view k) { return Bound::excluded(as_bytes(k)); }

std::vector<std::string> keys_of(const KeyValues& kv) {
  std::vector<std::string> out;
  for (const auto& [k, v] : kv) out.push_back(k);
  return out;
}

TEST(FstStream, Bounds) {
  // Holds the empty key and keys that are prefixes of others, so a bound can end at the root, at a
  // final node with children, at a leaf or beyond one.
  const Fst f = open(build_set({"", "a", "ab", "abc", "b", "ba", "c"}));
  // An absent lower bound starts at the next greater key. For "abb" that is "abc", a greater
  // sibling under "ab"; for "abd" nothing greater is left there, so the walk must go back up and
  // reach "b". Nothing sorts below the empty key, so an exclusive upper bound on it leaves no keys
  // and an inclusive one leaves only the empty key.
  const std::vector<BoundCase> cases = {
      {"all", {}, {}, {"", "a", "ab", "abc", "b", "ba", "c"}},
      {"ge stored", inc("ab"), {}, {"ab", "abc", "b", "ba", "c"}},
      {"ge absent", inc("abb"), {}, {"abc", "b", "ba", "c"}},
      {"ge absent, no greater sibling", inc("abd"), {}, {"b", "ba", "c"}},
      {"gt stored, next extends it", exc("ab"), {}, {"abc", "b", "ba", "c"}},
      {"gt leaf", exc("abc"), {}, {"b", "ba", "c"}},
      {"ge empty", inc(""), {}, {"", "a", "ab", "abc", "b", "ba", "c"}},
      {"gt empty", exc(""), {}, {"a", "ab", "abc", "b", "ba", "c"}},
      {"le stored", {}, inc("ab"), {"", "a", "ab"}},
      {"lt stored", {}, exc("ab"), {"", "a"}},
      {"lt empty", {}, exc(""), {}},
      {"le empty", {}, inc(""), {""}},
      {"range", inc("a"), exc("b"), {"a", "ab", "abc"}},
      {"lower above upper", inc("c"), inc("a"), {}},
      {"past every key", inc("d"), {}, {}},
      {"ge past a leaf", inc("abcd"), {}, {"b", "ba", "c"}},
      {"gt past a leaf", exc("abcd"), {}, {"b", "ba", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FstStream<AcceptAll> s(f, sorbix::fst::kAcceptAll, c.lower, c.upper);
    EXPECT_EQ(keys_of(collect(s)), c.want);
    // Stays exhausted.
    auto again = s.next();
    // The end is a success without an entry, not an error, and asking again must give the same
    // answer.
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

TEST(FstStream, OutputsAndBuilders) {
  const Fst f = open(build({{"a", 5}, {"ab", 7}, {"b", 9}}));
  auto s = sorbix::fst::range(f).into_stream();
  EXPECT_EQ(collect(s), (KeyValues{{"a", 5}, {"ab", 7}, {"b", 9}}));
  // The lower bound includes "ab" and the upper one excludes "b", so a single entry remains, still
  // with its full output 7.
  auto t = sorbix::fst::range(f).ge(as_bytes("ab")).lt(as_bytes("b")).into_stream();
  EXPECT_EQ(collect(t), (KeyValues{{"ab", 7}}));
  // A later bound on the same side replaces the earlier one.
  auto builder = sorbix::fst::range(f);
  // The chained calls change builder itself, so their result can be dropped. If the first bound
  // had stayed, only "b" would come out; three keys show that "a" replaced it.
  builder.ge(as_bytes("b")).ge(as_bytes("a"));
  auto u = builder.into_stream();
  EXPECT_EQ(collect(u).size(), 3u);
}

TEST(FstStream, LongKeysGrowTheBuffer) {
  std::vector<std::string> keys;
  // Lengths go from 100 to 300 in steps of 50, so each key needs more room than the one before.
  // The leading letters 'a' to 'e' keep the keys sorted for the builder.
  for (int i = 0; i < 5; ++i) keys.push_back(std::string(100 + 50 * i, static_cast<char>('a' + i)));
  const Fst f = open(build_set(keys));
  auto s = sorbix::fst::range(f).into_stream();
  EXPECT_EQ(keys_of(collect(s)), keys);
}

TEST(FstStream, TermSetAutomaton) {
  const Fst f = open(build_set({"a", "ab", "abc", "b", "c"}));
  const TermSetAutomaton set(open(build_set({"ab", "b"})));
  // Only keys in both sets come out. "a" is just a prefix of a term and "abc" goes past one, so
  // neither counts as a match.
  auto s = sorbix::fst::search(f, set).into_stream();
  EXPECT_EQ(keys_of(collect(s)), (std::vector<std::string>{"ab", "b"}));

  // The empty term in the set makes the set's root final.
  const Fst g = open(build_set({"", "x"}));
  const TermSetAutomaton with_empty(open(build_set({""})));
  // The match happens at the start state, before any byte is read, and "x" must not match with it.
  auto t = sorbix::fst::search(g, with_empty).into_stream();
  EXPECT_EQ(keys_of(collect(t)), (std::vector<std::string>{""}));
}

// An automaton that counts how often the walk asks about each prefix.
struct PrefixAutomaton {
  using State = int;  // -1: dead, otherwise bytes of the prefix matched
  std::string prefix;
  State start() const { return 0; }
  State accept(State s, std::uint8_t b) const {
    if (s < 0) return -1;
    // Once the whole prefix has matched, the state stays put and any further bytes are accepted.
    // For "ab" the states run 0, 1, 2 and then remain 2; a first byte 'b' gives -1, which no later
    // byte can leave.
    if (static_cast<std::size_t>(s) >= prefix.size()) return s;
    // The cast matters for bytes from 0x80 up: where char is signed, they would be negative and
    // not equal to b.
    return static_cast<std::uint8_t>(prefix[s]) == b ? s + 1 : -1;
  }
  // Tells the walk whether going deeper can still lead to a match; a dead state stays dead, so
  // false is final.
  bool can_match(State s) const { return s >= 0; }
  // An empty prefix matches at the start state already, since 0 >= 0.
  bool is_match(State s) const { return s >= 0 && static_cast<std::size_t>(s) >= prefix.size(); }
};
// Reports an unmet requirement of the concept here, at compile time, instead of deep inside the
// stream templates.
static_assert(sorbix::fst::Automaton<PrefixAutomaton>);

TEST(FstStream, CustomAutomatonPrunes) {
  const Fst f = open(build_set({"ab", "abc", "abd", "b", "bab"}));
  const PrefixAutomaton ab{"ab"};
  auto s = sorbix::fst::search(f, ab).into_stream();
  // "b" and "bab" fail on their first byte. The other three have matched after "ab" and stay
  // matched, whatever follows.
  EXPECT_EQ(keys_of(collect(s)), (std::vector<std::string>{"ab", "abc", "abd"}));
}

class VecStreamer final : public Streamer {
 public:
  // The entries must already be sorted by key, as nothing here sorts them and a union merges its
  // streams in key order.
  explicit VecStreamer(KeyValues kv) : kv_(std::move(kv)) {}
  sorbix::fst::FstResult<std::optional<sorbix::fst::StreamEntry>> next() override {
    // i_ stays at the end, so later calls keep reporting the end.
    if (i_ == kv_.size()) return std::optional<sorbix::fst::StreamEntry>{};
    // k refers to the string inside kv_, not to a local copy, so the key handed out does not refer
    // to a local of this call. i_ moves on before the return, so each entry is given once.
    const auto& [k, v] = kv_[i_++];
    return sorbix::fst::StreamEntry{as_bytes(k), v};
  }

 private:
  KeyValues kv_;
  std::size_t i_ = 0;
};

using UnionResult = std::vector<std::pair<std::string, std::vector<IndexedOutput>>>;

UnionResult collect_union(FstUnion& u) {
  UnionResult out;
  while (true) {
    auto r = u.next();
    EXPECT_TRUE(r.has_value());
    // EXPECT_TRUE does not leave the function, so a failed result has to end the loop here, before
    // it is dereferenced.
    if (!r || !r->has_value()) break;
    // Key and outputs are copied into containers of their own, so the collected result does not
    // depend on what u does in its next call.
    out.emplace_back(key_string((*r)->key),
                     std::vector<IndexedOutput>((*r)->outputs.begin(), (*r)->outputs.end()));
  }
  return out;
}

TEST(FstUnion, Cases) {
  {
    // A union of no streams at all must end at once, just like one whose streams are all empty.
    FstUnion u({});
    EXPECT_TRUE(collect_union(u).empty());
  }
  {
    std::vector<std::unique_ptr<Streamer>> v;
    v.push_back(std::make_unique<VecStreamer>(KeyValues{}));
    v.push_back(std::make_unique<VecStreamer>(KeyValues{}));
    FstUnion u(std::move(v));
    EXPECT_TRUE(collect_union(u).empty());
  }
  {
    // Two real FSTs: the pair with the smaller output comes first.
    const Fst a = open(build({{"a", 0}, {"c", 1}}));
    const Fst b = open(build({{"b", 0}, {"c", 0}}));
    std::vector<std::unique_ptr<Streamer>> v;
    v.push_back(std::make_unique<FstStream<AcceptAll>>(sorbix::fst::range(a).into_stream()));
    v.push_back(std::make_unique<FstStream<AcceptAll>>(sorbix::fst::range(b).into_stream()));
    FstUnion u = sorbix::fst::FstStreamHeap(std::move(v)).into_union();
    // Each pair is a stream index and an output. Both FSTs hold "c": stream 1 gives 0 and stream 0
    // gives 1, so stream 1 comes first although its index is higher.
    const UnionResult want = {{"a", {{0, 0}}}, {"b", {{1, 0}}}, {"c", {{1, 0}, {0, 1}}}};
    EXPECT_EQ(collect_union(u), want);
    auto after = u.next();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
  {
    std::vector<std::unique_ptr<Streamer>> v;
    // Four streams hold the same key with outputs 10, 9, 8 and 7, which must come out as one entry
    // with four pairs.
    for (int i = 0; i < 4; ++i) v.push_back(std::make_unique<VecStreamer>(KeyValues{{"k", 10u - i}}));
    FstUnion u(std::move(v));
    auto got = collect_union(u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.size(), 4u);
    // Four distinct indexes among four pairs mean that each stream contributed exactly once.
    std::set<std::size_t> seen;
    for (const auto& io : got[0].second) seen.insert(io.index);
    EXPECT_EQ(seen.size(), 4u);
  }
}

// ---- model comparison ----

std::string random_key(std::mt19937_64& rng, int alphabet, int max_len) {
  // Length 0 is possible, so the empty key turns up among the stored keys, probes, bounds and
  // terms.
  std::uniform_int_distribution<int> len(0, max_len);
  std::uniform_int_distribution<int> byte(0, alphabet - 1);
  std::string k(static_cast<std::size_t>(len(rng)), '\0');
  // Mix common and rare bytes so every node kind shows up.
  static const std::string letters = "teoa/sr\x01\x02\xfe\xff" "bcdxyz0123456789";
  for (auto& c : k) c = letters[static_cast<std::size_t>(byte(rng)) % letters.size()];
  return k;
}

std::map<std::string, std::uint64_t> random_map(std::mt19937_64& rng, std::size_t n, int alphabet, int max_len) {
  std::map<std::string, std::uint64_t> m;
  std::uniform_int_distribution<std::uint64_t> out(0, 1u << 20);
  std::uniform_int_distribution<int> wide(0, 9);
  for (std::size_t i = 0; i < n; ++i) {
    // About one output in ten uses the full 64 bits; the others stay at or below 2^20.
    const std::uint64_t o = wide(rng) == 0 ? rng() : out(rng);
    // A repeated key overwrites its earlier output, so the map can end up with fewer than n
    // entries. Its order compares characters as unsigned bytes, which is the order the builder
    // requires.
    m[random_key(rng, alphabet, max_len)] = o;
  }
  return m;
}

Bound random_bound(std::mt19937_64& rng, int alphabet, int max_len) {
  switch (rng() % 3) {
    case 0:
      return Bound();
    case 1:
      return Bound::included(as_bytes(random_key(rng, alphabet, max_len)));
    default:
      return Bound::excluded(as_bytes(random_key(rng, alphabet, max_len)));
  }
}

bool in_bounds(const std::string& k, const Bound& lo, const Bound& hi) {
  const auto kb = as_bytes(k);
  // An included lower bound rejects only smaller keys, while an excluded one also rejects the key
  // equal to it. An unbounded side rejects nothing.
  if (lo.kind() == Bound::Kind::Included && sorbix::fst::compare_keys(kb, lo.key()) < 0) return false;
  if (lo.kind() == Bound::Kind::Excluded && sorbix::fst::compare_keys(kb, lo.key()) <= 0) return false;
  return !hi.exceeded_by(kb);
}

TEST(FstModel, RandomKeySets) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 60; ++round) {
    // Alphabet and length move together, because 9 is a multiple of 3: alphabet 3 meets lengths up
    // to 1, 4 and 7, alphabet 12 up to 2, 5 and 8, and alphabet 27 up to 3, 6 and 9.
    const int alphabet = round % 3 == 0 ? 3 : (round % 3 == 1 ? 12 : 27);
    const int max_len = 1 + round % 9;
    // May be 0, so the dictionary without keys is covered as well.
    const std::size_t n = static_cast<std::size_t>(rng() % 400);
    const auto model = random_map(rng, n, alphabet, max_len);
    KeyValues kv(model.begin(), model.end());
    const Fst f = open(build(kv));
    ASSERT_EQ(f.len(), model.size());

    for (const auto& [k, v] : model) {
      auto r = f.get(k);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(*r, std::optional<std::uint64_t>(v)) << k;
    }
    for (int i = 0; i < 100; ++i) {
      // Probes can be one byte longer than the longest key, which also tries lookups past a leaf.
      // Some probes hit a stored key, so the map decides what is right.
      const std::string probe = random_key(rng, alphabet, max_len + 1);
      auto r = f.get(probe);
      ASSERT_TRUE(r.has_value());
      const auto it = model.find(probe);
      ASSERT_EQ(r->has_value(), it != model.end());
    }

    auto all = sorbix::fst::range(f).into_stream();
    ASSERT_EQ(collect(all), kv);

    for (int i = 0; i < 20; ++i) {
      // The bounds are drawn independently, so the lower one can lie above the upper one; the
      // filter then keeps nothing and the stream must be empty too.
      const Bound lo = random_bound(rng, alphabet, max_len);
      const Bound hi = random_bound(rng, alphabet, max_len);
      KeyValues want;
      for (const auto& e : kv) {
        if (in_bounds(e.first, lo, hi)) want.push_back(e);
      }
      FstStream<AcceptAll> s(f, sorbix::fst::kAcceptAll, lo, hi);
      ASSERT_EQ(collect(s), want) << "round " << round << " case " << i;
    }

    // A term set made of some stored keys and some random ones.
    std::set<std::string> terms;
    // These terms may or may not be stored, while the loop below adds about one stored key in
    // seven, so the set holds both hits and misses.
    for (int i = 0; i < 15; ++i) terms.insert(random_key(rng, alphabet, max_len));
    for (const auto& [k, v] : model) {
      if (rng() % 7 == 0) terms.insert(k);
    }
    // The std::set hands over its terms sorted and without repeats, as the builder needs them.
    const TermSetAutomaton set(open(build_set({terms.begin(), terms.end()})));
    const Bound lo = random_bound(rng, alphabet, max_len);
    KeyValues want;
    for (const auto& e : kv) {
      // The automaton and the lower bound work together: a key must be a term and also lie within
      // the bound.
      if (terms.count(e.first) && in_bounds(e.first, lo, Bound())) want.push_back(e);
    }
    FstStream<TermSetAutomaton> s(f, set, lo, Bound());
    ASSERT_EQ(collect(s), want) << "term set, round " << round;
  }
}

TEST(FstModel, RandomUnion) {
  std::mt19937_64 rng(777);
  for (int round = 0; round < 20; ++round) {
    const std::size_t k = 1 + rng() % 5;
    std::vector<Fst> fsts;
    std::map<std::string, std::vector<IndexedOutput>> want;
    for (std::size_t i = 0; i < k; ++i) {
      // Six letters and at most five bytes make it likely that several FSTs share a key.
      const auto m = random_map(rng, rng() % 200, 6, 5);
      fsts.push_back(open(build(KeyValues(m.begin(), m.end()))));
      // i only grows, so the pairs of each key are stored in index order; the comparison at the
      // end relies on this.
      for (const auto& [key, v] : m) want[key].push_back({i, v});
    }
    std::vector<std::unique_ptr<Streamer>> streams;
    // Streams are made only after fsts is complete, so no later push_back can move an Fst that a
    // stream was made from.
    for (const auto& f : fsts) {
      streams.push_back(std::make_unique<FstStream<AcceptAll>>(sorbix::fst::range(f).into_stream()));
    }
    FstUnion u(std::move(streams));
    const auto got = collect_union(u);
    // Asserted first, because the loop below indexes got by its position in want.
    ASSERT_EQ(got.size(), want.size());
    std::size_t i = 0;
    for (auto& [key, outs] : want) {
      ASSERT_EQ(got[i].first, key);
      auto g = got[i].second;
      // The first pair has the smallest output, the rest increase.
      for (std::size_t j = 1; j < g.size(); ++j) ASSERT_LE(g[j - 1].output, g[j].output);
      auto by_index = [](const IndexedOutput& a, const IndexedOutput& b) { return a.index < b.index; };
      // The output order has been checked by now, so the copy can be sorted by index to match
      // want. Sorting earlier would destroy the order under test.
      std::sort(g.begin(), g.end(), by_index);
      ASSERT_EQ(g, outs);
      ++i;
    }
  }
}

}  // namespace
