/*
 * Tests the store alone first, then whole dictionaries built and reopened in memory. Random inputs
 * come from fixed seeds, so a failure repeats, and helpers produce sorted keys with matching infos
 * that the tests use as the expected answers. Several tests also look at single bytes of the
 * output, which pins the file layout as well as the round trip. Damaged copies of good bytes check
 * that opening reports errors.
 */
#include "textrix/src/termdict/term_dictionary.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "textrix/src/termdict/term_dictionary_builder.hpp"

namespace textrix {
namespace {

// Term infos as the postings writer makes them: touching postings and positions ranges.
std::vector<TermInfo> make_infos(std::mt19937_64& rng, std::size_t n, bool positions, bool zero_df) {
  // Each range starts where the previous one ended, because the store keeps only starts and
  // recovers an end from the next start.
  std::vector<TermInfo> infos;
  std::uint64_t p = rng() % 1000, q = rng() % 1000;
  for (std::size_t i = 0; i < n; ++i) {
    TermInfo t;
    // With zero_df, only terms 0, 256, 512 and so on get a nonzero count. Those are the block
    // references, so the packed counts of each block are all 0.
    t.doc_freq =
        zero_df && i % 256 != 0 ? 0 : static_cast<std::uint32_t>(1 + rng() % (i % 7 == 0 ? 100000 : 10));
    t.postings_start = p;
    // Each 50th term may get a much longer range, which mixes small and large steps within a
    // block.
    p += rng() % (i % 50 == 0 ? 70000 : 300);
    t.postings_end = p;
    t.positions_start = q;
    // Without positions q stays put, so each positions range is empty but still starts at a
    // nonzero offset in most runs.
    if (positions) q += rng() % 900;
    t.positions_end = q;
    infos.push_back(t);
  }
  return infos;
}

// Distinct sorted keys; a random subset is dropped when too many were drawn, so the keys still
// span the whole key space.
std::vector<std::string> make_keys(std::mt19937_64& rng, std::size_t n, std::size_t max_len) {
  std::vector<std::string> keys;
  // Removing duplicates can leave fewer than n keys, so the loop draws again. The target includes
  // an eighth extra: for 1000000 keys it fills up to 1125000.
  while (keys.size() < n) {
    for (std::size_t j = keys.size(); j < n + n / 8; ++j) {
      std::string k;
      for (std::size_t i = 0, len = 1 + rng() % max_len; i < len; ++i) {
        // Twelve letters plus the bytes 0x00 and 0xff make 14 choices, so keys contain both the
        // lowest and the highest byte value.
        k.push_back(static_cast<char>("etaoinshrdlu\x00\xff"[rng() % 14]));
      }
      keys.push_back(std::move(k));
    }
    // std::string compares its chars as unsigned bytes, so 0xff sorts last, which is the byte
    // order the builder requires.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  // Cutting the sorted list directly would drop just the highest keys; shuffling first spreads the
  // loss, and the second sort restores the order.
  std::shuffle(keys.begin(), keys.end(), rng);
  keys.resize(n);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The two vectors run in parallel, and keys must be sorted and distinct or insert stops the
// process.
std::vector<std::uint8_t> build(const std::vector<std::string>& keys, const std::vector<TermInfo>& infos) {
  TermDictionaryBuilder builder;
  for (std::size_t i = 0; i < keys.size(); ++i) builder.insert(keys[i], infos[i]);
  return builder.finish();
}

TermDictionary open_dict(const std::vector<std::uint8_t>& bytes) {
  auto dict = TermDictionary::open(FileSlice(OwnedBytes(bytes)));
  // Throwing fails the calling test with the error text, so callers can use the result directly.
  if (!dict) throw std::runtime_error(dict.error().display());
  return std::move(*dict);
}

// Block sizes around the 256-term blocks, with and without positions, with a block whose later
// terms all have doc_freq 0.
TEST(TermInfoStoreTest, RoundTripAtBlockSizes) {
  const unsigned seed = 12;
  std::mt19937_64 rng(seed);
  // One term has only a reference, 255 to 257 surround the first block boundary, and 513 makes two
  // full blocks plus one term.
  for (const std::size_t n : {1u, 2u, 255u, 256u, 257u, 513u}) {
    for (const bool positions : {true, false}) {
      for (const bool zero_df : {false, true}) {
        const auto infos = make_infos(rng, n, positions, zero_df);
        TermInfoStoreWriter writer;
        for (const auto& t : infos) writer.write_term_info(t);
        std::vector<std::uint8_t> bytes;
        writer.serialize(bytes);
        const auto store = TermInfoStore::open(OwnedBytes(bytes)).value();
        ASSERT_EQ(store.num_terms(), n);
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(store.get(i), infos[i]) << "n " << n << " i " << i << " seed " << seed;
        }
        // The header of the second block sits at 16 + 39 and its reference is term 256.
        if (n > 256) {
          const std::uint8_t* h = bytes.data() + 16 + 39;
          std::uint64_t ref_start = 0;
          // Offset 12 of a header is ref_postings_start, after the u64 packed_start and the u32
          // doc_freq.
          for (int b = 0; b < 8; ++b) ref_start |= std::uint64_t{h[12 + b]} << (8 * b);
          EXPECT_EQ(ref_start, infos[256].postings_start);
        }
        if (zero_df) {
          EXPECT_EQ(bytes[16 + 36], 0) << "doc_freq_width";
        }
        if (!positions) {
          EXPECT_EQ(bytes[16 + 38], 0) << "positions_width";
        }
      }
    }
  }
}

TEST(TermInfoStoreTest, OneTermIsServedFromTheHeader) {
  TermInfoStoreWriter writer;
  writer.write_term_info({7, 100, 130, 5, 5});
  std::vector<std::uint8_t> bytes;
  writer.serialize(bytes);
  // header length, term count, one 39-byte header, then the final entry: postings end 30 in
  // 5 bits and positions end 0 in 0 bits -> one byte.
  ASSERT_EQ(bytes.size(), 16u + 39u + 1u);
  // The postings span is 130 - 100 = 30, which is 11110 in binary and so needs five bits.
  EXPECT_EQ(bytes[16 + 37], 5) << "postings_width";
  // The run's low bits are filled first and the padding is zero, so the whole byte equals the
  // value.
  EXPECT_EQ(bytes.back(), 30);
  EXPECT_EQ(TermInfoStore::open(OwnedBytes(bytes)).value().get(0), (TermInfo{7, 100, 130, 5, 5}));
}

TEST(TermInfoStoreTest, RefusesInconsistentHeaders) {
  TermInfoStoreWriter writer;
  // 300 terms make two blocks, of 256 and 44 terms, so there is a second header to damage.
  for (std::uint64_t i = 0; i < 300; ++i) writer.write_term_info({1, i * 10, i * 10 + 10, 0, 0});
  std::vector<std::uint8_t> good;
  writer.serialize(good);
  auto wide = good;
  // One more than the largest width open accepts.
  wide[16 + 37] = 57;  // postings width
  auto far = good;
  // Byte 7 is the top byte of the little-endian u64, so this adds 2^62 to the offset.
  far[16 + 39 + 7] = 0x40;  // second block's packed_start far away
  auto short_headers = good;
  // The store announces 2 * 39 = 78 header bytes, but only 50 remain after the counts.
  short_headers.resize(16 + 50);
  for (const auto* bytes : {&wide, &far, &short_headers}) {
    EXPECT_FALSE(TermInfoStore::open(OwnedBytes(*bytes)).has_value());
  }
}

TEST(TermInfoStoreDeathTest, RefusesRangesAboveFourGiB) {
  // A length of 2^32 is one more than a u32 can hold. A single term does not fill a block, so the
  // check runs in serialize and not in write_term_info.
  EXPECT_DEATH(
      {
        TermInfoStoreWriter writer;
        writer.write_term_info({1, 0, std::uint64_t{1} << 32, 0, 0});
        std::vector<std::uint8_t> out;
        writer.serialize(out);
      },
      "assertion failed: num_bytes <= u32::MAX as usize");
}

// A million short random keys: every ordinal, every TermInfo, sampled lookups of absent keys
// and a few range streams against the sorted key list.
TEST(TermDictionaryTest, MillionKeyRoundTrip) {
  const unsigned seed = 2024;
  std::mt19937_64 rng(seed);
  const auto keys = make_keys(rng, 1000000, 8);
  const auto infos = make_infos(rng, keys.size(), true, false);
  const auto bytes = build(keys, infos);
  const auto dict = open_dict(bytes);
  ASSERT_EQ(dict.num_terms(), keys.size());
  // Streaming the whole dictionary in step with the key list shows that keys come out in order and
  // that each ordinal equals the key's rank.
  auto all = dict.range();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(all.next().value()) << "seed " << seed;
    ASSERT_EQ(all.key(), keys[i]) << "seed " << seed;
    ASSERT_EQ(all.output(), i);
    ASSERT_EQ(dict.term_info_from_ord(i), infos[i]);
  }
  EXPECT_FALSE(all.next().value());
  for (int i = 0; i < 20000; ++i) {
    const std::size_t at = rng() % keys.size();
    ASSERT_EQ(dict.get(keys[at]).value(), infos[at]);
    // The lookup walks a complete existing key before it fails on the last byte, so a lookup that
    // accepted a prefix would be caught.
    const std::string absent = keys[at] + "q";  // 'q' is not in the alphabet
    ASSERT_EQ(dict.term_ord(absent).value(), std::nullopt);
  }
  for (int i = 0; i < 20; ++i) {
    std::size_t a = rng() % keys.size(), b = rng() % keys.size();
    if (a > b) std::swap(a, b);
    // Limits each range to 5000 keys, which keeps the check short when a and b are far apart.
    b = std::min(b, a + 5000);
    auto stream = dict.range(fst::KeyBound::excluded(keys[a]), fst::KeyBound::included(keys[b]));
    // The lower bound is excluded, so the first expected ordinal is a + 1. When a equals b the
    // loop does not run and the stream must be empty at once.
    for (std::size_t k = a + 1; k <= b; ++k) {
      ASSERT_TRUE(stream.next().value());
      ASSERT_EQ(stream.output(), k) << "seed " << seed;
    }
    EXPECT_FALSE(stream.next().value());
  }
}

TEST(TermDictionaryTest, OpenRefusals) {
  const auto good = build({"a", "b"}, {{1, 0, 1, 0, 0}, {1, 1, 2, 0, 0}});
  // Overwrites one u32 field counted from the end of the file: 4 reaches the kind and 8 reaches
  // the version.
  auto with_u32 = [&](std::size_t from_end, std::uint32_t v) {
    auto b = good;
    for (int i = 0; i < 4; ++i) b[b.size() - from_end + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  auto bad_fst = good;
  // The FST comes first in the file, and its first byte takes part in the version check that the
  // expected message shows.
  bad_fst[0] = 9;
  struct Case {
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    std::string message;
  } cases[] = {
      {with_u32(4, 2), IoErrorKind::Other,
       "Unsupported dictionary type, compiled textrix with Fst, but got SSTable"},
      {with_u32(4, 7), IoErrorKind::Other, "Unsupported dictionary type, found 7"},
      {with_u32(8, 2), IoErrorKind::Other, "Unsupported fst version, expected 1, found 2"},
      {{1, 0, 0}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {{0, 0, 0, 0, 1, 0, 0, 0}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {bad_fst, IoErrorKind::InvalidData, "Fst data is corrupted: Fst(Version { expected: 2, got: 9 })"},
  };
  // The three-byte case is too short for a kind. The eight-byte case has a valid kind of 1, but
  // leaves just 4 bytes where the next trailer needs 12.
  for (const auto& c : cases) {
    const auto dict = TermDictionary::open(FileSlice(OwnedBytes(c.bytes)));
    ASSERT_FALSE(dict.has_value()) << c.message;
    EXPECT_EQ(dict.error().kind(), c.kind);
    EXPECT_EQ(dict.error().message(), c.message);
  }
}

TEST(TermDictionaryTest, EmptyDictionary) {
  const auto bytes = build_term_dictionary_in_memory();
  ASSERT_EQ(bytes.size(), 32u + 16u + 8u + 4u);
  // The last 12 bytes are the store length 16 as a u64 and the version 1 as a u32, with no kind
  // after them.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 12, bytes.end()),
            (std::vector<std::uint8_t>{16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  const TermDictionary& dict = TermDictionary::empty();
  // Equal addresses show that repeated calls share one object.
  EXPECT_EQ(&dict, &TermDictionary::empty());
  EXPECT_EQ(dict.num_terms(), 0u);
  EXPECT_EQ(dict.term_ord("").value(), std::nullopt);
  EXPECT_EQ(dict.get("anything").value(), std::nullopt);
  auto stream = dict.range();
  EXPECT_FALSE(stream.next().value());
}

class EndsWith final : public fst::Automaton {
 public:
  // State: the last byte read plus one (0 at the start).
  State start() const override { return 0; }
  // Adding one keeps a zero byte, which gives state 1, apart from the start state 0.
  State accept(State, std::uint8_t b) const override { return State{b} + 1; }
  // Any prefix can still be extended to end in 's', so no branch may be cut off.
  bool can_match(State) const override { return true; }
  bool is_match(State s) const override { return s == State{'s'} + 1; }
};

TEST(TermDictionaryTest, AutomatonSearchYieldsOrdinals) {
  const std::vector<std::string> keys{"cat", "cats", "dog", "dogs", "emus"};
  std::vector<TermInfo> infos;
  for (std::uint64_t i = 0; i < keys.size(); ++i) infos.push_back({1, i, i + 1, 0, 0});
  const auto bytes = build(keys, infos);
  const auto dict = open_dict(bytes);
  // A named object, because the stream is given its address and must not outlive it.
  const EndsWith ends_with_s;
  auto stream = dict.search(ends_with_s);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  while (stream.next().value()) got.emplace_back(std::string(stream.key()), stream.output());
  // The ordinals are ranks among all five keys, not positions among the matches, so the skipped
  // keys leave gaps: 1, 3, 4.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"cats", 1}, {"dogs", 3}, {"emus", 4}}));
}

}  // namespace
}  // namespace textrix
