// The partitioned, four-bit coded index on its own: what it proposes against brute force for
// both metrics and the sizes whose code blocks end part-full, that it proposes the best by
// estimate at any ask, filters and removals, and its file.
#include "core/vstore/ivf_index.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/vstore/blas_on_demand.hpp"

namespace vandrelle::vstore {
namespace {

// Rows around `centres` random centres, as descriptors cluster; unit length for inner product.
std::vector<float> clustered(std::size_t rows, std::uint32_t dim, std::size_t centres, bool unit,
                             std::mt19937_64& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> c(centres * dim);
  for (float& x : c) x = n(rng);
  std::uniform_int_distribution<std::size_t> pick(0, centres - 1);
  std::vector<float> out(rows * dim);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* from = &c[pick(rng) * dim];
    float* x = &out[r * dim];
    double len = 0;
    for (std::uint32_t i = 0; i < dim; ++i) {
      x[i] = from[i] + 0.35f * n(rng);
      len += double(x[i]) * x[i];
    }
    if (unit)
      for (std::uint32_t i = 0; i < dim; ++i) x[i] = static_cast<float>(x[i] / std::sqrt(len));
  }
  return out;
}

// The row nearest to `q` by the metric's own measure.
std::size_t nearest_row(IvfMetric metric, const float* q, const std::vector<float>& rows, std::uint32_t dim) {
  std::size_t best = 0;
  double best_score = INFINITY;
  for (std::size_t r = 0; r < rows.size() / dim; ++r) {
    double s = 0;
    for (std::uint32_t i = 0; i < dim; ++i) {
      const double a = q[i], b = rows[r * dim + i];
      s += metric == IvfMetric::inner_product ? -a * b : (a - b) * (a - b);
    }
    if (s < best_score) best_score = s, best = r;
  }
  return best;
}

std::uint64_t id_of(std::size_t row) { return row * 3 + 7; }

// One index to train: its metric, values a row, partitions and rows.
struct IndexCase {
  IvfMetric metric;
  std::uint32_t dim, lists;
  std::size_t rows;
};

// Each query is a stored row moved a little: its own row must be among the 16 proposed from the
// partitions probed, for both metrics, at dimensions whose sub-quantizers fill the wide byte
// shuffles evenly or not (8: four, 24: twelve) and with lists whose last block of 32 rows is
// part-full (a stale code past a list's end would be proposed as a row that is not there).
// The BLAS is opened at the first training, not at start: the optimised one that the packages install
// must still be told from the reference one (else training falls back to the slow loops), and its
// product must get its arguments as they were given.
TEST(IvfIndexTest, TheOptimisedBlasIsFoundAndMultipliesThroughTheLoader) {
  ASSERT_TRUE(optimised_blas());
  const BlasSgemm sgemm = optimised_sgemm();
  ASSERT_NE(sgemm, nullptr);
  // Column-major: A is 2x3, B is 3x2, C = A B is 2x2.
  const float a[6] = {1, 4, 2, 5, 3, 6};     // rows (1 2 3), (4 5 6)
  const float b[6] = {7, 9, 11, 8, 10, 12};  // rows (7 8), (9 10), (11 12)
  float c[4] = {};
  const int m = 2, n = 2, k = 3;
  const float one = 1, zero = 0;
  sgemm("N", "N", &m, &n, &k, &one, a, &m, b, &k, &zero, c, &m);
  EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{58, 139, 64, 154}));
}

TEST(IvfIndexTest, ProposesEachQuerysNearestRowForBothMetrics) {
  for (const IndexCase c :
       {IndexCase{IvfMetric::inner_product, 128, 16, 3001}, IndexCase{IvfMetric::l2, 128, 16, 3001},
        IndexCase{IvfMetric::inner_product, 24, 5, 1037}, IndexCase{IvfMetric::l2, 8, 3, 651}}) {
    SCOPED_TRACE(testing::Message() << "metric " << int(c.metric) << ", " << c.dim << " values");
    std::mt19937_64 rng(c.dim * 31 + c.rows);
    const bool unit = c.metric == IvfMetric::inner_product;
    const std::vector<float> rows = clustered(c.rows, c.dim, 40, unit, rng);
    std::vector<std::uint64_t> ids;
    for (std::size_t r = 0; r < c.rows; ++r) ids.push_back(id_of(r));
    auto index = IvfIndex::train(c.metric, c.dim, rows, {c.lists, 20, 256});
    ASSERT_TRUE(index) << index.error().message;
    index->add(rows, ids);
    ASSERT_EQ(index->size(), c.rows);

    std::normal_distribution<float> n(0.0f, 0.05f);
    std::vector<float> queries;
    std::vector<std::uint64_t> want;
    for (std::size_t q = 0; q < 60; ++q) {
      const std::size_t r = q * 37 % c.rows;
      for (std::uint32_t i = 0; i < c.dim; ++i) queries.push_back(rows[r * c.dim + i] + n(rng));
      want.push_back(id_of(nearest_row(c.metric, &queries[q * c.dim], rows, c.dim)));
    }
    std::vector<std::vector<std::uint64_t>> got, again;
    index->search(queries, {c.lists, 16}, got);
    ASSERT_EQ(got.size(), want.size());
    std::size_t found = 0;
    for (std::size_t q = 0; q < want.size(); ++q) {
      EXPECT_EQ(got[q].size(), 16u);
      EXPECT_EQ(std::set(got[q].begin(), got[q].end()).size(), got[q].size()) << "an id proposed twice";
      for (const std::uint64_t id : got[q]) EXPECT_TRUE(id % 3 == 1 && (id - 7) / 3 < c.rows) << id;
      found += std::find(got[q].begin(), got[q].end(), want[q]) != got[q].end();
    }
    EXPECT_GE(found, 57u) << "of 60";
    index->search(queries, {c.lists, 16}, again);
    EXPECT_EQ(again, got) << "the same queries give the same ids";

    // Asked for more than it holds, with every partition probed: every row, once.
    std::vector<std::vector<std::uint64_t>> all;
    index->search(std::span(queries).first(c.dim), {c.lists, c.rows + 10}, all);
    std::sort(all[0].begin(), all[0].end());
    EXPECT_EQ(all[0], ids);
  }
}

