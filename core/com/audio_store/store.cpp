#include "core/com/audio_store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/settings/config_file.hpp"

namespace vandrelle::com::audio_store {

namespace {

namespace fs = std::filesystem;
using vstore::ColumnType;

constexpr std::size_t kDimension = 128;
constexpr std::string_view kTables[] = {kDescriptorTable, kReadyTable, kGenerationTable};

// The store's errors reach the caller with their own text, nothing added.
AudioError store_error(const vstore::Error& e) { return AudioError{e.message, {}}; }

// Missing levels are made with exactly `mode`, whatever the creation mask.
AudioResult<void> make_dir(const std::string& path, mode_t mode) {
  std::error_code ec;
  fs::path p(path);
  fs::path partial;
  for (const auto& part : p) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0) {
      (void)::chmod(partial.c_str(), mode);
    } else if (errno != EEXIST)
      return std::unexpected(AudioError{fmt::format("{}: {}", partial.string(), std::strerror(errno)), {}});
  }
  if (!fs::is_directory(p, ec))
    return std::unexpected(AudioError{fmt::format("{}: not a directory", path), {}});
  return {};
}

std::vector<std::string> column_names(const vstore::Layout& layout) {
  std::vector<std::string> names;
  for (const vstore::ColumnDef& c : layout.columns) names.push_back(c.name);
  return names;
}

// The table has each column of `want` with its type (a table made by another version, or by hand,
// may not).
AudioResult<void> check_columns(const vstore::Table& table, const vstore::Layout& want) {
  for (const vstore::ColumnDef& c : want.columns) {
    const vstore::ColumnDef* have = table.layout().find(c.name);
    if (have == nullptr || have->type != c.type || have->dimension != c.dimension)
      return std::unexpected(
          AudioError{fmt::format("audio index column {} is missing or has the wrong type", c.name), {}});
  }
  return {};
}

vstore::Batch empty_batch(const vstore::Layout& layout) {
  vstore::Batch batch;
  for (const vstore::ColumnDef& c : layout.columns) batch.columns.push_back({c, {}, {}});
  return batch;
}

// Files of the store's first layout (its own SQLite file and a faiss file per table), left in the
// folder by an older daemon. Nothing reads them; the tables they held are built again.
void remove_old_layout_files() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(kVectorStoreDir), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tables.sqlite3") || name.find(".vector_idx.faiss") != std::string::npos)
      fs::remove(entry.path(), ec);
  }
}

AudioResult<void> create_audio_tables(vstore::Database& db) {
  for (const auto& [name, layout] :
       {std::pair{kDescriptorTable, audio_descriptor_schema()}, std::pair{kReadyTable, audio_ready_schema()},
        std::pair{kGenerationTable, audio_generation_schema()}}) {
    if (auto made = db.create_table(name, layout); !made) return std::unexpected(store_error(made.error()));
  }
  return {};
}

// A search rescans the keypoints of the few files it found most promising, and a change removes
// a file's keypoints; both find the file's rows through a B-tree on its key instead of reading
// the whole table, which grows with every minute of audio indexed. Made once, at start-up, on a
// store that has none yet.
AudioResult<void> index_descriptor_files(vstore::Table& descriptors) {
  auto indexes = descriptors.list_indexes();
  if (!indexes) return std::unexpected(store_error(indexes.error()));
  for (const vstore::IndexInfo& index : *indexes)
    if (index.kind == vstore::IndexKind::btree && index.columns == std::vector<std::string>{"object_key"})
      return {};
  if (auto made = descriptors.create_btree_index("object_key"); !made)
    return std::unexpected(store_error(made.error()));
  return {};
}

void forget_ready_cache() {
  {
    std::unique_lock ready(audio_state().ready_lock);
    audio_state().ready.clear();
  }
  recompute_audio_totals();
}

}  // namespace

vstore::Layout audio_descriptor_schema() {
  return {{{"drive_index", ColumnType::u8},
           {"object_key", ColumnType::u64},
           {"generation", ColumnType::u64},
           {"stream_index", ColumnType::u32},
           {"keypoint_id", ColumnType::u64},
           {"time_ms", ColumnType::u64},
           {"frequency_band", ColumnType::f32},
           {"scale", ColumnType::f32},
           {"vector", ColumnType::vector_f32, static_cast<std::uint32_t>(kDimension)}}};
}

