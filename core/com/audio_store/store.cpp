#include "core/com/audio_store/store.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVF.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/index_io.h>
#include <fmt/format.h>
#include <omp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "core/settings/config_file.hpp"

namespace vandrelle::com::audio_store {

namespace {

using FaissId = faiss::Index::idx_t;

constexpr std::string_view kStoreFile = "tables.sqlite3";
// The store's own record of vector indices; not one of the audio tables.
constexpr std::string_view kIndexTable = "_vector_indices";

std::string_view declared_type(ColumnType type) {
  switch (type) {
    case ColumnType::u8:
      return "UINT8";
    case ColumnType::u16:
      return "UINT16";
    case ColumnType::u32:
      return "UINT32";
    case ColumnType::u64:
      return "UINT64";
    case ColumnType::f32:
      return "FLOAT32";
    case ColumnType::text:
      return "UTF8";
    case ColumnType::boolean:
      return "BOOLEAN";
    case ColumnType::vector128:
      return "FIXED_SIZE_LIST_FLOAT32_128";
  }
  return "";
}

// Unsigned 64-bit values are kept in SQLite's signed integers bit for bit.
sqlite3_int64 as_i64(std::uint64_t v) { return std::bit_cast<sqlite3_int64>(v); }
std::uint64_t as_u64(sqlite3_int64 v) { return std::bit_cast<std::uint64_t>(v); }

AudioResult<void> make_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path partial;
  for (const auto& part : p) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(AudioError{fmt::format("{}: {}", partial.string(), std::strerror(errno)), {}});
  }
  if (!std::filesystem::is_directory(p, ec))
    return std::unexpected(AudioError{fmt::format("{}: not a directory", path), {}});
  return {};
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<Column> audio_descriptor_schema() {
  return {{"drive_index", ColumnType::u8},     {"object_key", ColumnType::u64},
          {"generation", ColumnType::u64},     {"stream_index", ColumnType::u32},
          {"keypoint_id", ColumnType::u64},    {"time_ms", ColumnType::u64},
          {"frequency_band", ColumnType::f32}, {"scale", ColumnType::f32},
          {"vector", ColumnType::vector128}};
}

std::vector<Column> audio_ready_schema() {
  return {{"drive_index", ColumnType::u8},
          {"object_key", ColumnType::u64},
          {"generation", ColumnType::u64},
          {"modified", ColumnType::u64},
          {"size", ColumnType::u64},
          {"full_path", ColumnType::text},
          {"descriptor_count", ColumnType::u64},
          {"has_audio", ColumnType::boolean},
          {"descriptor_version", ColumnType::u16},
          {"selection_version", ColumnType::u16}};
}

std::vector<Column> audio_generation_schema() {
  return {{"drive_index", ColumnType::u8}, {"object_key", ColumnType::u64}, {"generation", ColumnType::u64}};
}

AudioResult<std::shared_ptr<TableStore>> TableStore::connect(const std::string& dir) {
  sqlite3* db = nullptr;
  const std::string path = dir + "/" + std::string(kStoreFile);
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    AudioError error{db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), {}};
    sqlite3_close(db);
    return std::unexpected(error);
  }
  std::shared_ptr<TableStore> store(new TableStore(db, dir));
  sqlite3_busy_timeout(db, 30000);
  if (auto wal = store->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !wal)
    return std::unexpected(wal.error());
  if (auto meta =
          store->exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (table_name TEXT NOT NULL, "
                                  "column_name TEXT NOT NULL, index_name TEXT NOT NULL, index_type TEXT "
                                  "NOT NULL, indexed_rows INTEGER NOT NULL, max_rowid INTEGER NOT NULL)",
                                  quote_name(kIndexTable)));
      !meta)
    return std::unexpected(meta.error());
  return store;
}

TableStore::~TableStore() { sqlite3_close(db_); }

AudioError TableStore::error() const { return AudioError{sqlite3_errmsg(db_), {}}; }

