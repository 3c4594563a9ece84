/*
 * Gives the built-in components their plugin objects and checks a set of custom plugins against an
 * index before writing. The built-in classes have no fields: merging is handed to one free
 * function per plugin, and space reports are read from an already open SegmentReader. Validation
 * flattens the plugins into one extension list and looks for clashes there. It then compares the
 * custom extensions with those the index metadata persists, so a clash is reported before the
 * directory is read.
 */
#include "textrix/src/segment/segment_plugin.hpp"

#include <set>

#include "textrix/common/panic.hpp"
#include "textrix/src/segment/index_meta.hpp"
#include "textrix/src/segment/plugin_merge.hpp"
#include "textrix/src/segment/segment_reader.hpp"
#include "textrix/src/store/store_reader.hpp"

namespace textrix {
namespace {

// The set has already sorted the items and dropped duplicates, so the text does not depend on the
// order in which plugins were registered: "vec" then "geo" gives "geo, vec".
std::string join(const std::set<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::uint64_t sub_files_bytes(const CompositeFile& file) {
  std::uint64_t total = 0;
  for (const auto& [field, bytes] : file.space_usage_by_field()) total += bytes;
  return total;
}

class InvertedIndexPlugin final : public SegmentPlugin {
 public:
  // Followed by the lists of the two plugins below, this gives the same sequence as
  // kBuiltinExtensions. Change both together, or file listing and conflict checking will disagree
  // about the built-in files.
  std::vector<std::string> extensions() const override { return {"fieldnorm", "term", "idx", "pos"}; }
  TextrixResult<std::unique_ptr<SegmentPluginWriter>> new_writer(const PluginWriterContext&) const override {
    panic("not implemented: InvertedIndexPlugin is a built-in; use InvertedIndexPluginWriter::new");
  }
  TextrixResult<void> merge(const PluginMergeContext& c) const override { return merge_inverted_index(c); }
  TextrixResult<std::map<std::string, std::uint64_t>> component_space_usage(
      const SegmentReader& r) const override {
    // The keys are component names, not file extensions ("termdict" for "term"). Field norms count
    // as the whole slice, while the three composites count as the sum of their per-field entries.
    return std::map<std::string, std::uint64_t>{{"fieldnorms", r.fieldnorm_file().len()},
                                                {"termdict", sub_files_bytes(r.term_composite())},
                                                {"postings", sub_files_bytes(r.postings_composite())},
                                                {"positions", sub_files_bytes(r.positions_composite())}};
  }
};

class FastFieldsPlugin final : public SegmentPlugin {
 public:
  std::vector<std::string> extensions() const override { return {"fast"}; }
  TextrixResult<std::unique_ptr<SegmentPluginWriter>> new_writer(const PluginWriterContext&) const override {
    panic("not implemented: FastFieldsPlugin is a built-in; use FastFieldsPluginWriter::new");
  }
  TextrixResult<void> merge(const PluginMergeContext& c) const override { return merge_fast_fields(c); }
  TextrixResult<std::map<std::string, std::uint64_t>> component_space_usage(
      const SegmentReader& r) const override {
    return std::map<std::string, std::uint64_t>{{"fast_fields", r.fast_file().len()}};
  }
};

class StorePlugin final : public SegmentPlugin {
 public:
  std::vector<std::string> extensions() const override { return {"store"}; }
  TextrixResult<std::unique_ptr<SegmentPluginWriter>> new_writer(const PluginWriterContext&) const override {
    panic("not implemented: StorePlugin is a built-in; use StorePluginWriter::new");
  }
  TextrixResult<void> merge(const PluginMergeContext& c) const override { return merge_store(c); }
  TextrixResult<std::map<std::string, std::uint64_t>> component_space_usage(
      const SegmentReader& r) const override {
    // Unlike the other two reports, this one has to open its component to learn the sizes, so it
    // can fail. No document is fetched, hence the block cache of size 0.
    auto store = StoreReader::open(r.store_file(), 0);
    if (!store) return fail(TextrixError::io(store.error()));
    const StoreSpaceUsage usage = store->space_usage();
    return std::map<std::string, std::uint64_t>{{"store", usage.data_bytes + usage.skip_index_bytes}};
  }
};

}  // namespace

// The instances are created once, on the first call. The vector is returned by value, so a caller
// may append to its copy while still sharing the same plugin objects.
std::vector<SegmentPluginPtr> builtin_segment_plugins() {
  static const std::vector<SegmentPluginPtr> plugins = {std::make_shared<InvertedIndexPlugin>(),
                                                        std::make_shared<FastFieldsPlugin>(),
                                                        std::make_shared<StorePlugin>()};
  return plugins;
}

std::vector<std::string> plugin_extensions(std::span<const SegmentPluginPtr> plugins) {
  std::vector<std::string> out;
  for (const SegmentPluginPtr& p : plugins) {
    // The strings are moved out of the temporary that extensions() returned, which lives until the
    // loop ends. Plugin pointers are dereferenced unchecked and must not be null.
    for (std::string& e : p->extensions()) out.push_back(std::move(e));
  }
  return out;
}

TextrixResult<void> validate_segment_plugins(std::span<const SegmentPluginPtr> custom,
                                             const Directory& directory) {
  // Seeding with the reserved extensions lets one insert test cover both rules. With custom
  // plugins claiming "del", "geo" and "geo", the first insert of "del" and the second of "geo"
  // fail, giving "del, geo".
  std::set<std::string> seen(std::begin(kReservedExtensions), std::end(kReservedExtensions));
  std::set<std::string> conflicts;
  std::vector<SegmentPluginPtr> all = builtin_segment_plugins();
  all.insert(all.end(), custom.begin(), custom.end());
  for (const std::string& ext : plugin_extensions(all)) {
    if (!seen.insert(ext).second) conflicts.insert(ext);
  }
  if (!conflicts.empty()) return fail(TextrixError::conflicting_plugins(join(conflicts)));
  // A registry of its own keeps the metas loaded here out of the index's count of living records;
  // they are released when the check returns.
  SegmentMetaRegistry registry;
  auto meta = load_index_meta(directory, registry);
  if (!meta) return fail(meta.error());
  const std::set<std::string> persisted(meta->persisted_custom_extensions.begin(),
                                        meta->persisted_custom_extensions.end());
  std::set<std::string> registered;
  // Takes the custom plugins alone, because the built-in extensions are not expected in the
  // persisted custom list.
  for (const std::string& ext : plugin_extensions(custom)) registered.insert(ext);
  std::set<std::string> missing, unexpected;
  for (const std::string& e : persisted)
    if (!registered.contains(e)) missing.insert(e);
  for (const std::string& e : registered)
    if (!persisted.contains(e)) unexpected.insert(e);
  // Reported ahead of unexpected extensions, and even for an index without segments: with "geo"
  // persisted and "vec" declared, the error names "geo".
  if (!missing.empty()) return fail(TextrixError::missing_plugin(join(missing)));
  // An index without segments has no files that could lack the new plugin's components, so a
  // plugin added to it is no inconsistency; refusing it would only strand a fresh index.
  if (!unexpected.empty() && !meta->segments.empty())
    return fail(TextrixError::unexpected_plugin(join(unexpected)));
  return {};
}

}  // namespace textrix
