// The rows' bytes that choose a query's candidates: against exact cosine for rows with and
// without negative values and sizes that leave words and groups part-full, rows with no
// direction, and the lists a query probes.
#include "core/vstore/byte_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace vandrelle::vstore {
namespace {

std::uint64_t id_of(std::size_t row) { return 1000 + row * 7; }

double cosine(const float* a, const float* b, std::size_t dim) {
  double s = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    s += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return s / std::sqrt(na * nb);
}

// The ids of the `n` rows of largest cosine with `q`.
std::vector<std::uint64_t> exact_best(const float* q, const std::vector<float>& rows, std::size_t dim,
                                      std::size_t n) {
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t r = 0; r < rows.size() / dim; ++r) scored.emplace_back(-cosine(q, &rows[r * dim], dim), r);
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end());
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(id_of(scored[i].second));
  return ids;
}

struct RowsCase {
  std::size_t dim, rows;
  bool with_negative;  // every other row has negative values (both codings share groups)
};

// Each query is a stored row moved a little: its own row (the nearest by far) must be among its
// eight candidates, the candidates are the exact eight best nearly always, and they are rows
// that were added, each once. Dimensions that fill the four-byte words or not, and row counts
// that leave the last group of 16 part-full (a padding place proposed would be a row that is
// not there).
TEST(ByteRowsTest, ChoosesTheRowsOfLargestCosine) {
  if (!ByteRows::available()) GTEST_SKIP() << "no AVX-512 byte products on this processor";
  for (const RowsCase& c : {RowsCase{128, 3001, false}, RowsCase{128, 2000, true}, RowsCase{13, 517, false},
                            RowsCase{30, 1003, true}}) {
    SCOPED_TRACE(testing::Message() << "dim " << c.dim << " rows " << c.rows << " negative "
                                    << c.with_negative);
    std::mt19937_64 rng(c.dim * 31 + c.rows);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> rows(c.rows * c.dim);
    for (std::size_t r = 0; r < c.rows; ++r)
      for (std::size_t i = 0; i < c.dim; ++i) {
        const float x = n(rng);
        rows[r * c.dim + i] = c.with_negative && r % 2 == 1 ? x : std::fabs(x) * 3.0f;
      }
    ByteRows bytes(c.dim);
    for (std::size_t r = 0; r < c.rows; ++r) bytes.add(&rows[r * c.dim], id_of(r));
    const std::size_t queries = 40;
    std::vector<float> q(queries * c.dim);
    std::vector<std::size_t> own(queries);
    for (std::size_t v = 0; v < queries; ++v) {
      own[v] = (v * 97) % c.rows;
      for (std::size_t i = 0; i < c.dim; ++i) q[v * c.dim + i] = rows[own[v] * c.dim + i] + 0.05f * n(rng);
    }
    std::vector<std::vector<std::uint64_t>> got;
    bytes.nearest(q, 8, got);
    ASSERT_EQ(got.size(), queries);
    std::set<std::uint64_t> added;
    for (std::size_t r = 0; r < c.rows; ++r) added.insert(id_of(r));
    std::size_t agree = 0;
    for (std::size_t v = 0; v < queries; ++v) {
      ASSERT_EQ(got[v].size(), 8u);
      const std::set<std::uint64_t> chosen(got[v].begin(), got[v].end());
      EXPECT_EQ(chosen.size(), 8u) << "query " << v;
      for (const std::uint64_t id : chosen) EXPECT_TRUE(added.count(id)) << "query " << v << " id " << id;
      EXPECT_TRUE(chosen.count(id_of(own[v]))) << "query " << v;
      for (const std::uint64_t id : exact_best(&q[v * c.dim], rows, c.dim, 8)) agree += chosen.count(id);
    }
    EXPECT_GE(static_cast<double>(agree) / (8.0 * queries), 0.9);
  }
}

// A row of zeros or with a value that is not a number has no cosine: it is proposed only when
// the other rows are too few, and never a place no row was added at. A query with no direction
// still gets its count of rows.
TEST(ByteRowsTest, RowsWithNoDirectionComeLast) {
  if (!ByteRows::available()) GTEST_SKIP() << "no AVX-512 byte products on this processor";
  const std::size_t dim = 16;
  ByteRows bytes(dim);
  std::vector<float> zero(dim, 0.0f), nan_row(dim, 1.0f), good(dim);
  nan_row[3] = std::numeric_limits<float>::quiet_NaN();
  bytes.add(zero.data(), 1);
  bytes.add(nan_row.data(), 2);
  for (std::uint64_t r = 0; r < 5; ++r) {
    for (std::size_t i = 0; i < dim; ++i) good[i] = static_cast<float>((i + r) % 5) - 1.0f;
    bytes.add(good.data(), 10 + r);
  }
  std::vector<float> q(2 * dim, 0.0f);
  for (std::size_t i = 0; i < dim; ++i) q[i] = static_cast<float>(i % 5) - 1.0f;  // the row of id 10
  std::vector<std::vector<std::uint64_t>> got;
  bytes.nearest(q, 5, got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::set<std::uint64_t>(got[0].begin(), got[0].end()),
            (std::set<std::uint64_t>{10, 11, 12, 13, 14}));
  bytes.nearest(q, 16, got);
  EXPECT_EQ(std::set<std::uint64_t>(got[0].begin(), got[0].end()),
            (std::set<std::uint64_t>{1, 2, 10, 11, 12, 13, 14}));
  EXPECT_EQ(got[1].size(), 7u);
}

