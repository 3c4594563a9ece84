/*
 * Turns a column handle into a typed column held in memory. The layouts nest: a plain column is an
 * index, its values and the index length, while a bytes column puts a dictionary before such a
 * column and the dictionary length after it. Each opener therefore peels off one trailer from the
 * end and passes the parts on. One entry point chooses the opener by type and wraps the result in
 * a variant; the lenient one gives a u64 column for whatever type the handle has. Failures are
 * passed up as error values.
 */
#include "textrix/columnar/reader/dynamic_column.hpp"

#include <fmt/format.h>

#include "textrix/columnar/column_values/open_column_values.hpp"
#include "textrix/columnar/column_values/u128_based/compact_space/compact_space_reader.hpp"

namespace textrix::columnar {
namespace {

// Splits [head: L][rest][u32 L] into head and rest, checking L against the bytes before it.
std::expected<std::pair<OwnedBytes, OwnedBytes>, IoError> split_trailer(const OwnedBytes& bytes,
                                                                        const char* what) {
  // The trailer read below takes the last four bytes, so they have to exist first.
  if (bytes.len() < 4) {
    return std::unexpected(IoError::custom(
        IoErrorKind::InvalidData,
        fmt::format("Corrupted column: {} bytes, shorter than its {} length", bytes.len(), what)));
  }
  const auto t = bytes.as_slice().last(4);
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  const std::uint64_t l =
      std::uint64_t{t[0]} | std::uint64_t{t[1]} << 8 | std::uint64_t{t[2]} << 16 | std::uint64_t{t[3]} << 24;
  const std::uint64_t before = bytes.len() - 4;
  if (l > before) {
    return std::unexpected(IoError::custom(
        IoErrorKind::InvalidData,
        fmt::format("Corrupted column: {} length {} exceeds the {} bytes before it", what, l, before)));
  }
  // For 20 bytes with L = 6, the head is 0..6, the rest 6..16 and the trailer 16..20. L = 0 leaves
  // the head empty, and L = 16 leaves the rest empty.
  return std::pair{bytes.slice(0, l), bytes.slice(l, before)};
}

// Same layout as the u64-based columns; only the decoder of the values part differs.
std::expected<Column<Ipv6Addr>, IoError> open_ip_column(OwnedBytes bytes, std::uint32_t version) {
  auto parts = split_trailer(bytes, "column index");
  if (!parts) return std::unexpected(parts.error());
  auto index = open_column_index(std::move(parts->first), version);
  if (!index) return std::unexpected(index.error());
  auto values = open_compact_space_ipv6_values(std::move(parts->second));
  if (!values) return std::unexpected(values.error());
  return Column<Ipv6Addr>{std::move(*index), std::move(*values)};
}

// Rewraps an opener's result as the variant. `T` names the alternative explicitly, so the choice
// does not rest on implicit conversion.
template <class T, class Result>
std::expected<DynamicColumn, IoError> lift(Result result) {
  if (!result) return std::unexpected(result.error());
  return DynamicColumn(std::in_place_type<T>, std::move(*result));
}

}  // namespace

// Only the index opener receives the format version; the values part is opened the same way for
// versions 1 and 2. `T` decides how stored u64 values are mapped back.
template <class T>
std::expected<Column<T>, IoError> open_u64_column_values(OwnedBytes bytes, std::uint32_t format_version) {
  auto parts = split_trailer(bytes, "column index");
  if (!parts) return std::unexpected(parts.error());
  auto index = open_column_index(std::move(parts->first), format_version);
  if (!index) return std::unexpected(index.error());
  auto values = open_column_values<T>(std::move(parts->second));
  if (!values) return std::unexpected(values.error());
  return Column<T>{std::move(*index), std::move(*values)};
}

// The template body lives in this source file, so other translation units can link only against
// the instantiations listed here. A further value type needs its own line.
template std::expected<Column<std::uint64_t>, IoError> open_u64_column_values<std::uint64_t>(OwnedBytes,
                                                                                             std::uint32_t);
template std::expected<Column<std::int64_t>, IoError> open_u64_column_values<std::int64_t>(OwnedBytes,
                                                                                           std::uint32_t);
template std::expected<Column<double>, IoError> open_u64_column_values<double>(OwnedBytes, std::uint32_t);
template std::expected<Column<bool>, IoError> open_u64_column_values<bool>(OwnedBytes, std::uint32_t);
template std::expected<Column<DateTime>, IoError> open_u64_column_values<DateTime>(OwnedBytes, std::uint32_t);

// Walks the document's rows and looks up each ordinal in the dictionary. A document without rows
// gives an empty vector; an error discards the terms already collected.
std::expected<std::vector<std::string>, IoError> BytesColumn::terms_for_doc(std::uint32_t doc) const {
  std::vector<std::string> out;
  const RowRange rows = ords_.row_range(doc);
  for (std::uint32_t r = rows.start; r < rows.end; ++r) {
    std::string term;
    auto found = ord_to_bytes(ords_.values->get_val(r), term);
    if (!found) return std::unexpected(found.error());
    // Two layers of result: the outer one carries a failed dictionary read, the inner false means
    // the ordinal is not below the number of terms.
    if (!*found) {
      return std::unexpected(
          IoError::custom(IoErrorKind::InvalidData, "Corrupted column: term ordinal beyond the dictionary"));
    }
    out.push_back(std::move(term));
  }
  return out;
}

// These entries are opened as terms without values, unlike the file's column dictionary, whose
// values are byte ranges. The slice length is kept because the size report needs it later.
std::expected<std::shared_ptr<const BytesDictionary>, IoError> open_bytes_dictionary(const FileSlice& slice) {
  auto terms = SSTableDictionary::open(slice, SSTableValueKind::kUnit);
  if (!terms) return std::unexpected(terms.error());
  return std::make_shared<const BytesDictionary>(BytesDictionary{std::move(*terms), slice.len()});
}

// The outer trailer holds the dictionary length, and what remains is a complete u64 column with
// its own trailer. Of 100 bytes with a 40-byte dictionary, bytes 40..96 go to the u64 opener,
// which finds the index length in 92..96.
std::expected<BytesColumn, IoError> open_bytes_column(OwnedBytes bytes, std::uint32_t format_version) {
  auto parts = split_trailer(bytes, "dictionary");
  if (!parts) return std::unexpected(parts.error());
  // The dictionary is opened over the bytes already in memory: no second read of the file.
  auto dictionary = open_bytes_dictionary(FileSlice(std::move(parts->first)));
  if (!dictionary) return std::unexpected(dictionary.error());
  auto ords = open_u64_column_values<std::uint64_t>(std::move(parts->second), format_version);
  if (!ords) return std::unexpected(ords.error());
  return BytesColumn(std::move(*dictionary), std::move(*ords));
}

std::expected<ColumnValuesPtr<std::uint64_t>, IoError> open_u128_as_compact_u64(OwnedBytes values) {
  return open_compact_space_code_values(std::move(values));
}

// The table is indexed by the variant's alternative, not by type code: Bool comes first here
// although its code is 5. Reordering the alternatives of `DynamicColumn` requires the same change
// here.
ColumnValueType dynamic_column_type(const DynamicColumn& column) {
  static constexpr ColumnValueType kTypes[] = {
      ColumnValueType::Bool,   ColumnValueType::I64,      ColumnValueType::U64,   ColumnValueType::F64,
      ColumnValueType::IpAddr, ColumnValueType::DateTime, ColumnValueType::Bytes, ColumnValueType::Str};
  return kTypes[column.index()];
}

// Reads the column's whole byte range up front; the openers then work on slices of that buffer.
std::expected<DynamicColumn, IoError> open_dynamic_column(const ColumnHandle& handle) {
  auto bytes = handle.bytes.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  const std::uint32_t v = handle.format_version;
  switch (handle.type) {
    case ColumnValueType::I64:
      return lift<Column<std::int64_t>>(open_u64_column_values<std::int64_t>(std::move(*bytes), v));
    case ColumnValueType::U64:
      return lift<Column<std::uint64_t>>(open_u64_column_values<std::uint64_t>(std::move(*bytes), v));
    case ColumnValueType::F64:
      return lift<Column<double>>(open_u64_column_values<double>(std::move(*bytes), v));
    case ColumnValueType::Bool:
      return lift<Column<bool>>(open_u64_column_values<bool>(std::move(*bytes), v));
    case ColumnValueType::DateTime:
      return lift<Column<DateTime>>(open_u64_column_values<DateTime>(std::move(*bytes), v));
    case ColumnValueType::IpAddr:
      return lift<Column<Ipv6Addr>>(open_ip_column(std::move(*bytes), v));
    case ColumnValueType::Bytes:
      return lift<BytesColumn>(open_bytes_column(std::move(*bytes), v));
    case ColumnValueType::Str: {
      auto column = open_bytes_column(std::move(*bytes), v);
      if (!column) return std::unexpected(column.error());
      return DynamicColumn(std::in_place_type<StrColumn>, std::move(*column));
    }
  }
  // Reached only when the type holds a value outside the enumerators, as each case above returns.
  return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "Invalid data"));
}

