#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vandrelle::vstore {

// A table's rows as one byte a value, for choosing a query's candidates by cosine among the rows
// of the partitions it probes (or every row). Each row is scaled to its own largest value (255
// for a row without negative values, 127 around 128 for one with them), and a query to its
// largest at 127, so the products are whole numbers summed exactly and the estimate depends on
// the row and the query alone, never on the batch. The candidates are measured exactly
// afterwards; only which rows they are comes from here. Rows lie in groups of 16, four values of
// each of them in one 64-byte word, so that one byte product adds four values of 16 rows.
class ByteRows {
 public:
  // Whether this processor has the byte products the scan is written for (AVX-512 with VNNI);
  // without them it would be slower than an index.
  static bool available();

  explicit ByteRows(std::size_t dim);
  // Room for lists of the given numbers of rows, each to be written with put(), from as many
  // threads as there are lists.
  ByteRows(std::size_t dim, std::span<const std::size_t> list_rows);
  // Room for the lists of `base` grown to the given numbers of rows (each at least its number in
  // `base`): a list's rows from `base` come first, copied as they are, and the rest of its room is
  // written with put(). Copying the bytes costs a hundredth of coding the rows again, so an index
  // that grows by a part at a time does not code its earlier rows over and over.
  ByteRows(const ByteRows& base, std::span<const std::size_t> list_rows);
  // Appends a row (dim floats) with its id. A row with no direction (all zeros, or a value that
  // is not a finite number) is kept but estimated below every other.
  void add(const float* row, std::uint64_t id);
  // The place of a list's first row, and the row at a place within a list's room.
  std::size_t list_place(std::size_t list) const;
  void put(std::size_t place, const float* row, std::uint64_t id);

  // Ends a list of rows (a partition of an index): the rows added since the last end, or from the
  // start, are list number lists() - 1 from now on.
  void end_list();
  std::size_t lists() const { return list_starts_.empty() ? 0 : list_starts_.size() - 1; }
  // The ids of a list's rows, in the order they were written.
  std::span<const std::uint64_t> list_ids(std::size_t list) const {
    return std::span<const std::uint64_t>(ids_).subspan(list_place(list), list_rows_[list]);
  }

  // The rows' places, a list's padding to a group of 16 counted.
  std::size_t size() const { return ids_.size(); }
  std::size_t dim() const { return dim_; }

  // The ids of each query's `want` rows with the largest estimated cosine (fewer when the rows are
  // fewer), in no order; `queries` holds the queries' dim values one after another. With
  // `probed`, a query's rows are those of its lists there, else every row. Only where available()
  // holds. The same query gives the same ids whatever else the batch holds.
  void nearest(std::span<const float> queries, std::size_t want, std::vector<std::vector<std::uint64_t>>& out,
               const std::vector<std::vector<std::uint32_t>>* probed = nullptr) const;

 private:
  std::size_t dim_;
  std::size_t words_;                       // dim rounded up to four, over four: the words of a row
  std::vector<std::uint8_t> codes_;         // groups of 16 rows, word by word: 64 bytes a word of a group
  std::vector<float> scale_;                // by row (a group's padding too): the product's weight
  std::vector<float> floor_;                // by row: 0, or the lowest float for a row with no direction
  std::vector<std::uint16_t> signed_;       // by group: the rows coded around 128
  std::vector<std::uint64_t> ids_;          // by row place (0 for a list's padding)
  std::vector<std::uint32_t> list_starts_;  // the first group of each list, and the end
  std::vector<std::size_t> list_rows_;      // the rows of each list, its padding not counted
  bool ends_in_group_ = false;
};

}  // namespace vandrelle::vstore
