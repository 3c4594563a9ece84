/*
 * Checks the columnar merge mainly by comparison: random documents are written to source files,
 * merged, and the result must equal, byte for byte, a file written directly from the surviving
 * documents. The sources and the expected file both go through record, so the only difference
 * between them is the path through merge_columnar. Smaller hand-written cases then pin what such a
 * comparison doesn't spell out: dictionary joins, vanishing columns, the choice of numerical type,
 * required columns and ordinal ranks.
 */
#include "textrix/columnar/merge/columnar_merge.hpp"

#include <random>
#include <variant>

#include <gtest/gtest.h>

#include "textrix/columnar/merge/dictionary_merge.hpp"
#include "textrix/columnar/writer/tests/writer_test_util.hpp"
#include "textrix/common/bit_set.hpp"

namespace textrix::columnar {
namespace {

using testing::open_bytes;
using testing::open_column;
using testing::serialize_to_bytes;

// A document of the test sources: a value or values of every column kind. "j\x01a" and
// "j\x01b\x01c" are the columns a JSON field's paths give; "j\x01a" holds numbers, text and
// flags in different documents, as a JSON path may.
struct Doc {
  std::optional<std::int64_t> number;  // I64
  std::vector<std::string> words;      // Str, multivalued
  std::optional<bool> flag;            // Bool
  std::optional<std::int64_t> mixed;   // I64 here, U64 in other sources: the group's type is settled
  std::optional<std::uint64_t> mixed_big;
  std::optional<double> real;                     // F64
  std::optional<std::int64_t> date;               // DateTime
  std::vector<Ipv6Addr> ips;                      // IpAddr, multivalued
  std::optional<std::vector<std::uint8_t>> blob;  // Bytes
  // One document holds one of the three types, but all are recorded under the same column name, so
  // a source can have several columns of that name with different types.
  std::optional<std::variant<std::int64_t, std::string, bool>> json_a;
  std::optional<double> json_bc;
};

Doc doc_of(std::optional<std::int64_t> number, std::vector<std::string> words,
           std::optional<bool> flag = {}) {
  Doc d;
  d.number = number;
  d.words = std::move(words);
  d.flag = flag;
  return d;
}

// A field without a value records nothing, which is how rows without values arise. The function
// returns void because the ASSERT macros need that; a failing one leaves record, not the test that
// called it.
void record(ColumnarWriter& writer, std::uint32_t doc, const Doc& d) {
  if (d.number) writer.record_numerical(doc, "n", NumericalValue::i64(*d.number));
  for (const auto& w : d.words) ASSERT_TRUE(writer.record_str(doc, "s", w).has_value());
  if (d.flag) writer.record_bool(doc, "b", *d.flag);
  if (d.mixed) writer.record_numerical(doc, "m", NumericalValue::i64(*d.mixed));
  // Goes to the same column as `mixed`. random_source sets at most one of the two in a document.
  if (d.mixed_big) writer.record_numerical(doc, "m", NumericalValue::u64(*d.mixed_big));
  if (d.real) writer.record_numerical(doc, "f", NumericalValue::f64(*d.real));
  if (d.date) writer.record_datetime(doc, "d", *d.date);
  for (const auto& ip : d.ips) writer.record_ip(doc, "ip", ip);
  if (d.blob) {
    ASSERT_TRUE(writer.record_bytes(doc, "by", *d.blob).has_value());
  }
  if (d.json_a) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::int64_t>) {
            // The literal is split because a hex escape takes in all hex digits that follow:
            // written in one piece, "\x01a" would be the single character 0x1A instead of 0x01 and
            // then 'a'.
            writer.record_numerical(doc,
                                    "j\x01"
                                    "a",
                                    NumericalValue::i64(v));
          } else if constexpr (std::is_same_v<V, std::string>) {
            ASSERT_TRUE(writer
                            .record_str(doc,
                                        "j\x01"
                                        "a",
                                        v)
                            .has_value());
          } else {
            writer.record_bool(doc,
                               "j\x01"
                               "a",
                               v);
          }
        },
        *d.json_a);
  }
  if (d.json_bc)
    writer.record_numerical(doc,
                            "j\x01"
                            "b\x01"
                            "c",
                            NumericalValue::f64(*d.json_bc));
}

// A document's position in `docs` is its row number. The count is passed on its own so that
// trailing documents without any value still count as rows.
std::vector<std::uint8_t> file_of(const std::vector<Doc>& docs) {
  ColumnarWriter writer;
  for (std::uint32_t i = 0; i < docs.size(); ++i) record(writer, i, docs[i]);
  return serialize_to_bytes(writer, static_cast<std::uint32_t>(docs.size()));
}

