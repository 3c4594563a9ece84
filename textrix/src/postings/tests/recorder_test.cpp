/*
 * Checks the way from recorded occurrences to posting lists that can be read back. Recorders keep
 * a term's occurrences as a byte stream in an arena; the tests compare those bytes, serialize them
 * with and without renumbered documents, and read the result through a cursor. Further tests cover
 * the positions and the token limit of index_text, a doc-only field with no terms, and the byte
 * order in which terms leave the index. An IndexingContext holds the arenas, so streams and keys
 * are read while it is alive.
 */
#include "textrix/src/postings/recorder.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "textrix/common/log.hpp"
#include "textrix/src/postings/postings_writer.hpp"
#include "textrix/src/postings/serialize_postings.hpp"
#include "textrix/src/postings/tests/postings_fixture.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix {
namespace {

// Feeds the occurrences to one recorder as a single term and returns its stream. The arena ends
// with this function, so of the recorder copied to out only the counters may be used; its list
// refers to memory that is gone. Documents must come in rising order, since they are stored as
// gaps.
template <class R>
std::vector<std::uint8_t> stream_of(const std::vector<std::pair<DocId, std::uint32_t>>& occurrences,
                                    R* out = nullptr) {
  MemoryArena arena;
  R r{};
  bool fresh = true;
  for (const auto& [doc, pos] : occurrences) {
    // The flag marks a new term independently of the document number, so document 0 can be a first
    // document like any other.
    record_occurrence(r, fresh, doc, pos, arena);
    fresh = false;
  }
  std::vector<std::uint8_t> bytes;
  r.list.read_to_end(arena, bytes);
  if (out != nullptr) *out = r;
  return bytes;
}

TEST(RecorderTest, GoldenStreams) {
  // Occurrences: document 4 at positions 0 and 3, document 9 at position 7.
  const std::vector<std::pair<DocId, std::uint32_t>> occ = {{4, 0}, {4, 3}, {9, 7}};
  // The bit 0x80 marks the last byte of a number. Document 4 is stored as 4 and document 9 as the
  // gap 5; the second occurrence in document 4 adds nothing.
  EXPECT_EQ(stream_of<BasicRecorder>(occ), (std::vector<std::uint8_t>{0x84, 0x85}));
  FreqRecorder freq;
  EXPECT_EQ(stream_of<FreqRecorder>(occ, &freq), (std::vector<std::uint8_t>{0x84, 0x82, 0x85}));
  // A frequency is written once its document is over, so that of document 9 is not in the stream
  // yet and waits in current_tf.
  EXPECT_EQ(freq.current_tf, 1u);
  EXPECT_EQ(freq.term_doc_freq, 2u);
  // Positions are stored plus 1 (0 as 0x81, 3 as 0x84, 7 as 0x88), which keeps 0x80 free to end a
  // document's positions. The last document has no end mark yet.
  PositionRecorder pos;
  EXPECT_EQ(stream_of<PositionRecorder>(occ, &pos),
            (std::vector<std::uint8_t>{0x84, 0x81, 0x84, 0x80, 0x85, 0x88}));
  EXPECT_EQ(pos.term_doc_freq, 2u);
  // Document 0 as a term's first document is the single byte 0x80.
  EXPECT_EQ(stream_of<BasicRecorder>({{0, 0}}), (std::vector<std::uint8_t>{0x80}));
  EXPECT_EQ(stream_of<FreqRecorder>({{0, 0}}), (std::vector<std::uint8_t>{0x80}));
}

TEST(RecorderTest, SerializedDocumentsFrequenciesAndPositionsWithAndWithoutRemap) {
  const std::vector<std::pair<DocId, std::uint32_t>> occ = {{1, 2}, {4, 0}, {4, 3}, {9, 7}};
  // Moves old documents 1, 4 and 9 to 9, 0 and 1, so the output needs sorting by new number: old
  // document 4 comes first and brings its positions 0 and 3 along, then 9, then 1.
  const std::vector<std::uint32_t> old_to_new = {0, 9, 2, 3, 0, 5, 6, 7, 8, 1};
  const std::vector<std::uint32_t> new_to_old = {0, 9, 2, 3, 4, 5, 6, 7, 8, 1};  // only old_to_new is read
  struct Case {
    RecorderKind kind;
    bool remapped;
    std::vector<test::RawDoc> expected;
  };
  const Case cases[] = {
      {RecorderKind::Basic, false, {{1, 0, {}}, {4, 0, {}}, {9, 0, {}}}},
      {RecorderKind::Freq, false, {{1, 1, {}}, {4, 2, {}}, {9, 1, {}}}},
      {RecorderKind::Position, false, {{1, 1, {2}}, {4, 2, {0, 3}}, {9, 1, {7}}}},
      {RecorderKind::Basic, true, {{0, 0, {}}, {1, 0, {}}, {9, 0, {}}}},
      {RecorderKind::Freq, true, {{0, 2, {}}, {1, 1, {}}, {9, 1, {}}}},
      {RecorderKind::Position, true, {{0, 2, {0, 3}}, {1, 1, {7}}, {9, 1, {2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.kind) << (c.remapped ? " remapped" : ""));
    const RecordOption record = c.kind == RecorderKind::Basic  ? RecordOption::Basic
                                : c.kind == RecorderKind::Freq ? RecordOption::WithFreqs
                                                               : RecordOption::WithFreqsAndPositions;
    test::PostingsDir dir;
    const Schema schema = test::one_text_field(record);
    IndexingContext ctx;
    auto writer = make_postings_writer(c.kind);
    // Four bytes of field prefix stand before the term text; the reader is later asked for field 0
    // and the text alone.
    const std::vector<std::uint8_t> key = {0, 0, 0, 0, 'x'};
    for (const auto& [doc, pos] : occ) writer->subscribe(doc, pos, key, ctx);
    // Occurrences are counted, not documents, whichever kind of recorder is used.
    EXPECT_EQ(writer->total_tokens(), 4u);

    const auto paths = dir.next_paths();
    auto make = [&](const Path& p) { return CompositeFileWriter(std::move(*dir.dir().create_writer(p))); };
    InvertedIndexSerializer serializer(make(paths.term), make(paths.idx), make(paths.pos), schema);
    auto field = serializer.new_field(0, 4, std::nullopt);
    ASSERT_TRUE(field.has_value());
    std::vector<std::string> paths_list;
    const TermAddr term{TermAddr::record_of(*ctx.term_index.find(key), key), 0, 0, 0};
    std::optional<DocIdRemap> remap;
    if (c.remapped) remap = DocIdRemap{new_to_old, old_to_new};
    ASSERT_TRUE(writer->serialize({&term, 1}, paths_list, remap, ctx, *field).has_value());
    ASSERT_TRUE(field->close().has_value());
    ASSERT_TRUE(serializer.close().has_value());
    CompositeFileWriter norms = make(paths.fieldnorm);
    ASSERT_TRUE(norms.close().has_value());

    auto reader = PostingsSegmentReader::open(dir.dir(), paths, schema);
    ASSERT_TRUE(reader.has_value());
    // Asks for positions whatever the field records. For the kinds without them, reading positions
    // below must still succeed and give an empty list.
    auto cursor = reader->postings(0, "x", RecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(cursor.has_value() && cursor->has_value());
    SegmentPostings& p = **cursor;
    for (const test::RawDoc& want : c.expected) {
      ASSERT_EQ(p.doc(), want.doc);
      // The table has frequency 0 for Basic because none is stored, yet the cursor reports 1.
      EXPECT_EQ(p.term_freq(), c.kind == RecorderKind::Basic ? 1u : want.tf);
      std::vector<std::uint32_t> positions;
      ASSERT_TRUE(p.positions(positions).has_value());
      std::vector<std::uint32_t> expected_positions;
      std::uint32_t running = 0;
      for (std::uint32_t d : want.deltas) expected_positions.push_back(running += d);
      EXPECT_EQ(positions, expected_positions);
      p.advance();
    }
    EXPECT_EQ(p.doc(), TERMINATED);
  }
}

// Collects log lines for as long as it lives. The hook holds this object's address, so the object
// must stay where it is. The destructor removes the hook before lines is destroyed, also when a
// failed ASSERT leaves the test early.
class RecordingSink {
 public:
  RecordingSink() {
    vandrelle::base::set_log_hook([this](const vandrelle::base::LogLine& line) {
      lines.push_back(std::string(line.target) + " " + std::string(line.text));
    });
  }
  ~RecordingSink() { vandrelle::base::reset_log_hook(); }
  std::vector<std::string> lines;
};

TEST(PostingsWriterTest, IndexTextPositionsCountsAndOverLongTokens) {
  auto analyzer = default_tokenizer_manager().get("whitespace");
  ASSERT_NE(analyzer, nullptr);
  struct Case {
    const char* label;
    std::vector<std::string> values;
    std::uint32_t num_tokens;
    // One past the last kept token, plus a gap of one: x y z stand at 0, 1, 2 and give 2 + 1 + 1 =
    // 4. The next value begins there: x y ends at 3, so z stands at 3 and gives 5. A dropped token
    // is not counted and does not move the end.
    std::uint32_t end_position;
    std::size_t warnings;
  };
  const std::string at_limit(MAX_TOKEN_LEN, 'a');
  const std::string over_limit(MAX_TOKEN_LEN + 1, 'b');
  const Case cases[] = {
      {"three tokens", {"x y z"}, 3, 4, 0},
      {"two values: one position of gap", {"x y", "z"}, 3, 5, 0},
      {"an empty value still moves on", {""}, 0, 1, 0},
      {"65,530 bytes indexed, 65,531 dropped", {at_limit + " " + over_limit}, 1, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingSink sink;
    IndexingContext ctx;
    auto writer = make_postings_writer(RecorderKind::Position);
    // Shared by all values of a case, since it carries the position from one value to the next.
    IndexingPosition position;
    std::vector<std::uint8_t> term = {0, 0, 0, 0};
    for (const std::string& v : c.values) {
      auto stream = analyzer->token_stream(v);
      writer->index_text(3, *stream, term, ctx, position);
      EXPECT_EQ(term.size(), 4u);  // the prefix is restored
    }
    EXPECT_EQ(position.num_tokens, c.num_tokens);
    EXPECT_EQ(position.end_position, c.end_position);
    ASSERT_EQ(sink.lines.size(), c.warnings);
    if (c.warnings == 1) {
      EXPECT_EQ(
          sink.lines[0],
          "textrix::postings::postings_writer A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped. "
          "Search for MAX_TOKEN_LEN in the documentation for more information.");
    }
  }
  // The second value's first token stands 2 positions after the first value's last one.
  IndexingContext ctx;
  auto writer = make_postings_writer(RecorderKind::Position);
  IndexingPosition position;
  std::vector<std::uint8_t> term = {0, 0, 0, 0};
  for (const char* v : {"x y", "z"}) writer->index_text(0, *analyzer->token_stream(v), term, ctx, position);
  const std::vector<std::uint8_t> z = {0, 0, 0, 0, 'z'};
  const auto rec = ctx.term_index.read_value<PositionRecorder>(*ctx.term_index.find(z));
  std::vector<std::uint8_t> bytes;
  rec.list.read_to_end(ctx.postings_arena, bytes);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x80, 0x84}));  // doc 0, position 3 (+1)
}

TEST(PostingsWriterTest, DocOnlyPostingsOfNoTermsWriteNothing) {
  test::PostingsDir dir;
  const auto paths = dir.next_paths();
  auto make = [&](const Path& p) { return CompositeFileWriter(std::move(*dir.dir().create_writer(p))); };
  InvertedIndexSerializer serializer(make(paths.term), make(paths.idx), make(paths.pos),
                                     test::one_text_field(RecordOption::Basic));
  auto field = serializer.new_field(0, 0, std::nullopt);
  ASSERT_TRUE(field.has_value());
  IndexingContext ctx;
  // Having no terms is valid input, not an error. The field is still opened and closed around it,
  // which leaves its header.
  EXPECT_TRUE(serialize_doc_only_postings({}, std::nullopt, ctx, *field).has_value());
  ASSERT_TRUE(field->close().has_value());
  ASSERT_TRUE(serializer.close().has_value());
  EXPECT_EQ(test::sub_file_bytes(dir.dir(), paths.idx).size(), 8u);  // the total_tokens header alone
}

// The terms come out in byte order although most comparisons stop at a 4-byte prefix: values
// sharing it, shorter than it, or continuing with zero bytes (numbers' big-endian terms) must be
// ordered by their full bytes.
TEST(SortedTermsTest, ByteOrderPastSharedPrefixesAndZeroBytes) {
  using namespace std::string_literals;
  // The s suffix keeps zero bytes at which a plain literal would be cut off. All values differ, so
  // each gives one term; abcd, abcdd and abcde agree in their first four bytes, and 0xff shows
  // whether bytes compare as unsigned.
  const std::vector<std::string> values = {"abcde", "ab",   "ab\0"s,   "ab\0\0\0\0\0"s, "abc", "",
                                           "b",     "abcd", "ab\x01"s, "\xff",          "\0"s, "abcdd"};
  const Schema schema = test::one_text_field(RecordOption::Basic);
  IndexingContext ctx;
  auto writer = make_postings_writer(RecorderKind::Basic);
  for (const std::string& v : values) {
    // All keys begin with the same prefix, so the value alone decides the order.
    std::vector<std::uint8_t> key = {0, 0, 0, 0};
    key.insert(key.end(), v.begin(), v.end());
    writer->subscribe(0, 0, key, ctx);
  }
  std::vector<std::string> paths;
  std::vector<std::string> got;
  for (const TermAddr& t : sorted_term_addrs(ctx, schema, paths)) {
    const auto key = t.key(ctx.term_index.arena()).subspan(4);
    got.emplace_back(key.begin(), key.end());
  }
  std::vector<std::string> want = values;
  std::sort(want.begin(), want.end());  // std::string compares as unsigned bytes
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace textrix
