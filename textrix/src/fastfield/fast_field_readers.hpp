// `FastFieldReaders`: a segment's columnar "fast" file bound to the schema, so that callers ask
// for a column by the name of a field, possibly continued by a JSON path ("drive_idx",
// "attrs.color"), and get the typed column or a clear error.
//
// Name resolution: the longest field name that starts the given name wins; a rest (JSON path)
// is only allowed on json_object fields (else: nothing); a field that is not fast is
// InvalidArgument "Field {} is not configured as fast field" (the given name in debug quotes);
// a JSON path becomes the field name and the path segments joined by 0x01 (dots inside segments
// split them when the field has expand_dots_enabled). Unknown fields and missing columns give
// nothing, except for `u64`, which reports SchemaError "Field `{}` is missing or is not
// configured as a fast field.". Listing or opening failures are IoError.
//
// Immutable and shared by every search thread; each look-up builds its own handles and columns.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "textrix/columnar/reader/columnar_reader.hpp"
#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/src/schema/schema.hpp"

namespace textrix::fastfield {

class FastFieldReaders {
 public:
  // Opens the columnar file; its error is returned as IoError.
  static TextrixResult<FastFieldReaders> open(const FileSlice& fast_file, Schema schema);

  const columnar::ColumnarReader& columnar() const { return *columnar_; }

  TextrixResult<std::optional<std::string>> resolve_column_name(std::string_view field_name) const;
  // The first column of the resolved name with the given type.
  TextrixResult<std::optional<columnar::ColumnHandle>> column_handle_by_type(
      std::string_view field_name, columnar::ColumnValueType type) const;
  // Every column of the resolved name, in type order.
  TextrixResult<std::vector<columnar::ColumnHandle>> column_handles(std::string_view field_name) const;
  // Every column below the resolved name (its JSON sub-paths), not the name's own columns.
  TextrixResult<std::vector<columnar::ColumnHandle>> subpath_column_handles(
      std::string_view field_name) const;

  TextrixResult<std::optional<columnar::StrColumn>> str(std::string_view field_name) const;
  TextrixResult<std::optional<columnar::BytesColumn>> bytes(std::string_view field_name) const;
  TextrixResult<std::optional<columnar::Column<columnar::Ipv6Addr>>> ip_addr(
      std::string_view field_name) const;
  TextrixResult<columnar::Column<std::uint64_t>> u64(std::string_view field_name) const;
  // The first column of the name (of an accepted type, when a list is given) that opens as u64
  // values, with its type.
  TextrixResult<std::optional<std::pair<columnar::Column<std::uint64_t>, columnar::ColumnValueType>>>
  u64_lenient(std::string_view field_name,
              std::optional<std::span<const columnar::ColumnValueType>> accepted = std::nullopt) const;

 private:
  FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> columnar, Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  std::shared_ptr<const columnar::ColumnarReader> columnar_;
  Schema schema_;
};

// The schema error of a sort or merge that needs a field's fast column: "Fast field not
// available: '{}'" with the name in debug quotes.
TextrixError fast_field_missing_error(std::string_view field_name);

}  // namespace textrix::fastfield
