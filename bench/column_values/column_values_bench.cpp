// Encoded size and decode throughput of the column value codecs on columns shaped like the
// ones the content index stores (file sizes, modification times, inodes), next to zstd over the
// raw little-endian values. One figure per line:
//   <column> <codec> <metric> <value>
// Usage: column_values_bench [rows]   (default 1,000,000 rows per column; fixed seed)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "textrix/columnar/column_values/open_column_values.hpp"
#include "textrix/columnar/column_values/u64_based/serialize_u64.hpp"
#include "textrix/columnar/column_values/value_iter.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace {

using textrix::OwnedBytes;
using namespace textrix::columnar;

// The standard fixes mt19937_64's sequence, so a seed gives the same modification times and inodes
// everywhere. The log-normal draw is left to the library, so file sizes may differ between
// standard libraries.
constexpr std::uint64_t kSeed = 0xC0DEC5;

// Sizes in walk order: log-normal around a few tens of KB, many tiny files, a long tail.
std::vector<std::uint64_t> file_sizes(std::size_t n, std::mt19937_64& rng) {
  // The parameters describe the logarithm of the size, so the median is e^9, about 8,100 bytes.
  std::lognormal_distribution<double> dist(9.0, 2.5);
  std::vector<std::uint64_t> v(n);
  // The distribution has no upper bound, and converting a double too large for 64 bits is
  // undefined, so the cap comes before the cast. Fractions are cut off, so draws below 1 become
  // empty files.
  for (auto& x : v) x = static_cast<std::uint64_t>(std::min(dist(rng), 1e12));
  return v;
}

// Nanosecond modification times in walk order: the files of a folder were written around the
// same time, folders spread over six years.
std::vector<std::uint64_t> modification_times(std::size_t n, std::mt19937_64& rng) {
  const std::uint64_t start = 1'577'836'800ull * 1'000'000'000ull;  // 2020-01-01
  const std::uint64_t span = 6ull * 365 * 86'400 * 1'000'000'000ull;
  std::vector<std::uint64_t> v(n);
  std::uint64_t base = start;
  for (std::size_t i = 0; i < n; ++i) {
    // Each run of 40 rows stands for one folder: row 0 sets the first base, row 40 the next. Every
    // value then lies less than a day above its base, so neighbours are close while bases jump
    // widely.
    if (i % 40 == 0) base = start + rng() % span;
    v[i] = base + rng() % (86'400ull * 1'000'000'000ull);
  }
  return v;
}

// Inodes in walk order: mostly ascending runs inside a folder, jumps between folders.
std::vector<std::uint64_t> inodes(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::uint64_t> v(n);
  std::uint64_t next = 2'000'000;
  for (std::size_t i = 0; i < n; ++i) {
    // The draw at row 0 replaces the starting value. Steps of 1 to 3 make a run of 40 strictly
    // ascending and at most 120 wide, but runs of different folders may overlap, so values can
    // repeat.
    if (i % 40 == 0) next = 2'000'000 + rng() % 50'000'000;
    next += 1 + rng() % 3;
    v[i] = next;
  }
  return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `body` (which processes `per_call` values) until 0.3 s have passed; values per second.
template <class F>
double throughput(std::size_t per_call, F&& body) {
  // The body runs at least once and the loop ends only after 0.3 s, so the division never sees a
  // zero time. For example, 150 calls over 1,000,000 values in 0.3 s give 5e8 values per second.
  std::size_t calls = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    body();
    ++calls;
    elapsed = seconds_since(t0);
  } while (elapsed < 0.3);
  return static_cast<double>(per_call) * static_cast<double>(calls) / elapsed;
}

// Each timed loop stores its result here. A volatile write can't be dropped, so the compiler has
// to keep the reads that produced it.
volatile std::uint64_t g_sink;

void print(const std::string& column, const char* codec, const char* metric, double value) {
  std::printf("%s %s %s %.4g\n", column.c_str(), codec, metric, value);
}

