/*
 * Checks reading of posting lists through cursors: stepping, seeking, bulk operations,
 * frequencies, positions and the answer to bad bytes. The fixture writes hand-made terms to a new
 * segment and returns a cursor for one key, so expected values can be worked out from the same
 * RawDoc lists. Tests on damage wrap changed bytes in a FieldPostingsSource and open them with a
 * TermInfo, without writing them to a file. A cursor shows both its normal end and a later failure
 * as TERMINATED, and error() tells the two apart.
 */
#include <random>

#include <gtest/gtest.h>

#include "textrix/common/bit_set.hpp"
#include "textrix/src/postings/postings_opening.hpp"
#include "textrix/src/postings/segment_postings.hpp"
#include "textrix/src/postings/tests/postings_fixture.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix {
namespace {

using test::RawDoc;
using test::RawTerm;

class PostingsReaderTest : public ::testing::Test {
 protected:
  // Writes the terms into one field with `record` and opens `key`.
  SegmentPostings open(RecordOption record, const std::vector<RawTerm>& terms, const std::string& key,
                       RecordOption requested = RecordOption::WithFreqsAndPositions) {
    // Each call writes a segment of its own, so a test can hold several cursors at once.
    const auto paths = dir_.next_paths();
    const Schema schema = test::one_text_field(record);
    test::write_raw_terms(dir_.dir(), paths, schema, terms);
    auto reader = PostingsSegmentReader::open(dir_.dir(), paths, schema);
    EXPECT_TRUE(reader.has_value());
    auto cursor = reader->postings(0, key, requested);
    EXPECT_TRUE(cursor.has_value() && cursor->has_value());
    // The reader is destroyed on return while the cursor lives on, so the cursor must not depend
    // on the reader object.
    return std::move(**cursor);
  }
  // Frequencies cycle through 1, 2, 3, 4 and positions run 2, 4, 6 and so on: spaced(3, 3, 5)
  // gives documents 5, 8 and 11 with frequencies 1, 2 and 3. A step of 0 would repeat a document.
  static std::vector<RawDoc> spaced(std::uint32_t n, std::uint32_t step, std::uint32_t first = 0) {
    std::vector<RawDoc> docs;
    for (std::uint32_t i = 0; i < n; ++i) docs.push_back(RawDoc{first + i * step, i % 4 + 1, {}});
    for (RawDoc& d : docs) d.deltas.assign(d.tf, 2);
    return docs;
  }
  test::PostingsDir dir_;
};

TEST_F(PostingsReaderTest, CursorEndsOnTerminatedAndStaysThere) {
  // Full blocks hold 128 documents and the rest goes into a tail, so these sizes cover a tail
  // alone, full blocks alone, and a block followed by a tail of one.
  for (std::uint32_t n : {1u, 127u, 128u, 129u, 256u}) {
    SCOPED_TRACE(n);
    SegmentPostings p = open(RecordOption::WithFreqs, {RawTerm{"t", spaced(n, 3, 5)}}, "t");
    EXPECT_EQ(p.size_hint(), n);
    for (std::uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(p.doc(), 5 + 3 * i);
      ASSERT_EQ(p.term_freq(), i % 4 + 1);
      p.advance();
    }
    EXPECT_EQ(p.doc(), TERMINATED);
    EXPECT_EQ(p.advance(), TERMINATED);
    EXPECT_EQ(p.advance(), TERMINATED);
    EXPECT_FALSE(p.error().has_value());
  }
}

TEST_F(PostingsReaderTest, SeekMatchesLowerBoundAndKeepsPositionsAcrossSkippedBlocks) {
  const std::uint32_t seed = 1234;
  SCOPED_TRACE(::testing::Message() << "seed=" << seed);
  std::mt19937 rng(seed);
  std::vector<RawDoc> docs;
  DocId d = 0;
  for (int i = 0; i < 1000; ++i) {
    // A gap of at least 1 keeps the documents strictly increasing. The average gap of 25.5 spreads
    // a block over about 3,264 ids, so a jump below 3,000 sometimes stays in the block and
    // sometimes leaves it.
    d += 1 + rng() % 50;
    RawDoc doc{d, static_cast<std::uint32_t>(1 + rng() % 5), {}};
    for (std::uint32_t k = 0; k < doc.tf; ++k) doc.deltas.push_back(static_cast<std::uint32_t>(rng() % 9));
    docs.push_back(doc);
  }
  for (int trial = 0; trial < 30; ++trial) {
    SegmentPostings p = open(RecordOption::WithFreqsAndPositions, {RawTerm{"t", docs}}, "t");
    DocId target = 0;
    for (int step = 0; step < 20; ++step) {
      // Targets never decrease, to suit a cursor that moves forward. A new target may still lie
      // below the current document; the cursor then stays, and the lower bound names the same
      // document.
      target += static_cast<DocId>(rng() % 3000);
      const auto it = std::lower_bound(docs.begin(), docs.end(), target,
                                       [](const RawDoc& a, DocId t) { return a.doc < t; });
      const DocId expected = it == docs.end() ? TERMINATED : it->doc;
      ASSERT_EQ(p.seek(std::min(target, TERMINATED)), expected) << "target " << target;
      if (expected == TERMINATED) break;
      ASSERT_EQ(p.term_freq(), it->tf);
      std::vector<std::uint32_t> positions;
      // Each position is moved up by 3, which is why the running sum starts there: deltas {2, 0,
      // 5} give 5, 5 and 10.
      ASSERT_TRUE(p.positions_shifted(3, positions).has_value());
      std::uint32_t running = 3;
      for (std::size_t k = 0; k < positions.size(); ++k) ASSERT_EQ(positions[k], running += it->deltas[k]);
      ASSERT_EQ(p.seek(p.doc()), expected);  // a target equal to the current document stays
    }
  }
}

TEST_F(PostingsReaderTest, DocSetOperations) {
  std::vector<RawDoc> docs = spaced(70, 2, 10);  // 10, 12, ..., 148
  SegmentPostings p = open(RecordOption::Basic, {RawTerm{"t", docs}}, "t");
  std::array<DocId, 64> buffer{};
  // Takes the 64 documents 10 to 136 and leaves the cursor on 138. count_all then includes the
  // document it stands on: 70 - 64 = 6.
  EXPECT_EQ(p.fill_buffer(buffer), 64u);
  EXPECT_EQ(buffer[63], 10u + 2 * 63);
  EXPECT_EQ(p.doc(), 10u + 2 * 64);  // stands on the 65th
  EXPECT_EQ(p.count_all(), 6u);
  EXPECT_EQ(p.fill_buffer(buffer), 0u);  // on TERMINATED

  // Sixteen words of 64 bits cover 1,024 ids from the base on, here 1000 to 2023. Document 2023 is
  // therefore the top bit of the last word, and 2024, the first one outside, is returned as the
  // next document.
  SegmentPostings bits =
      open(RecordOption::Basic, {RawTerm{"t", {{1000, 0, {}}, {2023, 0, {}}, {2024, 0, {}}}}}, "t");
  std::array<std::uint64_t, 16> words{};
  EXPECT_EQ(bits.fill_bit_block(1000, words), 2024u);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[15], std::uint64_t{1} << 63);

