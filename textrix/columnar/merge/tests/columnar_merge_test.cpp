#include "textrix/columnar/merge/columnar_merge.hpp"

#include <random>

#include <gtest/gtest.h>

#include "textrix/columnar/writer/tests/writer_test_util.hpp"
#include "textrix/common/bit_set.hpp"

namespace textrix::columnar {
namespace {

using testing::open_bytes;
using testing::open_column;
using testing::serialize_to_bytes;

// A document of the test sources: an optional number, any number of words, an optional flag.
struct Doc {
  std::optional<std::int64_t> number;
  std::vector<std::string> words;
  std::optional<bool> flag;
};

void record(ColumnarWriter& writer, std::uint32_t doc, const Doc& d) {
  if (d.number) writer.record_numerical(doc, "n", NumericalValue::i64(*d.number));
  for (const auto& w : d.words) ASSERT_TRUE(writer.record_str(doc, "s", w).has_value());
  if (d.flag) writer.record_bool(doc, "b", *d.flag);
}

std::vector<std::uint8_t> file_of(const std::vector<Doc>& docs) {
  ColumnarWriter writer;
  for (std::uint32_t i = 0; i < docs.size(); ++i) record(writer, i, docs[i]);
  return serialize_to_bytes(writer, static_cast<std::uint32_t>(docs.size()));
}

std::vector<std::uint8_t> merge_bytes(const std::vector<ColumnarReader>& sources, const MergeOrder& order,
                                      std::vector<RequiredColumn> required = {}) {
  VecSink sink;
  auto merged = merge_columnar(sources, required, order, sink);
  EXPECT_TRUE(merged.has_value()) << (merged ? "" : merged.error().display());
  return std::move(sink.bytes());
}

// Random sources, random deletes and a random new order: the merged file is byte for byte the file
// written from scratch for the surviving documents in their new order.
TEST(ColumnarMerge, EqualsAFreshFileOfTheSurvivingRowsInTheirNewOrder) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const char* vocabulary[] = {"apple", "banana", "pear", "plum", "fig"};
    std::vector<std::vector<Doc>> sources(1 + rng() % 3);
    for (auto& docs : sources) {
      docs.resize(rng() % 6);
      for (Doc& d : docs) {
        if (rng() % 3) d.number = static_cast<std::int64_t>(rng() % 200) - (seed % 2 ? 50 : 0);
        for (std::uint32_t k = rng() % 3; k > 0; --k) d.words.push_back(vocabulary[rng() % 5]);
        if (rng() % 4 == 0) d.flag = rng() % 2;
      }
    }
    std::vector<ColumnarReader> readers;
    std::vector<std::optional<AliveBitSet>> alive(sources.size());
    std::vector<RowAddr> rows;
    for (std::uint32_t s = 0; s < sources.size(); ++s) {
      readers.push_back(open_bytes(file_of(sources[s])));
      const auto size = static_cast<std::uint32_t>(sources[s].size());
      BitSet bits = BitSet::full_up_to(size);
      for (std::uint32_t d = 0; d < size; ++d) {
        if (rng() % 3 == 0) {
          bits.remove(d);
        } else {
          rows.push_back({s, d});
        }
      }
      alive[s] = AliveBitSet::from_bit_set(bits);
    }
    const bool shuffle = seed % 2 == 0;
    if (shuffle) std::shuffle(rows.begin(), rows.end(), rng);
    ShuffledOrder order{rows, {}};
    for (const auto& a : alive) order.alive_bitsets.push_back(&*a);

    ColumnarWriter fresh;
    for (std::uint32_t i = 0; i < rows.size(); ++i)
      record(fresh, i, sources[rows[i].segment_ord][rows[i].row_id]);
    EXPECT_EQ(merge_bytes(readers, order), serialize_to_bytes(fresh, static_cast<std::uint32_t>(rows.size())))
        << "seed " << seed;
  }
}

TEST(ColumnarMerge, StackedKeepsEveryRowAndJoinsTheDictionaries) {
  const std::vector<Doc> a = {{1, {"apple"}, {}}, {2, {"pear"}, {}}};
  const std::vector<Doc> b = {{{}, {"banana", "pear"}, {}}, {3, {}, true}};
  std::vector<ColumnarReader> readers = {open_bytes(file_of(a)), open_bytes(file_of(b))};
  const ColumnarReader merged = open_bytes(merge_bytes(readers, stacked_order(readers)));
  EXPECT_EQ(merged.num_docs(), 4u);
  const auto s = std::get<StrColumn>(open_column(merged, "s", ColumnValueType::Str));
  EXPECT_EQ(s.num_terms(), 3u);
  EXPECT_EQ(*s.terms_for_doc(2), (std::vector<std::string>{"banana", "pear"}));
  EXPECT_EQ(*s.terms_for_doc(3), std::vector<std::string>{});
  const auto n = std::get<Column<std::int64_t>>(open_column(merged, "n", ColumnValueType::I64));
  EXPECT_EQ(n.first(1), 2);
  EXPECT_EQ(n.first(2), std::nullopt);
  EXPECT_EQ(n.first(3), 3);
  // "b" exists in one source only: the rows of the other have no value.
  const auto b_col = std::get<Column<bool>>(open_column(merged, "b", ColumnValueType::Bool));
  EXPECT_EQ(b_col.first(0), std::nullopt);
  EXPECT_EQ(b_col.first(3), true);
}

