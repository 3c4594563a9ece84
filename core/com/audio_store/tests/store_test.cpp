// The audio indexer's state, tables, rules file, worker and scans, on real files in a working
// folder of the test's own: ffmpeg decodes fixtures made by sox and ffmpeg at test time, and the
// tables are a real store on disk.
#include "core/com/audio_store/store.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "core/com/audio_store/indexer.hpp"
#include "core/com/audio_store/rules_file.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::audio_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using base::testing::eventually;

// ASSERT_EQ leaves only this helper when the command fails, so a caller such as the worker
// fixture's SetUp goes on with a fatal failure already recorded. The status must be exactly 0, so
// a command the shell cannot find fails here too, with the command as the message.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Every test runs in a fresh working folder with an empty indexer state.
class AudioIndexTest : public ::testing::Test {
 protected:
  // The store, cache and rules paths are relative, so changing the working directory is what keeps
  // each test's files apart. The indexer state and the clock are process-wide and would otherwise
  // carry pending changes, ready entries or a fixed time from one test into the next.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    reset_audio_state_for_tests();
    set_audio_clock_for_tests({});
  }
  // Runs before the member dir_ is destroyed, so the process has already left the temporary folder
  // when that folder goes away.
  void TearDown() override {
    reset_audio_state_for_tests();
    set_audio_clock_for_tests({});
    fs::current_path(old_cwd_);
  }
  // Opens as the start-up pass does, with resetting allowed: if one of the three tables is
  // missing, this call silently recreates all of them empty. A test that wants the missing-table
  // error must call open_audio_store(false) itself. The error text is evaluated only when the
  // expectation fails, so it is not read from a successful result.
  AudioStore open() {
    auto store = open_audio_store(true);
    EXPECT_TRUE(store) << store.error().text();
    return *store;
  }
  // Each of these readers opens the store again, so it sees what is on disk at that moment,
  // including rows the worker has just written. The temporary store lives until the end of the
  // full expression, long enough for the scan.
  std::vector<AudioReadyRow> ready_rows() { return *open().db->scan_ready(); }
  std::vector<AudioGenerationRow> generation_rows() { return *open().db->scan_generations(); }
  // No generation is given to the filter, so rows of every generation of the file are counted.
  // That is how leftovers of an older version show up as a wrong number.
  std::uint64_t descriptor_count(std::uint8_t d, std::uint64_t k) {
    return open().db->scan_descriptors(audio_file_filter(d, k, std::nullopt))->size();
  }
  // The store itself, for what the audio side never does (listing, dropping, foreign tables).
  static vstore::Database raw_store() {
    auto db = vstore::Database::connect(fs::path(kVectorStoreDir));
    EXPECT_TRUE(db) << db.error().message;
    // `*db` is not a plain local name, so without the explicit move the database handle would be
    // copied, not moved.
    return std::move(*db);
  }
  base::testing::TempDir dir_{"vandrelle-audio-index-"};
  fs::path old_cwd_;
};

// The fixed values are a modification time of 1000 and drive 0, so the change's key is {0, key}.
// With the defaults it is an upsert of a 10-byte file that has not failed yet.
AudioChange change(std::string path, std::uint64_t key, std::string op = "upsert", std::uint64_t size = 10,
                   std::uint32_t attempts = 0) {
  return AudioChange{std::move(path), key, 1000, size, 0, std::move(op), attempts};
}

// A second change for the same file replaces the first, as the map holds one entry per key.
// Nothing is notified here: a test that runs a worker has to give the wake itself.
void put_pending(const AudioChange& c) {
  std::unique_lock lock(audio_state().pending_lock);
  audio_state().pending.insert_or_assign(c.key(), c);
}

// ---- state ----

TEST_F(AudioIndexTest, FinishSettlesOnlyTheChangeItWasGiven) {
  // One row of the table: `settled` is the expected return value of finish_audio_change, and
  // `attempts_after` describes the map entry afterwards. The two differ in the third-failure case,
  // which is settled and yet leaves its entry behind.
  struct Case {
    const char* name;
    AudioChange held;   // what the map holds when the worker finishes
    AudioChange given;  // what the worker took
    bool succeeded, cancelled;
    bool settled;
    std::optional<std::uint32_t> attempts_after;  // none: removed
  };
  // All variants share the key {0, 5}, so each one would sit in the same map slot. They differ in
  // modification time, operation or attempts, and any one of these differences is enough to make
  // the held change another one than the change given. For instance, held attempts 0 against given
  // attempts 2 means the file was queued again meanwhile, and the fresh entry must keep its 0.
  const AudioChange base = change("/m/a.mp3", 5);
  AudioChange newer = base;
  newer.modified = 2000;
  AudioChange as_delete = base;
  as_delete.op = "delete";
  const AudioChange twice_failed = change("/m/a.mp3", 5, "upsert", 10, 2);
  const std::vector<Case> cases = {
      {"success removes", base, base, true, false, true, std::nullopt},
      {"failure raises attempts", base, base, false, false, false, 1},
      {"the third failure settles and stays", twice_failed, twice_failed, false, false, true, 3},
      {"replaced by a newer version", newer, base, true, false, false, 0},
      {"replaced by a delete", as_delete, base, false, false, false, 0},
      {"replaced by the same change queued again", base, twice_failed, false, false, false, 0},
      {"a stop leaves it untouched", base, base, true, true, false, 0},
  };
  for (const Case& c : cases) {
    // The cases reuse one key, so an entry that a previous case left in place, such as the one
    // with 3 attempts, must not be there when the next begins.
    reset_audio_state_for_tests();
    put_pending(c.held);
    EXPECT_EQ(finish_audio_change(c.given, c.given.op, c.given.attempts, c.succeeded, c.cancelled), c.settled)
        << c.name;
    std::shared_lock lock(audio_state().pending_lock);
    auto it = audio_state().pending.find(base.key());
    // No expected count means the entry must be gone; otherwise it must still be there, and
    // ASSERT_NE guards the dereference of the iterator below.
    if (!c.attempts_after) {
      EXPECT_EQ(it, audio_state().pending.end()) << c.name;
    } else {
      ASSERT_NE(it, audio_state().pending.end()) << c.name;
      EXPECT_EQ(it->second.attempts, *c.attempts_after) << c.name;
    }
  }
}

