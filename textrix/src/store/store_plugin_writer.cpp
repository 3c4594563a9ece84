/*
 * Creates the store writer of a new segment and finishes it. The choice made at creation, final or
 * temporary component, decides what finishing does: a final store is just closed, while a
 * temporary one given a new order is closed, reopened for reading and copied document by document
 * into a second writer on the final path. The settings kept from creation configure that second
 * writer.
 */
#include "textrix/src/store/store_plugin_writer.hpp"

#include "textrix/src/store/messages.hpp"
#include "textrix/src/store/phase_timer.hpp"

namespace textrix {

namespace {

// The re-sort reads one document at a time from an uncompressed store, so one block suffices.
constexpr std::size_t kResortCacheBlocks = 1;

TextrixResult<void> close_or_internal(StoreWriter writer) {
  if (auto r = std::move(writer).close(); !r) return fail(TextrixError::internal_error(r.error().display()));
  return {};
}

}  // namespace

TextrixResult<StorePluginWriter> StorePluginWriter::create(const Directory& directory, Paths paths,
                                                           DocStoreSettings settings, bool on_temp_store) {
  // Refers into `paths`, which may therefore be moved from only once the output has been created.
  const Path& path = on_temp_store ? paths.temp_store : paths.store;
  auto output = directory.create_writer(path);
  if (!output) return fail(TextrixError::open_write(output.error()));
  const StoreCompressor compressor = on_temp_store ? StoreCompressor::None : settings.compressor;
  const std::size_t block_bytes = on_temp_store ? kTempStoreBlockBytes : settings.block_bytes;
  auto writer = StoreWriter::create(*std::move(output), compressor, block_bytes, settings.dedicated_thread,
                                    on_temp_store ? 0 : settings.piece_bytes);
  if (!writer) return fail(TextrixError::io(writer.error()));
  return StorePluginWriter(directory.clone_boxed(), std::move(paths), settings, *std::move(writer),
                           on_temp_store);
}

TextrixResult<void> StorePluginWriter::resort_docstore(
    std::optional<std::span<const std::uint32_t>> new_to_old) && {
  if (!new_to_old || !on_temp_store_) return close_or_internal(std::move(writer_));

  const PhaseTimer timer(store_messages::kPhaseResort);
  // The temporary store must be finished before it is read back below, since opening a reader
  // starts from the footer at the file's end.
  if (auto r = close_or_internal(std::move(writer_)); !r) return r;
  auto output = directory_->create_writer(paths_.store);
  if (!output) return fail(TextrixError::open_write(output.error()));
  auto writer = StoreWriter::create(*std::move(output), settings_.compressor, settings_.block_bytes,
                                    settings_.dedicated_thread, settings_.piece_bytes);
  if (!writer) return fail(TextrixError::internal_error(writer.error().display()));
  const auto temp = directory_->open_slice(paths_.temp_store);
  if (!temp) return fail(TextrixError::open_read(temp.error()));
  const auto reader = StoreReader::open(*temp, kResortCacheBlocks);
  if (!reader) return fail(TextrixError::io(reader.error()));
  // The place in the span is the new id: with {2, 0, 1}, old document 2 is appended first and
  // becomes document 0. Each read looks up its block by old id, so the order may jump freely.
  for (const std::uint32_t old_doc : *new_to_old) {
    const auto bytes = reader->read_document_bytes(old_doc);
    if (!bytes) return fail(bytes.error());
    if (auto r = writer->append_document_bytes(bytes->as_slice()); !r)
      return fail(TextrixError::io(r.error()));
  }
  return close_or_internal(*std::move(writer));
}

}  // namespace textrix
