// Damaged FST bytes: lookups and streams report corruption, never read
// outside the bytes (run under ASan: every buffer is allocated to its exact
// size), and always end.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "fst_test_util.h"
#include "sorbix/fst/automaton.h"
#include "sorbix/fst/union.h"

namespace {

using namespace fst_test;
using sorbix::fst::AcceptAll;
using sorbix::fst::Fst;
using sorbix::fst::FstError;
using sorbix::fst::FstStream;

// Copy into an allocation of exactly the vector's size.
Bytes exact(const Bytes& b) { return Bytes(b.begin(), b.end()); }

struct WalkResult {
  std::size_t keys = 0;
  bool stream_error = false;
  std::size_t get_errors = 0;
};

// Streams everything, then looks up the probes and every streamed key. Any
// FST that walks without error must agree with itself: keys strictly
// increase and each key's lookup gives the streamed output.
WalkResult walk(const Fst& f, const std::vector<std::string>& probes) {
  WalkResult r;
  KeyValues streamed;
  auto s = sorbix::fst::range(f).into_stream();
  while (true) {
    auto n = s.next();
    if (!n) {
      r.stream_error = true;
      EXPECT_EQ(n.error().kind(), FstError::Kind::Corrupted);
      EXPECT_FALSE(s.next().has_value());  // sticky
      break;
    }
    if (!n->has_value()) break;
    const std::string k = key_string((*n)->key);
    if (!streamed.empty()) {
      EXPECT_LT(streamed.back().first, k);
    }
    streamed.emplace_back(k, (*n)->output);
    ++r.keys;
  }
  // Descents to a lower bound cross the damage too: a failed descent is
  // reported by error() at once and by every next().
  for (std::size_t i = 0; i < probes.size(); i += 7) {
    auto b = sorbix::fst::range(f);
    const auto key = sorbix::fst::as_bytes(probes[i]);
    if (i % 2 == 0) b.ge(key); else b.gt(key);
    auto bounded = b.into_stream();
    const bool failed_at_start = bounded.error().has_value();
    for (std::size_t steps = 0;; ++steps) {
      auto n = bounded.next();
      if (!n) {
        EXPECT_EQ(n.error().kind(), FstError::Kind::Corrupted);
        if (failed_at_start) {
          EXPECT_EQ(steps, 0u);
        }
        break;
      }
      EXPECT_FALSE(failed_at_start);
      if (!n->has_value()) break;
    }
  }
  for (const auto& p : probes) {
    auto g = f.get(p);
    if (!g) {
      EXPECT_EQ(g.error().kind(), FstError::Kind::Corrupted);
      ++r.get_errors;
    }
  }
  if (!r.stream_error) {
    for (const auto& [k, v] : streamed) {
      auto g = f.get(k);
      EXPECT_TRUE(g.has_value() && *g == std::optional<std::uint64_t>(v)) << k;
    }
  }
  return r;
}

std::vector<std::string> sample_keys() {
  std::vector<std::string> keys;
  std::mt19937_64 rng(99);
  std::set<std::string> uniq;
  const std::string letters = "tea\x01\xffz";
  while (uniq.size() < 80) {
    std::string k(1 + rng() % 6, ' ');
    for (auto& c : k) c = letters[rng() % letters.size()];
    uniq.insert(k);
  }
  // One wide node, so the index is covered too.
  for (int i = 0; i < 40; ++i) uniq.insert(std::string("w") + static_cast<char>(i));
  return {uniq.begin(), uniq.end()};
}

Bytes sample_fst(const std::vector<std::string>& keys) {
  KeyValues kv;
  std::uint64_t o = 0;
  for (const auto& k : keys) kv.emplace_back(k, o += 1 + (o % 300));
  return build(kv);
}

TEST(FstCorruption, Truncation) {
  const auto keys = sample_keys();
  const Bytes full = sample_fst(keys);
  std::size_t accepted = 0;
  for (std::size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    const Bytes cut = exact(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len)));
    auto f = Fst::from_bytes(cut);
    if (!f) continue;
    const auto r = walk(*f, keys);
    if (!r.stream_error && r.get_errors == 0) ++accepted;
  }
  EXPECT_EQ(accepted, 0u);
}