AudioResult<void> TableStore::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    AudioError error{message ? message : "store error", {}};
    sqlite3_free(message);
    return std::unexpected(error);
  }
  return {};
}

AudioResult<std::vector<std::string>> TableStore::list_tables() {
  Statement s;
  if (sqlite3_prepare_v2(db_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1,
                         &s.stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    std::string name(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)));
    if (name != kIndexTable && !name.starts_with("sqlite_")) names.push_back(std::move(name));
  }
  if (rc != SQLITE_DONE) return std::unexpected(error());
  return names;
}

std::string TableStore::index_file(std::string_view table) const {
  return fmt::format("{}/{}.vector_idx.faiss", dir_, table);
}

AudioResult<void> TableStore::drop_table(std::string_view name) {
  if (auto done = exec(fmt::format("DROP TABLE IF EXISTS {}", quote_name(name))); !done) return done;
  std::error_code ec;
  std::filesystem::remove(index_file(name), ec);
  return exec(fmt::format("DELETE FROM {} WHERE table_name = '{}'", quote_name(kIndexTable), name));
}

AudioResult<void> TableStore::create_table(std::string_view name, const std::vector<Column>& schema) {
  std::string sql = fmt::format("CREATE TABLE {} (", quote_name(name));
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (i) sql += ", ";
    sql += fmt::format("{} {} NOT NULL", quote_name(schema[i].name), declared_type(schema[i].type));
  }
  sql += ")";
  return exec(sql);
}

AudioResult<void> TableStore::check_columns(std::string_view table, const std::vector<Column>& columns) {
  Statement s;
  if (sqlite3_prepare_v2(db_, fmt::format("PRAGMA table_info({})", quote_name(table)).c_str(), -1, &s.stmt,
                         nullptr) != SQLITE_OK)
    return std::unexpected(error());
  std::vector<std::pair<std::string, std::string>> present;
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    present.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1)),
                         reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 2)));
  }
  for (const Column& c : columns) {
    const bool ok = std::ranges::any_of(
        present, [&](const auto& p) { return p.first == c.name && p.second == declared_type(c.type); });
    if (!ok)
      return std::unexpected(
          AudioError{fmt::format("audio index column {} is missing or has the wrong type", c.name), {}});
  }
  return {};
}

