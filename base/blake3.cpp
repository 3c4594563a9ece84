/*
 * Hashes input as a binary tree whose leaves are 1024-byte chunks, each chunk a chain of
 * compressions over 64-byte blocks. update() fills the open chunk, closes it when more input
 * follows and pushes its chaining value on a stack, where equal-sized subtrees merge at once. With
 * AVX2, runs of whole chunks are hashed in eight lanes and reach the same stack in the same order.
 * finalize() folds the open chunk and the stack into one root compression and leaves the hasher
 * unchanged.
 */
#include "base/blake3.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vandrelle::base {

namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                              0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
// The flags are separate bits of the last state word and are or-ed together: an input of at most
// 64 bytes ends in one compression with start, end and root set, 1 + 2 + 8 = 11.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlockLen = 64;

// n must lie in 1..31, since a shift by 32 is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Each step reads what the step before it wrote, so the order is part of the hash. g8() repeats
// the same steps and must change together with this.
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
  // Permuting indices once at compile time spares moving the message between rounds. Round 1
  // starts with word 2; round 2 starts with schedule[1][2], which is word 3.
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) schedule[r][i] = schedule[r - 1][kPermutation[i]];
  return schedule;
}
constexpr auto kSchedule = make_schedule();

// The one compression behind blocks, parents and the root; only the arguments differ. The first
// eight result words are the chaining value.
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
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals. Calls
    // within a group touch separate words.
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

// Reads 64 bytes whatever the block's real length, so a short block must be zero-filled behind its
// data. Building words by shifts gives little-endian order on any host.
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

#if defined(__x86_64__)

// Eight whole chunks side by side, one in each 32-bit lane of the AVX2 registers: the same
// compressions as the portable code, the flags of a chunk's first and last block included.
// Answers the eight chaining values.
#define VANDRELLE_AVX2 __attribute__((target("avx2"), always_inline)) inline

VANDRELLE_AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
VANDRELLE_AVX2 __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// Rotations by whole bytes are one shuffle. The shuffle works within each 128-bit half, hence the
// index pattern written twice.
VANDRELLE_AVX2 __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                                 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// AVX2 has no 32-bit rotate, so two shifts whose counts add up to 32 are joined.
VANDRELLE_AVX2 __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
VANDRELLE_AVX2 __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                                 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
VANDRELLE_AVX2 __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

VANDRELLE_AVX2 void g8(__m256i* v, int a, int b, int c, int d, __m256i mx, __m256i my) {
  v[a] = add(add(v[a], v[b]), mx);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), my);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// Words 0..7 of eight rows to eight registers, each holding one word of every row.
VANDRELLE_AVX2 void transpose8(__m256i* r) {
  // Unpacking stays within 128-bit halves: after both rounds u0 holds word 0 of rows 0..3 in its
  // low half and word 4 of the same rows in its high half.
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the low halves (words 0..3) and 0x31 the high halves (words 4..7), so r[0] ends as
  // word 0 of rows 0..7.
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The 16 message words of the block at `block` of each of the eight chunks (1024 bytes apart).
VANDRELLE_AVX2 void load_words(const std::uint8_t* block, __m256i* m) {
  // A register holds 32 bytes, half a block: the first pass yields words 0..7, the second 8..15.
  // Lane 3 of the second pass reads at block + 3 * 1024 + 32.
  for (int half = 0; half < 2; ++half) {
    for (int lane = 0; lane < 8; ++lane)
      m[8 * half + lane] =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + lane * kChunkLen + 32 * half));
    transpose8(m + 8 * half);
  }
}