TEST(FstCorruption, BitFlips) {
  const auto keys = sample_keys();
  const Bytes full = sample_fst(keys);
  std::size_t refused = 0, reported = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = exact(full);
      damaged[i] ^= static_cast<std::uint8_t>(1u << bit);
      auto f = Fst::from_bytes(std::move(damaged));
      if (!f) {
        ++refused;
        continue;
      }
      const auto r = walk(*f, keys);
      if (r.stream_error || r.get_errors) ++reported;
    }
  }
  // Many flips only change an output, an input or an unused index entry and
  // decode as another well-formed FST; structural damage is caught.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(reported, 0u);
}

// Hand-made damage that must be reported, not taken for an absent key.
TEST(FstCorruption, ReportedNotAbsent) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string key;
  };
  // {ab, cb}: X = single node 00 10 9A at 16..18; root 01 01 63 61 10 02 at 19..24.
  const Bytes base = build_set({"ab", "cb"});
  auto patched = [&](std::size_t at, std::uint8_t v) {
    Bytes b = exact(base);
    b[at] = v;
    return b;
  };
  const std::vector<Case> cases = {
      // root delta for 'a' reaching into the header (target 19 - 8 = 11)
      {"target in header", patched(20, 8), "ab"},
      // root delta larger than the node's start: would point upwards
      {"target above the node", patched(20, 200), "ab"},
      // X's pack byte with delta size 0
      {"delta size 0", patched(17, 0x00), "ab"},
      // X's pack byte with delta size 9
      {"delta size 9", patched(17, 0x90), "ab"},
      // X's pack byte with output size 9
      {"output size 9", patched(17, 0x19), "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fst f = open(c.bytes);
    auto g = f.get(c.key);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), FstError::Kind::Corrupted);
    auto s = sorbix::fst::range(f).into_stream();
    bool error = false;
    for (int i = 0; i < 10; ++i) {
      auto n = s.next();
      if (!n) {
        error = true;
        break;
      }
      if (!n->has_value()) break;
    }
    EXPECT_TRUE(error);
  }
}

TEST(FstCorruption, StreamChecks) {
  // A non-final node without transitions below the root is a dead end no
  // builder writes: {a} with the leaf replaced by such a node.
  //   16..18: 00 00 00 (general, no transitions, not final)
  //   19..21: 01 10 85 (single 'a', delta 19 - 18 = 1)
  const Fst dead = open(exact(framed(hex({0x00, 0x00, 0x00, 0x01, 0x10, 0x85}), 1, 21)));
  EXPECT_EQ(*dead.get("a"), std::nullopt);  // a lookup only sees a non-final node
  auto s = sorbix::fst::range(dead).into_stream();
  auto n = s.next();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), FstError::Kind::Corrupted);

  // A trailer claiming fewer keys than the nodes hold.
  Bytes short_count = exact(build_set({"a", "b", "c"}));
  short_count[short_count.size() - 16] = 2;
  const Fst f = open(short_count);
  auto t = sorbix::fst::range(f).into_stream();
  ASSERT_TRUE(t.next().has_value());
  ASSERT_TRUE(t.next().has_value());
  auto third = t.next();
  ASSERT_FALSE(third.has_value());

  // The union passes a stream's error on, and keeps it.
  std::vector<std::unique_ptr<sorbix::fst::Streamer>> v;
  const Fst good = open(build_set({"a", "z"}));
  v.push_back(std::make_unique<FstStream<AcceptAll>>(sorbix::fst::range(good).into_stream()));
  v.push_back(std::make_unique<FstStream<AcceptAll>>(sorbix::fst::range(f).into_stream()));
  sorbix::fst::FstUnion u(std::move(v));
  bool failed = false;
  for (int i = 0; i < 10 && !failed; ++i) {
    auto e = u.next();
    if (!e) {
      failed = true;
    } else {
      ASSERT_TRUE(e->has_value()) << "union ended without reporting the damage";
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE(u.next().has_value());
}

}  // namespace