TEST_F(AudioIndexTest, CountsTotalsAndReadyLookups) {
  put_pending(change("/a", 1));
  // Three attempts is the limit: this change counts as failed and no longer as pending, so each of
  // the two counts below is 1 although the map holds two entries.
  put_pending(change("/b", 2, "upsert", 10, 3));
  EXPECT_EQ(count_pending_audio_changes(), 1u);
  EXPECT_EQ(count_failed_audio_changes(), 1u);
  {
    // The entries are put straight into the cache, past the functions that keep the totals, which
    // is why recompute_audio_totals must follow. The inner scope gives up the exclusive lock
    // first, since the calls after it read the same map. The fields are path, generation,
    // modification time, size, descriptor count and whether there is audio.
    std::unique_lock lock(audio_state().ready_lock);
    audio_state().ready[{0, 1}] = {"/a", 7, 1, 1, 10, true};
    audio_state().ready[{0, 2}] = {"/b", 7, 1, 1, 0, false};
    audio_state().ready[{1, 3}] = {"/c", 7, 1, 1, 5, true};
  }
  recompute_audio_totals();
  // Only entries with audio count as ready files: /a and /c, but not /b. The descriptor counts add
  // up over both drives, 10 + 0 + 5 = 15.
  EXPECT_EQ(audio_state().ready_files.load(), 2u);
  EXPECT_EQ(audio_state().descriptor_rows.load(), 15u);
  EXPECT_TRUE(current_audio_ready_entry(0, 1, 7));
  EXPECT_FALSE(current_audio_ready_entry(0, 1, 8));  // another generation
  EXPECT_FALSE(current_audio_ready_entry(0, 2, 7));  // no audio
  // A wake given while nobody waits is kept.
  audio_state().wakeup.notify();
  EXPECT_TRUE(audio_state().wakeup.wait());
}

// ---- tables ----

TEST_F(AudioIndexTest, OpeningCreatesOrResetsTheTables) {
  ASSERT_TRUE(open_audio_store(true));
  for (const char* dir : {"audio_index", "audio_index/vector_store", "audio_index/query_cache"})
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  // The comparison depends on order: the names are expected alphabetically, with the generations
  // table before the ready table.
  EXPECT_EQ(*raw_store().table_names(),
            (std::vector<std::string>{"audio_descriptors_v1", "audio_generations_v1", "audio_ready_v1"}));
  EXPECT_EQ(open().db->descriptors.layout(), audio_descriptor_schema());
  EXPECT_EQ(open().db->ready.layout(), audio_ready_schema());
  EXPECT_EQ(open().db->generations.layout(), audio_generation_schema());

  // Only the ready table left (with a row): outside start-up that is an error; start-up resets.
  ASSERT_TRUE(write_audio_ready_row(change("/a", 1), {"/a", 4, 1, 10, 0, false}));
  // The table is dropped through a separate raw handle, as if something outside the audio code had
  // removed it. The ready row written just before stays on disk and still claims that /a is
  // indexed.
  ASSERT_TRUE(raw_store().drop_table(kDescriptorTable));
  ASSERT_TRUE(open_audio_store(false).error().text() == "audio index table audio_descriptors_v1 is missing");
  ASSERT_TRUE(open_audio_store(true));
  // One missing table resets all three. If the ready table were kept, its row would vouch for
  // descriptors that no longer exist, and the file would not be indexed again.
  EXPECT_TRUE(ready_rows().empty());
  EXPECT_TRUE(audio_state().ready.empty());  // a reset forgets what the cache said was indexed

  // Another table beside the three is left alone.
  ASSERT_TRUE(raw_store().create_table("other", {{{"x", vstore::ColumnType::u64}}}));
  ASSERT_TRUE(write_audio_ready_row(change("/a", 1), {"/a", 4, 1, 10, 0, false}));
  // ready_rows() opens with resetting allowed, so the row surviving shows that a fourth table does
  // not make the store look incomplete.
  EXPECT_EQ(ready_rows().size(), 1u);
  EXPECT_EQ(raw_store().table_names()->size(), 4u);

  // Files of the store's earlier layout are removed by start-up only; the tables stay as they are.
  const fs::path old_files[] = {fs::path(kVectorStoreDir) / "tables.sqlite3",
                                fs::path(kVectorStoreDir) / "tables.sqlite3-wal",
                                fs::path(kVectorStoreDir) / "audio_descriptors_v1.vector_idx.faiss"};
  // Each temporary stream is closed at the end of its statement, so the files are complete on disk
  // before the store is opened.
  for (const fs::path& f : old_files) std::ofstream(f) << "old";
  ASSERT_TRUE(open_audio_store(false));
  for (const fs::path& f : old_files) EXPECT_TRUE(fs::exists(f)) << f;
  ASSERT_TRUE(open_audio_store(true));
  for (const fs::path& f : old_files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(ready_rows().size(), 1u);
  // The current database file lies in the same folder and also ends in .sqlite3, so the removal
  // has to go by the exact old names and not by the ending.
  EXPECT_TRUE(fs::exists(fs::path(kVectorStoreDir) / "store.sqlite3"));
}

TEST_F(AudioIndexTest, FilterTextsAndReadyRowGenerations) {
  // The texts are compared literally because they are handed to the store as filters. The
  // generation part is an inequality: giving generation 3 selects everything of the file except
  // generation 3, so a delete with this filter keeps the current version.
  EXPECT_EQ(audio_file_filter(2, 77, std::nullopt), "drive_index = 2 AND object_key = 77");
  EXPECT_EQ(audio_file_filter(2, 77, 3), "drive_index = 2 AND object_key = 77 AND generation != 3");
  EXPECT_EQ(audio_file_filter(0, 5242881, 7), "drive_index = 0 AND object_key = 5242881 AND generation != 7");
  open();

  const AudioChange c = change("/a", 9);
  ASSERT_TRUE(write_audio_ready_row(c, {"/a", 3, 1, 10, 4, true}));
  ASSERT_TRUE(write_audio_ready_row(change("/b", 10), {"/b", 3, 1, 10, 4, true}));
  EXPECT_EQ(ready_rows().size(), 2u);
  // Writing a ready row replaces the file's earlier one: /a goes from generation 3 to 5 and the
  // table still holds two rows, with /b untouched.
  ASSERT_TRUE(write_audio_ready_row(c, {"/a", 5, 1, 10, 6, true}));
  const auto rows = ready_rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.descriptor_version, 2);
    EXPECT_EQ(row.selection_version, 2);
    if (row.object_key == 9) {
      EXPECT_EQ(row.entry.generation, 5u);
    }
  }
  // The total follows each write without a recompute: 6 for the new version of /a plus 4 for /b.
  // Had the replaced row still counted, it would be 14.
  EXPECT_EQ(audio_state().descriptor_rows.load(), 10u);
}