// A failed merge is reported but does not stop the caller, which then gets whatever bytes reached
// the sink.
std::vector<std::uint8_t> merge_bytes(const std::vector<ColumnarReader>& sources, const MergeOrder& order,
                                      std::vector<RequiredColumn> required = {}) {
  VecSink sink;
  auto merged = merge_columnar(sources, required, order, sink);
  EXPECT_TRUE(merged.has_value()) << (merged ? "" : merged.error().display());
  return std::move(sink.bytes());
}

// Documents of one source. `density` (0 to 100) is how often a column has a value; a source's
// "m" values are either all negative or all not, and its "m" U64 values all above 2^63, so that
// dropping some of them never changes which type the survivors need.
std::vector<Doc> random_source(std::mt19937& rng, std::uint32_t size, std::uint32_t density) {
  const char* vocabulary[] = {"apple", "banana", "pear", "plum", "fig", "kiwi", "lime"};
  const bool negative_mixed = rng() % 2 == 0;
  const bool big_mixed = rng() % 3 == 0;
  // Each call draws anew, so the fields of a document are present or absent independently. Density
  // 0 never gives a value and 100 always does.
  auto some = [&] { return rng() % 100 < density; };
  std::vector<Doc> docs(size);
  for (Doc& d : docs) {
    if (some()) d.number = static_cast<std::int64_t>(rng() % 200) - 50;
    // Draws up to two words, each of which can still be dropped, so documents with no word, one
    // word, two words or the same word twice all occur.
    for (std::uint32_t k = rng() % 3; k > 0; --k)
      if (some()) d.words.push_back(vocabulary[rng() % 7]);
    if (some()) d.flag = rng() % 2 == 0;
    if (some()) {
      if (big_mixed) {
        // 2^63 is one more than the largest signed 64-bit value, so these numbers cannot be held
        // as I64.
        d.mixed_big = (std::uint64_t{1} << 63) + rng() % 1000;
      } else {
        d.mixed = negative_mixed ? -1 - static_cast<std::int64_t>(rng() % 9) : rng() % 9;
      }
    }
    if (some()) d.real = static_cast<double>(rng() % 1000) / 8.0 - 20.0;
    // All dates are multiples of 1'000'000'000, so the values of the column share a large common
    // divisor.
    if (some()) d.date = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(rng() % 5000) * 1'000'000'000;
    for (std::uint32_t k = rng() % 3; k > 0; --k) {
      if (!some()) continue;
      Ipv6Addr ip{};
      ip[10] = ip[11] = 0xFF;  // IPv4-mapped: 192.168.x.y
      ip[12] = 192;
      ip[13] = 168;
      ip[14] = static_cast<std::uint8_t>(rng() % 4);
      ip[15] = static_cast<std::uint8_t>(rng() % 256);
      d.ips.push_back(ip);
    }
    // Only the first byte varies, over five values, so documents share terms, and the zero in the
    // middle checks that a term isn't cut short at a zero byte.
    if (some()) d.blob = std::vector<std::uint8_t>{static_cast<std::uint8_t>(rng() % 5), 0, 7};
    if (some()) {
      switch (rng() % 3) {
        case 0:
          d.json_a = static_cast<std::int64_t>(rng() % 50);
          break;
        case 1:
          d.json_a = std::string(vocabulary[rng() % 7]);
          break;
        default:
          d.json_a = rng() % 2 == 0;
      }
    }
    if (some()) d.json_bc = static_cast<double>(rng() % 100) / 4.0;
  }
  return docs;
}

// Only Stacked uses a StackedOrder. StackedWithDeletes is a ShuffledOrder whose rows are left in
// source order, and SortedNoDeletes is one with null alive sets.
enum class OrderKind { Stacked, SortedNoDeletes, StackedWithDeletes, ShuffledWithDeletes };