TEST(ColumnarMerge, TermsAndColumnsUsedOnlyByDeletedRowsDisappear) {
  const std::vector<Doc> a = {{1, {"apple"}, {}}, {2, {"banana"}, true}};
  std::vector<ColumnarReader> readers = {open_bytes(file_of(a))};
  BitSet bits = BitSet::full_up_to(2);
  bits.remove(1);
  const AliveBitSet alive = AliveBitSet::from_bit_set(bits);
  const ColumnarReader merged = open_bytes(merge_bytes(readers, ShuffledOrder{{{0, 0}}, {&alive}}));
  const auto s = std::get<StrColumn>(open_column(merged, "s", ColumnValueType::Str));
  EXPECT_EQ(s.num_terms(), 1u);
  EXPECT_TRUE(merged.read_columns("b")->empty());
}

// The merged numerical type from the sources' value ranges, and the required-type checks.
TEST(ColumnarMerge, NumericalTypeOfMixedSources) {
  struct Case {
    std::vector<NumericalValue> first, second;
    std::optional<ColumnValueType> required;
    std::optional<ColumnValueType> expected;  // absent: refused
  };
  const auto i = NumericalValue::i64;
  const auto u = NumericalValue::u64;
  const std::uint64_t i64_max = 0x7FFF'FFFF'FFFF'FFFFULL;
  const Case cases[] = {
      {{i(-5), i(10)}, {u(100)}, {}, ColumnValueType::I64},
      {{i(0), i(10)}, {u(~0ULL)}, {}, ColumnValueType::U64},
      {{i(-5), i(10)}, {u(~0ULL)}, {}, ColumnValueType::F64},
      {{i(1)}, {NumericalValue::f64(0.5)}, {}, ColumnValueType::F64},
      {{i(3)}, {u(i64_max)}, {}, ColumnValueType::U64},
      {{u(7)}, {u(~0ULL)}, {}, ColumnValueType::U64},
      {{i(-1)}, {u(1)}, ColumnValueType::U64, {}},
      {{u(~0ULL)}, {u(1)}, ColumnValueType::I64, {}},
      {{u(4)}, {i(2)}, ColumnValueType::U64, ColumnValueType::U64},
  };
  for (const Case& c : cases) {
    std::vector<ColumnarReader> readers;
    for (const auto* values : {&c.first, &c.second}) {
      ColumnarWriter writer;
      if (values->front().type != NumericalType::F64) {
        writer.record_column_type("x", to_column_type(values->front().type), false);
      }
      for (std::uint32_t d = 0; d < values->size(); ++d) writer.record_numerical(d, "x", (*values)[d]);
      readers.push_back(open_bytes(serialize_to_bytes(writer, static_cast<std::uint32_t>(values->size()))));
    }
    std::vector<RequiredColumn> required;
    if (c.required) required.push_back({"x", *c.required});
    VecSink sink;
    auto merged = merge_columnar(readers, required, stacked_order(readers), sink);
    if (!c.expected) {
      ASSERT_FALSE(merged.has_value());
      EXPECT_EQ(merged.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_TRUE(merged.error().message().starts_with("column `x`: Cannot coerce column of type `"))
          << merged.error().message();
      continue;
    }
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    auto handles = open_bytes(std::move(sink.bytes())).read_columns("x");
    ASSERT_EQ(handles->size(), 1u);
    EXPECT_EQ(handles->front().type, *c.expected);
  }
}

TEST(ColumnarMerge, RequiredColumns) {
  std::vector<ColumnarReader> none;
  const ColumnarReader empty =
      open_bytes(merge_bytes(none, stacked_order(none), {{"z", ColumnValueType::DateTime}}));
  EXPECT_EQ(empty.num_docs(), 0u);
  EXPECT_EQ(empty.read_columns("z")->size(), 1u);

  VecSink sink;
  const std::vector<RequiredColumn> conflicting = {{"x", ColumnValueType::I64}, {"x", ColumnValueType::U64}};
  auto refused = merge_columnar(none, conflicting, stacked_order(none), sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Required column conflicts with another required column of the same type category.");
}

}  // namespace
}  // namespace textrix::columnar
