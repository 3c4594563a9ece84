/*
 * Combines the alive documents of several segments into one new document order and has the plugins
 * write the result. Data flows in three steps: opening yields an `OpenMerge` whose reader order is
 * final, the mapping is computed from that order, and the plugins receive both in one context.
 * Sort keys, alive sets and mapping entries all refer to a reader by its position, so the readers
 * must not be reordered once the mapping has been started.
 */
#include "textrix/src/index/segment_merger.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "textrix/columnar/merge/dictionary_merge.hpp"
#include "textrix/common/log.hpp"
#include "textrix/ownedbytes/set_bit_positions.hpp"
#include "textrix/src/fastfield/fast_field_readers.hpp"

namespace textrix {
namespace {

constexpr std::string_view kLogTarget = "textrix::indexer::merger";

bool is_dictionary_kind(const FieldType& type) {
  return type.kind() == FieldTypeKind::Str || type.kind() == FieldTypeKind::Bytes;
}

std::set<std::string> extension_set(const Index& index) {
  std::set<std::string> out;
  // A set makes the later comparison independent of the order in which plugins were registered and
  // of repeated extensions.
  for (std::string& e : plugin_extensions(index.plugins())) out.insert(std::move(e));
  return out;
}

// The alive documents of a reader, ascending, read from its alive set in place.
class AliveDocs {
 public:
  // Without an alive set every id below `max_doc_` counts as alive and a plain counter is enough.
  // With one, the positions are read from the reader's own set, so the reader has to outlive this
  // object.
  explicit AliveDocs(const SegmentReader& reader) : max_doc_(reader.max_doc()) {
    if (const auto& alive = reader.alive_bitset()) {
      bits_ = SetBitPositions(*alive);
      filtered_ = true;
    }
  }
  std::optional<std::uint32_t> next() {
    if (filtered_) {
      auto d = bits_.next();
      // Positions come in ascending order, so the first one at or past `max_doc_` ends the walk.
      if (d && *d >= max_doc_) return std::nullopt;
      return d;
    }
    if (next_ >= max_doc_) return std::nullopt;
    return next_++;
  }

 private:
  std::uint32_t max_doc_;
  SetBitPositions bits_;
  bool filtered_ = false;
  std::uint32_t next_ = 0;
};

// The sort value of a reader's documents, read from its column when asked: absent for a document
// without a value. Text and bytes values are their terms' ranks among the distinct terms of all
// readers (`build_ordinal_remap`), so that they compare like the bytes across segments.
class SortKeys {
 public:
  static SortKeys numeric(columnar::Column<std::uint64_t> column) {
    return SortKeys(std::move(column), nullptr);
  }
  static SortKeys ranked(columnar::Column<std::uint64_t> ords,
                         std::shared_ptr<const std::vector<std::uint64_t>> remap) {
    return SortKeys(std::move(ords), std::move(remap));
  }
  // If one reader has the terms a and c and another has b, the first reader's remap is [0, 2], so
  // its ordinal 1 gives key 2 and sorts after b. An ordinal outside the remap counts as no value.
  std::optional<std::uint64_t> key(std::uint32_t doc) const {
    auto value = column_.first(doc);
    if (!value || !remap_) return value;
    return *value < remap_->size() ? std::optional((*remap_)[*value]) : std::nullopt;
  }