AudioResult<void> TableStore::append_descriptors(std::span<const AudioDescriptorRow> rows) {
  if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return begun;
  Statement s;
  const std::string sql = fmt::format(
      "INSERT INTO {} (drive_index, object_key, generation, stream_index, keypoint_id, time_ms, "
      "frequency_band, "
      "scale, vector) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      quote_name(kDescriptorTable));
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK) {
    AudioError e = error();
    (void)exec("ROLLBACK");
    return std::unexpected(e);
  }
  for (const AudioDescriptorRow& row : rows) {
    sqlite3_bind_int(s.stmt, 1, row.drive_index);
    sqlite3_bind_int64(s.stmt, 2, as_i64(row.object_key));
    sqlite3_bind_int64(s.stmt, 3, as_i64(row.generation));
    sqlite3_bind_int64(s.stmt, 4, row.stream_index);
    sqlite3_bind_int64(s.stmt, 5, as_i64(row.keypoint_id));
    sqlite3_bind_int64(s.stmt, 6, as_i64(row.time_ms));
    sqlite3_bind_double(s.stmt, 7, row.frequency_band);
    sqlite3_bind_double(s.stmt, 8, row.scale);
    sqlite3_bind_blob(s.stmt, 9, row.vector.data(), static_cast<int>(sizeof(float) * row.vector.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) {
      AudioError e = error();
      (void)exec("ROLLBACK");
      return std::unexpected(e);
    }
    sqlite3_reset(s.stmt);
  }
  return exec("COMMIT");
}

AudioResult<void> TableStore::append_ready(const AudioChange& change, const AudioReadyEntry& entry) {
  Statement s;
  const std::string sql = fmt::format(
      "INSERT INTO {} (drive_index, object_key, generation, modified, size, full_path, descriptor_count, "
      "has_audio, "
      "descriptor_version, selection_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      quote_name(kReadyTable));
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  sqlite3_bind_int(s.stmt, 1, change.drive_index);
  sqlite3_bind_int64(s.stmt, 2, as_i64(change.object_key));
  sqlite3_bind_int64(s.stmt, 3, as_i64(entry.generation));
  sqlite3_bind_int64(s.stmt, 4, as_i64(entry.modified));
  sqlite3_bind_int64(s.stmt, 5, as_i64(entry.size));
  sqlite3_bind_text(s.stmt, 6, entry.full_path.data(), static_cast<int>(entry.full_path.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(s.stmt, 7, as_i64(entry.descriptor_count));
  sqlite3_bind_int(s.stmt, 8, entry.has_audio ? 1 : 0);
  sqlite3_bind_int(s.stmt, 9, kDescriptorVersion);
  sqlite3_bind_int(s.stmt, 10, kSelectionVersion);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) return std::unexpected(error());
  return {};
}

AudioResult<void> TableStore::append_generation(const AudioGenerationRow& row) {
  return exec(fmt::format("INSERT INTO {} (drive_index, object_key, generation) VALUES ({}, {}, {})",
                          quote_name(kGenerationTable), row.drive_index, as_i64(row.object_key),
                          as_i64(row.generation)));
}

AudioResult<void> TableStore::delete_rows(std::string_view table, const std::string& filter) {
  return exec(fmt::format("DELETE FROM {} WHERE {}", quote_name(table), filter));
}

AudioResult<std::uint64_t> TableStore::count_rows(std::string_view table) {
  Statement s;
  if (sqlite3_prepare_v2(db_, fmt::format("SELECT count(*) FROM {}", quote_name(table)).c_str(), -1, &s.stmt,
                         nullptr) != SQLITE_OK)
    return std::unexpected(error());
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::unexpected(error());
  return static_cast<std::uint64_t>(sqlite3_column_int64(s.stmt, 0));
}

AudioResult<std::vector<AudioReadyRow>> TableStore::scan_ready() {
  if (auto ok = check_columns(kReadyTable, audio_ready_schema()); !ok) return std::unexpected(ok.error());
  Statement s;
  const std::string sql = fmt::format(
      "SELECT drive_index, object_key, generation, modified, size, full_path, descriptor_count, has_audio, "
      "descriptor_version, selection_version FROM {} ORDER BY rowid",
      quote_name(kReadyTable));
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  std::vector<AudioReadyRow> rows;
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    AudioReadyRow row;
    row.drive_index = static_cast<std::uint8_t>(sqlite3_column_int(s.stmt, 0));
    row.object_key = as_u64(sqlite3_column_int64(s.stmt, 1));
    row.entry.generation = as_u64(sqlite3_column_int64(s.stmt, 2));
    row.entry.modified = as_u64(sqlite3_column_int64(s.stmt, 3));
    row.entry.size = as_u64(sqlite3_column_int64(s.stmt, 4));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 5));
    row.entry.full_path.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s.stmt, 5)));
    row.entry.descriptor_count = as_u64(sqlite3_column_int64(s.stmt, 6));
    row.entry.has_audio = sqlite3_column_int(s.stmt, 7) != 0;
    row.descriptor_version = static_cast<std::uint16_t>(sqlite3_column_int(s.stmt, 8));
    row.selection_version = static_cast<std::uint16_t>(sqlite3_column_int(s.stmt, 9));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return std::unexpected(error());
  return rows;
}

