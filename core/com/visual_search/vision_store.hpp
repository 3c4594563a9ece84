// The vision store "visual_index/vision_store": the descriptor rows of every indexed image and
// video (`vision_descriptors`) and one ready row per indexed file (`vision_ready`), with the
// process-wide state that goes with them: the ready set (which file versions count as indexed),
// the writers' lock, the row counters and the next descriptor count at which the nearest-neighbour
// index is looked at.
//
// A file is keyed by (drive index, inode). Readers drop every row whose key is missing from the
// ready set or whose `modified` differs from the set's. No store handle lives between operations:
// every operation opens its own. Failed deletes, index work and counts never fail a caller (a
// failed count reads 0); a failure to open the store or to read its rows does.
//
// Folders are created 0700: the store describes the user's pictures. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/com/visual_media/whole_picture.hpp"
#include "core/com/visual_search/visual_error.hpp"
#include "core/vstore/vector_store.hpp"

namespace vandrelle::com::visual_search {

using VisualKey = std::pair<std::uint8_t, std::uint64_t>;  // (drive_index, object_key)

inline constexpr std::uint8_t kMediaImage = 0;
inline constexpr std::uint8_t kMediaVideo = 1;
inline constexpr std::uint64_t kFirstVectorIndexCheck = 256;

struct VisionReadyRow {
  std::uint64_t object_key = 0;
  std::uint64_t modified = 0;
  std::uint32_t descriptor_count = 0;
  std::uint8_t drive_index = 0;
  std::uint8_t media_kind = 0;
  // An image's look as a whole (kept as "whole", "whole_aspect" and "whole_hash"); none for a
  // video.
  visual_media::WholePicture whole = {};
};

struct VisionDescriptorRow {
  std::uint8_t drive_index = 0;
  std::uint64_t object_key = 0;
  std::uint64_t modified = 0;
  std::uint8_t media_kind = 0;
  std::uint64_t frame_id = 0;
  std::uint64_t timestamp_ms = 0;
  std::array<float, 128> vector{};
  float keypoint_x = 0;  // where the descriptor's keypoint lies in the grey image
  float keypoint_y = 0;
};

vstore::Layout vision_descriptor_schema();
vstore::Layout vision_ready_schema();
vstore::Batch build_ready_batch(const std::vector<VisionReadyRow>& rows);
vstore::Batch build_descriptor_batch(const std::vector<VisionDescriptorRow>& rows);

struct VisionStore {
  vstore::Table descriptors;
  vstore::Table ready;
};

// The look of an indexed image as a whole, for the version that `modified` names.
struct WholeEntry {
  std::uint64_t modified = 0;
  visual_media::WholePicture whole;
};

// The process-wide state of the store.
struct VisionStoreState {
  std::shared_mutex ready_mu;
  std::map<VisualKey, std::uint64_t> ready_set;  // GUARDED_BY(ready_mu)
  // The images of the ready set with their looks; an entry counts only while its `modified` is
  // the ready set's.
  std::map<VisualKey, WholeEntry> whole_set;  // GUARDED_BY(ready_mu)
  std::mutex store_lock;                      // every row writer
  std::atomic<std::uint64_t> ready_files{0};
  std::atomic<std::uint64_t> descriptor_rows{0};
  std::atomic<std::uint64_t> vector_index_check_at{kFirstVectorIndexCheck};

  std::optional<std::uint64_t> ready_modified(const VisualKey& key);
  bool ready_contains(const VisualKey& key);
};
VisionStoreState& vision_store_state();

// The working folder that "visual_index" lives in (the daemon's current folder by default).
void set_visual_work_root(const std::filesystem::path& root);
std::filesystem::path visual_path(std::string_view relative);

std::expected<void, VisualQueryError> create_visual_dirs();
std::expected<VisionStore, VisualQueryError> open_vision_store();
std::pair<std::uint64_t, std::uint64_t> refresh_store_counts(VisionStore& store);

std::optional<std::string> visual_keys_filter(std::vector<VisualKey> keys);
std::string visual_object_filter(std::uint8_t drive, std::uint64_t key);
std::string visual_version_filter(std::uint8_t drive, std::uint64_t key, std::uint64_t modified);
std::string visual_other_versions_filter(std::uint8_t drive, std::uint64_t key, std::uint64_t modified);

// One chunk of at most 128 keys: both tables, then the ready set. Never fails.
void delete_visual_rows(VisionStore& store, const std::vector<VisualKey>& keys);
// Under the store lock, in chunks of 128, then the counters.
std::expected<void, VisualQueryError> delete_visual_keys(const std::vector<VisualKey>& keys);
// Takes the pending keys (leaving the list empty); a failure goes to the log.
void delete_visual_files(std::vector<VisualKey>& pending);

// A single-column B-tree index on `column` unless one exists.
std::expected<void, VisualQueryError> ensure_scalar_index(vstore::Table& table, std::string_view column);
// Builds or tops up the nearest-neighbour index; returns the next check count. Never fails.
std::uint64_t create_vector_index(vstore::Table& descriptors);
// The check count rule alone (rows, whether an index exists, its unindexed rows).
std::uint64_t next_vector_index_check(std::uint64_t rows, bool has_index,
                                      std::optional<std::uint64_t> unindexed);

}  // namespace vandrelle::com::visual_search