 private:
  SortKeys(columnar::Column<std::uint64_t> column, std::shared_ptr<const std::vector<std::uint64_t>> remap)
      : column_(std::move(column)), remap_(std::move(remap)) {}
  columnar::Column<std::uint64_t> column_;
  // Null for numeric columns, whose stored values are used as keys directly.
  std::shared_ptr<const std::vector<std::uint64_t>> remap_;
};

TextrixResult<SortKeys> numeric_sort_keys(const SegmentReader& reader, const std::string& field) {
  auto column = reader.fast_fields().u64_lenient(field);
  if (!column) return fail(column.error());
  // The lookup has two ways to fail: an error while reading, and an empty answer when the segment
  // has no such column. Both stop the merge, since a reader without keys could not be placed in
  // the order.
  if (!*column) return fail(fastfield::fast_field_missing_error(field));
  return SortKeys::numeric((*column)->first);
}

TextrixResult<std::vector<SortKeys>> dictionary_sort_keys(const OpenMerge& merge, const std::string& field) {
  std::vector<columnar::BytesColumn> columns;
  // Exactly one column is collected per reader, in reader order, so that entry `s` of the result
  // belongs to `merge.readers[s]`.
  for (const auto& reader : merge.readers) {
    auto handles = reader->fast_fields().column_handles(field);
    if (!handles) return fail(handles.error());
    std::optional<columnar::BytesColumn> column;
    for (const auto& handle : *handles) {
      // A field name may have columns of other types too; the first text or bytes column is taken
      // and the rest are ignored.
      if (handle.type != columnar::ColumnValueType::Str && handle.type != columnar::ColumnValueType::Bytes)
        continue;
      auto opened = columnar::open_dynamic_column(handle);
      if (!opened) return fail(TextrixError::io(opened.error()));
      if (auto* s = std::get_if<columnar::StrColumn>(&*opened)) column = *s;
      if (auto* b = std::get_if<columnar::BytesColumn>(&*opened)) column = *b;
      break;
    }
    if (!column) return fail(fastfield::fast_field_missing_error(field));
    columns.push_back(std::move(*column));
  }
  std::vector<const columnar::BytesColumn*> pointers;
  // The addresses are taken only after `columns` is complete, because a further `push_back` could
  // move its elements.
  for (const auto& c : columns) pointers.push_back(&c);
  auto remap = columnar::build_ordinal_remap(pointers);
  if (!remap) return fail(TextrixError::io(remap.error()));
  std::vector<SortKeys> out;
  for (std::size_t s = 0; s < columns.size(); ++s) {
    out.push_back(SortKeys::ranked(columns[s].ords(), std::make_shared<const std::vector<std::uint64_t>>(
                                                          std::move(remap->per_source[s]))));
  }
  return out;
}

// Whether the readers, in order, already give a sorted stacking: their value ranges follow one
// another in the sort direction and every alive document has a value.
bool already_sorted(const OpenMerge& merge, const std::vector<SortKeys>& keys, Order order) {
  // Only the ranges between readers are compared; the order inside a reader is taken as given, as
  // it is in the k-way merge.
  std::optional<std::uint64_t> previous_edge;
  for (std::size_t s = 0; s < merge.readers.size(); ++s) {
    std::optional<std::uint64_t> lo, hi;
    AliveDocs docs(*merge.readers[s]);
    while (auto d = docs.next()) {
      const auto key = keys[s].key(*d);
      if (!key) return false;
      lo = lo ? std::min(*lo, *key) : *key;
      hi = hi ? std::max(*hi, *key) : *key;
    }
    // A reader with no alive document has no range and leaves the edge of the previous one in
    // force.
    if (!lo) continue;
    if (previous_edge) {
      // Touching ranges pass: ascending [1, 5] then [5, 9] is accepted, which also leaves ties
      // with the earlier reader, while [1, 6] then [5, 9] is refused.
      if (order == Order::Asc && *previous_edge > *lo) return false;
      if (order == Order::Desc && *previous_edge < *hi) return false;
    }
    previous_edge = order == Order::Asc ? hi : lo;
  }
  return true;
}

}  // namespace

TextrixResult<OpenMerge> open_index_merger(const Schema& schema, const IndexSettings& settings,
                                           std::span<const Segment> segments,
                                           std::span<const std::optional<AliveBitSet>> alive_sets) {
  OpenMerge merge;
  merge.schema = schema;
  merge.index_settings = settings;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentMeta& meta = segments[i].meta;
    // Skipping makes `merge.readers` shorter than `segments`, so from here on reader positions and
    // segment positions can differ. `alive_sets` is still indexed by segment.
    if (meta.max_doc() == meta.num_deleted_docs()) continue;  // nothing alive
    std::optional<AliveBitSet> extra = i < alive_sets.size() ? alive_sets[i] : std::nullopt;
    auto reader = segments[i].index.open_segment_reader(meta, std::move(extra));
    if (!reader) return fail(reader.error());
    merge.readers.push_back(std::move(*reader));
  }
  if (settings.sort_by_field) {
    const std::string& name = settings.sort_by_field->field;
    auto field = schema.get_field(name);
    if (!field) return fail(TextrixError::field_not_found(name));
    // Text and bytes fields keep the order of the given segments, since their mapping always goes
    // through the k-way merge.
    if (!is_dictionary_kind(schema.get_field_entry(*field).type)) {
      std::vector<std::pair<std::uint64_t, std::shared_ptr<SegmentReader>>> keyed;
      for (auto& reader : merge.readers) {
        auto column = reader->fast_fields().u64_lenient(name);
        if (!column) return fail(column.error());
        if (!*column) return fail(fastfield::fast_field_missing_error(name));
        // Ascending minima 40, 10, 25 put the readers in the order 10, 25, 40. This only makes a
        // plain stacking likely; `already_sorted` later checks it against the alive documents. The
        // pair shares ownership of the reader, so overwriting `merge.readers` below releases none
        // of them.
        keyed.emplace_back((*column)->first.values->min_value(), reader);
      }
      const bool desc = settings.sort_by_field->order == Order::Desc;
      std::stable_sort(keyed.begin(), keyed.end(), [desc](const auto& a, const auto& b) {
        return desc ? a.first > b.first : a.first < b.first;
      });
      for (std::size_t i = 0; i < keyed.size(); ++i) merge.readers[i] = keyed[i].second;
    }
  }
  // Summed in 64 bits so that the limit check sees the true total: three readers of 1,500,000,000
  // documents would wrap to 205,032,704 in 32 bits. The largest accepted total is 2^31 - 1, which
  // makes the narrowing cast below lossless.
  std::uint64_t total = 0;
  for (const auto& reader : merge.readers) total += reader->num_docs();
  if (total >= kMaxMergedDocs) {
    return fail(TextrixError::invalid_argument(
        fmt::format("The segment resulting from this merge would have {} docs,which exceeds the limit {}.",
                    total, kMaxMergedDocs)));
  }
  merge.max_doc = static_cast<std::uint32_t>(total);
  if (!segments.empty()) {
    // Every given segment is compared, including those left out above for having nothing alive.
    // Only the extensions have to agree; the plugin objects used are those of the first segment's
    // index.
    const std::set<std::string> first = extension_set(segments.front().index);
    for (const Segment& s : segments) {
      if (extension_set(s.index) != first) {
        return fail(TextrixError::invalid_argument(
            "Attempt to merge segments whose source indices register different plugin sets"));
      }
    }
    merge.plugins = segments.front().index.plugins();
  }
  return merge;
}

