// Merge and space subcommands of the textrix tool.
//   textrix merge DIR   merges every committed segment of the index into one (deleted documents
//                       are dropped), waits for the merge and prints the remaining segments
//   textrix space DIR   bytes per segment, component and field, then the index total
#if defined(TEXTRIX_HAS_SRC_INDEX) && defined(TEXTRIX_HAS_SRC_SPACE_USAGE)

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "textrix/src/index/index.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/space_usage/space_usage.hpp"
#include "tools/textrix/command.hpp"

namespace {

using textrix::Index;

// Opens an index directory, then either merges its segments or reports the bytes they take. Both
// handlers start from the searchable segment metas and print tab-separated lines to stdout. A
// failure at any step ends the handler through this helper, whose result of 1 is returned as the
// handler's own. Lines already printed for earlier segments stay printed.
int fail(const std::string& message) {
  std::fprintf(stderr, "textrix: %s\n", message.c_str());
  return 1;
}

int cmd_merge(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: textrix merge DIR");
  auto index = Index::open_in_dir(args[0]);
  if (!index) return fail(index.error().display());
  auto metas = index->searchable_segment_metas();
  if (!metas) return fail(metas.error().display());
  std::vector<textrix::SegmentId> ids;
  bool deletes = false;
  for (const textrix::SegmentMeta& m : *metas) {
    ids.push_back(m.id());
    deletes = deletes || m.num_deleted_docs() > 0;
  }
  // A lone segment still needs the merge when it holds deleted documents, because rewriting it is
  // what drops them. With no segments, or one without deletes, no writer is opened and the metas
  // are just printed.
  if (ids.size() > 1 || deletes) {
    auto writer = textrix::IndexWriter::open(*index, 200'000'000);
    if (!writer) return fail(writer.error().display());
    (*writer)->set_merge_policy(std::make_shared<textrix::NoMergePolicy>());
    if (auto r = (*writer)->merge(ids); !r) return fail(r.error().display());
    // The writer is moved into the wait, so it can't be used afterwards. The metas must be read
    // after this point, or the listing could still show the segments from before the merge.
    if (auto r = textrix::IndexWriter::wait_for_merges(std::move(*writer)); !r)
      return fail(r.error().display());
  }
  auto after = index->searchable_segment_metas();
  if (!after) return fail(after.error().display());
  for (const textrix::SegmentMeta& m : *after)
    std::printf("%s\tmax_doc=%u\tdeleted=%u\n", m.id().plain().c_str(), m.max_doc(), m.num_deleted_docs());
  return 0;
}

// Prints the component's total first, then a breakdown chosen by the variant's alternative: one
// line per field, or the data and offsets sizes of a store. Any other alternative gets just the
// total.
void print_component(const std::string& name, const textrix::ComponentBytes& component) {
  std::printf("  %s\t%llu\n", name.c_str(),
              static_cast<unsigned long long>(textrix::component_total(component)));
  if (const auto* fields = std::get_if<textrix::PerFieldBytes>(&component)) {
    for (const auto& [field, bytes] : fields->fields) {
      std::string line = fmt::format("    {}\t{}", field, bytes.num_bytes);
      // Both levels are optional: a field may have no column, and a column may have no dictionary
      // size. The size is added to the field's line when both are present.
      if (bytes.column && bytes.column->dictionary_num_bytes)
        line += fmt::format("\tdictionary={}", *bytes.column->dictionary_num_bytes);
      std::printf("%s\n", line.c_str());
    }
  } else if (const auto* store = std::get_if<textrix::StoreBytes>(&component)) {
    std::printf("    data\t%llu\n    offsets\t%llu\n", static_cast<unsigned long long>(store->data),
                static_cast<unsigned long long>(store->offsets));
  }
}

int cmd_space(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: textrix space DIR");
  auto index = Index::open_in_dir(args[0]);
  if (!index) return fail(index.error().display());
  auto metas = index->searchable_segment_metas();
  if (!metas) return fail(metas.error().display());
  std::uint64_t total = 0;
  for (const textrix::SegmentMeta& m : *metas) {
    auto reader = index->open_segment_reader(m);
    if (!reader) return fail(reader.error().display());
    // The report is computed with the index's own plugins and maps component names to sizes; its
    // total feeds both the segment line and the index total.
    auto report = textrix::segment_space_usage(**reader, index->plugins());
    if (!report) return fail(report.error().display());
    const std::uint64_t segment_total = textrix::report_total(*report);
    total += segment_total;
    std::printf("segment %s\tdocs=%u\t%llu\n", m.id().plain().c_str(), m.num_docs(),
                static_cast<unsigned long long>(segment_total));
    for (const auto& [name, component] : *report) print_component(name, component);
  }
  std::printf("total\t%llu\n", static_cast<unsigned long long>(total));
  return 0;
}

const textrix_tool::Registrar kMerge("merge", "merge DIR", cmd_merge);
const textrix_tool::Registrar kSpace("space", "space DIR", cmd_space);

}  // namespace

#endif
