/*
 * Builds a merged segment's document store from those of its sources, and reports the space one
 * store takes. A trivial mapping goes source by source, copying compressed blocks where it can and
 * rewriting documents where it cannot; any other mapping walks the new order and pulls the next
 * alive document from the source each address names. Both routes feed one writer, so the order of
 * appends is the order of the new documents, and that writer is closed only after the route has
 * succeeded.
 */
#include "textrix/src/store/store_merge.hpp"

#include <chrono>

#include <fmt/format.h>

#include "textrix/common/log.hpp"
#include "textrix/src/store/messages.hpp"
#include "textrix/src/store/phase_timer.hpp"
#include "textrix/src/store/store_writer.hpp"

namespace textrix {

namespace {

// Applies to each source: a shuffled merge of 4 sources opens four caches of 50 blocks, all at the
// same time.
constexpr std::size_t kNonTrivialCacheBlocks = 50;
constexpr std::size_t kTrivialCacheBlocks = 1;

TextrixResult<std::vector<StoreReader>> open_readers(const std::vector<StoreMergeSource>& sources,
                                                     std::size_t cache_blocks) {
  std::vector<StoreReader> readers;
  readers.reserve(sources.size());
  for (const StoreMergeSource& source : sources) {
    auto reader = StoreReader::open(source.store, cache_blocks);
    if (!reader) return fail(TextrixError::io(reader.error()));
    readers.push_back(*std::move(reader));
  }
  return readers;
}

// Whether a source's blocks can be copied as they are.
bool stackable(const StoreMergeSource& source, const StoreReader& reader, StoreCompressor target) {
  // A copied block carries all its documents, so a deleted one would come back and shift the ids
  // after it. An alive set without deletions still passes.
  if (source.num_alive() != source.max_doc) return false;
  if (reader.compressor() != target) return false;
  // Count at most one past the threshold: the walk stops early on large stores.
  std::size_t blocks = 0;
  LayerCursor cursor = reader.block_checkpoints();
  while (blocks <= kMinBlocksToStack && cursor.next()) ++blocks;
  // A source of 5 blocks is rewritten and one of 6 is stacked; for one of 1,000 the count ends at
  // 7.
  return blocks >= kMinBlocksToStack;
}

// Deleted documents never arrive here, as the iterator skips them. Its read errors pass through
// unchanged, while write errors are wrapped as IoError.
TextrixResult<void> append_all(StoreWriter& writer, RawDocIterator docs) {
  while (auto item = docs.next()) {
    if (!*item) return fail(item->error());
    if (auto r = writer.append_document_bytes((*item)->as_slice()); !r)
      return fail(TextrixError::io(r.error()));
  }
  return {};
}

TextrixResult<void> merge_shuffled(const std::vector<StoreMergeSource>& sources,
                                   const MergeDocMapping& mapping, StoreWriter& writer) {
  log_line(LogLevel::debug, store_messages::kLogTarget, store_messages::kPhaseNonTrivial);
  auto readers = open_readers(sources, kNonTrivialCacheBlocks);
  if (!readers) return fail(readers.error());
  std::vector<RawDocIterator> iterators;
  iterators.reserve(sources.size());
  // Iterator i reads source i, so `segment_ord` indexes this vector directly. The alive sets are
  // borrowed and must outlive the iterators.
  for (std::size_t i = 0; i < sources.size(); ++i)
    iterators.push_back((*readers)[i].raw_documents(sources[i].alive));
  for (const DocAddress& address : mapping.new_to_old) {
    // Each source is read in its own order, so every block is decompressed once even though the
    // sources interleave.
    std::optional<TextrixResult<OwnedBytes>> item;
    // Stays empty both for a segment number out of range and for a source that has run out; the
    // two end in the same corruption error.
    if (address.segment_ord < iterators.size()) item = iterators[address.segment_ord].next();
    if (!item) {
      return fail(TextrixError::corruption(
          fmt::format(fmt::runtime(store_messages::kMissingDocOnMerge), address.debug())));
    }
    if (!*item) return fail(item->error());
    if (auto r = writer.append_document_bytes((*item)->as_slice()); !r)
      return fail(TextrixError::io(r.error()));
  }
  return {};
}

TextrixResult<void> merge_stacked(const std::vector<StoreMergeSource>& sources, StoreWriter& writer) {
  log_line(LogLevel::debug, store_messages::kLogTarget, store_messages::kPhaseTrivial);
  for (const StoreMergeSource& source : sources) {
    auto reader = StoreReader::open(source.store, kTrivialCacheBlocks);
    if (!reader) return fail(TextrixError::io(reader.error()));
    if (stackable(source, *reader, writer.compressor())) {
      // The reader is given away here, so the fallback below must not run after it.
      if (auto r = writer.stack(*std::move(reader)); !r) return fail(TextrixError::io(r.error()));
      continue;
    }
    if (auto r = append_all(writer, reader->raw_documents(source.alive)); !r) return r;
  }
  return {};
}

}  // namespace

std::string DocAddress::debug() const {
  return fmt::format("DocAddress {{ segment_ord: {}, doc_id: {} }}", segment_ord, doc_id);
}

TextrixResult<void> merge_stores(const std::vector<StoreMergeSource>& sources, const MergeDocMapping& mapping,
                                 const Directory& directory, const Path& target_path,
                                 const DocStoreSettings& settings) {
  // Declared first and therefore destroyed last, so the logged time includes closing the writer.
  const PhaseTimer timer(store_messages::kPhaseMerge);
  auto output = directory.create_writer(target_path);
  if (!output) return fail(TextrixError::open_write(output.error()));
  auto writer = StoreWriter::create(*std::move(output), settings.compressor, settings.block_bytes,
                                    settings.dedicated_thread, settings.piece_bytes);
  if (!writer) return fail(TextrixError::io(writer.error()));
  auto merged = mapping.trivial ? merge_stacked(sources, *writer) : merge_shuffled(sources, mapping, *writer);
  if (!merged) return merged;
  if (auto r = std::move(*writer).close(); !r) return fail(TextrixError::io(r.error()));
  return {};
}

TextrixResult<StoreSpaceUsage> store_space_usage(const FileSlice& store) {
  // The report needs the footer and skip index, which opening reads; no block is decompressed,
  // hence no cache.
  auto reader = StoreReader::open(store, /*cache_blocks=*/0);
  if (!reader) return fail(TextrixError::io(reader.error()));
  return reader->space_usage();
}

}  // namespace textrix