AudioResult<std::vector<AudioGenerationRow>> TableStore::scan_generations() {
  if (auto ok = check_columns(kGenerationTable, audio_generation_schema()); !ok)
    return std::unexpected(ok.error());
  Statement s;
  const std::string sql = fmt::format("SELECT drive_index, object_key, generation FROM {} ORDER BY rowid",
                                      quote_name(kGenerationTable));
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  std::vector<AudioGenerationRow> rows;
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    rows.push_back({static_cast<std::uint8_t>(sqlite3_column_int(s.stmt, 0)),
                    as_u64(sqlite3_column_int64(s.stmt, 1)), as_u64(sqlite3_column_int64(s.stmt, 2))});
  }
  if (rc != SQLITE_DONE) return std::unexpected(error());
  return rows;
}

AudioResult<std::vector<AudioDescriptorRow>> TableStore::scan_descriptors(const std::string& filter) {
  auto rows = scan_descriptor_rows(filter);
  if (!rows) return std::unexpected(rows.error());
  std::vector<AudioDescriptorRow> out;
  out.reserve(rows->size());
  for (StoredDescriptorRow& r : *rows) out.push_back(r.row);
  return out;
}

AudioResult<std::vector<StoredDescriptorRow>> TableStore::scan_descriptor_rows(const std::string& where) {
  Statement s;
  const std::string sql = fmt::format(
      "SELECT drive_index, object_key, generation, stream_index, keypoint_id, time_ms, frequency_band, "
      "scale, vector, rowid "
      "FROM {} WHERE {} ORDER BY rowid",
      quote_name(kDescriptorTable), where);
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  std::vector<StoredDescriptorRow> rows;
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    StoredDescriptorRow stored;
    AudioDescriptorRow& row = stored.row;
    row.drive_index = static_cast<std::uint8_t>(sqlite3_column_int(s.stmt, 0));
    row.object_key = as_u64(sqlite3_column_int64(s.stmt, 1));
    row.generation = as_u64(sqlite3_column_int64(s.stmt, 2));
    row.stream_index = static_cast<std::uint32_t>(sqlite3_column_int64(s.stmt, 3));
    row.keypoint_id = as_u64(sqlite3_column_int64(s.stmt, 4));
    row.time_ms = as_u64(sqlite3_column_int64(s.stmt, 5));
    row.frequency_band = static_cast<float>(sqlite3_column_double(s.stmt, 6));
    row.scale = static_cast<float>(sqlite3_column_double(s.stmt, 7));
    const auto* blob = static_cast<const std::byte*>(sqlite3_column_blob(s.stmt, 8));
    auto vector = decode_audio_vector({blob, static_cast<std::size_t>(sqlite3_column_bytes(s.stmt, 8))});
    if (!vector) return std::unexpected(vector.error());
    row.vector = *vector;
    stored.row_id = as_u64(sqlite3_column_int64(s.stmt, 9));
    rows.push_back(stored);
  }
  if (rc != SQLITE_DONE) return std::unexpected(error());
  return rows;
}

AudioResult<std::optional<std::int64_t>> TableStore::vector_index_max_rowid(std::string_view table) {
  Statement s;
  const std::string sql = fmt::format(
      "SELECT max_rowid FROM {} WHERE table_name = ?1 AND column_name = 'vector'", quote_name(kIndexTable));
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  sqlite3_bind_text(s.stmt, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_ROW) return std::optional<std::int64_t>(sqlite3_column_int64(s.stmt, 0));
  if (rc != SQLITE_DONE) return std::unexpected(error());
  return std::optional<std::int64_t>{};
}

AudioResult<std::vector<VectorIndexInfo>> TableStore::list_vector_indices(std::string_view table) {
  Statement s;
  const std::string sql = fmt::format(
      "SELECT index_name, index_type, indexed_rows, max_rowid FROM {} WHERE table_name = ?1 AND column_name "
      "= "
      "'vector'",
      quote_name(kIndexTable));
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  sqlite3_bind_text(s.stmt, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  std::vector<VectorIndexInfo> out;
  std::vector<std::int64_t> max_rowids;
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    VectorIndexInfo info;
    info.name = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
    info.type = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 1));
    info.indexed_rows = static_cast<std::uint64_t>(sqlite3_column_int64(s.stmt, 2));
    max_rowids.push_back(sqlite3_column_int64(s.stmt, 3));
    out.push_back(std::move(info));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    Statement c;
    const std::string count =
        fmt::format("SELECT count(*) FROM {} WHERE rowid > {}", quote_name(table), max_rowids[i]);
    if (sqlite3_prepare_v2(db_, count.c_str(), -1, &c.stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(c.stmt) != SQLITE_ROW)
      return std::unexpected(error());
    out[i].unindexed_rows = static_cast<std::uint64_t>(sqlite3_column_int64(c.stmt, 0));
  }
  return out;
}

