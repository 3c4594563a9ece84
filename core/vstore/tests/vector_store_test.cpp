// The vector store on real folders: filter texts, all-or-nothing appends, deletes, snapshot scans,
// reopening, the nearest-neighbour index with its drive prefilter and flat tail, and recall of the
// trained index against faiss's exact search.
#include "core/vstore/vector_store.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <faiss/IndexFlat.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/testing/temp_dir.hpp"
#include "core/vstore/ivf_index.hpp"

namespace vandrelle::vstore {

using idx_t = faiss::Index::idx_t;
namespace {

constexpr std::uint32_t kDim = 128;

Layout rows_layout() {
  return {{{"drive_index", ColumnType::u8},
           {"object_key", ColumnType::u64},
           {"modified", ColumnType::u64},
           {"vector", ColumnType::vector_f32, kDim, true}}};
}

// Rows (drive, key, modified) with one unit vector each; `vec(i)` gives row i's vector.
Batch make_rows(const std::vector<std::array<std::uint64_t, 3>>& keys,
                const std::function<std::vector<float>(std::size_t)>& vec) {
  Batch b;
  const Layout layout = rows_layout();
  for (const ColumnDef& s : layout.columns) b.columns.push_back({s, {}, {}});
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (int c = 0; c < 3; ++c) b.columns[c].ints.push_back(keys[i][c]);
    const std::vector<float> v = vec(i);
    b.columns[3].floats.insert(b.columns[3].floats.end(), v.begin(), v.end());
  }
  b.rows = keys.size();
  return b;
}

std::vector<float> unit_at(std::size_t axis) {
  std::vector<float> v(kDim, 0.0f);
  v[axis % kDim] = 1.0f;
  return v;
}

std::vector<float> random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(kDim);
  double s = 0;
  for (float& x : v) {
    x = n(rng);
    s += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

Table fresh_table(Database& db) {
  auto t = db.create_table("rows", rows_layout());
  EXPECT_TRUE(t.has_value()) << t.error().message;
  return std::move(*t);
}

TEST(VectorStoreFilterTest, AcceptsTheKnownFormsAndRefusesTheRest) {
  const Layout layout = rows_layout();
  struct Case {
    std::string text;
    bool ok;
    std::string sql;
  };
  const Case cases[] = {
      {"drive_index = 1 AND object_key = 9", true, R"("c_drive_index" = ? AND "c_object_key" = ?)"},
      {"(drive_index = 1 AND object_key = 9) OR (drive_index = 2 AND object_key = 5)", true,
       R"(("c_drive_index" = ? AND "c_object_key" = ?) OR ("c_drive_index" = ? AND "c_object_key" = ?))"},
      {"drive_index = 1 AND object_key = 9 AND modified != 18446744073709551615", true,
       R"("c_drive_index" = ? AND "c_object_key" = ? AND "c_modified" != ?)"},
      {"drive_index IN (1,2,3)", true, R"("c_drive_index" IN (?,?,?))"},
      {"drive_index = 3", true, R"("c_drive_index" = ?)"},
      {"drive_index = 1; DROP TABLE x", false, ""},
      {"drive_index = '1'", false, ""},
      {"drive_index = -1", false, ""},
      {"drive_index = 18446744073709551616", false, ""},
      {"vector = 1", false, ""},
      {"nothing = 1", false, ""},
      {"drive_index > 1", false, ""},
      {"drive_index = 1 AND", false, ""},
      {"(drive_index = 1", false, ""},
      {"drive_index IN ()", false, ""},
      {"drive_index = 1 ANDobject_key = 2", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_filter(c.text, layout);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->sql, c.sql) << c.text;
    }
    if (!parsed) {
      EXPECT_EQ(parsed.error().message, "unsupported filter: " + c.text);
    }
  }
  auto values = parse_filter("drive_index IN (4,5) OR object_key = 18446744073709551615", layout);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->values, (std::vector<std::uint64_t>{4, 5, UINT64_MAX}));
}

TEST(VectorStoreTest, TablesAppendDeleteCountAndReopen) {
  base::testing::TempDir dir;
  {
    auto db = Database::connect(dir / "store");
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->table_names()->empty());
    Table t = fresh_table(*db);
    EXPECT_FALSE(db->create_table("rows", rows_layout()));  // exists
    EXPECT_FALSE(db->open_table("missing"));
    // u64 values survive the signed storage, including the top bit.
    std::uint64_t generation = rows_generation();
    ASSERT_TRUE(t.append(make_rows({{1, UINT64_MAX, 7}, {1, 2, 7}, {2, 2, 8}}, unit_at)));
    EXPECT_EQ(*t.count_rows(), 3u);
    // Every change of rows moves the generation, reads do not.
    EXPECT_NE(rows_generation(), generation);
    generation = rows_generation();
    ASSERT_TRUE(t.scan({}, [](const Batch&) { return true; }));
    EXPECT_EQ(rows_generation(), generation);
    // A batch with a wrong column count is refused whole.
    Batch bad = make_rows({{1, 3, 1}, {1, 4, 1}}, unit_at);
    bad.columns[3].floats.pop_back();
    EXPECT_FALSE(t.append(bad));
    EXPECT_EQ(*t.count_rows(), 3u);
    ASSERT_TRUE(t.delete_rows("drive_index = 1 AND object_key = 2"));
    EXPECT_EQ(*t.count_rows(), 2u);
    EXPECT_NE(rows_generation(), generation);
    EXPECT_FALSE(t.delete_rows("object_key = 'x'"));
    EXPECT_EQ(*t.count_rows(), 2u);
  }
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->table_names(), std::vector<std::string>{"rows"});
  auto t = db->open_table("rows");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->layout(), rows_layout());
  std::set<std::uint64_t> keys;
  ASSERT_TRUE(t->scan({{"object_key"}, std::nullopt, false, 1024}, [&](const Batch& b) {
    for (auto k : b.find("object_key", ColumnType::u64)->ints) keys.insert(k);
    return true;
  }));
  EXPECT_EQ(keys, (std::set<std::uint64_t>{2, UINT64_MAX}));
  const std::uint64_t before_drop = rows_generation();
  ASSERT_TRUE(db->drop_table("rows"));
  EXPECT_TRUE(db->table_names()->empty());
  EXPECT_NE(rows_generation(), before_drop);
}

TEST(VectorStoreTest, AppendIsAllOrNothingWhenAValueIsRefused) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  // A non-nullable vector column gets a NULL for the second row: the first row must not stay.
  Layout layout{{{"k", ColumnType::u64}, {"v", ColumnType::vector_f32, 4, false}}};
  auto t = db->create_table("strict", layout);
  ASSERT_TRUE(t);
  Batch ok;
  ok.columns = {{layout.columns[0], {1, 2}, {}}, {layout.columns[1], {}, std::vector<float>(8, 0.5f)}};
  ok.rows = 2;
  ASSERT_TRUE(t->append(ok));
  // Simulate a store failure in the middle of a batch through a trigger.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "store" / "store.sqlite3").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse BEFORE INSERT ON \"t_strict\" WHEN NEW.\"c_k\" = 4 "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  Batch three = ok;
  three.columns[0].ints = {3, 4};
  auto failed = t->append(three);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("refused"), std::string::npos);
  EXPECT_EQ(*t->count_rows(), 2u);
}