vstore::Layout audio_ready_schema() {
  return {{{"drive_index", ColumnType::u8},
           {"object_key", ColumnType::u64},
           {"generation", ColumnType::u64},
           {"modified", ColumnType::u64},
           {"size", ColumnType::u64},
           {"full_path", ColumnType::text},
           {"descriptor_count", ColumnType::u64},
           {"has_audio", ColumnType::boolean},
           {"descriptor_version", ColumnType::u16},
           {"selection_version", ColumnType::u16}}};
}

vstore::Layout audio_generation_schema() {
  return {
      {{"drive_index", ColumnType::u8}, {"object_key", ColumnType::u64}, {"generation", ColumnType::u64}}};
}

vstore::Batch build_audio_descriptor_batch(std::span<const AudioDescriptorRow> rows) {
  vstore::Batch batch = empty_batch(audio_descriptor_schema());
  auto& c = batch.columns;
  for (auto& column : c) {
    if (column.column_def.type == ColumnType::vector_f32)
      column.floats.reserve(rows.size() * kDimension);
    else if (column.column_def.type == ColumnType::f32)
      column.floats.reserve(rows.size());
    else
      column.ints.reserve(rows.size());
  }
  for (const AudioDescriptorRow& row : rows) {
    c[0].ints.push_back(row.drive_index);
    c[1].ints.push_back(row.object_key);
    c[2].ints.push_back(row.generation);
    c[3].ints.push_back(row.stream_index);
    c[4].ints.push_back(row.keypoint_id);
    c[5].ints.push_back(row.time_ms);
    c[6].floats.push_back(row.frequency_band);
    c[7].floats.push_back(row.scale);
    c[8].floats.insert(c[8].floats.end(), row.vector.begin(), row.vector.end());
  }
  batch.rows = rows.size();
  return batch;
}

vstore::Batch build_audio_ready_batch(const AudioChange& change, const AudioReadyEntry& entry) {
  vstore::Batch batch = empty_batch(audio_ready_schema());
  auto& c = batch.columns;
  c[0].ints = {change.drive_index};
  c[1].ints = {change.object_key};
  c[2].ints = {entry.generation};
  c[3].ints = {entry.modified};
  c[4].ints = {entry.size};
  c[5].texts = {entry.full_path};
  c[6].ints = {entry.descriptor_count};
  c[7].ints = {entry.has_audio ? 1u : 0u};
  c[8].ints = {kDescriptorVersion};
  c[9].ints = {kSelectionVersion};
  batch.rows = 1;
  return batch;
}

AudioResult<std::array<float, 128>> decode_audio_vector(const vstore::Column& column, std::size_t row) {
  if (column.column_def.type != ColumnType::vector_f32)
    return std::unexpected(AudioError{"invalid audio vector", {}});
  if (column.column_def.dimension != kDimension)
    return std::unexpected(AudioError{"invalid audio vector length", {}});
  if (column.floats.size() < (row + 1) * kDimension)
    return std::unexpected(AudioError{"invalid audio vector", {}});
  std::array<float, 128> out{};
  std::copy_n(column.floats.begin() + static_cast<std::ptrdiff_t>(row * kDimension), kDimension, out.begin());
  return out;
}

AudioResult<std::vector<StoredDescriptorRow>> read_audio_descriptor_batch(const vstore::Batch& batch) {
  const vstore::Column *drive = nullptr, *object = nullptr, *generation = nullptr, *stream = nullptr,
                       *keypoint = nullptr, *time = nullptr, *band = nullptr, *vector = nullptr;
  // In the order the matching names them; "scale" and "_rowid" are read when the batch has them.
  const vstore::WantedColumn wanted[] = {
      {"drive_index", ColumnType::u8, &drive},      {"object_key", ColumnType::u64, &object},
      {"generation", ColumnType::u64, &generation}, {"stream_index", ColumnType::u32, &stream},
      {"keypoint_id", ColumnType::u64, &keypoint},  {"time_ms", ColumnType::u64, &time},
      {"frequency_band", ColumnType::f32, &band},   {"vector", ColumnType::vector_f32, &vector}};
  if (auto missing = batch.find_all(wanted))
    return std::unexpected(AudioError{fmt::format("missing {}", *missing), {}});
  const vstore::Column* scale = batch.find("scale", ColumnType::f32);
  const vstore::Column* rowid = batch.find("_rowid", ColumnType::u64);
  std::vector<StoredDescriptorRow> out;
  out.reserve(batch.rows);
  for (std::size_t r = 0; r < batch.rows; ++r) {
    StoredDescriptorRow stored;
    AudioDescriptorRow& row = stored.row;
    row.drive_index = static_cast<std::uint8_t>(drive->ints[r]);
    row.object_key = object->ints[r];
    row.generation = generation->ints[r];
    row.stream_index = static_cast<std::uint32_t>(stream->ints[r]);
    row.keypoint_id = keypoint->ints[r];
    row.time_ms = time->ints[r];
    row.frequency_band = band->floats[r];
    row.scale = scale ? scale->floats[r] : 0.0f;
    auto decoded = decode_audio_vector(*vector, r);
    if (!decoded) return std::unexpected(decoded.error());
    row.vector = *decoded;
    stored.row_id = rowid ? rowid->ints[r] : 0;
    out.push_back(stored);
  }
  return out;
}