TEST_F(AudioIndexTest, StoredVectorsAndParallelism) {
  // A vector column keeps its values in one flat array, 128 per row, so row r starts at r * 128.
  // Index 128 + 5 is therefore value 5 of row 1, and a decoder that ignored the row number would
  // read 0 there.
  vstore::Column vector{{"vector", vstore::ColumnType::vector_f32, 128, false}, {}, {}};
  vector.floats.assign(2 * 128, 0.0f);
  vector.floats[128 + 5] = 0.25f;
  auto second = decode_audio_vector(vector, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[5], 0.25f);
  EXPECT_EQ(decode_audio_vector(vector, 2).error().text(), "invalid audio vector");  // past the rows
  // Here the row exists but is 127 values wide, which gives the length error. A row past the end
  // or a column of another type gives the general one instead.
  vstore::Column short_list{{"vector", vstore::ColumnType::vector_f32, 127, false}, {}, {}};
  short_list.floats.assign(127, 0.0f);
  EXPECT_EQ(decode_audio_vector(short_list, 0).error().text(), "invalid audio vector length");
  vstore::Column not_a_list{{"vector", vstore::ColumnType::u64, 0, false}, {1}, {}};
  EXPECT_EQ(decode_audio_vector(not_a_list, 0).error().text(), "invalid audio vector");
  // An unset value and 0 both fall back to the machine's thread count. The result is then held to
  // 1 to 64, so 200 becomes 64, and a machine count of 0, which the standard library may report
  // when it does not know, becomes 1.
  EXPECT_EQ(audio_worker_parallelism_for(std::nullopt, 16), 16u);
  EXPECT_EQ(audio_worker_parallelism_for(0, 16), 16u);
  EXPECT_EQ(audio_worker_parallelism_for(200, 16), 64u);
  EXPECT_EQ(audio_worker_parallelism_for(3, 16), 3u);
  EXPECT_EQ(audio_worker_parallelism_for(std::nullopt, 0), 1u);
}

// Each row has a single 1 at position i % 128, so it has unit length, but rows 0 and 128 of a file
// are identical. That is fine for tests that count rows; a test that looks for nearest neighbours
// needs the distinct vectors of random_rows.
std::vector<AudioDescriptorRow> synthetic_rows(std::size_t n, std::uint64_t key, std::uint64_t generation) {
  std::vector<AudioDescriptorRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].object_key = key;
    rows[i].generation = generation;
    rows[i].keypoint_id = i;
    rows[i].vector[i % 128] = 1.0f;
  }
  return rows;
}

// The store's vector index on "vector" of the descriptor table, and its statistics.
struct VectorIndexState {
  vstore::IndexInfo info;
  vstore::IndexStats stats;
};
// Opens the table anew, so the answer reflects the latest upkeep and not an older handle. Only an
// index on exactly the column "vector" counts, and none at all is an ordinary answer that the
// threshold test relies on. The statistics come as an optional inside a result, hence the double
// dereference.
std::optional<VectorIndexState> vector_index_state() {
  auto table = open_audio_descriptor_table();
  EXPECT_TRUE(table);
  auto indices = table->list_indexes();
  EXPECT_TRUE(indices);
  for (const vstore::IndexInfo& info : *indices) {
    if (info.columns != std::vector<std::string>{"vector"}) continue;
    auto stats = table->index_stats(info.name);
    EXPECT_TRUE(stats && *stats);
    return VectorIndexState{info, **stats};
  }
  return std::nullopt;
}

TEST_F(AudioIndexTest, VectorIndexThresholds) {
  open();
  // One row below the first threshold of 256. Upkeep must succeed here and simply do nothing.
  ASSERT_TRUE(append_audio_descriptor_rows(synthetic_rows(255, 1, 1)));
  ASSERT_TRUE(audio_vector_index_upkeep());
  EXPECT_FALSE(vector_index_state()) << "255 rows get no index";
  // The 256th row belongs to another file: the threshold is on the rows of the whole table, not on
  // those of one file.
  ASSERT_TRUE(append_audio_descriptor_rows(synthetic_rows(1, 2, 1)));
  ASSERT_TRUE(audio_vector_index_upkeep());
  ASSERT_TRUE(vector_index_state());
  EXPECT_EQ(vector_index_state()->info.kind, vstore::IndexKind::ivf_pq);
  EXPECT_EQ(vector_index_state()->stats.indexed_rows, 256u);
  // With an index in place, the second threshold looks at the rows it does not cover yet. 16383 is
  // one short of 16384, so they stay unindexed; the single row appended next tips it, and all of
  // them are taken in.
  ASSERT_TRUE(append_audio_descriptor_rows(synthetic_rows(16383, 3, 1)));
  ASSERT_TRUE(audio_vector_index_upkeep());
  EXPECT_EQ(vector_index_state()->stats.unindexed_rows, 16383u) << "left alone below 16384";
  ASSERT_TRUE(append_audio_descriptor_rows(synthetic_rows(1, 4, 1)));
  ASSERT_TRUE(audio_vector_index_upkeep());
  EXPECT_EQ(vector_index_state()->stats.unindexed_rows, 0u) << "optimised at 16384";
}

// Normally distributed components divided by their length give unit vectors spread evenly over all
// directions, so two rows are practically never close to each other. The generator is taken by
// reference: a second call goes on in the sequence and gives other vectors, while the fixed seed
// in the test keeps every run the same.
std::vector<AudioDescriptorRow> random_rows(std::uint64_t first_file, std::uint64_t files, int per_file,
                                            std::mt19937& rng) {
  std::normal_distribution<float> gauss;
  std::vector<AudioDescriptorRow> rows;
  for (std::uint64_t file = first_file; file < first_file + files; ++file) {
    for (int i = 0; i < per_file; ++i) {
      AudioDescriptorRow row;
      row.object_key = file;
      row.generation = 1;
      row.keypoint_id = static_cast<std::uint64_t>(i);
      float norm = 0;
      for (float& v : row.vector) {
        v = gauss(rng);
        // Collects the sum of squares; the root is taken only in the division below.
        norm += v * v;
      }
      for (float& v : row.vector) v /= std::sqrt(norm);
      rows.push_back(row);
    }
  }
  return rows;
}

// The nearest stored rows by L2, as the matching asks the store: (object_key, keypoint_id).
std::vector<std::pair<std::uint64_t, std::uint64_t>> nearest_keys(const std::array<float, 128>& vector,
                                                                  std::size_t k) {
  auto table = open_audio_descriptor_table();
  EXPECT_TRUE(table);
  auto query = vstore::query_nearest_vectors(*table, vector);
  EXPECT_TRUE(query);
  query->k = k;
  query->distance = vstore::DistanceType::l2;
  query->refine_factor = 2;
  // The order matters: the results are read by position below, column 0 as the object key and
  // column 1 as the keypoint id.
  query->projection = {"object_key", "keypoint_id"};
  auto batch = table->nearest(*query);
  EXPECT_TRUE(batch) << batch.error().message;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (!batch) return out;
  for (std::size_t r = 0; r < batch->rows; ++r)
    out.emplace_back(batch->columns[0].ints[r], batch->columns[1].ints[r]);
  return out;
}