// Every row goes to the partition its own vector probes first: queried with one partition probed
// and an ask as large as the table, a row is proposed. Rows are assigned in blocks spread over the
// threads, so the tables end part-way through a block and span several; a row put in another
// partition than its nearest (a block read at the wrong offset, products of the wrong pairs) is
// missed. A few rows all but equidistant from two centres may go either way.
TEST(IvfIndexTest, EachRowIsFoundInTheOnePartitionItsOwnVectorProbes) {
  for (const IndexCase c :
       {IndexCase{IvfMetric::inner_product, 128, 24, 1500}, IndexCase{IvfMetric::l2, 128, 24, 1500},
        IndexCase{IvfMetric::inner_product, 24, 7, 700}, IndexCase{IvfMetric::l2, 8, 5, 651}}) {
    SCOPED_TRACE(testing::Message() << "metric " << int(c.metric) << ", " << c.dim << " values, " << c.rows
                                    << " rows");
    std::mt19937_64 rng(c.dim * 17 + c.rows);
    const std::vector<float> rows = clustered(c.rows, c.dim, 30, c.metric == IvfMetric::inner_product, rng);
    std::vector<std::uint64_t> ids;
    for (std::size_t r = 0; r < c.rows; ++r) ids.push_back(id_of(r));
    auto index = IvfIndex::train(c.metric, c.dim, rows, {c.lists, 20, 256});
    ASSERT_TRUE(index) << index.error().message;
    // Added in two parts, the second not starting on a block's edge.
    const std::size_t split = c.rows / 3 + 1;
    index->add(std::span(rows).first(split * c.dim), std::span(ids).first(split));
    index->add(std::span(rows).subspan(split * c.dim), std::span(ids).subspan(split));
    std::vector<std::vector<std::uint64_t>> got;
    index->search(rows, {1, c.rows}, got);
    ASSERT_EQ(got.size(), c.rows);
    std::size_t found = 0;
    std::set<std::size_t> sizes;
    for (std::size_t r = 0; r < c.rows; ++r) {
      found += std::find(got[r].begin(), got[r].end(), ids[r]) != got[r].end();
      sizes.insert(got[r].size());
    }
    EXPECT_GE(found, c.rows - c.rows / 200) << "of " << c.rows;
    EXPECT_GT(sizes.size(), 1u) << "the rows should fill several partitions";
  }
}

// The proposals are the best by estimate, whatever the ask: a smaller ask's ids are among a larger
// one's. Asks that fill and cut the held candidates several times over, and partitions skipped or
// stopped early on the bar, would drop or keep the wrong rows if the bar were not the worst of
// the best held (128 values take the scan that holds the table in registers, 24 the block scan);
// and a query of a batch gets what it gets alone.
TEST(IvfIndexTest, ASmallerAsksProposalsAreAmongALargerOnes) {
  struct Case {
    IvfMetric metric;
    std::uint32_t dim, lists, probes;
  };
  for (const Case c : {Case{IvfMetric::inner_product, 128, 12, 5}, Case{IvfMetric::l2, 128, 12, 12},
                       Case{IvfMetric::inner_product, 24, 6, 3}}) {
    SCOPED_TRACE(testing::Message() << "metric " << int(c.metric) << ", " << c.dim << " values");
    std::mt19937_64 rng(c.dim + c.probes);
    const std::vector<float> rows = clustered(4000, c.dim, 30, c.metric == IvfMetric::inner_product, rng);
    std::vector<std::uint64_t> ids;
    for (std::size_t r = 0; r < 4000; ++r) ids.push_back(id_of(r));
    auto index = IvfIndex::train(c.metric, c.dim, rows, {c.lists, 20, 256});
    ASSERT_TRUE(index);
    index->add(rows, ids);
    // More queries than the search takes in one group, some of them alike.
    std::vector<float> queries(rows.begin() + 100 * c.dim, rows.begin() + 400 * c.dim);
    std::copy(rows.begin(), rows.begin() + 20 * c.dim, queries.begin() + 150 * c.dim);
    std::vector<std::vector<std::uint64_t>> wider;
    for (const std::size_t ask : {1500u, 600u, 257u, 100u, 33u, 7u, 1u}) {
      SCOPED_TRACE(testing::Message() << "ask " << ask);
      std::vector<std::vector<std::uint64_t>> got, alone;
      index->search(queries, {c.probes, ask}, got);
      for (std::size_t q = 0; q < got.size(); ++q) {
        // A query asked in a batch shares partition scans with the others; its answer is its own.
        if (q % 37 == 0) {
          index->search(std::span<const float>(queries).subspan(q * c.dim, c.dim), {c.probes, ask}, alone);
          std::sort(alone[0].begin(), alone[0].end());
          std::vector<std::uint64_t> mine = got[q];
          std::sort(mine.begin(), mine.end());
          EXPECT_EQ(mine, alone[0]) << "query " << q << " alone";
        }
        // The largest ask may take every row of the probed partitions.
        if (!wider.empty()) {
          EXPECT_EQ(got[q].size(), std::min(ask, wider[q].size()));
        }
        std::sort(got[q].begin(), got[q].end());
        EXPECT_EQ(std::adjacent_find(got[q].begin(), got[q].end()), got[q].end()) << "an id proposed twice";
        if (!wider.empty()) {
          EXPECT_TRUE(std::includes(wider[q].begin(), wider[q].end(), got[q].begin(), got[q].end()))
              << "query " << q;
        }
      }
      wider = std::move(got);
    }
  }
}