// Random sources, deletes and orders: the merged file is byte for byte the file written from
// scratch for the surviving documents in their new order, for every column kind.
void check_merge_equals_fresh_file(std::uint32_t seed, OrderKind kind, std::uint32_t max_docs,
                                   std::uint32_t density) {
  // Sources, deletes and shuffling all draw from this one generator, so the seed in a failure
  // message reproduces the run. Adding or removing a draw changes everything drawn after it.
  std::mt19937 rng(seed);
  std::vector<std::vector<Doc>> sources(1 + rng() % 3);
  // The size can be 0, so sources without documents are part of the test.
  for (auto& docs : sources) docs = random_source(rng, rng() % (max_docs + 1), density);
  std::vector<ColumnarReader> readers;
  for (const auto& docs : sources) readers.push_back(open_bytes(file_of(docs)));
  const bool deletes = kind == OrderKind::StackedWithDeletes || kind == OrderKind::ShuffledWithDeletes;
  // Sized once and not grown afterwards: the order built below keeps pointers to these elements,
  // which a reallocation would leave dangling.
  std::vector<std::optional<AliveBitSet>> alive(sources.size());
  std::vector<RowAddr> rows;
  for (std::uint32_t s = 0; s < sources.size(); ++s) {
    const auto size = static_cast<std::uint32_t>(sources[s].size());
    BitSet bits = BitSet::full_up_to(size);
    for (std::uint32_t d = 0; d < size; ++d) {
      // A deleted document loses its bit and is also left out of `rows`, which keeps the two in
      // agreement. About one document in three goes.
      if (deletes && rng() % 3 == 0) {
        bits.remove(d);
      } else {
        rows.push_back({s, d});
      }
    }
    if (deletes) alive[s] = AliveBitSet::from_bit_set(bits);
  }
  if (kind == OrderKind::SortedNoDeletes || kind == OrderKind::ShuffledWithDeletes)
    std::shuffle(rows.begin(), rows.end(), rng);
  MergeOrder order;
  if (kind == OrderKind::Stacked) {
    order = stacked_order(readers);
  } else {
    // The order only views `rows`, so the shuffle has to come before this and the vector must stay
    // unchanged until the merge is done.
    ShuffledOrder shuffled{rows, {}};
    for (const auto& a : alive) shuffled.alive_bitsets.push_back(a ? &*a : nullptr);
    order = std::move(shuffled);
  }
  ColumnarWriter fresh;
  // Writes each surviving document under its new row number `i`, taking it from the original
  // documents and not from the source files.
  for (std::uint32_t i = 0; i < rows.size(); ++i)
    record(fresh, i, sources[rows[i].segment_ord][rows[i].row_id]);
  const auto expected = serialize_to_bytes(fresh, static_cast<std::uint32_t>(rows.size()));
  const auto merged = merge_bytes(readers, order);
  // The size is checked first to stop early. The contents are compared inside EXPECT_TRUE so that
  // a failure prints the seed and order, not two whole files.
  ASSERT_EQ(merged.size(), expected.size()) << "seed " << seed << " order " << static_cast<int>(kind);
  EXPECT_TRUE(merged == expected) << "seed " << seed << " order " << static_cast<int>(kind);
}

TEST(ColumnarMerge, EqualsAFreshFileOfTheSurvivingRowsInTheirNewOrder) {
  for (OrderKind kind : {OrderKind::Stacked, OrderKind::SortedNoDeletes, OrderKind::StackedWithDeletes,
                         OrderKind::ShuffledWithDeletes}) {
    // Sources of at most 8 documents make empty sources, absent columns and fully deleted sources
    // likely, while 30 seeds per order stay quick.
    for (std::uint32_t seed = 1; seed <= 30; ++seed) check_merge_equals_fresh_file(seed, kind, 8, 60);
  }
}

