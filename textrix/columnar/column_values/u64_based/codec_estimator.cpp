/*
 * Translates stored codec bytes into codecs, and codecs into fresh estimators built by each
 * codec's own factory function.
 */
#include "textrix/columnar/column_values/u64_based/codec_estimator.hpp"

#include "textrix/columnar/column_values/u64_based/bitpacked.hpp"
#include "textrix/columnar/column_values/u64_based/blockwise_linear.hpp"
#include "textrix/columnar/column_values/u64_based/linear.hpp"

namespace textrix::columnar {

std::optional<CodecType> codec_type_from_code(std::uint8_t code) {
  switch (code) {
    // These numbers must equal the enumerator values, because serialize_u64_with_codecs casts the
    // enumerator to get the code byte; changing one side alone would make stored blocks open as
    // the wrong codec.
    case 0:
      return CodecType::Bitpacked;
    case 1:
      return CodecType::Linear;
    case 2:
      return CodecType::BlockwiseLinear;
    default:
      return std::nullopt;
  }
}

std::unique_ptr<CodecEstimator> make_codec_estimator(CodecType codec) {
  switch (codec) {
    case CodecType::Bitpacked:
      return make_bitpacked_estimator();
    case CodecType::Linear:
      return make_linear_estimator();
    case CodecType::BlockwiseLinear:
      return make_blockwise_linear_estimator();
  }
  return make_bitpacked_estimator();  // unreachable: every enumerator is handled above
}

}  // namespace textrix::columnar
