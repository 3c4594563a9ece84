#include "textrix/src/index/segment_merger.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "textrix/common/log.hpp"
#include "textrix/src/fastfield/fast_field_readers.hpp"

namespace textrix {
namespace {

constexpr std::string_view kLogTarget = "textrix::indexer::merger";

bool is_dictionary_kind(const FieldType& type) {
  return type.kind() == FieldTypeKind::Str || type.kind() == FieldTypeKind::Bytes;
}

std::set<std::string> extension_set(const Index& index) {
  std::set<std::string> out;
  for (std::string& e : plugin_extensions(index.plugins())) out.insert(std::move(e));
  return out;
}

// The sort value of every document of one reader: absent when it has none.
using SortKeys = std::vector<std::optional<std::uint64_t>>;

TextrixResult<SortKeys> numeric_sort_keys(const SegmentReader& reader, const std::string& field) {
  auto column = reader.fast_fields().u64_lenient(field);
  if (!column) return fail(column.error());
  if (!*column) return fail(fastfield::fast_field_missing_error(field));
  const columnar::Column<std::uint64_t>& values = (*column)->first;
  SortKeys keys(reader.max_doc());
  for (std::uint32_t d = 0; d < reader.max_doc(); ++d) keys[d] = values.first(d);
  return keys;
}

// Text and bytes sort fields compare by term bytes; the keys are the ranks of each reader's
// terms among the distinct terms of all readers, so that they compare like the bytes.
TextrixResult<std::vector<SortKeys>> dictionary_sort_keys(const OpenMerge& merge, const std::string& field) {
  std::vector<std::vector<std::string>> reader_terms;
  std::vector<std::optional<columnar::BytesColumn>> columns;
  std::set<std::string> all_terms;
  for (const auto& reader : merge.readers) {
    auto handles = reader->fast_fields().column_handles(field);
    if (!handles) return fail(handles.error());
    std::optional<columnar::BytesColumn> column;
    for (const auto& handle : *handles) {
      if (handle.type != columnar::ColumnValueType::Str && handle.type != columnar::ColumnValueType::Bytes)
        continue;
      auto opened = columnar::open_dynamic_column(handle);
      if (!opened) return fail(TextrixError::io(opened.error()));
      if (auto* s = std::get_if<columnar::StrColumn>(&*opened)) column = *s;
      if (auto* b = std::get_if<columnar::BytesColumn>(&*opened)) column = *b;
      break;
    }
    if (!column) return fail(fastfield::fast_field_missing_error(field));
    std::vector<std::string> terms;
    auto stream = column->dictionary().terms.stream_range();
    if (!stream) return fail(TextrixError::io(stream.error()));
    for (;;) {
      auto more = stream->advance();
      if (!more) return fail(TextrixError::io(more.error()));
      if (!*more) break;
      terms.emplace_back(stream->key());
      all_terms.insert(terms.back());
    }
    reader_terms.push_back(std::move(terms));
    columns.push_back(std::move(column));
  }
  const std::vector<std::string> merged(all_terms.begin(), all_terms.end());
  std::vector<SortKeys> out;
  for (std::size_t s = 0; s < merge.readers.size(); ++s) {
    std::vector<std::uint64_t> remap;
    for (const std::string& t : reader_terms[s])
      remap.push_back(
          static_cast<std::uint64_t>(std::lower_bound(merged.begin(), merged.end(), t) - merged.begin()));
    SortKeys keys(merge.readers[s]->max_doc());
    for (std::uint32_t d = 0; d < keys.size(); ++d) {
      if (auto ord = columns[s]->ords().first(d)) keys[d] = remap[*ord];
    }
    out.push_back(std::move(keys));
  }
  return out;
}

std::vector<std::uint32_t> alive_docs(const SegmentReader& reader) { return reader.doc_ids_alive(); }

// Whether the readers, in order, already give a sorted stacking: their value ranges follow one
// another in the sort direction and every alive document has a value.
bool already_sorted(const OpenMerge& merge, const std::vector<SortKeys>& keys, Order order) {
  std::optional<std::uint64_t> previous_edge;
  for (std::size_t s = 0; s < merge.readers.size(); ++s) {
    std::optional<std::uint64_t> lo, hi;
    for (std::uint32_t d : alive_docs(*merge.readers[s])) {
      if (!keys[s][d]) return false;
      lo = lo ? std::min(*lo, *keys[s][d]) : *keys[s][d];
      hi = hi ? std::max(*hi, *keys[s][d]) : *keys[s][d];
    }
    if (!lo) continue;
    if (previous_edge) {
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
    if (!is_dictionary_kind(schema.get_field_entry(*field).type)) {
      std::vector<std::pair<std::uint64_t, std::shared_ptr<SegmentReader>>> keyed;
      for (auto& reader : merge.readers) {
        auto column = reader->fast_fields().u64_lenient(name);
        if (!column) return fail(column.error());
        if (!*column) return fail(fastfield::fast_field_missing_error(name));
        keyed.emplace_back((*column)->first.values->min_value(), reader);
      }
      const bool desc = settings.sort_by_field->order == Order::Desc;
      std::stable_sort(keyed.begin(), keyed.end(), [desc](const auto& a, const auto& b) {
        return desc ? a.first > b.first : a.first < b.first;
      });
      for (std::size_t i = 0; i < keyed.size(); ++i) merge.readers[i] = keyed[i].second;
    }
  }
  std::uint64_t total = 0;
  for (const auto& reader : merge.readers) total += reader->num_docs();
  if (total >= kMaxMergedDocs) {
    return fail(TextrixError::invalid_argument(
        fmt::format("The segment resulting from this merge would have {} docs,which exceeds the limit {}.",
                    total, kMaxMergedDocs)));
  }
  merge.max_doc = static_cast<std::uint32_t>(total);
  if (!segments.empty()) {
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
  for (const auto& reader : merge.readers) mapping.reader_alive_sets.push_back(reader->alive_bitset());
  mapping.doc_order.reserve(merge.max_doc);
  auto stacked = [&] {
    bool filtered = false;
    for (std::uint32_t s = 0; s < merge.readers.size(); ++s) {
      const SegmentReader& reader = *merge.readers[s];
      filtered = filtered || reader.num_docs() != reader.max_doc();
      for (std::uint32_t d : alive_docs(reader)) mapping.doc_order.push_back({s, d});
    }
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
    if (already_sorted(merge, keys, sort.order)) return stacked();
  }
  // k-way merge: one cursor per reader over its alive documents; a document without a value comes
  // first in ascending order and last in descending order; ties go to the earlier reader, and the
  // documents of one reader keep their order.
  const bool desc = sort.order == Order::Desc;
  auto before = [&](const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
    if (desc) return a.has_value() && (!b || *a > *b);
    return b.has_value() && (!a || *a < *b);
  };
  std::vector<std::vector<std::uint32_t>> docs;
  std::vector<std::size_t> cursor(merge.readers.size(), 0);
  for (const auto& reader : merge.readers) docs.push_back(alive_docs(*reader));
  for (;;) {
    std::optional<std::uint32_t> best;
    for (std::uint32_t s = 0; s < docs.size(); ++s) {
      if (cursor[s] >= docs[s].size()) continue;
      if (!best || before(keys[s][docs[s][cursor[s]]], keys[*best][docs[*best][cursor[*best]]])) best = s;
    }
    if (!best) break;
    mapping.doc_order.push_back({*best, docs[*best][cursor[*best]++]});
  }
  mapping.order_kind = MergeOrderKind::Shuffled;
  return mapping;
}

TextrixResult<std::uint32_t> merge_segments(OpenMerge merge, const Segment& target) {
  auto mapping = merge_doc_id_mapping(merge);
  if (!mapping) return fail(mapping.error());
  PluginMergeContext context;
  context.readers = merge.readers;
  context.mapping = &*mapping;
  context.directory = &target.index.directory();
  context.target = target.meta;
  context.schema = merge.schema;
  context.settings = merge.index_settings;
  std::vector<SegmentPluginPtr> plugins = builtin_segment_plugins();
  plugins.insert(plugins.end(), merge.plugins.begin(), merge.plugins.end());
  for (const SegmentPluginPtr& plugin : plugins) {
    std::string list;
    for (const std::string& e : plugin->extensions()) list += (list.empty() ? "\"" : ", \"") + e + "\"";
    log_line(LogLevel::Debug, kLogTarget, "merge-plugin: [" + list + "]");
    if (auto r = plugin->merge(context); !r) return fail(r.error());
  }
  return merge.max_doc;
}

}  // namespace textrix