namespace {

// (rowid, vector) of the rows of a table after `after_rowid`, in rowid order.
struct VectorRows {
  std::vector<std::int64_t> ids;
  std::vector<float> values;  // 128 per row
};

std::expected<VectorRows, std::string> read_vectors(sqlite3* db, std::string_view table,
                                                    std::int64_t after_rowid) {
  Statement s;
  const std::string sql = fmt::format("SELECT rowid, vector FROM {} WHERE rowid > {} ORDER BY rowid",
                                      quote_name(table), after_rowid);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite3_errmsg(db));
  VectorRows out;
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    const auto* blob = static_cast<const std::byte*>(sqlite3_column_blob(s.stmt, 1));
    auto vector = decode_audio_vector({blob, static_cast<std::size_t>(sqlite3_column_bytes(s.stmt, 1))});
    if (!vector) return std::unexpected(vector.error().text());
    out.ids.push_back(sqlite3_column_int64(s.stmt, 0));
    out.values.insert(out.values.end(), vector->begin(), vector->end());
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite3_errmsg(db));
  return out;
}

// The index work runs on the calling thread's OpenMP team, kept small: idle OpenMP threads spin,
// and on a machine busy with other work a full team makes the training many times slower.
void limit_index_threads() {
  omp_set_num_threads(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)));
}