TEST_F(AudioIndexTest, VectorIndexFindsStoredRowsAndForgetsDeletedOnes) {
  open();
  // 40 files of 50 random unit vectors each: the index is made, and the table (still small) is
  // searched exactly.
  std::mt19937 rng(11);
  const std::vector<AudioDescriptorRow> rows = random_rows(0, 40, 50, rng);
  ASSERT_TRUE(append_audio_descriptor_rows(rows));
  ASSERT_TRUE(audio_vector_index_upkeep());
  ASSERT_TRUE(vector_index_state());
  // A stored vector is at distance 0 from itself, so it must come first, not merely be among the
  // five. Key and keypoint id are compared together, as ids start again at 0 in every file.
  const auto finds_itself = [&](const AudioDescriptorRow& row) {
    const auto near = nearest_keys(row.vector, 5);
    return !near.empty() && near.front() == std::pair(row.object_key, row.keypoint_id);
  };
  // A stride of 97 over files of 50 rows changes both the file and the keypoint from probe to
  // probe: row 97 is keypoint 47 of file 1, row 194 is keypoint 44 of file 3. It gives 21 probes
  // out of 2000 rows.
  for (std::size_t r = 0; r < rows.size(); r += 97) EXPECT_TRUE(finds_itself(rows[r])) << r;

  // File 0's rows are deleted and enough rows come for the store to train the index: once
  // optimised, the trained index serves, finds stored rows, and none of the deleted.
  ASSERT_TRUE(delete_audio_descriptor_rows(0, 0, std::nullopt));
  // Files 100 to 387 do not collide with the first 40. Their 288 * 64 = 18432 rows are above the
  // 16384 unindexed rows at which upkeep optimises, so the next call takes them into the index.
  ASSERT_TRUE(append_audio_descriptor_rows(random_rows(100, 288, 64, rng)));
  ASSERT_TRUE(audio_vector_index_upkeep());
  const auto state = vector_index_state();
  ASSERT_TRUE(state);
  // The deleted 50 rows are no longer counted: 2000 - 50 + 18432 = 20382.
  EXPECT_EQ(state->stats.indexed_rows, 2000u - 50u + 288u * 64u);
  EXPECT_EQ(state->stats.unindexed_rows, 0u);
  const fs::path index_file = fs::path(kVectorStoreDir) / "audio_descriptors_v1.vector.ivfpq";
  ASSERT_TRUE(fs::exists(index_file)) << "trained past the store's exact threshold";
  int found = 0;
  // Starts at 50 because rows 0 to 49 were file 0, which is deleted. The last probe is row 1990,
  // which makes 21 again, and two misses are tolerated since the trained index compares compressed
  // codes.
  for (std::size_t r = 50; r < rows.size(); r += 97) found += finds_itself(rows[r]);
  EXPECT_GE(found, 19);  // of 21 probes; the codes are approximate
  // Asks with the vector of a deleted row, the query most likely to bring it back if the index
  // still held its code.
  for (const auto& [key, id] : nearest_keys(rows[0].vector, 10))
    EXPECT_NE(key, 0u) << "a deleted row is found";

  // A lost index file is trained again by the next optimisation.
  fs::remove(index_file);
  EXPECT_TRUE(finds_itself(rows[60])) << "searched exactly while the file is missing";
  // Optimises the table directly, so the retraining is tested without depending on the row
  // thresholds of the upkeep.
  ASSERT_TRUE(open_audio_descriptor_table()->optimize_indexes());
  EXPECT_TRUE(fs::exists(index_file));
  EXPECT_TRUE(finds_itself(rows[60]));
}

TEST_F(AudioIndexTest, CleanupRemovesVersionsNoReadyRowVouchesFor) {
  open();
  // File 1: indexed at generation 5, with a leftover generation 3. File 2: never got a ready row.
  ASSERT_TRUE(write_audio_ready_row(change("/a", 1), {"/a", 5, 1, 10, 2, true}));
  // Three versions, each with one generation row and two descriptor rows. Only file 1 at
  // generation 5 matches a ready row; generation 3 of the same file and the whole of file 2 must
  // go, which leaves one generation row and two descriptor rows.
  for (auto [key, gen] : {std::pair<std::uint64_t, std::uint64_t>{1, 3}, {1, 5}, {2, 8}}) {
    ASSERT_TRUE(open().db->append_generation({0, key, gen}));
    ASSERT_TRUE(append_audio_descriptor_rows(synthetic_rows(2, key, gen)));
  }
  ASSERT_TRUE(cleanup_stale_audio_generations());
  const auto gens = generation_rows();
  ASSERT_EQ(gens.size(), 1u);
  EXPECT_EQ(gens[0].generation, 5u);
  EXPECT_EQ(descriptor_count(0, 1), 2u);
  EXPECT_EQ(descriptor_count(0, 2), 0u);

  // A generations table that lost a column.
  vstore::Database db = raw_store();
  ASSERT_TRUE(db.drop_table(kGenerationTable));
  // The generation column is present under its name but 32 bits wide instead of 64. The table
  // exists, so opening succeeds, and the error comes from the scan, which checks the type as well
  // as the name.
  ASSERT_TRUE(db.create_table(kGenerationTable, {{{"drive_index", vstore::ColumnType::u8},
                                                  {"object_key", vstore::ColumnType::u64},
                                                  {"generation", vstore::ColumnType::u32}}}));
  EXPECT_EQ(cleanup_stale_audio_generations().error().text(),
            "audio index column generation is missing or has the wrong type");
}

// ---- rules file ----

settings_records::StoredRule stored_rule(std::optional<std::string> profile = std::nullopt) {
  settings_records::StoredRule rule;
  rule.request.handler_profile = std::move(profile);
  return rule;
}

TEST_F(AudioIndexTest, RulesDefaultsFilterAndExtensionMatch) {
  // There is no config folder yet in the fresh working directory, so a missing file means the
  // defaults.
  EXPECT_EQ(load_audio_rules(), default_audio_rules());
  fs::create_directories("config");
  std::ofstream("config/audio_rules.json")
      << R"({"rules":[],"ext_handler_map":[{"ext":"wav","handler":"text_handler"},{"ext":"flac","handler":"audio_handler"}],)"
         R"("ext_handler_profiles":[{"name":"Odd","ext_handler_map":[{"ext":"txt","handler":"text_handler"}]}]})";
  // Loading keeps only the mappings to the audio handler, in the main map and inside each profile.
  // The wav entry goes and flac stays; the profile "Odd" loses its one entry but remains as an
  // empty profile.
  const AudioRules loaded = load_audio_rules();
  ASSERT_EQ(loaded.ext_handler_map.size(), 1u);
  EXPECT_EQ(loaded.ext_handler_map[0].ext, "flac");
  ASSERT_EQ(loaded.ext_handler_profiles.size(), 1u);
  EXPECT_TRUE(loaded.ext_handler_profiles[0].ext_handler_map.empty());

  AudioRules rules;
  // Three maps with one extension each, so a match tells which map was used. Without a profile the
  // one named "Default" applies (mp3), "default" is a different profile as names are
  // case-sensitive (wav), and an unknown name falls back to the main map (ogg).
  rules.ext_handler_map = {{"ogg", "audio_handler"}};
  rules.ext_handler_profiles = {{"Default", {{".MP3", "audio_handler"}}},
                                {"default", {{"wav", "audio_handler"}}}};
  struct Case {
    std::optional<std::string> profile;
    const char* path;
    bool match;
  };
  // The extension is what follows the last dot, compared without case and without the leading dot
  // of the mapping, so ".MP3" matches a.Mp3 and a.tar.mp3. A name that is nothing but ".mp3" has
  // no extension, and mp33 must not match by its beginning.
  for (const Case& c :
       {Case{std::nullopt, "/music/a.mp3", true}, Case{std::nullopt, "/music/A.Mp3", true},
        Case{std::nullopt, "/music/a.tar.mp3", true}, Case{std::nullopt, "/music/.mp3", false},
        Case{std::nullopt, "/music/a", false}, Case{std::nullopt, "/music/a.mp33", false},
        Case{std::string("default"), "/m/a.wav", true}, Case{std::string("default"), "/m/a.mp3", false},
        Case{std::string("Nope"), "/m/a.ogg", true}, Case{std::string("Nope"), "/m/a.mp3", false}}) {
    EXPECT_EQ(audio_rules_match_path(stored_rule(c.profile), rules, c.path), c.match)
        << c.path << " profile " << c.profile.value_or("(none)");
  }
}

