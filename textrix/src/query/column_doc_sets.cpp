/*
 * Walks the documents that have a value in a column, or whose value lies in a range, straight from
 * the column's index and values. The presence cursor keeps just its current document and asks its
 * sources afresh at each step. The range cursor keeps a batch of matches in loaded_ and a scan
 * position in next_fetch_; advance, seek and fill_buffer use up the batch and call fetch once
 * cursor_ has passed it. Loaded documents lie below next_fetch_, which lets seek move the scan
 * forward without losing a match.
 */
#include "textrix/src/query/column_doc_sets.hpp"

#include <algorithm>
#include <limits>

namespace textrix {

namespace {

using columnar::ColumnIndex;

std::optional<std::uint32_t> next_with_value(const ColumnIndex& index, DocId from) {
  if (const auto* optional = index.optional_index()) return optional->next_doc_with_value(from);
  if (const auto* multivalued = index.multivalued_index()) return multivalued->next_doc_with_value(from);
  return std::nullopt;
}

// What an exists query expects to find in a source: its documents with a value (a multivalued
// index without an optional part counts every document it covers).
std::uint32_t presence_count(const ColumnIndex& index) {
  if (const auto* optional = index.optional_index()) return optional->num_non_null_rows();
  if (const auto* multivalued = index.multivalued_index()) {
    if (const auto* optional = multivalued->optional_index()) return optional->num_non_null_rows();
    return multivalued->num_docs();
  }
  return 0;
}

}  // namespace

std::uint32_t column_num_docs(const ColumnIndex& index, std::uint32_t num_vals) {
  return index.num_docs().value_or(num_vals);
}

// A document present in two sources counts twice, so the cost may exceed the true number; the sum
// is taken in 64 bits and capped at the u32 maximum.
ColumnPresenceDocSet::ColumnPresenceDocSet(std::vector<ColumnIndex> sources) : sources_(std::move(sources)) {
  std::uint64_t cost = 0;
  for (const ColumnIndex& index : sources_) cost += presence_count(index);
  cost_ =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(cost, std::numeric_limits<std::uint32_t>::max()));
  current_ = next_present(0);
}

DocId ColumnPresenceDocSet::next_present(DocId from) const {
  DocId best = TERMINATED;
  for (const ColumnIndex& index : sources_) {
    if (auto d = next_with_value(index, from); d && *d < best) best = *d;
  }
  return best;
}

DocId ColumnPresenceDocSet::advance() {
  if (current_ == TERMINATED) return TERMINATED;
  current_ = next_present(current_ + 1);
  return current_;
}

DocId ColumnPresenceDocSet::seek(DocId target) {
  // Cursors never move back: a target at or below the current document leaves it.
  if (target <= current_) return current_;
  current_ = next_present(target);
  return current_;
}

SeekExactResult ColumnPresenceDocSet::seek_exact(DocId target) {
  if (target >= TERMINATED) return SeekExactResult::miss(target);
  if (current_ < target) current_ = next_present(target);
  if (current_ == target) return SeekExactResult::hit();
  // The cursor rests on current_, so doc stays readable after this miss.
  return SeekExactResult::miss(current_);
}

std::size_t ColumnPresenceDocSet::fill_buffer(DocBuffer& buffer) {
  if (current_ == TERMINATED) return 0;
  std::size_t n = 0;
  while (n < kDocBufferLen) {
    buffer[n++] = current_;
    current_ = next_present(current_ + 1);
    if (current_ == TERMINATED) break;
  }
  return n;
}

template <class T>
RangeDocSet<T>::RangeDocSet(columnar::Column<T> column, T start, T end)
    : column_(std::move(column)),
      start_(start),
      end_(end),
      n_(column_num_docs(column_.index, column_.values->num_vals())) {
  loaded_.reserve(32);
  if (start > column_.values->max_value() || end < column_.values->min_value()) {
    next_fetch_ = TERMINATED;  // the range misses every stored value: nothing to scan
    return;
  }
  fetch();
}

