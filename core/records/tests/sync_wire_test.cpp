/*
 * Checks how the sync records are read from JSON and written back: accepted spellings must come
 * out in one canonical form, and bad input must give an exact error message. Most tests are tables
 * of Case rows run through read_back, where an expected text starting with ! stands for an error.
 * The entry cases are derived from kRecord by swapping one value with replacing. Chunk data gets a
 * further round trip over many lengths, and the last test covers the writers that add record lists
 * to an open object.
 */
#include "core/records/sync_wire.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/tests/golden.hpp"

namespace vandrelle::records {
namespace {

using testing::Case;
using testing::read_back;

// The canonical form of an entry: keys in this order, version keys sorted and no spaces. Many rows
// expect exactly this text, so a change here changes their meaning too.
const std::string kRecord =
    R"({"root_id":"r1","rel_path":"docs/a.txt","kind":"file","deleted":false,"size":12,"mtime_ns":1700000000000000000,)"
    R"("content_hash":"","manifest_hash":"m","version":{"dev-a":3,"dev-b":1},"origin_device":"dev-a",)"
    R"("origin_counter":3,"updated_at":1700000000,"generation":42})";

// Swaps the value of one key and leaves the rest of the body alone: with key size and value -1,
// "size":12 becomes "size":-1. The key has to occur in the body, since a failed search is not
// handled, and the first occurrence is the one replaced.
std::string replacing(std::string body, std::string_view key, std::string_view value) {
  // The quotes and the colon make the needle match a whole key, not a part of one or a string
  // value with the same text.
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = body.find(needle) + needle.size();
  auto end = at;
  // An object value ends at its first closing brace, so it must not contain another object. Any
  // other value ends at the next comma or brace, so it must not contain either character.
  if (body[at] == '{') {
    end = body.find('}', at) + 1;
  } else {
    end = body.find_first_of(",}", at);
  }
  return body.replace(at, end - at, value);
}

TEST(SyncWireTest, ReadsEntryRecords) {
  // A record may be an object or an array of its 13 values in field order; the short array has 12
  // and is refused. Version keys are sorted on output, and when a device is repeated the last
  // value wins: 9 then 3 for dev-a gives 3. A kind may also be an object with a null value, but
  // its name is case-sensitive. Numbers are not converted: 0 is no boolean, and -1 and 1.5 are no
  // u64.
  const std::vector<Case> cases = {
      {"object", "[" + kRecord + "]", "[" + kRecord + "]"},
      {"empty list", "[]", "[]"},
      {"version sorted by bytes", "[" + replacing(kRecord, "version", R"({"dev-b":1,"dev-a":3})") + "]",
       "[" + kRecord + "]"},
      {"empty version", "[" + replacing(kRecord, "version", "{}") + "]",
       "[" + replacing(kRecord, "version", "{}") + "]"},
      {"repeated device keeps last",
       "[" + replacing(kRecord, "version", R"({"dev-a":9,"dev-b":1,"dev-a":3})") + "]", "[" + kRecord + "]"},
      {"positional",
       R"([["r1","docs/a.txt","file",false,12,1700000000000000000,"","m",{"dev-a":3,"dev-b":1},)"
       R"("dev-a",3,1700000000,42]])",
       "[" + kRecord + "]"},
      {"positional short", R"([["r1","docs/a.txt","file",false,12,1,"","m",{},"d",3,1]])",
       "!invalid length 12, expected struct EntryRecord with 13 elements"},
      {"kind object", "[" + replacing(kRecord, "kind", R"({"dir":null})") + "]",
       "[" + replacing(kRecord, "kind", R"("dir")") + "]"},
      {"kind case", "[" + replacing(kRecord, "kind", R"("Dir")") + "]",
       "!unknown variant `Dir`, expected one of `file`, `dir`, `symlink`, `other`"},
      {"deleted as number", "[" + replacing(kRecord, "deleted", "0") + "]",
       "!invalid type: integer `0`, expected a boolean"},
      {"version missing",
       R"([{"root_id":"r","rel_path":"p","kind":"file","deleted":true,"size":0,"mtime_ns":0,)"
       R"("content_hash":"","manifest_hash":"","origin_device":"d","origin_counter":0,)"
       R"("updated_at":0,"generation":0}])",
       "!missing field `version`"},
      {"version not map", "[" + replacing(kRecord, "version", "[]") + "]",
       "!invalid type: sequence, expected a map"},
      {"negative size", "[" + replacing(kRecord, "size", "-1") + "]",
       "!invalid value: integer `-1`, expected u64"},
      {"fraction", "[" + replacing(kRecord, "generation", "1.5") + "]",
       "!invalid type: floating point `1.5`, expected u64"},
      {"element not record", "[5]", "!invalid type: integer `5`, expected struct EntryRecord"},
      {"not a list", "{}", "!invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    // The failure output includes the body, because most bodies are put together at run time and
    // cannot be read off the table.
    EXPECT_EQ(read_back<std::vector<EntryRecord>>(c.body, c.want), c.want)
        << c.name << "\n  body: " << c.body;
  }
}

TEST(SyncWireTest, ReadsChunkRecords) {
  // Keys may come in any order and are written back as offset, size, hash. The size limit is
  // tested on both sides: 4294967295 is the largest u32, and one more is refused.
  const std::vector<Case> infos = {
      {"object and array", R"([{"hash":"h","size":4294967295,"offset":0},[8,1,"g"]])",
       R"([{"offset":0,"size":4294967295,"hash":"h"},{"offset":8,"size":1,"hash":"g"}])"},
      {"size too large", R"([{"offset":0,"size":4294967296,"hash":"h"}])",
       "!invalid value: integer `4294967296`, expected u32"},
      {"short array", R"([[0,1]])", "!invalid length 2, expected struct ChunkInfo with 3 elements"},
  };
  for (const auto& c : infos) EXPECT_EQ(read_back<std::vector<ChunkInfo>>(c.body, c.want), c.want) << c.name;

  // Data must be the one canonical base64 spelling of its bytes. AQ== and AR== carry the same
  // first eight bits, but R leaves a nonzero bit in the unused part, so it is refused. The lengths
  // in the messages count characters after JSON unescaping: the escaped line break is one, giving
  // 4 + 1 + 4 = 9.
  const std::vector<Case> patches = {
      {"canonical", R"([{"offset":0,"data":"AQ=="},{"offset":1,"data":"AQID"},[2,""]])",
       R"([{"offset":0,"data":"AQ=="},{"offset":1,"data":"AQID"},{"offset":2,"data":""}])"},
      {"missing both reports offset", R"([{}])", "!missing field `offset`"},
      {"no padding", R"([{"offset":0,"data":"AQ"}])",
       "!invalid value: string of 2 characters, expected canonical padded base64"},
      {"leftover bits", R"([{"offset":0,"data":"AR=="}])",
       "!invalid value: string of 4 characters, expected canonical padded base64"},
      {"url alphabet", R"([{"offset":0,"data":"-_-_"}])",
       "!invalid value: string of 4 characters, expected canonical padded base64"},
      {"padding inside", R"([{"offset":0,"data":"AQ==AQID"}])",
       "!invalid value: string of 8 characters, expected canonical padded base64"},
      {"line break", R"([{"offset":0,"data":"AQID\nAQID"}])",
       "!invalid value: string of 9 characters, expected canonical padded base64"},
  };
  for (const auto& c : patches)
    EXPECT_EQ(read_back<std::vector<ChunkPatch>>(c.body, c.want), c.want) << c.name;

  // Offsets are plain u64 values in an array; a negative one fails with the same message as a
  // negative size in an entry.
  EXPECT_EQ(read_back<ChunkPullRequest>(R"({"root_id":"r","rel_path":"p","offsets":[0,65536]})", ""),
            R"({"root_id":"r","rel_path":"p","offsets":[0,65536]})");
  EXPECT_EQ(read_back<ChunkPullRequest>(R"({"root_id":"r","rel_path":"p","offsets":[-1]})", "!"),
            "!invalid value: integer `-1`, expected u64");
}

TEST(SyncWireTest, ChunkBytesSurviveTheWire) {
  // Every length class (0, 1 and 2 bytes left over) and every byte value round-trip exactly.
  const unsigned seed = 20261217;
  // The generator's sequence is fixed by the standard, so a given seed yields the same bytes on
  // each run. The seed is printed on failure to make the case repeatable.
  std::mt19937 rng(seed);
  // Lengths 0 to 69 pass through each remainder modulo 3 many times, and so through each form of
  // padding.
  for (std::size_t len = 0; len < 70; ++len) {
    ChunkPatch patch;
    patch.offset = len * 4096;
    for (std::size_t i = 0; i < len; ++i) patch.data += static_cast<char>(rng() & 0xFF);
    const std::string text = json::to_text(std::vector<ChunkPatch>{patch});
    auto back = json::parse<std::vector<ChunkPatch>>(text);
    // These two checks must abort the test rather than continue, since the lines after them
    // dereference the result and its first element.
    ASSERT_TRUE(back) << "seed " << seed << " len " << len << ": " << back.error().message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], patch) << "seed " << seed << " len " << len;
  }
  const auto encoded = [](std::string bytes) { return json::to_text(ChunkPatch{0, std::move(bytes)}); };
  // One byte ff gives the six bits of / and then two bits padded with zeros, which is w, followed
  // by two = signs.
  EXPECT_EQ(encoded("\xff"), R"({"offset":0,"data":"/w=="})");
  // These three bytes split into the values 62, 63, 62, 63, so they need both characters that
  // differ between alphabets. Output must use + and /; the reader refuses the same data spelled
  // -_-_.
  EXPECT_EQ(encoded("\xfb\xff\xbf"), R"({"offset":0,"data":"+/+/"})");
  EXPECT_EQ(encoded(""), R"({"offset":0,"data":""})");
}

TEST(SyncWireTest, MemberWriters) {
  json::Writer w;
  w.begin_object();
  w.member("root_id", "r");
  // An empty list still writes its key, with [] as the value.
  write_entry_records_field(w, {});
  write_chunk_patches_field(w, {ChunkPatch{5, "abc"}});
  w.end_object();
  EXPECT_EQ(w.str(), R"({"root_id":"r","records":[],"chunks":[{"offset":5,"data":"YWJj"}]})");
}

}  // namespace
}  // namespace vandrelle::records
