/*
 * Chooses the smallest encoding for a u64 column and writes it in two passes over the values. The
 * first pass feeds the statistics collector and all candidate estimators together, so nothing is
 * encoded before the sizes are compared. The second pass lets the winner write itself, and it
 * relies on the values coming back unchanged and in the same order, because line and width were
 * fixed by the first.
 */
#include "textrix/columnar/column_values/u64_based/serialize_u64.hpp"

#include <memory>
#include <string>

#include "textrix/columnar/column_values/messages.hpp"
#include "textrix/columnar/column_values/u64_based/column_stats.hpp"

namespace textrix::columnar {

// For estimates {none, 40, 40, 30} the result is 3; for {40, none, 40} it is 0.
std::optional<std::size_t> pick_cheapest(std::span<const std::optional<std::uint64_t>> estimates) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < estimates.size(); ++i) {
    if (!estimates[i]) continue;
    // Strictly smaller only: on a tie the earlier candidate stays, so the first candidate
    // (Bitpacked, the cheapest to read) wins every tie.
    if (!best || *estimates[i] < *estimates[*best]) best = i;
  }
  return best;
}

std::expected<CodecType, IoError> serialize_u64_with_codecs(const RepeatableValues<std::uint64_t>& values,
                                                            std::span<const CodecType> candidates,
                                                            std::vector<std::uint8_t>& out,
                                                            ByteSpill* spill) {
  std::vector<std::unique_ptr<CodecEstimator>> estimators;
  estimators.reserve(candidates.size());
  for (CodecType codec : candidates) estimators.push_back(make_codec_estimator(codec));
  ColumnStatsCollector collector;
  auto iter = values.fresh_iter();
  while (auto v = iter->next()) {
    collector.collect(*v);
    for (auto& estimator : estimators) estimator->collect(*v);
  }
  // Has to precede the estimates: the linear codec settles its intercept here, and the intercept's
  // VInt length is part of its size.
  for (auto& estimator : estimators) estimator->finalize();
  const ColumnStats stats = collector.finalize();

  std::vector<std::optional<std::uint64_t>> estimates;
  estimates.reserve(candidates.size());
  for (auto& estimator : estimators) estimates.push_back(estimator->estimate(stats));
  const auto best = pick_cheapest(estimates);
  if (!best) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, std::string(messages::kNoApplicableCodec)));
  }
  // Estimators, estimates and candidates share one index, so the winning index also names the
  // codec. The byte is appended after the error return, which keeps a failed call from touching
  // the output.
  out.push_back(static_cast<std::uint8_t>(candidates[*best]));
  auto again = values.fresh_iter();
  // The spilling iterator holds the output as well as the values, so the buffer can be emptied
  // while the codec pulls its next value. This works because serialize appends without remembering
  // positions; afterwards the buffer may hold just the end of the block.
  if (spill != nullptr) {
    SpillingIter<std::uint64_t> spilling(*again, out, *spill);
    estimators[*best]->serialize(stats, spilling, out);
  } else {
    estimators[*best]->serialize(stats, *again, out);
  }
  return candidates[*best];
}

std::expected<CodecType, IoError> serialize_u64_column_values(const RepeatableValues<std::uint64_t>& values,
                                                              std::vector<std::uint8_t>& out) {
  return serialize_u64_with_codecs(values, kValueColumnCodecs, out);
}

std::expected<CodecType, IoError> serialize_monotonic_u64_values(
    const RepeatableValues<std::uint64_t>& values, std::vector<std::uint8_t>& out, ByteSpill* spill) {
  // Below 512 values the linear codec gives no estimate, which leaves Bitpacked as the sole
  // contender.
  return serialize_u64_with_codecs(values, kMonotonicCodecs, out, spill);
}

std::expected<CodecType, IoError> serialize_merged_u64_values(const RepeatableValues<std::uint64_t>& values,
                                                              std::vector<std::uint8_t>& out,
                                                              ByteSpill* spill) {
  return serialize_u64_with_codecs(values, kValueColumnCodecs, out, spill);
}

}  // namespace textrix::columnar
