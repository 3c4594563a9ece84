#include "textrix/src/store/doc_store_footer.hpp"

#include <fmt/format.h>

#include "textrix/src/store/messages.hpp"

namespace textrix {

std::array<std::uint8_t, DocStoreFooter::kSizeInBytes> DocStoreFooter::encode() const {
  std::array<std::uint8_t, kSizeInBytes> out{};
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(version >> (8 * i));
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(index_offset_bytes >> (8 * i));
  }
  out[12] = store_compressor_id(compressor);
  return out;
}

std::expected<DocStoreFooter, IoError> DocStoreFooter::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSizeInBytes) {
    return std::unexpected(
        IoError::custom(IoErrorKind::UnexpectedEof, std::string(store_messages::kFailedToFillBuffer)));
  }
  DocStoreFooter footer;
  footer.version = 0;
  for (int i = 3; i >= 0; --i) footer.version = footer.version << 8 | bytes[static_cast<std::size_t>(i)];
  if (footer.version < kDocStoreOldestVersion || footer.version > kDocStoreVersion) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData,
                        fmt::format(fmt::runtime(store_messages::kInvalidVersion), footer.version)));
  }
  for (int i = 7; i >= 0; --i) {
    footer.index_offset_bytes = footer.index_offset_bytes << 8 | bytes[static_cast<std::size_t>(4 + i)];
  }
  const auto compressor = store_compressor_from_id(bytes[12]);
  if (!compressor) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData,
                        fmt::format(fmt::runtime(store_messages::kUnknownCompressorId), bytes[12])));
  }
  footer.compressor = *compressor;
  return footer;
}

}  // namespace textrix