// Writes the index through a temporary file and a rename.
std::expected<void, std::string> save_index(const faiss::Index& index, const std::string& path) {
  const std::string tmp = path + ".tmp";
  try {
    faiss::write_index(&index, tmp.c_str());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Loaded index files, kept while the file is the same one: a query asks the index once per keypoint,
// and reading the whole file each time cost more than the search. Upkeep replaces the file through a
// rename, so its inode, size and times tell a new index from the one loaded.
struct LoadedIndex {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  std::shared_ptr<const faiss::Index> index;
};
std::mutex g_loaded_mu;
std::map<std::string, LoadedIndex> g_loaded;  // GUARDED_BY(g_loaded_mu)

std::int64_t nanos(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The index in `path`, read again only when the file changed since it was last read. Throws what
// the reader throws.
std::shared_ptr<const faiss::Index> loaded_index(const std::string& path) {
  struct stat st {};
  const bool known = ::stat(path.c_str(), &st) == 0;
  std::lock_guard lock(g_loaded_mu);
  if (known) {
    const auto it = g_loaded.find(path);
    if (it != g_loaded.end() && it->second.device == st.st_dev && it->second.inode == st.st_ino &&
        it->second.size == st.st_size && it->second.mtime_ns == nanos(st.st_mtim) &&
        it->second.ctime_ns == nanos(st.st_ctim))
      return it->second.index;
  }
  // Read after the look at the file: a file replaced in between is read new under the old look,
  // and the next call reads it once more.
  std::shared_ptr<const faiss::Index> index(faiss::read_index(path.c_str()));
  if (known) g_loaded[path] = {st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim), index};
  return index;
}

}  // namespace

AudioResult<void> TableStore::create_vector_index(std::string_view table) {
  auto rows = read_vectors(db_, table, 0);
  if (!rows) return std::unexpected(AudioError{rows.error(), {}});
  const std::size_t n = rows->ids.size();
  if (n < 256) return std::unexpected(AudioError{"a vector index needs at least 256 rows", {}});
  constexpr int kDim = 128;
  const auto partitions =
      static_cast<std::size_t>(std::clamp<double>(std::sqrt(static_cast<double>(n)), 1, 4096));
  try {
    auto quantizer = std::make_unique<faiss::IndexFlatL2>(kDim);
    faiss::IndexIVFPQ index(quantizer.get(), kDim, partitions, 16, 8, faiss::METRIC_L2);
    index.own_fields = false;
    index.cp.niter = 50;
    index.cp.max_points_per_centroid = 256;  // the training sample: at most 256 rows per partition
    index.cp.min_points_per_centroid = 1;
    index.pq.cp.niter = 50;
    index.pq.cp.max_points_per_centroid = 256;
    index.pq.cp.min_points_per_centroid = 1;
    index.train(static_cast<FaissId>(n), rows->values.data());
    index.add_with_ids(static_cast<FaissId>(n), rows->values.data(), rows->ids.data());
    index.own_fields = true;
    (void)quantizer.release();
    if (auto saved = save_index(index, index_file(table)); !saved)
      return std::unexpected(AudioError{saved.error(), {}});
  } catch (const std::exception& e) {
    return std::unexpected(AudioError{e.what(), {}});
  }
  if (auto gone = exec(fmt::format("DELETE FROM {} WHERE table_name = '{}' AND index_name = 'vector_idx'",
                                   quote_name(kIndexTable), table));
      !gone)
    return gone;
  return exec(fmt::format("INSERT INTO {} VALUES ('{}', 'vector', 'vector_idx', 'IVF_PQ', {}, {})",
                          quote_name(kIndexTable), table, n, rows->ids.back()));
}

AudioResult<void> TableStore::optimize_vector_indices(std::string_view table) {
  auto indices = list_vector_indices(table);
  if (!indices) return std::unexpected(indices.error());
  if (indices->empty()) return {};
  // An index file that went missing is built again rather than failing every upkeep.
  if (std::error_code ec; !std::filesystem::exists(index_file(table), ec)) return create_vector_index(table);
  Statement s;
  const std::string sql =
      fmt::format("SELECT max_rowid FROM {} WHERE table_name = '{}' AND index_name = 'vector_idx'",
                  quote_name(kIndexTable), table);
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_ROW)
    return std::unexpected(error());
  const std::int64_t covered = sqlite3_column_int64(s.stmt, 0);
  auto fresh = read_vectors(db_, table, covered);
  if (!fresh) return std::unexpected(AudioError{fresh.error(), {}});
  std::int64_t max_rowid = covered;
  std::uint64_t total = 0;
  limit_index_threads();
  try {
    std::unique_ptr<faiss::Index> index(faiss::read_index(index_file(table).c_str()));
    auto* ivf = dynamic_cast<faiss::IndexIVF*>(index.get());
    if (!ivf) return std::unexpected(AudioError{"the vector index file is not an IVF index", {}});
    // Rows deleted since: every indexed id that the table no longer holds.
    std::vector<FaissId> gone;
    {
      Statement all;
      const std::string ids =
          fmt::format("SELECT rowid FROM {} WHERE rowid <= {}", quote_name(table), covered);
      if (sqlite3_prepare_v2(db_, ids.c_str(), -1, &all.stmt, nullptr) != SQLITE_OK)
        return std::unexpected(error());
      std::vector<FaissId> present;
      while (sqlite3_step(all.stmt) == SQLITE_ROW) present.push_back(sqlite3_column_int64(all.stmt, 0));
      std::sort(present.begin(), present.end());
      for (std::size_t list = 0; list < ivf->nlist; ++list) {
        const std::size_t size = ivf->invlists->list_size(list);
        const FaissId* list_ids = ivf->invlists->get_ids(list);
        for (std::size_t j = 0; j < size; ++j)
          if (!std::binary_search(present.begin(), present.end(), list_ids[j])) gone.push_back(list_ids[j]);
        ivf->invlists->release_ids(list, list_ids);
      }
    }
    if (!gone.empty()) {
      faiss::IDSelectorBatch selector(gone.size(), gone.data());
      ivf->remove_ids(selector);
    }
    if (!fresh->ids.empty()) {
      ivf->add_with_ids(static_cast<FaissId>(fresh->ids.size()), fresh->values.data(), fresh->ids.data());
      max_rowid = fresh->ids.back();
    }
    total = static_cast<std::uint64_t>(ivf->ntotal);
    if (auto saved = save_index(*ivf, index_file(table)); !saved)
      return std::unexpected(AudioError{saved.error(), {}});
  } catch (const std::exception& e) {
    return std::unexpected(AudioError{e.what(), {}});
  }
  return exec(fmt::format("UPDATE {} SET indexed_rows = {}, max_rowid = {} WHERE table_name = '{}'",
                          quote_name(kIndexTable), total, max_rowid, table));
}