// Sources large enough for dense optional-index blocks, several 65,536-document blocks and column
// bytes that leave the merge in many drains.
TEST(ColumnarMerge, LargeSourcesEqualAFreshFile) {
  check_merge_equals_fresh_file(7, OrderKind::StackedWithDeletes, 90'000, 50);
  check_merge_equals_fresh_file(8, OrderKind::ShuffledWithDeletes, 90'000, 95);
  check_merge_equals_fresh_file(9, OrderKind::Stacked, 90'000, 5);
}

TEST(ColumnarMerge, StackedKeepsEveryRowAndJoinsTheDictionaries) {
  const std::vector<Doc> a = {doc_of(1, {"apple"}), doc_of(2, {"pear"})};
  const std::vector<Doc> b = {doc_of({}, {"banana", "pear"}), doc_of(3, {}, true)};
  std::vector<ColumnarReader> readers = {open_bytes(file_of(a)), open_bytes(file_of(b))};
  // Rows 0 and 1 come from `a`, rows 2 and 3 from `b`. "pear" is in both dictionaries but counts
  // once, which leaves three terms: apple, banana, pear.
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
  // The flag was on row 1 of the second source; the first source's 2 rows shift it to 3.
  EXPECT_EQ(b_col.first(3), true);
}

TEST(ColumnarMerge, TermsAndColumnsUsedOnlyByDeletedRowsDisappear) {
  const std::vector<Doc> a = {doc_of(1, {"apple"}), doc_of(2, {"banana"}, true)};
  std::vector<ColumnarReader> readers = {open_bytes(file_of(a))};
  BitSet bits = BitSet::full_up_to(2);
  // Document 1 is the only user of "banana" and of column "b", so removing it must take the term
  // out of the dictionary and the whole column out of the file.
  bits.remove(1);
  const AliveBitSet alive = AliveBitSet::from_bit_set(bits);
  const std::vector<RowAddr> rows = {{0, 0}};
  const ColumnarReader merged = open_bytes(merge_bytes(readers, ShuffledOrder{rows, {&alive}}));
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
  // The largest signed value. The case that uses it expects U64 although the number itself would
  // still fit in I64, which pins the bound as exclusive.
  const std::uint64_t i64_max = 0x7FFF'FFFF'FFFF'FFFFULL;
  // Without a required type, I64 is expected when all values lie below that bound, U64 when none
  // is negative, and F64 when neither holds, as with -5 beside ~0, or when a source is already
  // F64. A required type is refused if one value doesn't fit it, such as -1 for U64.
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
      // Integer columns get their type declared from the first value, so each list has to be
      // non-empty and hold values of one type.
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
    // Only the start of the message is compared, which leaves the type names after it free to vary
    // with the case.
    if (!c.expected) {
      ASSERT_FALSE(merged.has_value());
      EXPECT_EQ(merged.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_TRUE(merged.error().message().starts_with("column `x`: Cannot coerce column of type `"))
          << merged.error().message();
      continue;
    }
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    auto handles = open_bytes(std::move(sink.bytes())).read_columns("x");
    // Sources of different numerical types must end up in one merged column, not in one column per
    // type.
    ASSERT_EQ(handles->size(), 1u);
    EXPECT_EQ(handles->front().type, *c.expected);
  }
}

TEST(ColumnarMerge, RequiredColumns) {
  // With no sources there are no rows, yet the required column must still be present in the file.
  std::vector<ColumnarReader> none;
  const ColumnarReader empty =
      open_bytes(merge_bytes(none, stacked_order(none), {{"z", ColumnValueType::DateTime}}));
  EXPECT_EQ(empty.num_docs(), 0u);
  EXPECT_EQ(empty.read_columns("z")->size(), 1u);

  VecSink sink;
  // Both entries name "x" with different numerical types, and a merged file can give the column
  // only one, so the merge is refused even without sources.
  const std::vector<RequiredColumn> conflicting = {{"x", ColumnValueType::I64}, {"x", ColumnValueType::U64}};
  auto refused = merge_columnar(none, conflicting, stacked_order(none), sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Required column conflicts with another required column of the same type category.");
}

// The ranks a sorted merge compares documents of different segments by.
TEST(ColumnarMerge, OrdinalRemapRanksTermsAcrossDictionaries) {
  auto str_column = [](std::vector<std::string> terms) {
    ColumnarWriter writer;
    for (std::uint32_t d = 0; d < terms.size(); ++d)
      EXPECT_TRUE(writer.record_str(d, "t", terms[d]).has_value());
    const ColumnarReader reader =
        open_bytes(serialize_to_bytes(writer, static_cast<std::uint32_t>(terms.size())));
    // The column is used after its reader has gone out of scope, so the test relies on a column
    // staying readable without it.
    return std::get<StrColumn>(open_column(reader, "t", ColumnValueType::Str));
  };
  // The terms are recorded out of order, but source ordinals follow the sorted dictionaries: b, d
  // and a, d, e. The union a, b, d, e gets ranks 0 to 3, so "d" maps to 2 from both sources.
  const StrColumn first = str_column({"d", "b"}), second = str_column({"e", "a", "d"});
  const std::vector<const BytesColumn*> columns = {&first, nullptr, &second};
  auto remap = build_ordinal_remap(columns);
  ASSERT_TRUE(remap.has_value());
  // The null column still takes a place, so that `per_source` can be indexed by source number.
  ASSERT_EQ(remap->per_source.size(), 3u);
  EXPECT_EQ(remap->per_source[0], (std::vector<std::uint64_t>{1, 2}));  // b, d
  EXPECT_TRUE(remap->per_source[1].empty());
  EXPECT_EQ(remap->per_source[2], (std::vector<std::uint64_t>{0, 2, 3}));  // a, d, e
}

}  // namespace
}  // namespace textrix::columnar
