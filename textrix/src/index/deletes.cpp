/*
 * Turns queued delete operations into alive bit sets and delete files. Both paths start from an
 * alive set and let one loop walk a cursor over the pending operations. A freshly written segment
 * compares per-document stamps, while a segment already held by the updater lets every match die.
 * The cursor moves as a side effect, so an operation it has passed is not applied through it
 * again.
 */
#include "textrix/src/index/deletes.hpp"

#include "textrix/common/panic.hpp"

namespace textrix {

TextrixResult<bool> mark_deleted_docs(BitSet& alive, const SegmentReader& reader, DeleteCursor& cursor,
                                      std::optional<std::span<const std::uint64_t>> doc_opstamps,
                                      std::uint64_t target) {
  bool deleted = false;
  // With target 12 and operations stamped 10, 12 and 15, the first two are applied and the cursor
  // rests on 15. On an error the cursor stays on the failing operation, but bits already cleared
  // stay cleared.
  while (const DeleteOperation* op = cursor.get()) {
    if (op->opstamp > target) break;
    const std::uint64_t delete_stamp = op->opstamp;
    auto r = op->weight->for_each_no_score(reader, [&](std::span<const DocId> docs) {
      for (DocId d : docs) {
        // A document stamped after the delete was added after it and survives.
        if (doc_opstamps && (*doc_opstamps)[d] >= delete_stamp) continue;
        if (alive.contains(d)) alive.remove(d);
        deleted = true;
      }
    });
    if (!r) return fail(r.error());
    cursor.advance();
  }
  return deleted;
}

TextrixResult<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                                   std::span<const std::uint64_t> doc_opstamps) {
  if (cursor.get() == nullptr) return std::optional<BitSet>();
  if (doc_opstamps.empty()) panic("Empty DocOpstamp is forbidden");
  // Stamps 4, 9 and 6 give target 9, so a delete stamped 12 stays at the cursor for a later
  // `catch_up_deletes`.
  std::uint64_t target = 0;
  for (std::uint64_t s : doc_opstamps) target = std::max(target, s);
  auto reader = segment.index.open_segment_reader(segment.meta);
  if (!reader) return fail(reader.error());
  BitSet alive = BitSet::full_up_to((*reader)->max_doc());
  auto deleted = mark_deleted_docs(alive, **reader, cursor, doc_opstamps, target);
  if (!deleted) return fail(deleted.error());
  if (!*deleted) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

std::vector<std::uint8_t> delete_file_bytes(const BitSet& alive) { return alive.serialize(); }

namespace {

TextrixResult<void> write_delete_file(const Directory& dir, const Path& path, const BitSet& alive) {
  auto writer = dir.create_writer(path);
  if (!writer) return fail(TextrixError::open_write(writer.error()));
  if (auto r = writer->write(delete_file_bytes(alive)); !r) return fail(TextrixError::io(r.error()));
  if (auto r = writer->terminate(); !r) return fail(TextrixError::io(r.error()));
  return {};
}

}  // namespace

TextrixResult<void> catch_up_deletes(const Index& index, SegmentEntry& entry, std::uint64_t target) {
  if (entry.meta.delete_opstamp() == target) return {};
  // An entry with its own alive set goes on even without pending deletes, because those deaths may
  // not be in a delete file yet.
  if (!entry.alive && entry.cursor.get() == nullptr) return {};
  auto reader = index.open_segment_reader(entry.meta);
  if (!reader) return fail(reader.error());
  BitSet alive = entry.alive ? *entry.alive : BitSet::full_up_to((*reader)->max_doc());
  const std::uint32_t before = entry.meta.num_deleted_docs();
  auto marked = mark_deleted_docs(alive, **reader, entry.cursor, std::nullopt, target);
  if (!marked) return fail(marked.error());
  // `alive` may have started full, so documents removed by the stored delete file must be taken
  // out again before counting.
  if (const auto& stored = (*reader)->alive_bitset()) and_assign(alive, stored->bit_set());
  const std::uint32_t deleted = (*reader)->max_doc() - static_cast<std::uint32_t>(alive.len());
  if (deleted > before) {
    SegmentMeta next = entry.meta.derive_with_deletes(deleted, target);
    if (auto r = write_delete_file(index.directory(), next.relative_path(SegmentComponent::Delete), alive);
        !r) {
      return fail(r.error());
    }
    next.clear_temp_store_flag();
    // Replaced only once the delete file is terminated, so a failed write leaves the old meta in
    // place, though the cursor has already moved.
    entry.meta = std::move(next);
  }
  return {};
}

}  // namespace textrix