TEST(VectorStoreTest, ScansComeInBoundedBatchesWithRowidsFromOneSnapshot) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  Table t = fresh_table(*db);
  std::vector<std::array<std::uint64_t, 3>> keys;
  for (std::uint64_t i = 0; i < 2500; ++i) keys.push_back({i % 3, i, 1});
  ASSERT_TRUE(t.append(make_rows(keys, unit_at)));

  std::vector<std::size_t> sizes;
  std::set<std::uint64_t> rowids;
  std::size_t drive1 = 0;
  // A second connection deletes while the scan is between batches; the scan keeps its snapshot.
  auto writer_db = Database::connect(dir / "store");
  ASSERT_TRUE(writer_db);
  auto writer = writer_db->open_table("rows");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(t.scan({{"drive_index", "object_key"}, std::string("drive_index IN (0,1)"), true, 1024},
                     [&](const Batch& b) {
                       sizes.push_back(b.rows);
                       for (std::size_t r = 0; r < b.rows; ++r) {
                         rowids.insert(b.find("_rowid", ColumnType::u64)->ints[r]);
                         drive1 += b.find("drive_index", ColumnType::u8)->ints[r] == 1;
                       }
                       if (sizes.size() == 1) {
                         std::thread del([&] { EXPECT_TRUE(writer->delete_rows("drive_index = 1")); });
                         del.join();
                       }
                       return true;
                     }));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 643}));
  EXPECT_EQ(rowids.size(), 1667u);
  EXPECT_EQ(drive1, 833u);
  EXPECT_EQ(*t.count_rows(), 2500u - 833u);
}

TEST(VectorStoreTest, IndexesListStatsAndOptimize) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  Table t = fresh_table(*db);
  std::mt19937_64 rng(7);
  std::vector<std::array<std::uint64_t, 3>> keys(300, {0, 0, 0});
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = {0, i, 1};
  ASSERT_TRUE(t.append(make_rows(keys, [&](std::size_t) { return random_unit(rng); })));
  ASSERT_TRUE(t.create_btree_index("object_key"));
  ASSERT_TRUE(t.create_btree_index("object_key"));  // replaces, does not duplicate
  ASSERT_TRUE(t.create_ivf_pq_index("vector", {}));
  auto list = t.list_indexes();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const IndexInfo* vec = nullptr;
  for (const IndexInfo& i : *list)
    if (i.columns == std::vector<std::string>{"vector"}) vec = &i;
  ASSERT_TRUE(vec);
  EXPECT_EQ(vec->kind, IndexKind::ivf_pq);
  ASSERT_TRUE(
      t.append(make_rows({{0, 1000, 1}, {0, 1001, 1}}, [&](std::size_t) { return random_unit(rng); })));
  auto stats = t.index_stats(vec->name);
  ASSERT_TRUE(stats && *stats);
  EXPECT_EQ((*stats)->unindexed_rows, 2u);
  EXPECT_EQ((*stats)->indexed_rows, 300u);
  ASSERT_TRUE(t.optimize_indexes());
  EXPECT_EQ((*t.index_stats(vec->name))->unindexed_rows, 0u);
  EXPECT_FALSE(*t.index_stats("nothing"));
  // Too few rows to train.
  auto small = db->create_table("small", rows_layout());
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->create_ivf_pq_index("vector", {}));
}

// Text, 16-bit and boolean columns go in and come back as given, through scans, a reopened store
// and nearest-neighbour rows; a text column is never a filter, and a batch short of texts is
// refused whole.
TEST(VectorStoreTest, TextSixteenBitAndBooleanColumnsRoundTrip) {
  base::testing::TempDir dir;
  const Layout layout{{{"key", ColumnType::u64},
                       {"path", ColumnType::text},
                       {"version", ColumnType::u16},
                       {"live", ColumnType::boolean},
                       {"v", ColumnType::vector_f32, 4, false}}};
  const std::vector<std::string> paths = {"/m/a.mp3", "", "/m/ünïcode \"quoted\" 'name'.ogg"};
  {
    auto db = Database::connect(dir / "store");
    ASSERT_TRUE(db);
    auto t = db->create_table("typed", layout);
    ASSERT_TRUE(t) << t.error().message;
    Batch b;
    for (const ColumnDef& c : layout.columns) b.columns.push_back({c, {}, {}});
    b.columns[0].ints = {1, 2, 3};
    b.columns[1].texts = paths;
    b.columns[2].ints = {1, 2, 65535};
    b.columns[3].ints = {1, 0, 1};
    b.columns[4].floats = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    b.rows = 3;
    Batch short_of_texts = b;
    short_of_texts.columns[1].texts.pop_back();
    EXPECT_FALSE(t->append(short_of_texts));
    EXPECT_EQ(*t->count_rows(), 0u);
    ASSERT_TRUE(t->append(b));
  }
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  auto t = db->open_table("typed");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->layout(), layout);
  std::vector<std::string> seen_paths;
  std::vector<std::uint64_t> versions, live;
  ASSERT_TRUE(t->scan({{"path", "version", "live"}, std::string("live = 1 OR version = 2"), false, 2},
                      [&](const Batch& batch) {
                        const Column *path = nullptr, *version = nullptr, *flag = nullptr;
                        const WantedColumn wanted[] = {{"path", ColumnType::text, &path},
                                                       {"version", ColumnType::u16, &version},
                                                       {"live", ColumnType::boolean, &flag}};
                        EXPECT_FALSE(batch.find_all(wanted));
                        seen_paths.insert(seen_paths.end(), path->texts.begin(), path->texts.end());
                        versions.insert(versions.end(), version->ints.begin(), version->ints.end());
                        live.insert(live.end(), flag->ints.begin(), flag->ints.end());
                        return true;
                      }));
  EXPECT_EQ(seen_paths, paths);
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{1, 2, 65535}));
  EXPECT_EQ(live, (std::vector<std::uint64_t>{1, 0, 1}));
  auto near = t->nearest({{0, 0, 1, 0}, 1, DistanceType::l2, {}, {"path", "key"}, std::string("live = 1")});
  ASSERT_TRUE(near) << near.error().message;
  ASSERT_EQ(near->rows, 1u);
  EXPECT_EQ(near->find("path", ColumnType::text)->texts, std::vector<std::string>{paths[2]});
  EXPECT_FALSE(parse_filter("path = 1", layout));
}

