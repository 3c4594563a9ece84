// The audio tables under "audio_index/vector_store": one row per keypoint
// ("audio_descriptors_v1"), one ready row per indexed file version ("audio_ready_v1") and one row
// per file version whose rows were written ("audio_generations_v1").
//
// The tables live in one SQLite file; every column is declared with its exact type and NOT NULL,
// and a vector is 128 little-endian 32-bit floats. Every operation opens the store anew and
// releases it at its end. Two process-wide locks serialise the work: the open lock around
// opening (with its possible reset) and the write lock around every write or delete, always
// taken before the open lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/audio_features/decode.hpp"
#include "core/com/audio_store/state.hpp"

struct sqlite3;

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
inline constexpr std::uint16_t kDescriptorVersion = 1;
inline constexpr std::uint16_t kSelectionVersion = 2;

enum class ColumnType : std::uint8_t { u8, u16, u32, u64, f32, text, boolean, vector128 };
struct Column {
  std::string_view name;
  ColumnType type;
};
std::vector<Column> audio_descriptor_schema();
std::vector<Column> audio_ready_schema();
std::vector<Column> audio_generation_schema();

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

// What the store says of the vector index on a table's "vector" column.
struct VectorIndexInfo {
  std::string name;
  std::string type;                  // "IVF_PQ"
  std::uint64_t indexed_rows = 0;    // rows the index holds
  std::uint64_t unindexed_rows = 0;  // rows appended since it was built or last optimised
};

// One nearest neighbour from the vector index: the row's id and its (approximate) squared L2
// distance.
struct VectorHit {
  std::int64_t rowid = 0;
  float distance = 0;
};

// A descriptor row with the store's row id (the query side's scans).
struct StoredDescriptorRow {
  std::uint64_t row_id = 0;
  AudioDescriptorRow row;
};

// One open connection to the store. Table handles are table names checked at open.
class TableStore {
 public:
  static AudioResult<std::shared_ptr<TableStore>> connect(const std::string& dir);
  ~TableStore();

  AudioResult<std::vector<std::string>> list_tables();
  AudioResult<void> drop_table(std::string_view name);
  AudioResult<void> create_table(std::string_view name, const std::vector<Column>& schema);
  // Fails with "audio index column {name} is missing or has the wrong type" unless the table
  // has each column with its type.
  AudioResult<void> check_columns(std::string_view table, const std::vector<Column>& columns);
  AudioResult<void> append_descriptors(std::span<const AudioDescriptorRow> rows);
  AudioResult<void> append_ready(const AudioChange& change, const AudioReadyEntry& entry);
  AudioResult<void> append_generation(const AudioGenerationRow& row);
  AudioResult<void> delete_rows(std::string_view table, const std::string& filter);
  AudioResult<std::uint64_t> count_rows(std::string_view table);
  AudioResult<std::vector<AudioReadyRow>> scan_ready();
  AudioResult<std::vector<AudioGenerationRow>> scan_generations();
  // Descriptor rows of one file (the matching's scans; tests).
  AudioResult<std::vector<AudioDescriptorRow>> scan_descriptors(const std::string& filter);
  // The same with row ids, in row-id order. `where` is an SQL condition made by our own code from
  // numbers only (stored_audio_filter, row-id lists), never from outside text.
  AudioResult<std::vector<StoredDescriptorRow>> scan_descriptor_rows(const std::string& where);
  // The last row id the vector index covers; none without an index.
  AudioResult<std::optional<std::int64_t>> vector_index_max_rowid(std::string_view table);

  // The vector index of the descriptor table: IVF-PQ with L2 distance, trained on at most 256 rows
  // per partition with 50 k-means iterations, kept as a file beside the tables (replaced through a
  // temporary file). Optimising adds the rows appended since and drops the rows deleted since,
  // without training again.
  AudioResult<std::vector<VectorIndexInfo>> list_vector_indices(std::string_view table);
  AudioResult<void> create_vector_index(std::string_view table);
  AudioResult<void> optimize_vector_indices(std::string_view table);
  // The `k` rows nearest to `query` by the index (none without an index), best first.
  AudioResult<std::vector<VectorHit>> search_vector_index(std::string_view table,
                                                          std::span<const float> query, std::size_t k,
                                                          std::size_t probes = 8);

  AudioResult<void> exec(const std::string& sql);

 private:
  TableStore(sqlite3* db, std::string dir) : db_(db), dir_(std::move(dir)) {}
  AudioError error() const;
  std::string index_file(std::string_view table) const;
  sqlite3* db_;
  std::string dir_;
};

struct AudioStore {
  std::shared_ptr<TableStore> db;  // the three tables exist in it
};

std::mutex& audio_store_open_lock();
std::mutex& audio_store_write_lock();

AudioResult<void> ensure_audio_dirs();
// Opens the three tables. Only the start-up pass passes `may_reset`: a store that lacks one of
// them is then dropped and created empty (and the ready cache emptied, so nothing counts as
// indexed that is not); anywhere else a missing table is the error "audio index table {name}
// is missing", so a store removed under a running daemon never leaves files marked indexed.
AudioResult<AudioStore> open_audio_store(bool may_reset = false);
AudioResult<AudioStore> open_audio_descriptor_table();
// Drops the three tables and creates them empty, and empties the ready cache (the start-up pass
// does this for an outdated store).
AudioResult<void> reset_audio_store();

// "drive_index = D AND object_key = K", with " AND generation != G" when a kept G is given.
std::string audio_file_filter(std::uint8_t drive_index, std::uint64_t object_key,
                              std::optional<std::uint64_t> keep_generation);
// The same filter for the table layer, which keeps unsigned 64-bit values bit for bit in signed
// integers (identical text for values below 2^63).
std::string stored_audio_filter(std::uint8_t drive_index, std::uint64_t object_key,
                                std::optional<std::uint64_t> keep_generation);

AudioResult<void> append_audio_descriptor_rows(std::span<const AudioDescriptorRow> rows);
AudioResult<void> delete_audio_descriptor_rows(std::uint8_t drive_index, std::uint64_t object_key,
                                               std::optional<std::uint64_t> keep_generation);
AudioResult<void> write_audio_ready_row(const AudioChange& change, const AudioReadyEntry& entry);
AudioResult<void> delete_audio_generation_rows(std::uint8_t drive_index, std::uint64_t object_key,
                                               std::optional<std::uint64_t> keep_generation);

// A stored vector: "invalid audio vector" unless it is a list of 32-bit floats, "invalid audio
// vector length" unless it holds 128.
AudioResult<std::array<float, 128>> decode_audio_vector(std::span<const std::byte> stored);

// Files the worker handles at once (1 to 64): the configured ffmpeg_max_parallelism when set
// and above 0, else the machine's threads.
std::uint64_t audio_worker_parallelism();
std::uint64_t audio_worker_parallelism_for(std::optional<std::uint64_t> configured, std::uint64_t machine);

}  // namespace vandrelle::com::audio_store