AudioResult<std::vector<VectorHit>> TableStore::search_vector_index(std::string_view table,
                                                                    std::span<const float> query,
                                                                    std::size_t k, std::size_t probes) {
  if (query.size() != 128) return std::unexpected(AudioError{"invalid audio vector length", {}});
  auto indices = list_vector_indices(table);
  if (!indices) return std::unexpected(indices.error());
  if (indices->empty() || k == 0) return std::vector<VectorHit>{};
  std::vector<VectorHit> out;
  limit_index_threads();
  try {
    const std::shared_ptr<const faiss::Index> index = loaded_index(index_file(table));
    // The loaded index is shared: the probes go with this search, not into the index.
    faiss::SearchParametersIVF params;
    params.nprobe = std::max<std::size_t>(probes, 1);
    const bool ivf = dynamic_cast<const faiss::IndexIVF*>(index.get()) != nullptr;
    std::vector<float> distances(k);
    std::vector<FaissId> labels(k);
    index->search(1, query.data(), static_cast<FaissId>(k), distances.data(), labels.data(),
                  ivf ? &params : nullptr);
    for (std::size_t i = 0; i < k; ++i)
      if (labels[i] >= 0) out.push_back({labels[i], distances[i]});
  } catch (const std::exception& e) {
    return std::unexpected(AudioError{e.what(), {}});
  }
  return out;
}

std::mutex& audio_store_open_lock() {
  static std::mutex mu;
  return mu;
}

std::mutex& audio_store_write_lock() {
  static std::mutex mu;
  return mu;
}

AudioResult<void> ensure_audio_dirs() {
  for (std::string_view dir : {kAudioIndexDir, kVectorStoreDir, kQueryCacheDir}) {
    if (auto made = make_dir(std::string(dir)); !made) return made;
  }
  return {};
}

AudioResult<AudioStore> open_audio_store(bool may_reset) {
  if (auto dirs = ensure_audio_dirs(); !dirs) return std::unexpected(dirs.error());
  std::lock_guard lock(audio_store_open_lock());
  auto db = TableStore::connect(std::string(kVectorStoreDir));
  if (!db) return std::unexpected(db.error());
  auto names = (*db)->list_tables();
  if (!names) return std::unexpected(names.error());
  const auto has = [&](std::string_view name) { return std::ranges::find(*names, name) != names->end(); };
  if (!has(kDescriptorTable) || !has(kReadyTable) || !has(kGenerationTable)) {
    if (!may_reset) {
      for (std::string_view name : {kDescriptorTable, kReadyTable, kGenerationTable}) {
        if (!has(name))
          return std::unexpected(AudioError{fmt::format("audio index table {} is missing", name), {}});
      }
    }
    for (std::string_view name : {kDescriptorTable, kReadyTable, kGenerationTable}) {
      if (has(name)) {
        if (auto dropped = (*db)->drop_table(name); !dropped) return std::unexpected(dropped.error());
      }
    }
    if (auto made = (*db)->create_table(kDescriptorTable, audio_descriptor_schema()); !made)
      return std::unexpected(made.error());
    if (auto made = (*db)->create_table(kReadyTable, audio_ready_schema()); !made)
      return std::unexpected(made.error());
    if (auto made = (*db)->create_table(kGenerationTable, audio_generation_schema()); !made)
      return std::unexpected(made.error());
    {
      std::unique_lock ready(audio_state().ready_lock);
      audio_state().ready.clear();
    }
    recompute_audio_totals();
  }
  return AudioStore{std::move(*db)};
}

