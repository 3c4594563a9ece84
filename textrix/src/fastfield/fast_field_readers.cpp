/*
 * Finds and opens fast columns by field name or JSON path. Each look-up first turns the name into
 * a column name with resolve_column_name, then lists the matching handles in the columnar file,
 * and the typed getters pick one handle and open it. Results keep three outcomes apart: an error,
 * nothing found, and a value. The look-ups are const and change no state of the object.
 */
#include "textrix/src/fastfield/fast_field_readers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"
#include "textrix/common/json_path_writer.hpp"
#include "textrix/src/fastfield/messages.hpp"

namespace textrix::fastfield {

using columnar::ColumnHandle;
using columnar::ColumnValueType;

TextrixResult<FastFieldReaders> FastFieldReaders::open(const FileSlice& fast_file, Schema schema) {
  auto reader = columnar::open_columnar(fast_file);
  if (!reader) return std::unexpected(TextrixError::io(reader.error()));
  // The reader sits behind a shared_ptr to const, so copies of FastFieldReaders share one opened
  // file.
  return FastFieldReaders(std::make_shared<const columnar::ColumnarReader>(std::move(*reader)),
                          std::move(schema));
}

// Tells apart an error (field not fast), an empty optional (unknown field, or a path on a non-JSON
// field) and a name. For a JSON field "attrs", the name "attrs.color" gives "attrs", the byte 0x01
// and "color"; plain "attrs" gives the entry's name unchanged.
TextrixResult<std::optional<std::string>> FastFieldReaders::resolve_column_name(
    std::string_view field_name) const {
  const auto found = schema_.find_field(field_name);
  if (!found) return std::optional<std::string>();
  const auto [field, rest] = *found;
  const FieldEntry& entry = schema_.get_field_entry(field);
  // The path check comes first: a path on a field that is not JSON is nothing, fast or not.
  if (!rest.empty() && entry.type.kind() != FieldTypeKind::JsonObject) return std::optional<std::string>();
  // Custom is tested first, so is_fast() is not asked of such a type.
  if (entry.type.kind() == FieldTypeKind::Custom || !entry.type.is_fast()) {
    return std::unexpected(TextrixError::invalid_argument(
        fmt::format(fmt::runtime(messages::kNotFastField), debug_quote(field_name))));
  }
  if (rest.empty()) return std::optional<std::string>(entry.name);
  JsonPathWriter path;
  // The field name is pushed before dot expansion is set, so the field's option applies to the
  // path segments only. The writer builds its paths in the same order, and the two must agree or
  // written columns are not found.
  path.push(entry.name);
  path.set_expand_dots(entry.type.json_object_options()->expand_dots_enabled);
  for (const std::string& segment : split_dotted_path(rest)) path.push(segment);
  return std::optional<std::string>(std::string(path.as_str()));
}

namespace {

// Resolves the field's column name and lists the columns `list` finds for it.
template <class List>
TextrixResult<std::vector<ColumnHandle>> list_for(const FastFieldReaders& readers,
                                                  std::string_view field_name, List list) {
  auto name = readers.resolve_column_name(field_name);
  if (!name) return std::unexpected(name.error());
  // A name that resolves to nothing gives an empty list, not an error, so callers cannot tell an
  // unknown field from one without columns.
  if (!*name) return std::vector<ColumnHandle>{};
  auto handles = list(readers.columnar(), **name);
  if (!handles) return std::unexpected(TextrixError::io(handles.error()));
  return std::move(*handles);
}

}  // namespace

TextrixResult<std::vector<ColumnHandle>> FastFieldReaders::column_handles(std::string_view field_name) const {
  return list_for(*this, field_name,
                  [](const columnar::ColumnarReader& r, const std::string& n) { return r.read_columns(n); });
}

TextrixResult<std::vector<ColumnHandle>> FastFieldReaders::subpath_column_handles(
    std::string_view field_name) const {
  return list_for(*this, field_name, [](const columnar::ColumnarReader& r, const std::string& n) {
    return r.read_subpath_columns(n);
  });
}

TextrixResult<std::optional<ColumnHandle>> FastFieldReaders::column_handle_by_type(
    std::string_view field_name, ColumnValueType type) const {
  auto handles = column_handles(field_name);
  if (!handles) return std::unexpected(handles.error());
  // Compares the type stored in each handle without opening any column; nothing is returned when
  // the name exists only with other types.
  for (auto& handle : *handles) {
    if (handle.type == type) return std::optional<ColumnHandle>(std::move(handle));
  }
  return std::optional<ColumnHandle>();
}

namespace {

// Finds the handle of `type`, opens it and converts it with `convert`; nothing when absent.
template <class Convert>
auto open_typed(const FastFieldReaders& readers, std::string_view field_name, ColumnValueType type,
                Convert convert)
    -> TextrixResult<decltype(convert(std::declval<columnar::DynamicColumn>()))> {
  using Result = decltype(convert(std::declval<columnar::DynamicColumn>()));
  auto handle = readers.column_handle_by_type(field_name, type);
  if (!handle) return std::unexpected(handle.error());
  if (!*handle) return Result();
  auto column = columnar::open_dynamic_column(**handle);
  if (!column) return std::unexpected(TextrixError::io(column.error()));
  return convert(std::move(*column));
}

}  // namespace

TextrixResult<std::optional<columnar::StrColumn>> FastFieldReaders::str(std::string_view field_name) const {
  return open_typed(*this, field_name, ColumnValueType::Str, columnar::str_column_from_dynamic);
}

TextrixResult<std::optional<columnar::BytesColumn>> FastFieldReaders::bytes(
    std::string_view field_name) const {
  return open_typed(*this, field_name, ColumnValueType::Bytes, columnar::bytes_column_from_dynamic);
}

TextrixResult<std::optional<columnar::Column<columnar::Ipv6Addr>>> FastFieldReaders::ip_addr(
    std::string_view field_name) const {
  return open_typed(*this, field_name, ColumnValueType::IpAddr, columnar::ip_column_from_dynamic);
}

TextrixResult<columnar::Column<std::uint64_t>> FastFieldReaders::u64(std::string_view field_name) const {
  // Asks for the U64 type exactly. A field whose column is I64 or DateTime ends in the
  // missing-field error below; u64_lenient is the look-up that takes other types.
  auto column = open_typed(*this, field_name, ColumnValueType::U64, columnar::u64_column_from_dynamic);
  if (!column) return std::unexpected(column.error());
  // Here absence is an error, unlike in str, bytes and ip_addr, because the return type has no
  // empty state.
  if (!*column) {
    return std::unexpected(
        TextrixError::schema_error(fmt::format(fmt::runtime(messages::kU64FieldMissing), field_name)));
  }
  return std::move(**column);
}

TextrixResult<std::optional<std::pair<columnar::Column<std::uint64_t>, ColumnValueType>>>
FastFieldReaders::u64_lenient(std::string_view field_name,
                              std::optional<std::span<const ColumnValueType>> accepted) const {
  using Result = std::optional<std::pair<columnar::Column<std::uint64_t>, ColumnValueType>>;
  auto handles = column_handles(field_name);
  if (!handles) return std::unexpected(handles.error());
  for (const auto& handle : *handles) {
    // Without a list every type passes; an empty list rejects all of them and so gives nothing.
    if (accepted && std::find(accepted->begin(), accepted->end(), handle.type) == accepted->end()) continue;
    auto column = columnar::open_u64_lenient(handle);
    // The first handle that passes the filter decides the outcome: if it fails to open, the
    // look-up ends with that error and later handles are not tried.
    if (!column) return std::unexpected(TextrixError::io(column.error()));
    // The type goes back with the column because the u64 values alone do not tell the caller which
    // type was stored.
    return Result(std::pair{std::move(*column), handle.type});
  }
  return Result();
}

// Only builds the error and looks nothing up; the caller has already found the column missing.
TextrixError fast_field_missing_error(std::string_view field_name) {
  return TextrixError::schema_error(
      fmt::format(fmt::runtime(messages::kFastFieldMissing), debug_quote(field_name)));
}

}  // namespace textrix::fastfield
