// Space usage: how many bytes a segment spends on each component and, inside a component, on
// each field. Sizes come from the files' own layouts (sections of composite files, the column
// bytes of the columnar file, the two parts of the document store), never from file-system sizes.
//
// Reports of the three built-in components are detailed per field; a registered plugin's
// components are reported as the totals its `component_space_usage` gives. Reading only; every
// function may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/composite_file.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/segment/segment_plugin.hpp"
#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {

// The split of one fast-field column.
struct ColumnBytes {
  std::optional<std::uint64_t> dictionary_num_bytes;  // string and bytes columns only
  std::uint64_t column_num_bytes = 0;                 // the rest of the column
  friend bool operator==(const ColumnBytes&, const ColumnBytes&) = default;
};

// What one field (or one fast-field column) costs inside one component.
struct FieldBytes {
  std::string field_name;
  std::uint64_t num_bytes = 0;
  // Per section number of a composite file; absent where the field has no such section.
  std::vector<std::optional<std::uint64_t>> sub_num_bytes;
  std::optional<ColumnBytes> column;  // fast-field columns only
  friend bool operator==(const FieldBytes&, const FieldBytes&) = default;
};

struct PerFieldBytes {
  std::map<std::string, FieldBytes> fields;  // by name, byte order
  std::uint64_t total = 0;
  friend bool operator==(const PerFieldBytes&, const PerFieldBytes&) = default;
};

// The document store: the compressed blocks and the block index after them.
struct StoreBytes {
  std::uint64_t data = 0;
  std::uint64_t offsets = 0;
  std::uint64_t total() const { return data + offsets; }
  friend bool operator==(const StoreBytes&, const StoreBytes&) = default;
};

// A component: per field, a store split, or (registered plugins) a plain total.
using ComponentBytes = std::variant<PerFieldBytes, StoreBytes, std::uint64_t>;
std::uint64_t component_total(const ComponentBytes& component);

// Component name -> its report, by name.
using SpaceReport = std::map<std::string, ComponentBytes>;

// Groups entries by name: sizes, section sizes and column splits are added up.
PerFieldBytes merge_field_bytes(std::vector<FieldBytes> entries);
// Every section of a composite file accounted to its field's schema name (a field id outside the
// schema is reported as "#<id>" rather than read beyond the schema).
PerFieldBytes per_field_bytes_of_composite(const CompositeFile& file, const Schema& schema);

// "fieldnorms", "termdict", "postings", "positions". Errors: IoError for an unreadable
// field-norm file.
TextrixResult<SpaceReport> inverted_index_space_usage(const SegmentReader& reader);
// "fast_fields": one entry per column name (0x01 path separators shown as "."). Errors:
// InternalError for an unreadable columnar file; IoError for an unreadable column.
TextrixResult<SpaceReport> fast_fields_space_usage(const SegmentReader& reader);
// "store". Errors: IoError.
TextrixResult<SpaceReport> store_space_usage_report(const SegmentReader& reader);

// Every component of one segment: the built-ins, then each registered plugin's.
TextrixResult<SpaceReport> segment_space_usage(const SegmentReader& reader,
                                               std::span<const SegmentPluginPtr> plugins = {});
std::uint64_t report_total(const SpaceReport& report);

}  // namespace textrix
