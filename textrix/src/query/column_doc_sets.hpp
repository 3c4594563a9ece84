// Document cursors read from fast-field columns instead of postings.
//
// `ColumnPresenceDocSet`: the documents that have a value in any of a few column indexes of one
// field (exists queries). Each step asks every index for its next document with a value and takes
// the smallest; the indexes keep no cursor, so a sparse column is walked by its blocks, never
// document by document.
//
// `RangeDocSet<T>`: the documents whose value in a column lies in [start, end], for u64 columns
// (numbers, dates, term ordinals) and IP address columns. It scans the column's values a block of
// documents at a time: 128 documents at first, doubling up to 100,000 while it is walked; a seek
// that jumps far starts again at 128, and the documents it jumps over are never scanned. A direct
// test of one document (`seek_exact`) reads only that document's rows. Its cost (0.8 times the
// column's documents) stays below the document count, so that it can lead an intersection with a
// long postings list.
//
// Both belong to one thread and must not outlive the columns they were made from.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "textrix/columnar/column_index/column_index.hpp"
#include "textrix/columnar/column_values/value_mapping.hpp"
#include "textrix/columnar/reader/column.hpp"
#include "textrix/src/query/doc_set.hpp"

namespace textrix {

class ColumnPresenceDocSet final : public DocSet {
 public:
  // `sources`: optional or multivalued indexes (full ones are every document, empty ones none:
  // callers leave both out). Stands on the first document with a value.
  explicit ColumnPresenceDocSet(std::vector<columnar::ColumnIndex> sources);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekExactResult seek_exact(DocId target) override;
  std::size_t fill_buffer(DocBuffer& buffer) override;
  DocId doc() const override { return current_; }
  std::uint32_t size_hint() const override { return cost_; }
  std::uint64_t cost() const override { return cost_; }

 private:
  DocId next_present(DocId from) const;

  std::vector<columnar::ColumnIndex> sources_;
  DocId current_ = TERMINATED;
  std::uint32_t cost_ = 0;
};

// The column's documents: the stored count of its index, or the number of values of a full one.
std::uint32_t column_num_docs(const columnar::ColumnIndex& index, std::uint32_t num_vals);

template <class T>
class RangeDocSet final : public DocSet {
 public:
  static constexpr std::uint32_t kFirstHorizon = 128;
  static constexpr std::uint32_t kLastHorizon = 100'000;

  RangeDocSet(columnar::Column<T> column, T start, T end);

  DocId doc() const override { return cursor_ < loaded_.size() ? loaded_[cursor_] : TERMINATED; }
  DocId advance() override;
  DocId seek(DocId target) override;
  SeekExactResult seek_exact(DocId target) override;
  std::size_t fill_buffer(DocBuffer& buffer) override;
  std::uint32_t size_hint() const override { return n_ / 10; }
  std::uint64_t cost() const override;

 private:
  // Loads blocks while the cursor has passed every loaded document and documents remain.
  void fetch();
  void note_target(DocId target);

  columnar::Column<T> column_;
  T start_, end_;
  std::uint32_t n_;
  std::vector<DocId> loaded_;  // ascending, distinct: the matches of the last fetch
  std::size_t cursor_ = 0;
  DocId next_fetch_ = 0;  // first document not yet scanned; TERMINATED when nothing is to be
  std::uint32_t horizon_ = kFirstHorizon;
  std::optional<DocId> last_target_;
};

extern template class RangeDocSet<std::uint64_t>;
extern template class RangeDocSet<columnar::Ipv6Addr>;

}  // namespace textrix