  SegmentPostings probe = open(RecordOption::Basic, {RawTerm{"t", docs}}, "t");
  EXPECT_TRUE(probe.seek_probe(12).found);
  // This miss leaves the cursor on the next document, 14, while the probe for TERMINATED below
  // leaves it where it was.
  const auto miss = probe.seek_probe(13);
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.lower_bound, 14u);
  const auto past = probe.seek_probe(TERMINATED);
  EXPECT_FALSE(past.found);
  EXPECT_EQ(probe.doc(), 14u);  // not moved

  BitSet alive_bits = BitSet::empty_up_to(200);
  for (std::uint32_t i = 0; i < 200; i += 4) alive_bits.insert(i);  // 12, 20, 28, ... of ours
  const AliveBitSet alive = AliveBitSet::from_bit_set(alive_bits);
  // Counting starts at the current document 14, so the live document 12 is already behind: (148 -
  // 16) / 4 + 1 = 34. The cursor must stay put, or the later count from the same place would
  // differ.
  EXPECT_EQ(*probe.live_doc_freq(alive), 34u);  // 16, 20, ..., 148
  EXPECT_EQ(probe.doc(), 14u);
  EXPECT_EQ(*probe.count(alive), 34u);
  // These bits end at 99 while the term goes on to 148. A document outside them gives an error
  // instead of passing for deleted or alive.
  BitSet small_bits = BitSet::full_up_to(100);
  SegmentPostings beyond = open(RecordOption::Basic, {RawTerm{"t", docs}}, "t");
  auto refused = beyond.count(AliveBitSet::from_bit_set(small_bits));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TextrixError::Kind::DataCorruption);
}

