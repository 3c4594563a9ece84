/*
 * Compiles a range over one field into a weight, and runs the variants that read a fast column.
 * `RangeQuery::weight` picks the variant from the field's type and options; an indexed field that
 * no column variant takes goes to a walk of the term dictionary. The column weights hold their
 * bounds unresolved against any segment, and `scorer` opens the column of the segment at hand,
 * giving an empty scorer when it has none. Except for IP addresses, which compare as 128-bit
 * numbers, bounds end up as u64 values or term ordinals in `scan_column`, which makes both ends
 * inclusive and picks the cheapest scorer.
 */
#include "textrix/src/query/range_query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "textrix/columnar/reader/column.hpp"
#include "textrix/common/bit_set.hpp"
#include "textrix/common/debug_text.hpp"
#include "textrix/src/query/all_query.hpp"
#include "textrix/src/query/automaton_weight.hpp"
#include "textrix/src/query/bitset_doc_set.hpp"
#include "textrix/src/query/column_doc_sets.hpp"
#include "textrix/src/segment/segment_reader.hpp"
#include "textrix/sstable/sstable_dictionary.hpp"

namespace textrix {
namespace {

using columnar::ColumnValueType;

std::string bound_debug(const Bound<Term>& bound) {
  switch (bound.kind) {
    case Bound<Term>::Kind::Included:
      return "Included(" + display_term(bound.value) + ")";
    case Bound<Term>::Kind::Excluded:
      return "Excluded(" + display_term(bound.value) + ")";
    case Bound<Term>::Kind::Unbounded:
      break;
  }
  return "Unbounded";
}

// The value bytes are taken before the kind is looked at, so the term inside an unbounded bound
// must allow the call too; its bytes are then ignored.
fst::KeyBound key_bound(const Bound<Term>& bound) {
  const auto key = bound.value.value_bytes();
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  switch (bound.kind) {
    case Bound<Term>::Kind::Included:
      return fst::KeyBound::included(bytes);
    case Bound<Term>::Kind::Excluded:
      return fst::KeyBound::excluded(bytes);
    case Bound<Term>::Kind::Unbounded:
      break;
  }
  return fst::KeyBound::unbounded();
}

// The column value of a bound term: the 8 value bytes, big-endian, which is the order-preserving
// u64 image numbers, dates and booleans are stored under.
TextrixResult<std::uint64_t> column_value(const Term& term) {
  const auto bytes = term.bytes();
  // One type byte followed by eight value bytes. Booleans are decoded here: seven zero bytes and a
  // final 1 give the value 1. Other terms go through `term_as_fast_value`, whose error is passed
  // on.
  if (bytes.size() == 9 && bytes[0] == static_cast<std::uint8_t>(TermType::Bool)) {
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < 9; ++i) v = (v << 8) | bytes[i];
    return v;
  }
  return term_as_fast_value(term);
}

// A bound on term ordinals as a bound on the ordinal column's values.
Bound<std::uint64_t> ordinal_bound(const OrdinalBound& b) {
  // The ordinal is copied for an unbounded side as well, which does no harm: `scan_column` reads a
  // value after matching Included or Excluded, and otherwise keeps the column's own limit.
  Bound<std::uint64_t> out;
  out.kind = b.kind == fst::KeyBound::Kind::kIncluded   ? Bound<std::uint64_t>::Kind::Included
             : b.kind == fst::KeyBound::Kind::kExcluded ? Bound<std::uint64_t>::Kind::Excluded
                                                        : Bound<std::uint64_t>::Kind::Unbounded;
  out.value = b.ord;
  return out;
}

// Every document with a value of `column` in the bounds, which are first narrowed to the column's
// least and largest values: a range outside them answers without reading a row.
ScorerPtr scan_column(const columnar::Column<std::uint64_t>& column, const Bound<std::uint64_t>& lower,
                      const Bound<std::uint64_t>& upper, const SegmentReader& reader, Score boost) {
  // An unbounded side keeps the column's own limit. With values 10 to 50, Excluded(9) and
  // Included(80) give start 10 and end 80: the start is raised to the minimum, while the end may
  // stay above the maximum, which the tests below allow for.
  const std::uint64_t min = column.values->min_value(), max = column.values->max_value();
  std::uint64_t start = min, end = max;
  using Kind = Bound<std::uint64_t>::Kind;
  if (lower.kind == Kind::Included) start = std::max(lower.value, min);
  if (lower.kind == Kind::Excluded) {
    // Nothing lies above the largest u64, and adding 1 would wrap to 0 and turn an empty range
    // into one that starts at the column's minimum.
    if (lower.value == std::numeric_limits<std::uint64_t>::max()) return std::make_unique<EmptyScorer>();
    start = std::max(lower.value + 1, min);
  }
  if (upper.kind == Kind::Included) end = upper.value;
  if (upper.kind == Kind::Excluded) {
    // The mirror case: nothing lies below 0, and subtracting 1 would wrap to the largest u64 and
    // lift the upper limit altogether.
    if (upper.value == 0) return std::make_unique<EmptyScorer>();
    end = upper.value - 1;
  }
  // Also catches crossed bounds: Included(30) with Included(20) leaves start above end and matches
  // nothing, rather than being an error.
  if (start > end || start > max || end < min) return std::make_unique<EmptyScorer>();
  // A column with a value for every document, all inside the range: every document matches,
  // known without reading a row.
  if (start <= min && end >= max && column.index.cardinality() == columnar::Cardinality::Full) {
    // Full cardinality means one value per document, so the number of values is the number of
    // documents. With optional or multiple values the two differ, and a document without a value
    // must not match, so those columns are scanned.
    auto all = std::make_unique<AllScorer>(column.values->num_vals());
    if (boost == 1.0f) return all;
    return std::make_unique<BoostScorer>(std::move(all), boost);
  }
  // Both ends are inclusive by now; an excluded bound has already been moved by one.
  return std::make_unique<ConstantScorer<RangeDocSet<std::uint64_t>>>(
      RangeDocSet<std::uint64_t>(column, start, end), boost);
}

// Text and bytes fields from their fast column: the key bounds become bounds on the column's
// term ordinals (its dictionary is sorted), then the ordinal column is scanned.
class FastTermRangeWeight final : public Weight {
 public:
  FastTermRangeWeight(std::string column, fst::KeyBound lower, fst::KeyBound upper, bool text)
      : column_(std::move(column)), lower_(std::move(lower)), upper_(std::move(upper)), text_(text) {}

  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override {
    // Filled from either kind of column, so that the ordinal lookup below is written once for text
    // and bytes.
    std::optional<columnar::BytesColumn> column;
    if (text_) {
      auto found = reader.fast_fields().str(column_);
      if (!found) return std::unexpected(found.error());
      if (*found) column = std::move(**found);
    } else {
      auto found = reader.fast_fields().bytes(column_);
      if (!found) return std::unexpected(found.error());
      column = std::move(*found);
    }
    // A segment without this column has no document in the range; that is an empty result, not an
    // error.
    if (!column) return ScorerPtr(std::make_unique<EmptyScorer>());
    // Ordinals number the terms of one segment's dictionary, so the key bounds are translated anew
    // for each reader and the result must not be kept for another segment.
    auto ords = column->dictionary().terms.bounds_to_ordinals(lower_, upper_);
    if (!ords) return std::unexpected(TextrixError::io(ords.error()));
    return scan_column(column->ords(), ordinal_bound(ords->first), ordinal_bound(ords->second), reader,
                       boost);
  }

  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    return explain_constant(*this, reader, doc, "Const");
  }