// A filter keeps other ids out however near they are, removed rows are never proposed again, and
// the file gives back an index that answers the same; a file cut short, of another version or
// with bytes past its end does not load.
TEST(IvfIndexTest, FilterRemovalAndFile) {
  constexpr std::uint32_t kDim = 32;
  std::mt19937_64 rng(7);
  const std::vector<float> rows = clustered(2000, kDim, 20, true, rng);
  std::vector<std::uint64_t> ids(2000);
  for (std::size_t r = 0; r < ids.size(); ++r) ids[r] = id_of(r);
  auto index = IvfIndex::train(IvfMetric::inner_product, kDim, rows, {8, 20, 256});
  ASSERT_TRUE(index);
  index->add(rows, ids);
  const std::span<const float> queries(rows.data(), 20 * kDim);

  std::vector<std::uint8_t> allowed(id_of(2000) / 8 + 1, 0);
  std::size_t allowed_count = 0;
  for (std::size_t r = 0; r < 2000; r += 5) {
    allowed[id_of(r) / 8] |= static_cast<std::uint8_t>(1u << (id_of(r) % 8));
    ++allowed_count;
  }
  std::vector<std::vector<std::uint64_t>> got;
  index->search(queries, {8, 50, true, allowed}, got);
  for (const auto& c : got) {
    EXPECT_EQ(c.size(), 50u);
    for (const std::uint64_t id : c) EXPECT_EQ((id - 7) / 3 % 5, 0u) << id;
  }
  index->search(queries.first(kDim), {8, 5000, true, allowed}, got);
  EXPECT_EQ(got[0].size(), allowed_count);

  EXPECT_EQ(index->remove_if([](std::uint64_t id) { return (id - 7) / 3 % 2 == 0; }), 1000u);
  EXPECT_EQ(index->size(), 1000u);
  index->search(queries, {8, 40}, got);
  for (const auto& c : got)
    for (const std::uint64_t id : c) EXPECT_EQ((id - 7) / 3 % 2, 1u) << "removed id " << id << " proposed";
  std::size_t held = 0;
  index->for_each_id([&](std::uint64_t id) { held += (id - 7) / 3 % 2; });
  EXPECT_EQ(held, 1000u);

  base::testing::TempDir dir;
  const auto file = dir / "index";
  ASSERT_TRUE(index->save(file));
  auto loaded = IvfIndex::load(file);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->size(), 1000u);
  EXPECT_EQ(loaded->lists(), 8u);
  std::vector<std::vector<std::uint64_t>> from_file;
  loaded->search(queries, {8, 40}, from_file);
  EXPECT_EQ(from_file, got);

  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto refused = [&](std::string changed) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
    return !IvfIndex::load(file).has_value();
  };
  EXPECT_TRUE(refused(bytes.substr(0, bytes.size() - 1))) << "cut short";
  EXPECT_TRUE(refused(bytes + '\0')) << "a byte past the end";
  std::string other_version = bytes;
  other_version[8] = 9;
  EXPECT_TRUE(refused(other_version));
  EXPECT_TRUE(refused("")) << "empty";
  EXPECT_FALSE(refused(bytes));
  EXPECT_FALSE(IvfIndex::load(dir / "missing").has_value());

  EXPECT_FALSE(IvfIndex::train(IvfMetric::l2, 12, rows, {8, 20, 256}).has_value()) << "12 values";
  EXPECT_FALSE(IvfIndex::train(IvfMetric::l2, kDim, queries.first(4 * kDim), {8, 20, 256}).has_value())
      << "fewer rows than partitions";
}

}  // namespace
}  // namespace vandrelle::vstore