// Reads 8192 bytes from `input`, with no alignment needed, and gives chunk `counter` + lane in
// out[lane]. Call it only when have_avx2() is true.
__attribute__((target("avx2"))) void hash8_chunks(const std::uint8_t* input, std::uint64_t counter,
                                                  std::array<std::array<std::uint32_t, 8>, 8>& out) {
  __m256i cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
  std::uint32_t lo[8], hi[8];
  // The 64-bit sum is taken before the split so that a carry reaches the high word: from counter
  // 0xFFFFFFFE, lane 2 gets low 0 and high 1.
  for (int l = 0; l < 8; ++l) {
    lo[l] = static_cast<std::uint32_t>(counter + l);
    hi[l] = static_cast<std::uint32_t>((counter + l) >> 32);
  }
  const __m256i counter_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
  for (std::size_t block = 0; block < kChunkLen / kBlockLen; ++block) {
    __m256i m[16];
    load_words(input + block * kBlockLen, m);
    // All lanes are at the same block position, so one flag word serves them: start for block 0,
    // end for block 15, none between.
    const std::uint32_t flags =
        (block == 0 ? kChunkStart : 0) | (block + 1 == kChunkLen / kBlockLen ? kChunkEnd : 0);
    __m256i v[16] = {cv[0],
                     cv[1],
                     cv[2],
                     cv[3],
                     cv[4],
                     cv[5],
                     cv[6],
                     cv[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     counter_lo,
                     counter_hi,
                     _mm256_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm256_set1_epi32(static_cast<int>(flags))};
    for (const auto& o : kSchedule) {
      g8(v, 0, 4, 8, 12, m[o[0]], m[o[1]]);
      g8(v, 1, 5, 9, 13, m[o[2]], m[o[3]]);
      g8(v, 2, 6, 10, 14, m[o[4]], m[o[5]]);
      g8(v, 3, 7, 11, 15, m[o[6]], m[o[7]]);
      g8(v, 0, 5, 10, 15, m[o[8]], m[o[9]]);
      g8(v, 1, 6, 11, 12, m[o[10]], m[o[11]]);
      g8(v, 2, 7, 8, 13, m[o[12]], m[o[13]]);
      g8(v, 3, 4, 9, 14, m[o[14]], m[o[15]]);
    }
    // Only the chaining half of compress()'s result is needed to go on to the next block.
    for (int i = 0; i < 8; ++i) cv[i] = xor_(v[i], v[i + 8]);
  }
  alignas(32) std::uint32_t words[8][8];
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), cv[i]);
  // words[i] holds word i of every lane; swapping the indices gathers each chunk's eight words.
  for (int lane = 0; lane < 8; ++lane)
    for (int i = 0; i < 8; ++i) out[lane][i] = words[i][lane];
}

bool have_avx2() {
  // The processor is asked once; initialization of a local static is thread-safe.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

#else

bool have_avx2() { return false; }
// Lets update() compile on other processors; the false from have_avx2() keeps it from being
// called.
void hash8_chunks(const std::uint8_t*, std::uint64_t, std::array<std::array<std::uint32_t, 8>, 8>&) {}

#endif

}  // namespace

Blake3::Blake3() : chunk_(new_chunk(0)) {}

Blake3::ChunkState Blake3::new_chunk(std::uint64_t counter) {
  ChunkState chunk;
  // cv has no default initializer, unlike the other members, so it must be set here.
  chunk.cv = kIv;
  chunk.counter = counter;
  return chunk;
}

// The caller must not let a chunk grow past 1024 bytes; nothing here checks it.
void Blake3::chunk_update(ChunkState& chunk, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // A full block is compressed only once more input arrives: the last block of a chunk needs
    // the end flag, which is known only then.
    if (chunk.block_len == kBlockLen) {
      const std::uint32_t flags = chunk.blocks_compressed == 0 ? kChunkStart : 0;
      chunk.cv =
          first_eight(compress(chunk.cv, words_of(chunk.block.data()), chunk.counter, kBlockLen, flags));
      ++chunk.blocks_compressed;
      // The zeros become the padding if the next block stays short, as words_of() reads all 64
      // bytes.
      chunk.block.fill(0);
      chunk.block_len = 0;
    }
    // With 60 bytes held and 10 arriving, 4 complete the block; the next pass compresses it and
    // stores the other 6.
    const std::size_t take = std::min<std::size_t>(kBlockLen - chunk.block_len, size);
    std::memcpy(chunk.block.data() + chunk.block_len, data, take);
    chunk.block_len = static_cast<std::uint8_t>(chunk.block_len + take);
    data += take;
    size -= take;
  }
}