TEST_F(PostingsReaderTest, FrequenciesReadOneWhereNoneWereWritten) {
  // Two terms without frequencies in a field that has them: 200 documents make a full block and a
  // tail, 10 make only a tail, so both encodings are read.
  RawTerm basic_long{"a", spaced(200, 1), false};
  RawTerm basic_short{"b", spaced(10, 1), false};
  for (auto* t : {&basic_long, &basic_short}) {
    for (RawDoc& d : t->docs) {
      d.tf = 0;
      d.deltas.clear();
    }
  }
  for (const char* key : {"a", "b"}) {
    SegmentPostings p = open(RecordOption::WithFreqsAndPositions, {basic_long, basic_short}, key);
    for (DocId d = p.doc(); d != TERMINATED; d = p.advance()) ASSERT_EQ(p.term_freq(), 1u) << key;
  }
  SegmentPostings basic_field = open(RecordOption::Basic, {RawTerm{"t", spaced(300, 2)}}, "t");
  EXPECT_EQ(basic_field.block_cursor().freq_mode(), FreqMode::None);
  for (DocId d = basic_field.doc(); d != TERMINATED; d = basic_field.advance())
    ASSERT_EQ(basic_field.term_freq(), 1u);
  // A basic request on a position field skips the frequencies and opens no positions.
  SegmentPostings skipped =
      open(RecordOption::WithFreqsAndPositions, {RawTerm{"t", spaced(300, 2)}}, "t", RecordOption::Basic);
  EXPECT_EQ(skipped.block_cursor().freq_mode(), FreqMode::Skip);
  EXPECT_FALSE(skipped.has_positions());
}

TEST_F(PostingsReaderTest, PositionReaderRestartsForAnEarlierIndex) {
  // The reader returns the deltas as written, not summed up to positions. The pattern makes a
  // shifted read give other numbers, unless the shift is a multiple of 23.
  std::vector<std::uint32_t> values(600);
  for (std::uint32_t i = 0; i < 600; ++i) values[i] = (i * 7) % 23;
  const auto paths = dir_.next_paths();
  const Schema schema = test::one_text_field(RecordOption::WithFreqsAndPositions);
  test::write_raw_terms(dir_.dir(), paths, schema, {RawTerm{"t", {RawDoc{0, 600, values}}}});
  auto reader = PostingsSegmentReader::open(dir_.dir(), paths, schema);
  auto source = reader->source(0);
  auto info = reader->dictionary(0)->get("t");
  auto bytes = source->positions.read_bytes_slice((*info)->positions_start, (*info)->positions_end);
  auto positions = PositionReader::open(std::move(*bytes));
  ASSERT_TRUE(positions.has_value());
  struct Read {
    std::uint64_t offset;
    std::size_t len;
  };
  // The same reader serves all of these, going back from 500 to 5 and from 590 to 0 with forward
  // jumps in between.
  for (const Read r : {Read{0, 10}, Read{500, 10}, Read{5, 5}, Read{120, 200}, Read{590, 10}, Read{0, 600}}) {
    std::vector<std::uint32_t> out(r.len);
    ASSERT_TRUE(positions->read(r.offset, out).has_value()) << r.offset;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), values.begin() + r.offset)) << r.offset;
  }
  // 590 + 11 passes the 600 values by one. Asking too far counts as a wrong argument, not as
  // damaged data.
  std::vector<std::uint32_t> too_far(11);
  auto refused = positions->read(590, too_far);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TextrixError::Kind::InvalidArgument);
}

TEST_F(PostingsReaderTest, OpeningRefusesSkipDataThatDoesNotFit) {
  const FieldPostingsSource empty{};
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    std::uint32_t doc_freq;
  };
  // The cases with 128 documents have a full block and so begin with skip data; the one with a
  // single document is a tail alone. Each must fail while opening, before there is a cursor.
  const Case cases[] = {
      {"skip length past the bytes", {0x90, 1, 2, 3}, 128},
      {"skip length cut short", {0x10}, 128},
      {"skip data not one entry per block", {0x86, 0, 0, 0, 0, 0x40, 0}, 128},
      {"VInt tail runs past the term", {0x01}, 1},
      {"packed block past the term", {0x85, 127, 0, 0, 0, 0x45}, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FieldPostingsSource source;
    source.postings = FileSlice(OwnedBytes(c.bytes));
    source.record = RecordOption::Basic;
    // The range spans exactly the bytes given, so the refusal comes from decoding them and not
    // from the range.
    const TermInfo info{c.doc_freq, 0, c.bytes.size(), 0, 0};
    auto cursor = read_postings_from_terminfo(source, info, RecordOption::Basic);
    ASSERT_FALSE(cursor.has_value());
    EXPECT_EQ(cursor.error().kind(), TextrixError::Kind::DataCorruption);
  }
  // A range outside the field's data is refused by the slice, not read.
  const TermInfo outside{1, 0, 10, 0, 0};
  EXPECT_FALSE(read_postings_from_terminfo(empty, outside, RecordOption::Basic).has_value());
}