 private:
  std::string column_;
  fst::KeyBound lower_, upper_;
  // Selects the column accessor: true opens the field as a string column, false as a bytes column.
  bool text_;
};

// IP address fields that are fast but not indexed, from their column: addresses compare as
// their 16 bytes (IPv4 stored in the mapped form), so byte-wise order is address order.
class FastIpRangeWeight final : public Weight {
 public:
  FastIpRangeWeight(std::string column, Bound<Ipv6Octets> lower, Bound<Ipv6Octets> upper)
      : column_(std::move(column)), lower_(lower), upper_(upper) {}

  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override {
    auto found = reader.fast_fields().ip_addr(column_);
    if (!found) return std::unexpected(found.error());
    if (!*found) return ScorerPtr(std::make_unique<EmptyScorer>());
    const auto& column = **found;
    // Addresses compare as 128-bit big-endian numbers, which is the order of their 16 bytes.
    using Kind = Bound<Ipv6Octets>::Kind;
    using columnar::u128;
    const u128 lowest = 0, highest = ~u128{0};
    // The column's least and greatest address stand in for a side without a bound. A bound that is
    // set replaces them outright and is not narrowed to the column, unlike in `scan_column`.
    u128 start = columnar::Ipv6Mapping::to_stored(column.values->min_value());
    u128 end = columnar::Ipv6Mapping::to_stored(column.values->max_value());
    if (lower_.kind != Kind::Unbounded) {
      start = columnar::Ipv6Mapping::to_stored(lower_.value);
      if (lower_.kind == Kind::Excluded) {
        // Incrementing the highest address would wrap to zero and make the range match from the
        // bottom, so this case ends here.
        if (start == highest) return ScorerPtr(std::make_unique<EmptyScorer>());
        ++start;
      }
    }
    if (upper_.kind != Kind::Unbounded) {
      end = columnar::Ipv6Mapping::to_stored(upper_.value);
      if (upper_.kind == Kind::Excluded) {
        // Likewise, decrementing zero would wrap to the highest address.
        if (end == lowest) return ScorerPtr(std::make_unique<EmptyScorer>());
        --end;
      }
    }
    // Besides crossed bounds, this catches a one-sided range beyond the column: with stored values
    // 5 to 9 and a lower bound of 20, start is 20 and end stays 9.
    if (start > end) return ScorerPtr(std::make_unique<EmptyScorer>());
    using IpRange = RangeDocSet<columnar::Ipv6Addr>;
    // The arithmetic needed plain 128-bit numbers, while the doc set takes addresses, so both ends
    // are mapped back; they are inclusive.
    return ScorerPtr(std::make_unique<ConstantScorer<IpRange>>(
        IpRange(column, columnar::Ipv6Mapping::from_stored(start), columnar::Ipv6Mapping::from_stored(end)),
        boost));
  }

  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    return explain_constant(*this, reader, doc, "Const");
  }

 private:
  std::string column_;
  Bound<Ipv6Octets> lower_, upper_;
};