TextrixResult<MergeDocIdMapping> merge_doc_id_mapping(const OpenMerge& merge) {
  MergeDocIdMapping mapping;
  for (const auto& reader : merge.readers) {
    mapping.reader_alive_sets.push_back(reader->alive_bitset());
    mapping.reader_max_docs.push_back(reader->max_doc());
  }
  mapping.num_docs = merge.max_doc;
  // The stacked order is left implicit (see MergeDocIdMapping::for_each).
  auto stacked = [&] {
    // One reader with a deleted document is enough to make the whole mapping filtered. `doc_order`
    // stays empty in both stacked kinds.
    bool filtered = false;
    for (const auto& reader : merge.readers) filtered = filtered || reader->num_docs() != reader->max_doc();
    mapping.order_kind = filtered ? MergeOrderKind::StackedFiltered : MergeOrderKind::Stacked;
    return mapping;
  };
  if (!merge.index_settings.sort_by_field) return stacked();
  const IndexSortByField& sort = *merge.index_settings.sort_by_field;
  auto field = merge.schema.get_field(sort.field);
  if (!field) return fail(TextrixError::field_not_found(sort.field));
  std::vector<SortKeys> keys;
  if (is_dictionary_kind(merge.schema.get_field_entry(*field).type)) {
    auto k = dictionary_sort_keys(merge, sort.field);
    if (!k) return fail(k.error());
    keys = std::move(*k);
  } else {
    for (const auto& reader : merge.readers) {
      auto k = numeric_sort_keys(*reader, sort.field);
      if (!k) return fail(k.error());
      keys.push_back(std::move(*k));
    }
    // Numeric fields alone get this shortcut, which reads the key of every alive document once to
    // avoid storing an explicit order.
    if (already_sorted(merge, keys, sort.order)) return stacked();
  }
  // k-way merge: one cursor per reader over its alive documents, its head's key read once; a
  // document without a value comes first in ascending order and last in descending order; ties go
  // to the earlier reader, and the documents of one reader keep their order.
  const bool desc = sort.order == Order::Desc;
  // Strict on purpose: equal keys, or two absent ones, answer false, so the scan below keeps the
  // reader it found first.
  auto before = [&](const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
    if (desc) return a.has_value() && (!b || *a > *b);
    return b.has_value() && (!a || *a < *b);
  };
  // An absent `doc` means the reader is used up, while an absent `key` beside a present `doc`
  // means a document without a value. The two must stay apart, because the latter still has to be
  // placed.
  struct Head {
    AliveDocs docs;
    std::optional<std::uint32_t> doc;
    std::optional<std::uint64_t> key;
  };
  std::vector<Head> heads;
  mapping.doc_order.reserve(merge.max_doc);
  for (std::uint32_t s = 0; s < merge.readers.size(); ++s) {
    Head head{AliveDocs(*merge.readers[s]), std::nullopt, std::nullopt};
    head.doc = head.docs.next();
    if (head.doc) head.key = keys[s].key(*head.doc);
    heads.push_back(std::move(head));
  }
  // Each round scans all heads and emits one document, so the cost grows with documents times
  // readers. Ascending, with keys 1, 4 in reader 0 and 2, 4 in reader 1, the pairs of reader and
  // document come out as (0, 0), (1, 0), (0, 1), (1, 1).
  for (;;) {
    std::optional<std::uint32_t> best;
    for (std::uint32_t s = 0; s < heads.size(); ++s) {
      if (!heads[s].doc) continue;
      if (!best || before(heads[s].key, heads[*best].key)) best = s;
    }
    if (!best) break;
    Head& head = heads[*best];
    mapping.doc_order.push_back({*best, *head.doc});
    // The cursor moves only after its document has been recorded, and the key is refreshed with it
    // so that the next round never compares a stale one.
    head.doc = head.docs.next();
    head.key = head.doc ? keys[*best].key(*head.doc) : std::nullopt;
  }
  mapping.order_kind = MergeOrderKind::Shuffled;
  return mapping;
}

