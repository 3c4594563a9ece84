/*
 * Checks the written bytes of optional and multivalued indexes, and the answers of opened ones:
 * row ranges, document ranges, and the batch translation from rows back to documents. Most tests
 * pass a description through `write_index` and `open_index`. The plain multivalued layout is
 * assembled by hand in `plain_multivalued`, because the writer always puts an optional index in
 * front of the start offsets.
 */
#include "textrix/columnar/column_index/column_index.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/column_index/serialize_column_index.hpp"
#include "textrix/columnar/column_values/u64_based/serialize_u64.hpp"

namespace textrix::columnar {
namespace {

using Rows = std::vector<std::uint32_t>;

// The returned count can be compared with the buffer size only because `out` starts empty and
// nothing is drained.
std::vector<std::uint8_t> write_index(const ColumnIndexToWrite& spec) {
  std::vector<std::uint8_t> out;
  auto n = serialize_column_index(spec, out);
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(*n, out.size());
  return out;
}

// The version matters for multivalued bodies: the same code 2 is followed by plain start offsets
// when opened as version 1, and by an optional index, start offsets and a length when opened as
// version 2.
ColumnIndex open_index(const std::vector<std::uint8_t>& bytes, std::uint32_t version = 2) {
  auto index = open_column_index(OwnedBytes(bytes), version);
  EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().display());
  return std::move(*index);
}

// A version 1 (plain) multivalued index over the given start offsets.
ColumnIndex plain_multivalued(const std::vector<std::uint64_t>& starts) {
  // The cardinality code for multivalued; the start offsets are appended right after it, with no
  // trailing length.
  std::vector<std::uint8_t> bytes = {2};
  EXPECT_TRUE(serialize_monotonic_u64_values(SpanValues<std::uint64_t>(starts), bytes).has_value());
  return open_index(bytes, 1);
}

// Takes `rows` by value because `select_batch` rewrites the vector in place: rows go in, documents
// come out, and the result may be shorter than the input.
Rows select(const ColumnIndex& index, std::uint32_t first, Rows rows) {
  index.select_batch(first, rows);
  return rows;
}

TEST(ColumnIndexTest, OpenErrors) {
  auto empty = open_column_index(OwnedBytes(), 2);
  ASSERT_FALSE(empty.has_value());
  // An empty buffer is reported as an unexpected end, whereas an unknown code is invalid data.
  EXPECT_EQ(empty.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(empty.error().message(), "Failed to deserialize column index. Empty buffer.");
  auto bad_code = open_column_index(OwnedBytes(std::vector<std::uint8_t>{3}), 2);
  ASSERT_FALSE(bad_code.has_value());
  EXPECT_EQ(bad_code.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(bad_code.error().message(), "Invalid data");
  // Multivalued bodies with a cut or lying trailer.
  for (std::vector<std::uint8_t> body :
       {std::vector<std::uint8_t>{2, 1, 0}, {2, 0xFF, 0, 0, 0}, {2, 9, 0, 0, 0}}) {
    // After the code byte, the first body has two bytes where the length needs four. The other two
    // have a complete length, 255 and 9, but no bytes in front of it to cover.
    EXPECT_FALSE(open_column_index(OwnedBytes(body), 2).has_value());
  }
}

TEST(ColumnIndexTest, FullAndEmpty) {
  // The code byte is the whole index: it stores no document count, and every document is its own
  // row.
  const auto full = open_index({0});
  EXPECT_EQ(full.kind(), ColumnIndex::Kind::Full);
  EXPECT_EQ(full.row_range(7), (RowRange{7, 8}));
  EXPECT_TRUE(full.has_value(7));
  EXPECT_EQ(full.doc_range_to_rows(2, 5), (RowRange{2, 5}));
  EXPECT_EQ(select(full, 0, {1, 4}), (Rows{1, 4}));

  const auto empty = ColumnIndex::empty(10);
  EXPECT_EQ(empty.row_range(3), RowRange{});
  EXPECT_EQ(empty.doc_range_to_rows(0, 10), RowRange{});
  EXPECT_FALSE(empty.has_value(3));
  // No row belongs to any document here, so the batch comes back empty.
  EXPECT_EQ(select(empty, 0, {1, 2}), Rows{});
  EXPECT_EQ(empty.num_docs(), 10u);
}

TEST(ColumnIndexTest, OptionalGoldenAndOperations) {
  const Rows docs13 = {1, 3};
  // Code 1, VInt 4 (0x84, the high bit marking the last byte), the offsets 1 and 3 as u16, the
  // metadata 0 | (2 - 1) << 16, then one block.
  EXPECT_EQ(
      write_index(ColumnIndexToWrite::optional(docs13, 4)),
      (std::vector<std::uint8_t>{0x01, 0x84, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
  // Without documents there is neither block data nor metadata, just the code, the VInt and a
  // block count of 0.
  EXPECT_EQ(write_index(ColumnIndexToWrite::optional({}, 5)),
            (std::vector<std::uint8_t>{0x01, 0x85, 0x00, 0x00}));

  // Document 70000 falls in the second block at offset 4464, so its row 2 depends on the two
  // values counted in the first block.
  const Rows docs = {0, 5, 70000};
  const auto index = open_index(write_index(ColumnIndexToWrite::optional(docs, 70001)));
  EXPECT_EQ(index.kind(), ColumnIndex::Kind::Optional);
  EXPECT_EQ(index.row_range(5), (RowRange{1, 2}));
  EXPECT_EQ(index.row_range(6), RowRange{});
  EXPECT_EQ(index.doc_range_to_rows(0, 70001), (RowRange{0, 3}));
  EXPECT_EQ(select(index, 0, {0, 2}), (Rows{0, 70000}));
}

TEST(ColumnIndexTest, MultivaluedWithOptionalIndex) {
  // Documents 4 and 9 of 10 with 2 and 1 values.
  MultiValueOffsetsBuilder builder;
  for (auto [doc, values] : {std::pair{4u, 2}, std::pair{9u, 1}}) {
    builder.record_doc(doc);
    for (int i = 0; i < values; ++i) builder.record_value();
  }
  const auto spec = finish_multivalued_index(builder, 10);
  EXPECT_EQ(Rows(spec.start_offsets.begin(), spec.start_offsets.end()), (Rows{0, 2, 3}));
  const auto bytes = write_index(spec);
  // Code 2; the optional index of documents 4 and 9 of 10 (11 bytes); the start offsets 0, 2, 3
  // bit-packed two bits wide (min 0, gcd 1, amplitude 3, 3 rows: 0 | 2 << 2 | 3 << 4 = 0x38); the
  // optional index length.
  EXPECT_EQ(bytes,
            (std::vector<std::uint8_t>{0x02, 0x8A, 0x04, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
                                       0x00, 0x00, 0x80, 0x81, 0x83, 0x83, 0x38, 0x0B, 0x00, 0x00, 0x00}));

  const auto index = open_index(bytes);
  // Document 9 is the second one listed, so its rows run from start offset 1 to start offset 2,
  // that is from 2 to 3.
  EXPECT_EQ(index.row_range(9), (RowRange{2, 3}));
  EXPECT_EQ(index.row_range(5), RowRange{});
  EXPECT_EQ(index.doc_range_to_rows(0, 10), (RowRange{0, 3}));
  EXPECT_EQ(select(index, 5, {2}), (Rows{9}));
  // Rows 0 and 1 both belong to document 4, which is reported once.
  EXPECT_EQ(select(index, 0, {0, 1, 2}), (Rows{4, 9}));
  EXPECT_EQ(index.multivalued_index()->next_doc_with_value(5), 9u);
  auto iter = index.multivalued_index()->docs();
  EXPECT_EQ(iter.next(), 4u);
  EXPECT_EQ(iter.next(), 9u);
  EXPECT_FALSE(iter.next());
}

TEST(ColumnIndexTest, MultivaluedWithoutAnyValue) {
  MultiValueOffsetsBuilder builder;
  // The start offsets are then the single entry 0, and the optional index has no blocks.
  const auto index = open_index(write_index(finish_multivalued_index(builder, 6)));
  for (std::uint32_t d = 0; d < 6; ++d) {
    EXPECT_TRUE(index.row_range(d).empty());
    EXPECT_FALSE(index.has_value(d));
  }
  EXPECT_FALSE(index.multivalued_index()->docs().next());
}

TEST(ColumnIndexTest, MultivaluedPlainLayout) {
  std::vector<std::uint8_t> plain = {2};
  // One entry per document plus the total: three documents with 2, 0 and 3 values. Document 1 is
  // empty because its start equals the next one.
  const std::vector<std::uint64_t> starts = {0, 2, 2, 5};
  ASSERT_TRUE(serialize_monotonic_u64_values(SpanValues<std::uint64_t>(starts), plain).has_value());
  // Start offsets of every document, three bits wide: 0 | 2 << 3 | 2 << 6 | 5 << 9 = 0x0A90.
  EXPECT_EQ(plain, (std::vector<std::uint8_t>{0x02, 0x00, 0x80, 0x81, 0x85, 0x84, 0x90, 0x0A}));
  const auto index = plain_multivalued(starts);
  EXPECT_EQ(index.row_range(1), (RowRange{2, 2}));
  EXPECT_FALSE(index.has_value(1));
  EXPECT_EQ(index.row_range(2), (RowRange{2, 5}));
  // Document 3 is past the last one; entry 3 is just the end of document 2.
  EXPECT_EQ(index.row_range(3), RowRange{});
  EXPECT_EQ(index.doc_range_to_rows(0, 3), (RowRange{0, 5}));
  EXPECT_EQ(index.multivalued_index()->next_doc_with_value(1), 2u);
  auto iter = index.multivalued_index()->docs();
  EXPECT_EQ(iter.next(), 0u);
  EXPECT_EQ(iter.next(), 2u);
  EXPECT_FALSE(iter.next());
  // Rows 0 and 1 lie in [0, 2) and rows 3 and 4 in [2, 5), so each pair collapses to one document.
  EXPECT_EQ(select(index, 0, {0, 1, 3, 4}), (Rows{0, 2}));
}

TEST(ColumnIndexDeathTest, SelectBatchBelowTheFirstDocument) {
  // Document 2 starts at row 2, so a batch that begins there must not contain row 0. The call
  // aborts instead of returning an error.
  const auto plain = plain_multivalued({0, 2, 2, 5});
  EXPECT_DEATH(select(plain, 2, {0}),
               "assertion failed: self.start_index_column.get_val\\(docid_start\\) <= ranks\\[0\\]");
}

}  // namespace
}  // namespace textrix::columnar
