/*
 * Turns the operation logs of a column writer into finished column bytes appended to `out`. Each
 * typed serializer replays its log once through walk_log, which collects the column index in
 * ColumnScratch while a callback converts the values to their stored form. Index and values are
 * then written, followed by the lengths a reader needs to split the column from its end. The
 * scratch buffers are cleared and refilled by each call, so one scratch must not serve two calls
 * at the same time. A call that fails leaves in `out` whatever it had already appended. The
 * tie-breaker column needs no log and generates its values from an offset.
 */
#include "textrix/columnar/writer/column_serializer.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/thread_random.hpp"
#include "textrix/columnar/column_values/u128_based/compact_space/compact_space_reader.hpp"
#include "textrix/columnar/column_values/u64_based/serialize_u64.hpp"
#include "textrix/columnar/column_values/value_mapping.hpp"
#include "textrix/columnar/writer/column_operation.hpp"
#include "textrix/columnar/writer/messages.hpp"
#include "textrix/common/panic.hpp"
#include "textrix/sstable/sstable_writer.hpp"

namespace textrix::columnar {
namespace {

// Always four bytes, even for small values, so a reader can find the trailer by counting back from
// the end.
void put_u32(std::uint32_t v, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Walks a log once, building the column index description by cardinality and handing every
// value to `push` in row order. `next` is one of the OpCursor decoders.
template <class Next, class Push>
ColumnIndexToWrite walk_log(Cardinality cardinality, std::uint32_t num_docs,
                            std::span<const std::uint8_t> ops, ColumnScratch& scratch, Next next, Push push) {
  scratch.docs.clear();
  scratch.multivalued.clear();
  OpCursor cursor(ops);
  while (auto op = next(cursor)) {
    if (op->doc_start) {
      // A full index needs no document ids at all, and an optional one only the list of documents
      // that have a value. With documents 1 and 3 of 4 present, `docs` is {1, 3} and the values
      // lie side by side without gaps. Nothing here checks that the log matches the cardinality,
      // so the caller has to pass the right one.
      if (cardinality == Cardinality::Optional) scratch.docs.push_back(op->doc);
      if (cardinality == Cardinality::Multivalued) scratch.multivalued.record_doc(op->doc);
      continue;
    }
    if (cardinality == Cardinality::Multivalued) scratch.multivalued.record_value();
    push(op->value);
  }
  switch (cardinality) {
    case Cardinality::Full:
      return ColumnIndexToWrite::full();
    case Cardinality::Optional:
      return ColumnIndexToWrite::optional(scratch.docs, num_docs);
    case Cardinality::Multivalued:
      break;
  }
  return finish_multivalued_index(scratch.multivalued, num_docs);
}

// [index: C][u64 values][u32 C]
std::expected<void, IoError> write_u64_column(const ColumnIndexToWrite& index,
                                              std::span<const std::uint64_t> values,
                                              std::vector<std::uint8_t>& out) {
  // The length is known only after the index has been written, which is why it goes into a
  // trailer. The values need no length of their own: they are what lies between the index and the
  // trailer.
  auto index_len = serialize_column_index(index, out);
  if (!index_len) return std::unexpected(index_len.error());
  auto written = serialize_u64_column_values(SpanValues<std::uint64_t>(values), out);
  if (!written) return std::unexpected(written.error());
  put_u32(*index_len, out);
  return {};
}

// Converts a value of any numerical type to the u64 image of the column's type. Integers may go
// into a float column, but a float in an integer column stops the process.
std::uint64_t stored_numerical(NumericalType column_type, NumericalValue v) {
  switch (column_type) {
    case NumericalType::U64:
      if (v.type == NumericalType::F64) panic(messages::kFloatInIntegerColumn);
      return v.bits;  // the type rule only lets values that fit both integer types get here
    case NumericalType::I64:
      if (v.type == NumericalType::F64) panic(messages::kFloatInIntegerColumn);
      // Flipping the sign bit makes unsigned order equal signed order: -1 becomes
      // 0x7fffffffffffffff and 0 becomes 0x8000000000000000.
      return v.bits ^ kTopBit;
    case NumericalType::F64:
      switch (v.type) {
        case NumericalType::I64:
          // Integers beyond 2^53 in magnitude may be rounded here, as a double cannot hold all of
          // them.
          return F64Mapping::to_stored(static_cast<double>(v.as_i64()));
        case NumericalType::U64:
          return F64Mapping::to_stored(static_cast<double>(v.bits));
        case NumericalType::F64:
          return F64Mapping::to_stored(v.as_f64());
      }
  }
  // Reached only with an enum value outside the three named types.
  return v.bits;
}

// Consecutive values start, start + 1, ...: walked twice by the codec choice, never stored.
class ConsecutiveValues final : public RepeatableValues<std::uint64_t> {
 public:
  ConsecutiveValues(std::uint64_t start, std::uint32_t count) : start_(start), count_(count) {}
  // Each pass gets its own iterator with its own position, so a second walk starts again at
  // `start_`.
  std::unique_ptr<ValueIter<std::uint64_t>> fresh_iter() const override {
    return std::make_unique<Iter>(start_, count_);
  }

 private:
  class Iter final : public ValueIter<std::uint64_t> {
   public:
    Iter(std::uint64_t start, std::uint32_t count) : next_(start), left_(count) {}
    std::optional<std::uint64_t> next() override {
      if (left_ == 0) return std::nullopt;
      --left_;
      return next_++;
    }
    std::size_t remaining() const override { return left_; }

   private:
    std::uint64_t next_;
    std::uint32_t left_;
  };
  std::uint64_t start_;
  std::uint32_t count_;
};

}  // namespace

// `type` is the type chosen for the whole column; single values in the log may still carry another
// one and are converted on the way.
std::expected<void, IoError> serialize_numerical_column(Cardinality cardinality, std::uint32_t num_docs,
                                                        NumericalType type, std::span<const std::uint8_t> ops,
                                                        ColumnScratch& scratch,
                                                        std::vector<std::uint8_t>& out) {
  scratch.values.clear();
  const auto index = walk_log(
      cardinality, num_docs, ops, scratch, [](OpCursor& c) { return c.next_numerical(); },
      [&](NumericalValue v) { scratch.values.push_back(stored_numerical(type, v)); });
  return write_u64_column(index, scratch.values, out);
}

// The log holds term ids, the column holds ordinals, meaning positions in `sorted_terms`. If "b"
// got id 0 and "a" id 1, the sorted terms are a, b and term_to_ord is {1, 0}, so the logged ids 0,
// 1 are stored as 1, 0.
std::expected<void, IoError> serialize_dict_column(Cardinality cardinality, std::uint32_t num_docs,
                                                   bool sort_values_within_row,
                                                   std::span<const std::string_view> sorted_terms,
                                                   std::span<const std::uint32_t> term_to_ord,
                                                   std::span<const std::uint8_t> ops, ColumnScratch& scratch,
                                                   std::vector<std::uint8_t>& out) {
  SSTableWriter terms(SSTableValueKind::kUnit);
  // An sstable takes its keys in ascending order, so the terms must arrive already sorted and
  // without duplicates.
  for (std::string_view term : sorted_terms) terms.insert(term);
  const std::vector<std::uint8_t> dictionary = terms.finish();
  out.insert(out.end(), dictionary.begin(), dictionary.end());

  scratch.values.clear();
  const auto index = walk_log(
      cardinality, num_docs, ops, scratch, [](OpCursor& c) { return c.next_u32(); },
      [&](std::uint32_t term_id) {
        if (term_id >= term_to_ord.size()) panic(messages::kCorruptOpLog);
        scratch.values.push_back(term_to_ord[term_id]);
      });
  if (sort_values_within_row && cardinality == Cardinality::Multivalued) {
    // Ordinals follow byte order, so sorting them sorts each document's terms.
    const auto starts = index.start_offsets;
    // Row i owns the values from starts[i] up to starts[i + 1]: with starts {0, 2, 5}, positions
    // 0..1 and 2..4 are sorted separately. Writing the condition as i + 1 < size avoids an
    // unsigned underflow when there are no starts.
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      std::sort(scratch.values.begin() + starts[i], scratch.values.begin() + starts[i + 1]);
    }
  }
  auto written = write_u64_column(index, scratch.values, out);
  if (!written) return written;
  // Goes after the index length that write_u64_column appended, because a reader first takes the
  // dictionary off by this number and then opens the rest as an ordinary u64 column.
  put_u32(static_cast<std::uint32_t>(dictionary.size()), out);
  return {};
}

std::expected<void, IoError> serialize_bool_column(Cardinality cardinality, std::uint32_t num_docs,
                                                   std::span<const std::uint8_t> ops, ColumnScratch& scratch,
                                                   std::vector<std::uint8_t>& out) {
  scratch.values.clear();
  const auto index = walk_log(
      cardinality, num_docs, ops, scratch, [](OpCursor& c) { return c.next_bool(); },
      [&](bool v) { scratch.values.push_back(v ? 1 : 0); });
  return write_u64_column(index, scratch.values, out);
}

std::expected<void, IoError> serialize_ip_column(Cardinality cardinality, std::uint32_t num_docs,
                                                 std::span<const std::uint8_t> ops, ColumnScratch& scratch,
                                                 std::vector<std::uint8_t>& out) {
  // Addresses are 128 bits wide and need their own buffer; the u64 scratch values are not touched.
  scratch.wide_values.clear();
  const auto index = walk_log(
      cardinality, num_docs, ops, scratch, [](OpCursor& c) { return c.next_ip(); },
      [&](const Ipv6Addr& v) { scratch.wide_values.push_back(Ipv6Mapping::to_stored(v)); });
  // Same layout as write_u64_column, but with the compact-space block for the values.
  auto index_len = serialize_column_index(index, out);
  if (!index_len) return std::unexpected(index_len.error());
  auto written = serialize_compact_space_values(scratch.wide_values, out);
  if (!written) return std::unexpected(written.error());
  put_u32(*index_len, out);
  return {};
}

RandomU32 default_random_u32() {
  // The generator is looked up on each call, so the function draws from the thread that calls it,
  // not the one that created it.
  return [] { return static_cast<std::uint32_t>(vandrelle::base::thread_random()()); };
}

// Picks an offset below 2^32 - num_docs, so that offset + d stays within 32 bits for every
// document d.
std::uint32_t draw_tie_breaker_offset(std::uint32_t num_docs, const RandomU32& random) {
  // Needs its own branch: the range would be 2^32, which wraps to 0 in 32 bits and would make the
  // modulo below divide by zero.
  if (num_docs == 0) return random();  // the whole u32 range
  const std::uint32_t range = static_cast<std::uint32_t>(0x100000000ull - num_docs);
  // Multiply-and-reject: the high half of x * range is uniform once the low halves that would
  // favour some results (fewer than 2^32 mod range of them) are drawn again.
  const std::uint32_t threshold = static_cast<std::uint32_t>(0x100000000ull % range);
  // A rejection happens with probability threshold / 2^32 (below num_docs / 2^32); 64 in a row
  // only come from a broken source, which then gets a plain modulo instead of a hang.
  std::uint32_t x = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    x = random();
    // Widened first, as the product needs 64 bits. With one document, range is 2^32 - 1 and
    // threshold is 1: x = 0 has low half 0 and is drawn again, while any other x gives x - 1, so
    // each offset has exactly one source.
    const std::uint64_t m = std::uint64_t{x} * range;
    if (static_cast<std::uint32_t>(m) >= threshold) return static_cast<std::uint32_t>(m >> 32);
  }
  return x % range;
}

// Gives document d the value offset - 2^31 + d, so all values differ and follow document order.
// With offset 5 the first is -2147483643. The offset should come from draw_tie_breaker_offset for
// the same num_docs, which keeps the values within the signed 32-bit range.
std::expected<void, IoError> serialize_tie_breaker_column(std::uint32_t num_docs, std::uint32_t offset,
                                                          std::vector<std::uint8_t>& out) {
  // The whole index of a full column is this one byte, which is why the trailer below is the
  // constant 1.
  out.push_back(static_cast<std::uint8_t>(Cardinality::Full));
  // i64 value offset - 2^31 + d, seen through the I64 mapping: offset + 0x7fffffff80000000 + d.
  const ConsecutiveValues values(std::uint64_t{offset} + 0x7fffffff80000000ull, num_docs);
  auto written = serialize_u64_with_codecs(values, kAllCodecs, out);
  if (!written) return std::unexpected(written.error());
  put_u32(1, out);
  return {};
}

}  // namespace textrix::columnar
