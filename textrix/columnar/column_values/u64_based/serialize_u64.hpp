// The codec choice for a u64 column: every candidate estimates its size in one pass over the
// values, the smallest wins (ties keep the earlier candidate), and the winner writes
// [codec code][statistics][body] to the output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "textrix/columnar/column_values/byte_spill.hpp"
#include "textrix/columnar/column_values/u64_based/codec_estimator.hpp"
#include "textrix/columnar/column_values/value_iter.hpp"
#include "textrix/common/io_error.hpp"

namespace textrix::columnar {

// Candidate lists of the writers.
inline constexpr CodecType kValueColumnCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
inline constexpr CodecType kMonotonicCodecs[] = {CodecType::Bitpacked, CodecType::Linear};
inline constexpr CodecType kAllCodecs[] = {CodecType::Bitpacked, CodecType::Linear,
                                           CodecType::BlockwiseLinear};

// Index of the winning candidate: the first with an estimate, replaced only by a later one
// with a strictly smaller estimate; nothing when no candidate has an estimate.
std::optional<std::size_t> pick_cheapest(std::span<const std::optional<std::uint64_t>> estimates);

// Walks `values` twice (estimate, then write) and appends the values block to `out`; gives the
// codec written. With `spill`, `out` is drained into it while the values are written. Error:
// InvalidData "No available applicable codec." when no candidate has an estimate (then nothing
// is appended).
std::expected<CodecType, IoError> serialize_u64_with_codecs(const RepeatableValues<std::uint64_t>& values,
                                                            std::span<const CodecType> candidates,
                                                            std::vector<std::uint8_t>& out,
                                                            ByteSpill* spill = nullptr);

// An ordinary value column: candidates Bitpacked, BlockwiseLinear.
std::expected<CodecType, IoError> serialize_u64_column_values(const RepeatableValues<std::uint64_t>& values,
                                                              std::vector<std::uint8_t>& out);
// The start offsets of a multivalued column index: candidates Bitpacked, Linear.
std::expected<CodecType, IoError> serialize_monotonic_u64_values(
    const RepeatableValues<std::uint64_t>& values, std::vector<std::uint8_t>& out,
    ByteSpill* spill = nullptr);
// The values of a merged column: candidates Bitpacked, BlockwiseLinear.
std::expected<CodecType, IoError> serialize_merged_u64_values(const RepeatableValues<std::uint64_t>& values,
                                                              std::vector<std::uint8_t>& out,
                                                              ByteSpill* spill);

}  // namespace textrix::columnar