// The value code and the value bytes of a JSON term (after its path's 0x00).
std::pair<std::uint8_t, std::span<const std::uint8_t>> json_value(const Term& term) {
  // The first zero byte ends the path, so zeros inside a big-endian value do no harm. For the path
  // `a` and the string `x`, the bytes a, 0x00, s, x give the code 's' and the value `x`. The
  // returned span points into the term, which must outlive it.
  const auto v = term.value_bytes();
  const auto end = std::find(v.begin(), v.end(), std::uint8_t{0});
  // Without a zero byte, or with nothing after it, there is no code to read. The code 0 matches no
  // value type, and `RangeQuery::weight` refuses it.
  if (end == v.end() || end + 1 == v.end()) return {0, {}};
  const auto at = static_cast<std::size_t>(end - v.begin()) + 1;
  return {v[at], v.subspan(at + 1)};
}

// Takes at most eight bytes and does not pad shorter input: 0x01, 0x02 gives 258, and an empty
// span gives 0.
std::uint64_t be64(std::span<const std::uint8_t> bytes) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) out = (out << 8) | bytes[i];
  return out;
}

// A bound of a JSON number translated into the u64 form of the column's numeric type; nullopt
// when the bound excludes every value of that type. A JSON number is stored under one numeric
// type per column, so a bound of another type is moved to the nearest value of the column's type.
std::optional<Bound<std::uint64_t>> json_number_bound(const Bound<Term>& bound, ColumnValueType column,
                                                      bool lower) {
  using Kind = Bound<std::uint64_t>::Kind;
  Bound<std::uint64_t> out;
  // A default-constructed bound stands for no limit, here and in `open` below.
  if (bound.kind == Bound<Term>::Kind::Unbounded) return out;
  out.kind = bound.kind == Bound<Term>::Kind::Included ? Kind::Included : Kind::Excluded;
  const auto [code, bytes] = json_value(bound.value);
  const std::uint64_t raw = be64(bytes);
  // Keeps the kind already in `out`, so a caller that needs another kind must change it before
  // calling.
  auto set = [&](std::uint64_t v) {
    out.value = v;
    return out;
  };
  // For a bound that lies outside the column type on the side where it cuts nothing off: the limit
  // is dropped.
  auto open = []() { return Bound<std::uint64_t>{}; };
  if (code == 'i') {
    const std::int64_t v = u64_image_to_i64(raw);
    // `raw` is already the order-preserving image that an I64 column stores; the decoded `v`
    // serves the other column types.
    if (column == ColumnValueType::I64) return set(raw);
    if (column == ColumnValueType::F64) return set(f64_to_u64_image(static_cast<double>(v)));
    if (v >= 0) return set(static_cast<std::uint64_t>(v));
    // A negative bound on an unsigned column: "at least -5" holds for every value, so the limit is
    // dropped, while "at most -5" holds for none.
    if (lower) return open();
    return std::nullopt;  // an upper bound below 0 on an unsigned column
  }
  if (code == 'u') {
    if (column == ColumnValueType::U64) return set(raw);
    if (column == ColumnValueType::F64) return set(f64_to_u64_image(static_cast<double>(raw)));
    // Above the largest i64, for example 2^63: no value of a signed column reaches it as a lower
    // bound, and all stay below it as an upper bound.
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (lower) return std::nullopt;
      return open();
    }
    // Signed columns hold images rather than the plain two's complement bits, so the number has to
    // be mapped and not just cast.
    return set(i64_to_u64_image(static_cast<std::int64_t>(raw)));
  }
  // code 'f'
  const double v = u64_image_to_f64(raw);
  if (column == ColumnValueType::F64) return set(raw);
  const bool is_signed = column == ColumnValueType::I64;
  // The upper limits are 2^63 and 2^64, one past the largest integers, because a double cannot
  // hold 2^63 - 1 or 2^64 - 1 exactly. A bound equal to such a limit passes the range tests and is
  // clamped in `convert`.
  const double least = is_signed ? -9223372036854775808.0 : 0.0;
  const double largest = is_signed ? 9223372036854775808.0 : 18446744073709551616.0;
  // The clamps come before the casts because converting a double outside the integer type's range
  // is undefined behaviour. The literal 9223372036854775807.0 rounds to 2^63, so the comparison
  // catches exactly the doubles that do not fit.
  auto convert = [&](double x) -> std::uint64_t {
    if (is_signed) {
      if (x >= 9223372036854775807.0) return i64_to_u64_image(std::numeric_limits<std::int64_t>::max());
      if (x <= -9223372036854775808.0) return i64_to_u64_image(std::numeric_limits<std::int64_t>::min());
      return i64_to_u64_image(static_cast<std::int64_t>(x));
    }
    if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return x <= 0 ? 0 : static_cast<std::uint64_t>(x);
  };
  // NaN has no place among integers, so the range is empty. The test has to come first: each
  // comparison below is false for NaN, which would then reach an undefined cast.
  if (std::isnan(v)) return std::nullopt;
  // Same reasoning as for a negative integer: on an unsigned column a lower bound of -3.5 limits
  // nothing and an upper bound of -3.5 excludes everything.
  if (v < least) {
    if (lower) return open();
    return std::nullopt;
  }
  if (v > largest) {
    if (lower) return std::nullopt;
    // An excluded bound is made inclusive here, since the column's largest value lies below the
    // original bound and would otherwise be dropped.
    out.kind = Kind::Included;
    return set(is_signed ? i64_to_u64_image(std::numeric_limits<std::int64_t>::max())
                         : std::numeric_limits<std::uint64_t>::max());
  }
  // A whole number exists in the column's type, so the bound keeps its kind: Excluded(3.0) becomes
  // Excluded(3).
  if (std::floor(v) == v) return set(convert(v));
  // A fraction cannot equal an integer, so included and excluded mean the same and the bound moves
  // inwards: a lower 2.5 becomes Included(3), an upper 2.5 becomes Included(2).
  out.kind = Kind::Included;
  return set(convert(lower ? std::ceil(v) : std::floor(v)));
}

