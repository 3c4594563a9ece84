// The "fast" component of a segment as a file of a `Directory`: writing a fast-field writer (or a
// bare columnar writer) through the directory's terminating writer, and opening the file again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "textrix/columnar/reader/columnar_reader.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/directory.hpp"

namespace textrix::fastfield {

// A columnar sink over a directory writer (buffered; the caller terminates it).
class DirectorySink final : public columnar::ColumnarSink {
 public:
  explicit DirectorySink(DirectoryWriter& writer) : writer_(&writer) {}
  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override {
    return writer_->write(bytes);
  }
  std::expected<void, IoError> flush() override { return writer_->flush(); }

 private:
  DirectoryWriter* writer_;
};

// Creates `path` (a new file), writes the columnar file of `writer` for `num_docs` documents and
// terminates it. Errors: the directory's (OpenWriteError) and the writer's (IoError).
TextrixResult<void> write_columnar_file(
    const Directory& directory, const Path& path, columnar::ColumnarWriter& writer, std::uint32_t num_docs,
    std::optional<std::span<const std::uint32_t>> old_to_new = std::nullopt,
    const columnar::SerializeOptions& options = {});

// Opens `path` of the directory as a columnar file.
TextrixResult<columnar::ColumnarReader> open_columnar_file(const Directory& directory, const Path& path);

}  // namespace textrix::fastfield
