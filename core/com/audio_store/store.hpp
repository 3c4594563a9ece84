// The audio tables under "audio_index/vector_store": one row per keypoint
// ("audio_descriptors_v1"), one ready row per indexed file version ("audio_ready_v1") and one row
// per file version whose rows were written ("audio_generations_v1").
//
// The tables are tables of the vector store (core/vstore) in that folder; every column is declared
// with its exact type and non-nullable, and a vector is 128 32-bit floats. The store keeps the
// keypoints' nearest-neighbour index (IVF-PQ, L2) and trains it again as the table grows. Every
// operation opens the store anew and releases it at its end. Two process-wide locks serialise the
// work: the open lock around opening (with its possible reset) and the write lock around every
// write or delete, always taken before the open lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/audio_features/decode.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/vstore/vector_store.hpp"

namespace vandrelle::com::audio_store {

using audio_features::AudioDescriptorRow;
using audio_features::AudioError;
template <class T>
using AudioResult = audio_features::AudioResult<T>;

inline constexpr std::string_view kAudioIndexDir = "audio_index";
inline constexpr std::string_view kVectorStoreDir = "audio_index/vector_store";
inline constexpr std::string_view kQueryCacheDir = "audio_index/query_cache";
inline constexpr std::string_view kDescriptorTable = "audio_descriptors_v1";
inline constexpr std::string_view kReadyTable = "audio_ready_v1";
inline constexpr std::string_view kGenerationTable = "audio_generations_v1";
// 2: spectrograms drawn against the loudest band of the neighbourhood (1: against its mean level);
// a store of keypoints of the other drawing is outdated and indexed again.
inline constexpr std::uint16_t kDescriptorVersion = 2;
inline constexpr std::uint16_t kSelectionVersion = 2;

vstore::Layout audio_descriptor_schema();
vstore::Layout audio_ready_schema();
vstore::Layout audio_generation_schema();

struct AudioReadyRow {
  std::uint8_t drive_index = 0;
  std::uint64_t object_key = 0;
  AudioReadyEntry entry;
  std::uint16_t descriptor_version = 0;
  std::uint16_t selection_version = 0;
};
struct AudioGenerationRow {
  std::uint8_t drive_index = 0;
  std::uint64_t object_key = 0;
  std::uint64_t generation = 0;
};

// A descriptor row with the store's row id ("_rowid"; the query side's scans).
struct StoredDescriptorRow {
  std::uint64_t row_id = 0;
  AudioDescriptorRow row;
};

// One batch with the nine descriptor columns in schema order, one row per record in order.
vstore::Batch build_audio_descriptor_batch(std::span<const AudioDescriptorRow> rows);
// One row: drive and key from the change, the entry's values, the two version constants.
vstore::Batch build_audio_ready_batch(const AudioChange& change, const AudioReadyEntry& entry);

// The descriptor rows of a batch read from "audio_descriptors_v1" (a scan or a nearest-neighbour
// result), with "_rowid" when the batch has it (0 otherwise). The columns are looked up by name;
// the first one absent or of another type fails with "missing {name}", a bad vector as
// `decode_audio_vector` says.
AudioResult<std::vector<StoredDescriptorRow>> read_audio_descriptor_batch(const vstore::Batch& batch);
// Every descriptor row matching `filter` (none: all rows), with row ids, in row-id order.
AudioResult<std::vector<StoredDescriptorRow>> scan_audio_descriptor_rows(const vstore::Table& descriptors,
                                                                         std::optional<std::string> filter);

// The three open tables of one store, with the typed reads and writes of their rows. A handle
// belongs to one thread at a time (the store's rule).
class AudioTables {
 public:
  // Opens the three tables of the store in `folder`; a missing one is the error "audio index
  // table {name} is missing". Nothing is created or reset.
  static AudioResult<std::shared_ptr<AudioTables>> open(const std::filesystem::path& folder);

  vstore::Table descriptors, ready, generations;

  AudioResult<void> append_descriptors(std::span<const AudioDescriptorRow> rows);
  AudioResult<void> append_ready(const AudioChange& change, const AudioReadyEntry& entry);
  AudioResult<void> append_generation(const AudioGenerationRow& row);
  // `table` is one of the three names; the filter is a text of the store's filter language.
  AudioResult<void> delete_rows(std::string_view table, const std::string& filter);
  AudioResult<std::uint64_t> count_rows(std::string_view table);
  // Every row in row-id order. A column that is absent or of another type fails with "audio index
  // column {name} is missing or has the wrong type".
  AudioResult<std::vector<AudioReadyRow>> scan_ready();
  AudioResult<std::vector<AudioGenerationRow>> scan_generations();
  // Descriptor rows matching `filter` (none: all), in row-id order.
  AudioResult<std::vector<AudioDescriptorRow>> scan_descriptors(std::optional<std::string> filter);

 private:
  friend AudioResult<std::shared_ptr<AudioTables>> open_audio_tables_in(const vstore::Database& db);
  AudioTables(vstore::Table d, vstore::Table r, vstore::Table g)
      : descriptors(std::move(d)), ready(std::move(r)), generations(std::move(g)) {}
  vstore::Table* table(std::string_view name);
};

// The three tables of an open store, each of which must exist (as `AudioTables::open`).
AudioResult<std::shared_ptr<AudioTables>> open_audio_tables_in(const vstore::Database& db);

struct AudioStore {
  std::shared_ptr<AudioTables> db;  // the three tables, open
};

std::mutex& audio_store_open_lock();
std::mutex& audio_store_write_lock();

AudioResult<void> ensure_audio_dirs();
// Opens the three tables. Only the start-up pass passes `may_reset`: a store that lacks one of
// them is then dropped and created empty (and the ready cache emptied, so nothing counts as
// indexed that is not), and the files of the store's earlier on-disk layout, which no reader
// uses any more, are removed; anywhere else a missing table is the error "audio index table
// {name} is missing", so a store removed under a running daemon never leaves files marked
// indexed.
AudioResult<AudioStore> open_audio_store(bool may_reset = false);
// The descriptor table alone (never resets).
AudioResult<vstore::Table> open_audio_descriptor_table();
// Drops the three tables and creates them empty, and empties the ready cache (the start-up pass
// does this for an outdated store).
AudioResult<void> reset_audio_store();

// "drive_index = D AND object_key = K", with " AND generation != G" when a kept G is given.
std::string audio_file_filter(std::uint8_t drive_index, std::uint64_t object_key,
                              std::optional<std::uint64_t> keep_generation);

AudioResult<void> append_audio_descriptor_rows(std::span<const AudioDescriptorRow> rows);
AudioResult<void> delete_audio_descriptor_rows(std::uint8_t drive_index, std::uint64_t object_key,
                                               std::optional<std::uint64_t> keep_generation);
AudioResult<void> write_audio_ready_row(const AudioChange& change, const AudioReadyEntry& entry);
AudioResult<void> delete_audio_generation_rows(std::uint8_t drive_index, std::uint64_t object_key,
                                               std::optional<std::uint64_t> keep_generation);

// Row `row` of a batch's "vector" column: "invalid audio vector" unless the column is a list of
// 32-bit floats holding that row, "invalid audio vector length" unless a list holds 128 values.
AudioResult<std::array<float, 128>> decode_audio_vector(const vstore::Column& column, std::size_t row);

// Files the worker handles at once (1 to 64): the configured ffmpeg_max_parallelism when set
// and above 0, else the machine's threads.
std::uint64_t audio_worker_parallelism();
std::uint64_t audio_worker_parallelism_for(std::optional<std::uint64_t> configured, std::uint64_t machine);

}  // namespace vandrelle::com::audio_store
