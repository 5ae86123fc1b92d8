// Damaged FST bytes: lookups and streams report corruption, or read what a
// plain decoder of the format reads from the same bytes; never read outside
// the bytes (run under ASan: every buffer is allocated to its exact size),
// and always end.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>

#include "fst_test_util.h"
#include "sorbix/fst/automaton.h"
#include "sorbix/fst/node.h"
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
  KeyValues streamed;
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
  r.streamed = std::move(streamed);
  return r;
}

// A plain reader of FST bytes written from the format's description, sharing
// no code with the engine's: every key with its output, in order, or nothing
// for bytes that a reader must report as damaged. The format carries no
// checksum: a flipped output, input or target can give another well-formed
// FST, which the engine must then read exactly as this one does.
class ModelFst {
 public:
  struct Decoded {
    KeyValues keys;
    bool index_ok = true;  // a lookup through a damaged index may fail
  };

  static std::optional<Decoded> decode(const Bytes& bytes) {
    if (bytes.size() < 32) return std::nullopt;
    ModelFst m(bytes);
    const std::uint64_t version = m.u64(0);
    if (version != 1 && version != 2) return std::nullopt;  // the type (bytes 8..15) is the writer's tag
    m.indexed_ = version == 2;
    const std::uint64_t count = m.u64(bytes.size() - 16);
    const std::uint64_t root = m.u64(bytes.size() - 8);
    std::string key;
    if (!m.emit(root, key, 0, true)) return std::nullopt;
    if (m.out_.keys.size() != count) return std::nullopt;
    return std::move(m.out_);
  }

 private:
  struct Transition {
    std::uint8_t input;
    std::uint64_t output;
    std::uint64_t target;
  };
  struct Node {
    bool final = true;
    std::uint64_t final_output = 0;
    std::vector<Transition> transitions;
  };

  explicit ModelFst(const Bytes& bytes) : b_(bytes), hi_(bytes.size() - 16) {}

  std::uint64_t u64(std::size_t at) const { return le(at, 8); }
  std::uint64_t le(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b_[at + i]} << (8 * i);
    return v;
  }
  bool in_nodes(std::uint64_t at, std::uint64_t n = 1) const { return at >= kLo && at + n <= hi_ && at + n >= at; }

  // The node at `addr`; false for bytes outside the node area or a node no
  // reader can decode.
  bool node(std::uint64_t addr, Node& node) const {
    node = Node{};
    if (addr == 0) return true;
    if (!in_nodes(addr)) return false;
    const std::uint8_t s = b_[addr];
    const unsigned c = s & 63u;
    std::uint64_t p = addr;  // lowest byte read so far
    auto below = [&](std::uint64_t n, std::uint64_t& at) {
      if (n > p || !in_nodes(p - n, n)) return false;
      p -= n;
      at = p;
      return true;
    };
    std::uint64_t at = 0;
    if ((s >> 6) >= 2) {  // one transition, not final
      node.final = false;
      std::uint8_t input = 0;
      if (c == 0) {
        if (!below(1, at)) return false;
        input = b_[at];
      } else {
        input = static_cast<std::uint8_t>(sorbix::fst::detail::kCommonInputs[c - 1]);
      }
      if ((s >> 6) == 3) {  // to the node just below, no output
        if (p - 1 < kLo) return false;
        node.transitions.push_back({input, 0, p - 1});
        return true;
      }
      if (!below(1, at)) return false;
      const unsigned tsize = b_[at] >> 4, osize = b_[at] & 15u;
      if (tsize == 0 || tsize > 8 || osize > 8) return false;
      if (!below(tsize, at)) return false;
      const std::uint64_t delta = le(at, tsize);
      if (!below(osize, at) && osize > 0) return false;
      const std::uint64_t output = osize > 0 ? le(p, osize) : 0;
      std::uint64_t target = 0;
      if (!target_of(p, delta, target)) return false;
      node.transitions.push_back({input, output, target});
      return true;
    }
    node.final = (s & 0x40) != 0;
    std::uint64_t n = c;
    if (c == 0) {
      if (!below(1, at)) return false;
      n = b_[at] == 1 ? 256 : b_[at];
    }
    if (!below(1, at)) return false;
    const unsigned tsize = b_[at] >> 4, osize = b_[at] & 15u;
    if ((n > 0 && (tsize == 0 || tsize > 8)) || osize > 8) return false;
    std::optional<std::uint64_t> index;
    if (indexed_ && n > 32) {
      if (!below(256, at)) return false;
      index = at;
    }
    std::uint64_t inputs = 0, deltas = 0, outputs = 0;
    if (!below(n, inputs) || !below(n * tsize, deltas)) return false;
    if (osize > 0 && !below(n * osize, outputs)) return false;
    if (node.final && osize > 0) {
      if (!below(osize, at)) return false;
      node.final_output = le(at, osize);
    }
    // Lowest bytes first: the last (highest) transition's.
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t slot = n - 1 - i;
      Transition t{b_[inputs + slot], osize > 0 ? le(outputs + slot * osize, osize) : 0, 0};
      if (!target_of(p, le(deltas + slot * tsize, tsize), t.target)) return false;
      if (!node.transitions.empty() && node.transitions.back().input >= t.input) return false;
      node.transitions.push_back(t);
    }
    if (index) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        std::uint8_t expected = 0xFF;
        for (std::size_t i = 0; i < node.transitions.size(); ++i) {
          if (node.transitions[i].input == byte) expected = static_cast<std::uint8_t>(i);
        }
        if (b_[*index + byte] != expected) out_index_ok_ = false;
      }
    }
    return true;
  }

  // A delta counts down from the node's lowest byte; 0 is the empty final node.
  bool target_of(std::uint64_t start, std::uint64_t delta, std::uint64_t& target) const {
    if (delta == 0) {
      target = 0;
      return true;
    }
    if (delta > start) return false;
    target = start - delta;  // address 0 reached by counting down is the empty node too
    return target == 0 || target >= kLo;
  }

  bool emit(std::uint64_t addr, std::string& key, std::uint64_t output, bool root) {
    Node n;
    if (!node(addr, n)) return false;
    out_.index_ok = out_.index_ok && out_index_ok_;
    if (!root && !n.final && n.transitions.empty()) return false;  // a dead end no builder writes
    if (n.final) out_.keys.emplace_back(key, output + n.final_output);
    if (out_.keys.size() > 100000) return false;
    for (const Transition& t : n.transitions) {
      key.push_back(static_cast<char>(t.input));
      const bool ok = emit(t.target, key, output + t.output, false);
      key.pop_back();
      if (!ok) return false;
    }
    return true;
  }

  static constexpr std::uint64_t kLo = 16;
  const Bytes& b_;
  const std::uint64_t hi_;
  bool indexed_ = true;
  mutable bool out_index_ok_ = true;
  Decoded out_;
};

