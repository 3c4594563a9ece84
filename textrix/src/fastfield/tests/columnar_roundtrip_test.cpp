// Differential round trip: random columns of every type and cardinality are recorded into a
// columnar writer and, in parallel, into a plain table; the file is written through the memory-
// mapped directory, reopened, and compared with the table document by document.
#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fastfield_test_util.hpp"
#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/columnar/writer/column_writer.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"

namespace textrix::fastfield {
namespace {

using columnar::ColumnValueType;
using columnar::NumericalValue;

// The values of one document, as the column's type reads them back.
using Expected =
    std::vector<std::variant<std::int64_t, std::uint64_t, double, bool, std::string, columnar::Ipv6Addr>>;

// The reference table for one column, filled beside the writer and compared with the file at the
// end. For numeric columns `type` is provisional until all values are known, because it is their
// mix that decides the stored type.
struct OracleColumn {
  std::string name;
  ColumnValueType type;
  std::vector<Expected> docs;  // indexed by the final document id
};

enum class Shape { Full, Optional, Multivalued, Empty };

// One random stream feeds the document count, the shuffle, the shapes and the values, so a seed
// reproduces a whole run. Adding, removing or moving a draw changes every case that follows it.
// `num_docs` is filled in after construction because it is itself drawn from `rng`.
struct Generator {
  std::mt19937_64 rng;
  std::uint32_t num_docs;

  Shape shape() { return static_cast<Shape>(rng() % 4); }
  // How many values document d gets under `shape`.
  int count(Shape s) {
    switch (s) {
      case Shape::Full:
        return 1;
      // About one document in three stays without a value.
      case Shape::Optional:
        return rng() % 3 == 0 ? 0 : 1;
      // Zero to three values, so documents without a value occur among those with several.
      case Shape::Multivalued:
        return static_cast<int>(rng() % 4);
      case Shape::Empty:
        return 0;
    }
    return 0;
  }
};

// Numerical scenarios with the type they settle on.
NumericalValue numerical(std::mt19937_64& rng, int scenario) {
  switch (scenario) {
    // Small values recorded as u64 still fit a signed column, and I64 is what the file is expected
    // to hold.
    case 0:  // small non-negative u64: I64
      return NumericalValue::u64(rng() % 1000);
    // Signed values from -50000 to 49999 mixed with small u64 ones; both kinds must end up in one
    // I64 column.
    case 1:  // signed: I64
      return rng() % 2 ? NumericalValue::i64(static_cast<std::int64_t>(rng() % 100000) - 50000)
                       : NumericalValue::u64(rng() % 7);
    case 2:  // large u64: U64
      return NumericalValue::u64(rng() | (std::uint64_t{1} << 63));
    default:  // floats mixed with integers: F64
      return rng() % 3 ? NumericalValue::f64(static_cast<double>(rng() % 100000) / 7.0)
                       : NumericalValue::i64(-static_cast<std::int64_t>(rng() % 1000));
  }
}

// Records random columns, works out what each document should read back, then writes, reopens and
// compares. It returns void because the fatal gtest assertions inside need that; a failed one ends
// this run only, and the calling test goes on with its next seed.
void run_round_trip(std::uint64_t seed, std::uint32_t max_docs, bool reorder) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed << (reorder ? " reordered" : ""));
  Generator gen{std::mt19937_64(seed), 0};
  // The modulus is `max_docs + 1`, so the count ranges from 0 to `max_docs` inclusive.
  gen.num_docs = static_cast<std::uint32_t>(gen.rng() % (max_docs + 1));
  const std::uint32_t n = gen.num_docs;
  std::vector<std::uint32_t> old_to_new(n);
  std::iota(old_to_new.begin(), old_to_new.end(), 0u);
  if (reorder) std::shuffle(old_to_new.begin(), old_to_new.end(), gen.rng);
  // Values are recorded under the old id but expected under the new one. With `old_to_new` = {2,
  // 0, 1}, what is recorded for document 0 must be read back from document 2.
  auto final_doc = [&](std::uint32_t old) { return reorder ? old_to_new[old] : old; };

