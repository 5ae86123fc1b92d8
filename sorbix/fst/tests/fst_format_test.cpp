// The byte layout written by the builder and read by the lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <thread>

#include "fst_test_util.h"
#include "sorbix/common/crc32.h"
#include "sorbix/common/write.h"

namespace {

using namespace fst_test;
using sorbix::fst::Fst;
using sorbix::fst::FstBuilder;
using sorbix::fst::FstError;
using sorbix::fst::Node;
using sorbix::fst::NodeKind;

// Checks FSTs at the byte level and through lookups: dictionaries are built in memory, then
// compared with fixed bytes, sizes and a checksum, or opened again and queried. Some tests take a
// good FST, change chosen bytes of its header, nodes or trailer, and state whether it must still
// open and what it then answers. The generator of the large dictionary is deterministic, so its
// pinned numbers hold only while the order of its random draws stays as it is. The last tests turn
// to the builder, which must refuse misplaced keys, stay usable afterwards and report a failing
// writer as an I/O error.
struct Golden {
  const char* name;
  KeyValues keys;
  Bytes expected;
};

TEST(FstFormat, GoldenBytes) {
  // Each case gives the node bytes, the number of keys and the root address. Node bytes start at
  // address 16 and the root is the last of them: three bytes put it at 16 + 3 - 1 = 18, nine at
  // 24. The lone empty key with output 0 needs no node bytes, and its root address is 0.
  const std::vector<Golden> cases = {
      {"no keys", {}, framed(hex({0x00, 0x00, 0x00}), 0, 18)},
      {"empty key, output 0", {{"", 0}}, framed({}, 1, 0)},
      {"empty key, output 5", {{"", 5}}, framed(hex({0x05, 0x01, 0x00, 0x40}), 1, 19)},
      {"set {a}", {{"a", 0}}, framed(hex({0x00, 0x10, 0x85}), 1, 18)},
      {"set {abc}", {{"abc", 0}}, framed(hex({0x00, 0x10, 0x8A, 0xDA, 0xC5}), 1, 20)},
      {"set {ab, cb}",
       {{"ab", 0}, {"cb", 0}},
       framed(hex({0x00, 0x10, 0x9A, 0x01, 0x01, 0x63, 0x61, 0x10, 0x02}), 2, 24)},
      {"a->5, ab->7",
       {{"a", 5}, {"ab", 7}},
       framed(hex({0x00, 0x02, 0x00, 0x62, 0x11, 0x41, 0x05, 0x01, 0x11, 0x85}), 2, 25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes got = build(c.keys);
    EXPECT_EQ(got, c.expected);
    // Through a writer the bytes are the same.
    sorbix::io::VecWriter w;
    auto b = FstBuilder::create(w);
    ASSERT_TRUE(b.has_value());
    for (const auto& [k, v] : c.keys) ASSERT_TRUE(b->insert(k, v).has_value());
    ASSERT_TRUE(b->finish().has_value());
    // The comparison has to wait for finish(), because the key count and the root address that end
    // an FST are known only after the last key.
    EXPECT_EQ(w.data(), c.expected);
  }
  // The frame takes 32 bytes, as the second size shows with its empty node part; the others add
  // their node bytes: 32 + 3 = 35, 32 + 5 = 37, 32 + 9 = 41 and 32 + 10 = 42.
  EXPECT_EQ(build({}).size(), 35u);
  EXPECT_EQ(build({{"", 0}}).size(), 32u);
  EXPECT_EQ(build({{"abc", 0}}).size(), 37u);
  EXPECT_EQ(build({{"ab", 0}, {"cb", 0}}).size(), 41u);
  EXPECT_EQ(build({{"a", 5}, {"ab", 7}}).size(), 42u);
}

// A dictionary large enough that the builder's node registry fills its
// buckets and evicts (tens of thousands of keys with shared suffixes and
// outputs of every size).
KeyValues large_dictionary(std::uint64_t seed) {
  std::vector<std::string> keys;
  std::uint64_t state = seed;
  const auto next = [&state] {
    // A linear congruential step modulo 2^64. The low bits of such a state repeat after short
    // periods, so the shift drops 33 of them and leaves a 31-bit value.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  const char* const suffixes[] = {"", "s", "ing", "ed", "er", "ers", "ly", "tion"};
  for (int i = 0; i < 40'000; ++i) {
    std::string k;
    const std::size_t len = 2 + next() % 7;
    // Bodies have 2 to 8 letters from 'a' to 'l'. So few letters make shared prefixes and repeated
    // keys common.
    for (std::size_t j = 0; j < len; ++j) k.push_back(static_cast<char>('a' + next() % 12));
    k += suffixes[next() % 8];
    keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end());
  // The builder refuses repeated and unsorted keys, so the draws are sorted first, which also
  // brings equal keys together for unique(). With seed 29, 34,323 of the 40,000 draws remain.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  KeyValues kv;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A third of the keys get output 0; the others get a 31-bit value shifted by 0 to 39 places.
    // Bits pushed past 64 are dropped, which is well defined for unsigned values. next() runs only
    // for the nonzero outputs, so a draw added here would change the pinned bytes.
    const std::uint64_t v = i % 3 == 0 ? 0 : (next() << (i % 40));
    kv.emplace_back(keys[i], v);
  }
  return kv;
}

// The large dictionary's bytes are pinned by length and checksum, so a
// change of the builder's inner loops that alters which nodes are shared,
// or how they are laid out, shows here.
TEST(FstFormat, LargeDictionaryBytesArePinned) {
  const KeyValues kv = large_dictionary(29);
  const Bytes bytes = build(kv);
  // A wrong key count points at the generator; a right count with a wrong size or checksum points
  // at the builder. EXPECT rather than ASSERT lets one run report all three.
  EXPECT_EQ(kv.size(), 34'323u);
  EXPECT_EQ(bytes.size(), 552'815u);
  EXPECT_EQ(sorbix::crc32(std::span<const std::uint8_t>(bytes)), 1'548'699'529u);
}

// A builder takes the registry a finished builder of its thread left: what
// the previous dictionary put there must not change the next one's bytes.
TEST(FstFormat, ABuilderAfterAnotherBuildsTheSameBytes) {
  const KeyValues kv = large_dictionary(29);
  Bytes fresh;
  // The reference build runs on a thread that has built nothing before. join() returns only after
  // the lambda has ended, so fresh is complete and no longer shared when it is read.
  std::thread([&] { fresh = build(kv); }).join();
  (void)build(large_dictionary(7));
  (void)build(kv);
  EXPECT_EQ(build(kv), fresh);
  // The same check in the other direction: seed 7 is built right after seed 29 on this thread and
  // compared with a build on a new thread.
  EXPECT_EQ(build(large_dictionary(7)), [] {
    Bytes other;
    std::thread([&] { other = build(large_dictionary(7)); }).join();
    return other;
  }());
}

TEST(FstFormat, OpenChecks) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Empty when the bytes must open, otherwise the kind of error that from_bytes() must give.
    std::optional<FstError::Kind> error;
  };
  Bytes v0 = build({{"a", 0}});
  // The version starts at offset 0 and the type at offset 8, least significant byte first, so
  // changing one byte is enough to set a small value.
  v0[0] = 0;
  Bytes v3 = build({{"a", 0}});
  v3[0] = 3;
  Bytes v1 = build({{"a", 0}});
  v1[0] = 1;
  Bytes typed = build({{"a", 0}});
  typed[8] = 7;
  Bytes root0_long = build({{"a", 0}});
  // Root address 0 belongs to the 32-byte FST that holds only the empty key. In a 35-byte FST,
  // which has node bytes, the same address must be refused.
  std::fill(root0_long.end() - 8, root0_long.end(), 0);
  Bytes root_in_header = build({{"a", 0}});
  // The last eight bytes hold the root address, lowest byte first. Address 5 falls inside the
  // 16-byte header, where no node can be.
  root_in_header[root_in_header.size() - 8] = 5;
  Bytes root_in_trailer = build({{"a", 0}});
  // For 35 bytes this gives 25, while the 16-byte trailer starts at 35 - 16 = 19, so the root
  // would lie inside it.
  root_in_trailer[root_in_trailer.size() - 8] = static_cast<std::uint8_t>(root_in_trailer.size() - 10);
  Bytes root_damaged = build({{"ab", 0}, {"cb", 0}});
  // Address 24 is the root's state byte in this dictionary, as in the golden case with the same
  // keys.
  root_damaged[24] = 40;  // 40 transitions: the arrays would start before the header
  Bytes root_past_end = build({{"a", 0}});
  // Sets the highest byte of the address, which moves the root to beyond 2^62, far outside the
  // buffer.
  root_past_end[root_past_end.size() - 1] = 0x40;

  // The smallest FST has 32 bytes, so 31 zero bytes must be refused for their length. They are
  // reported as NotAnFst although the version they would hold is 0.
  const std::vector<Case> cases = {
      {"31 bytes", Bytes(31, 0), FstError::Kind::NotAnFst},
      {"version 0", v0, FstError::Kind::ApiVersion},
      {"version 3", v3, FstError::Kind::ApiVersion},
      {"version 1", v1, std::nullopt},
      {"type 7", typed, std::nullopt},
      {"root 0, 35 bytes", root0_long, FstError::Kind::NotAnFst},
      {"root in header", root_in_header, FstError::Kind::NotAnFst},
      {"root in trailer", root_in_trailer, FstError::Kind::NotAnFst},
      {"root past the end", root_past_end, FstError::Kind::NotAnFst},
      {"root node damaged", root_damaged, FstError::Kind::NotAnFst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Fst::from_bytes(c.bytes);
    if (c.error) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(f.has_value()) << f.error().message();
    }
  }
  // error() can be read without a check here, because the loop above has already asserted that
  // these bytes are refused.
  auto bad = Fst::from_bytes(v3);
  EXPECT_EQ(bad.error().expected(), 2u);
  EXPECT_EQ(bad.error().got(), 3u);
  EXPECT_TRUE(bad.error().message().starts_with(
      "Error opening FST: expected API version 2, got API version 3.\n"));
  const std::string text = bad.error().message();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(Fst::from_bytes(Bytes(31, 0)).error().message(),
            "Error opening FST: An unknown error occurred. This usually means you're trying\n"
            "to read data that isn't actually an encoded FST.");
  // An unfamiliar type does not stop an FST from opening; the number is handed back for the caller
  // to judge.
  EXPECT_EQ(open(typed).fst_type(), 7u);
}

TEST(FstFormat, LookupSemantics) {
  const Fst f = open(build({{"a", 5}, {"ab", 7}, {"abd", 9}, {"b", 1}}));
  struct Case {
    std::string key;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"a", 5}, {"ab", 7}, {"abd", 9}, {"b", 1},
      {"", std::nullopt},      // root not final
      {"abc", std::nullopt},   // sibling missing
      {"abde", std::nullopt},  // past a leaf
      {"c", std::nullopt},
  };
  for (const auto& c : cases) {
    // get() answers in two layers: the outer one fails on an error, the inner one is empty when
    // the key is absent. A missing key must therefore still pass the assertion on the outer layer.
    auto r = f.get(c.key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want) << c.key;
  }
  EXPECT_EQ(f.len(), 4u);

  // This FST has root address 0 and no node bytes, so the lookup has to answer for the empty key
  // without a stored node, and must not go on to any longer key.
  const Fst only_empty = open(build({{"", 0}}));
  EXPECT_EQ(*only_empty.get(""), std::optional<std::uint64_t>(0));
  EXPECT_EQ(*only_empty.get("a"), std::nullopt);

  // Without keys the root is a stored node that is not final, so even the empty key is absent,
  // unlike in the FST above.
  const Fst none = open(build({}));
  EXPECT_EQ(*none.get(""), std::nullopt);
  EXPECT_EQ(*none.get("a"), std::nullopt);

  // A proper prefix that is not a key is absent.
  const Fst prefixed = open(build_set({"abc", "abd"}));
  EXPECT_EQ(*prefixed.get("ab"), std::nullopt);
  EXPECT_EQ(*prefixed.get("abc"), std::optional<std::uint64_t>(0));
}

// The root of a set of n one-byte keys is a general node with n transitions.
Bytes fan_out(int n, std::uint64_t output_step = 0) {
  KeyValues kv;
  // The count-and-char constructor makes a real one-byte key even for i = 0, where a C string
  // would be empty. Bytes rise from 0 to n - 1 as unsigned values, the order the builder demands.
  for (int i = 0; i < n; ++i) kv.emplace_back(std::string(1, static_cast<char>(i)), i * output_step);
  return build(kv);
}

TEST(FstFormat, GeneralNodeIndexAndCountByte) {
  struct Case {
    int n;
    bool index;
    bool count_byte;
    int count_value;
  };
  // The sizes sit on both sides of each limit. The index appears from 33 transitions on. The count
  // fits the low six bits of the state byte up to 63; from 64 on those bits are 0 and the byte
  // below holds the count. 256 does not fit that byte and is written as 1, which is free because a
  // count of 1 fits the six bits.
  const std::vector<Case> cases = {
      {2, false, false, 0}, {32, false, false, 0}, {33, true, false, 0},
      {63, true, false, 0}, {64, true, true, 64},  {256, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // A step of 3 gives each key its own output, so a lookup that follows the wrong transition
    // returns a wrong number.
    const Bytes bytes = fan_out(c.n, 3);
    const Fst f = open(bytes);
    const Node& root = f.root();
    EXPECT_EQ(root.kind(), NodeKind::General);
    EXPECT_EQ(root.num_trans(), static_cast<std::uint32_t>(c.n));
    EXPECT_EQ(root.has_index(), c.index);
    const std::uint8_t state = bytes[f.root_addr()];
    if (c.count_byte) {
      EXPECT_EQ(state & 0x3F, 0);
      EXPECT_EQ(bytes[f.root_addr() - 1], c.count_value);
    } else {
      EXPECT_EQ(state & 0x3F, c.n);
    }
    // Goes over every transition, since an index or array that is off by one could still answer
    // correctly for some bytes.
    for (int i = 0; i < c.n; ++i) {
      auto r = f.get(std::string(1, static_cast<char>(i)));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, std::optional<std::uint64_t>(i * 3));
      EXPECT_EQ(root.input(i), i);
      EXPECT_EQ(root.find_input(static_cast<std::uint8_t>(i)), std::optional<std::uint32_t>(i));
    }
    // Byte n is the first one without a transition. With 256 keys all bytes are taken and no
    // absent one is left to try.
    if (c.n < 256) {
      EXPECT_EQ(*f.get(std::string(1, static_cast<char>(c.n))), std::nullopt);
    }
  }
}

TEST(FstFormat, VersionOneHasNoIndex) {
  // A version-1 FST stores no index even past 32 transitions: strip the index
  // from a version-2 root (the last node, so no other address moves).
  Bytes bytes = fan_out(40, 1);
  // Forty transitions are enough for an index yet still fit the state byte, so no count byte lies
  // between the state and the pack byte and the offsets below hold.
  const Fst v2 = open(bytes);
  const std::uint64_t root = v2.root_addr();
  // state at root, pack byte below it, then the 256 index bytes.
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(root - 1 - 256),
              bytes.begin() + static_cast<std::ptrdiff_t>(root - 1));
  // The version has to change along with the erased bytes: a version-2 reader would expect an
  // index for 40 transitions and take other bytes for it.
  bytes[0] = 1;
  // The erased bytes lie below the root's state byte, so it moves down by exactly 256 and the
  // stored address must follow, lowest byte first.
  const std::uint64_t new_root = root - 256;
  for (int i = 0; i < 8; ++i) bytes[bytes.size() - 8 + i] = static_cast<std::uint8_t>(new_root >> (8 * i));
  const Fst v1 = open(bytes);
  EXPECT_EQ(v1.version(), 1u);
  EXPECT_FALSE(v1.root().has_index());
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(*v1.get(std::string(1, static_cast<char>(i))), std::optional<std::uint64_t>(i));
  }
}

TEST(FstFormat, NodeKindsOnCommonAndRareInputs) {
  // 'a' has a common code (no input byte); 0x01 does not.
  struct Case {
    std::vector<std::string> keys;
    NodeKind root_kind;
    std::size_t size;
  };
  // The sizes show what a rare byte costs: "\x01" takes one byte more than "a" (36 against 35),
  // and "\x01\x01" two more than "ba" (38 against 36).
  const std::vector<Case> cases = {
      {{"a"}, NodeKind::Single, 35},
      {{"\x01"}, NodeKind::Single, 36},
      {{"ba"}, NodeKind::Chained, 36},
      {{"\x01\x01"}, NodeKind::Chained, 38},
  };
  for (const auto& c : cases) {
    const Bytes bytes = build_set(c.keys);
    EXPECT_EQ(bytes.size(), c.size) << c.keys[0].size();
    const Fst f = open(bytes);
    EXPECT_EQ(f.root().kind(), c.root_kind);
    EXPECT_EQ(*f.get(c.keys[0]), std::optional<std::uint64_t>(0));
  }
}

TEST(FstFormat, LargeOutputsAndLongKeys) {
  const std::uint64_t big = 0xFFFF'FFFF'FFFF'FFFFull;
  const std::string long_key(1000, 'x');
  // Outputs need not grow with the keys: the largest 64-bit value comes first, then 0, then 2^40.
  // Only the keys must ascend, and 'a', 'b', 'x' do.
  const Fst f = open(build({{"a", big}, {"b", 0}, {long_key, 1ull << 40}}));
  EXPECT_EQ(*f.get("a"), std::optional<std::uint64_t>(big));
  EXPECT_EQ(*f.get("b"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(*f.get(long_key), std::optional<std::uint64_t>(1ull << 40));
}

TEST(FstBuilderErrors, OrderAndMessages) {
  auto b = FstBuilder::memory();
  ASSERT_TRUE(b.insert("b", 0).has_value());
  // The key alone decides; a different output does not make a repeated key acceptable.
  auto repeated = b.insert("b", 1);
  ASSERT_FALSE(repeated.has_value());
  ASSERT_TRUE(repeated.error().is_fst());
  EXPECT_EQ(repeated.error().fst()->kind(), FstError::Kind::RepeatedKey);
  EXPECT_EQ(repeated.error().message(), "Error inserting duplicate key: b.");
  auto back = b.insert("a", 1);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().fst()->kind(), FstError::Kind::OutOfOrderKey);
  EXPECT_EQ(back.error().message(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
            "inserted in lexicographic order.");
  EXPECT_EQ(back.error().debug().substr(0, 4), "Fst(");
  // Refused keys leave the builder as it was.
  ASSERT_TRUE(b.insert("ba", 2).has_value());
  const Fst f = open(b.finish_into_vec());
  EXPECT_EQ(f.len(), 2u);
  EXPECT_EQ(*f.get("ba"), std::optional<std::uint64_t>(2));
  EXPECT_EQ(*f.get("a"), std::nullopt);

  auto c = FstBuilder::memory();
  // The explicit length keeps the zero byte, at which a plain C string would end. Since 0xff
  // cannot occur in UTF-8, the message lists the bytes as numbers, where "b" above was shown as
  // text.
  ASSERT_TRUE(c.insert(std::string("\xff\x00", 2), 0).has_value());
  auto bad = c.insert(std::string("\xff\x00", 2), 0);
  EXPECT_EQ(bad.error().message(), "Error inserting duplicate key: [255, 0].");
  // The empty key sorts before all others, so it can only come first. It prints as nothing, which
  // leaves the bare ". " after the colon.
  auto empty_after = c.insert("", 0);
  EXPECT_EQ(empty_after.error().fst()->kind(), FstError::Kind::OutOfOrderKey);
  EXPECT_EQ(empty_after.error().message().substr(0, 36), "Error inserting out-of-order key: . ");
}

class FailingWriter final : public sorbix::io::Write {
 public:
  explicit FailingWriter(std::size_t budget) : budget_(budget) {}
  sorbix::io::Status write_all(std::span<const std::uint8_t> bytes) override {
    // A write is taken whole or refused whole. One that exactly uses up the budget still succeeds,
    // and a refused one leaves the budget unchanged.
    if (bytes.size() > budget_) return sorbix::io::make_error(sorbix::io::ErrorKind::Other, "disk full");
    budget_ -= bytes.size();
    return {};
  }
  sorbix::io::Status flush() override { return {}; }

 private:
  std::size_t budget_;
};

TEST(FstBuilderErrors, WriterFailuresAreIoErrors) {
  // With no budget, create() itself must fail, because it already writes the header.
  FailingWriter none(0);
  auto b = FstBuilder::create(none);
  ASSERT_FALSE(b.has_value());
  ASSERT_NE(b.error().io(), nullptr);
  EXPECT_EQ(b.error().message(), "disk full");
  EXPECT_EQ(b.error().debug().substr(0, 3), "Io(");

  // Exactly the 16 header bytes fit. The insert still succeeds with nothing left to write to, so
  // the failure comes out only in finish().
  FailingWriter header_only(16);
  auto c = FstBuilder::create(header_only);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->insert("a", 1).has_value());
  auto fin = c->finish();
  ASSERT_FALSE(fin.has_value());
  EXPECT_NE(fin.error().io(), nullptr);

  // The conversion takes the kind from the caller and must keep the FST error's own message.
  const auto io = sorbix::fst::fst_error_into_io_error(sorbix::io::ErrorKind::Other, FstError::not_an_fst());
  EXPECT_EQ(io.kind(), sorbix::io::ErrorKind::Other);
  EXPECT_EQ(io.message(), FstError::not_an_fst().message());
}

}  // namespace
