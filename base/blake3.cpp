#include "base/blake3.hpp"

#include <cstring>

namespace vandrelle::base {

namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                              0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlockLen = 64;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline __attribute__((always_inline)) void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx,
                                             std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The message word order of each of the 7 rounds: the permutation applied 0..6 times.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) schedule[r][i] = schedule[r - 1][kPermutation[i]];
  return schedule;
}
constexpr auto kSchedule = make_schedule();

std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8>& cv,
                                       const std::array<std::uint32_t, 16>& m, std::uint64_t counter,
                                       std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  for (const auto& o : kSchedule) {
    g(s, 0, 4, 8, 12, m[o[0]], m[o[1]]);
    g(s, 1, 5, 9, 13, m[o[2]], m[o[3]]);
    g(s, 2, 6, 10, 14, m[o[4]], m[o[5]]);
    g(s, 3, 7, 11, 15, m[o[6]], m[o[7]]);
    g(s, 0, 5, 10, 15, m[o[8]], m[o[9]]);
    g(s, 1, 6, 11, 12, m[o[10]], m[o[11]]);
    g(s, 2, 7, 8, 13, m[o[12]], m[o[13]]);
    g(s, 3, 4, 9, 14, m[o[14]], m[o[15]]);
  }
  std::array<std::uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

std::array<std::uint32_t, 16> words_of(const std::uint8_t* block) {
  std::array<std::uint32_t, 16> words;
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    words[i] = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
               (std::uint32_t(p[3]) << 24);
  }
  return words;
}

std::array<std::uint32_t, 8> first_eight(const std::array<std::uint32_t, 16>& words) {
  std::array<std::uint32_t, 8> cv;
  std::memcpy(cv.data(), words.data(), sizeof cv);
  return cv;
}

}  // namespace

Blake3::Blake3() : chunk_(new_chunk(0)) {}

Blake3::ChunkState Blake3::new_chunk(std::uint64_t counter) {
  ChunkState chunk;
  chunk.cv = kIv;
  chunk.counter = counter;
  return chunk;
}

void Blake3::chunk_update(ChunkState& chunk, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // A full block is compressed only once more input arrives: the last block of a chunk needs
    // the end flag, which is known only then.
    if (chunk.block_len == kBlockLen) {
      const std::uint32_t flags = chunk.blocks_compressed == 0 ? kChunkStart : 0;
      chunk.cv =
          first_eight(compress(chunk.cv, words_of(chunk.block.data()), chunk.counter, kBlockLen, flags));
      ++chunk.blocks_compressed;
      chunk.block.fill(0);
      chunk.block_len = 0;
    }
    const std::size_t take = std::min<std::size_t>(kBlockLen - chunk.block_len, size);
    std::memcpy(chunk.block.data() + chunk.block_len, data, take);
    chunk.block_len = static_cast<std::uint8_t>(chunk.block_len + take);
    data += take;
    size -= take;
  }
}

Blake3::Output Blake3::chunk_output(const ChunkState& chunk) {
  const std::uint32_t start = chunk.blocks_compressed == 0 ? kChunkStart : 0;
  return Output{chunk.cv, words_of(chunk.block.data()), chunk.counter, chunk.block_len, start | kChunkEnd};
}

Blake3::Output Blake3::parent_output(const std::array<std::uint32_t, 8>& left,
                                     const std::array<std::uint32_t, 8>& right) {
  Output out{kIv, {}, 0, kBlockLen, kParent};
  std::memcpy(out.block_words.data(), left.data(), 32);
  std::memcpy(out.block_words.data() + 8, right.data(), 32);
  return out;
}

std::array<std::uint32_t, 8> Blake3::chaining_value(const Output& out) {
  return first_eight(compress(out.cv, out.block_words, out.counter, out.block_len, out.flags));
}

void Blake3::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Every trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    cv = chaining_value(parent_output(stack_.back(), cv));
    stack_.pop_back();
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

void Blake3::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // A full chunk is closed only once more input arrives, for the same reason as a block.
    if (chunk_.len() == kChunkLen) {
      const auto cv = chaining_value(chunk_output(chunk_));
      const std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      chunk_ = new_chunk(total);
    }
    const std::size_t take = std::min(kChunkLen - chunk_.len(), size);
    chunk_update(chunk_, p, take);
    p += take;
    size -= take;
  }
}

Blake3::Digest Blake3::finalize() const {
  Output out = chunk_output(chunk_);
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) out = parent_output(*it, chaining_value(out));
  const auto words = compress(out.cv, out.block_words, 0, out.block_len, out.flags | kRoot);
  Digest digest;
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(words[i]);
    digest[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    digest[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
    digest[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
  }
  return digest;
}

std::string Blake3::finalize_hex() const {
  const Digest digest = finalize();
  return hex_lower(digest.data(), digest.size());
}

std::string blake3_hex(std::string_view bytes) {
  Blake3 hasher;
  hasher.update(bytes);
  return hasher.finalize_hex();
}

std::string hex_lower(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace vandrelle::base
