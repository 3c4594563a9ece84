// An index sorted by a fast field writes each new segment in the order of that field's first
// value: stored documents, fast values, postings and the opstamps follow the same order.
#include <gtest/gtest.h>

#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"

namespace textrix {
namespace {

// n: the document's position of addition (stored, indexed); v: i64, f: f64, d: date, all fast.
Schema sort_schema() {
  SchemaBuilder b;
  NumericOptions n;
  n.stored = true;
  n.indexed = true;
  b.add_field(FieldEntry::new_u64("n", n));
  NumericOptions fast;
  fast.fast = true;
  b.add_field(FieldEntry::new_unchecked("v", FieldType::i64(fast)));
  b.add_field(FieldEntry::new_unchecked("f", FieldType::f64(fast)));
  DateOptions date;
  date.fast = true;
  b.add_field(FieldEntry::new_unchecked("d", FieldType::date(date)));
  return std::move(b).build();
}

// The positions of addition of a one-segment index's documents, in segment order.
std::vector<std::uint64_t> sorted_order(const std::string& field, Order order,
                                        const std::vector<std::vector<OwnedValue>>& values) {
  IndexSettings settings;
  settings.sort_by_field = IndexSortByField{field, order};
  auto index = Index::create(std::make_unique<RamDirectory>(), sort_schema(), settings);
  EXPECT_TRUE(index.has_value()) << index.error().display();
  auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
  EXPECT_TRUE(writer.has_value());
  const std::uint32_t id = sort_schema().get_field(field)->id;
  for (std::uint64_t n = 0; n < values.size(); ++n) {
    DefaultDocument doc;
    (void)doc.add_field_value(Field{0}, OwnedValue(n));
    for (const OwnedValue& v : values[n]) (void)doc.add_field_value(Field{id}, v);
    EXPECT_TRUE((*writer)->add_document(std::move(doc)));
  }
  EXPECT_TRUE((*writer)->commit());
  std::vector<std::uint64_t> out;
  auto readers = test::open_readers(*index);
  EXPECT_EQ(readers.size(), 1u);
  auto store = readers.at(0)->open_store(4);
  for (std::uint32_t d = 0; d < readers[0]->max_doc(); ++d)
    out.push_back(store->get(d)->get_first(Field{0})->as_u64());
  return out;
}

TEST(IndexSortTest, NewSegmentsFollowTheSortField) {
  using V = std::vector<OwnedValue>;
  const auto i = [](std::int64_t x) { return OwnedValue(x); };
  const auto f = [](double x) { return OwnedValue(x); };
  const auto date = [](std::int64_t seconds) { return OwnedValue(DateTime{seconds * 1'000'000'000}); };
  struct Case {
    std::string field;
    Order order;
    std::vector<V> values;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      // No value first when ascending; equal values keep their order.
      {"v", Order::Asc, {V{i(5)}, V{}, V{i(-3)}, V{i(5)}}, {1, 2, 0, 3}},
      {"v", Order::Desc, {V{i(5)}, V{}, V{i(-3)}, V{i(5)}}, {0, 3, 2, 1}},
      {"f", Order::Asc, {V{f(-1.5)}, V{f(0.0)}, V{f(-0.0)}, V{f(2.0)}}, {0, 2, 1, 3}},
      // The first value of a document decides.
      {"v", Order::Asc, {V{i(9), i(1)}, V{i(5)}}, {1, 0}},
      // Dates sort as numbers, before 1970 included.
      {"d", Order::Asc, {V{date(100)}, V{date(-100)}, V{date(0)}}, {1, 2, 0}},
      // A sort field no document filled keeps the order of addition.
      {"f", Order::Desc, {V{}, V{}, V{}}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted_order(c.field, c.order, c.values), c.expected) << c.field;
  }
}

// Deletes that arrive while a sorted segment is being written compare opstamps of the documents
// in their new order: a document re-added after a delete survives it wherever it sorts.
TEST(IndexSortTest, DeletesDuringASortedSegmentHitTheOlderDocument) {
  IndexSettings settings;
  settings.sort_by_field = IndexSortByField{"v", Order::Asc};
  auto index = Index::create(std::make_unique<RamDirectory>(), sort_schema(), settings);
  ASSERT_TRUE(index.has_value());
  auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
  ASSERT_TRUE(writer.has_value());
  auto doc = [](std::int64_t v) {
    DefaultDocument d;
    (void)d.add_field_value(Field{0}, OwnedValue(std::uint64_t{7}));
    (void)d.add_field_value(Field{1}, OwnedValue(v));
    return d;
  };
  ASSERT_TRUE((*writer)->add_document(doc(1)));
  ASSERT_TRUE((*writer)->delete_query(test::TermDocsQuery(0, std::string("\0\0\0\0\0\0\0\7", 8))));
  ASSERT_TRUE((*writer)->add_document(doc(0)));  // sorts first
  ASSERT_TRUE((*writer)->commit());
  auto readers = test::open_readers(*index);
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers[0]->doc_ids_alive(), std::vector<std::uint32_t>{0});
}

}  // namespace
}  // namespace textrix
