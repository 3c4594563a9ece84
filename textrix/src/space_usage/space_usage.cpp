/*
 * Turns the sizes recorded in a segment's own file layouts into reports keyed by component name.
 * The inverted-index and fast-field functions first build a flat list of FieldBytes, one per
 * section or column, and leave it to merge_field_bytes to fold entries of the same name together.
 * segment_space_usage runs the three built-in reports and then the plugins, stopping at the first
 * error, so a caller gets a full report or none.
 */
#include "textrix/src/space_usage/space_usage.hpp"

#include <algorithm>

#include "textrix/columnar/reader/columnar_reader.hpp"
#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/src/store/store_reader.hpp"

namespace textrix {

std::uint64_t component_total(const ComponentBytes& component) {
  if (const auto* fields = std::get_if<PerFieldBytes>(&component)) return fields->total;
  if (const auto* store = std::get_if<StoreBytes>(&component)) return store->total();
  // Reached for a plain total. If ComponentBytes gained another alternative without a branch
  // above, std::get would throw here.
  return std::get<std::uint64_t>(component);
}

std::uint64_t report_total(const SpaceReport& report) {
  std::uint64_t total = 0;
  for (const auto& [name, component] : report) total += component_total(component);
  return total;
}

// Keeps the first entry of each name as the accumulator and adds later ones into it. The total is
// raised before the check for a repeat, so it equals the sum over all entries, however they are
// grouped.
PerFieldBytes merge_field_bytes(std::vector<FieldBytes> entries) {
  PerFieldBytes out;
  for (FieldBytes& entry : entries) {
    out.total += entry.num_bytes;
    auto [it, inserted] = out.fields.try_emplace(entry.field_name, entry);
    if (inserted) continue;
    FieldBytes& stored = it->second;
    stored.num_bytes += entry.num_bytes;
    // Only ever grows; the new slots start out absent, which is distinct from a section of zero
    // bytes.
    if (stored.sub_num_bytes.size() < entry.sub_num_bytes.size())
      stored.sub_num_bytes.resize(entry.sub_num_bytes.size());
    for (std::size_t i = 0; i < entry.sub_num_bytes.size(); ++i) {
      // A section absent from this entry leaves the stored slot alone. Merging {absent, 4} with
      // {3} gives {3, 4}, and a slot absent on both sides stays absent.
      if (entry.sub_num_bytes[i])
        stored.sub_num_bytes[i] = *entry.sub_num_bytes[i] + stored.sub_num_bytes[i].value_or(0);
    }
    // An entry without a column split adds nothing here, and the first split found is taken over
    // whole.
    if (!stored.column) {
      stored.column = entry.column;
    } else if (entry.column) {
      stored.column->column_num_bytes += entry.column->column_num_bytes;
      // Dictionary sizes are summed when both sides have one. If only one side has a size, that
      // size is kept, so the field stays empty only when neither column has a dictionary.
      if (stored.column->dictionary_num_bytes && entry.column->dictionary_num_bytes) {
        *stored.column->dictionary_num_bytes += *entry.column->dictionary_num_bytes;
      } else if (!stored.column->dictionary_num_bytes) {
        stored.column->dictionary_num_bytes = entry.column->dictionary_num_bytes;
      }
    }
  }
  return out;
}

// Emits one entry per section and lets the merge combine a field's sections. Section 0 with 3
// bytes and section 2 with 4 bytes become {3} and {absent, absent, 4}, then merge to {3, absent,
// 4}.
PerFieldBytes per_field_bytes_of_composite(const CompositeFile& file, const Schema& schema) {
  std::vector<FieldBytes> entries;
  for (const auto& [key, range] : file.sub_file_ranges()) {
    FieldBytes entry;
    entry.field_name = key.field < schema.fields().size()
                           ? schema.fields()[key.field].name
                           : std::string(1, '#').append(std::to_string(key.field));
    // The ends are unsigned, so a reversed range counts as 0 instead of wrapping round to a huge
    // size.
    entry.num_bytes = range.second >= range.first ? range.second - range.first : 0;
    // Widened before adding 1 so that the largest index cannot overflow its own type; the slots
    // before the last stay absent.
    entry.sub_num_bytes.resize(static_cast<std::size_t>(key.index) + 1);
    entry.sub_num_bytes.back() = entry.num_bytes;
    entries.push_back(std::move(entry));
  }
  return merge_field_bytes(std::move(entries));
}

TextrixResult<SpaceReport> inverted_index_space_usage(const SegmentReader& reader) {
  // The field norms are opened here and can fail; the other three composites are taken from the
  // reader, which already holds them.
  auto norms = CompositeFile::open(reader.fieldnorm_file());
  if (!norms) return fail(TextrixError::io(norms.error()));
  SpaceReport report;
  report["fieldnorms"] = per_field_bytes_of_composite(*norms, reader.schema());
  report["termdict"] = per_field_bytes_of_composite(reader.term_composite(), reader.schema());
  report["postings"] = per_field_bytes_of_composite(reader.postings_composite(), reader.schema());
  // A segment without positions reads its positions as an empty composite.
  report["positions"] = per_field_bytes_of_composite(reader.positions_composite(), reader.schema());
  return report;
}

TextrixResult<SpaceReport> fast_fields_space_usage(const SegmentReader& reader) {
  auto columnar = columnar::ColumnarReader::open(reader.fast_file());
  if (!columnar) return fail(TextrixError::internal_error(columnar.error().display()));
  auto columns = columnar->list_columns();
  if (!columns) return fail(TextrixError::internal_error(columns.error().display()));
  std::vector<FieldBytes> entries;
  for (const columnar::ColumnEntry& c : *columns) {
    auto bytes = columnar::dynamic_column_num_bytes(c.handle);
    if (!bytes) return fail(TextrixError::io(bytes.error()));
    FieldBytes entry;
    entry.field_name = c.name;
    // Done before the merge, so columns whose names are equal after the replacement share one
    // entry with summed sizes.
    std::replace(entry.field_name.begin(), entry.field_name.end(), '\x01', '.');
    entry.column = ColumnBytes{bytes->dictionary, bytes->column_bytes()};
    entry.num_bytes = bytes->total;
    entries.push_back(std::move(entry));
  }
  return SpaceReport{{"fast_fields", merge_field_bytes(std::move(entries))}};
}

TextrixResult<SpaceReport> store_space_usage_report(const SegmentReader& reader) {
  auto store = StoreReader::open(reader.store_file(), 0);
  if (!store) return fail(TextrixError::io(store.error()));
  const StoreSpaceUsage usage = store->space_usage();
  return SpaceReport{{"store", StoreBytes{usage.data_bytes, usage.skip_index_bytes}}};
}

TextrixResult<SpaceReport> segment_space_usage(const SegmentReader& reader,
                                               std::span<const SegmentPluginPtr> plugins) {
  SpaceReport report;
  // The functions share one signature, which lets a single loop run them and pass on the first
  // error.
  for (auto* part : {&inverted_index_space_usage, &fast_fields_space_usage, &store_space_usage_report}) {
    auto r = part(reader);
    if (!r) return fail(r.error());
    // Moves the map nodes across instead of copying the per-field maps; the built-in component
    // names do not collide.
    report.merge(*r);
  }
  for (const SegmentPluginPtr& plugin : plugins) {
    auto r = plugin->component_space_usage(reader);
    if (!r) return fail(r.error());
    // emplace leaves an existing entry as it is, so a plugin component cannot replace a built-in
    // one or an earlier plugin's component of the same name.
    for (const auto& [name, bytes] : *r) report.emplace(name, bytes);
  }
  return report;
}

}  // namespace textrix
