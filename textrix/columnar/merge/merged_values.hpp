// The values of a merged column in the merged row order, fetched from the source columns as the
// writer asks for them: no value is buffered, so a column of any size merges in constant memory.
//
//   Stacked   every source's values in row order, source after source (sources without the
//             column contribute nothing);
//   Shuffled  for each listed source row, the values at its row range in its source column.
//
// Dictionary columns pass their term ordinals through the source's ordinal remap on the way.
// Creating a walk only copies pointers, so the codec choice may walk the values twice. The
// sources must outlive every walk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "textrix/columnar/column_index/column_index.hpp"
#include "textrix/columnar/column_values/column_values.hpp"
#include "textrix/columnar/merge/merge_row_order.hpp"

namespace textrix::columnar {

template <class T>
struct MergeSource {
  const ColumnIndex* index = nullptr;                 // never null
  const ColumnValues<T>* values = nullptr;            // null: the source has no column
  const std::vector<std::uint64_t>* remap = nullptr;  // dictionary columns: source ordinal -> merged
};

template <class T>
class MergedValues final : public RepeatableValues<T> {
 public:
  MergedValues(std::span<const MergeSource<T>> sources, const MergeOrder& order)
      : sources_(sources), order_(&order) {}

  std::unique_ptr<ValueIter<T>> fresh_iter() const override {
    if (const auto* shuffled = std::get_if<ShuffledOrder>(order_))
      return std::make_unique<ShuffledIter>(sources_, shuffled->source_rows);
    return std::make_unique<StackedIter>(sources_);
  }

 private:
  static T mapped(const MergeSource<T>& source, T value) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (source.remap != nullptr) return (*source.remap)[value];
    }
    return value;
  }

  class StackedIter final : public ValueIter<T> {
   public:
    explicit StackedIter(std::span<const MergeSource<T>> sources) : sources_(sources) {}
    std::optional<T> next() override {
      for (;;) {
        if (current_) {
          if (auto v = current_->next()) return mapped(sources_[source_ - 1], *v);
          current_.reset();
        }
        if (!open_next()) return std::nullopt;
      }
    }
    std::size_t remaining() const override { return current_ ? current_->remaining() : 0; }
    std::uint64_t skip(std::uint64_t n) override {
      while (n > 0) {
        if (current_) {
          n = current_->skip(n);
          if (n == 0) break;
          current_.reset();
        }
        if (!open_next()) break;
      }
      return n;
    }

   private:
    bool open_next() {
      while (source_ < sources_.size()) {
        const MergeSource<T>& s = sources_[source_++];
        if (s.values != nullptr) {
          current_ = s.values->iter();
          return true;
        }
      }
      return false;
    }
    std::span<const MergeSource<T>> sources_;
    std::size_t source_ = 0;  // next source to open
    std::unique_ptr<ValueIter<T>> current_;
  };

  class ShuffledIter final : public ValueIter<T> {
   public:
    ShuffledIter(std::span<const MergeSource<T>> sources, std::span<const RowAddr> rows)
        : sources_(sources), rows_(rows) {}
    std::optional<T> next() override {
      if (!locate()) return std::nullopt;
      return mapped(*current_, current_->values->get_val(row_++));
    }
    std::size_t remaining() const override { return end_ - row_; }
    std::uint64_t skip(std::uint64_t n) override {
      while (n > 0 && locate()) {
        const std::uint64_t step = std::min<std::uint64_t>(n, end_ - row_);
        row_ += static_cast<std::uint32_t>(step);
        n -= step;
      }
      return n;
    }

   private:
    // Makes the cursor stand on a row with a value; false at the end.
    bool locate() {
      while (row_ >= end_) {
        if (next_ >= rows_.size()) return false;
        const RowAddr& a = rows_[next_++];
        const MergeSource<T>& s = sources_[a.segment_ord];
        if (s.values == nullptr) continue;
        const RowRange range = s.index->row_range(a.row_id);
        current_ = &s;
        row_ = range.start;
        end_ = range.end < range.start ? range.start : range.end;
      }
      return true;
    }
    std::span<const MergeSource<T>> sources_;
    std::span<const RowAddr> rows_;
    std::size_t next_ = 0;
    const MergeSource<T>* current_ = nullptr;
    std::uint32_t row_ = 0, end_ = 0;
  };

  std::span<const MergeSource<T>> sources_;
  const MergeOrder* order_;
};

}  // namespace textrix::columnar