// A reopened handle has a connection of its own: several threads ask the nearest rows at once
// while this thread appends through the first handle.
TEST(VectorStoreTest, ReopenedHandlesServeOtherThreads) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  Table t = fresh_table(*db);
  std::vector<std::array<std::uint64_t, 3>> keys;
  for (std::uint64_t i = 0; i < 500; ++i) keys.push_back({0, i, 1});
  ASSERT_TRUE(t.append(make_rows(keys, unit_at)));
  std::vector<std::thread> threads;
  std::vector<int> right(4, 0);
  for (std::size_t n = 0; n < right.size(); ++n) {
    auto handle = t.reopen();
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_EQ(handle->layout(), t.layout());
    threads.emplace_back([&right, n, h = std::move(*handle)] {
      for (std::size_t axis = 0; axis < kDim; ++axis) {
        auto near = h.nearest({unit_at(axis), 1, DistanceType::l2, {}, {"object_key"}, {}});
        right[n] += near && near->rows == 1 && near->find("object_key", ColumnType::u64)->ints[0] == axis;
      }
    });
  }
  for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(t.append(make_rows({{1, 1000 + i, 1}}, unit_at)));
  for (auto& th : threads) th.join();
  for (int r : right) EXPECT_EQ(r, static_cast<int>(kDim));
}

// The index's training follows the table: an index made on a small table is only recorded (the
// table is searched exactly), trained once the table passes the exact threshold, topped up while
// the table stays under four times its training size, and trained again from scratch at four
// times, so that partitions found on 20,000 rows never go on serving a million. Short vectors keep
// the trainings quick; the rule does not depend on the width.
TEST(VectorStoreTest, TheIndexIsTrainedAgainAtFourTimesItsTrainingSize) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  constexpr std::uint32_t kNarrow = 32;
  const Layout layout{{{"k", ColumnType::u64}, {"v", ColumnType::vector_f32, kNarrow, false}}};
  auto t = db->create_table("grow", layout);
  ASSERT_TRUE(t);
  std::mt19937_64 rng(44);
  std::uint64_t rows = 0;
  std::vector<float> last;
  auto grow_to = [&](std::uint64_t total) {
    Batch b;
    b.columns = {{layout.columns[0], {}, {}}, {layout.columns[1], {}, {}}};
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (; rows < total; ++rows) {
      b.columns[0].ints.push_back(rows);
      last.assign(kNarrow, 0.0f);
      for (float& x : last) x = n(rng);
      b.columns[1].floats.insert(b.columns[1].floats.end(), last.begin(), last.end());
      ++b.rows;
    }
    ASSERT_TRUE(t->append(b));
  };
  auto recorded = [&] {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open((dir / "store" / "store.sqlite3").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(raw, "SELECT trained_rows FROM _vs_index WHERE tbl = 'grow' AND columns = 'v'", -1,
                           &st, nullptr),
        SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const auto trained = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return trained;
  };
  grow_to(300);
  ASSERT_TRUE(t->create_ivf_pq_index("v", {DistanceType::l2, 256, 50}));
  struct Step {
    std::uint64_t rows;
    std::uint64_t trained;  // the training size recorded after optimize_indexes
  };
  for (const Step& step : {Step{300, 0}, Step{19999, 0}, Step{20000, 20000}, Step{79999, 20000},
                           Step{80000, 80000}, Step{80001, 80000}}) {
    grow_to(step.rows);
    ASSERT_TRUE(t->optimize_indexes()) << step.rows;
    EXPECT_EQ(recorded(), step.trained) << "at " << step.rows << " rows";
    const auto stats = t->index_stats("v_idx");
    ASSERT_TRUE(stats && *stats);
    EXPECT_EQ((*stats)->indexed_rows, step.rows);
    EXPECT_EQ((*stats)->unindexed_rows, 0u);
    // Whatever serves, the newest row is its own nearest neighbour.
    auto near = t->nearest({last, 1, DistanceType::l2, {}, {"k"}, {}});
    ASSERT_TRUE(near);
    ASSERT_EQ(near->rows, 1u);
    EXPECT_EQ(near->find("k", ColumnType::u64)->ints[0], step.rows - 1);
  }
}

// A trained index whose file is lost is trained again by the next optimisation instead of failing
// it, and the table is searched exactly meanwhile; rows deleted since a training leave the file at
// the next optimisation.
TEST(VectorStoreTest, ALostIndexFileIsTrainedAgainAndDeletedRowsLeaveIt) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  constexpr std::uint32_t kNarrow = 32;
  const Layout layout{{{"k", ColumnType::u64}, {"v", ColumnType::vector_f32, kNarrow, false}}};
  auto t = db->create_table("lost", layout);
  ASSERT_TRUE(t);
  std::mt19937_64 rng(45);
  std::normal_distribution<float> n(0.0f, 1.0f);
  Batch b;
  b.columns = {{layout.columns[0], {}, {}}, {layout.columns[1], {}, {}}};
  for (std::uint64_t i = 0; i < 20000; ++i) {
    b.columns[0].ints.push_back(i);
    for (std::uint32_t d = 0; d < kNarrow; ++d) b.columns[1].floats.push_back(n(rng));
  }
  b.rows = 20000;
  ASSERT_TRUE(t->append(b));
  ASSERT_TRUE(t->create_ivf_pq_index("v", {DistanceType::l2, 256, 50}));
  const std::filesystem::path file = dir / "store" / "lost.v.ivfpq";
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::vector<float> probe(b.columns[1].floats.begin() + 123 * kNarrow,
                                 b.columns[1].floats.begin() + 124 * kNarrow);
  std::filesystem::remove(file);
  auto near = t->nearest({probe, 1, DistanceType::l2, {}, {"k"}, {}});
  ASSERT_TRUE(near);
  ASSERT_EQ(near->rows, 1u);
  EXPECT_EQ(near->find("k", ColumnType::u64)->ints[0], 123u);
  ASSERT_TRUE(t->optimize_indexes());
  EXPECT_TRUE(std::filesystem::exists(file));
  near = t->nearest({probe, 1, DistanceType::l2, {}, {"k"}, {}});
  ASSERT_TRUE(near);
  ASSERT_EQ(near->rows, 1u);
  EXPECT_EQ(near->find("k", ColumnType::u64)->ints[0], 123u);

  // 1,000 rows go and 10 come: the optimised file holds exactly the live rows.
  for (std::uint64_t first = 1000; first < 2000; first += 100) {
    std::string ids;
    for (std::uint64_t k = first; k < first + 100; ++k) ids += (ids.empty() ? "" : ",") + std::to_string(k);
    ASSERT_TRUE(t->delete_rows("k IN (" + ids + ")"));
  }
  Batch more;
  more.columns = {{layout.columns[0], {}, {}}, {layout.columns[1], {}, {}}};
  for (std::uint64_t i = 0; i < 10; ++i) {
    more.columns[0].ints.push_back(50000 + i);
    for (std::uint32_t d = 0; d < kNarrow; ++d) more.columns[1].floats.push_back(n(rng));
  }
  more.rows = 10;
  ASSERT_TRUE(t->append(more));
  ASSERT_TRUE(t->optimize_indexes());
  auto saved = IvfIndex::load(file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 20000 - 1000 + 10);
  near = t->nearest({probe, 1, DistanceType::l2, {}, {"k"}, {}});
  ASSERT_TRUE(near);
  EXPECT_EQ(near->find("k", ColumnType::u64)->ints[0], 123u);
}