// Encodes the column once under a timer, then opens the encoded block and times three ways of
// reading it: row by row, by range and by a list of rows. An encode that fails prints no figures
// for this codec.
void measure_codec(const std::string& column, const char* codec_name, std::span<const CodecType> candidates,
                   const std::vector<std::uint64_t>& values) {
  std::vector<std::uint8_t> block;
  const auto t0 = std::chrono::steady_clock::now();
  auto written = serialize_u64_with_codecs(SpanValues<std::uint64_t>(values), candidates, block);
  // With several candidates this time includes choosing among them, not just writing with the
  // chosen one.
  const double encode_s = seconds_since(t0);
  if (!written) return;
  // Indexed by the numeric value of the codec, so the order must follow the enumerators of
  // CodecType.
  static const char* names[] = {"bitpacked", "linear", "blockwise_linear"};
  if (candidates.size() > 1) {
    std::printf("%s %s chosen %s\n", column.c_str(), codec_name, names[static_cast<int>(*written)]);
  }
  const std::size_t n = values.size();
  print(column, codec_name, "bytes_per_value", static_cast<double>(block.size()) / n);
  print(column, codec_name, "encode_values_per_s", n / encode_s);
  // The block is moved away here, so its size has to be read before this line. The opened result
  // holds the column that the reference below points into and must outlive the timed loops.
  auto opened = open_column_values<std::uint64_t>(OwnedBytes(std::move(block)));
  if (!opened) return;
  const ColumnValues<std::uint64_t>& col = **opened;
  const auto rows = static_cast<std::uint32_t>(n);

  print(column, codec_name, "row_values_per_s", throughput(n, [&] {
          std::uint64_t sum = 0;
          for (std::uint32_t r = 0; r < rows; ++r) sum += col.get_val(r);
          g_sink = sum;
        }));
  std::vector<std::uint64_t> chunk(1024);
  print(column, codec_name, "range_values_per_s", throughput(n, [&] {
          std::uint64_t sum = 0;
          // The bound admits only full chunks, so no read runs past the last row: with 1,000,000
          // rows the last chunk starts at row 998,400.
          for (std::uint32_t r = 0; r + chunk.size() <= rows; r += chunk.size()) {
            col.get_range(r, chunk);
            sum += chunk[0];
          }
          g_sink = sum;
        }));
  std::vector<std::uint32_t> indexes(1024);
  print(column, codec_name, "batch_values_per_s", throughput(n, [&] {
          std::uint64_t sum = 0;
          for (std::uint32_t r = 0; r + indexes.size() <= rows; r += indexes.size()) {
            // The list names the same consecutive rows as the range read above, so the two figures
            // differ by the cost of going through row numbers. Filling the list is part of the
            // timed work.
            for (std::uint32_t i = 0; i < indexes.size(); ++i) indexes[i] = r + i;
            col.get_vals(indexes, chunk);
            sum += chunk[0];
          }
          g_sink = sum;
        }));
}

void measure_zstd(const std::string& column, const std::vector<std::uint64_t>& values, int level) {
  const std::size_t raw_len = values.size() * sizeof(std::uint64_t);
  // Room for the worst case, so incompressible input can't make the compression fail for lack of
  // space.
  std::vector<char> compressed(ZSTD_compressBound(raw_len));
  const std::size_t len = ZSTD_compress(compressed.data(), compressed.size(), values.data(), raw_len, level);
  if (ZSTD_isError(len)) return;
  const std::string name = "zstd" + std::to_string(level);
  print(column, name.c_str(), "bytes_per_value", static_cast<double>(len) / values.size());
  std::vector<std::uint64_t> back(values.size());
  print(column, name.c_str(), "decompress_values_per_s", throughput(values.size(), [&] {
          // The whole column is decompressed on every call, since a single zstd frame gives no
          // access to one row. The figure is comparable with a full pass over a codec, not with a
          // single lookup.
          ZSTD_decompress(back.data(), raw_len, compressed.data(), len);
          g_sink = back[back.size() / 2];
        }));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  std::mt19937_64 rng(kSeed);
  std::printf("rows %zu\nseed %llu\n", n, static_cast<unsigned long long>(kSeed));
  // A braced list is evaluated from left to right and all columns draw from one generator, so
  // inserting or reordering columns changes the data of those after it. The sorted column is a
  // fresh draw, not the inode column sorted.
  const std::pair<std::string, std::vector<std::uint64_t>> columns[] = {
      {"file_size", file_sizes(n, rng)},
      {"modified_time", modification_times(n, rng)},
      {"inode", inodes(n, rng)},
      {"sorted_inode",
       [&] {
         auto v = inodes(n, rng);
         std::sort(v.begin(), v.end());
         return v;
       }()},
  };
  const CodecType bitpacked[] = {CodecType::Bitpacked};
  const CodecType linear[] = {CodecType::Linear};
  const CodecType blockwise[] = {CodecType::BlockwiseLinear};
  for (const auto& [name, values] : columns) {
    // The first pass offers the whole candidate list and the next three force one codec each, so
    // the choice can be judged against every alternative on the same values.
    measure_codec(name, "choice", kValueColumnCodecs, values);
    measure_codec(name, "bitpacked", bitpacked, values);
    measure_codec(name, "linear", linear, values);
    measure_codec(name, "blockwise_linear", blockwise, values);
    measure_zstd(name, values, 3);
  }
  return 0;
}
