/*
 * Creates and opens index handles and reads and writes the meta file behind them. Both ways in
 * wrap the directory as a shared managed one first; creation then checks the settings and saves a
 * first meta, while opening takes schema and settings from the stored one. The handle later
 * reloads the meta file whenever the committed segments are asked for, so it keeps no segment list
 * of its own.
 */
#include "textrix/src/index/index.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "textrix/common/log.hpp"
#include "textrix/src/directory/mmap_directory.hpp"

namespace textrix {
namespace {

constexpr std::string_view kLogTarget = "textrix::indexer::segment_updater";

TextrixResult<std::shared_ptr<ManagedDirectory>> wrap(std::unique_ptr<Directory> directory) {
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return fail(managed.error());
  return std::make_shared<ManagedDirectory>(std::move(*managed));
}

}  // namespace

TextrixResult<void> save_metas(const Directory& directory, const IndexMeta& meta) {
  log_line(LogLevel::debug, kLogTarget, "save metas");
  std::string text = serialize_index_meta(meta);
  text += '\n';
  // Folder entries made before this call are synced before the new meta can refer to them. If this
  // sync fails, the old meta file is still in place.
  if (auto r = directory.sync_dir(); !r) return fail(TextrixError::io(r.error()));
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto r = directory.write_atomic(Path(kMetaFileName), bytes); !r)
    return fail(TextrixError::io(r.error()));
  if (auto r = directory.sync_dir(); !r) return fail(TextrixError::io(r.error()));
  log_line(LogLevel::debug, kLogTarget, "Saved metas " + text);
  return {};
}

TextrixResult<Index> Index::create(std::unique_ptr<Directory> directory, Schema schema,
                                   IndexSettings settings, std::vector<SegmentPluginPtr> plugins) {
  auto managed = wrap(std::move(directory));
  if (!managed) return fail(managed.error());
  auto exists = index_exists(**managed);
  if (!exists) return fail(TextrixError::open_read(exists.error()));
  if (*exists) return fail(TextrixError::index_already_exists());
  // The view borrows the field name inside `settings`, so `settings` is copied into the meta below
  // and moved only after the check has used the view. The check runs before the save, so rejected
  // settings leave no meta file behind.
  std::optional<std::string_view> sort_field;
  if (settings.sort_by_field) sort_field = settings.sort_by_field->field;
  if (auto r = check_index_sort_settings(&schema, sort_field, settings.manual_doc_id_mapping); !r)
    return fail(r.error());
  IndexMeta meta;
  meta.index_settings = settings;
  meta.schema = schema;
  meta.persisted_custom_extensions = plugin_extensions(plugins);
  if (auto r = save_metas(**managed, meta); !r) return fail(r.error());
  Index index(std::move(*managed), std::move(schema), std::move(settings));
  index.plugins_ = std::move(plugins);
  return index;
}

TextrixResult<Index> Index::open(std::unique_ptr<Directory> directory) {
  auto managed = wrap(std::move(directory));
  if (!managed) return fail(managed.error());
  // Loading needs a registry, but only the schema and settings are kept here. The handle's own
  // inventory starts empty and is filled by `load_metas`. Its plugin list starts empty too, so the
  // caller has to register custom plugins again.
  SegmentMetaRegistry scratch;
  auto meta = load_index_meta(**managed, scratch);
  if (!meta) return fail(meta.error());
  return Index(std::move(*managed), std::move(meta->schema), std::move(meta->index_settings));
}

TextrixResult<Index> Index::create_in_dir(const Path& path, Schema schema, IndexSettings settings) {
  // `mkdir` makes only the last path component: a missing parent is an error, while an existing
  // path goes on to the open below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(TextrixError::open_directory(OpenDirectoryError::io(IoError::from_errno(errno), path)));
  }
  auto dir = MmapDirectory::open(path);
  if (!dir) return fail(TextrixError::open_directory(dir.error()));
  return create(dir->clone_boxed(), std::move(schema), std::move(settings));
}

TextrixResult<Index> Index::open_in_dir(const Path& path) {
  auto dir = MmapDirectory::open(path);
  if (!dir) return fail(TextrixError::open_directory(dir.error()));
  return open(dir->clone_boxed());
}

// The inventory is shared by all copies of this handle, so segments loaded through one copy are
// registered for the others as well.
TextrixResult<IndexMeta> Index::load_metas() const { return load_index_meta(*directory_, *inventory_); }

TextrixResult<std::vector<SegmentMeta>> Index::searchable_segment_metas() const {
  auto meta = load_metas();
  if (!meta) return fail(meta.error());
  return std::move(meta->segments);
}

TextrixResult<std::vector<Segment>> Index::searchable_segments() const {
  auto metas = searchable_segment_metas();
  if (!metas) return fail(metas.error());
  std::vector<Segment> out;
  // Each segment carries its own copy of the handle, so it stays usable after this one is gone.
  for (SegmentMeta& m : *metas) out.push_back(Segment{*this, std::move(m)});
  return out;
}

Segment Index::new_segment() const {
  InnerSegmentMeta inner;
  inner.segment_id = SegmentId::generate();
  // The flag sits behind a shared pointer so that clearing it through one meta can reach others
  // derived from it. Tracking registers the segment in the inventory before any of its files are
  // written.
  inner.include_temp_doc_store = std::make_shared<std::atomic<bool>>(true);
  return Segment{*this, inventory_->track(std::move(inner))};
}

TextrixResult<std::shared_ptr<SegmentReader>> Index::open_segment_reader(
    const SegmentMeta& meta, std::optional<AliveBitSet> extra_alive) const {
  return SegmentReader::open(*directory_, schema_, meta, std::move(extra_alive));
}

}  // namespace textrix