// Clustered unit vectors, as descriptors are: many near-duplicates around a few thousand centres.
struct Corpus {
  std::vector<std::vector<float>> centres;
  std::mt19937_64 rng{20261218};
  std::vector<float> next() {
    std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> v = centres[pick(rng)];
    double s = 0;
    for (float& x : v) {
      x += noise(rng);
      s += double(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
    return v;
  }
};

// Moves the index record's covered rows behind its file, as for the moment between the file's
// replacement and its record's.
bool set_index_record_rows(const std::filesystem::path& store, std::uint64_t max_rowid) {
  sqlite3* raw = nullptr;
  bool ok = sqlite3_open((store / "store.sqlite3").c_str(), &raw) == SQLITE_OK;
  const std::string sql = "UPDATE _vs_index SET max_rowid = " + std::to_string(max_rowid);
  ok = ok && sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(raw);
  return ok;
}

TEST(VectorStoreNearestTest, PrefilterTailAndDeletedIdsWithATrainedIndex) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  Table t = fresh_table(*db);
  Corpus corpus;
  for (int i = 0; i < 300; ++i) corpus.centres.push_back(random_unit(corpus.rng));
  // 21,000 rows on drive 0 (above the exact threshold), the query's own neighbourhood, and 40 far
  // rows on drive 7.
  const std::vector<float> query = corpus.centres[0];
  std::vector<std::array<std::uint64_t, 3>> keys;
  std::vector<std::vector<float>> vecs;
  for (std::uint64_t i = 0; i < 21000; ++i) {
    keys.push_back({0, i, 1});
    vecs.push_back(i < 50 ? query : corpus.next());
  }
  for (std::uint64_t i = 0; i < 40; ++i) {
    keys.push_back({7, 100000 + i, 1});
    vecs.push_back(corpus.next());
  }
  ASSERT_TRUE(t.append(make_rows(keys, [&](std::size_t i) { return vecs[i]; })));
  ASSERT_TRUE(t.create_ivf_pq_index("vector", {}));

  // The nearest rows all lie on drive 0; the prefilter still gives k rows of drive 7.
  NearestQuery q{
      query, 10, DistanceType::cosine, 2, {"drive_index", "object_key"}, std::string("drive_index = 7")};
  auto near7 = t.nearest(q);
  ASSERT_TRUE(near7) << near7.error().message;
  EXPECT_EQ(near7->rows, 10u);
  for (auto d : near7->find("drive_index", ColumnType::u8)->ints) EXPECT_EQ(d, 7u);

  // A row appended after the build is found, from the flat tail; a deleted one is not.
  ASSERT_TRUE(t.append(make_rows({{0, 555555, 1}}, [&](std::size_t) { return query; })));
  ASSERT_TRUE(t.delete_rows("drive_index = 0 AND object_key = 3"));
  q.filter.reset();
  q.k = 60;
  auto near = t.nearest(q);
  ASSERT_TRUE(near);
  const auto& found = near->find("object_key", ColumnType::u64)->ints;
  EXPECT_NE(std::find(found.begin(), found.end(), 555555u), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), 3u), found.end());
  const auto& dist = near->find("_distance", ColumnType::f32)->floats;
  EXPECT_TRUE(std::is_sorted(dist.begin(), dist.end()));
  EXPECT_NEAR(dist[0], 0.0f, 1e-5);

  // While the index file is replaced its record can lag behind it: rows both the file and the
  // tail hold are still one hit each.
  {
    ASSERT_TRUE(set_index_record_rows(dir / "store", 0));
    auto lagging = t.nearest(q);
    ASSERT_TRUE(lagging);
    const auto& ids = lagging->find("object_key", ColumnType::u64)->ints;
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(ids.size(), 60u);
  }

  EXPECT_FALSE(t.nearest({std::vector<float>(3, 1.0f), 10, {}, {}, {}, {}}));
  // The query builder's defaults, and its refusal of a vector of another length.
  auto built = query_nearest_vectors(t, query);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->k, 10u);
  EXPECT_FALSE(built->distance);
  EXPECT_FALSE(built->refine_factor);
  EXPECT_FALSE(query_nearest_vectors(t, std::vector<float>(127, 0.0f)));
  EXPECT_FALSE(t.nearest({query, 10, {}, {}, {}, std::string("drive_index < 3")}));
}

