// Number and byte texts the records write beyond what the JSON writer offers: 32-bit floats in
// their own shortest form, 128-bit integers, Base64. Internal to the records library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json/writer.hpp"

namespace vandrelle::records::detail {

// A 32-bit float as the shortest decimal that reads back to the same float, in the JSON writer's
// layout ("2.0", "0.1", "1e20"); null when not finite.
void write_f32(json::Writer& w, float v);
std::string format_i128(__int128 v);
std::string format_u128(unsigned __int128 v);
// A JSON integer text (no fraction, no exponent, optional minus) as a signed 128-bit value;
// none when the text is not such an integer or does not fit.
std::optional<__int128> parse_i128(std::string_view text);

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Only the canonical form: length a multiple of four, correct padding, zero leftover bits.
std::optional<std::string> base64_decode_canonical(std::string_view text);

}  // namespace vandrelle::records::detail
