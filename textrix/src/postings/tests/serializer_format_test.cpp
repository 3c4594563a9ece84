/*
 * Pins the exact bytes the postings writer produces, so that a layout change shows up even when
 * writer and reader still agree with each other. Most cases write hand-made terms into real files
 * through a fixture, then compare the raw term, idx and pos sections with bytes built by hand.
 * Skip entries are checked on their own in both directions, and the last case drives the
 * serializer directly to see how it answers calls in the wrong order. Full blocks hold 128
 * documents or positions; the remainder goes into a VInt tail.
 */
#include <gtest/gtest.h>

#include "textrix/src/postings/field_serializer.hpp"
#include "textrix/src/postings/skip_entry.hpp"
#include "textrix/src/postings/tests/postings_fixture.hpp"

namespace textrix {
namespace {

using test::docs_0_to;
using test::RawDoc;
using test::RawTerm;

// Lowest byte first: 127 becomes 7F 00 00 00.
std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

TEST(SkipEntryTest, GoldenBytesPerRecordOption) {
  SkipEntry e;
  e.last_doc = 0x01020304;
  // strict_delta is not set here, so the expected byte 0x47, which is 0x40 | 7, also pins its
  // default of true.
  e.doc_num_bits = 7;
  e.tf_num_bits = 3;
  e.tf_sum = 0x0A0B0C0D;
  e.block_max_fieldnorm_id = 41;
  e.block_max_tf = 300;
  struct Case {
    RecordOption layout;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {RecordOption::Basic, {0x04, 0x03, 0x02, 0x01, 0x47}},
      {RecordOption::WithFreqs, {0x04, 0x03, 0x02, 0x01, 0x47, 3, 41, 255}},
      {RecordOption::WithFreqsAndPositions,
       {0x04, 0x03, 0x02, 0x01, 0x47, 3, 0x0D, 0x0C, 0x0B, 0x0A, 41, 255}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    e.append_to(out, c.layout);
    EXPECT_EQ(out, c.bytes) << record_option_name(c.layout);
    EXPECT_EQ(out.size(), SkipEntry::encoded_len(c.layout));
    const SkipEntry back = SkipEntry::read(out, c.layout);
    EXPECT_EQ(back.last_doc, e.last_doc);
    EXPECT_EQ(back.doc_num_bits, 7);
    EXPECT_TRUE(back.strict_delta);
    if (c.layout != RecordOption::Basic) {
      EXPECT_EQ(back.block_max_tf, 0xFFFFFFFFu);  // 255 reads as "at least"
    }
  }
  // Bit 6 is the flag, bits 5 and 7 are ignored.
  const std::vector<std::uint8_t> clear = {0, 0, 0, 0, 0xA7};
  EXPECT_EQ(SkipEntry::read(clear, RecordOption::Basic).doc_num_bits, 7);
  EXPECT_FALSE(SkipEntry::read(clear, RecordOption::Basic).strict_delta);
  EXPECT_EQ(decode_block_max_tf(254), 254u);
}

class SerializerFormatTest : public ::testing::Test {
 protected:
  struct Written {
    std::vector<std::uint8_t> term, idx, pos;
  };
  Written write(RecordOption record, const std::vector<RawTerm>& terms, std::uint64_t total_tokens = 0,
                std::optional<FieldNormReader> norms = std::nullopt, BlockMaxWeightFactory weights = {}) {
    const auto paths = dir_.next_paths();
    test::write_raw_terms(dir_.dir(), paths, test::one_text_field(record), terms, total_tokens,
                          std::move(norms), std::move(weights));
    return {test::sub_file_bytes(dir_.dir(), paths.term), test::sub_file_bytes(dir_.dir(), paths.idx),
            test::sub_file_bytes(dir_.dir(), paths.pos)};
  }
  test::PostingsDir dir_;
};

TEST_F(SerializerFormatTest, IdxBytesAroundTheFirstFullBlock) {
  struct Case {
    const char* label;
    RecordOption record;
    std::uint32_t docs;
    std::vector<std::uint8_t> idx_after_header;
  };
  // A VInt marks its last byte with the high bit, so 0x81 is 1. Ids 0 to 126 have a first delta of
  // 0 and then 126 deltas of 1.
  std::vector<std::uint8_t> tail127(127, 0x81);
  tail127[0] = 0x80;  // document 0: delta 0
  std::vector<std::uint8_t> tail127_freqs = tail127;
  tail127_freqs.insert(tail127_freqs.end(), 127, 0x81);  // tfs unchanged (1), not minus one
  std::vector<std::uint8_t> one_block_freq = {0x88};     // VInt skip length 8
  for (auto b : le32(127)) one_block_freq.push_back(b);
  // Consecutive ids leave strict deltas of 0, and in a block tf 1 is packed as tf minus one, also
  // 0. Both widths are therefore 0 and no packed bytes follow.
  one_block_freq.insert(one_block_freq.end(),
                        {0x40, 0, 0, 0});  // width 0 | strict, tf width 0, block max 0 0
  std::vector<std::uint8_t> one_block_basic = {0x85};
  for (auto b : le32(127)) one_block_basic.push_back(b);
  one_block_basic.push_back(0x40);
  std::vector<std::uint8_t> tail_after_block = one_block_freq;
  tail_after_block.insert(tail_after_block.end(),
                          {0x81, 0x81, 0x81, 0x81});  // deltas 1, 1 (from 127); tfs 1, 1
  const Case cases[] = {
      {"127 docs, basic: only the VInt tail", RecordOption::Basic, 127, tail127},
      {"127 docs, freq: tail of deltas then tfs", RecordOption::WithFreqs, 127, tail127_freqs},
      {"128 docs, basic: 5-byte entry, width-0 block, no tail", RecordOption::Basic, 128, one_block_basic},
      {"128 docs, freq: 8-byte entry, no block bytes at width 0", RecordOption::WithFreqs, 128,
       one_block_freq},
      {"130 docs, freq: tail deltas count from the block's last id", RecordOption::WithFreqs, 130,
       tail_after_block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Written w = write(c.record, {RawTerm{"t", docs_0_to(c.docs)}}, /*total_tokens=*/77);
    ASSERT_GE(w.idx.size(), 8u);
    // The section starts with the field's total token count as a little-endian u64, ahead of the
    // first term.
    EXPECT_EQ(std::vector<std::uint8_t>(w.idx.begin(), w.idx.begin() + 8),
              (std::vector<std::uint8_t>{77, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(w.idx.begin() + 8, w.idx.end()), c.idx_after_header);
    EXPECT_TRUE(w.pos.empty());
  }
}

TEST_F(SerializerFormatTest, PositionFieldBlocksAndBasicTermsInIt) {
  std::vector<RawDoc> docs;
  for (DocId d = 0; d < 128; ++d) docs.push_back(RawDoc{2 * d + 1, 1, {5}});
  // Without frequencies the term uses the short Basic entry even in a field that records
  // positions, so the entry size is decided per term.
  RawTerm basic{"a", {}, /*has_freqs=*/false};
  for (DocId d = 0; d < 128; ++d) basic.docs.push_back(RawDoc{d, 0, {}});
  const Written w = write(RecordOption::WithFreqsAndPositions, {basic, RawTerm{"b", docs}});
  // Term "a": 5-byte entry (a basic term), then term "b": 12-byte entry with the tf sum 128.
  std::vector<std::uint8_t> expected = {0x85};
  for (auto b : le32(127)) expected.push_back(b);
  expected.push_back(0x40);
  expected.push_back(0x8C);
  for (auto b : le32(255)) expected.push_back(b);
  expected.push_back(0x40 | 1);  // ids 1, 3, 5, ...: strict deltas 1 -> width 1
  expected.push_back(0);         // tf width
  for (auto b : le32(128)) expected.push_back(b);
  expected.insert(expected.end(), {0, 0});
  // More bytes follow the expected ones: the packed ids of term b take 128 x 1 / 8 = 16 bytes.
  ASSERT_GE(w.idx.size(), 8 + expected.size());
  EXPECT_EQ(std::vector<std::uint8_t>(w.idx.begin() + 8, w.idx.begin() + 8 + expected.size()), expected);
  // "pos": term "a" has no positions (one 0x80), term "b" one block of width 3 (value 5).
  ASSERT_EQ(w.pos.size(), 1u + 1u + 1u + 48u);
  EXPECT_EQ(w.pos[0], 0x80);
  EXPECT_EQ(w.pos[1], 0x81);
  // Position deltas are packed as they are, not minus one, so 5 needs three bits and the block 128
  // x 3 / 8 = 48 bytes.
  EXPECT_EQ(w.pos[2], 3);
}

TEST_F(SerializerFormatTest, ThreeHundredPositionsMakeTwoBlocksAndAVIntTail) {
  std::vector<std::uint32_t> deltas(300);
  // All positions belong to one document, so blocks are cut by position count and not by document.
  // A delta of 1 needs one bit, 100 needs seven, and 300 - 256 = 44 deltas are left for the tail.
  for (std::uint32_t i = 0; i < 300; ++i) deltas[i] = i < 128 ? 1 : (i < 256 ? 100 : 2);
  const Written w = write(RecordOption::WithFreqsAndPositions, {RawTerm{"p", {RawDoc{0, 300, deltas}}}});
  // VInt(2), widths 1 and 7, 16 x (1 + 7) packed bytes, 44 one-byte VInts of 2.
  ASSERT_EQ(w.pos.size(), 1u + 2u + 128u + 44u);
  EXPECT_EQ(w.pos[0], 0x82);
  EXPECT_EQ(w.pos[1], 1);
  EXPECT_EQ(w.pos[2], 7);
  for (std::size_t i = 3 + 128; i < w.pos.size(); ++i) EXPECT_EQ(w.pos[i], 0x82);
}

TEST_F(SerializerFormatTest, BlockMaxBytesPickTheBestDocumentAndCapTheTf) {
  // The norms cover 256 documents although the term occurs in 128; the average below is therefore
  // 1000 / 256, not 1000 / 128.
  std::vector<std::uint8_t> norm_bytes(256, 10);
  norm_bytes[77] = 3;
  FieldNormReader norms{OwnedBytes(norm_bytes)};
  std::vector<RawDoc> docs;
  for (DocId d = 0; d < 128; ++d) docs.push_back(RawDoc{d, d == 77 ? 300u : 2u, {}});
  // c[id] = id: document 77 (tf 300, id 3) scores highest.
  BlockMaxWeightFactory weights = [](std::uint32_t, std::uint32_t num_docs, float avg) {
    EXPECT_EQ(num_docs, 256u);
    EXPECT_FLOAT_EQ(avg, 1000.0f / 256.0f);
    BlockMaxNormalization n;
    for (int i = 0; i < 256; ++i) n.norm_by_fieldnorm_id[i] = static_cast<float>(i);
    return std::optional<BlockMaxNormalization>(n);
  };
  const Written with = write(RecordOption::WithFreqs, {RawTerm{"t", docs}}, 1000, norms, weights);
  ASSERT_GE(with.idx.size(), 8u + 1u + 8u);
  // The offset skips 8 header bytes, 1 byte of skip length, then 6 bytes of last document, id
  // width and tf width.
  EXPECT_EQ(with.idx[8 + 1 + 6], 3);    // block-max field-norm id
  EXPECT_EQ(with.idx[8 + 1 + 7], 255);  // tf 300 stored as 255
  // Without a weight (no factory) the two bytes are 0.
  const Written without = write(RecordOption::WithFreqs, {RawTerm{"t", docs}}, 1000, norms);
  EXPECT_EQ(without.idx[8 + 1 + 6], 0);
  EXPECT_EQ(without.idx[8 + 1 + 7], 0);
}

// The term-info store at the end of a "term" section: u64 metas length, u64 term count, metas, bits,
// then u64 store length, u32 1, u32 1.
struct Store {
  std::uint64_t metas_len, num_terms;
  std::vector<std::uint8_t> metas, bits;
};
// Works from the end, because the store's length sits in the 16-byte trailer. That length covers
// the two leading u64s as well: one term gives 16 + 39 + 1 = 56.
Store term_info_store(const std::vector<std::uint8_t>& term) {
  auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | term[at + i];
    return v;
  };
  EXPECT_EQ(std::vector<std::uint8_t>(term.end() - 8, term.end()),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));
  const std::uint64_t store_len = u64(term.size() - 16);
  const std::size_t start = term.size() - 16 - store_len;
  Store s{u64(start), u64(start + 8), {}, {}};
  s.metas.assign(term.begin() + start + 16, term.begin() + start + 16 + s.metas_len);
  s.bits.assign(term.begin() + start + 16 + s.metas_len, term.end() - 16);
  return s;
}

TEST_F(SerializerFormatTest, TermInfoBlocksOfTwoHundredFiftySixTerms) {
  struct Case {
    std::size_t terms;
    std::uint64_t metas_len;
  };
  // A block of up to 256 terms costs 39 bytes of metas, so the 257th term brings a second 39.
  for (const Case c : {Case{1, 39}, Case{256, 39}, Case{257, 78}}) {
    SCOPED_TRACE(c.terms);
    std::vector<RawTerm> terms;
    for (std::size_t i = 0; i < c.terms; ++i) {
      // Six digits throughout keep string order equal to numeric order, as new_term demands
      // ascending keys.
      std::string key = std::to_string(100000 + i);
      terms.push_back(RawTerm{key, docs_0_to(static_cast<std::uint32_t>(i % 3 + 1))});
    }
    const Store s = term_info_store(write(RecordOption::WithFreqs, terms).term);
    EXPECT_EQ(s.num_terms, c.terms);
    EXPECT_EQ(s.metas_len, c.metas_len);
    if (c.terms == 1) {
      // Only the two end values: postings end 2 (doc 0x80, tf 0x81) in 2 bits, positions end 0
      // in 0 bits: one byte.
      EXPECT_EQ(s.metas[36], 0);  // doc-freq width: no later terms
      EXPECT_EQ(s.metas[38], 0);  // positions width
      EXPECT_EQ(s.bits.size(), 1u);
    }
    if (c.terms == 257) {
      // Term 257 opens the second block with its own values: doc_freq 256 % 3 + 1 = 2, and the
      // postings start after 256 terms of 2, 4 or 6 bytes.
      const std::uint8_t* m = s.metas.data() + 39;
      EXPECT_EQ(m[8], 2);
      std::uint64_t start = 0;
      // Each document is a one-byte delta and a one-byte tf. 85 rounds of 2 + 4 + 6 and a last
      // term of 2 give 1022, counted from after the token total at the head of idx.
      for (std::size_t i = 0; i < 256; ++i) start += 2 * (i % 3 + 1);
      std::uint64_t got = 0;
      for (int i = 7; i >= 0; --i) got = (got << 8) | m[12 + i];
      EXPECT_EQ(got, start);
    }
  }
}

TEST_F(SerializerFormatTest, KeysOutOfOrderAreAnErrorAndASecondOpeningOfAFieldIsFatal) {
  const auto paths = dir_.next_paths();
  auto make = [&](const Path& p) { return CompositeFileWriter(std::move(*dir_.dir().create_writer(p))); };
  InvertedIndexSerializer serializer(make(paths.term), make(paths.idx), make(paths.pos),
                                     test::one_text_field(RecordOption::Basic));
  auto field = serializer.new_field(0, 0, std::nullopt);
  ASSERT_TRUE(field.has_value());
  const std::uint8_t b = 'b', a = 'a';
  ASSERT_TRUE(field->new_term({&b, 1}, 1, false).has_value());
  field->write_doc(0, 0, {});
  ASSERT_TRUE(field->close_term().has_value());
  // Order is judged against b although that term is already closed. A badly ordered key comes back
  // as an error value, while the calls below that break the call protocol abort the process.
  auto out_of_order = field->new_term({&a, 1}, 1, false);
  ASSERT_FALSE(out_of_order.has_value());
  EXPECT_EQ(out_of_order.error().kind(), IoErrorKind::InvalidInput);
  // EXPECT_DEATH runs its statement in a child process, so the serializer and the field here are
  // unchanged and can be used again.
  EXPECT_DEATH((void)serializer.new_field(0, 0, std::nullopt),
               "assertion failed: !self.offsets.iter\\(\\).any\\(\\|el\\| el.0 == file_addr\\)");
  const std::uint8_t c = 'c', d = 'd';
  // Both keys are in order, so the abort comes from the term left open and not from key order.
  EXPECT_DEATH(
      {
        (void)field->new_term({&c, 1}, 1, false);
        (void)field->new_term({&d, 1}, 1, false);
      },
      "Called new_term, while the previous term was not closed.");
}

}  // namespace
}  // namespace textrix