// With the lists a query probes, its candidates come from those lists alone, the same whichever
// other queries share its batch; lists written from many threads into their room answer as
// lists appended one after another, and so do lists grown from a part of their rows (the part
// ending inside a group of 16, at a group's end, or empty).
TEST(ByteRowsTest, ProbedListsAloneAndTheSameInAnyBatch) {
  if (!ByteRows::available()) GTEST_SKIP() << "no AVX-512 byte products on this processor";
  const std::size_t dim = 32, lists = 9;
  std::mt19937_64 rng(77);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<std::vector<float>> rows(lists);
  std::vector<std::size_t> sizes;
  for (std::size_t l = 0; l < lists; ++l) {
    sizes.push_back(l == 4 ? 0 : 5 + l * 13);  // one empty list
    rows[l].resize(sizes.back() * dim);
    for (float& x : rows[l]) x = n(rng);
  }
  const auto id = [](std::size_t l, std::size_t r) { return std::uint64_t{l} * 1000 + r; };
  ByteRows appended(dim), placed(dim, sizes);
  for (std::size_t l = 0; l < lists; ++l) {
    for (std::size_t r = 0; r < sizes[l]; ++r) {
      appended.add(&rows[l][r * dim], id(l, r));
      placed.put(placed.list_place(l) + r, &rows[l][r * dim], id(l, r));
    }
    appended.end_list();
  }
  ASSERT_EQ(appended.lists(), lists);
  ASSERT_EQ(placed.lists(), lists);
  std::vector<std::size_t> early;
  for (std::size_t l = 0; l < lists; ++l) early.push_back(l == 2 ? 16 : l == 6 ? 0 : sizes[l] / 2);
  ByteRows part(dim, early);
  for (std::size_t l = 0; l < lists; ++l)
    for (std::size_t r = 0; r < early[l]; ++r) part.put(part.list_place(l) + r, &rows[l][r * dim], id(l, r));
  ByteRows grown(part, sizes);
  for (std::size_t l = 0; l < lists; ++l) {
    for (std::size_t r = early[l]; r < sizes[l]; ++r)
      grown.put(grown.list_place(l) + r, &rows[l][r * dim], id(l, r));
    ASSERT_EQ(part.list_ids(l).size(), early[l]);
    ASSERT_EQ(grown.list_ids(l).size(), sizes[l]);
    EXPECT_TRUE(std::equal(part.list_ids(l).begin(), part.list_ids(l).end(), grown.list_ids(l).begin())) << l;
  }
  const std::size_t queries = 20;
  std::vector<float> q(queries * dim);
  for (float& x : q) x = n(rng);
  std::vector<std::vector<std::uint32_t>> probed(queries);
  for (std::size_t v = 0; v < queries; ++v)
    for (std::uint32_t l = 0; l < lists; ++l)
      if ((v + l) % 3 == 0) probed[v].push_back(l);
  std::vector<std::vector<std::uint64_t>> got, again, from_part, alone;
  appended.nearest(q, 6, got, &probed);
  placed.nearest(q, 6, again, &probed);
  grown.nearest(q, 6, from_part, &probed);
  for (std::size_t v = 0; v < queries; ++v) {
    std::sort(got[v].begin(), got[v].end());
    std::sort(again[v].begin(), again[v].end());
    std::sort(from_part[v].begin(), from_part[v].end());
    EXPECT_EQ(got[v], again[v]) << "query " << v;
    EXPECT_EQ(from_part[v], got[v]) << "query " << v;
    EXPECT_EQ(got[v].size(), 6u);
    for (const std::uint64_t i : got[v])
      EXPECT_TRUE(std::count(probed[v].begin(), probed[v].end(), i / 1000)) << "query " << v << " id " << i;
    const std::vector<std::vector<std::uint32_t>> one{probed[v]};
    appended.nearest(std::span<const float>(q).subspan(v * dim, dim), 6, alone, &one);
    std::sort(alone[0].begin(), alone[0].end());
    EXPECT_EQ(alone[0], got[v]) << "query " << v;
  }
}

}  // namespace
}  // namespace vandrelle::vstore
