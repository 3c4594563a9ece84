// The BLAKE3 hash (256-bit output, the plain hashing mode): one-shot and streamed. Portable C++
// with the chunk tree, so any way of cutting the input into update() calls gives the same digest.
// A hasher is a value; use one per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::base {

class Blake3 {
 public:
  static constexpr std::size_t kDigestBytes = 32;
  using Digest = std::array<std::uint8_t, kDigestBytes>;

  Blake3();
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the hasher may be fed further afterwards.
  Digest finalize() const;
  // The digest as 64 lower-case hexadecimal digits.
  std::string finalize_hex() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return 64u * blocks_compressed + block_len; }
  };
  struct Output {
    std::array<std::uint32_t, 8> cv;
    std::array<std::uint32_t, 16> block_words;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;
  };
  static ChunkState new_chunk(std::uint64_t counter);
  static void chunk_update(ChunkState& chunk, const std::uint8_t* data, std::size_t size);
  static Output chunk_output(const ChunkState& chunk);
  static Output parent_output(const std::array<std::uint32_t, 8>& left,
                              const std::array<std::uint32_t, 8>& right);
  static std::array<std::uint32_t, 8> chaining_value(const Output& out);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  ChunkState chunk_;
  std::vector<std::array<std::uint32_t, 8>> stack_;
};

// 64 lower-case hexadecimal digits of the digest of `bytes`.
std::string blake3_hex(std::string_view bytes);
// Lower-case hexadecimal text of any byte digest.
std::string hex_lower(const std::uint8_t* bytes, std::size_t size);

}  // namespace vandrelle::base
