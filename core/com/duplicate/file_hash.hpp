// Hashing one file for the duplicate finder: the head digest, the whole-content digest and the
// sampled digest of fast mode, with the checks that the file is still the one the index recorded.
//
// Every digest is XXH3 64-bit, seed 0, default secret (the values travel between instances). The
// functions block while they read, keep no state and may run on many threads at once.
#pragma once

#include <cstdint>
#include <string_view>

namespace vandrelle::com::duplicate {

// The digest of empty input, 0x2D06800538D394C2.
inline constexpr std::uint64_t kEmptyDigest = 0x2D06800538D394C2ull;

// One job's hashing parameters (the routes apply the defaults and clamps).
struct DuplicateJobParams {
  std::uint64_t head_bytes = 4096;           // >= 1: bytes of the head phase, and of each sampled block
  std::uint16_t sample_blocks = 9;           // 1..64: blocks of a sampled digest
  std::uint64_t sample_threshold = 1 << 20;  // >= 1: fast mode samples files larger than this
  bool fast_mode = true;
};

// What became of one file. Only status kHashed carries a digest.
enum HashStatus : std::uint8_t {
  kHashed = 0,
  kNotFound = 1,          // gone, not a file, or no path
  kPermissionDenied = 2,  // includes files the real user may not open when the daemon runs as root
  kFailed = 3,            // any other failure, and every file a peer could not answer for
  kChanged = 4,           // size or modified time differ from the index
};

struct HashOutcome {
  std::uint64_t digest = 0;
  std::uint8_t status = kFailed;
  // The file's (device, inode), read from the open file; only hashed local files carry one. Two
  // candidates with the same identity are one file (hard links, overlapping drives).
  bool has_identity = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The number of blocks a sampled digest reads: sample_blocks, but never fewer than two, because
// the first and the last block are always part of the sample.
std::uint64_t effective_sample_blocks(const DuplicateJobParams& params);

// Whether the full phase of a file of `size` bytes reads samples instead of the whole content.
inline bool is_sampled(std::uint64_t size, const DuplicateJobParams& params) {
  return params.fast_mode && size > params.sample_threshold;
}

// The bytes one phase reads of a file: the progress units. Head: min(size, head_bytes). Full: 0
// for an empty file, the sampled bytes (saturating) for a sampled file, else size.
std::uint64_t phase_units(std::uint64_t size, bool full, const DuplicateJobParams& params);

// The offsets of the sampled blocks of a file: `blocks` blocks of `block_len` bytes, the first at
// 0, the last ending at the file's end, the rest evenly between. Fills `out` (size >= blocks).
void sample_offsets(std::uint64_t size, std::uint64_t block_len, std::uint64_t blocks, std::uint64_t* out);

// Hashes the file at `path` (bytes) for one phase. The file must still have the indexed `size`
// and `modified` (100-ns ticks since 1601-01-01), else kChanged. Head phase: the first
// min(head_bytes, size) bytes, reading on until they are all in or the file ends. Full phase: the
// whole content (memory-mapped, else 1 MiB reads), or the sampled blocks when is_sampled. When
// `as_real_user` is set, the file is opened with the real user's rights (a root daemon).
HashOutcome hash_file_content(std::string_view path, std::uint64_t size, std::uint64_t modified, bool full,
                              const DuplicateJobParams& params, bool as_real_user = true);

}  // namespace vandrelle::com::duplicate