// Compares the engine with the model on one damaged FST: a damage the model
// finds is reported, by the opening or by a stream or lookup; bytes the model
// reads are read alike. Returns whether the damage was reported.
bool reported_as_the_model_says(const Bytes& damaged, const std::vector<std::string>& probes) {
  const auto expected = ModelFst::decode(damaged);
  auto f = Fst::from_bytes(exact(damaged));
  if (!f) {
    EXPECT_FALSE(expected.has_value()) << "a well-formed FST was refused";
    return true;
  }
  const auto r = walk(*f, probes);
  const bool reported = r.stream_error || r.get_errors > 0;
  if (!expected) {
    EXPECT_TRUE(reported) << "damage read as " << r.streamed.size() << " keys";
    return reported;
  }
  // A damaged index (a lookup table beside the transitions) may be reported
  // by what reads through it; whatever is read is read alike.
  if (expected->index_ok) {
    EXPECT_FALSE(reported);
  }
  if (!r.stream_error) {
    EXPECT_EQ(r.streamed, expected->keys);
  }
  return reported;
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

TEST(FstCorruption, TheModelReadsTheUndamagedFst) {
  const auto keys = sample_keys();
  const Bytes full = sample_fst(keys);
  const auto decoded = ModelFst::decode(full);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->index_ok);
  EXPECT_EQ(decoded->keys.size(), keys.size());
  EXPECT_FALSE(reported_as_the_model_says(full, keys));
}

// The trailer (key count, root) sits at the end: a cut FST is always
// reported, never read as a smaller one.
TEST(FstCorruption, Truncation) {
  const auto keys = sample_keys();
  const Bytes full = sample_fst(keys);
  for (std::size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    EXPECT_TRUE(reported_as_the_model_says(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len)), keys));
  }
}

TEST(FstCorruption, BitFlips) {
  const auto keys = sample_keys();
  const Bytes full = sample_fst(keys);
  std::size_t reported = 0, read = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " bit " << bit);
      Bytes damaged = full;
      damaged[i] ^= static_cast<std::uint8_t>(1u << bit);
      ++(reported_as_the_model_says(damaged, keys) ? reported : read);
    }
  }
  // Many flips only change an output, an input or an unused index entry and
  // decode as another well-formed FST; structural damage is reported.
  EXPECT_GT(reported, 0u);
  EXPECT_GT(read, 0u);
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