AudioResult<std::vector<StoredDescriptorRow>> scan_audio_descriptor_rows(const vstore::Table& descriptors,
                                                                         std::optional<std::string> filter) {
  vstore::ScanOptions options;
  options.filter = std::move(filter);
  options.with_rowid = true;
  options.batch_rows = 4096;
  std::vector<StoredDescriptorRow> rows;
  std::optional<AudioError> failed;
  auto scanned = descriptors.scan(options, [&](const vstore::Batch& batch) {
    auto read = read_audio_descriptor_batch(batch);
    if (!read) {
      failed = read.error();
      return false;
    }
    rows.insert(rows.end(), read->begin(), read->end());
    return true;
  });
  if (!scanned) return std::unexpected(store_error(scanned.error()));
  if (failed) return std::unexpected(*failed);
  return rows;
}

// ---- the three tables ----

AudioResult<std::shared_ptr<AudioTables>> open_audio_tables_in(const vstore::Database& db) {
  auto names = db.table_names();
  if (!names) return std::unexpected(store_error(names.error()));
  for (std::string_view name : kTables)
    if (std::ranges::find(*names, name) == names->end())
      return std::unexpected(AudioError{fmt::format("audio index table {} is missing", name), {}});
  auto descriptors = db.open_table(kDescriptorTable);
  if (!descriptors) return std::unexpected(store_error(descriptors.error()));
  auto ready = db.open_table(kReadyTable);
  if (!ready) return std::unexpected(store_error(ready.error()));
  auto generations = db.open_table(kGenerationTable);
  if (!generations) return std::unexpected(store_error(generations.error()));
  return std::shared_ptr<AudioTables>(
      new AudioTables(std::move(*descriptors), std::move(*ready), std::move(*generations)));
}

AudioResult<std::shared_ptr<AudioTables>> AudioTables::open(const std::filesystem::path& folder) {
  auto db = vstore::Database::connect(folder);
  if (!db) return std::unexpected(store_error(db.error()));
  return open_audio_tables_in(*db);
}

vstore::Table* AudioTables::table(std::string_view name) {
  if (name == kDescriptorTable) return &descriptors;
  if (name == kReadyTable) return &ready;
  if (name == kGenerationTable) return &generations;
  return nullptr;
}

AudioResult<void> AudioTables::append_descriptors(std::span<const AudioDescriptorRow> rows) {
  if (auto done = descriptors.append(build_audio_descriptor_batch(rows)); !done)
    return std::unexpected(store_error(done.error()));
  return {};
}

AudioResult<void> AudioTables::append_ready(const AudioChange& change, const AudioReadyEntry& entry) {
  if (auto done = ready.append(build_audio_ready_batch(change, entry)); !done)
    return std::unexpected(store_error(done.error()));
  return {};
}

AudioResult<void> AudioTables::append_generation(const AudioGenerationRow& row) {
  vstore::Batch batch = empty_batch(audio_generation_schema());
  batch.columns[0].ints = {row.drive_index};
  batch.columns[1].ints = {row.object_key};
  batch.columns[2].ints = {row.generation};
  batch.rows = 1;
  if (auto done = generations.append(batch); !done) return std::unexpected(store_error(done.error()));
  return {};
}

AudioResult<void> AudioTables::delete_rows(std::string_view name, const std::string& filter) {
  vstore::Table* t = table(name);
  if (t == nullptr)
    return std::unexpected(AudioError{fmt::format("audio index table {} is missing", name), {}});
  if (auto done = t->delete_rows(filter); !done) return std::unexpected(store_error(done.error()));
  return {};
}