TEST_F(PostingsReaderTest, CorruptionLaterInATermEndsTheCursorWithAnError) {
  // Two full blocks; the second block's width byte is changed to claim more bytes than exist.
  const auto paths = dir_.next_paths();
  const Schema schema = test::one_text_field(RecordOption::Basic);
  test::write_raw_terms(dir_.dir(), paths, schema, {RawTerm{"t", spaced(256, 5)}});
  auto reader = PostingsSegmentReader::open(dir_.dir(), paths, schema);
  auto source = reader->source(0);
  auto info = *reader->dictionary(0)->get("t");
  auto bytes = source->postings.read_bytes_slice(info->postings_start, info->postings_end);
  std::vector<std::uint8_t> broken(bytes->as_slice().begin(), bytes->as_slice().end());
  // Offset 10 is one length byte, the five-byte entry of the first block and four bytes of the
  // second entry. A width of 31 bits for 128 documents asks for 496 bytes.
  broken[1 + 5 + 4] = 0x40 | 31;  // second skip entry's document width
  FieldPostingsSource corrupt;
  corrupt.postings = FileSlice(OwnedBytes(broken));
  const TermInfo whole{256, 0, broken.size(), 0, 0};
  auto cursor = read_postings_from_terminfo(corrupt, whole, RecordOption::Basic);
  // Opening works because the first block is intact. The damage shows when the cursor moves on to
  // the second, after 128 documents.
  ASSERT_TRUE(cursor.has_value());
  std::uint32_t seen = 0;
  for (DocId d = cursor->doc(); d != TERMINATED; d = cursor->advance()) ++seen;
  EXPECT_EQ(seen, 128u);
  ASSERT_TRUE(cursor->error().has_value());
  EXPECT_EQ(cursor->error()->kind(), TextrixError::Kind::DataCorruption);
}

}  // namespace
}  // namespace textrix

namespace textrix {
namespace {

// Seeded corruption of real "idx" and "pos" bytes: every term is opened and walked with seeks and
// positions; each step must give a value or an error, never a read past the bytes or a stop (the
// sanitizer build checks the first).
TEST(PostingsCorruptionTest, RandomByteDamageIsReportedNotFatal) {
  test::PostingsDir dir;
  const Schema schema = test::one_text_field(RecordOption::WithFreqsAndPositions);
  auto analyzer = default_tokenizer_manager().get("whitespace");
  PostingsSegmentWriter writer(schema);
  std::mt19937 words(3);
  for (DocId d = 0; d < 600; ++d) {
    std::string text;
    // The modulus is itself random, from 1 to 60, so low numbers come up far more often: t0 is
    // possible with any modulus, t59 only with the largest. One field thus gets both long and
    // short posting lists.
    for (int i = 0; i < 30; ++i) text += "t" + std::to_string(words() % (1 + words() % 60)) + " ";
    writer.add_text(d, 0, *analyzer, text);
    writer.end_document(d);
  }
  const auto paths = dir.next_paths();
  ASSERT_TRUE(writer.finish(dir.dir(), paths, 600).has_value());
  auto reader = PostingsSegmentReader::open(dir.dir(), paths, schema);
  ASSERT_TRUE(reader.has_value());
  auto source = reader->source(0);
  auto dict = reader->dictionary(0);
  const auto postings = *source->postings.read_bytes();
  const auto positions = *source->positions.read_bytes();
  std::vector<TermInfo> infos;
  // The term infos come from the undamaged dictionary and stay as they are, so damage is limited
  // to the bytes they point at.
  for (std::uint64_t ord = 0; ord < dict->num_terms(); ++ord) infos.push_back(dict->term_info_from_ord(ord));

  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed=" << seed);
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> idx(postings.as_slice().begin(), postings.as_slice().end());
    std::vector<std::uint8_t> pos(positions.as_slice().begin(), positions.as_slice().end());
    // The bound is drawn again on each pass, so between 1 and 20 bytes are overwritten, with small
    // numbers more likely.
    for (int i = 0; i < 1 + static_cast<int>(rng() % 20); ++i) {
      auto& target = rng() % 2 ? idx : pos;
      target[rng() % target.size()] = static_cast<std::uint8_t>(rng());
    }
    FieldPostingsSource damaged;
    damaged.postings = FileSlice(OwnedBytes(idx));
    damaged.positions = FileSlice(OwnedBytes(pos));
    damaged.record = RecordOption::WithFreqsAndPositions;
    std::vector<std::uint32_t> out;
    for (const TermInfo& info : infos) {
      auto cursor = read_postings_from_terminfo(damaged, info, RecordOption::WithFreqsAndPositions);
      if (!cursor) continue;
      std::array<std::uint64_t, 16> bits{};
      // The step limit keeps the walk short even if damaged data yields far more documents than
      // the 600 indexed.
      for (int step = 0; step < 2000 && cursor->doc() != TERMINATED; ++step) {
        (void)cursor->positions(out);
        if (step % 7 == 3) {
          (void)cursor->fill_bit_block(cursor->doc(), bits);
        } else if (step % 5 == 1) {
          cursor->seek(std::min<DocId>(cursor->doc() + 200, TERMINATED));
        } else {
          cursor->advance();
        }
      }
    }
  }
}

}  // namespace
}  // namespace textrix