// A range inside a JSON field, from the fast column of the path: strings by term ordinal, dates
// and numbers by value (numbers translated into the column's numeric type).
class FastJsonRangeWeight final : public Weight {
 public:
  FastJsonRangeWeight(std::string column, std::uint8_t code, Bound<Term> lower, Bound<Term> upper)
      : column_(std::move(column)), code_(code), lower_(std::move(lower)), upper_(std::move(upper)) {}

  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override {
    const auto& fast = reader.fast_fields();
    if (code_ == 's') {
      auto found = fast.str(column_);
      if (!found) return std::unexpected(found.error());
      if (!*found) return ScorerPtr(std::make_unique<EmptyScorer>());
      // The path and the type code are cut off because the column belongs to a single path and its
      // dictionary is searched by the bare string.
      auto key = [](const Bound<Term>& b) {
        const auto [code, bytes] = json_value(b.value);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (b.kind == Bound<Term>::Kind::Included) return fst::KeyBound::included(text);
        if (b.kind == Bound<Term>::Kind::Excluded) return fst::KeyBound::excluded(text);
        return fst::KeyBound::unbounded();
      };
      auto ords = (*found)->dictionary().terms.bounds_to_ordinals(key(lower_), key(upper_));
      if (!ords) return std::unexpected(TextrixError::io(ords.error()));
      return scan_column((*found)->ords(), ordinal_bound(ords->first), ordinal_bound(ords->second), reader,
                         boost);
    }
    if (code_ == 'd') {
      static constexpr ColumnValueType kDate[] = {ColumnValueType::DateTime};
      auto found = fast.u64_lenient(column_, std::span<const ColumnValueType>(kDate));
      if (!found) return std::unexpected(found.error());
      if (!*found) return ScorerPtr(std::make_unique<EmptyScorer>());
      // Dates have one column type, so their eight bytes are used as they are, without the
      // translation that numbers need.
      auto plain = [](const Bound<Term>& b) {
        Bound<std::uint64_t> out;
        // Both are instances of the same `Bound` template, so their kinds have the same order and
        // the cast keeps the meaning.
        out.kind = static_cast<Bound<std::uint64_t>::Kind>(b.kind);
        if (b.kind != Bound<Term>::Kind::Unbounded) out.value = be64(json_value(b.value).second);
        return out;
      };
      return scan_column((*found)->first, plain(lower_), plain(upper_), reader, boost);
    }
    // Any other code is a number. It does not matter here which numeric type `code_` names: each
    // bound carries its own code, so a signed lower bound can go with a floating-point upper one.
    static constexpr ColumnValueType kNumbers[] = {ColumnValueType::I64, ColumnValueType::U64,
                                                   ColumnValueType::F64};
    auto found = fast.u64_lenient(column_, std::span<const ColumnValueType>(kNumbers));
    if (!found) return std::unexpected(found.error());
    if (!*found) return ScorerPtr(std::make_unique<EmptyScorer>());
    // The numeric type is that of the column found in this segment, and it may differ in the next
    // one. That is why the weight keeps its bounds as terms and translates them for each scorer.
    const auto lower = json_number_bound(lower_, (*found)->second, /*lower=*/true);
    const auto upper = json_number_bound(upper_, (*found)->second, /*lower=*/false);
    // No value here means that one bound alone rules out the whole column type, unlike an
    // unbounded side, which is a value without a limit.
    if (!lower || !upper) return ScorerPtr(std::make_unique<EmptyScorer>());
    return scan_column((*found)->first, *lower, *upper, reader, boost);
  }

  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    return explain_constant(*this, reader, doc, "Const");
  }

 private:
  std::string column_;
  // Taken from one bound that is set; it selects between the string, date and number paths of
  // `scorer`.
  std::uint8_t code_;
  Bound<Term> lower_, upper_;
};

