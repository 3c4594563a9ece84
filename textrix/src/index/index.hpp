// `Index`: the handle of one index folder. It bundles the managed directory, the schema, the
// index settings, the two tokenizer registries, the registered custom segment plugins and the
// registry of living segment metas. Copying the handle is cheap: the directory, schema,
// registries and plugins are shared; the settings are copied. Every long-lived part of the engine
// (writer, workers, updater, readers) holds its own copy; all operations are thread-safe.
//
// `Segment` is a handle plus one segment's meta.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/managed_directory.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/segment/index_meta.hpp"
#include "textrix/src/segment/segment_plugin.hpp"
#include "textrix/src/segment/segment_reader.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix {

class Index;

struct Segment;

class Index {
 public:
  // Creates a new index in `directory`: writes the first "meta.json" (no segments, opstamp 0,
  // the custom plugins' extensions) and syncs the folder. Errors: IndexAlreadyExists when
  // "meta.json" exists; the sort-settings check of the schema; the save's IoError.
  static TextrixResult<Index> create(std::unique_ptr<Directory> directory, Schema schema,
                                     IndexSettings settings, std::vector<SegmentPluginPtr> plugins = {});
  // Opens an existing index: schema and settings come from its "meta.json" (errors unchanged).
  static TextrixResult<Index> open(std::unique_ptr<Directory> directory);
  // The same over a folder on disk. `create_in_dir` makes a missing folder with mode 0700 (the
  // index holds the user's documents); a folder that exists keeps its mode.
  static TextrixResult<Index> create_in_dir(const Path& path, Schema schema, IndexSettings settings = {});
  static TextrixResult<Index> open_in_dir(const Path& path);

  const ManagedDirectory& directory() const { return *directory_; }
  const Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  IndexSettings& settings_mut() { return settings_; }
  const TokenizerManager& tokenizers() const { return tokenizers_; }
  const TokenizerManager& fast_field_tokenizers() const { return fast_tokenizers_; }
  // Replaces the text tokenizer registry (content indexing installs its own analyzers).
  void set_tokenizers(TokenizerManager tokenizers) { tokenizers_ = std::move(tokenizers); }
  void set_fast_field_tokenizers(TokenizerManager tokenizers) { fast_tokenizers_ = std::move(tokenizers); }
  // Custom plugins, in registration order; `register_plugin` appends one.
  const std::vector<SegmentPluginPtr>& plugins() const { return plugins_; }
  void register_plugin(SegmentPluginPtr plugin) { plugins_.push_back(std::move(plugin)); }
  SegmentMetaRegistry& inventory() const { return *inventory_; }

  // Reads "meta.json" and registers its segments in this index's inventory.
  TextrixResult<IndexMeta> load_metas() const;
  // The committed segments, in the order of the meta file (`load_searchable_segment_metas`).
  TextrixResult<std::vector<SegmentMeta>> searchable_segment_metas() const;
  TextrixResult<std::vector<Segment>> searchable_segments() const;
  // A new segment: a fresh random id, max_doc 0, no deletes, the temporary-store flag set.
  Segment new_segment() const;
  // Opens a reader over a segment's files; `extra_alive` further restricts its alive set.
  TextrixResult<std::shared_ptr<SegmentReader>> open_segment_reader(
      const SegmentMeta& meta, std::optional<AliveBitSet> extra_alive = std::nullopt) const;

 private:
  Index(std::shared_ptr<ManagedDirectory> directory, Schema schema, IndexSettings settings)
      : directory_(std::move(directory)), schema_(std::move(schema)), settings_(std::move(settings)) {}

  std::vector<SegmentPluginPtr> plugins_;
  std::shared_ptr<ManagedDirectory> directory_;
  Schema schema_;
  IndexSettings settings_;
  TokenizerManager tokenizers_ = default_tokenizer_manager();
  TokenizerManager fast_tokenizers_ = default_tokenizer_manager();
  std::shared_ptr<SegmentMetaRegistry> inventory_ = std::make_shared<SegmentMetaRegistry>();
};

struct Segment {
  Index index;
  SegmentMeta meta;
  // The same segment with its document count recorded (`segment_with_max_doc`).
  Segment with_max_doc(std::uint32_t max_doc) const { return {index, meta.derive_with_doc_count(max_doc)}; }
};

// Writes `meta` as "meta.json": the indented text and a line feed, a folder sync, the atomic
// replace, then a second folder sync so that a commit that returned survives a power cut (the
// rename is only durable once the folder entry is). Logs "save metas" (debug). Errors: IoError.
TextrixResult<void> save_metas(const Directory& directory, const IndexMeta& meta);

}  // namespace textrix