// A batch of query vectors gets exactly what each would get alone, in every state a query can meet:
// exact scan, trained index with a tail, rows deleted since the build, a lagging index record,
// filters inside the index search and narrow ones, k larger than the table and k = 0. The queries
// share many candidates and not others, so a row read for one must never be offered to another.
TEST(VectorStoreNearestTest, BatchesAnswerAsSingleQueries) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  Table t = fresh_table(*db);
  Corpus corpus;
  // Few clusters, each far larger than the candidates a query reads: a query's exact ten nearest
  // are not all among its own candidates, while a neighbour query's candidates hold some of them.
  for (int i = 0; i < 6; ++i) corpus.centres.push_back(random_unit(corpus.rng));
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 12; ++i) queries.push_back(i % 4 == 0 ? corpus.centres[i / 4] : corpus.next());
  queries.push_back(queries.front());  // the same vector twice in one batch

  const auto text_of = [](const Batch& b) {
    std::string out;
    const auto& keys = b.find("object_key", ColumnType::u64)->ints;
    const auto& drives = b.find("drive_index", ColumnType::u8)->ints;
    const auto& dist = b.find("_distance", ColumnType::f32)->floats;
    for (std::size_t r = 0; r < b.rows; ++r) out += fmt::format("{}:{}:{} ", drives[r], keys[r], dist[r]);
    return out;
  };
  const auto check = [&](const std::string& state, std::size_t k, std::optional<std::string> filter) {
    SCOPED_TRACE(state + ", k " + std::to_string(k) + ", filter " + filter.value_or("none"));
    NearestQuery settings{{}, k, DistanceType::cosine, 2, {"drive_index", "object_key"}, filter};
    auto many = t.nearest_many(settings, queries);
    ASSERT_TRUE(many) << many.error().message;
    ASSERT_EQ(many->size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      NearestQuery one = settings;
      one.vector = queries[i];
      auto single = t.nearest(one);
      ASSERT_TRUE(single) << single.error().message;
      EXPECT_EQ(text_of((*many)[i]), text_of(*single)) << "query " << i;
      EXPECT_EQ((*many)[i].rows, std::min<std::size_t>(k, single->rows));
    }
    // A distance bound keeps the answer's hits within it, the bound itself included, and no
    // fewer: at a hit's own distance, between two hits, below the nearest and past the farthest.
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const Batch& whole = (*many)[i];
      const auto& dist = whole.find("_distance", ColumnType::f32)->floats;
      std::vector<float> bounds = {-1.0f, 4.0f};
      if (!dist.empty())
        bounds.insert(bounds.end(), {dist[dist.size() / 2], std::nextafter(dist.back(), 0.0f)});
      for (const float bound : bounds) {
        NearestQuery near = settings;
        near.max_distance = bound;
        auto bounded = t.nearest_many(near, std::span(queries).subspan(i, 1));
        ASSERT_TRUE(bounded) << bounded.error().message;
        Batch expected = whole;
        std::size_t keep = 0;
        while (keep < dist.size() && dist[keep] <= bound) ++keep;
        for (Column& c : expected.columns) {
          if (c.column_def.type == ColumnType::f32)
            c.floats.resize(keep);
          else
            c.ints.resize(keep);
        }
        expected.rows = keep;
        EXPECT_EQ(text_of(bounded->front()), text_of(expected)) << "query " << i << ", bound " << bound;
      }
    }
  };
  const auto append = [&](std::uint64_t first, std::uint64_t count) {
    std::vector<std::array<std::uint64_t, 3>> keys;
    for (std::uint64_t i = first; i < first + count; ++i) keys.push_back({i % 8 == 0 ? 3u : 0u, i, 1});
    ASSERT_TRUE(t.append(make_rows(keys, [&](std::size_t) { return corpus.next(); })));
  };

  append(0, 3000);
  check("exact scan", 10, std::nullopt);
  check("exact scan", 10, std::string("drive_index = 3"));
  append(3000, 21000);  // drive 0 now holds more rows than the exact threshold
  ASSERT_TRUE(t.create_ivf_pq_index("vector", {}));
  append(24000, 500);
  ASSERT_TRUE(t.delete_rows("object_key IN (1,2,5,8,13,21,34,55,89,144,233,377,610,987)"));
  for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{50}}) {
    check("index and tail", k, std::nullopt);
    check("index and tail", k, std::string("drive_index = 0"));
    check("index and tail", k, std::string("drive_index = 3"));
  }
  ASSERT_TRUE(set_index_record_rows(dir / "store", 21000));
  check("lagging record", 10, std::nullopt);
  check("lagging record", 30000, std::string("drive_index = 3"));

  // One vector of the wrong length refuses the whole batch, with the single query's text.
  std::vector<std::vector<float>> bad = queries;
  bad[4].resize(7);
  auto refused = t.nearest_many({{}, 10, {}, {}, {}, {}}, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "query vector has 7 values, not 128");
  auto none = t.nearest_many({{}, 10, {}, {}, {}, {}}, std::span<const std::vector<float>>());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A filter that admits more rows than the exact threshold is applied inside the index search,
// asked once per table state and reused by the queries after it: a row outside it never takes a
// place, and the reused answer follows rows another handle removed.
TEST(VectorStoreNearestTest, WideFilterInsideTheIndexSearch) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  Table t = fresh_table(*db);
  Corpus corpus;
  for (int i = 0; i < 300; ++i) corpus.centres.push_back(random_unit(corpus.rng));
  const std::vector<float> query = corpus.centres[0];
  // Drive 0 holds exact copies of the query; drive 5's nearest are 20 rows close to it, and the
  // rowids of the two drives interleave so every bitmap byte holds both.
  std::vector<float> close = query;
  close[0] += 0.2f;
  std::vector<std::array<std::uint64_t, 3>> keys;
  std::vector<std::vector<float>> vecs;
  for (std::uint64_t i = 0; i < 42000; ++i) {
    const std::uint64_t drive = i % 2 == 0 ? 0 : 5;
    keys.push_back({drive, i, 1});
    if (drive == 0)
      vecs.push_back(i < 100 ? query : corpus.next());
    else
      vecs.push_back(i < 40 ? close : corpus.next());
  }
  ASSERT_TRUE(t.append(make_rows(keys, [&](std::size_t i) { return vecs[i]; })));
  ASSERT_TRUE(t.create_ivf_pq_index("vector", {}));

  NearestQuery q{
      query, 10, DistanceType::cosine, 2, {"drive_index", "object_key"}, std::string("drive_index = 5")};
  const auto keys_of = [&](const Batch& b) {
    const auto& ints = b.find("object_key", ColumnType::u64)->ints;
    return std::set<std::uint64_t>(ints.begin(), ints.end());
  };
  std::set<std::uint64_t> close_keys;
  for (std::uint64_t i = 1; i < 40; i += 2) close_keys.insert(i);
  for (int round = 0; round < 2; ++round) {
    auto near = t.nearest(q);
    ASSERT_TRUE(near) << near.error().message;
    ASSERT_EQ(near->rows, 10u);
    for (auto d : near->find("drive_index", ColumnType::u8)->ints) EXPECT_EQ(d, 5u);
    for (auto key : keys_of(*near)) EXPECT_TRUE(close_keys.contains(key)) << key;
  }

  auto other = t.reopen();
  ASSERT_TRUE(other);
  std::string listed;
  for (auto key : close_keys) listed += (listed.empty() ? "" : ",") + std::to_string(key);
  auto removed = other->delete_rows("drive_index = 5 AND object_key IN (" + listed + ")");
  ASSERT_TRUE(removed) << removed.error().message;
  auto after = t.nearest(q);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->rows, 10u);
  for (auto d : after->find("drive_index", ColumnType::u8)->ints) EXPECT_EQ(d, 5u);
  for (auto key : keys_of(*after)) EXPECT_FALSE(close_keys.contains(key)) << key;
}