AudioResult<std::uint64_t> AudioTables::count_rows(std::string_view name) {
  vstore::Table* t = table(name);
  if (t == nullptr)
    return std::unexpected(AudioError{fmt::format("audio index table {} is missing", name), {}});
  auto n = t->count_rows();
  if (!n) return std::unexpected(store_error(n.error()));
  return *n;
}

AudioResult<std::vector<AudioReadyRow>> AudioTables::scan_ready() {
  const vstore::Layout layout = audio_ready_schema();
  if (auto ok = check_columns(ready, layout); !ok) return std::unexpected(ok.error());
  std::vector<AudioReadyRow> rows;
  auto scanned = ready.scan({column_names(layout), std::nullopt, false, 4096}, [&](const vstore::Batch& b) {
    const auto& c = b.columns;
    for (std::size_t r = 0; r < b.rows; ++r) {
      AudioReadyRow row;
      row.drive_index = static_cast<std::uint8_t>(c[0].ints[r]);
      row.object_key = c[1].ints[r];
      row.entry.generation = c[2].ints[r];
      row.entry.modified = c[3].ints[r];
      row.entry.size = c[4].ints[r];
      row.entry.full_path = c[5].texts[r];
      row.entry.descriptor_count = c[6].ints[r];
      row.entry.has_audio = c[7].ints[r] != 0;
      row.descriptor_version = static_cast<std::uint16_t>(c[8].ints[r]);
      row.selection_version = static_cast<std::uint16_t>(c[9].ints[r]);
      rows.push_back(std::move(row));
    }
    return true;
  });
  if (!scanned) return std::unexpected(store_error(scanned.error()));
  return rows;
}

AudioResult<std::vector<AudioGenerationRow>> AudioTables::scan_generations() {
  const vstore::Layout layout = audio_generation_schema();
  if (auto ok = check_columns(generations, layout); !ok) return std::unexpected(ok.error());
  std::vector<AudioGenerationRow> rows;
  auto scanned =
      generations.scan({column_names(layout), std::nullopt, false, 4096}, [&](const vstore::Batch& b) {
        for (std::size_t r = 0; r < b.rows; ++r)
          rows.push_back(
              {static_cast<std::uint8_t>(b.columns[0].ints[r]), b.columns[1].ints[r], b.columns[2].ints[r]});
        return true;
      });
  if (!scanned) return std::unexpected(store_error(scanned.error()));
  return rows;
}

AudioResult<std::vector<AudioDescriptorRow>> AudioTables::scan_descriptors(
    std::optional<std::string> filter) {
  auto rows = scan_audio_descriptor_rows(descriptors, std::move(filter));
  if (!rows) return std::unexpected(rows.error());
  std::vector<AudioDescriptorRow> out;
  out.reserve(rows->size());
  for (const StoredDescriptorRow& r : *rows) out.push_back(r.row);
  return out;
}

// ---- opening, locks and the write operations ----

std::mutex& audio_store_open_lock() {
  static std::mutex mu;
  return mu;
}

std::mutex& audio_store_write_lock() {
  static std::mutex mu;
  return mu;
}

AudioResult<void> ensure_audio_dirs() {
  // The index is the daemon's own. Others may only pass through its top folder: the decoder runs
  // as the person and reaches the query copies handed to them in the cache below; nobody else may
  // list or read anything.
  if (auto made = make_dir(std::string(kAudioIndexDir), 0711); !made) return made;
  for (std::string_view dir : {kVectorStoreDir, kQueryCacheDir}) {
    if (auto made = make_dir(std::string(dir), 0700); !made) return made;
  }
  return {};
}

AudioResult<AudioStore> open_audio_store(bool may_reset) {
  if (auto dirs = ensure_audio_dirs(); !dirs) return std::unexpected(dirs.error());
  std::lock_guard lock(audio_store_open_lock());
  auto db = vstore::Database::connect(fs::path(kVectorStoreDir));
  if (!db) return std::unexpected(store_error(db.error()));
  auto names = db->table_names();
  if (!names) return std::unexpected(store_error(names.error()));
  const auto has = [&](std::string_view name) { return std::ranges::find(*names, name) != names->end(); };
  if (may_reset) remove_old_layout_files();
  if (!std::ranges::all_of(kTables, has)) {
    if (!may_reset) {
      for (std::string_view name : kTables)
        if (!has(name))
          return std::unexpected(AudioError{fmt::format("audio index table {} is missing", name), {}});
    }
    for (std::string_view name : kTables) {
      if (!has(name)) continue;
      if (auto dropped = db->drop_table(name); !dropped) return std::unexpected(store_error(dropped.error()));
    }
    if (auto made = create_audio_tables(*db); !made) return std::unexpected(made.error());
    forget_ready_cache();
  }
  auto tables = open_audio_tables_in(*db);
  if (!tables) return std::unexpected(tables.error());
  if (may_reset)
    if (auto indexed = index_descriptor_files((*tables)->descriptors); !indexed)
      return std::unexpected(indexed.error());
  return AudioStore{std::move(*tables)};
}