TEST_F(AudioIndexTest, RulesSaveKeepsABackupUntilItSucceeds) {
  AudioRules first = default_audio_rules();
  // An entry for another handler is added to see that saving filters as loading does: the text on
  // disk must not contain it.
  first.ext_handler_map.push_back({"wav", "text_handler"});
  ASSERT_TRUE(save_audio_rules(first));
  std::ifstream in("config/audio_rules.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\n  \"rules\": []")) << text;
  // The file ends with the closing brace, without a newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("text_handler"), std::string::npos);
  EXPECT_FALSE(fs::exists("config/audio_rules.json.backup"));

  // A save interrupted between its renames leaves the backup and the temporary file.
  AudioRules second = default_audio_rules();
  second.ext_handler_map = {{"ogg", "audio_handler"}};
  // Builds the state by hand: the real file has already become the backup, and the new one is
  // still a half-written temporary file. The backup holds the two default mappings, which is how
  // the load below shows where it read from.
  fs::rename("config/audio_rules.json", "config/audio_rules.json.backup");
  std::ofstream("config/audio_rules.json.tmp") << "{half";
  EXPECT_EQ(load_audio_rules().ext_handler_map.size(), 2u) << "the backup is used";
  // The save has to get past both leftovers, and it removes them only as part of succeeding.
  ASSERT_TRUE(save_audio_rules(second));
  EXPECT_EQ(load_audio_rules().ext_handler_map, second.ext_handler_map);
  EXPECT_FALSE(fs::exists("config/audio_rules.json.backup"));
  EXPECT_FALSE(fs::exists("config/audio_rules.json.tmp"));

  // Both unreadable: the defaults are answered, flagged as an error.
  std::ofstream("config/audio_rules.json") << "{bad";
  std::ofstream("config/audio_rules.json.backup") << "[1,";
  const LoadedAudioRules broken = load_audio_rules_detailed();
  EXPECT_EQ(broken.rules, default_audio_rules());
  // The rules equal the defaults here just as they do when no file exists; the error is what lets
  // a caller tell the two apart and keep its index.
  EXPECT_FALSE(broken.from_file);
  ASSERT_TRUE(broken.error);
  EXPECT_TRUE(broken.error->starts_with("Failed to load audio rules from config/audio_rules.json: "))
      << *broken.error;
}

// ---- the worker ----

class AudioWorkerTest : public AudioIndexTest {
 protected:
  // The base set-up comes first, because the media folder is made in the working directory it
  // enters. Without ffmpeg the skip returns from here and the test body is not run.
  void SetUp() override {
    AudioIndexTest::SetUp();
    if (!audio_features::ffmpeg_location()) GTEST_SKIP() << "ffmpeg is not installed";
    open();
    fs::create_directories("media");
    // A six-second tone that rises from 300 to 3000 Hz. The files made from it cover three cases:
    // sound alone (a.mp3), a picture with sound (b.mp4) and a picture without any sound stream
    // (v.mp4).
    sh("sox -n -r 22050 -c 1 media/chirp.wav synth 6 sine 300-3000 vol 0.7 2>/dev/null");
    sh("ffmpeg -loglevel error -y -i media/chirp.wav -c:a libmp3lame -b:a 96k media/a.mp3");
    sh("ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=64x64:d=6 -i media/chirp.wav -c:v mpeg4 -c:a aac "
       "-shortest media/b.mp4");
    sh("ffmpeg -loglevel error -y -f lavfi -i color=c=blue:s=64x64:d=2 -c:v mpeg4 media/v.mp4");
  }
  // As the name index reports the entry: a symbolic link with its own inode, size and time.
  AudioChange file_change(const std::string& name, std::string op = "upsert") {
    const fs::path path = fs::absolute("media/" + name);
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return AudioChange{path.string(),
                       st.st_ino,
                       static_cast<std::uint64_t>(st.st_mtime),
                       static_cast<std::uint64_t>(st.st_size),
                       0,
                       std::move(op),
                       0};
  }
  // Runs a worker until nothing is pending and it is idle.
  void run_worker() {
    // The worker is a local object, so it is gone when this returns and the test can inspect the
    // tables undisturbed.
    AudioWorker worker(2);
    audio_state().wakeup.notify();
    // Both halves are needed: a worker may still be busy when nothing is left to take. Changes
    // that failed three times are not counted as pending, so a file that cannot be indexed also
    // lets the wait end.
    const auto idle = [] { return count_pending_audio_changes() == 0 && !audio_state().indexing; };
    EXPECT_TRUE(eventually("nothing pending and the worker idle", idle, 60s, 10ms));
    // The condition may hold for a moment before the worker has picked up its work, or between two
    // rounds. It is therefore asked again after a pause.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(eventually("nothing pending and the worker idle", idle, 60s, 10ms));
  }
  std::optional<AudioReadyRow> ready_of(std::uint64_t key) {
    for (const auto& row : ready_rows())
      if (row.object_key == key) return row;
    return std::nullopt;
  }
  std::vector<std::uint64_t> generations_of(std::uint64_t key) {
    std::vector<std::uint64_t> out;
    for (const auto& row : generation_rows())
      if (row.object_key == key) out.push_back(row.generation);
    return out;
  }
};

