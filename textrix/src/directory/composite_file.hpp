// Composite files: one component file holding an independent sub-file per field (term
// dictionaries, postings, positions, field norms).
//
// Body layout (the engine footer, if any, follows it):
//   sub-files   the bytes of each sub-file in the order they were started, nothing between them
//   table       VInt count; per sub-file in the same order: VInt(start - previous start, the
//               first from 0), field as u32 LE, index as VInt
//   u32 LE      the table's byte length
// A sub-file ends where the next starts; the last ends where the table starts. See
// doc/composite_format.md.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/src/directory/directory_writer.hpp"

namespace textrix {

struct SubFileKey {
  std::uint32_t field = 0;
  std::uint64_t index = 0;  // 0 but for a text field's pairs of common words (1)
  friend auto operator<=>(const SubFileKey&, const SubFileKey&) = default;
};

// Writes a composite through a DirectoryWriter (normally from the managed directory, so `close`
// appends the footer and syncs). Owned by one thread.
class CompositeFileWriter {
 public:
  explicit CompositeFileWriter(DirectoryWriter writer) : writer_(std::move(writer)) {}

  // Starts sub-file (field, index): everything written until the next start or `close` belongs
  // to it. Starting a key twice is a programming error that stops the program.
  CompositeFileWriter& start_sub_file(std::uint32_t field) { return start_sub_file_at(field, 0); }
  CompositeFileWriter& start_sub_file_at(std::uint32_t field, std::uint64_t index);
  // Starts (field, 0) and writes `bytes` to it in one step.
  std::expected<void, IoError> write_sub_file(std::uint32_t field, std::span<const std::uint8_t> bytes);

  // Appends to the current sub-file.
  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) { return writer_.write(bytes); }
  // Bytes of the body written so far.
  std::uint64_t bytes_written() const { return writer_.bytes_written(); }

  // Writes the table and its length, then terminates the writer.
  std::expected<void, IoError> close();

 private:
  DirectoryWriter writer_;
  std::vector<std::pair<SubFileKey, std::uint64_t>> offsets_;  // in start order
};

// An opened composite body. Immutable; share it between threads.
class CompositeFile {
 public:
  // No body, no sub-files.
  static CompositeFile empty();
  // Reads the table at the end of `body` (footer already removed). Errors (I/O):
  // UnexpectedEof "failed to fill whole buffer" for a body under 4 bytes, a table length beyond
  // the body, or a field cut short; InvalidData "Reach end of buffer while reading VInt" for a
  // VInt running past the table; InvalidData for start offsets that decrease or pass the table.
  static std::expected<CompositeFile, IoError> open(const FileSlice& body);
  // `open`, shared, with an error reported as the IoError kind.
  static TextrixResult<std::shared_ptr<const CompositeFile>> open_or_error(const FileSlice& body);

  // The sub-file, or nothing when the key is absent.
  std::optional<FileSlice> open_sub_file(std::uint32_t field, std::uint64_t index = 0) const;
  // Bytes per field (all of a field's sub-files added up).
  std::map<std::uint32_t, std::uint64_t> space_usage_by_field() const;
  std::size_t num_sub_files() const { return ranges_.size(); }
  // Every sub-file's key with its [start, end) byte range, in key order.
  const std::map<SubFileKey, std::pair<std::uint64_t, std::uint64_t>>& sub_file_ranges() const {
    return ranges_;
  }

 private:
  FileSlice data_;                                                        // the body without table
  std::map<SubFileKey, std::pair<std::uint64_t, std::uint64_t>> ranges_;  // [start, end) in data_
};

// Free-function spellings of the CompositeFile factories.
inline std::expected<CompositeFile, IoError> open_composite(const FileSlice& body) {
  return CompositeFile::open(body);
}
inline TextrixResult<std::shared_ptr<const CompositeFile>> open_composite_or_error(const FileSlice& body) {
  return CompositeFile::open_or_error(body);
}
inline CompositeFile empty_composite() { return CompositeFile::empty(); }

}  // namespace textrix