AudioResult<vstore::Table> open_audio_descriptor_table() {
  auto store = open_audio_store();
  if (!store) return std::unexpected(store.error());
  return std::move(store->db->descriptors);
}

AudioResult<void> reset_audio_store() {
  std::lock_guard lock(audio_store_open_lock());
  auto db = vstore::Database::connect(fs::path(kVectorStoreDir));
  if (!db) return std::unexpected(store_error(db.error()));
  for (std::string_view name : kTables) {
    if (auto dropped = db->drop_table(name); !dropped) return std::unexpected(store_error(dropped.error()));
  }
  if (auto made = create_audio_tables(*db); !made) return made;
  forget_ready_cache();
  return {};
}

std::string audio_file_filter(std::uint8_t drive_index, std::uint64_t object_key,
                              std::optional<std::uint64_t> keep_generation) {
  std::string filter = fmt::format("drive_index = {} AND object_key = {}", drive_index, object_key);
  if (keep_generation) filter += fmt::format(" AND generation != {}", *keep_generation);
  return filter;
}

AudioResult<void> append_audio_descriptor_rows(std::span<const AudioDescriptorRow> rows) {
  if (rows.empty()) return {};
  const vstore::Batch batch = build_audio_descriptor_batch(rows);
  std::lock_guard write(audio_store_write_lock());
  auto table = open_audio_descriptor_table();
  if (!table) return std::unexpected(table.error());
  if (auto done = table->append(batch); !done) return std::unexpected(store_error(done.error()));
  return {};
}

AudioResult<void> delete_audio_descriptor_rows(std::uint8_t drive_index, std::uint64_t object_key,
                                               std::optional<std::uint64_t> keep_generation) {
  const std::string filter = audio_file_filter(drive_index, object_key, keep_generation);
  std::lock_guard write(audio_store_write_lock());
  auto table = open_audio_descriptor_table();
  if (!table) return std::unexpected(table.error());
  if (auto done = table->delete_rows(filter); !done) return std::unexpected(store_error(done.error()));
  return {};
}

AudioResult<void> delete_audio_generation_rows(std::uint8_t drive_index, std::uint64_t object_key,
                                               std::optional<std::uint64_t> keep_generation) {
  const std::string filter = audio_file_filter(drive_index, object_key, keep_generation);
  std::lock_guard write(audio_store_write_lock());
  auto store = open_audio_store();
  if (!store) return std::unexpected(store.error());
  return store->db->delete_rows(kGenerationTable, filter);
}

AudioResult<void> write_audio_ready_row(const AudioChange& change, const AudioReadyEntry& entry) {
  std::lock_guard write(audio_store_write_lock());
  auto store = open_audio_store();
  if (!store) return std::unexpected(store.error());
  AudioIndexState& state = audio_state();
  bool had_entry = false;
  {
    std::shared_lock ready(state.ready_lock);
    had_entry = state.ready.contains(change.key());
  }
  if (auto appended = store->db->append_ready(change, entry); !appended) return appended;
  {
    std::unique_lock ready(state.ready_lock);
    state.ready.insert_or_assign(change.key(), entry);
  }
  recompute_audio_totals();
  if (had_entry)
    return store->db->delete_rows(kReadyTable,
                                  audio_file_filter(change.drive_index, change.object_key, entry.generation));
  return {};
}

std::uint64_t audio_worker_parallelism_for(std::optional<std::uint64_t> configured, std::uint64_t machine) {
  const std::uint64_t n = (configured && *configured > 0) ? *configured : std::max<std::uint64_t>(machine, 1);
  return std::min<std::uint64_t>(n, 64);
}

std::uint64_t audio_worker_parallelism() {
  const auto& config = settings::config_lazy();
  return audio_worker_parallelism_for(config ? config->ffmpeg_max_parallelism : std::nullopt,
                                      std::thread::hardware_concurrency());
}

}  // namespace vandrelle::com::audio_store
