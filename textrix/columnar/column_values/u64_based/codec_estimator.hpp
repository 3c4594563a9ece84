// `CodecEstimator`: one object per candidate codec of a u64 column, fed every value once in row
// order; the codec choice asks each for its size and lets the smallest one write itself.
//
// Values block layout: [codec code: 1 byte][ColumnStats][codec body]. The code byte is written
// by the caller of `serialize`, the statistics and body by the estimator.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "textrix/columnar/column_values/u64_based/column_stats.hpp"
#include "textrix/columnar/column_values/value_iter.hpp"
#include "textrix/common/io_error.hpp"

namespace textrix::columnar {

enum class CodecType : std::uint8_t {
  Bitpacked = 0,
  Linear = 1,
  BlockwiseLinear = 2,
};

// The codec of a code byte, or nothing for any other byte.
std::optional<CodecType> codec_type_from_code(std::uint8_t code);

class CodecEstimator {
 public:
  virtual ~CodecEstimator() = default;

  // Observe the next value (row order).
  virtual void collect(std::uint64_t value) = 0;
  // Close the observation: after the last `collect`, before `estimate`.
  virtual void finalize() = 0;
  // Bytes of [statistics][body] this codec would write; nothing when it cannot store the column.
  virtual std::optional<std::uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Appends [statistics][body]. `values` yields the same values again, in row order; only called
  // after a present estimate. Cannot fail: the output is memory. Only appends to `out` and keeps
  // no position in it, so the caller may empty it while `values` is being read (byte_spill.hpp).
  virtual void serialize(const ColumnStats& stats, ValueIter<std::uint64_t>& values,
                         std::vector<std::uint8_t>& out) const = 0;
};

// A fresh estimator for `codec`.
std::unique_ptr<CodecEstimator> make_codec_estimator(CodecType codec);

}  // namespace textrix::columnar
