/*
 * Maps documents to runs of rows through a column of start offsets, where two neighbouring entries
 * bound one run. With an optional index a document is first turned into its rank, which addresses
 * the offsets; without one the document number does so directly. open checks the entry count, and
 * the lookups rely on `num_starts_` being at least 1. select_batch maps rows back to documents,
 * and MultivaluedDocIter walks the documents that have rows.
 */
#include "textrix/columnar/column_index/multivalued_index.hpp"

#include <algorithm>
#include <string>

#include "textrix/columnar/column_values/open_column_values.hpp"
#include "textrix/common/panic.hpp"

namespace textrix::columnar {
namespace {

IoError corrupt(const char* what) {
  return IoError::custom(IoErrorKind::InvalidData, std::string("Corrupted multivalued index: ") + what);
}

}  // namespace

std::expected<MultivaluedIndex, IoError> MultivaluedIndex::open(OwnedBytes body,
                                                                std::uint32_t format_version) {
  MultivaluedIndex index;
  // The plain layout has no trailer, so its whole body is the offsets column.
  OwnedBytes starts_bytes = body;
  if (format_version != 1) {
    if (body.len() < 4) return std::unexpected(corrupt("shorter than its length trailer"));
    const auto tail = body.as_slice().last(4);
    const std::uint64_t l = std::uint64_t{tail[0]} | std::uint64_t{tail[1]} << 8 |
                            std::uint64_t{tail[2]} << 16 | std::uint64_t{tail[3]} << 24;
    // The length check above keeps this subtraction from wrapping.
    if (l > body.len() - 4) return std::unexpected(corrupt("optional index length beyond the body"));
    auto optional = OptionalIndex::open(body.slice(0, l));
    if (!optional) return std::unexpected(optional.error());
    index.optional_ = std::move(*optional);
    // In a body of 100 bytes with l = 30, the optional index takes bytes 0 .. 30 and the offsets
    // bytes 30 .. 96.
    starts_bytes = body.slice(l, body.len() - 4);
  }
  auto starts = open_u32_column_values(std::move(starts_bytes));
  if (!starts) return std::unexpected(starts.error());
  index.starts_ = std::move(*starts);
  index.num_starts_ = index.starts_->num_vals();
  // Every operation reads S(p + 1) for the last listed document; a column without its final
  // total (or with entries for documents the optional index does not list) is corrupt.
  if (index.num_starts_ == 0) return std::unexpected(corrupt("no start offsets"));
  // Three documents with values need four offsets. The sum is taken in 64 bits so that the largest
  // u32 count cannot wrap to 0.
  if (index.optional_ && index.num_starts_ != std::uint64_t{index.optional_->num_non_null_rows()} + 1) {
    return std::unexpected(corrupt("start offsets do not match the documents with values"));
  }
  return index;
}

// The caller must ensure pos + 1 < num_starts_, as neither read is checked here.
RowRange MultivaluedIndex::rows_at(std::uint32_t pos) const {
  const std::uint32_t start = starts_->get_val(pos);
  const std::uint32_t end = starts_->get_val(pos + 1);
  return {start, end < start ? start : end};
}

RowRange MultivaluedIndex::row_range(std::uint32_t doc) const {
  if (optional_) {
    const auto rank = optional_->rank_if_exists(doc);
    if (!rank) return {};
    return rows_at(*rank);
  }
  // Four offsets describe documents 0 .. 2, so document 3 gets an empty range.
  if (doc >= num_starts_ - 1) return {};
  return rows_at(doc);
}

RowRange MultivaluedIndex::doc_range_to_rows(std::uint32_t a, std::uint32_t b) const {
  std::uint32_t pa = a;
  std::uint32_t pb = b;
  if (optional_) {
    pa = optional_->rank(a);
    pb = optional_->rank(b);
  } else {
    // A bound past the last document is clamped to the final entry, the total row count.
    pa = std::min(pa, num_starts_ - 1);
    pb = std::min(pb, num_starts_ - 1);
  }
  const std::uint32_t start = starts_->get_val(pa);
  const std::uint32_t end = starts_->get_val(pb);
  return {start, end < start ? start : end};
}

void MultivaluedIndex::select_batch(std::uint32_t first_doc, std::vector<std::uint32_t>& rows) const {
  if (rows.empty()) return;
  std::uint32_t pos = first_doc;
  if (optional_) {
    pos = optional_->rank(first_doc);
    if (pos > rows[0]) panic("assertion failed: cur_pos_in_idx <= ranks[0]");
  } else if (first_doc >= num_starts_ || starts_->get_val(first_doc) > rows[0]) {
    panic("assertion failed: self.start_index_column.get_val(docid_start) <= ranks[0]");
  }
  // Compacts in place: `write` never passes `i`, so each row is read before its slot is reused.
  // With offsets 0, 2, 2, 5 and rows 0, 1, 3, `pos` takes the values 0, 0, 2 and the batch becomes
  // 0, 2; document 1 has no rows and is passed over.
  std::size_t write = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t row = rows[i];
    // Bounded by the last entry so that a row beyond the total cannot walk past the column.
    while (pos + 1 < num_starts_ && starts_->get_val(pos + 1) <= row) ++pos;
    // Sorted rows put equal owners next to each other, so comparing with the last kept entry is
    // enough.
    if (write == 0 || rows[write - 1] != pos) rows[write++] = pos;
  }
  rows.resize(write);
  if (optional_) {
    // The batch holds ranks at this point. They ascend, as the forward-only cursor requires.
    RankCursor cursor = optional_->cursor();
    for (auto& rank : rows) rank = cursor.select(rank);
  }
}

std::optional<std::uint32_t> MultivaluedIndex::next_doc_with_value(std::uint32_t doc) const {
  if (optional_) return optional_->next_doc_with_value(doc);
  // Equal neighbouring offsets mean a document without rows, so the scan moves on to the first
  // increase.
  for (std::uint32_t i = doc; i + 1 < num_starts_; ++i) {
    if (starts_->get_val(i) < starts_->get_val(i + 1)) return i;
  }
  return std::nullopt;
}

std::uint32_t MultivaluedIndex::num_docs() const {
  return optional_ ? optional_->num_docs() : num_starts_ - 1;
}

std::uint32_t MultivaluedIndex::num_rows() const { return starts_->get_val(num_starts_ - 1); }

MultivaluedDocIter::MultivaluedDocIter(const MultivaluedIndex& index) : index_(&index) {
  if (const auto* optional = index.optional_index()) optional_.emplace(*optional);
}

std::optional<std::uint32_t> MultivaluedDocIter::next() {
  if (optional_) return optional_->next();
  while (pos_ + 1 < index_->num_starts_) {
    // Advancing before the test lets the next call resume after the document returned.
    const std::uint32_t doc = pos_++;
    if (!index_->rows_at(doc).empty()) return doc;
  }
  return std::nullopt;
}

}  // namespace textrix::columnar
