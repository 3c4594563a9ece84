// `ColumnValues<T>`: the one read interface of a column's values, whatever codec stored them and
// whatever type they have. Rows are 0 .. num_vals() - 1, one value per row.
//
// Contracts shared by every implementation:
//   - Immutable once opened; any number of threads may call any operation at once. Holders keep
//     a std::shared_ptr<const ColumnValues<T>>; the last one releases the bytes.
//   - Per-row reads do not test the row against num_vals(); a row at or beyond it gives an
//     unspecified value but never a read outside the column's bytes.
//   - Operations never fail on a column that opened without error; corrupt bytes are reported
//     by the opener.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "textrix/columnar/column_values/messages.hpp"
#include "textrix/columnar/column_values/value_iter.hpp"
#include "textrix/common/panic.hpp"

namespace textrix::columnar {

template <class T>
class ColumnValues {
 public:
  virtual ~ColumnValues() = default;

  // Identity of the concrete implementation; recover it with dynamic_cast.
  std::type_index type_id() const { return typeid(*this); }

  virtual T get_val(std::uint32_t row) const = 0;

  // output[i] = get_val(indexes[i]). Rows may repeat and come in any order. Lists of different
  // lengths are a caller's bug and stop the process with
  // "assertion failed: indexes.len() == output.len()" before anything is read.
  virtual void get_vals(std::span<const std::uint32_t> indexes, std::span<T> output) const = 0;
  // Same, every slot receives a present value.
  virtual void get_vals_opt(std::span<const std::uint32_t> indexes,
                            std::span<std::optional<T>> output) const = 0;
  // output[i] = get_val(start + i), rows taken as u32. No length test.
  virtual void get_range(std::uint64_t start, std::span<T> output) const = 0;

  // Rows r of [row_start, row_end) whose value v satisfies low <= v <= high (in T's order),
  // increasing, each once. Callers pass an empty `output` (implementations may overwrite or
  // append) and keep row_end <= num_vals(). low > high matches nothing.
  virtual void get_row_ids_for_value_range(T low, T high, std::uint32_t row_start, std::uint32_t row_end,
                                           std::vector<std::uint32_t>& output) const = 0;

  // Smallest and largest value, from stored statistics (never a scan).
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual std::uint32_t num_vals() const = 0;

  // Values of rows 0 .. num_vals() - 1 in row order. The iterator borrows this object, which
  // must outlive it.
  virtual std::unique_ptr<ValueIter<T>> iter() const = 0;
};

template <class T>
using ColumnValuesPtr = std::shared_ptr<const ColumnValues<T>>;

// The row iterator over any reader with an inline `get_val`; `Reader` must outlive it.
template <class T, class Reader>
class RowIter final : public ValueIter<T> {
 public:
  RowIter(const Reader& reader, std::uint32_t end) : reader_(&reader), end_(end) {}
  std::optional<T> next() override {
    if (row_ >= end_) return std::nullopt;
    return reader_->get_val(row_++);
  }
  std::size_t remaining() const override { return row_ < end_ ? end_ - row_ : 0; }
  std::uint64_t skip(std::uint64_t n) override {
    const std::uint64_t left = remaining();
    const std::uint64_t step = n < left ? n : left;
    row_ += static_cast<std::uint32_t>(step);
    return n - step;
  }

 private:
  const Reader* reader_;
  std::uint32_t row_ = 0;
  std::uint32_t end_;
};

// The generic batch reads, written once over a `final` implementation's inline `get_val`:
// blocks of four rows, then the remainder one by one.
template <class Derived, class T>
class ColumnValuesBase : public ColumnValues<T> {
 public:
  void get_vals(std::span<const std::uint32_t> indexes, std::span<T> output) const override {
    if (indexes.size() != output.size()) panic(messages::kBatchLengthMismatch);
    const Derived& self = derived();
    const std::size_t n = indexes.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      output[i] = self.Derived::get_val(indexes[i]);
      output[i + 1] = self.Derived::get_val(indexes[i + 1]);
      output[i + 2] = self.Derived::get_val(indexes[i + 2]);
      output[i + 3] = self.Derived::get_val(indexes[i + 3]);
    }
    for (; i < n; ++i) output[i] = self.Derived::get_val(indexes[i]);
  }

  void get_vals_opt(std::span<const std::uint32_t> indexes,
                    std::span<std::optional<T>> output) const override {
    if (indexes.size() != output.size()) panic(messages::kBatchLengthMismatch);
    const Derived& self = derived();
    const std::size_t n = indexes.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      output[i] = self.Derived::get_val(indexes[i]);
      output[i + 1] = self.Derived::get_val(indexes[i + 1]);
      output[i + 2] = self.Derived::get_val(indexes[i + 2]);
      output[i + 3] = self.Derived::get_val(indexes[i + 3]);
    }
    for (; i < n; ++i) output[i] = self.Derived::get_val(indexes[i]);
  }

  void get_range(std::uint64_t start, std::span<T> output) const override {
    const Derived& self = derived();
    const std::size_t n = output.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      output[i] = self.Derived::get_val(static_cast<std::uint32_t>(start + i));
      output[i + 1] = self.Derived::get_val(static_cast<std::uint32_t>(start + i + 1));
      output[i + 2] = self.Derived::get_val(static_cast<std::uint32_t>(start + i + 2));
      output[i + 3] = self.Derived::get_val(static_cast<std::uint32_t>(start + i + 3));
    }
    for (; i < n; ++i) output[i] = self.Derived::get_val(static_cast<std::uint32_t>(start + i));
  }

  std::unique_ptr<ValueIter<T>> iter() const override {
    return std::make_unique<RowIter<T, Derived>>(derived(), derived().Derived::num_vals());
  }

 private:
  const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

// A shared handle that is itself a column: every operation forwards to the object it holds.
// Gives an existing shared column the place of a converting view.
template <class T>
class SharedColumnValues final : public ColumnValues<T> {
 public:
  explicit SharedColumnValues(ColumnValuesPtr<T> inner) : inner_(std::move(inner)) {}

  T get_val(std::uint32_t row) const override { return inner_->get_val(row); }
  void get_vals(std::span<const std::uint32_t> indexes, std::span<T> output) const override {
    inner_->get_vals(indexes, output);
  }
  void get_vals_opt(std::span<const std::uint32_t> indexes,
                    std::span<std::optional<T>> output) const override {
    inner_->get_vals_opt(indexes, output);
  }
  void get_range(std::uint64_t start, std::span<T> output) const override {
    inner_->get_range(start, output);
  }
  void get_row_ids_for_value_range(T low, T high, std::uint32_t row_start, std::uint32_t row_end,
                                   std::vector<std::uint32_t>& output) const override {
    inner_->get_row_ids_for_value_range(low, high, row_start, row_end, output);
  }
  T min_value() const override { return inner_->min_value(); }
  T max_value() const override { return inner_->max_value(); }
  std::uint32_t num_vals() const override { return inner_->num_vals(); }
  std::unique_ptr<ValueIter<T>> iter() const override { return inner_->iter(); }

 private:
  ColumnValuesPtr<T> inner_;
};

}  // namespace textrix::columnar