// Recall@10 of the store against faiss's exact inner-product search, on 200,000 descriptor-like
// vectors; below the exact threshold the store must agree exactly.
TEST(VectorStoreNearestTest, RecallAgainstExactSearch) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  Table t = fresh_table(*db);
  Corpus corpus;
  for (int i = 0; i < 4000; ++i) corpus.centres.push_back(random_unit(corpus.rng));
  const std::size_t n = 200000;
  std::vector<float> all;
  all.reserve(n * kDim);
  std::vector<std::array<std::uint64_t, 3>> keys;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back({0, i, 1});
    auto v = corpus.next();
    all.insert(all.end(), v.begin(), v.end());
  }
  const std::size_t small = 5000;
  auto small_db = Database::connect(dir / "small");
  ASSERT_TRUE(small_db);
  Table s = fresh_table(*small_db);
  ASSERT_TRUE(s.append(make_rows(std::vector(keys.begin(), keys.begin() + small), [&](std::size_t i) {
    return std::vector<float>(all.begin() + i * kDim, all.begin() + (i + 1) * kDim);
  })));
  ASSERT_TRUE(s.create_ivf_pq_index("vector", {}));
  ASSERT_TRUE(t.append(make_rows(keys, [&](std::size_t i) {
    return std::vector<float>(all.begin() + i * kDim, all.begin() + (i + 1) * kDim);
  })));
  ASSERT_TRUE(t.create_ivf_pq_index("vector", {}));

  faiss::IndexFlatIP exact(kDim), exact_small(kDim);
  exact.add(n, all.data());
  exact_small.add(small, all.data());
  const int queries = 100;
  std::size_t agree = 0;
  for (int qi = 0; qi < queries; ++qi) {
    const std::vector<float> q = corpus.next();
    std::vector<float> d(10);
    std::vector<idx_t> ids(10);
    exact.search(1, q.data(), 10, d.data(), ids.data());
    auto got = t.nearest({q, 10, DistanceType::cosine, 2, {"object_key"}, {}});
    ASSERT_TRUE(got);
    const auto& keys_got = got->find("object_key", ColumnType::u64)->ints;
    for (auto id : ids)
      agree += std::find(keys_got.begin(), keys_got.end(), static_cast<std::uint64_t>(id)) != keys_got.end();

    exact_small.search(1, q.data(), 10, d.data(), ids.data());
    auto got_small = s.nearest({q, 10, DistanceType::cosine, 2, {"object_key"}, {}});
    ASSERT_TRUE(got_small);
    std::vector<std::uint64_t> want(ids.begin(), ids.end());
    EXPECT_EQ(got_small->find("object_key", ColumnType::u64)->ints, want) << "query " << qi;
  }
  const double recall = double(agree) / (queries * 10.0);
  EXPECT_GE(recall, 0.95) << "recall@10 " << recall;
}

// A returned distance is the float of its double sum taken over the dimensions in order, for each
// distance type and whatever batch asked: rows and queries of many lengths (one of each with none,
// whose cosine distance is 1) in a batch of fifteen, more than one group of queries measured
// together and less than two; every row measured against every query, and then, past the exact
// threshold with an index, each query's candidates measured apart from the other queries'.
TEST(VectorStoreNearestTest, ExactDistancesAreDoubleSumsInDimensionOrder) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  Table t = fresh_table(*db);
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<float> length(0.01f, 20.0f);
  const auto vector_of = [&](std::size_t i) {
    std::vector<float> v = random_unit(rng);
    const float scale = i == 0 ? 0.0f : length(rng);
    for (float& x : v) x *= scale;
    return v;
  };
  const std::size_t n = 400;
  std::vector<std::vector<float>> rows;
  std::vector<std::array<std::uint64_t, 3>> keys;
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back(vector_of(i));
    keys.push_back({0, i, 1});
  }
  ASSERT_TRUE(t.append(make_rows(keys, [&](std::size_t i) { return rows[i]; })));
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < 13; ++i) queries.push_back(vector_of(i));
  // A query that is a stored row measures a distance near 0, where the order of the sum shows.
  queries.push_back(rows[7]);
  queries.push_back(rows[200]);

  const auto expected = [](DistanceType type, const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (type == DistanceType::l2) {
        const double diff = double(a[i]) - b[i];
        sum += diff * diff;
      } else {
        sum += double(a[i]) * b[i];
      }
      na += double(a[i]) * a[i];
      nb += double(b[i]) * b[i];
    }
    if (type == DistanceType::l2) return static_cast<float>(sum);
    if (type == DistanceType::dot) return static_cast<float>(1.0 - sum);
    if (na <= 0 || nb <= 0) return 1.0f;
    return static_cast<float>(1.0 - sum / (std::sqrt(na) * std::sqrt(nb)));
  };
  const auto check = [&](std::size_t k) {
    for (const DistanceType type : {DistanceType::l2, DistanceType::dot, DistanceType::cosine}) {
      SCOPED_TRACE(static_cast<int>(type));
      auto many = t.nearest_many({{}, k, type, {}, {"object_key"}, {}}, queries);
      ASSERT_TRUE(many) << many.error().message;
      ASSERT_EQ(many->size(), queries.size());
      for (std::size_t q = 0; q < queries.size(); ++q) {
        const Batch& b = (*many)[q];
        ASSERT_EQ(b.rows, k) << "query " << q;
        const auto& got_keys = b.find("object_key", ColumnType::u64)->ints;
        const auto& got = b.find("_distance", ColumnType::f32)->floats;
        std::size_t wrong = 0;
        for (std::size_t r = 0; r < k; ++r) wrong += got[r] != expected(type, queries[q], rows[got_keys[r]]);
        EXPECT_EQ(wrong, 0u) << "query " << q;
      }
    }
  };
  {
    SCOPED_TRACE("every row");
    check(n);
  }
  keys.clear();
  for (std::size_t i = n; i < n + 20000; ++i) {
    rows.push_back(vector_of(i));
    keys.push_back({0, i, 1});
  }
  ASSERT_TRUE(t.append(make_rows(keys, [&](std::size_t i) { return rows[n + i]; })));
  ASSERT_TRUE(t.create_ivf_pq_index("vector", {}));
  {
    SCOPED_TRACE("the index's candidates");
    check(40);
  }
}

