// `CodecView<Reader, Mapping>`: a u64 codec reader seen as a column of the mapping's type. The
// view holds the reader by value and adds no state, so a row read is one dynamic dispatch, the
// inline decode of the reader and the mapping. With `U64Mapping` it is the raw u64 column.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "textrix/columnar/column_values/column_values.hpp"
#include "textrix/columnar/column_values/value_mapping.hpp"

namespace textrix::columnar {

template <class Reader, class Mapping>
class CodecView final : public ColumnValuesBase<CodecView<Reader, Mapping>, typename Mapping::Value> {
 public:
  using Value = typename Mapping::Value;

  explicit CodecView(Reader reader) : reader_(std::move(reader)) {}

  Value get_val(std::uint32_t row) const override { return Mapping::from_stored(reader_.get_val(row)); }

  void get_range(std::uint64_t start, std::span<Value> output) const override {
    // Readers with a bulk range read serve the raw u64 view directly; typed views keep the
    // row-by-row loop, whose mapping is inline.
    if constexpr (std::is_same_v<Mapping, U64Mapping> &&
                  requires(const Reader& r, std::span<std::uint64_t> o) {
                    r.get_range(std::uint64_t{}, o);
                  }) {
      reader_.get_range(start, output);
    } else {
      ColumnValuesBase<CodecView, Value>::get_range(start, output);
    }
  }

  void get_row_ids_for_value_range(Value low, Value high, std::uint32_t row_start, std::uint32_t row_end,
                                   std::vector<std::uint32_t>& output) const override {
    // The mapping preserves order, so filtering stored values by the mapped bounds selects
    // exactly the rows whose typed value lies in [low, high].
    reader_.row_ids_in_range(Mapping::to_stored(low), Mapping::to_stored(high), row_start, row_end, output);
  }

  Value min_value() const override { return Mapping::from_stored(reader_.min_value()); }
  Value max_value() const override { return Mapping::from_stored(reader_.max_value()); }
  std::uint32_t num_vals() const override { return reader_.num_vals(); }

  const Reader& reader() const { return reader_; }

 private:
  Reader reader_;
};

}  // namespace textrix::columnar
