/*
 * Pins the byte format of column operations and checks that logs survive decoding, arena storage
 * and document remapping. The encoders return a fixed buffer with a used length, and the tests
 * append that used part to a byte vector which OpCursor then reads one operation at a time. A log
 * alternates document starts with the values that belong to the document just started, so a reader
 * has to consume it strictly from the front. The last tests feed malformed logs, which must end
 * the process instead of yielding values.
 */
#include "textrix/columnar/writer/column_operation.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/stacker/exp_unrolled_linked_list.hpp"
#include "textrix/stacker/memory_arena.hpp"

namespace textrix::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the first `len` bytes; whatever lies behind them in the buffer is not part of the
// operation and must not enter a comparison.
Bytes bytes_of(const EncodedOp& op) { return Bytes(op.bytes.begin(), op.bytes.begin() + op.len); }

// The first byte holds the kind and the payload length: document starts count up from 0x00, values
// from 0x40. Integers are little-endian without leading zero bytes, so document 300 (0x012C)
// becomes 02 2C 01 and zero has no payload at all. A numerical value first spends one payload byte
// on its type (0 for i64, 1 for u64, 2 for f64). Signed values are zigzag-coded, which turns -1
// into 1 and the i64 minimum into eight 0xFF bytes. Floats keep their full eight bytes, so 0.0 and
// -0.0 stay distinct.
TEST(ColumnOperationTest, GoldenEncodings) {
  const Bytes ff8 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    EncodedOp op;
    Bytes expect;
  };
  auto with = [](Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"doc 0", encode_doc_start(0), {0x00}},
      {"doc 1", encode_doc_start(1), {0x01, 0x01}},
      {"doc 300", encode_doc_start(300), {0x02, 0x2C, 0x01}},
      {"doc 16777216", encode_doc_start(16777216), {0x04, 0x00, 0x00, 0x00, 0x01}},
      {"i64 -1", encode_numerical(NumericalValue::i64(-1)), {0x42, 0x00, 0x01}},
      {"i64 0", encode_numerical(NumericalValue::i64(0)), {0x41, 0x00}},
      {"u64 0", encode_numerical(NumericalValue::u64(0)), {0x41, 0x01}},
      {"u64 5", encode_numerical(NumericalValue::u64(5)), {0x42, 0x01, 0x05}},
      {"i64 min", encode_numerical(NumericalValue::i64(std::numeric_limits<std::int64_t>::min())),
       with({0x49, 0x00}, ff8)},
      {"u64 max", encode_numerical(NumericalValue::u64(~std::uint64_t{0})), with({0x49, 0x01}, ff8)},
      {"f64 1.0",
       encode_numerical(NumericalValue::f64(1.0)),
       {0x49, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {"f64 0.0", encode_numerical(NumericalValue::f64(0.0)), with({0x49, 0x02}, Bytes(8, 0x00))},
      {"f64 -0.0",
       encode_numerical(NumericalValue::f64(-0.0)),
       {0x49, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
      {"bool true", encode_bool(true), {0x41, 0x01}},
      {"bool false", encode_bool(false), {0x41, 0x00}},
      {"term 0", encode_term_id(0), {0x40}},
      {"term 256", encode_term_id(256), {0x42, 0x00, 0x01}},
      {"ip",
       encode_ip(Ipv6Addr{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       {0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_of(c.op), c.expect) << c.name;
}

TEST(ColumnOperationTest, DecodersRoundTrip) {
  const NumericalValue values[] = {NumericalValue::i64(std::numeric_limits<std::int64_t>::min()),
                                   NumericalValue::i64(-1),
                                   NumericalValue::i64(std::numeric_limits<std::int64_t>::max()),
                                   NumericalValue::u64(~std::uint64_t{0}),
                                   NumericalValue::u64(255),
                                   NumericalValue::f64(-0.0),
                                   NumericalValue::f64(std::numeric_limits<double>::infinity())};
  Bytes log;
  // Steps of 70000 mix a document start without payload (document 0) with starts that need three
  // payload bytes.
  for (std::uint32_t i = 0; i < std::size(values); ++i) {
    for (const auto& op : {encode_doc_start(i * 70000), encode_numerical(values[i])}) {
      log.insert(log.end(), op.bytes.begin(), op.bytes.begin() + op.len);
    }
  }
  OpCursor cursor(log);
  for (std::uint32_t i = 0; i < std::size(values); ++i) {
    auto start = cursor.next_numerical();
    ASSERT_TRUE(start && start->doc_start);
    EXPECT_EQ(start->doc, i * 70000);
    auto value = cursor.next_numerical();
    ASSERT_TRUE(value && !value->doc_start);
    EXPECT_EQ(value->value, values[i]) << values[i].debug();
  }
  // A cursor at the end of its log returns an empty optional, which is how reading loops know when
  // to stop.
  EXPECT_FALSE(cursor.next_numerical());

  // A Bool payload byte other than 0 and 1 reads as false; an empty log has no operation.
  const Bytes odd_bool = {0x41, 0x07};
  EXPECT_FALSE(OpCursor(odd_bool).next_bool()->value);
  EXPECT_FALSE(OpCursor(Bytes{}).next_u32());
}

// Operations cross the 8-byte first block and the 16-byte second block of the arena list.
TEST(ColumnOperationTest, OperationsStraddleListBlocks) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  Bytes expect;
  for (std::uint32_t doc = 0; doc < 40; ++doc) {
    // An address operation takes 17 bytes, more than either of the first two blocks holds.
    // Document 0 starts with one byte, so its address already runs from offset 1 to 17 and crosses
    // the block end at offset 8.
    for (const auto& op :
         {encode_doc_start(doc * 1000), encode_ip(Ipv6Addr{static_cast<std::uint8_t>(doc)})}) {
      list.write(arena, op.span());
      expect.insert(expect.end(), op.bytes.begin(), op.bytes.begin() + op.len);
    }
  }
  Bytes read;
  list.read_to_end(arena, read);
  ASSERT_EQ(read, expect);
  OpCursor cursor(read);
  for (std::uint32_t doc = 0; doc < 40; ++doc) {
    // Every `next_ip` call consumes one operation, so the start must be read before the value. The
    // document number went into the first address byte, which ties each address to its document.
    EXPECT_EQ(cursor.next_ip()->doc, doc * 1000);
    EXPECT_EQ(cursor.next_ip()->value[0], doc);
  }
}

TEST(ColumnOperationTest, RemapKeepsRecordedOrderWithinADocument) {
  Bytes log;
  auto add = [&](const EncodedOp& op) { log.insert(log.end(), op.bytes.begin(), op.bytes.begin() + op.len); };
  add(encode_doc_start(0));
  add(encode_term_id(7));
  add(encode_term_id(3));
  add(encode_doc_start(1));
  add(encode_term_id(1));
  // The table swaps the two documents: old document 0 becomes 1 and old 1 becomes 0. The output
  // must start with new document 0 and its term 1, followed by document 1 with 7 before 3. Sorting
  // the values here would lose the recorded order.
  const std::uint32_t reverse[] = {1, 0};
  Bytes out;
  remap_operations(log, reverse, out);
  OpCursor cursor(out);
  std::vector<std::pair<bool, std::uint32_t>> seen;
  while (auto op = cursor.next_u32()) seen.emplace_back(op->doc_start, op->doc_start ? op->doc : op->value);
  const std::vector<std::pair<bool, std::uint32_t>> expect = {
      {true, 0}, {false, 1}, {true, 1}, {false, 7}, {false, 3}};
  EXPECT_EQ(seen, expect);
}

TEST(ColumnOperationDeathTest, CorruptLogsStopTheProcess) {
  const Bytes high_bit = {0x80};
  EXPECT_DEATH(OpCursor(high_bit).next_u32(), "Invalid op metadata byte");
  // The header 0x42 announces two payload bytes but one follows.
  const Bytes short_payload = {0x42, 0x01};
  EXPECT_DEATH(OpCursor(short_payload).next_numerical(), "Corrupted column operation log");
  // The length is right here, but 3 is no numerical type code; the known codes are 0, 1 and 2.
  const Bytes bad_type = {0x41, 0x03};
  EXPECT_DEATH(OpCursor(bad_type).next_numerical(), "Corrupted column operation log");
  // The log starts document 5 and adds term 0, while the table covers documents 0 and 1.
  const Bytes log = {0x01, 0x05, 0x40};
  const std::uint32_t table[] = {0, 1};
  Bytes out;
  EXPECT_DEATH(remap_operations(log, table, out), "Document 5 has no entry");
}

}  // namespace
}  // namespace textrix::columnar