// Rows of whole numbers from 0 to 255 (keypoint descriptors) are measured from a copy the store
// keeps in memory: the distances are still the table's exact ones, a row deleted through another
// handle after the copy was read leaves the answers and gives its place to the next, the copy
// grows with the index, and a table made again under the same name is never answered from the old
// table's copy.
TEST(VectorStoreNearestTest, ByteRowsAnswerFromMemoryAsFromTheTable) {
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  std::mt19937_64 rng(4242);
  std::uniform_int_distribution<int> byte(0, 255), jitter(-12, 12);
  std::map<std::uint64_t, std::vector<float>> rows;  // by object_key
  const auto fill = [&](Table& t, std::uint64_t first, std::size_t count, const std::vector<float>& query) {
    std::vector<std::vector<float>> centres(150, std::vector<float>(kDim));
    for (auto& c : centres)
      for (float& x : c) x = static_cast<float>(byte(rng));
    std::vector<std::array<std::uint64_t, 3>> keys;
    std::vector<std::vector<float>> vecs;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::vector<float> v = centres[i % centres.size()];
      for (float& x : v) x = static_cast<float>(std::clamp(static_cast<int>(x) + jitter(rng), 0, 255));
      // The first five rows of the first table are the query itself.
      if (first == 0 && i < 5) v = query;
      keys.push_back({0, first + i, 1});
      vecs.push_back(v);
      rows[first + i] = v;
    }
    ASSERT_TRUE(t.append(make_rows(keys, [&](std::size_t i) { return vecs[i]; })));
  };
  const auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      sum += double(a[i]) * b[i];
      na += double(a[i]) * a[i];
      nb += double(b[i]) * b[i];
    }
    return static_cast<float>(1.0 - sum / (std::sqrt(na) * std::sqrt(nb)));
  };
  std::vector<float> query(kDim);
  for (float& x : query) x = static_cast<float>(byte(rng));
  // The keys of a query's hits, each hit's distance checked against its own row.
  const auto ask = [&](const Table& t) {
    std::vector<std::uint64_t> keys;
    auto near = t.nearest({query, 10, DistanceType::cosine, 2, {"object_key"}, {}});
    EXPECT_TRUE(near) << near.error().message;
    if (!near) return keys;
    const auto& got = near->find("object_key", ColumnType::u64)->ints;
    const auto& dist = near->find("_distance", ColumnType::f32)->floats;
    for (std::size_t r = 0; r < near->rows; ++r) {
      EXPECT_EQ(dist[r], cosine(query, rows.at(got[r]))) << "key " << got[r];
      keys.push_back(got[r]);
    }
    return keys;
  };
  const auto first_keys = [](std::vector<std::uint64_t> keys, std::size_t n) {
    keys.resize(std::min(n, keys.size()));
    return std::set<std::uint64_t>(keys.begin(), keys.end());
  };

  auto t = db->create_table("rows", rows_layout());
  ASSERT_TRUE(t);
  fill(*t, 0, 21000, query);
  ASSERT_TRUE(t->create_ivf_pq_index("vector", {}));
  std::vector<std::uint64_t> hits = ask(*t);
  ASSERT_EQ(hits.size(), 10u);
  EXPECT_EQ(first_keys(hits, 5), (std::set<std::uint64_t>{0, 1, 2, 3, 4}));

  // Deleted through another handle, after the copy was read; a copy of the query in the tail.
  auto other = Database::connect(dir / "store");
  ASSERT_TRUE(other);
  auto other_table = other->open_table("rows");
  ASSERT_TRUE(other_table);
  ASSERT_TRUE(other_table->delete_rows("object_key IN (0, 1, 2)"));
  rows[900000] = query;
  ASSERT_TRUE(t->append(make_rows({{0, 900000, 1}}, [&](std::size_t) { return query; })));
  hits = ask(*t);
  ASSERT_EQ(hits.size(), 10u);
  EXPECT_EQ(first_keys(hits, 3), (std::set<std::uint64_t>{3, 4, 900000}));
  for (const std::uint64_t gone : {0u, 1u, 2u}) EXPECT_EQ(std::count(hits.begin(), hits.end(), gone), 0);
  // The index takes in the tail row: the copy grows by it.
  ASSERT_TRUE(t->optimize_indexes());
  EXPECT_EQ(ask(*t), hits);

  // Made again with as many rows as the index covered before, none of them the query.
  ASSERT_TRUE(db->drop_table("rows"));
  rows.clear();
  t = db->create_table("rows", rows_layout());
  ASSERT_TRUE(t);
  fill(*t, 1000000, 21001, query);
  ASSERT_TRUE(t->create_ivf_pq_index("vector", {}));
  hits = ask(*t);
  EXPECT_EQ(hits.size(), 10u);
}

// A column's own short form serves the copy: rows it has no form for are kept as floats, the copy
// keeps growing past the parts it joins, and every answer is the one a table without the form
// gives from its rows on disk. A row the index took in as it grew is found by the query it
// copies, on both.
TEST(VectorStoreNearestTest, AColumnsShortFormAnswersAsTheRowsOnDisk) {
  RowCodec codec;
  codec.bytes = kDim * sizeof(float);
  codec.encode = [](std::span<const float> row, std::span<std::uint8_t> code) {
    if (row[0] < -0.25f) return false;  // about one row in 150
    std::memcpy(code.data(), row.data(), code.size());
    return true;
  };
  codec.decode = [](std::span<const std::uint8_t> code, std::span<float> row) {
    std::memcpy(row.data(), code.data(), code.size());
  };
  set_row_codec("coded", "vector", std::move(codec));
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  auto coded = db->create_table("coded", rows_layout());
  auto plain = db->create_table("plain", rows_layout());
  ASSERT_TRUE(coded && plain);
  Corpus corpus;
  for (int i = 0; i < 40; ++i) corpus.centres.push_back(random_unit(corpus.rng));
  std::uint64_t next_key = 0;
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 16; ++i) queries.push_back(corpus.next());
  std::map<std::size_t, std::uint64_t> near_keys;  // by query
  // `near` adds a row next to that query that has no short form.
  const auto append = [&](std::size_t count, std::optional<std::size_t> near = std::nullopt) {
    std::vector<std::array<std::uint64_t, 3>> keys;
    std::vector<std::vector<float>> vecs;
    for (std::size_t i = 0; i < count; ++i) {
      keys.push_back({0, next_key++, 1});
      vecs.push_back(corpus.next());
    }
    if (near) {
      near_keys[*near] = next_key;
      keys.push_back({0, next_key++, 1});
      vecs.push_back(queries[*near]);
      vecs.back()[0] = -0.3f;
    }
    const Batch rows = make_rows(keys, [&](std::size_t i) { return vecs[i]; });
    ASSERT_TRUE(coded->append(rows));
    ASSERT_TRUE(plain->append(rows));
  };
  const auto same_answers = [&](const std::string& state) {
    SCOPED_TRACE(state);
    const NearestQuery settings{{}, 20, DistanceType::cosine, 2, {"object_key"}, {}};
    auto a = coded->nearest_many(settings, queries);
    auto b = plain->nearest_many(settings, queries);
    ASSERT_TRUE(a && b);
    for (std::size_t q = 0; q < queries.size(); ++q) {
      EXPECT_EQ((*a)[q].find("object_key", ColumnType::u64)->ints,
                (*b)[q].find("object_key", ColumnType::u64)->ints);
      EXPECT_EQ((*a)[q].find("_distance", ColumnType::f32)->floats,
                (*b)[q].find("_distance", ColumnType::f32)->floats);
      EXPECT_EQ((*a)[q].rows, 20u);
      if (const auto near = near_keys.find(q); near != near_keys.end()) {
        const auto& keys = (*a)[q].find("object_key", ColumnType::u64)->ints;
        EXPECT_EQ(std::count(keys.begin(), keys.end(), near->second), 1) << "query " << q;
      }
    }
  };
  append(21000);
  ASSERT_TRUE(coded->create_ivf_pq_index("vector", {}));
  ASSERT_TRUE(plain->create_ivf_pq_index("vector", {}));
  same_answers("trained");
  for (int step = 0; step < 10; ++step) {
    append(40, step);
    ASSERT_TRUE(coded->optimize_indexes());
    ASSERT_TRUE(plain->optimize_indexes());
    if (step % 3 == 0) same_answers(fmt::format("grown by {} stretches", step + 1));
  }
  ASSERT_TRUE(coded->delete_rows("object_key IN (7, 21003, 21390)"));
  ASSERT_TRUE(plain->delete_rows("object_key IN (7, 21003, 21390)"));
  same_answers("grown by ten stretches, three rows deleted");
}

