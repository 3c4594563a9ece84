/*
 * Turns a serialized values block into a typed column. The first byte selects the codec, the rest
 * goes to that codec's parser, and the resulting reader is wrapped in a `CodecView` whose mapping
 * is chosen at compile time from the value type. Codec and bit width are thus settled once at
 * open, and row reads never branch on them here. Parse errors are returned to the caller
 * unchanged.
 */
#include "textrix/columnar/column_values/open_column_values.hpp"

#include <memory>
#include <string>

#include "textrix/columnar/column_values/codec_view.hpp"
#include "textrix/columnar/column_values/messages.hpp"
#include "textrix/columnar/column_values/u64_based/bitpacked.hpp"
#include "textrix/columnar/column_values/u64_based/blockwise_linear.hpp"
#include "textrix/columnar/column_values/u64_based/codec_estimator.hpp"
#include "textrix/columnar/column_values/u64_based/column_stats.hpp"
#include "textrix/columnar/column_values/u64_based/linear.hpp"

namespace textrix::columnar {
namespace {

// Left undefined on purpose of the lookup: a type without a specialization fails to compile. Each
// `type` must have T as its `Value`, or the view would not convert to `ColumnValuesPtr<T>`.
template <class Mapping>
struct MappingFor;
template <>
struct MappingFor<std::uint64_t> {
  using type = U64Mapping;
};
template <>
struct MappingFor<std::int64_t> {
  using type = I64Mapping;
};
template <>
struct MappingFor<double> {
  using type = F64Mapping;
};
template <>
struct MappingFor<bool> {
  using type = BoolMapping;
};
template <>
struct MappingFor<DateTime> {
  using type = DateTimeMapping;
};
template <>
struct MappingFor<std::uint32_t> {
  using type = U32Mapping;
};

template <class Mapping, int W>
ColumnValuesPtr<typename Mapping::Value> make_bitpacked(OwnedBytes data, const ColumnStats& stats) {
  return std::make_shared<CodecView<BitpackedReader<W>, Mapping>>(BitpackedReader<W>(std::move(data), stats));
}

// Turns the run-time width into a template argument. The width is not a field read here but
// follows from the statistics, so those must be parsed first. A width of 8 gets its own reader
// type, while 9 has no case and takes the generic one.
template <class Mapping>
ColumnValuesPtr<typename Mapping::Value> open_bitpacked(OwnedBytes data, const ColumnStats& stats) {
  switch (num_bits(stats.amplitude())) {
    case 1:
      return make_bitpacked<Mapping, 1>(std::move(data), stats);
    case 2:
      return make_bitpacked<Mapping, 2>(std::move(data), stats);
    case 3:
      return make_bitpacked<Mapping, 3>(std::move(data), stats);
    case 4:
      return make_bitpacked<Mapping, 4>(std::move(data), stats);
    case 5:
      return make_bitpacked<Mapping, 5>(std::move(data), stats);
    case 6:
      return make_bitpacked<Mapping, 6>(std::move(data), stats);
    case 7:
      return make_bitpacked<Mapping, 7>(std::move(data), stats);
    case 8:
      return make_bitpacked<Mapping, 8>(std::move(data), stats);
    case 16:
      return make_bitpacked<Mapping, 16>(std::move(data), stats);
    case 20:
      return make_bitpacked<Mapping, 20>(std::move(data), stats);
    case 24:
      return make_bitpacked<Mapping, 24>(std::move(data), stats);
    case 32:
      return make_bitpacked<Mapping, 32>(std::move(data), stats);
    case 64:
      return make_bitpacked<Mapping, 64>(std::move(data), stats);
    default:
      return make_bitpacked<Mapping, kGenericWidth>(std::move(data), stats);
  }
}

IoError codec_type_error() {
  return IoError::custom(IoErrorKind::InvalidData, std::string(messages::kFailedToReadCodecType));
}

}  // namespace

template <class T>
std::expected<ColumnValuesPtr<T>, IoError> open_column_values(OwnedBytes block) {
  using Mapping = typename MappingFor<T>::type;
  // Must come before `block[0]`, which needs at least one byte.
  if (block.is_empty()) return std::unexpected(codec_type_error());
  const auto codec = codec_type_from_code(block[0]);
  if (!codec) return std::unexpected(codec_type_error());
  OwnedBytes body = block.slice(1, block.size());
  switch (*codec) {
    case CodecType::Bitpacked: {
      // `read_column_stats` advances `cursor` past what it parses, so the size difference is the
      // length of the statistics: with a body of 100 bytes and 93 left in `cursor`, the packed
      // data starts at offset 7. The other codecs take the whole body, since their openers handle
      // the statistics themselves.
      std::span<const std::uint8_t> cursor = body.as_slice();
      auto stats = read_column_stats(cursor);
      if (!stats) return std::unexpected(stats.error());
      return open_bitpacked<Mapping>(body.slice(body.size() - cursor.size(), body.size()), *stats);
    }
    case CodecType::Linear: {
      auto reader = open_linear_reader(std::move(body));
      if (!reader) return std::unexpected(reader.error());
      return std::make_shared<CodecView<LinearReader, Mapping>>(std::move(*reader));
    }
    case CodecType::BlockwiseLinear: {
      auto reader = open_blockwise_linear_reader(std::move(body));
      if (!reader) return std::unexpected(reader.error());
      return std::make_shared<CodecView<BlockwiseLinearReader, Mapping>>(std::move(*reader));
    }
  }
  // Reached only if `codec` holds a value without a case above.
  return std::unexpected(codec_type_error());
}

// The template body is visible only in this source file, so another value type needs a
// `MappingFor` specialization and an instantiation here, plus the matching `extern template` line
// in the header.
template std::expected<ColumnValuesPtr<std::uint64_t>, IoError> open_column_values<std::uint64_t>(OwnedBytes);
template std::expected<ColumnValuesPtr<std::int64_t>, IoError> open_column_values<std::int64_t>(OwnedBytes);
template std::expected<ColumnValuesPtr<double>, IoError> open_column_values<double>(OwnedBytes);
template std::expected<ColumnValuesPtr<bool>, IoError> open_column_values<bool>(OwnedBytes);
template std::expected<ColumnValuesPtr<DateTime>, IoError> open_column_values<DateTime>(OwnedBytes);
template std::expected<ColumnValuesPtr<std::uint32_t>, IoError> open_column_values<std::uint32_t>(OwnedBytes);

}  // namespace textrix::columnar