TEST_F(AudioWorkerTest, UpsertsAndADeleteGiveTheirRows) {
  // A file indexed earlier and now gone.
  const AudioChange gone = change("/gone.mp3", 999999, "upsert", 1);
  // The file has rows in all three tables at generation 4, so the delete has to clear each of
  // them, as the checks after the run confirm one by one.
  ASSERT_TRUE(open().db->append_generation({0, gone.object_key, 4}));
  ASSERT_TRUE(append_audio_descriptor_rows(synthetic_rows(3, gone.object_key, 4)));
  ASSERT_TRUE(write_audio_ready_row(gone, {"/gone.mp3", 4, 1000, 1, 3, true}));
  AudioChange del = gone;
  del.op = "delete";
  put_pending(del);
  const AudioChange a = file_change("a.mp3"), b = file_change("b.mp4"), v = file_change("v.mp4");
  for (const auto& c : {a, b, v}) put_pending(c);

  run_worker();
  EXPECT_EQ(audio_state().read_last_error(), "");
  EXPECT_FALSE(ready_of(gone.object_key));
  EXPECT_EQ(descriptor_count(0, gone.object_key), 0u);
  EXPECT_TRUE(generations_of(gone.object_key).empty());
  for (const AudioChange& c : {a, b}) {
    auto row = ready_of(c.object_key);
    ASSERT_TRUE(row) << c.full_path;
    EXPECT_TRUE(row->entry.has_audio);
    EXPECT_GT(row->entry.descriptor_count, 0u) << c.full_path;
    // The count in the ready row has to agree with the rows really stored, and exactly one
    // generation may be left, the one the ready row names.
    EXPECT_EQ(row->entry.descriptor_count, descriptor_count(0, c.object_key));
    EXPECT_EQ(generations_of(c.object_key), std::vector<std::uint64_t>{row->entry.generation});
    EXPECT_EQ(row->entry.full_path, c.full_path);
    EXPECT_EQ(row->entry.size, c.size);
  }
  auto video = ready_of(v.object_key);
  ASSERT_TRUE(video);
  // A file without sound still gets a ready row, which records that it was looked at, but neither
  // descriptors nor a generation row.
  EXPECT_FALSE(video->entry.has_audio);
  EXPECT_EQ(video->entry.descriptor_count, 0u);
  EXPECT_TRUE(generations_of(v.object_key).empty());
  // Two files have sound, a.mp3 and b.mp4. The file count of the run is 4, as the delete and the
  // silent video are included.
  EXPECT_EQ(audio_state().ready_files.load(), 2u);
  EXPECT_EQ(audio_state().current_file_count.load(), 4u);

  // Indexed again with the clock set back: the generation still rises, and the older rows go.
  const std::uint64_t before = ready_of(a.object_key)->entry.generation;
  // Generations come from the clock, and this one stands far below the first run's value. The new
  // generation must then be the previous one plus 1, or the old version would pass for the newer
  // one.
  set_audio_clock_for_tests([] { return AudioResult<std::uint64_t>(5); });
  AudioChange again = a;
  // A new modification time makes it another version of the file. The size stays as it is on disk,
  // since a differing size would make the indexing fail.
  again.modified += 1;
  put_pending(again);
  run_worker();
  const auto after = ready_of(a.object_key);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->entry.generation, before + 1);
  EXPECT_EQ(generations_of(a.object_key), std::vector<std::uint64_t>{before + 1});
  EXPECT_EQ(descriptor_count(0, a.object_key), after->entry.descriptor_count);
  const auto rows = open().db->scan_descriptors(audio_file_filter(0, a.object_key, std::nullopt));
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) EXPECT_EQ(row.generation, before + 1);
}

TEST_F(AudioWorkerTest, ASymbolicLinkIsIndexedAsTheSoundItPointsTo) {
  // As Debian links some of its system sounds to others.
  fs::create_symlink("a.mp3", "media/link.mp3");
  const AudioChange link = file_change("link.mp3");
  // Guards the premise: the link's own size is the length of its target text, 5 for "a.mp3", and
  // not that of the sound. If the two were equal, the test could not show that the worker compares
  // with the right one.
  ASSERT_NE(link.size, fs::file_size("media/a.mp3"));
  put_pending(link);
  run_worker();
  EXPECT_EQ(audio_state().read_last_error(), "");
  const auto row = ready_of(link.object_key);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->entry.has_audio);
  EXPECT_GT(row->entry.descriptor_count, 0u);
}

TEST_F(AudioWorkerTest, AFileThatChangedSizeFailsAndItsRowsAreCleanedUp) {
  const AudioChange a = file_change("a.mp3");
  put_pending(a);
  run_worker();
  const auto indexed = ready_of(a.object_key);
  ASSERT_TRUE(indexed);
  // The name index reports another size than the disk has now (the file changed while decoding).
  AudioChange changed = a;
  // The file itself is not touched; only the reported size is off by one. Every attempt therefore
  // fails in the same way, until the third one takes the change out of the pending count.
  changed.size += 1;
  changed.modified += 1;
  put_pending(changed);
  run_worker();
  EXPECT_EQ(count_failed_audio_changes(), 1u) << "three attempts, then it is no longer taken";
  EXPECT_EQ(audio_state().read_last_error(), a.full_path + ": audio changed while indexing");
  // The failed versions' rows are gone; the indexed version stays searchable.
  EXPECT_EQ(ready_of(a.object_key)->entry.generation, indexed->entry.generation);
  EXPECT_EQ(generations_of(a.object_key), std::vector<std::uint64_t>{indexed->entry.generation});
  EXPECT_EQ(descriptor_count(0, a.object_key), indexed->entry.descriptor_count);
}

TEST_F(AudioWorkerTest, MissingFfmpegHoldsIndexingBack) {
  // The location is process-wide, so it is kept here and put back after the worker's scope has
  // ended; otherwise later tests would find no ffmpeg either.
  const auto real = audio_features::ffmpeg_location();
  audio_features::set_ffmpeg_location_for_tests(std::nullopt);
  put_pending(file_change("a.mp3"));
  {
    AudioWorker worker(2);
    audio_state().wakeup.notify();
    EXPECT_TRUE(eventually(
        "a last error", [] { return !audio_state().read_last_error().empty(); }, 60s, 10ms));
    // Leaves the worker time to take the change in spite of the error, so that the checks below
    // would notice.
    std::this_thread::sleep_for(100ms);
  }
  audio_features::set_ffmpeg_location_for_tests(real);
  EXPECT_EQ(audio_state().read_last_error(),
            "Audio indexing requires ffmpeg. Place ffmpeg beside the application or in PATH, then restart.");
  EXPECT_FALSE(audio_state().indexing);
  // The change is still pending and not failed: missing ffmpeg must not use up the file's
  // attempts.
  EXPECT_EQ(count_pending_audio_changes(), 1u);
  EXPECT_TRUE(ready_rows().empty());
}

// ---- the scans over a walked folder ----

std::string rule_json(const std::string& pattern) {
  return R"({"mode":"wildcard","search_content":")" + pattern +
         R"(","case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0})";
}