template <class T>
void RangeDocSet<T>::fetch() {
  while (cursor_ >= loaded_.size() && next_fetch_ < n_) {
    const auto block_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{next_fetch_} + horizon_, n_));
    const auto rows = column_.index.doc_range_to_rows(next_fetch_, block_end);
    const std::optional<DocId> previous_last =
        loaded_.empty() ? std::nullopt : std::optional<DocId>(loaded_.back());
    loaded_.clear();
    if (rows.start < rows.end)
      column_.values->get_row_ids_for_value_range(start_, end_, rows.start, rows.end, loaded_);
    // loaded_ holds row ids up to here; select_batch turns them into document ids in place.
    column_.index.select_batch(next_fetch_, loaded_);
    cursor_ = 0;
    // A document whose rows straddle two blocks is reported by both; it counts once.
    while (previous_last && cursor_ < loaded_.size() && loaded_[cursor_] == *previous_last) ++cursor_;
    next_fetch_ = block_end;
    if (block_end == n_) break;
    // Blocks grow as they are walked: in a long column they cover documents 0 to 127, then 128 to
    // 383, then 384 to 895.
    horizon_ = std::min(horizon_ * 2, kLastHorizon);
  }
}

template <class T>
void RangeDocSet<T>::note_target(DocId target) {
  // Close seeks keep the grown block size: after target 1000, a seek to 1127 keeps it, while 1128,
  // or a target below 1000, starts small again.
  if (!last_target_ || target < *last_target_ || target - *last_target_ > kFirstHorizon - 1)
    horizon_ = kFirstHorizon;
  last_target_ = target;
}

template <class T>
DocId RangeDocSet<T>::advance() {
  ++cursor_;
  fetch();
  return doc();
}

template <class T>
DocId RangeDocSet<T>::seek(DocId target) {
  note_target(target);
  // If the scan stands below the target, so does every loaded document, so the loop runs through
  // the batch before it fetches from the target on.
  if (next_fetch_ != TERMINATED) next_fetch_ = std::max(next_fetch_, target);
  for (;;) {
    while (cursor_ < loaded_.size() && loaded_[cursor_] < target) ++cursor_;
    if (cursor_ < loaded_.size() || next_fetch_ >= n_) break;
    fetch();
  }
  return doc();
}

template <class T>
SeekExactResult RangeDocSet<T>::seek_exact(DocId target) {
  if (target >= n_) return SeekExactResult::miss(TERMINATED);
  note_target(target);
  const columnar::RowRange rows = column_.index.row_range(target);
  for (std::uint32_t row = rows.start; row < rows.end; ++row) {
    const T v = column_.values->get_val(row);
    if (!(v < start_) && !(end_ < v)) {
      // The batch is replaced by this one hit, so the scan returns to the next document even if it
      // had gone further: after loading 0 to 127, a hit on 40 sets next_fetch_ to 41 and later
      // matches are found again.
      loaded_.assign(1, target);
      cursor_ = 0;
      next_fetch_ = target + 1;
      return SeekExactResult::hit();
    }
  }
  // Only this document was looked at, so the bound can rise by no more than one; the cursor and
  // its batch stay as they were.
  return SeekExactResult::miss(target + 1);
}

template <class T>
std::size_t RangeDocSet<T>::fill_buffer(DocBuffer& buffer) {
  if (cursor_ >= loaded_.size()) return 0;
  std::size_t n = 0;
  while (n < kDocBufferLen) {
    buffer[n++] = loaded_[cursor_++];
    if (cursor_ >= loaded_.size()) {
      // A new batch starts again at cursor_ 0, so one buffer can span several blocks.
      fetch();
      if (cursor_ >= loaded_.size()) break;
    }
  }
  return n;
}

template <class T>
std::uint64_t RangeDocSet<T>::cost() const {
  const double c = static_cast<double>(n_) * 0.8;
  if (!(c > 0.0)) return 0;
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

// The member definitions live in this source file, so another value type needs its own
// instantiation here before other sources can link against it.
template class RangeDocSet<std::uint64_t>;
template class RangeDocSet<columnar::Ipv6Addr>;

}  // namespace textrix
