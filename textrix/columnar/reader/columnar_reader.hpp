// The columnar file: every column of a segment, found by name and type through a column
// dictionary, and the `ColumnarReader` that opens it.
//
// Layout (integers little-endian):
//   columns area      column bytes back to back in key order, from offset 0, no gaps
//   column dictionary an sstable: key = name, 0x00, type code; value = the column's byte range
//   u64 D             dictionary length
//   u32 num_docs      rows of the segment
//   u32 version       2 is written; 1 and 2 are read
//   u32 magic         0x42777102
// A column name is a field name, or for a JSON sub-field the field name and path segments joined
// by 0x01; no stored name holds 0x00, so the columns of one name are adjacent, in type order,
// ahead of the columns of any longer name with the same start.
//
// Opening reads only the footer and the dictionary's index; lookups read only the dictionary
// blocks that can hold their keys; column bytes are read when a handle is opened
// (dynamic_column.hpp). Every offset read from the file is compared with the bytes at hand: a
// damaged or hostile file is an error value, never a read past its bytes. Immutable once opened;
// lookups may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/columnar/reader/column_type.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/file_slice.hpp"

namespace textrix {
class SSTableDictionary;
}

namespace textrix::columnar {

inline constexpr std::uint32_t kColumnarMagic = 0x42777102;
inline constexpr std::uint32_t kColumnarFormatVersion = 2;
inline constexpr std::uint64_t kColumnarFooterBytes = 20;

// One column of a file, not yet read. Keeps the file alive through its slice.
struct ColumnHandle {
  FileSlice bytes;
  std::uint32_t format_version = kColumnarFormatVersion;
  ColumnValueType type = ColumnValueType::U64;
};

// A column as `list_columns` gives it: its name (path segments still joined by 0x01) and handle.
struct ColumnEntry {
  std::string name;
  ColumnHandle handle;
  std::uint64_t num_bytes() const { return handle.bytes.len(); }
};

// Appends the column key (name, 0x00, type code) to `key`.
void push_column_key(std::string_view name, ColumnValueType type, std::string& key);

class ColumnarReader {
 public:
  // Errors (InvalidData unless noted): a file shorter than its footer, a wrong magic or a version
  // other than 1 and 2 ("Invalid data"), a dictionary length beyond the file; a dictionary shorter
  // than its sstable tail (UnexpectedEof "failed to fill whole buffer"); the sstable opener's
  // errors unchanged; read failures of the file.
  static std::expected<ColumnarReader, IoError> open(const FileSlice& file);

  std::uint32_t num_docs() const { return num_docs_; }
  std::uint32_t format_version() const { return format_version_; }
  std::uint64_t columns_area_bytes() const { return columns_.len(); }

  // Every column in key order. Errors: see `read_columns`.
  std::expected<std::vector<ColumnEntry>, IoError> list_columns() const;
  // The columns named exactly `name`, in ascending type code; empty when there is none.
  // Errors (InvalidData): "Empty column name.", "Unknown column code `{code}`", a byte range
  // outside the columns area; read failures of the dictionary blocks.
  std::expected<std::vector<ColumnHandle>, IoError> read_columns(std::string_view name) const;
  // The columns of every JSON sub-field below `path` (keys starting with path, 0x01), in key
  // order; the columns of `path` itself are not included.
  std::expected<std::vector<ColumnHandle>, IoError> read_subpath_columns(std::string_view path) const;

 private:
  ColumnarReader() = default;
  std::expected<std::vector<ColumnEntry>, IoError> scan(std::string prefix, bool with_names) const;

  std::shared_ptr<const SSTableDictionary> dictionary_;
  FileSlice columns_;
  std::uint32_t format_version_ = kColumnarFormatVersion;
  std::uint32_t num_docs_ = 0;
};

// `ColumnarReader::open` in the form the engine's callers name it.
inline std::expected<ColumnarReader, IoError> open_columnar(const FileSlice& file) {
  return ColumnarReader::open(file);
}

}  // namespace textrix::columnar
