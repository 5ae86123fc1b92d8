/*
 * Writes and reads the footer that ends a file: after the body come a JSON text, its length and a
 * magic number, the last two as 4-byte little-endian integers. footed() makes such a file through
 * FooterProxy, which adds the footer on terminate(), while raw() lays out the same parts by hand
 * so that a test can make them disagree. Footer::extract returns the parsed footer together with a
 * slice of the body.
 */
#include <gtest/gtest.h>

#include "sorbix/common/crc32.h"
#include "sorbix/directory/footer.h"

namespace sorbix::directory {
namespace {

std::vector<std::uint8_t> footed(std::string_view body) {
  std::vector<std::uint8_t> out;
  WritePtr w(std::make_unique<FooterProxy>(std::make_unique<VecTerminatingWrite>(out)));
  EXPECT_TRUE(w.write_all({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
  // The footer can be written only now, because its checksum depends on the whole body.
  EXPECT_TRUE(std::move(w).terminate());
  return out;
}

// The length is passed apart from the JSON so that it can differ from the real size. Both integers
// go out low byte first: 77 becomes 4D 00 00 00 and 1337 becomes 39 05 00 00.
std::vector<std::uint8_t> raw(std::string_view json, std::uint32_t len, std::uint32_t magic = 1337,
                              std::string_view body = "") {
  std::vector<std::uint8_t> out(body.begin(), body.end());
  out.insert(out.end(), json.begin(), json.end());
  for (std::uint32_t v : {len, magic}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

TEST(Footer, EmptyBodyIsTheFooterAlone) {
  const auto bytes = footed("");
  const std::string json = R"({"version":{"major":0,"minor":22,"patch":1,"index_format_version":6},"crc":0})";
  EXPECT_EQ(bytes, raw(json, 77));
  // 77 bytes of JSON, 4 for its length and 4 for the magic number. The crc in the JSON is 0
  // because the CRC-32 of no bytes is 0.
  ASSERT_EQ(bytes.size(), 85u);
  auto got = Footer::extract(FileSlice::from_vec(bytes));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (Footer{engine_version(), 0}));
  EXPECT_EQ(got->second.len(), 0u);
}

TEST(Footer, ChecksumCoversExactlyTheBodyAndIsNeverCompared) {
  std::string body(20000, 'q');
  body += "tail";
  auto bytes = footed(body);
  auto got = Footer::extract(FileSlice::from_vec(bytes));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.crc, crc32(std::string_view(body)));
  EXPECT_EQ(got->second.read_bytes()->as_string_view(), body);
  // Opening a file does not verify it. Code that must know whether the body is intact has to
  // compute crc32 over the slice and compare it with the crc in the footer.
  bytes[3] ^= 0xFF;
  EXPECT_TRUE(Footer::extract(FileSlice::from_vec(bytes))) << "a changed body byte is not detected on open";
}

TEST(Footer, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    io::ErrorKind kind;
    std::string text;  // empty: only the kind is fixed
  };
  // An input can break several rules at once, so the expected error also fixes which check comes
  // first: file size, magic number, length limit, file size against footer size, then the JSON.
  std::vector<Case> cases;
  for (std::size_t n = 0; n < 4; ++n) {
    cases.push_back({"under 4 bytes", std::vector<std::uint8_t>(n, 0), io::ErrorKind::UnexpectedEof,
                     fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", n)});
  }
  // Four zero bytes are not the right magic number either, but the missing bytes are reported
  // first: both integers are read before the magic is judged.
  for (std::size_t n = 4; n < 8; ++n) {
    cases.push_back({"under 8 bytes", std::vector<std::uint8_t>(n, 0), io::ErrorKind::UnexpectedEof,
                     "failed to fill whole buffer"});
  }
  cases.push_back({"bad magic", raw("", 0, 1338), io::ErrorKind::InvalidData,
                   "Footer magic byte mismatch. File corrupted or index was created using old an sorbix version "
                   "which is not supported anymore. Please use sorbix 0.15 or above to recreate the index."});
  cases.push_back({"json length over the limit", raw("", 50001), io::ErrorKind::InvalidData,
                   "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index was "
                   "created with a different & old version of sorbix."});
  // 50000 is still allowed, so the next check fails instead: the footer needs 50000 + 8 bytes and
  // the file has 8.
  cases.push_back({"json length at the limit passes the limit check", raw("", 50000), io::ErrorKind::UnexpectedEof,
                   "File corrupted. The file is smaller than it's footer bytes (len=50008)."});
  // The file has 92 + 8 = 100 bytes, while the footer claims 95 + 8 = 103; the message gives the
  // 103.
  cases.push_back({"names the footer size, not the file size", raw("", 95, 1337, std::string(92, 'x')),
                   io::ErrorKind::UnexpectedEof,
                   "File corrupted. The file is smaller than it's footer bytes (len=103)."});
  // An empty text counts as input that ended too early, unlike malformed text, which is
  // InvalidData.
  cases.push_back({"empty json text", raw("", 0), io::ErrorKind::UnexpectedEof, ""});
  cases.push_back({"not json", raw("{x}", 3), io::ErrorKind::InvalidData, ""});
  cases.push_back({"missing crc", raw(R"({"version":[0,22,1,6]})", 22), io::ErrorKind::InvalidData, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Footer::extract(FileSlice::from_vec(c.bytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
}

TEST(Footer, JsonIsReadLeniently) {
  const Footer expected{Version{0, 21, 3, 5}, 42};
  // Keys may come in another order, unknown keys are skipped, and a struct may be written as an
  // array of its fields in order.
  for (std::string_view ok :
       {R"({"crc":42,"version":{"index_format_version":5,"patch":3,"minor":21,"major":0}})",
        R"({"extra":[1,{"a":2}],"version":{"major":0,"minor":21,"patch":3,"index_format_version":5,"x":1},"crc":42})",
        R"([[0,21,3,5],42])", R"( {"version":[0,21,3,5],"crc":42} )"}) {
    auto got = Footer::from_json(ok);
    ASSERT_TRUE(got) << ok << ": " << got.error().message();
    EXPECT_EQ(*got, expected) << ok;
  }
  struct Bad {
    std::string_view json;
    std::string_view text_start;
  };
  // Missing and repeated fields are refused, and an array needs the exact number of elements.
  // 4294967296 is 2^32, one more than a u32 can hold.
  for (const Bad& bad : std::initializer_list<Bad>{
           {R"({"version":[0,22,1,6]})", "missing field `crc`"},
           {R"({"crc":1,"crc":2,"version":[0,22,1,6]})", "duplicate field `crc`"},
           {R"([[0,22,1,6]])", "invalid length 1, expected struct Footer with 2 elements"},
           {R"({"version":[0,22,1],"crc":1})", "invalid length 3, expected struct Version with 4 elements"},
           {R"({"version":[0,22,1,6],"crc":4294967296})", "invalid value: integer `4294967296`, expected u32"},
           {R"({"version":{"major":0,"minor":22,"patch":1},"crc":1})", "missing field `index_format_version`"},
           {R"("footer")", "invalid type: string \"footer\", expected struct Footer"},
       }) {
    auto got = Footer::from_json(bad.json);
    ASSERT_FALSE(got) << bad.json;
    // Comparing just the start leaves room for further text in the message.
    EXPECT_TRUE(got.error().message().starts_with(bad.text_start)) << got.error().message();
  }
}

TEST(Footer, TruncationsAndBitFlipsNeverReadOutside) {
  const auto good = footed("some body bytes");
  // The bound is inclusive, so the last round takes the complete file.
  for (std::size_t len = 0; len <= good.size(); ++len) {
    auto got = Footer::extract(FileSlice::from_vec(std::vector<std::uint8_t>(good.begin(), good.begin() + len)));
    if (got) {
      EXPECT_LE(got->second.len(), len);
    }
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bytes = good;
      bytes[i] ^= static_cast<std::uint8_t>(1u << bit);
      auto got = Footer::extract(FileSlice::from_vec(bytes));
      // A flip in the body still opens, since the checksum is not compared. Success is therefore
      // allowed, and what is checked is that the body slice is no longer than the file.
      if (got) {
        EXPECT_LE(got->second.len(), bytes.size());
      }
    }
  }
}

TEST(FooterProxyDeathTest, WriteAfterTerminate) {
  // terminate_ref() gives up the inner writer, so a later write ends the process instead of
  // putting bytes behind the footer.
  EXPECT_DEATH(
      {
        std::vector<std::uint8_t> out;
        FooterProxy proxy(std::make_unique<VecTerminatingWrite>(out));
        (void)proxy.terminate_ref();
        (void)proxy.write_all(std::vector<std::uint8_t>{1});
      },
      "called `Option::unwrap\\(\\)` on a `None` value");
}

}  // namespace
}  // namespace sorbix::directory