std::expected<Column<std::uint64_t>, IoError> open_u64_lenient(const ColumnHandle& handle) {
  auto bytes = handle.bytes.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  switch (handle.type) {
    case ColumnValueType::Bytes:
    case ColumnValueType::Str: {
      auto column = open_bytes_column(std::move(*bytes), handle.format_version);
      if (!column) return std::unexpected(column.error());
      // Copied out of the local column. The result carries ordinals but not the dictionary, so
      // terms cannot be recovered from it alone.
      return column->ords();
    }
    case ColumnValueType::IpAddr: {
      auto parts = split_trailer(*bytes, "column index");
      if (!parts) return std::unexpected(parts.error());
      auto index = open_column_index(std::move(parts->first), handle.format_version);
      if (!index) return std::unexpected(index.error());
      auto values = open_u128_as_compact_u64(std::move(parts->second));
      if (!values) return std::unexpected(values.error());
      return Column<std::uint64_t>{std::move(*index), std::move(*values)};
    }
    // An I64 value of -3, for example, comes out as 0x7FFFFFFFFFFFFFFD.
    default:
      // Numbers, booleans and dates: the stored u64 images, not mapped back to their type.
      return open_u64_column_values<std::uint64_t>(std::move(*bytes), handle.format_version);
  }
}

