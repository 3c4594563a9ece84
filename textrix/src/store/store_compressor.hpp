// `StoreCompressor`: how the blocks of one store file are compressed. The choice is recorded in
// every store file's footer by its id, and in the index settings by its JSON name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "textrix/common/textrix_error.hpp"

namespace textrix {

enum class StoreCompressor : std::uint8_t {
  None = 0,  // the uncompressed block as is
  Lz4 = 1,   // u32 LE uncompressed length, then the block in the LZ4 block format (no frame)
};

// The id written in the store footer (0 None, 1 Lz4).
inline std::uint8_t store_compressor_id(StoreCompressor c) { return static_cast<std::uint8_t>(c); }
// The compressor of a footer id; nothing for an unknown id.
std::optional<StoreCompressor> store_compressor_from_id(std::uint8_t id);

// "none" or "lz4".
std::string_view store_compressor_name(StoreCompressor c);

// Reads a JSON name. Errors are invalid arguments whose text is shown whole to the user: a name
// beginning with "zstd" is refused with the zstd message of messages.hpp; any other unknown name
// with "unknown variant `{name}`, expected `none` or `lz4`".
TextrixResult<StoreCompressor> parse_store_compressor(std::string_view name);

}  // namespace textrix