class AudioScanTest : public AudioIndexTest {
 protected:
  void SetUp() override {
    AudioIndexTest::SetUp();
    open();
    root_ = fs::absolute("drive");
    fs::create_directories(root_ / "sub");
    // The contents are plain text, since the scans go by name, size and time and nothing is
    // decoded here. c.txt has no mapped extension, and d.MP3 tests a subfolder and the case of the
    // extension.
    for (const char* name : {"a.mp3", "b.mp4", "c.txt", "sub/d.MP3"})
      std::ofstream(root_ / name) << "bytes of " << name;
    rescan();
    write_rules("[" + rule_json("*") + "]");
  }
  // Walks the folder again and replaces the whole core data, which otherwise keeps showing the
  // files as they were. A reference from core() points into the old data, so it has to be fetched
  // anew after each call. The folder is the one drive added, hence drive index 0.
  void rescan() {
    auto scan = ntfs_cache::scan_drive(root_.string(), [](std::string_view) {});
    ASSERT_TRUE(scan.has_value());
    data_ = std::make_unique<ntfs_cache::CoreData>();
    data_->add_drive(std::move(*scan), root_.string(), "box", true);
    data_->build_views();
  }
  void write_rules(const std::string& rules) {
    fs::create_directories("config");
    std::ofstream("config/audio_rules.json")
        << R"({"rules":)" << rules
        << R"(,"ext_handler_map":[{"ext":"mp3","handler":"audio_handler"},)"
           R"({"ext":"mp4","handler":"audio_handler"}],"ext_handler_profiles":[]})";
  }
  AudioCoreRef core() { return {&lock_, data_.get()}; }
  std::uint64_t inode(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / name).c_str(), &st), 0);
    return st.st_ino;
  }
  // Paths are made relative by text alone, so this also works for files already removed, and one
  // outside the drive gets a name that starts with "..".
  std::map<std::string, std::string> pending_by_name() {
    std::map<std::string, std::string> out;
    std::shared_lock lock(audio_state().pending_lock);
    for (const auto& [key, c] : audio_state().pending)
      out[fs::path(c.full_path).lexically_relative(root_).string()] = c.op;
    return out;
  }
  // Marks a pending upsert as indexed, as the worker would.
  void mark_indexed(const std::string& name) {
    AudioChange c;
    {
      std::shared_lock lock(audio_state().pending_lock);
      // Throws if the file is not pending, so a scan must have queued it before. The change is
      // copied and the lock given up before the ready row is written; the row repeats the change's
      // time and size, which is what makes the file count as current.
      c = audio_state().pending.at({0, inode(name)});
    }
    ASSERT_TRUE(write_audio_ready_row(c, {c.full_path, 1, c.modified, c.size, 3, true}));
    std::unique_lock lock(audio_state().pending_lock);
    audio_state().pending.erase(c.key());
  }
  // Every event is a modification, even for a file that was removed: what has to be done is
  // decided from the walked data and the ready rows, not from the kind of event.
  std::vector<ntfs_cache::IndexOp> events(std::initializer_list<std::optional<std::uint64_t>> inodes) {
    std::vector<ntfs_cache::IndexOp> out;
    for (auto i : inodes) {
      ntfs_cache::IndexOp op;
      op.inode = i;
      op.kind = ntfs_cache::IndexOpKind::kModify;
      out.push_back(op);
    }
    return out;
  }
  fs::path root_;
  std::shared_mutex lock_;
  std::unique_ptr<ntfs_cache::CoreData> data_;
};

TEST_F(AudioScanTest, ScanQueuesWhatDiffersFromTheReadyRows) {
  collect_audio_candidates(core());
  using Ops = std::map<std::string, std::string>;
  EXPECT_EQ(pending_by_name(), (Ops{{"a.mp3", "upsert"}, {"b.mp4", "upsert"}, {"sub/d.MP3", "upsert"}}));
  EXPECT_TRUE(audio_state().wakeup.take_permit_for_tests());
  mark_indexed("a.mp3");
  mark_indexed("b.mp4");
  // An indexed file that the rules no longer select, and one that is gone from the disk.
  write_rules("[" + rule_json("*.mp3") + "]");
  ASSERT_TRUE(
      write_audio_ready_row(change("/elsewhere/x.mp3", 424242), {"/elsewhere/x.mp3", 1, 1000, 10, 1, true}));
  collect_audio_candidates(core());
  EXPECT_EQ(pending_by_name()["sub/d.MP3"], "upsert");
  EXPECT_EQ(pending_by_name()["b.mp4"], "delete");
  EXPECT_FALSE(pending_by_name().contains("a.mp3")) << "current: no change";
  EXPECT_EQ(pending_by_name().size(), 3u);  // and the gone file's delete

  // A stop keeps the map as it was.
  audio_state().cancel_requested = true;
  write_rules("[]");
  collect_audio_candidates(core());
  EXPECT_EQ(pending_by_name().size(), 3u);
  audio_state().cancel_requested = false;

  // No rules: every indexed file is to be deleted.
  collect_audio_candidates(core());
  // d.MP3 has disappeared from the map: it was never indexed, so without a rule there is nothing
  // to do for it, not even a delete.
  EXPECT_EQ(pending_by_name(),
            (Ops{{"a.mp3", "delete"},
                 {"b.mp4", "delete"},
                 {fs::path("/elsewhere/x.mp3").lexically_relative(root_).string(), "delete"}}));

  // Rules that cannot be read at all keep the index instead of deleting everything.
  std::ofstream("config/audio_rules.json") << "{broken";
  {
    std::unique_lock lock(audio_state().pending_lock);
    // The map is emptied first, so anything queued by the scan with the broken rules would be
    // visible. No backup exists here that could stand in for the file.
    audio_state().pending.clear();
  }
  collect_audio_candidates(core());
  EXPECT_TRUE(pending_by_name().empty());
  EXPECT_TRUE(
      audio_state().read_last_error().starts_with("Failed to load audio rules from config/audio_rules.json"));
}

