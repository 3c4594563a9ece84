// Converting views over a shared column: the u64 forms of bool, i64, DateTime and f64 columns
// that a merge works on, and the numeric coercions of a merged column (i64 or u64 read as f64,
// i64 and u64 reinterpreted as each other). Each view holds one shared handle to its input and
// converts every value read through it; range bounds go the other way.
//
// Bounds are converted so that the inner filter selects exactly the rows whose converted value
// lies in the requested range: f64 bounds become the first and last integers whose double lies
// inside them (a fractional bound rounds inward), a bound outside the inner type's range clamps
// or makes the range empty, and NaN bounds match nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "textrix/columnar/column_values/column_values.hpp"
#include "textrix/columnar/column_values/value_mapping.hpp"

namespace textrix::columnar {

// Each conversion gives `convert` (inner value to outer value) and `bounds` (the inner range
// that selects the same rows as an outer range, or nothing when no row can match).

// Stored u64 form of a mapped type: the bounds map back through the same mapping.
template <class Mapping>
struct StoredU64Conversion {
  using In = typename Mapping::Value;
  static std::uint64_t convert(const In& v) { return Mapping::to_stored(v); }
  static std::optional<std::pair<In, In>> bounds(std::uint64_t low, std::uint64_t high) {
    if (low > high) return std::nullopt;
    return std::pair<In, In>{Mapping::from_stored(low), Mapping::from_stored(high)};
  }
};

// bool as u64: only 0 and 1 exist, so the u64 range is cut to [0, 1] first; a range such as
// [2, 3] must not select the rows holding true.
struct BoolAsU64Conversion {
  static std::uint64_t convert(bool v) { return v ? 1 : 0; }
  static std::optional<std::pair<bool, bool>> bounds(std::uint64_t low, std::uint64_t high) {
    if (low > high || low > 1) return std::nullopt;
    return std::pair<bool, bool>{low != 0, high != 0};
  }
};

// f64 over an i64 column: values to the nearest double; bounds to the integers inside them.
struct I64ToF64Conversion {
  static double convert(std::int64_t v) { return static_cast<double>(v); }
  static std::optional<std::pair<std::int64_t, std::int64_t>> bounds(double low, double high);
};

// f64 over a u64 column: values to the nearest double; bounds to the integers inside them.
struct U64ToF64Conversion {
  static double convert(std::uint64_t v) { return static_cast<double>(v); }
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> bounds(double low, double high);
};

// i64 over a u64 column: the same bits. The columns converted this way hold only values that
// fit both types (0 .. 2^63 - 1), so the bounds are cut to that range before reinterpreting.
struct U64ToI64Conversion {
  static std::int64_t convert(std::uint64_t v) { return static_cast<std::int64_t>(v); }
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> bounds(std::int64_t low, std::int64_t high);
};

// u64 over an i64 column: the same bits, bounds cut to 0 .. 2^63 - 1 as above.
struct I64ToU64Conversion {
  static std::uint64_t convert(std::int64_t v) { return static_cast<std::uint64_t>(v); }
  static std::optional<std::pair<std::int64_t, std::int64_t>> bounds(std::uint64_t low, std::uint64_t high);
};

template <class In, class Out, class Conversion>
class ConvertingView final : public ColumnValuesBase<ConvertingView<In, Out, Conversion>, Out> {
 public:
  explicit ConvertingView(ColumnValuesPtr<In> inner) : inner_(std::move(inner)) {}

  Out get_val(std::uint32_t row) const override { return Conversion::convert(inner_->get_val(row)); }
  void get_row_ids_for_value_range(Out low, Out high, std::uint32_t row_start, std::uint32_t row_end,
                                   std::vector<std::uint32_t>& output) const override {
    const auto inner_bounds = Conversion::bounds(low, high);
    if (!inner_bounds) return;
    inner_->get_row_ids_for_value_range(inner_bounds->first, inner_bounds->second, row_start, row_end,
                                        output);
  }
  Out min_value() const override { return Conversion::convert(inner_->min_value()); }
  Out max_value() const override { return Conversion::convert(inner_->max_value()); }
  std::uint32_t num_vals() const override { return inner_->num_vals(); }
  std::unique_ptr<ValueIter<Out>> iter() const override {
    return std::make_unique<MappedIter>(inner_->iter());
  }

 private:
  // Wraps the inner iterator once, so iterating costs one conversion per value.
  class MappedIter final : public ValueIter<Out> {
   public:
    explicit MappedIter(std::unique_ptr<ValueIter<In>> inner) : inner_(std::move(inner)) {}
    std::optional<Out> next() override {
      auto v = inner_->next();
      if (!v) return std::nullopt;
      return Conversion::convert(*v);
    }
    std::size_t remaining() const override { return inner_->remaining(); }
    std::uint64_t skip(std::uint64_t n) override { return inner_->skip(n); }

   private:
    std::unique_ptr<ValueIter<In>> inner_;
  };

  ColumnValuesPtr<In> inner_;
};

// The u64 form of a column for the merge: bool, i64, DateTime and f64 through their mappings;
// a u64 column is wrapped in the shared handle itself.
ColumnValuesPtr<std::uint64_t> bool_as_u64(ColumnValuesPtr<bool> inner);
ColumnValuesPtr<std::uint64_t> i64_as_u64(ColumnValuesPtr<std::int64_t> inner);
ColumnValuesPtr<std::uint64_t> date_time_as_u64(ColumnValuesPtr<DateTime> inner);
ColumnValuesPtr<std::uint64_t> f64_as_u64(ColumnValuesPtr<double> inner);
ColumnValuesPtr<std::uint64_t> u64_as_u64(ColumnValuesPtr<std::uint64_t> inner);

// Numeric coercions of a merged column.
ColumnValuesPtr<double> i64_to_f64(ColumnValuesPtr<std::int64_t> inner);
ColumnValuesPtr<double> u64_to_f64(ColumnValuesPtr<std::uint64_t> inner);
ColumnValuesPtr<std::int64_t> u64_to_i64(ColumnValuesPtr<std::uint64_t> inner);
ColumnValuesPtr<std::uint64_t> i64_to_u64(ColumnValuesPtr<std::int64_t> inner);

}  // namespace textrix::columnar