// The hits' number columns come from the rows' copy in memory: every integer and f32 column the
// same values as a table without a copy reads from its rows on disk, runs of rows with the same
// integers and rows of their own alike; a projection with a text column is read from the table
// as before; rows deleted through a connection that spells the folder otherwise leave the hits
// and give their places to the next.
TEST(VectorStoreNearestTest, HitsColumnsFromTheCopyAsFromTheTable) {
  RowCodec codec;
  codec.bytes = kDim * sizeof(float);
  codec.encode = [](std::span<const float> row, std::span<std::uint8_t> code) {
    std::memcpy(code.data(), row.data(), code.size());
    return true;
  };
  codec.decode = [](std::span<const std::uint8_t> code, std::span<float> row) {
    std::memcpy(row.data(), code.data(), code.size());
  };
  set_row_codec("kept", "vector", std::move(codec));
  const Layout layout{{{"drive_index", ColumnType::u8},
                       {"object_key", ColumnType::u64},
                       {"name", ColumnType::text},
                       {"x", ColumnType::f32},
                       {"version", ColumnType::u16},
                       {"live", ColumnType::boolean},
                       {"vector", ColumnType::vector_f32, kDim, true},
                       {"y", ColumnType::f32}}};
  base::testing::TempDir dir;
  auto db = Database::connect(dir / "store");
  ASSERT_TRUE(db);
  auto kept = db->create_table("kept", layout);
  auto plain = db->create_table("plain", layout);
  ASSERT_TRUE(kept && plain);
  Corpus corpus;
  for (int i = 0; i < 40; ++i) corpus.centres.push_back(random_unit(corpus.rng));
  std::uniform_real_distribution<float> coord(-1e6f, 1e6f);
  Batch b;
  for (const ColumnDef& c : layout.columns) b.columns.push_back({c, {}, {}});
  constexpr std::size_t kRows = 21000;
  for (std::size_t i = 0; i < kRows; ++i) {
    // Files of 1 to 37 rows share their integers; every tenth row's version is its own.
    const std::uint64_t file = i / (1 + i % 37);
    b.columns[0].ints.push_back(file % 3);
    b.columns[1].ints.push_back(i < 3 ? ~std::uint64_t{0} - i : file * 1000003);
    b.columns[2].texts.push_back(fmt::format("f{}", file));
    b.columns[3].floats.push_back(i % 5 == 0 ? -0.0f : coord(corpus.rng));
    b.columns[4].ints.push_back(i % 10 == 0 ? i % 65536 : file % 65536);
    b.columns[5].ints.push_back(file % 2);
    const std::vector<float> v = corpus.next();
    b.columns[6].floats.insert(b.columns[6].floats.end(), v.begin(), v.end());
    b.columns[7].floats.push_back(static_cast<float>(i) / 7.0f);
  }
  b.rows = kRows;
  ASSERT_TRUE(kept->append(b));
  ASSERT_TRUE(plain->append(b));
  ASSERT_TRUE(kept->create_ivf_pq_index("vector", {}));
  ASSERT_TRUE(plain->create_ivf_pq_index("vector", {}));
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 70; ++i) queries.push_back(corpus.next());
  // Stored rows among the queries, so that the deleted ones are certainly hits.
  for (const std::size_t row : {0u, 1u, 2u, 500u}) {
    const auto& all = b.columns[6].floats;
    queries.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(row * kDim),
                         all.begin() + static_cast<std::ptrdiff_t>((row + 1) * kDim));
  }
  // Both tables' answers, the keys of every hit in `keys`.
  const auto same_answers = [&](const std::vector<std::string>& projection, const std::string& state,
                                std::vector<std::uint64_t>& keys) {
    SCOPED_TRACE(state);
    keys.clear();
    const NearestQuery settings{{}, 12, DistanceType::cosine, 2, projection, {}};
    auto a = kept->nearest_many(settings, queries);
    auto c = plain->nearest_many(settings, queries);
    ASSERT_TRUE(a && c);
    for (std::size_t q = 0; q < queries.size(); ++q) {
      ASSERT_EQ((*a)[q].rows, 12u);
      ASSERT_EQ((*a)[q].columns.size(), (*c)[q].columns.size());
      for (std::size_t col = 0; col < (*a)[q].columns.size(); ++col) {
        const Column& x = (*a)[q].columns[col];
        const Column& y = (*c)[q].columns[col];
        EXPECT_EQ(x.column_def, y.column_def);
        EXPECT_EQ(x.ints, y.ints) << x.column_def.name << ", query " << q;
        EXPECT_EQ(x.texts, y.texts) << x.column_def.name << ", query " << q;
        ASSERT_EQ(x.floats.size(), y.floats.size());
        for (std::size_t r = 0; r < x.floats.size(); ++r)
          EXPECT_EQ(std::bit_cast<std::uint32_t>(x.floats[r]), std::bit_cast<std::uint32_t>(y.floats[r]))
              << x.column_def.name << ", query " << q << ", row " << r;
      }
      const auto& k = (*a)[q].find("object_key", ColumnType::u64)->ints;
      keys.insert(keys.end(), k.begin(), k.end());
    }
  };
  const std::vector<std::string> numbers = {"y", "object_key", "live", "x", "version", "drive_index"};
  const auto count = [](const std::vector<std::uint64_t>& keys, std::uint64_t key) {
    return std::count(keys.begin(), keys.end(), key);
  };
  std::vector<std::uint64_t> keys;
  ASSERT_NO_FATAL_FAILURE(same_answers(numbers, "numbers", keys));
  EXPECT_GT(count(keys, ~std::uint64_t{0}), 0);
  ASSERT_NO_FATAL_FAILURE(same_answers({"name", "object_key"}, "with a text column", keys));

  auto other = Database::connect(dir / "." / "store");
  ASSERT_TRUE(other);
  for (const char* name : {"kept", "plain"}) {
    auto t = other->open_table(name);
    ASSERT_TRUE(t);
    ASSERT_TRUE(
        t->delete_rows(fmt::format("object_key IN ({}, {}, 0)", ~std::uint64_t{0}, ~std::uint64_t{0} - 2)));
  }
  ASSERT_NO_FATAL_FAILURE(same_answers(numbers, "three rows deleted", keys));
  for (const std::uint64_t gone : {~std::uint64_t{0}, ~std::uint64_t{0} - 2, std::uint64_t{0}})
    EXPECT_EQ(count(keys, gone), 0) << gone;
  EXPECT_GT(count(keys, ~std::uint64_t{0} - 1), 0);
}

}  // namespace
}  // namespace vandrelle::vstore
