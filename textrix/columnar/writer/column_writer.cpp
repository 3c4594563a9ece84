/*
 * Turns the values of one column into its operation log and keeps just enough state beside it to
 * pick the column's shape and type later. Numerical values pass through
 * NumericalColumnWriter::record, which checks or narrows the type, encodes the value and hands the
 * bytes to ColumnWriter::record; that one starts a document where needed and appends. At
 * serialisation final_cardinality and resolve read the state the records left behind.
 */
#include "textrix/columnar/writer/column_writer.hpp"

#include <fmt/format.h>

#include "textrix/columnar/writer/column_operation.hpp"
#include "textrix/columnar/writer/messages.hpp"
#include "textrix/common/panic.hpp"
#include "textrix/stacker/memory_arena.hpp"

namespace textrix::columnar {

void ColumnWriter::record(std::uint32_t doc, std::span<const std::uint8_t> op, MemoryArena& arena) {
  // The sum is taken in 64 bits, so a last_doc of 2^32 - 1 does not wrap to 0. After documents 0
  // and 1, expected is 2: document 3 starts a new one and leaves a gap, while document 1 gets a
  // second value.
  const std::uint64_t expected = has_last_doc != 0 ? std::uint64_t{last_doc} + 1 : 0;
  if (doc >= expected) {
    // A skipped document (including a first value after document 0) makes the column optional.
    if (doc > expected && cardinality == Cardinality::Full) cardinality = Cardinality::Optional;
    const EncodedOp start = encode_doc_start(doc);
    values.write(arena, start.span());
    has_last_doc = 1;
    last_doc = doc;
  } else if (doc == last_doc) {
    cardinality = Cardinality::Multivalued;
  } else {
    // Appending it to the last document would silently give that document a foreign value.
    panic(fmt::format(fmt::runtime(messages::kDocumentOutOfOrder), doc, last_doc));
  }
  values.write(arena, op);
}

// A column last written at document 6 ends at 7, so a segment of 10 documents makes it Optional.
Cardinality ColumnWriter::final_cardinality(std::uint32_t num_docs) const {
  if (cardinality == Cardinality::Multivalued) return cardinality;
  const std::uint64_t end_doc = has_last_doc != 0 ? std::uint64_t{last_doc} + 1 : 0;
  if (end_doc < num_docs) return Cardinality::Optional;
  return cardinality;
}

bool CompatibleNumericalTypes::is_type_accepted(NumericalType type) const {
  if (forced != 0) return forced_type == static_cast<std::uint8_t>(type);
  switch (type) {
    case NumericalType::I64:
      return fits_i64 != 0;
    case NumericalType::U64:
      return fits_u64 != 0;
    case NumericalType::F64:
      return true;
  }
  return false;
}

// Values -1 and 2^63 clear both flags, so the column becomes F64; a dynamic one without values is
// I64.
NumericalType CompatibleNumericalTypes::resolve() const {
  if (forced != 0) return static_cast<NumericalType>(forced_type);
  if (fits_i64 != 0) return NumericalType::I64;
  if (fits_u64 != 0) return NumericalType::U64;
  return NumericalType::F64;
}

void CompatibleNumericalTypes::observe(NumericalValue value) {
  switch (value.type) {
    case NumericalType::I64:
      if (value.as_i64() < 0) fits_u64 = 0;
      break;
    case NumericalType::U64:
      // 2^63 - 1 itself clears the flag as well, though it would fit: kept for the files that
      // existing segments were written with.
      if (value.bits >= 0x7FFFFFFFFFFFFFFFull) fits_i64 = 0;
      break;
    case NumericalType::F64:
      fits_i64 = 0;
      fits_u64 = 0;
      break;
  }
}

void NumericalColumnWriter::record(std::uint32_t doc, NumericalValue value, MemoryArena& arena) {
  if (types.forced != 0 && types.forced_type != static_cast<std::uint8_t>(value.type)) {
    panic(fmt::format(fmt::runtime(messages::kInputTypeForbidden),
                      numerical_type_name(static_cast<NumericalType>(types.forced_type)), value.debug()));
  }
  // A forced column leaves the flags alone, since resolve never reads them there.
  if (types.forced == 0) types.observe(value);
  const EncodedOp op = encode_numerical(value);
  column.record(doc, op.span(), arena);
}

}  // namespace textrix::columnar
