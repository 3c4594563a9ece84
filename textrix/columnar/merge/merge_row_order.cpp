/*
 * Works out the column index of a merged column from the indexes of its sources: first the
 * cardinality, then, unless that is Full, lazy walks that yield the merged rows with values and,
 * for Multivalued, the running start offsets. merge_column_index picks the stacked or the shuffled
 * pair of walks by the order's variant. A rows walk and its offsets walk go over the sources in
 * the same sequence and must agree on which rows have values, since the n-th listed row owns the
 * values between offsets n and n + 1.
 */
#include "textrix/columnar/merge/merge_row_order.hpp"

#include <algorithm>
#include <optional>

#include "textrix/common/panic.hpp"
#include "textrix/ownedbytes/set_bit_positions.hpp"

namespace textrix::columnar {
namespace {

// Compares the enumerators' numbers, so Cardinality has to keep Full lowest and Multivalued
// highest; the callers start from Full and treat Multivalued as the top.
Cardinality max_cardinality(Cardinality a, Cardinality b) {
  return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

// The cardinality a source index brings to a merge that keeps all of its rows.
Cardinality own_cardinality(const ColumnIndex& index) {
  // A source without the column still brings its rows, and those have no value: 3 documents make
  // the merge Optional. With 0 documents it returns Full, the lowest value, which leaves the other
  // sources' result unchanged.
  if (index.kind() == ColumnIndex::Kind::Empty) {
    return index.num_docs().value_or(0) > 0 ? Cardinality::Optional : Cardinality::Full;
  }
  return index.cardinality();
}

// The cardinality the alive rows of a source need: deletes can lower it (an optional column whose
// surviving rows all have a value is full). Stops as soon as the source's own cardinality is met.
Cardinality alive_cardinality(const ColumnIndex& index, const AliveBitSet& alive) {
  if (index.kind() == ColumnIndex::Kind::Full) return Cardinality::Full;
  if (index.kind() == ColumnIndex::Kind::Empty && index.num_docs().value_or(0) == 0) return Cardinality::Full;
  // Deletes can only lower the cardinality, so the scan may end once it reaches this. With counts
  // 1, 0, 2 in a multivalued source, `seen` goes Full, Optional, Multivalued and the loop breaks.
  // If no row is alive, `seen` stays Full.
  const Cardinality ceiling = own_cardinality(index);
  Cardinality seen = Cardinality::Full;
  SetBitPositions rows(alive);
  while (auto row = rows.next()) {
    const std::uint32_t n = index.row_range(*row).size();
    const Cardinality c = n == 1   ? Cardinality::Full
                          : n == 0 ? Cardinality::Optional
                                   : Cardinality::Multivalued;
    seen = max_cardinality(seen, c);
    if (seen == ceiling) break;
  }
  return seen;
}

Cardinality merged_cardinality(std::span<const ColumnIndex> sources, const MergeOrder& order) {
  Cardinality merged = Cardinality::Full;
  if (std::holds_alternative<StackedOrder>(order)) {
    for (const ColumnIndex& index : sources) merged = max_cardinality(merged, own_cardinality(index));
    return merged;
  }
  // The cardinality comes from the alive sets, not from `source_rows`, so the two must describe
  // the same surviving rows. The loop ends early at Multivalued because nothing can raise it
  // further.
  const auto& alive = std::get<ShuffledOrder>(order).alive_bitsets;
  const std::size_t n = std::min(sources.size(), alive.size());
  for (std::size_t s = 0; s < n && merged != Cardinality::Multivalued; ++s) {
    const Cardinality c =
        alive[s] == nullptr ? own_cardinality(sources[s]) : alive_cardinality(sources[s], *alive[s]);
    merged = max_cardinality(merged, c);
  }
  return merged;
}

// --- Stack order -------------------------------------------------------------------------------

// The rows with a value of one source, in row order, plus the source's first merged row.
class SourceRows {
 public:
  // At most one of the three states is set up: the row counter or one of the two iterators. An
  // Empty index sets none of them, so the first next() already reports the end.
  SourceRows(const ColumnIndex& index, std::uint32_t num_rows, std::uint32_t offset) : offset_(offset) {
    switch (index.kind()) {
      case ColumnIndex::Kind::Empty:
        break;
      case ColumnIndex::Kind::Full:
        full_end_ = num_rows;
        break;
      case ColumnIndex::Kind::Optional:
        optional_.emplace(*index.optional_index());
        break;
      case ColumnIndex::Kind::Multivalued:
        multivalued_.emplace(*index.multivalued_index());
        break;
    }
  }
  std::optional<std::uint32_t> next() {
    std::optional<std::uint32_t> row;
    if (optional_) {
      row = optional_->next();
    } else if (multivalued_) {
      row = multivalued_->next();
    } else if (full_next_ < full_end_) {
      row = full_next_++;
    }
    if (!row) return std::nullopt;
    // The iterators count rows within the source; the offset turns them into merged rows. Row 1 of
    // a source whose first merged row is 2 becomes 3.
    return *row + offset_;
  }

 private:
  std::uint32_t offset_;
  std::uint32_t full_next_ = 0, full_end_ = 0;
  std::optional<OptionalDocIter> optional_;
  std::optional<MultivaluedDocIter> multivalued_;
};

// The value counts of one source's rows with values, in row order.
class SourceCounts {
 public:
  // Rows of a Full or Optional index that have a value have exactly one, so a countdown of ones is
  // enough. Only a multivalued index needs its start offsets read, through a pointer borrowed from
  // the index.
  SourceCounts(const ColumnIndex& index, std::uint32_t num_rows) {
    switch (index.kind()) {
      case ColumnIndex::Kind::Empty:
        break;
      case ColumnIndex::Kind::Full:
        ones_ = num_rows;
        break;
      case ColumnIndex::Kind::Optional:
        ones_ = index.optional_index()->num_non_null_rows();
        break;
      case ColumnIndex::Kind::Multivalued: {
        const MultivaluedIndex& m = *index.multivalued_index();
        starts_ = m.start_offsets().get();
        num_starts_ = starts_->num_vals();
        // In the plain layout every document has an entry; only those with values are listed.
        skip_zero_ = m.optional_index() == nullptr;
        break;
      }
    }
  }
  std::optional<std::uint32_t> next() {
    if (ones_ > 0) {
      --ones_;
      return 1;
    }
    // Each count is the gap between neighbouring offsets, so the last offset only closes a range.
    // Offsets 0, 2, 2, 5 give 2, 0, 3, or 2, 3 when zeros are skipped. Writing the test as `pos_ +
    // 1 <` also ends at once on an empty list, where subtracting 1 from the length would wrap.
    while (starts_ != nullptr && pos_ + 1 < num_starts_) {
      const std::uint32_t a = starts_->get_val(pos_), b = starts_->get_val(pos_ + 1);
      ++pos_;
      // Keeps the unsigned subtraction from wrapping to a huge count should the offsets ever
      // decrease.
      const std::uint32_t n = b > a ? b - a : 0;
      if (n > 0 || !skip_zero_) return n;
    }
    return std::nullopt;
  }

 private:
  std::uint32_t ones_ = 0;
  const ColumnValues<std::uint32_t>* starts_ = nullptr;
  std::uint32_t num_starts_ = 0;
  std::uint32_t pos_ = 0;
  bool skip_zero_ = false;
};

// Yields the merged numbers of the rows with values, opening one source at a time. The state of a
// pass lives in Iter, so each fresh_iter() starts again at the first source.
class StackedRowsWalk final : public RepeatableValues<std::uint32_t> {
 public:
  StackedRowsWalk(std::span<const ColumnIndex> sources, const StackedOrder& order)
      : sources_(sources), order_(&order) {}
  std::unique_ptr<ValueIter<std::uint32_t>> fresh_iter() const override {
    return std::make_unique<Iter>(sources_, *order_);
  }

 private:
  class Iter final : public ValueIter<std::uint32_t> {
   public:
    Iter(std::span<const ColumnIndex> sources, const StackedOrder& order)
        : sources_(sources), order_(&order) {}
    std::optional<std::uint32_t> next() override {
      for (;;) {
        if (current_) {
          if (auto row = current_->next()) return row;
          current_.reset();
        }
        if (next_source_ >= sources_.size()) return std::nullopt;
        const std::size_t s = next_source_++;
        // The sums are cumulative, so the difference is this source's own row count: with sums {2,
        // 5}, source 1 has offset 2 and 3 rows. A source that yields nothing just sends the loop
        // on to the next one.
        const std::uint32_t offset = order_->offset(s);
        current_.emplace(sources_[s], order_->row_count_sums[s] - offset, offset);
      }
    }
    // Stays 0 even while rows are left, so a caller can't size anything by it; only next() tells
    // where the end is.
    std::size_t remaining() const override { return 0; }

   private:
    std::span<const ColumnIndex> sources_;
    const StackedOrder* order_;
    std::size_t next_source_ = 0;
    std::optional<SourceRows> current_;
  };
  std::span<const ColumnIndex> sources_;
  const StackedOrder* order_;
};

// 0, then the running total of values after each row with values.
class StackedOffsetsWalk final : public RepeatableValues<std::uint64_t> {
 public:
  StackedOffsetsWalk(std::span<const ColumnIndex> sources, const StackedOrder& order)
      : sources_(sources), order_(&order) {}
  std::unique_ptr<ValueIter<std::uint64_t>> fresh_iter() const override {
    return std::make_unique<Iter>(sources_, *order_);
  }

 private:
  class Iter final : public ValueIter<std::uint64_t> {
   public:
    Iter(std::span<const ColumnIndex> sources, const StackedOrder& order)
        : sources_(sources), order_(&order) {}
    std::optional<std::uint64_t> next() override {
      // The leading 0 is the start of the first row's values, which makes the list one longer than
      // the list of rows with values.
      if (!started_) {
        started_ = true;
        return 0;
      }
      for (;;) {
        if (current_) {
          if (auto n = current_->next()) {
            // The total is not reset between sources: counts 2, 1 from one source and 3 from the
            // next give 0, 2, 3, 6.
            total_ += *n;
            return total_;
          }
          current_.reset();
        }
        if (next_source_ >= sources_.size()) return std::nullopt;
        const std::size_t s = next_source_++;
        current_.emplace(sources_[s], order_->row_count_sums[s] - order_->offset(s));
      }
    }
    std::size_t remaining() const override { return started_ ? 0 : 1; }

   private:
    std::span<const ColumnIndex> sources_;
    const StackedOrder* order_;
    std::size_t next_source_ = 0;
    std::optional<SourceCounts> current_;
    std::uint64_t total_ = 0;
    bool started_ = false;
  };
  std::span<const ColumnIndex> sources_;
  const StackedOrder* order_;
};

// --- Shuffled order ----------------------------------------------------------------------------

class ShuffledRowsWalk final : public RepeatableValues<std::uint32_t> {
 public:
  ShuffledRowsWalk(std::span<const ColumnIndex> sources, const ShuffledOrder& order)
      : sources_(sources), rows_(order.source_rows) {}
  std::unique_ptr<ValueIter<std::uint32_t>> fresh_iter() const override {
    return std::make_unique<Iter>(sources_, rows_);
  }

 private:
  class Iter final : public ValueIter<std::uint32_t> {
   public:
    Iter(std::span<const ColumnIndex> sources, std::span<const RowAddr> rows)
        : sources_(sources), rows_(rows) {}
    std::optional<std::uint32_t> next() override {
      while (n_ < rows_.size()) {
        const RowAddr& a = rows_[n_];
        // The merged row is the position in the list and advances whether or not the source row
        // has a value. If only the middle one of three listed rows lacks a value, the walk yields
        // 0 and 2.
        const auto row = static_cast<std::uint32_t>(n_++);
        if (sources_[a.segment_ord].has_value(a.row_id)) return row;
      }
      return std::nullopt;
    }
    std::size_t remaining() const override { return 0; }

   private:
    std::span<const ColumnIndex> sources_;
    std::span<const RowAddr> rows_;
    std::size_t n_ = 0;
  };
  std::span<const ColumnIndex> sources_;
  std::span<const RowAddr> rows_;
};

// Skips rows with a count of 0, as ShuffledRowsWalk does through has_value, so that the offsets
// stay in step with the rows listed there.
class ShuffledOffsetsWalk final : public RepeatableValues<std::uint64_t> {
 public:
  ShuffledOffsetsWalk(std::span<const ColumnIndex> sources, const ShuffledOrder& order)
      : sources_(sources), rows_(order.source_rows) {}
  std::unique_ptr<ValueIter<std::uint64_t>> fresh_iter() const override {
    return std::make_unique<Iter>(sources_, rows_);
  }

 private:
  class Iter final : public ValueIter<std::uint64_t> {
   public:
    Iter(std::span<const ColumnIndex> sources, std::span<const RowAddr> rows)
        : sources_(sources), rows_(rows) {}
    std::optional<std::uint64_t> next() override {
      if (!started_) {
        started_ = true;
        return 0;
      }
      while (n_ < rows_.size()) {
        const RowAddr& a = rows_[n_++];
        const std::uint32_t count = source_doc_num_values(sources_[a.segment_ord], a.row_id);
        if (count > 0) {
          total_ += count;
          return total_;
        }
      }
      return std::nullopt;
    }
    std::size_t remaining() const override { return started_ ? 0 : 1; }

   private:
    std::span<const ColumnIndex> sources_;
    std::span<const RowAddr> rows_;
    std::size_t n_ = 0;
    std::uint64_t total_ = 0;
    bool started_ = false;
  };
  std::span<const ColumnIndex> sources_;
  std::span<const RowAddr> rows_;
};

}  // namespace

// Builds running totals: sources of 2, 0 and 3 documents give {2, 2, 5}, so an empty source
// repeats the sum before it. The total number of rows has to fit in 32 bits.
StackedOrder stacked_order(std::span<const ColumnarReader> sources) {
  StackedOrder order;
  std::uint32_t sum = 0;
  for (const ColumnarReader& source : sources) {
    sum += source.num_docs();
    order.row_count_sums.push_back(sum);
  }
  return order;
}

std::uint32_t merge_order_num_rows(const MergeOrder& order) {
  if (const auto* stacked = std::get_if<StackedOrder>(&order)) {
    return stacked->row_count_sums.empty() ? 0 : stacked->row_count_sums.back();
  }
  return static_cast<std::uint32_t>(std::get<ShuffledOrder>(order).source_rows.size());
}

std::uint32_t source_doc_num_values(const ColumnIndex& index, std::uint32_t row_id) {
  return index.row_range(row_id).size();
}

ColumnIndexDescription merge_column_index(std::span<const ColumnIndex> sources, const MergeOrder& order) {
  ColumnIndexDescription out;
  out.cardinality = merged_cardinality(sources, order);
  out.num_rows = merge_order_num_rows(order);
  // With exactly one value per row, the row number is also the value's position, so both walks
  // stay null.
  if (out.cardinality == Cardinality::Full) return out;
  if (const auto* stacked = std::get_if<StackedOrder>(&order)) {
    if (out.cardinality == Cardinality::Optional) {
      // An Optional result carries no start offsets, so a multivalued source could not be
      // described by it. The cardinality was derived separately from the kind tested here, and a
      // mismatch panics instead of writing a wrong index.
      for (const ColumnIndex& index : sources) {
        if (index.kind() == ColumnIndex::Kind::Multivalued)
          panic("No multivalued index is allowed when stacking column index");
      }
    }
    out.rows_with_values = std::make_unique<StackedRowsWalk>(sources, *stacked);
    if (out.cardinality == Cardinality::Multivalued)
      out.start_offsets = std::make_unique<StackedOffsetsWalk>(sources, *stacked);
    return out;
  }
  const auto& shuffled = std::get<ShuffledOrder>(order);
  // The walks read only the row list and never the alive sets, so the list itself must already
  // leave out the deleted rows.
  out.rows_with_values = std::make_unique<ShuffledRowsWalk>(sources, shuffled);
  if (out.cardinality == Cardinality::Multivalued)
    out.start_offsets = std::make_unique<ShuffledOffsetsWalk>(sources, shuffled);
  return out;
}

}  // namespace textrix::columnar