// Numbers, dates, booleans and tie-breakers from their fast column: every document with a value in
// [start, end] (both included), one scan of the column's rows per segment.
class FastFieldRangeWeight final : public Weight {
 public:
  FastFieldRangeWeight(std::string column, Bound<std::uint64_t> lower, Bound<std::uint64_t> upper,
                       bool boolean)
      : column_(std::move(column)), lower_(lower), upper_(upper), boolean_(boolean) {}

  TextrixResult<ScorerPtr> scorer(const SegmentReader& reader, Score boost) const override {
    static constexpr ColumnValueType kNumeric[] = {ColumnValueType::U64, ColumnValueType::I64,
                                                   ColumnValueType::F64, ColumnValueType::DateTime};
    static constexpr ColumnValueType kBool[] = {ColumnValueType::Bool};
    // The accepted column types are named so that a boolean field does not pick up a numeric
    // column of the same name, nor a numeric field a boolean one.
    auto found =
        reader.fast_fields().u64_lenient(column_, boolean_ ? std::span<const ColumnValueType>(kBool)
                                                           : std::span<const ColumnValueType>(kNumeric));
    if (!found) return std::unexpected(found.error());
    if (!*found) return ScorerPtr(std::make_unique<EmptyScorer>());
    return scan_column((*found)->first, lower_, upper_, reader, boost);
  }

  TextrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    return explain_constant(*this, reader, doc, "Const");
  }

 private:
  std::string column_;
  // Already in the column's u64 form, translated once when the weight was built, so a term that
  // cannot be read as a value fails there and not during the search.
  Bound<std::uint64_t> lower_, upper_;
  bool boolean_;
};

TextrixResult<Bound<std::uint64_t>> value_bound(const Bound<Term>& bound) {
  Bound<std::uint64_t> out;
  out.kind = static_cast<Bound<std::uint64_t>::Kind>(bound.kind);
  // Returns before decoding, because an unbounded side has no meaningful term and must not cause
  // an error.
  if (bound.kind == Bound<Term>::Kind::Unbounded) return out;
  auto v = column_value(bound.value);
  if (!v) return std::unexpected(v.error());
  out.value = *v;
  return out;
}

}  // namespace

std::string RangeQuery::debug() const {
  // Doubled braces are the format library's escape for literal ones, so a one-sided range reads
  // `RangeQuery { bounds: BoundsRange { lower_bound: Included(...), upper_bound: Unbounded } }`.
  return fmt::format("RangeQuery {{ bounds: BoundsRange {{ lower_bound: {}, upper_bound: {} }} }}",
                     bound_debug(lower_), bound_debug(upper_));
}

TextrixResult<WeightPtr> RangeQuery::weight(const ScoringMode& mode) const {
  using Kind = Bound<Term>::Kind;
  // The field is known only through the term of a bound, so a range with neither side set has
  // nothing to run on.
  if (lower_.kind == Kind::Unbounded && upper_.kind == Kind::Unbounded) {
    return std::unexpected(TextrixError::invalid_argument("At least one bound must be set"));
  }
  // The term of an unbounded side must not be used for the field or the JSON type code, so
  // whichever side is set supplies both.
  const Term& any = lower_.kind != Kind::Unbounded ? lower_.value : upper_.value;
  const FieldEntry& entry = mode.schema.get_field_entry(any.field());
  const FieldTypeKind kind = entry.type.kind();
  // For these types the column is preferred even when the field is indexed as well; without a
  // column they fall through to the dictionary walk at the end.
  const bool column_scan =
      entry.type.is_fast() &&
      (kind == FieldTypeKind::U64 || kind == FieldTypeKind::I64 || kind == FieldTypeKind::F64 ||
       kind == FieldTypeKind::Date || kind == FieldTypeKind::Bool || kind == FieldTypeKind::TieBreaker);
  if (column_scan) {
    auto lower = value_bound(lower_);
    if (!lower) return std::unexpected(lower.error());
    auto upper = value_bound(upper_);
    if (!upper) return std::unexpected(upper.error());
    return WeightPtr(
        std::make_unique<FastFieldRangeWeight>(entry.name, *lower, *upper, kind == FieldTypeKind::Bool));
  }
  // An indexed text or bytes field walks its dictionary (no column needed); a fast-only one scans
  // its column by term ordinal.
  if ((kind == FieldTypeKind::Str || kind == FieldTypeKind::Bytes) && entry.type.is_fast() &&
      !entry.type.is_indexed()) {
    return WeightPtr(std::make_unique<FastTermRangeWeight>(entry.name, key_bound(lower_), key_bound(upper_),
                                                           kind == FieldTypeKind::Str));
  }
  // An address field that is also indexed skips this branch and is answered from its dictionary.
  if (kind == FieldTypeKind::IpAddr && entry.type.is_fast() && !entry.type.is_indexed()) {
    auto lower = term_bound_to_ip_bound(lower_);
    if (!lower) return std::unexpected(lower.error());
    auto upper = term_bound_to_ip_bound(upper_);
    if (!upper) return std::unexpected(upper.error());
    return WeightPtr(std::make_unique<FastIpRangeWeight>(entry.name, *lower, *upper));
  }
  if (kind == FieldTypeKind::JsonObject && entry.type.is_fast()) {
    // A term without a readable type code yields 0 and is refused along with the unsupported
    // codes, so `FastJsonRangeWeight` sees just the five listed here.
    const std::uint8_t code = json_value(any).first;
    if (code != 's' && code != 'd' && code != 'i' && code != 'u' && code != 'f') {
      return std::unexpected(
          TextrixError::invalid_argument("unsupported value bytes type in json term value_bytes Json"));
    }
    // The column of a JSON path is named with dots between the path's segments.
    std::string column = field_name_of_term(mode.schema, any);
    // Inside a term the path's segments are separated by the byte 0x01, so the path a, 0x01, b is
    // looked up as the column part `a.b`.
    std::replace(column.begin(), column.end(), '\x01', '.');
    return WeightPtr(std::make_unique<FastJsonRangeWeight>(std::move(column), code, lower_, upper_));
  }
  // Must stay ahead of the index test below, or an indexed JSON field without a column would go on
  // to the dictionary walk.
  if (kind == FieldTypeKind::JsonObject) {
    return std::unexpected(
        TextrixError::invalid_argument("RangeQuery on JSON is only supported for fast fields currently"));
  }
  if (!entry.type.is_indexed()) {
    return std::unexpected(TextrixError::invalid_argument(fmt::format(
        "RangeQuery on the field {} needs the field to be indexed or fast", debug_quote(entry.name))));
  }
  // Also serves indexed numbers, dates and booleans that have no column: their value bytes are
  // big-endian and order-preserving, so the dictionary's byte order is the order of the values.
  return WeightPtr(std::make_unique<TermRangeWeight>(any.field().id, key_bound(lower_), key_bound(upper_)));
}

}  // namespace textrix
