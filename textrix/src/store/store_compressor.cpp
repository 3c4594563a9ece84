/*
 * Translates a store's compressor between the enum, the id byte of the footer and the JSON name.
 * An id or name outside these mappings comes back as an empty optional or an invalid-argument
 * error, so the caller decides how to report it.
 */
#include "textrix/src/store/store_compressor.hpp"

#include <fmt/format.h>

#include "textrix/src/store/messages.hpp"

namespace textrix {

std::optional<StoreCompressor> store_compressor_from_id(std::uint8_t id) {
  switch (id) {
    case 0:
      return StoreCompressor::None;
    case 1:
      return StoreCompressor::Lz4;
    default:
      return std::nullopt;
  }
}

std::string_view store_compressor_name(StoreCompressor c) {
  // Any value but Lz4 is named "none", so a new enumerator needs its own branch here.
  return c == StoreCompressor::Lz4 ? store_messages::kCompressorLz4 : store_messages::kCompressorNone;
}

TextrixResult<StoreCompressor> parse_store_compressor(std::string_view name) {
  // Names match exactly and by case: "LZ4" ends in the unknown-variant error.
  if (name == store_messages::kCompressorNone) return StoreCompressor::None;
  if (name == store_messages::kCompressorLz4) return StoreCompressor::Lz4;
  // Stores compressed with zstd may exist elsewhere; say why they are refused rather than
  // reporting an unknown name.
  if (name.starts_with("zstd"))
    return fail(TextrixError::invalid_argument(std::string(store_messages::kZstdUnsupported)));
  const std::string expected =
      fmt::format("`{}` or `{}`", store_messages::kCompressorNone, store_messages::kCompressorLz4);
  return fail(TextrixError::invalid_argument(
      fmt::format(fmt::runtime(store_messages::kUnknownCompressor), name, expected)));
}

}  // namespace textrix
