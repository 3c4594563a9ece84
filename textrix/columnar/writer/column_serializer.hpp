// Writing one column's bytes from its operation log (column_operation.hpp), by column kind. Each
// function appends the column to `out`:
//   numerical, DateTime, Bool   [column index: C][u64 values block][u32 C]
//   IpAddr                      [column index: C][u128 compact-space block][u32 C]
//   Bytes, Str                  [term dictionary sstable: L][ordinal column as above][u32 L]
//   tie-breaker                 [00][u64 values of consecutive integers][u32 1]
// Values are stored through the order-preserving u64 images (value_mapping.hpp); the codec is
// the smaller of Bitpacked and BlockwiseLinear (all three codecs for a tie-breaker column).
// Errors are those of the codec choice and of the compact space; the output is then partial.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "textrix/columnar/column_index/cardinality.hpp"
#include "textrix/columnar/column_index/serialize_column_index.hpp"
#include "textrix/columnar/reader/column_type.hpp"
#include "textrix/common/io_error.hpp"

namespace textrix::columnar {

// Buffers reused from column to column; their contents are meaningless between calls.
struct ColumnScratch {
  std::vector<std::uint32_t> docs;
  MultiValueOffsetsBuilder multivalued;
  std::vector<std::uint64_t> values;
  std::vector<unsigned __int128> wide_values;
};

// `type` is the column's settled numerical type (DateTime columns pass I64). Values recorded as
// I64 or U64 in an F64 column are converted to the nearest double; an F64 value in an integer
// column is a broken invariant that stops the process.
std::expected<void, IoError> serialize_numerical_column(Cardinality cardinality, std::uint32_t num_docs,
                                                        NumericalType type, std::span<const std::uint8_t> ops,
                                                        ColumnScratch& scratch,
                                                        std::vector<std::uint8_t>& out);

// `sorted_terms` are the column's distinct terms in byte order; `term_to_ord[term id]` is a term
// id's position among them. With `sort_values_within_row`, a multivalued column stores each
// document's ordinals ascending.
std::expected<void, IoError> serialize_dict_column(Cardinality cardinality, std::uint32_t num_docs,
                                                   bool sort_values_within_row,
                                                   std::span<const std::string_view> sorted_terms,
                                                   std::span<const std::uint32_t> term_to_ord,
                                                   std::span<const std::uint8_t> ops, ColumnScratch& scratch,
                                                   std::vector<std::uint8_t>& out);

std::expected<void, IoError> serialize_bool_column(Cardinality cardinality, std::uint32_t num_docs,
                                                   std::span<const std::uint8_t> ops, ColumnScratch& scratch,
                                                   std::vector<std::uint8_t>& out);

std::expected<void, IoError> serialize_ip_column(Cardinality cardinality, std::uint32_t num_docs,
                                                 std::span<const std::uint8_t> ops, ColumnScratch& scratch,
                                                 std::vector<std::uint8_t>& out);

// The source of the tie-breaker offset: uniform 32-bit numbers. Injectable so that tests can
// fix the offset; the default draws from a per-thread generator seeded from the system.
using RandomU32 = std::function<std::uint32_t()>;
RandomU32 default_random_u32();
// Uniform in 0 .. 2^32 - num_docs - 1 by multiply-and-reject (no modulo bias).
std::uint32_t draw_tie_breaker_offset(std::uint32_t num_docs, const RandomU32& random);

// Document d holds the i64 value offset - 2^31 + d: consecutive, within the i32 range.
std::expected<void, IoError> serialize_tie_breaker_column(std::uint32_t num_docs, std::uint32_t offset,
                                                          std::vector<std::uint8_t>& out);

}  // namespace textrix::columnar