TextrixResult<std::uint32_t> merge_segments(OpenMerge merge, const Segment& target) {
  auto mapping = merge_doc_id_mapping(merge);
  if (!mapping) return fail(mapping.error());
  PluginMergeContext context;
  context.readers = merge.readers;
  // The context points at the local mapping, so a plugin must not keep that pointer after its
  // `merge` returns.
  context.mapping = &*mapping;
  context.directory = &target.index.directory();
  context.target = target.meta;
  context.schema = merge.schema;
  context.settings = merge.index_settings;
  std::vector<SegmentPluginPtr> plugins = builtin_segment_plugins();
  // The built-in plugins come first, so a registered one runs only after all of them have
  // succeeded.
  plugins.insert(plugins.end(), merge.plugins.begin(), merge.plugins.end());
  for (const SegmentPluginPtr& plugin : plugins) {
    std::string list;
    // Extensions a and b are logged as ["a", "b"].
    for (const std::string& e : plugin->extensions()) list += (list.empty() ? "\"" : ", \"") + e + "\"";
    log_line(LogLevel::debug, kLogTarget, "merge-plugin: [" + list + "]");
    if (auto r = plugin->merge(context); !r) return fail(r.error());
  }
  // This is the count fixed when the merge was opened, not one reported back by the plugins.
  return merge.max_doc;
}

}  // namespace textrix
