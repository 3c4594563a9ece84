// What the merge operation of a segment plugin is given, and the merges of the three built-in
// plugins. The segment merger (textrix/src/index/segment_merger.hpp) computes the document order
// of the merged segment and calls every plugin's `merge` with the same context; each plugin writes
// its own components of the new segment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "textrix/columnar/merge/merge_row_order.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/read_only_bit_set.hpp"
#include "textrix/src/directory/directory.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/segment/index_meta.hpp"
#include "textrix/src/segment/segment_reader.hpp"

namespace textrix {

// A document of one source of a merge: the source's position among the merge's readers and the
// document's id in it, which is also its row in the source's columnar file (so the columnar merge
// reads the merge's order in place). (The store and the query layers each have a `DocAddress` of
// their own that cannot meet in one translation unit; the merger's headers name neither.)
using SourceDoc = columnar::RowAddr;

// How the documents of the merged segment follow from the sources.
enum class MergeOrderKind : std::uint8_t {
  Stacked = 0,          // sources one after another, nothing deleted
  StackedFiltered = 1,  // sources one after another, deleted documents left out
  Shuffled = 2,         // reordered by the index's sort field
};

struct MergeDocIdMapping {
  // Shuffled only: entry i is the source document that becomes document i of the merged segment.
  // Every alive document of every reader appears exactly once. Empty for the stacked kinds, whose
  // order follows from the readers' sizes and alive sets: a merge of millions of documents then
  // holds no 8 bytes a document for it.
  std::vector<SourceDoc> doc_order;
  // Per reader, its alive set (absent: nothing deleted) and its document count (max_doc).
  std::vector<std::optional<AliveBitSet>> reader_alive_sets;
  std::vector<std::uint32_t> reader_max_docs;
  std::uint32_t num_docs = 0;  // of the merged segment
  MergeOrderKind order_kind = MergeOrderKind::Stacked;

  // Calls visit(SourceDoc) for document 0, 1, ... of the merged segment.
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (order_kind == MergeOrderKind::Shuffled) {
      for (const SourceDoc& a : doc_order) visit(a);
      return;
    }
    for (std::uint32_t s = 0; s < reader_max_docs.size(); ++s) {
      const std::optional<AliveBitSet>& alive = reader_alive_sets[s];
      for (std::uint32_t d = 0; d < reader_max_docs[s]; ++d) {
        if (!alive || alive->is_alive(d)) visit(SourceDoc{s, d});
      }
    }
  }
};

struct PluginMergeContext {
  std::span<const std::shared_ptr<SegmentReader>> readers;  // segment ordinal = position
  const MergeDocIdMapping* mapping = nullptr;
  const Directory* directory = nullptr;  // the index's managed directory
  SegmentMeta target;                    // the new segment (its files are written through `directory`)
  Schema schema = SchemaBuilder{}.build();
  IndexSettings settings;
};

// "fieldnorm", "term", "idx", "pos": field norms and every term's postings and positions,
// renumbered through the mapping; terms whose documents are all deleted disappear. Errors:
// OpenWriteError for the new components; SchemaError "Field norm not found for field {}. Was the
// field set to record norm during indexing?"; a source's read errors; IoError for writes.
TextrixResult<void> merge_inverted_index(const PluginMergeContext& context);

// "fast": the columnar merge of the sources' fast fields, the schema's fast fields required.
// Errors: OpenWriteError; the columnar merge's errors as IoError.
TextrixResult<void> merge_fast_fields(const PluginMergeContext& context);

// "store": the stored documents in the merged order.
TextrixResult<void> merge_store(const PluginMergeContext& context);

}  // namespace textrix
