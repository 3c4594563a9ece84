// The column doc sets against a plain scan of the same columns: every document with a value
// (presence), every document with a value in a range (u64 and IP columns), for sparse, dense and
// multivalued columns and several columns at once, through the cursor laws.
#include "textrix/src/query/column_doc_sets.hpp"

#include <random>

#include <gtest/gtest.h>

#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"
#include "textrix/src/query/bitset_doc_set.hpp"
#include "textrix/src/query/tests/cursor_laws.hpp"

namespace textrix {
namespace {

using columnar::Column;
using columnar::ColumnarWriter;
using columnar::ColumnIndex;
using columnar::Ipv6Addr;

// Per document, its values in a column (empty: none).
using Values = std::vector<std::vector<std::uint64_t>>;

Values random_values(std::mt19937& rng, std::uint32_t docs, std::uint32_t percent, bool multi) {
  Values out(docs);
  for (auto& v : out) {
    if (rng() % 100 >= percent) continue;
    for (std::uint32_t k = multi ? 1 + rng() % 3 : 1; k > 0; --k) v.push_back(rng() % 1000);
  }
  return out;
}

Ipv6Addr address_of(std::uint64_t v) {
  Ipv6Addr ip{};
  for (int i = 0; i < 8; ++i) ip[15 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  ip[0] = 0x20;  // a global address: the high byte keeps the comparison honest
  return ip;
}

// The named columns, written and opened as the reader of a segment would.
class Columns {
 public:
  Columns(const std::vector<Values>& columns, std::uint32_t docs, bool ip) {
    ColumnarWriter writer;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string name = "c" + std::to_string(c);
      writer.record_column_type(name, ip ? columnar::ColumnValueType::IpAddr : columnar::ColumnValueType::U64,
                                false);
      for (std::uint32_t d = 0; d < docs; ++d) {
        for (std::uint64_t v : columns[c][d]) {
          if (ip) {
            writer.record_ip(d, name, address_of(v));
          } else {
            writer.record_numerical(d, name, columnar::NumericalValue::u64(v));
          }
        }
      }
    }
    columnar::VecSink sink;
    EXPECT_TRUE(writer.serialize(docs, std::nullopt, sink).has_value());
    reader_ = *columnar::open_columnar(FileSlice(OwnedBytes(std::move(sink.bytes()))));
  }
  columnar::DynamicColumn column(std::size_t c) const {
    auto handles = reader_->read_columns("c" + std::to_string(c));
    return *columnar::open_dynamic_column(handles->at(0));
  }

 private:
  std::optional<columnar::ColumnarReader> reader_;
};

std::vector<DocId> present(const std::vector<Values>& columns, std::uint32_t docs) {
  std::vector<DocId> out;
  for (std::uint32_t d = 0; d < docs; ++d) {
    for (const Values& c : columns) {
      if (!c[d].empty()) {
        out.push_back(d);
        break;
      }
    }
  }
  return out;
}

std::vector<DocId> in_range(const Values& column, std::uint64_t lo, std::uint64_t hi) {
  std::vector<DocId> out;
  for (std::uint32_t d = 0; d < column.size(); ++d) {
    for (std::uint64_t v : column[d]) {
      if (v >= lo && v <= hi) {
        out.push_back(d);
        break;
      }
    }
  }
  return out;
}

struct Case {
  std::uint32_t docs;
  std::uint32_t percent;  // documents with a value
  bool multi;
  std::size_t columns;
};

// Sparse and dense optional blocks, several 65,536-document blocks, multivalued indexes, and
// one to three columns walked together.
constexpr Case kCases[] = {
    {200, 30, false, 1},  {70'000, 1, false, 1},  {140'000, 12, false, 2}, {5'000, 40, true, 1},
    {20'000, 5, true, 3}, {66'000, 90, false, 1}, {300, 0, false, 1},
};

TEST(ColumnDocSets, PresenceAgreesWithAScan) {
  std::mt19937 rng(11);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.docs << " docs, " << c.percent << "%, multi " << c.multi);
    std::vector<Values> values;
    for (std::size_t k = 0; k < c.columns; ++k)
      values.push_back(random_values(rng, c.docs, c.percent, c.multi));
    const Columns columns(values, c.docs, false);
    std::vector<ColumnIndex> indexes;
    std::uint64_t expected_cost = 0;
    for (std::size_t k = 0; k < c.columns; ++k) {
      indexes.push_back(columnar::dynamic_column_index(columns.column(k)));
      for (const auto& v : values[k]) expected_cost += v.empty() ? 0 : 1;
    }
    if (indexes[0].kind() == ColumnIndex::Kind::Full) continue;  // every document: an all scorer's job
    test::check_cursor_laws(
        [&] {
          return ScorerPtr(
              std::make_unique<ConstantScorer<ColumnPresenceDocSet>>(ColumnPresenceDocSet(indexes), 1.0f));
        },
        present(values, c.docs));
    if (!c.multi) {
      EXPECT_EQ(ColumnPresenceDocSet(indexes).cost(), expected_cost);
    }
  }
  EXPECT_EQ(ColumnPresenceDocSet({}).doc(), TERMINATED);
}

TEST(ColumnDocSets, RangeAgreesWithAScan) {
  std::mt19937 rng(12);
  for (const bool ip : {false, true}) {
    for (const Case& c : kCases) {
      if (c.columns != 1) continue;
      SCOPED_TRACE(testing::Message()
                   << c.docs << " docs, " << c.percent << "%, multi " << c.multi << ", ip " << ip);
      const std::vector<Values> values = {random_values(rng, c.docs, c.percent, c.multi)};
      const Columns columns(values, c.docs, ip);
      // A range that 1 in 100 values falls in, a wide one, one past every value.
      for (const auto& [lo, hi] :
           {std::pair{500ull, 509ull}, std::pair{100ull, 899ull}, std::pair{1000ull, 2000ull}}) {
        const std::vector<DocId> expected = in_range(values[0], lo, hi);
        if (ip) {
          const auto column = std::get<Column<Ipv6Addr>>(columns.column(0));
          test::check_cursor_laws(
              [&] {
                return ScorerPtr(std::make_unique<ConstantScorer<RangeDocSet<Ipv6Addr>>>(
                    RangeDocSet<Ipv6Addr>(column, address_of(lo), address_of(hi)), 1.0f));
              },
              expected);
        } else {
          const auto column = std::get<Column<std::uint64_t>>(columns.column(0));
          test::check_cursor_laws(
              [&] {
                return ScorerPtr(std::make_unique<ConstantScorer<RangeDocSet<std::uint64_t>>>(
                    RangeDocSet<std::uint64_t>(column, lo, hi), 1.0f));
              },
              expected);
        }
      }
    }
  }
}

// A direct test reads only the target's rows: a document whose second value is in range is found
// and becomes the set's only loaded document; the cost stays below the document count.
TEST(ColumnDocSets, RangeSeekExactAndCost) {
  Values values(1'000);
  values[7] = {5, 600};
  values[8] = {601};
  const Columns columns({values}, 1'000, true);
  const auto column = std::get<Column<Ipv6Addr>>(columns.column(0));
  RangeDocSet<Ipv6Addr> set(column, address_of(550), address_of(650));
  EXPECT_EQ(set.seek_exact(7), SeekExactResult::hit());
  EXPECT_EQ(set.doc(), 7u);
  EXPECT_EQ(set.advance(), 8u);
  EXPECT_EQ(set.seek_exact(500), SeekExactResult::miss(501));
  EXPECT_EQ(set.seek_exact(1'000), SeekExactResult::miss(TERMINATED));
  EXPECT_EQ(set.cost(), 800u);

  Values full(1'000, std::vector<std::uint64_t>{3});
  const Columns every({full}, 1'000, false);
  EXPECT_EQ(RangeDocSet<std::uint64_t>(std::get<Column<std::uint64_t>>(every.column(0)), 0, 9).cost(), 800u);
}

}  // namespace
}  // namespace textrix