ColumnIndex dynamic_column_index(DynamicColumn column) {
  return std::visit(
      [](auto& c) -> ColumnIndex {
        // `c` is deduced as a reference, so the type must be decayed before the test. Testing for
        // the base class catches both BytesColumn and StrColumn, whose index sits in the ordinals
        // column.
        if constexpr (std::is_base_of_v<BytesColumn, std::decay_t<decltype(c)>>) {
          return c.ords().index;
        } else {
          return std::move(c.index);
        }
      },
      column);
}

// The total comes from the handle, but the dictionary size is known only after opening, so this
// call reads the entire column and fails where opening fails. For types without a dictionary, that
// field keeps its default.
std::expected<ColumnNumBytes, IoError> dynamic_column_num_bytes(const ColumnHandle& handle) {
  ColumnNumBytes out;
  out.total = handle.bytes.len();
  auto column = open_dynamic_column(handle);
  if (!column) return std::unexpected(column.error());
  // `get_if` matches the exact alternative and ignores inheritance, so a StrColumn needs a test of
  // its own.
  if (const auto* bytes = std::get_if<BytesColumn>(&*column)) out.dictionary = bytes->dictionary().num_bytes;
  if (const auto* str = std::get_if<StrColumn>(&*column)) out.dictionary = str->dictionary().num_bytes;
  return out;
}

// Takes the variant by value and moves the match out; callers that are done with theirs can move
// it in to avoid a copy.
std::optional<StrColumn> str_column_from_dynamic(DynamicColumn column) {
  if (auto* c = std::get_if<StrColumn>(&column)) return std::move(*c);
  return std::nullopt;
}

// A Str column gives nothing here, even though StrColumn derives from BytesColumn.
std::optional<BytesColumn> bytes_column_from_dynamic(DynamicColumn column) {
  if (auto* c = std::get_if<BytesColumn>(&column)) return std::move(*c);
  return std::nullopt;
}

std::optional<Column<Ipv6Addr>> ip_column_from_dynamic(DynamicColumn column) {
  if (auto* c = std::get_if<Column<Ipv6Addr>>(&column)) return std::move(*c);
  return std::nullopt;
}

// Nothing is converted: an I64 or Bool column gives nothing. `open_u64_lenient` is the way to read
// other types as u64.
std::optional<Column<std::uint64_t>> u64_column_from_dynamic(DynamicColumn column) {
  if (auto* c = std::get_if<Column<std::uint64_t>>(&column)) return std::move(*c);
  return std::nullopt;
}

}  // namespace textrix::columnar
