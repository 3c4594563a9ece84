/*
 * Tests the codecs for blocks of up to 128 integers, from bit packing and VInt coding to the
 * running sum. Packing is checked on the scalar path and, where the processor has it, the vector
 * path, which must agree byte for byte. Other tests pin exact encoded bytes, require corrupt input
 * to come back as an error, and compare sums with a plain loop. Random inputs use fixed seeds, so
 * a failure repeats.
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/src/postings/bitpacker4x.hpp"
#include "textrix/src/postings/block_decoder.hpp"
#include "textrix/src/postings/block_encoder.hpp"
#include "textrix/src/postings/running_sum.hpp"

namespace textrix {
namespace {

using Block = std::array<std::uint32_t, 128>;

// Reads the bytes as little-endian words, whatever the host's order. A tail shorter than four
// bytes is dropped, so callers pass whole words.
std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
               (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
  }
  return words;
}

// The scalar packer is always listed and the vector one only where it can run, so tests looping
// over this list also work on processors without it.
std::vector<BitPacker4x> packers() {
  std::vector<BitPacker4x> all = {BitPacker4x(PackerImpl::Scalar)};
  if (BitPacker4x::vector_available()) all.push_back(BitPacker4x(PackerImpl::Vector));
  return all;
}

TEST(BitPacker4xTest, WidthTwoExampleHasTheFourLaneLayout) {
  Block v;
  // Value i goes to lane i % 4, so each lane holds a single repeated value. Sixteen copies of the
  // 2-bit value 1 make 0x55555555, and the 32 values of a lane take two words, which is why the
  // four-word pattern appears twice.
  for (std::uint32_t i = 0; i < 128; ++i) v[i] = i % 4;
  for (const BitPacker4x& p : packers()) {
    ASSERT_EQ(p.num_bits_plain(v.data()), 2);
    std::vector<std::uint8_t> out(32);
    ASSERT_EQ(p.pack_plain(v.data(), out.data(), 2), 32u);
    const std::vector<std::uint32_t> expected = {0x00000000, 0x55555555, 0xAAAAAAAA, 0xFFFFFFFF,
                                                 0x00000000, 0x55555555, 0xAAAAAAAA, 0xFFFFFFFF};
    EXPECT_EQ(words_of(out), expected);
  }
}

TEST(BitPacker4xTest, EveryWidthAndTransformGivesIdenticalBytesOnBothPathsAndRoundTrips) {
  if (!BitPacker4x::vector_available()) GTEST_SKIP() << "no vector path on this processor";
  const BitPacker4x scalar(PackerImpl::Scalar), vector(PackerImpl::Vector);
  const std::uint32_t seed = 4242;
  SCOPED_TRACE(::testing::Message() << "seed=" << seed);
  std::mt19937 rng(seed);
  for (unsigned width = 0; width <= 32; ++width) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << "width=" << width << " round=" << round);
      const std::uint64_t limit = width == 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
      // Stored values of exactly `width` bits (the top value appears once), turned into each
      // transform's input.
      Block stored;
      // limit is 64 bits wide, so limit + 1 does not overflow at width 32.
      for (auto& s : stored) s = static_cast<std::uint32_t>(limit == 0 ? 0 : rng() % (limit + 1));
      // Random values alone might all need fewer bits, and the width checks below would then fail.
      stored[rng() % 128] = static_cast<std::uint32_t>(limit);
      const std::uint32_t reference = rng() % 1000 + 1;
      Block sorted, strict;
      std::uint32_t prev_sorted = reference, prev_strict = reference;
      for (int i = 0; i < 128; ++i) {
        // With reference 10 and stored values 0 and 3, sorted gets 10, 13 and strict gets 11, 15.
        // At the largest widths these sums wrap modulo 2^32, so the inputs need not ascend; the
        // round trip then relies on the packer's subtraction wrapping the same way.
        sorted[i] = prev_sorted += stored[i];
        strict[i] = prev_strict += stored[i] + 1;
      }
      ASSERT_EQ(scalar.num_bits_plain(stored.data()), width);
      ASSERT_EQ(scalar.num_bits_sorted(reference, sorted.data()), width);
      ASSERT_EQ(vector.num_bits_strict(reference, strict.data()), width);

      // The extra byte is a guard behind the packed data. It also keeps the buffers non-empty at
      // width 0.
      std::vector<std::uint8_t> a(16 * width + 1, 0xEE), b(16 * width + 1, 0xEE);
      // Ties a pack call to its matching unpack call and the block that must come back. The
      // lambdas capture this round's locals by reference, so the list must not outlive the round.
      struct Transform {
        const char* name;
        std::function<std::size_t(const BitPacker4x&, std::uint8_t*)> pack;
        std::function<std::size_t(const BitPacker4x&, const std::uint8_t*, std::uint32_t*)> unpack;
        const Block* input;
      };
      const std::vector<Transform> transforms = {
          {"plain",
           [&](const BitPacker4x& p, std::uint8_t* o) { return p.pack_plain(stored.data(), o, width); },
           [&](const BitPacker4x& p, const std::uint8_t* i, std::uint32_t* o) {
             return p.unpack_plain(i, o, width);
           },
           &stored},
          {"sorted",
           [&](const BitPacker4x& p, std::uint8_t* o) {
             return p.pack_sorted(reference, sorted.data(), o, width);
           },
           [&](const BitPacker4x& p, const std::uint8_t* i, std::uint32_t* o) {
             return p.unpack_sorted(reference, i, o, width);
           },
           &sorted},
          {"strict",
           [&](const BitPacker4x& p, std::uint8_t* o) {
             return p.pack_strict(reference, strict.data(), o, width);
           },
           [&](const BitPacker4x& p, const std::uint8_t* i, std::uint32_t* o) {
             return p.unpack_strict(reference, i, o, width);
           },
           &strict},
      };
      for (const Transform& t : transforms) {
        SCOPED_TRACE(t.name);
        ASSERT_EQ(t.pack(scalar, a.data()), 16u * width);
        ASSERT_EQ(t.pack(vector, b.data()), 16u * width);
        // Covers the guard byte of both buffers as well, and lets the bytes in a stand for either
        // packer's output when unpacking below.
        ASSERT_EQ(a, b);
        EXPECT_EQ(a.back(), 0xEE);  // nothing written past 16 x width bytes
        Block back_scalar, back_vector;
        t.unpack(scalar, a.data(), back_scalar.data());
        t.unpack(vector, a.data(), back_vector.data());
        ASSERT_EQ(back_scalar, *t.input);
        ASSERT_EQ(back_vector, *t.input);
      }
      // Here a still holds the output of the last transform, strict. At width 32 each value fills
      // a whole word, so the packed words are the stored deltas in their original order; the end
      // iterator leaves out the guard.
      if (width == 32) {
        EXPECT_EQ(words_of(std::vector<std::uint8_t>(a.begin(), a.end() - 1)),
                  std::vector<std::uint32_t>(stored.begin(), stored.end()));
      }
    }
  }
}

TEST(BitPacker4xTest, StrictWidthZeroCountsUpFromTheReference) {
  for (const BitPacker4x& p : packers()) {
    Block out;
    // Width 0 means every stored delta is 0, so no input bytes are needed and the pointer may be
    // null. Each value is the one before plus 1.
    p.unpack_strict(41, nullptr, out.data(), 0);
    for (std::uint32_t i = 0; i < 128; ++i) ASSERT_EQ(out[i], 42 + i);
    // Without a reference the first value is 0 rather than 1, so a term's first block can start at
    // document 0.
    p.unpack_strict(std::nullopt, nullptr, out.data(), 0);
    for (std::uint32_t i = 0; i < 128; ++i) ASSERT_EQ(out[i], i);
    Block ids;
    for (std::uint32_t i = 0; i < 128; ++i) ids[i] = i;
    EXPECT_EQ(p.num_bits_strict(std::nullopt, ids.data()), 0);  // the first block of ids 0..127
  }
}

// Each byte carries seven bits, lowest group first, and the high bit marks the last byte of a
// value. So 300 = 2 * 128 + 44 becomes 0x2C, then 0x82.
TEST(BlockEncoderTest, VIntGoldenBytes) {
  struct Case {
    std::uint32_t value;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {{0, {0x80}},
                        {1, {0x81}},
                        {127, {0xFF}},
                        {128, {0x00, 0x81}},
                        {300, {0x2C, 0x82}},
                        {16384, {0x00, 0x00, 0x81}},
                        {4294967295u, {0x7F, 0x7F, 0x7F, 0x7F, 0x8F}}};
  BlockEncoder enc;
  BlockDecoder dec;
  for (const Case& c : cases) {
    const std::uint32_t v[] = {c.value};
    const auto bytes = enc.compress_vint_unsorted(v);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), c.bytes) << c.value;
    // The result is the number of bytes consumed. The last argument is the padding value, expected
    // right after the decoded values.
    auto n = dec.uncompress_vint_unsorted(c.bytes, 1, TERMINATED);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.bytes.size());
    EXPECT_EQ(dec.output(0), c.value);
    EXPECT_EQ(dec.output(1), TERMINATED);
  }
  // Deltas from a reference: no minus one, unlike packed blocks.
  const std::uint32_t docs[] = {10, 11, 300};
  // The deltas are 3, 1 and 289, and 289 = 2 * 128 + 33 gives 0x21, 0x82.
  const auto d = enc.compress_vint_sorted(docs, 7);
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()),
            (std::vector<std::uint8_t>{0x83, 0x81, 0x21, 0x82}));
  auto n = dec.uncompress_vint_sorted(std::vector<std::uint8_t>(d.begin(), d.end()), 7, 3, TERMINATED);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(dec.output_len(), 3u);
  EXPECT_EQ(dec.output(2), 300u);
  EXPECT_EQ(dec.output(3), TERMINATED);
}

TEST(BlockDecoderTest, CorruptInputIsReportedNeverReadPast) {
  BlockDecoder dec;
  // One byte less than the 80 that a block of width 5 needs.
  const std::vector<std::uint8_t> short_block(16 * 5 - 1, 0);
  struct Case {
    const char* label;
    std::function<TextrixResult<std::size_t>()> run;
  };
  // Each input breaks one rule only: the width 33 case has more than the 528 bytes such a block
  // would take, and the count of 129 comes with 200 complete one-byte values, so length cannot be
  // the reason for refusal.
  const Case cases[] = {
      {"packed block past the end", [&] { return dec.uncompress_block_sorted(short_block, 0, 5, true); }},
      {"width above 32", [&] { return dec.uncompress_block_unsorted(std::vector<std::uint8_t>(1024), 33); }},
      {"VInt cut short",
       [&] {
         // Neither byte has the high bit, so the value never ends.
         return dec.uncompress_vint_unsorted(std::vector<std::uint8_t>{0x01, 0x02}, 1, 0);
       }},
      {"fewer VInts than counted",
       [&] { return dec.uncompress_vint_sorted(std::vector<std::uint8_t>{0x81}, 0, 2, 0); }},
      {"VInt over five bytes",
       [&] {
         return dec.uncompress_vint_unsorted(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0x81}, 1, 0);
       }},
      {"count above 128",
       [&] { return dec.uncompress_vint_unsorted(std::vector<std::uint8_t>(200, 0x81), 129, 0); }},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    // Stops the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().kind(), TextrixError::Kind::DataCorruption) << c.label;
  }
}

// Four values at a time, then one at a time: every length around the group size, in place and
// not, wrapping modulo 2^32 like the scalar sum.
TEST(RunningSumTest, EqualsTheScalarSumAtEveryLengthAndStart) {
  std::mt19937 rng(5);
  // The last start lies 16 below 2^32, so small deltas soon wrap the sum.
  for (const std::uint32_t start : {0u, 7u, 0xFFFFFFF0u}) {
    // Goes past a full block of 128 to lengths with one to three values left over after the groups
    // of four.
    for (std::size_t n = 0; n <= 131; ++n) {
      std::vector<std::uint32_t> deltas(n);
      // About a third of the deltas are 0xFFFFFFFF, which acts as minus one and makes the sum step
      // back.
      for (auto& d : deltas) d = rng() % 3 == 0 ? 0xFFFFFFFFu : rng() % 1000;
      std::vector<std::uint32_t> expected(n);
      std::uint32_t sum = start;
      for (std::size_t i = 0; i < n; ++i) expected[i] = sum += deltas[i];
      std::vector<std::uint32_t> out(n + 1, 12345);
      EXPECT_EQ(running_sum(deltas.data(), n, start, out.data()), sum) << n;
      EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)),
                expected)
          << n;
      EXPECT_EQ(out[n], 12345u) << "written past the end at " << n;
      // Summing in place overwrites the deltas, so this must follow the run that writes to a
      // separate buffer.
      EXPECT_EQ(running_sum(deltas.data(), n, start, deltas.data()), sum) << n;
      EXPECT_EQ(deltas, expected) << n;
    }
  }
}

}  // namespace
}  // namespace textrix
