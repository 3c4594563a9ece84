/*
 * Answers document and row lookups by switching on the kind of index held in `rep_`: the empty and
 * full kinds need no stored data, while the other two delegate to the index they wrap. kind() is a
 * cast of the variant's position, so the Kind enumerators and the variant's alternatives must keep
 * the same order, or std::get would throw. open_column_index builds the value from a code byte and
 * hands the remaining bytes to the matching body reader.
 */
#include "textrix/columnar/column_index/column_index.hpp"

#include <string>

namespace textrix::columnar {

Cardinality ColumnIndex::cardinality() const {
  switch (kind()) {
    case Kind::Full:
      return Cardinality::Full;
    case Kind::Multivalued:
      return Cardinality::Multivalued;
    case Kind::Empty:
    case Kind::Optional:
      break;
  }
  return Cardinality::Optional;
}

RowRange ColumnIndex::row_range(std::uint32_t doc) const {
  switch (kind()) {
    case Kind::Empty:
      return {};
    case Kind::Full:
      return {doc, doc + 1};
    case Kind::Optional: {
      // The rank is the number of documents with a value before this one. If documents 2, 5 and 9
      // have values, document 5 has rank 1 and owns rows 1 .. 2.
      const auto rank = std::get<OptionalIndex>(rep_).rank_if_exists(doc);
      if (!rank) return {};
      return {*rank, *rank + 1};
    }
    case Kind::Multivalued:
      return std::get<MultivaluedIndex>(rep_).row_range(doc);
  }
  return {};
}

RowRange ColumnIndex::doc_range_to_rows(std::uint32_t a, std::uint32_t b) const {
  switch (kind()) {
    case Kind::Empty:
      return {};
    case Kind::Full:
      return {a, b};
    case Kind::Optional: {
      const auto& index = std::get<OptionalIndex>(rep_);
      // Neither bound needs a value of its own, as rank counts the values below it. With documents
      // 2, 5 and 9, the range 3 .. 9 gives rows 1 .. 2, the row of document 5.
      return {index.rank(a), index.rank(b)};
    }
    case Kind::Multivalued:
      return std::get<MultivaluedIndex>(rep_).doc_range_to_rows(a, b);
  }
  return {};
}

void ColumnIndex::select_batch(std::uint32_t first_doc, std::vector<std::uint32_t>& rows) const {
  switch (kind()) {
    case Kind::Empty:
      rows.clear();
      return;
    // Row and document numbers are equal here, so the batch is already the answer.
    case Kind::Full:
      return;
    case Kind::Optional: {
      // Rows arrive sorted, so one cursor maps the whole batch with forward scans.
      RankCursor cursor = std::get<OptionalIndex>(rep_).cursor();
      // Distinct rows belong to distinct documents in this kind, so nothing is dropped and
      // `first_doc` is not needed.
      for (auto& row : rows) row = cursor.select(row);
      return;
    }
    case Kind::Multivalued:
      std::get<MultivaluedIndex>(rep_).select_batch(first_doc, rows);
      return;
  }
}

bool ColumnIndex::has_value(std::uint32_t doc) const {
  switch (kind()) {
    case Kind::Empty:
      return false;
    case Kind::Full:
      return true;
    case Kind::Optional:
      return std::get<OptionalIndex>(rep_).has_value(doc);
    case Kind::Multivalued:
      return std::get<MultivaluedIndex>(rep_).has_value(doc);
  }
  return false;
}

std::optional<std::uint32_t> ColumnIndex::num_docs() const {
  switch (kind()) {
    case Kind::Empty:
      return std::get<EmptyRep>(rep_).num_docs;
    case Kind::Full:
      return std::nullopt;
    case Kind::Optional:
      return std::get<OptionalIndex>(rep_).num_docs();
    case Kind::Multivalued:
      return std::get<MultivaluedIndex>(rep_).num_docs();
  }
  return std::nullopt;
}

std::expected<ColumnIndex, IoError> open_column_index(OwnedBytes bytes, std::uint32_t format_version) {
  if (bytes.is_empty()) {
    return std::unexpected(
        IoError::custom(IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."));
  }
  const std::uint8_t code = bytes[0];
  OwnedBytes body = bytes.slice(1, bytes.len());
  switch (code) {
    case 0:
      return ColumnIndex::full();
    case 1: {
      auto index = OptionalIndex::open(std::move(body));
      if (!index) return std::unexpected(index.error());
      return ColumnIndex(std::move(*index));
    }
    case 2: {
      auto index = MultivaluedIndex::open(std::move(body), format_version);
      if (!index) return std::unexpected(index.error());
      return ColumnIndex(std::move(*index));
    }
    default:
      return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "Invalid data"));
  }
}

}  // namespace textrix::columnar
