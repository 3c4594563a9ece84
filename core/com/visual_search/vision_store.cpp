/*
 * Turns file keys and descriptor rows into operations on two tables, one of descriptors and one
 * with a row per indexed file, and mirrors the second in a map in memory. Opening registers the
 * row codec, makes the folders, drops tables of an outdated layout and creates what is absent, so
 * later steps can rely on current columns. Deletes take the store lock, open the store, remove
 * rows by filter, then forget the same keys in memory and refresh the counters. Index upkeep works
 * on a table the caller already opened and answers with the row count at which to look again.
 */
#include "core/com/visual_search/vision_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "core/com/visual_media/image_descriptors.hpp"
#include "core/settings/work_paths.hpp"

namespace vandrelle::com::visual_search {

namespace {

namespace wp = settings::work_paths;
using vstore::ColumnType;

// Bounds how many OR terms one delete filter can hold.
constexpr std::size_t kDeleteChunk = 128;
// Serves both as the number of unindexed rows that triggers a top-up and as the usual gap in rows
// between two checks.
constexpr std::uint64_t kIndexStep = 16384;

std::filesystem::path& work_root() {
  static std::filesystem::path root;
  return root;
}

// Compares before adding, so the test itself cannot overflow: with a = UINT64_MAX - 1 and b =
// 16384 the result is UINT64_MAX. A wrapped sum would give a small check count that is already
// passed.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Returns a copy, so the answer outlives the lock but may be out of date by the time the caller
// uses it.
std::optional<std::uint64_t> VisionStoreState::ready_modified(const VisualKey& key) {
  std::shared_lock lock(ready_mu);
  auto it = ready_set.find(key);
  if (it == ready_set.end()) return std::nullopt;
  return it->second;
}

// Tells that some version of the file is ready; a caller that cares which one must compare
// ready_modified itself.
bool VisionStoreState::ready_contains(const VisualKey& key) { return ready_modified(key).has_value(); }

VisionStoreState& vision_store_state() {
  static VisionStoreState state;
  return state;
}

void set_visual_work_root(const std::filesystem::path& root) { work_root() = root; }
// With no root set the path stays relative to the current folder. An absolute argument replaces
// the root, as the path operator / does.
std::filesystem::path visual_path(std::string_view relative) {
  return work_root().empty() ? std::filesystem::path(relative) : work_root() / relative;
}

// The order is a contract: build_descriptor_batch fills these columns by position, 0 to 8. The 128
// matches the array in VisionDescriptorRow.
vstore::Layout vision_descriptor_schema() {
  return {{{"drive_index", ColumnType::u8},
           {"object_key", ColumnType::u64},
           {"modified", ColumnType::u64},
           {"media_kind", ColumnType::u8},
           {"frame_id", ColumnType::u64},
           {"timestamp_ms", ColumnType::u64},
           {"vector", ColumnType::vector_f32, 128, true},
           {"keypoint_x", ColumnType::f32},
           {"keypoint_y", ColumnType::f32}}};
}

// build_ready_batch fills these by position, 0 to 7. A column added here goes unnoticed in an
// existing table unless the layout check in open_vision_store looks for it too.
vstore::Layout vision_ready_schema() {
  return {{{"drive_index", ColumnType::u8},
           {"object_key", ColumnType::u64},
           {"modified", ColumnType::u64},
           {"media_kind", ColumnType::u8},
           {"descriptor_count", ColumnType::u32},
           {"whole", ColumnType::vector_f32, static_cast<std::uint32_t>(visual_media::kWholePictureDims)},
           {"whole_aspect", ColumnType::f32},
           {"whole_hash", ColumnType::u64}}};
}

vstore::Batch build_ready_batch(const std::vector<VisionReadyRow>& rows) {
  vstore::Batch b;
  // Columns are laid out before any row is read, so empty input still gives a batch with the full
  // layout and zero rows.
  for (const auto& column_def : vision_ready_schema().columns) b.columns.push_back({column_def, {}, {}});
  for (const VisionReadyRow& r : rows) {
    b.columns[0].ints.push_back(r.drive_index);
    b.columns[1].ints.push_back(r.object_key);
    b.columns[2].ints.push_back(r.modified);
    b.columns[3].ints.push_back(r.media_kind);
    b.columns[4].ints.push_back(r.descriptor_count);
    const auto whole = visual_media::whole_picture_floats(r.whole);
    b.columns[5].floats.insert(b.columns[5].floats.end(), whole.begin(), whole.end());
    b.columns[6].floats.push_back(r.whole.aspect);
    b.columns[7].ints.push_back(r.whole.pixels_hash);
  }
  b.rows = rows.size();
  return b;
}

vstore::Batch build_descriptor_batch(const std::vector<VisionDescriptorRow>& rows) {
  vstore::Batch b;
  for (const auto& column_def : vision_descriptor_schema().columns) b.columns.push_back({column_def, {}, {}});
  // Vectors lie end to end, 128 floats a row: three rows give 384 floats, and row 2 starts at
  // float 256. The scalar columns hold one value a row.
  b.columns[6].floats.reserve(rows.size() * 128);
  for (const VisionDescriptorRow& r : rows) {
    b.columns[0].ints.push_back(r.drive_index);
    b.columns[1].ints.push_back(r.object_key);
    b.columns[2].ints.push_back(r.modified);
    b.columns[3].ints.push_back(r.media_kind);
    b.columns[4].ints.push_back(r.frame_id);
    b.columns[5].ints.push_back(r.timestamp_ms);
    b.columns[6].floats.insert(b.columns[6].floats.end(), r.vector.begin(), r.vector.end());
    b.columns[7].floats.push_back(r.keypoint_x);
    b.columns[8].floats.push_back(r.keypoint_y);
  }
  b.rows = rows.size();
  return b;
}

std::expected<void, VisualQueryError> create_visual_dirs() {
  // Order matters: parents created on the way get the default mode, not 0700, so a folder has to
  // be listed before those inside it.
  for (std::string_view rel : {wp::kVisualIndexFolder, wp::kVisionStoreFolder, wp::kVisualQueryCacheFolder}) {
    const std::filesystem::path p = visual_path(rel);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) continue;
    if (p.has_parent_path()) {
      std::filesystem::create_directories(p.parent_path(), ec);
      if (ec)
        return visual_failure(VisualQueryErrorKind::file_system,
                              fmt::format("{}: {}", p.parent_path().string(), ec.message()));
    }
    // EEXIST is accepted because another thread or process may create the folder between the check
    // above and this call.
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
      return visual_failure(VisualQueryErrorKind::file_system,
                            fmt::format("{}: {}", p.string(), std::strerror(errno)));
  }
  return {};
}

std::expected<VisionStore, VisualQueryError> open_vision_store() {
  // The store keeps the keypoints' rows in memory for the exact re-rank of a query's candidates,
  // as the bytes each was made from: about a quarter of the floats' size.
  static const bool row_codec_set = [] {
    // Runs once per process, before the first connect; threads that arrive meanwhile wait for the
    // static's initialisation to finish.
    vstore::RowCodec codec;
    codec.bytes = visual_media::kRootCodeBytes;
    codec.encode = [](std::span<const float> row, std::span<std::uint8_t> code) {
      return visual_media::root_code(row, code);
    };
    codec.decode = [](std::span<const std::uint8_t> code, std::span<float> row) {
      visual_media::root_from_code(code, row);
    };
    vstore::set_row_codec("vision_descriptors", "vector", std::move(codec));
    return true;
  }();
  (void)row_codec_set;
  if (auto made = create_visual_dirs(); !made) return std::unexpected(made.error());
  auto db = vstore::Database::connect(visual_path(wp::kVisionStoreFolder));
  if (!db) return visual_failure(VisualQueryErrorKind::store, db.error().message);
  auto names = db->table_names().value_or(std::vector<std::string>{});
  // Captures names by reference, so the reload after a drop changes what the later checks see.
  auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  if (has("vision_descriptors")) {
    auto t = db->open_table("vision_descriptors");
    if (!t) return visual_failure(VisualQueryErrorKind::store, t.error().message);
    bool ready_current = true;
    if (has("vision_ready")) {
      auto r = db->open_table("vision_ready");
      // A ready table that fails to open counts as current, so a read error does not cause both
      // tables to be dropped; the open at the end reports it instead.
      ready_current = !r || (r->layout().find("whole") && r->layout().find("whole_aspect") &&
                             r->layout().find("whole_hash"));
    }
    if (!t->layout().find("timestamp_ms") || !t->layout().find("keypoint_x") || !ready_current) {
      // Rows of an older layout (descriptors without their keypoints, ready rows without the
      // pictures' looks): both tables go, and the next full pass indexes again.
      (void)db->drop_table("vision_descriptors");
      if (has("vision_ready")) (void)db->drop_table("vision_ready");
      VisionStoreState& s = vision_store_state();
      {
        // Both maps are emptied under one lock. Keys left behind would make files count as indexed
        // though their rows are gone.
        std::unique_lock lock(s.ready_mu);
        s.ready_set.clear();
        s.whole_set.clear();
      }
      s.ready_files = 0;
      s.descriptor_rows = 0;
      // The new table starts empty, so the next index check goes back to the first threshold.
      s.vector_index_check_at = kFirstVectorIndexCheck;
      names = db->table_names().value_or(std::vector<std::string>{});
    }
  }
  if (!has("vision_descriptors")) {
    auto t = db->create_table("vision_descriptors", vision_descriptor_schema());
    if (!t) return visual_failure(VisualQueryErrorKind::store, t.error().message);
    // Every commit deletes the earlier rows of its files by key, and refinement reads one file's
    // rows: without this index each of those reads the whole table, and a pass's commits cost
    // the square of the rows.
    (void)ensure_scalar_index(*t, "object_key");
    if (!has("vision_ready")) {
      if (auto r = db->create_table("vision_ready", vision_ready_schema()); !r)
        return visual_failure(VisualQueryErrorKind::store, r.error().message);
    }
  }
  auto descriptors = db->open_table("vision_descriptors");
  if (!descriptors) return visual_failure(VisualQueryErrorKind::store, descriptors.error().message);
  auto ready = db->open_table("vision_ready");
  if (!ready) return visual_failure(VisualQueryErrorKind::store, ready.error().message);
  return VisionStore{std::move(*descriptors), std::move(*ready)};
}

std::pair<std::uint64_t, std::uint64_t> refresh_store_counts(VisionStore& store) {
  // A reader may see one new counter beside one old one, since the two are stored separately.
  const std::uint64_t ready = store.ready.count_rows().value_or(0);
  const std::uint64_t rows = store.descriptors.count_rows().value_or(0);
  vision_store_state().ready_files = ready;
  vision_store_state().descriptor_rows = rows;
  return {ready, rows};
}

// Takes a copy to sort, because unique removes only neighbouring duplicates. Keys (1,7), (0,9),
// (1,7) give "(drive_index = 0 AND object_key = 9) OR (drive_index = 1 AND object_key = 7)". No
// keys give nullopt, so a delete is skipped rather than run without a condition.
std::optional<std::string> visual_keys_filter(std::vector<VisualKey> keys) {
  if (keys.empty()) return std::nullopt;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string out;
  for (const VisualKey& k : keys) {
    if (!out.empty()) out += " OR ";
    out += fmt::format("(drive_index = {} AND object_key = {})", k.first, k.second);
  }
  return out;
}

std::string visual_object_filter(std::uint8_t drive, std::uint64_t key) {
  return fmt::format("drive_index = {} AND object_key = {}", drive, key);
}
std::string visual_version_filter(std::uint8_t drive, std::uint64_t key, std::uint64_t modified) {
  return fmt::format("drive_index = {} AND object_key = {} AND modified = {}", drive, key, modified);
}
// Selects the rows a file left under any other modified value, newer as well as older.
std::string visual_other_versions_filter(std::uint8_t drive, std::uint64_t key, std::uint64_t modified) {
  return fmt::format("drive_index = {} AND object_key = {} AND modified != {}", drive, key, modified);
}

// The filter names no modified value, so every version of a file goes. Keys are forgotten even if
// a table delete failed: readers then drop the leftover rows, as their key is no longer ready.
void delete_visual_rows(VisionStore& store, const std::vector<VisualKey>& keys) {
  const auto filter = visual_keys_filter(keys);
  if (!filter) return;
  (void)store.descriptors.delete_rows(*filter);
  (void)store.ready.delete_rows(*filter);
  VisionStoreState& s = vision_store_state();
  // Taken after the table deletes, so readers of the ready set do not wait for the store.
  std::unique_lock lock(s.ready_mu);
  for (const VisualKey& k : keys) {
    s.ready_set.erase(k);
    s.whole_set.erase(k);
  }
}

std::expected<void, VisualQueryError> delete_visual_keys(const std::vector<VisualKey>& keys) {
  if (keys.empty()) return {};
  // The mutex is not recursive: a caller must not hold it already. An empty list has returned
  // before this, without opening the store.
  std::lock_guard lock(vision_store_state().store_lock);
  auto store = open_vision_store();
  if (!store) return std::unexpected(store.error());
  // 300 keys go as 0 to 128, 128 to 256 and 256 to 300.
  for (std::size_t at = 0; at < keys.size(); at += kDeleteChunk) {
    const std::size_t end = std::min(keys.size(), at + kDeleteChunk);
    delete_visual_rows(*store, std::vector<VisualKey>(keys.begin() + static_cast<std::ptrdiff_t>(at),
                                                      keys.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  refresh_store_counts(*store);
  return {};
}

void delete_visual_files(std::vector<VisualKey>& pending) {
  std::vector<VisualKey> keys;
  // Swapping first leaves the caller's list empty whether or not the delete succeeds; failed keys
  // are not put back.
  keys.swap(pending);
  if (keys.empty()) return;
  if (auto done = delete_visual_keys(keys); !done)
    base::log(base::LogLevel::error, "visual", "visual change delete error: " + done.error().message);
}

std::expected<void, VisualQueryError> ensure_scalar_index(vstore::Table& table, std::string_view column) {
  // A failed listing reads as no indexes, so creation is attempted. An index over several columns
  // does not count as a match.
  const auto indexes = table.list_indexes().value_or(std::vector<vstore::IndexInfo>{});
  for (const vstore::IndexInfo& i : indexes)
    if (i.columns.size() == 1 && i.columns[0] == column) return {};
  if (auto made = table.create_btree_index(column); !made)
    return visual_failure(VisualQueryErrorKind::store, made.error().message);
  return {};
}

std::uint64_t next_vector_index_check(std::uint64_t rows, bool has_index,
                                      std::optional<std::uint64_t> unindexed) {
  // With an index and 1000 unindexed rows at 20000 rows, the next check is at 20000 + 15384 =
  // 35384, when the backlog could reach the step. With 16300 unindexed only 84 remain, so the
  // floor of 256 applies and checks do not crowd together.
  if (rows < kFirstVectorIndexCheck) return kFirstVectorIndexCheck;
  if (!has_index || !unindexed || *unindexed >= kIndexStep) return sat_add(rows, kIndexStep);
  return sat_add(rows, std::max<std::uint64_t>(kIndexStep - *unindexed, 256));
}

std::uint64_t create_vector_index(vstore::Table& descriptors) {
  const auto rows = descriptors.count_rows();
  if (!rows) return kFirstVectorIndexCheck;
  if (*rows < kFirstVectorIndexCheck) return kFirstVectorIndexCheck;
  const auto indexes = descriptors.list_indexes().value_or(std::vector<vstore::IndexInfo>{});
  const vstore::IndexInfo* found = nullptr;
  for (const vstore::IndexInfo& i : indexes)
    if (std::find(i.columns.begin(), i.columns.end(), "vector") != i.columns.end()) {
      found = &i;
      break;
    }
  if (!found) {
    (void)descriptors.create_ivf_pq_index("vector", {vstore::DistanceType::cosine, 256, 50});
    // Returned whether or not the build succeeded, so at 300 rows the next attempt comes at 16684.
    return next_vector_index_check(*rows, false, std::nullopt);
  }
  const auto stats = descriptors.index_stats(found->name);
  // Either the call failed or it had no statistics; the backlog is unknown, so a full step is
  // waited.
  if (!stats || !*stats) return next_vector_index_check(*rows, true, std::nullopt);
  // Read before the top-up and passed on unchanged: 20000 unindexed of 100000 rows starts one, and
  // the rule then gives a full step, 116384.
  const std::uint64_t unindexed = (*stats)->unindexed_rows;
  if (unindexed >= kIndexStep) (void)descriptors.optimize_indexes();
  return next_vector_index_check(*rows, true, unindexed);
}

}  // namespace vandrelle::com::visual_search
