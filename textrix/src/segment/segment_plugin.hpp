// Segment plugins: the owners of a segment's component files. Three are built in and always
// present (`InvertedIndexPlugin`: "fieldnorm", "term", "idx", "pos"; `FastFieldsPlugin`: "fast";
// `StorePlugin`: "store"); further (custom) plugins can be registered on an index. The segment
// writer writes the built-in components itself and asks each custom plugin for a writer, which it
// feeds documents and finalizes after the built-ins.
//
// Plugins are immutable and shared (by `shared_ptr`) between the index, its writers and merges;
// every implementation must be safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/directory.hpp"
#include "textrix/src/schema/default_document.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/segment/segment_meta.hpp"

namespace textrix {

class SegmentReader;
struct PluginMergeContext;  // plugin_merge.hpp

// Extensions the engine keeps for itself; no plugin may claim them.
inline constexpr std::string_view kReservedExtensions[] = {"temp", "store.temp", "del"};

// What a plugin's writer is created with: the new segment and the segment writer's budget.
struct PluginWriterContext {
  const Directory* directory = nullptr;  // the index's managed directory
  Schema schema = SchemaBuilder{}.build();
  SegmentMeta segment;
  std::uint64_t memory_budget_bytes = 0;
};

// The per-segment writer of a custom plugin. Owned by one segment writer on one thread.
class SegmentPluginWriter {
 public:
  virtual ~SegmentPluginWriter() = default;
  // Called for every document, in id order; an error abandons the segment.
  virtual TextrixResult<void> add_document(std::uint32_t doc, const DefaultDocument& document,
                                           const Schema& schema) = 0;
  // Called once after the built-in components are written; `new_to_old` is the new document
  // order of a sorted segment (for each new id its old id).
  virtual TextrixResult<void> finalize(std::optional<std::span<const std::uint32_t>> new_to_old) = 0;
  virtual std::uint64_t mem_usage() const = 0;
};

class SegmentPlugin {
 public:
  virtual ~SegmentPlugin() = default;
  // The extensions this plugin owns, in a fixed order.
  virtual std::vector<std::string> extensions() const = 0;
  // A writer for a new segment. The built-ins stop the process: the segment writer builds their
  // writers itself.
  virtual TextrixResult<std::unique_ptr<SegmentPluginWriter>> new_writer(
      const PluginWriterContext& context) const = 0;
  // Builds this plugin's components of a merged segment.
  virtual TextrixResult<void> merge(const PluginMergeContext& context) const = 0;
  // Bytes per component name for one segment.
  virtual TextrixResult<std::map<std::string, std::uint64_t>> component_space_usage(
      const SegmentReader& reader) const = 0;
};

using SegmentPluginPtr = std::shared_ptr<const SegmentPlugin>;

// The three built-ins in their fixed order (`builtin_segment_plugins`).
std::vector<SegmentPluginPtr> builtin_segment_plugins();

// The plugin-set check run before an index writer is created. Fails with ConflictingPlugins when
// an extension is reserved or claimed twice (built-ins first, then `custom` in order); else loads
// "meta.json" (its error unchanged) and fails with MissingPlugin when it persists an extension no
// custom plugin declares, then with UnexpectedPlugin for a declared extension it does not persist
// -- unless the index has no segment yet, since nothing on disk can then lack the plugin's files.
// Texts list the extensions in byte order, joined by ", ".
TextrixResult<void> validate_segment_plugins(std::span<const SegmentPluginPtr> custom,
                                             const Directory& directory);

// Every extension of `plugins`, plugin after plugin, each in its own order (duplicates kept).
std::vector<std::string> plugin_extensions(std::span<const SegmentPluginPtr> plugins);

}  // namespace textrix