TEST_F(AudioScanTest, FeederDecidesPerEvent) {
  collect_audio_candidates(core());
  mark_indexed("a.mp3");
  mark_indexed("b.mp4");
  // The inodes are read now because b.mp4 is removed below and could not be asked afterwards.
  const std::uint64_t a = inode("a.mp3"), b = inode("b.mp4"), c = inode("c.txt");
  {
    std::unique_lock lock(audio_state().pending_lock);
    audio_state().pending[{0, c}] = change("/stale", c);
  }
  // a.mp3 grows; b.mp4 is removed; c.txt is not selected; one event names no inode.
  std::ofstream(root_ / "a.mp3", std::ios::app) << "more";
  fs::remove(root_ / "b.mp4");
  // The feeder looks the inodes up in the walked data, so the larger a.mp3 and the missing b.mp4
  // have to be in it before the events are fed.
  rescan();
  feed_audio_changes(events({a, b, c, std::nullopt}), 0, core());
  auto ops = pending_by_name();
  EXPECT_EQ(ops["a.mp3"], "upsert");
  EXPECT_EQ(ops["b.mp4"], "delete");
  EXPECT_EQ(ops.size(), 3u);  // with d.MP3 from the scan; c.txt's stale change is gone
  {
    std::shared_lock lock(audio_state().pending_lock);
    EXPECT_FALSE(audio_state().pending.contains({0, c}));
    // The walk no longer knows b.mp4, so the path of the delete has to come from its ready entry.
    EXPECT_EQ(audio_state().pending.at({0, b}).full_path, (root_ / "b.mp4").string());
  }
  // An event for a file whose ready row is current drops its pending change.
  {
    std::unique_lock lock(audio_state().pending_lock);
    audio_state().pending[{0, a}].op = "upsert";
  }
  AudioChange now;
  {
    std::shared_lock lock(audio_state().pending_lock);
    now = audio_state().pending.at({0, a});
  }
  // The row carries the time and size of the pending change itself, so the file is up to date and
  // the next event has to withdraw the change.
  ASSERT_TRUE(write_audio_ready_row(now, {now.full_path, 2, now.modified, now.size, 3, true}));
  feed_audio_changes(events({a}), 0, core());
  EXPECT_FALSE(pending_by_name().contains("a.mp3"));
}

TEST_F(AudioScanTest, StartupKeepsTheNewestReadyRowAndResetsAnOutdatedStore) {
  auto db = open().db;
  const AudioChange a = change("/x/a.mp3", 1);
  // The rows are appended directly to the tables, because write_audio_ready_row would replace the
  // first by the second. This gives the duplicate that start-up has to resolve, along with a
  // generation row for each version.
  ASSERT_TRUE(db->append_ready(a, {"/x/a.mp3", 3, 1, 1, 0, true}));
  ASSERT_TRUE(db->append_ready(a, {"/x/a.mp3", 5, 1, 1, 0, true}));
  ASSERT_TRUE(db->append_generation({0, 1, 3}));
  ASSERT_TRUE(db->append_generation({0, 1, 5}));
  // Lets go of the three tables before start-up opens the store for itself.
  db.reset();
  write_rules("[]");
  // The worker that start-up spawns must not apply the delete before the checks below.
  audio_state().preparing = true;
  audio_index_startup(core());
  EXPECT_TRUE(audio_state().worker_started.load());
  {
    std::shared_lock lock(audio_state().ready_lock);
    EXPECT_EQ(audio_state().ready.at({0, 1}).generation, 5u);
  }
  auto rows = ready_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entry.generation, 5u);
  EXPECT_EQ(generation_rows().size(), 1u);
  // The file also lies outside the walked folder, so its one ready row turns into one delete.
  EXPECT_EQ(pending_by_name().size(), 1u) << "no rules: the file is to be deleted";
}

// Needs no working folder: load_ready_rows is given its rows and reads nothing from disk. Rows 0
// and 1 are the same file at the same generation, told apart by their path, and row 2 is another
// file.
TEST(AudioReadyRows, OutdatedVersionsAndDuplicates) {
  std::vector<AudioReadyRow> rows(3);
  for (auto& r : rows) {
    r.object_key = 1;
    r.descriptor_version = 2;
    r.selection_version = 2;
  }
  rows[0].entry.generation = 3;
  rows[0].entry.full_path = "first";
  rows[1].entry.generation = 3;
  rows[1].entry.full_path = "second";
  rows[2].object_key = 2;
  ReadyRowsLoad loaded = load_ready_rows(rows);
  EXPECT_FALSE(loaded.outdated);
  EXPECT_EQ(loaded.map.at({0, 1}).full_path, "first") << "equal generations: the first read stays";
  EXPECT_EQ(loaded.duplicates, (std::set<AudioKey>{{0, 1}}));
  // One row of another selection or descriptor version is enough to make the whole load outdated,
  // even though the other rows are current.
  rows[2].selection_version = 1;
  EXPECT_TRUE(load_ready_rows(rows).outdated);
  rows[2].selection_version = 2;
  rows[2].descriptor_version = 1;
  EXPECT_TRUE(load_ready_rows(rows).outdated) << "keypoints of the older spectrogram drawing";
}

TEST_F(AudioWorkerTest, AStopHoldsNewFilesButNotRemovals) {
  const AudioChange a = file_change("a.mp3");
  // The delete needs something to remove, so a ready row is written without indexing. The stop is
  // then set before the worker exists, so the worker never sees the upsert without it.
  ASSERT_TRUE(write_audio_ready_row(a, {a.full_path, 4, a.modified, a.size, 0, true}));
  AudioChange del = a;
  del.op = "delete";
  put_pending(del);
  put_pending(file_change("b.mp4"));
  audio_state().cancel_requested = true;
  {
    AudioWorker worker(2);
    audio_state().wakeup.notify();
    EXPECT_TRUE(eventually(
        "the stream's ready row gone and the worker idle",
        [&] { return !ready_of(a.object_key).has_value() && !audio_state().indexing; }, 60s, 10ms));
    // Time in which a worker that ignored the stop would begin with b.mp4.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(count_pending_audio_changes(), 1u) << "the upsert waits for the stop to be lifted";
  EXPECT_TRUE(ready_rows().empty());
}

TEST(AudioChangeQueueTest, KeepsOneEntryPerFileWhateverTheEvents) {
  AudioChangeQueue queue;
  std::vector<ntfs_cache::IndexOp> burst;
  for (int i = 0; i < 10000; ++i) {
    ntfs_cache::IndexOp op;
    // Every seventh event has no inode and must be dropped. Inode 0 is a real value here and not
    // the same as none, so the events name the three files 0, 1 and 2.
    if (i % 7 != 0) op.inode = static_cast<std::uint64_t>(i % 3);  // three files, and events without inode
    burst.push_back(op);
  }
  queue.push(burst, 0);
  queue.push(burst, 0);
  // The only event for drive 4 has no inode, so it must not leave an empty batch that a later pop
  // would hand out.
  queue.push(std::vector<ntfs_cache::IndexOp>(1), 4);  // nothing to feed
  EXPECT_EQ(queue.pending(), 3u);
  auto first = queue.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, 0);
  ASSERT_EQ(first->first.size(), 3u);
  // The inodes first appear in the order 1, 2, 0, so finding 2 at the end shows that the batch is
  // not simply in order of arrival.
  EXPECT_EQ(first->first[2].inode, std::optional<std::uint64_t>(2));
  // Closing from another thread after a short sleep lets pop() be waiting by then, so that it has
  // to be woken. Should the close come first, the answer is the same, and the test does not depend
  // on the timing.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    queue.close();
  });
  EXPECT_FALSE(queue.pop());  // closed and empty
  closer.join();
}

}  // namespace
}  // namespace vandrelle::com::audio_store
