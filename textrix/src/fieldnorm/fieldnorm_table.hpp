// Field norms: the length of one field of one document (for text fields, the number of tokens
// its values produced), compressed to one byte per document and field.
//
// `kFieldNormTable` maps each byte id to the length it stands for; ids 0..40 are exact, after
// that each group of 8 ids doubles its step (42..56 by 2, 60..88 by 4, ...), up to id 255 =
// 2,013,265,944. BM25 length normalisation and the postings' block-max data read these ids.
#pragma once

#include <array>
#include <cstdint>

namespace textrix {

namespace fieldnorm_detail {
constexpr std::uint32_t table_value(std::uint32_t id) {
  if (id < 24) return id;
  const std::uint32_t b = id - 24;
  if (b < 8) return b + 24;
  return (((b & 7) | 8) << ((b >> 3) - 1)) + 24;
}
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) table[i] = table_value(i);
  return table;
}
}  // namespace fieldnorm_detail

// Strictly increasing; entry 0 is 0, so every count has an id.
inline constexpr std::array<std::uint32_t, 256> kFieldNormTable = fieldnorm_detail::make_table();

// The largest id whose table entry is not above `count` (0 -> 0, 41 -> 40, 42 -> 41, anything at
// or above 2,013,265,944 -> 255). Branch-free search over the 256 entries.
std::uint8_t count_to_fieldnorm_id(std::uint32_t count);

// The length an id stands for: kFieldNormTable[id].
inline std::uint32_t fieldnorm_id_to_count(std::uint8_t id) { return kFieldNormTable[id]; }

}  // namespace textrix