// Returns the inputs of the last compression without running it, so the caller can still choose
// between a chaining value and the root. A chunk of a single block carries both start and end.
Blake3::Output Blake3::chunk_output(const ChunkState& chunk) {
  const std::uint32_t start = chunk.blocks_compressed == 0 ? kChunkStart : 0;
  return Output{chunk.cv, words_of(chunk.block.data()), chunk.counter, chunk.block_len, start | kChunkEnd};
}

Blake3::Output Blake3::parent_output(const std::array<std::uint32_t, 8>& left,
                                     const std::array<std::uint32_t, 8>& right) {
  // A parent's message is the two 32-byte child values, left first; its counter is 0 at every
  // level.
  Output out{kIv, {}, 0, kBlockLen, kParent};
  std::memcpy(out.block_words.data(), left.data(), 32);
  std::memcpy(out.block_words.data() + 8, right.data(), 32);
  return out;
}

std::array<std::uint32_t, 8> Blake3::chaining_value(const Output& out) {
  return first_eight(compress(out.cv, out.block_words, out.counter, out.block_len, out.flags));
}

// `total_chunks` counts this chunk too and must not be zero, which has no set bit to stop the
// loop. For 4 (binary 100) it merges twice: with chunk 2, then with the pair 0-1. Afterwards the
// stack holds one entry per set bit of the count.
void Blake3::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Every trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    // The stack's top covers earlier input, so it is the left child.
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
      // The count of closed chunks is also the index of the next one.
      const std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      chunk_ = new_chunk(total);
    }
    // At a chunk boundary, the whole chunks ahead that are not the last one (which the root flag
    // may still need) are hashed eight at once. Three to seven of them still go faster as eight
    // lanes (the rest zeros) than one by one: a small file is mostly such a tail.
    if (const std::size_t lanes = chunk_.len() == 0 ? std::min<std::size_t>(8, (size - 1) / kChunkLen) : 0;
        lanes >= 3 && have_avx2()) {
      // size - 1 keeps at least one byte back for the open chunk: 4096 bytes give 3 lanes, 5000
      // give 4 with 904 left over.
      std::array<std::array<std::uint32_t, 8>, 8> cvs;
      if (lanes == 8) {
        hash8_chunks(p, chunk_.counter, cvs);
      } else {
        alignas(32) std::uint8_t lanes_in[8 * kChunkLen];
        // Copying keeps the eight-lane read inside the caller's buffer.
        std::memcpy(lanes_in, p, lanes * kChunkLen);
        std::memset(lanes_in + lanes * kChunkLen, 0, (8 - lanes) * kChunkLen);
        hash8_chunks(lanes_in, chunk_.counter, cvs);
      }
      // Pushed in input order, each with its own running count, or subtrees would merge wrongly.
      // Padding lanes are never pushed.
      for (std::uint64_t i = 0; i < lanes; ++i) push_chunk_cv(cvs[i], chunk_.counter + i + 1);
      chunk_ = new_chunk(chunk_.counter + lanes);
      p += lanes * kChunkLen;
      size -= lanes * kChunkLen;
      continue;
    }
    // A full chunk was replaced above, so there is room for at least one byte and the loop always
    // advances.
    const std::size_t take = std::min(kChunkLen - chunk_.len(), size);
    chunk_update(chunk_, p, take);
    p += take;
    size -= take;
  }
}

Blake3::Digest Blake3::finalize() const {
  Output out = chunk_output(chunk_);
  // Folds from the newest, smallest subtree to the oldest. With 7 chunks the stack holds subtrees
  // of 4 and 2: the open chunk joins the 2, and the result joins the 4. With an empty stack the
  // chunk itself is the root.
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) out = parent_output(*it, chaining_value(out));
  // The root flag goes only into this last compression, so it runs on the Output directly and not
  // through chaining_value().
  const auto words = compress(out.cv, out.block_words, 0, out.block_len, out.flags | kRoot);
  Digest digest;
  for (int i = 0; i < 8; ++i) {
    // Low byte first: a word 0x01020304 is stored as 04 03 02 01.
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
    // High half first, so 0x3F becomes "3f".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace vandrelle::base