AudioResult<AudioStore> open_audio_descriptor_table() { return open_audio_store(); }

AudioResult<void> reset_audio_store() {
  std::lock_guard lock(audio_store_open_lock());
  auto db = TableStore::connect(std::string(kVectorStoreDir));
  if (!db) return std::unexpected(db.error());
  for (std::string_view name : {kDescriptorTable, kReadyTable, kGenerationTable}) {
    if (auto dropped = (*db)->drop_table(name); !dropped) return dropped;
  }
  if (auto made = (*db)->create_table(kDescriptorTable, audio_descriptor_schema()); !made) return made;
  if (auto made = (*db)->create_table(kReadyTable, audio_ready_schema()); !made) return made;
  if (auto made = (*db)->create_table(kGenerationTable, audio_generation_schema()); !made) return made;
  {
    std::unique_lock ready(audio_state().ready_lock);
    audio_state().ready.clear();
  }
  recompute_audio_totals();
  return {};
}

std::string audio_file_filter(std::uint8_t drive_index, std::uint64_t object_key,
                              std::optional<std::uint64_t> keep_generation) {
  std::string filter = fmt::format("drive_index = {} AND object_key = {}", drive_index, object_key);
  if (keep_generation) filter += fmt::format(" AND generation != {}", *keep_generation);
  return filter;
}

std::string stored_audio_filter(std::uint8_t d, std::uint64_t k, std::optional<std::uint64_t> g) {
  std::string filter = fmt::format("drive_index = {} AND object_key = {}", d, as_i64(k));
  if (g) filter += fmt::format(" AND generation != {}", as_i64(*g));
  return filter;
}

AudioResult<void> append_audio_descriptor_rows(std::span<const AudioDescriptorRow> rows) {
  if (rows.empty()) return {};
  std::lock_guard write(audio_store_write_lock());
  auto store = open_audio_descriptor_table();
  if (!store) return std::unexpected(store.error());
  return store->db->append_descriptors(rows);
}

AudioResult<void> delete_audio_descriptor_rows(std::uint8_t drive_index, std::uint64_t object_key,
                                               std::optional<std::uint64_t> keep_generation) {
  std::lock_guard write(audio_store_write_lock());
  auto store = open_audio_descriptor_table();
  if (!store) return std::unexpected(store.error());
  return store->db->delete_rows(kDescriptorTable,
                                stored_audio_filter(drive_index, object_key, keep_generation));
}

AudioResult<void> delete_audio_generation_rows(std::uint8_t drive_index, std::uint64_t object_key,
                                               std::optional<std::uint64_t> keep_generation) {
  std::lock_guard write(audio_store_write_lock());
  auto store = open_audio_store();
  if (!store) return std::unexpected(store.error());
  return store->db->delete_rows(kGenerationTable,
                                stored_audio_filter(drive_index, object_key, keep_generation));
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
    return store->db->delete_rows(
        kReadyTable, stored_audio_filter(change.drive_index, change.object_key, entry.generation));
  return {};
}

AudioResult<std::array<float, 128>> decode_audio_vector(std::span<const std::byte> stored) {
  if (stored.size() % sizeof(float) != 0) return std::unexpected(AudioError{"invalid audio vector", {}});
  if (stored.size() != 128 * sizeof(float))
    return std::unexpected(AudioError{"invalid audio vector length", {}});
  std::array<float, 128> out{};
  std::memcpy(out.data(), stored.data(), stored.size());
  return out;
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
