/*
 * Moves columnar data between its writer or reader and a file of a Directory, turning each layer's
 * error into a TextrixError. Writing goes through a DirectorySink that borrows the directory's
 * writer, so the writer must outlive the sink.
 */
#include "textrix/src/fastfield/fast_field_file.hpp"

namespace textrix::fastfield {

TextrixResult<void> write_columnar_file(const Directory& directory, const Path& path,
                                        columnar::ColumnarWriter& writer, std::uint32_t num_docs,
                                        std::optional<std::span<const std::uint32_t>> old_to_new,
                                        const columnar::SerializeOptions& options) {
  auto file = directory.create_writer(path);
  if (!file) return std::unexpected(TextrixError::open_write(file.error()));
  DirectorySink sink(*file);
  if (auto written = writer.serialize(num_docs, old_to_new, sink, options); !written) {
    return std::unexpected(TextrixError::io(written.error()));
  }
  // Termination comes last and only after a successful serialize; its own failure is reported too,
  // so success means that both steps went through.
  if (auto done = file->terminate(); !done) return std::unexpected(TextrixError::io(done.error()));
  return {};
}

TextrixResult<columnar::ColumnarReader> open_columnar_file(const Directory& directory, const Path& path) {
  auto slice = directory.open_slice(path);
  if (!slice) return std::unexpected(TextrixError::open_read(slice.error()));
  auto reader = columnar::open_columnar(*slice);
  if (!reader) return std::unexpected(TextrixError::io(reader.error()));
  return std::move(*reader);
}

}  // namespace textrix::fastfield
