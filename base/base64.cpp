#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace vandrelle::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The sextet of every byte, 0xFF for a byte outside the alphabet ("=" included).
constexpr std::array<std::uint8_t, 256> make_sextets() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kSextets = make_sextets();

// Two output characters at once: the 12-bit value to its pair of alphabet characters.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t v = 0; v < 4096; ++v) table[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return table;
}
constexpr auto kPairs = make_pairs();

}  // namespace

// Chunk contents travel in this form: the loops write into a buffer sized once, three bytes to
// four characters (and back) per step, without growing the string a character at a time.
std::string base64_encode(std::string_view bytes) {
  std::string out;
  const std::size_t length = (bytes.size() + 2) / 3 * 4;
  // Not zeroed first: the loop writes every character. (The size is the one asked for, not the
  // second argument, which may be the capacity.)
  out.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    const auto& hi = kPairs[n >> 12];
    const auto& lo = kPairs[n & 0xFFF];
    o[0] = hi[0];
    o[1] = hi[1];
    o[2] = lo[0];
    o[3] = lo[1];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return out;
  std::uint32_t n = std::uint32_t{in[i]} << 16;
  if (left == 2) n |= std::uint32_t{in[i + 1]} << 8;
  o[0] = kAlphabet[(n >> 18) & 63];
  o[1] = kAlphabet[(n >> 12) & 63];
  o[2] = left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  o[3] = '=';
  return out;
}

std::optional<std::string> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
  std::string out;
  const std::size_t length = text.size() / 4 * 3 - pad;
  out.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t full = text.size() - (pad == 0 ? 0 : 4);
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    const std::uint32_t a = kSextets[in[i]], b = kSextets[in[i + 1]], c = kSextets[in[i + 2]],
                        d = kSextets[in[i + 3]];
    // A character outside the alphabet has its high bits set: one test for all four.
    if ((a | b | c | d) & 0xC0) return std::nullopt;
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<unsigned char>(n >> 16);
    o[1] = static_cast<unsigned char>(n >> 8);
    o[2] = static_cast<unsigned char>(n);
  }
  if (pad == 0) return out;
  // The last group: "xx==" or "xxx=", "=" nowhere else.
  const std::size_t i = full;
  const std::uint32_t a = kSextets[in[i]], b = kSextets[in[i + 1]];
  const std::uint32_t c = pad == 1 ? kSextets[in[i + 2]] : 0;
  if ((a | b | c) & 0xC0) return std::nullopt;
  const std::uint32_t n = (a << 18) | (b << 12) | (c << 6);
  // Bits below the last byte must be zero, else two texts would decode to the same bytes.
  if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
  if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
  o[0] = static_cast<unsigned char>(n >> 16);
  if (pad == 1) o[1] = static_cast<unsigned char>(n >> 8);
  return out;
}

}  // namespace vandrelle::base
