/*
 * Checks that a footer put behind a file body can be written and split off again. The helpers
 * build the byte layout by hand as body, JSON, a four-byte JSON length and a four-byte magic, so
 * the reader is tested against bytes that the writer under test did not produce. The first test
 * sends data through FooterWriter and back through split_footer; the next two feed hand-built
 * files to split_footer, refused ones and then accepted ones. The last covers the format version
 * check, which is a separate step after splitting.
 */
#include "textrix/src/directory/footer.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace textrix {
namespace {

// Collects written bytes; `max_per_write` makes it accept short writes.
class VectorWriter final : public TerminableWriter {
 public:
  // The byte vector is borrowed and must outlive the writer.
  explicit VectorWriter(std::vector<std::uint8_t>* out, std::size_t max_per_write = SIZE_MAX)
      : out_(out), max_(max_per_write) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> data) override {
    // A short write is a success that reports fewer bytes than offered: with max_ at 2, a 3-byte
    // span stores 2 bytes and returns 2, and the caller has to offer the rest again.
    const std::size_t n = std::min(data.size(), max_);
    out_->insert(out_->end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::expected<void, IoError> terminate() override {
    terminated = true;
    return {};
  }
  bool terminated = false;

 private:
  std::vector<std::uint8_t>* out_;
  std::size_t max_;
};

// Lowest byte first whatever the host's byte order: 1337 is 0x539 and gives the bytes 39 05 00 00.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int k = 0; k < 4; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
  return s;
}

FileSlice slice_of(const std::string& s) { return FileSlice(OwnedBytes::from_string(s)); }

// The length counts the JSON alone, not the eight bytes behind it. Nothing is checked here, so
// tests can pass malformed JSON.
std::string with_footer(const std::string& body, const std::string& json) {
  return body + json + le32(static_cast<std::uint32_t>(json.size())) + le32(kFooterMagic);
}

TEST(FooterTest, WriterAppendsFooterWithCrcOfAcceptedBytes) {
  std::vector<std::uint8_t> out;
  auto inner = std::make_unique<VectorWriter>(&out, /*max_per_write=*/2);  // forces short writes
  // Ownership moves into the FooterWriter below, so this pointer is good only while w lives.
  VectorWriter* raw = inner.get();
  FooterWriter w(std::move(inner));
  // Arrives as "ab" and then "c". A checksum over offered rather than accepted bytes would count
  // the c twice and miss the expected value.
  ASSERT_TRUE(w.write_all(std::span(reinterpret_cast<const std::uint8_t*>("abc"), 3)).has_value());
  ASSERT_TRUE(w.terminate().has_value());
  EXPECT_TRUE(raw->terminated);

  const std::string file(out.begin(), out.end());
  const std::string json =
      R"({"version":{"major":0,"minor":27,"patch":0,"index_format_version":7},"crc":891568578})";
  EXPECT_EQ(file, with_footer("abc", json));  // 891568578 = 0x352441C2, the CRC-32 of "abc"

  auto split = split_footer(slice_of(file));
  ASSERT_TRUE(split.has_value()) << split.error().display();
  EXPECT_EQ(split->first.crc, 0x352441C2u);
  EXPECT_EQ(split->first.version, engine_version());
  EXPECT_EQ(split->second.read_bytes()->as_string_view(), "abc");
  // The death test runs its statement in a child process, so w in this process is not terminated a
  // second time.
  EXPECT_DEATH((void)w.terminate(), "terminated twice");
}

// One file can break several rules, and the first broken one decides the error: a size under 4,
// the 8-byte tail, the magic, then the length, and at last the JSON. JSON that ends too early
// gives UnexpectedEof, while JSON with wrong content gives InvalidData.
TEST(FooterTest, SplitChecksInOrder) {
  const std::string good_json = Footer::for_crc(0).to_json();
  struct Case {
    std::string name;
    std::string file;
    IoErrorKind kind;
    std::string message;
  };
  const std::string magic_msg =
      "Footer magic byte mismatch. File corrupted or index was created using old an textrix version which is "
      "not "
      "supported anymore. Please use textrix 0.15 or above to recreate the index.";
  // Some cases are sized to hit one check alone. The 60,000 blanks leave room for a length of
  // 50,001, so the limit itself refuses it. "xy" plus the two fields is 10 bytes, but a length of
  // 10 needs 10 + 8 = 18. Cutting the JSON at 20 characters stops right after the colon of
  // "major", where a value must follow. 4294967296 is 2^32, one more than a u32 holds.
  const Case cases[] = {
      {"empty", "", IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=0)."},
      {"3 bytes", "abc", IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"4 bytes", "abcd", IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"7 bytes", "abcdefg", IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"empty json", le32(0) + le32(1337), IoErrorKind::UnexpectedEof,
       "EOF while parsing a value at line 1 column 0"},
      {"magic 1338", le32(0) + le32(1338), IoErrorKind::InvalidData, magic_msg},
      // The magic is checked before the (absurd) length.
      {"magic before len", le32(99'999'999) + le32(7), IoErrorKind::InvalidData, magic_msg},
      {"len 50001", std::string(60'000, ' ') + le32(50'001) + le32(1337), IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index was "
       "created with "
       "a different & old version of textrix."},
      {"len past start", "xy" + le32(10) + le32(1337), IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=18)."},
      {"missing crc",
       with_footer("", R"({"version":{"major":0,"minor":27,"patch":0,"index_format_version":7}})"),
       IoErrorKind::InvalidData, "missing field `crc` at line 1 column 69"},
      {"duplicate crc", with_footer("", R"({"crc":1,"crc":2})"), IoErrorKind::InvalidData,
       "duplicate field `crc` at line 1 column 16"},
      {"trailing", with_footer("", good_json + "x"), IoErrorKind::InvalidData,
       "trailing characters at line 1 column 78"},
      {"cut short", with_footer("", good_json.substr(0, 20)), IoErrorKind::UnexpectedEof,
       "EOF while parsing a value at line 1 column 20"},
      {"wrong type", with_footer("", "7"), IoErrorKind::InvalidData,
       "invalid type: integer `7`, expected struct Footer at line 1 column 1"},
      {"short array", with_footer("", "[1]"), IoErrorKind::InvalidData,
       "invalid length 1, expected struct Footer with 2 elements at line 1 column 3"},
      {"bad version", with_footer("", R"({"version":[0,1],"crc":1})"), IoErrorKind::InvalidData,
       "invalid length 2, expected struct Version with 4 elements at line 1 column 16"},
      {"crc too big", with_footer("", R"({"version":[0,1,2,7],"crc":4294967296})"), IoErrorKind::InvalidData,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
  };
  for (const auto& c : cases) {
    auto r = split_footer(slice_of(c.file));
    // Must be fatal, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(FooterTest, AcceptedFooterForms) {
  struct Case {
    std::string name;
    std::string json;
    std::uint32_t format;
  };
  // A version given as an array is read by position, so [0, 27, 0, 6] has format 6; the outer
  // array works the same way, with version first and crc second. The unknown key "x" is skipped
  // together with its nested value.
  const Case cases[] = {
      {"reordered", R"({"crc":5,"version":{"index_format_version":4,"patch":1,"minor":2,"major":3}})", 4},
      {"extra keys and blanks",
       "\n { \"x\" : [1, {\"y\": null}], \"version\" : [0, 27, 0, 6] ,\"crc\": 5 } \n", 6},
      {"array form", R"([{"major":0,"minor":1,"patch":2,"index_format_version":7},5])", 7},
  };
  for (const auto& c : cases) {
    auto r = split_footer(slice_of(with_footer("body", c.json)));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->first.crc, 5u) << c.name;
    EXPECT_EQ(r->first.version.index_format_version, c.format) << c.name;
    EXPECT_EQ(r->second.len(), 4u);
  }
  // Exactly 50,000 bytes of footer JSON is still accepted.
  std::string padded = Footer::for_crc(0).to_json();
  // The plain JSON is 77 bytes, so 49,923 blanks are added. Blanks after the closing brace do not
  // count as trailing characters.
  padded += std::string(50'000 - padded.size(), ' ');
  EXPECT_TRUE(split_footer(slice_of(with_footer("", padded))).has_value());
  // An empty body is valid.
  auto empty_body = split_footer(slice_of(with_footer("", Footer::for_crc(0).to_json())));
  ASSERT_TRUE(empty_body.has_value());
  EXPECT_TRUE(empty_body->second.is_empty());
}

TEST(FooterTest, VersionCheckLooksAtFormatOnly) {
  struct Case {
    Version v;
    bool ok;
  };
  // Formats 4 to 7 pass, with 3 and 8 as the nearest refused values on either side. The last row
  // shows that a different major number does not matter.
  const Case cases[] = {{{0, 27, 0, 3}, false},
                        {{0, 27, 0, 4}, true},
                        {{0, 27, 0, 7}, true},
                        {{0, 27, 0, 8}, false},
                        {{1, 0, 0, 7}, true}};
  for (const auto& c : cases) {
    auto r = check_footer_version(Footer{c.v, 0});
    EXPECT_EQ(r.has_value(), c.ok) << c.v.debug();
    if (!r) {
      EXPECT_EQ(r.error().library_version, engine_version());
      EXPECT_EQ(r.error().index_version, c.v);
    }
  }
}

}  // namespace
}  // namespace textrix