  columnar::ColumnarWriter writer;
  std::vector<OracleColumn> oracle;
  // U64 stands for all numeric columns here. I64 and F64 are not listed because the writer chooses
  // the numeric type from the recorded values.
  const ColumnValueType types[] = {ColumnValueType::U64,    ColumnValueType::Bool,
                                   ColumnValueType::Str,    ColumnValueType::Bytes,
                                   ColumnValueType::IpAddr, ColumnValueType::DateTime};
  int numeric_scenario = 0;
  for (const ColumnValueType type : types) {
    for (int variant = 0; variant < 2; ++variant) {
      const Shape shape = gen.shape();
      const int scenario = numeric_scenario++ % 4;
      // The type number and the variant make the name unique within the writer. Two columns
      // sharing a name would break the check below that each name yields exactly one handle.
      OracleColumn column{"c" + std::to_string(static_cast<int>(type)) + "_" + std::to_string(variant), type,
                          std::vector<Expected>(n)};
      // No value will ever create this column, so it is registered by hand. The numeric one is
      // registered as I64, the type the table also expects for it further down.
      if (shape == Shape::Empty)
        writer.record_column_type(column.name, type == ColumnValueType::U64 ? ColumnValueType::I64 : type,
                                  false);
      // Keeps the numbers with their original kind until the column's type is settled. It is
      // filled in step with `column.docs`, so entry i of a document means the same value in both.
      std::vector<std::vector<NumericalValue>> numbers(n);  // by final document
      for (std::uint32_t doc = 0; doc < n; ++doc) {
        const int k = gen.count(shape);
        for (int i = 0; i < k; ++i) {
          auto& expect = column.docs[final_doc(doc)];
          switch (type) {
            case ColumnValueType::U64: {
              const NumericalValue v = numerical(gen.rng, scenario);
              writer.record_numerical(doc, column.name, v);
              numbers[final_doc(doc)].push_back(v);
              expect.emplace_back(v.bits);  // converted to the settled type below
              break;
            }
            case ColumnValueType::Bool: {
              const bool v = gen.rng() % 2;
              writer.record_bool(doc, column.name, v);
              expect.emplace_back(v);
              break;
            }
            case ColumnValueType::Str:
            case ColumnValueType::Bytes: {
              // Half the values come from 20 terms, which gives many duplicates; the others are
              // runs of zero to four letters, so the empty string occurs as well.
              std::string v =
                  gen.rng() % 2 ? "term" + std::to_string(gen.rng() % 20) : std::string(gen.rng() % 5, 'z');
              if (type == ColumnValueType::Str) {
                ASSERT_TRUE(writer.record_str(doc, column.name, v).has_value());
              } else {
                // A trailing zero byte makes sure that byte values are stored by length and not
                // cut at a terminator. The empty run becomes a value of one zero byte.
                v.push_back('\0');
                ASSERT_TRUE(writer
                                .record_bytes(doc, column.name,
                                              {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()})
                                .has_value());
              }
              expect.emplace_back(v);
              break;
            }
            case ColumnValueType::IpAddr: {
              columnar::Ipv6Addr v{};
              // Most addresses differ only in the last byte, with four possible values, while
              // about a third also get a random first byte. The column thus mixes close neighbours
              // and duplicates with values very far apart.
              v[15] = static_cast<std::uint8_t>(gen.rng() % 4);
              if (gen.rng() % 3 == 0) v[0] = static_cast<std::uint8_t>(gen.rng());
              writer.record_ip(doc, column.name, v);
              expect.emplace_back(v);
              break;
            }
            // DateTime is the only type in `types` left for this branch. The timestamps lie on
            // both sides of zero, from -1000000 to 999999 nanoseconds.
            default: {
              const auto v = static_cast<std::int64_t>(gen.rng() % 2000000) - 1000000;
              writer.record_datetime(doc, column.name, v);
              expect.emplace_back(v);
              break;
            }
          }
        }
      }
      // This needs a second pass, since one late value can change the type of the whole column.
      if (type == ColumnValueType::U64) {
        // The settled type of the column, and each value as that type reads it back.
        columnar::CompatibleNumericalTypes fits;
        for (const auto& per_doc : numbers) {
          for (const auto& v : per_doc) fits.observe(v);
        }
        column.type = shape == Shape::Empty ? ColumnValueType::I64 : columnar::to_column_type(fits.resolve());
        for (std::uint32_t doc = 0; doc < n; ++doc) {
          for (std::size_t i = 0; i < column.docs[doc].size(); ++i) {
            const NumericalValue v = numbers[doc][i];
            auto& e = column.docs[doc][i];
            // The assignment also selects the variant alternative, and variants compare equal only
            // if their alternatives match. A 5 recorded as u64 in a column settled on I64 must
            // therefore be expected as a signed 5.
            switch (column.type) {
              case ColumnValueType::I64:
                e = v.as_i64();
                break;
              case ColumnValueType::U64:
                e = v.bits;
                break;
              default:
                e = v.type == columnar::NumericalType::F64   ? v.as_f64()
                    : v.type == columnar::NumericalType::I64 ? static_cast<double>(v.as_i64())
                                                             : static_cast<double>(v.bits);
            }
          }
        }
      }
      oracle.push_back(std::move(column));
    }
  }
  testing::FastFile file;
  // The order is passed only when reordering; otherwise the writer's path without a mapping is the
  // one under test.
  auto written =
      write_columnar_file(*file.directory, "seg.fast", writer, n,
                          reorder ? std::optional<std::span<const std::uint32_t>>(old_to_new) : std::nullopt);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto reader = open_columnar_file(*file.directory, "seg.fast");
  ASSERT_TRUE(reader.has_value());
  ASSERT_EQ(reader->num_docs(), n);
  for (const auto& column : oracle) {
    SCOPED_TRACE(column.name);
    const auto handles = reader->read_columns(column.name);
    // Each name was used with one kind of value, and mixed numbers share a column, so one handle
    // is expected.
    ASSERT_EQ(handles->size(), 1u);
    ASSERT_EQ(handles->at(0).type, column.type);
    auto opened = columnar::open_dynamic_column(handles->at(0));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    for (std::uint32_t doc = 0; doc < n; ++doc) {
      Expected got;
      std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_base_of_v<columnar::BytesColumn, C>) {
              auto terms = c.terms_for_doc(doc);  // kept alive for the loop
              for (auto& term : *terms) got.emplace_back(std::move(term));
            } else {
              // The rows form a half-open range, empty for a document without a value, in which
              // case `got` stays empty too.
              const auto rows = c.row_range(doc);
              for (std::uint32_t r = rows.start; r < rows.end; ++r) {
                const auto v = c.values->get_val(r);
                // Date columns yield `DateTime`, which is not an alternative of `Expected`, so the
                // nanoseconds are compared instead.
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, DateTime>) {
                  got.emplace_back(v.timestamp_nanos);
                } else {
                  got.emplace_back(v);
                }
              }
            }
          },
          *opened);
      // Comparing whole vectors checks the number of values and their order within the document as
      // well as the values.
      ASSERT_EQ(got, column.docs[doc]) << "document " << doc;
    }
  }
}

// Both runs of a seed have the same document count, but the shuffle draws from the same stream, so
// their columns differ.
TEST(ColumnarRoundTrip, RandomColumns) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    run_round_trip(seed, 600, false);
    run_round_trip(seed, 600, true);
  }
}

TEST(ColumnarRoundTrip, LargeSegments) {
  // Seed 100 runs in the original order and seed 101 reordered. 140000 is an upper bound; the
  // actual count is drawn from the seed.
  for (std::uint64_t seed = 100; seed <= 101; ++seed) run_round_trip(seed, 140000, seed % 2 == 1);
}

}  // namespace
}  // namespace textrix::fastfield
