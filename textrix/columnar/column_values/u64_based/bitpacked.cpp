#include "textrix/columnar/column_values/u64_based/bitpacked.hpp"

#include <algorithm>

#include "textrix/bitpacker/bit_run_reader.hpp"
#include "textrix/bitpacker/bit_run_writer.hpp"

namespace textrix::columnar {
namespace {

class BitpackedEstimator final : public CodecEstimator {
 public:
  void collect(std::uint64_t) override {}
  void finalize() override {}

  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    return column_stats_num_bytes(stats) + packed_len(stats.num_rows, num_bits(stats.amplitude()));
  }

  void serialize(const ColumnStats& stats, ValueIter<std::uint64_t>& values,
                 std::vector<std::uint8_t>& out) const override {
    write_column_stats(stats, out);
    const auto width = static_cast<std::uint8_t>(num_bits(stats.amplitude()));
    const ExactDivider divider(stats.gcd);
    BitPacker packer;
    while (auto v = values.next()) packer.write(divider.divide(*v - stats.min_value), width, out);
    packer.flush(out);
  }
};

}  // namespace

std::unique_ptr<CodecEstimator> make_bitpacked_estimator() { return std::make_unique<BitpackedEstimator>(); }

void bitpacked_row_ids_in_range(std::span<const std::uint8_t> data, const ColumnStats& stats,
                                std::uint32_t width, std::uint64_t low, std::uint64_t high,
                                std::uint32_t start, std::uint32_t end, std::vector<std::uint32_t>& out) {
  out.clear();
  if (low > high || high < stats.min_value) return;
  const std::uint64_t lo = std::max(low, stats.min_value) - stats.min_value;
  const std::uint64_t hi = high - stats.min_value;
  // Only fields k with min + gcd * k inside [low, high] may match: round the lower bound up and
  // the upper bound down. Computed as quotient plus remainder test to stay clear of overflow.
  const std::uint64_t raw_lo = lo / stats.gcd + (lo % stats.gcd != 0 ? 1 : 0);
  const std::uint64_t raw_hi = hi / stats.gcd;
  if (raw_lo > raw_hi) return;
  // Rows past num_rows do not exist; cutting the window keeps the scan inside the stream.
  end = std::min(end, stats.num_rows);
  if (start >= end) return;
  if (data.size() >= packed_len(end, width)) {
    bitunpacker_get_ids_for_value_range(BitUnpacker(width), raw_lo, raw_hi, start, end, data, out);
    return;
  }
  // A stream shorter than its statistics promise: never hand it to the fast scan, which
  // treats a short run as a programming error. Fields past the end read as 0.
  const std::uint64_t mask = bit_mask(width);
  for (std::uint32_t row = start; row < end; ++row) {
    const std::uint64_t field = read_field(data, row, width, mask);
    if (field >= raw_lo && field <= raw_hi) out.push_back(row);
  }
}

}  // namespace textrix::columnar
