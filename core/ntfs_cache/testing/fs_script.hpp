// FsScript: a seeded stream of random file-system operations below a set of root folders, the
// workload under which the live name index must keep matching a fresh walk.
//
// Every operation picks its targets among the entries that exist at that moment (FsScript keeps
// a model of the trees and reads a folder again whenever a call fails), never touches a root
// itself (no rename, removal, mode or time change of a root) and never leaves the roots. Names
// are valid UTF-8 in Normalization Form C: plain ASCII, names with spaces, a few non-ASCII
// letters ("é", "ü", "中") and a few dotfiles.
//
// Determinism: all choices come from one std::mt19937_64 seeded by `seed`, and whatever is read
// from disk is taken in sorted name order, so the same seed over identical trees performs the
// same operations (the descriptions differ only in the root texts). Symbolic links store
// relative targets, so identical trees stay identical wherever they live.
//
// Not thread-safe; one thread drives a script. The roots must exist, be distinct and not lie
// inside one another; entries already in them are read at construction and take part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vandrelle::ntfs_cache::testing {

// The operations a step chooses among.
enum class FsOp : std::uint8_t {
  kCreateFile,           // a new file of 0..4096 random bytes, some executable
  kAppend,               // append 1..2048 bytes to a file
  kTruncate,             // cut a file shorter, or to 0
  kRenameFile,           // a file or link gets a new name in its folder
  kMoveFile,             // a file or link moves to another folder of its root
  kMoveFileAcrossRoots,  // ... to a folder of another root
  kAtomicSave,           // write "<name>.tmp" beside a file, then rename it over the file
  kHardLink,             // a second name for a file, in any folder of its root
  kDeleteFile,           // unlink a file or link (often one of several hard links)
  kMkdir,                // one to three nested new folders
  kMoveDir,              // rename a folder in place or move it within its root
  kMoveDirAcrossRoots,   // move a folder into another root
  kRemoveTree,           // rm -rf of a folder (never a root)
  kChmod,                // chmod +x or -x of a file
  kTouch,                // set a file's or link's times to a random moment
  kSymlink,              // a symbolic link to a file or folder (or to nothing)
  kBurst,                // a new folder filled with burst_files files as fast as possible
};
inline constexpr std::size_t kFsOpCount = 17;

// Relative weights of the operations: a step chooses op i with probability weights[i] / total.
inline constexpr std::array<std::uint32_t, kFsOpCount> kDefaultFsOpWeights = {
    120,  // create file
    100,  // append
    60,   // truncate
    80,   // rename file
    60,   // move file
    30,   // move file across roots
    60,   // atomic save
    30,   // hard link
    80,   // delete file
    50,   // mkdir
    30,   // move folder
    10,   // move folder across roots
    10,   // rm -rf
    40,   // chmod
    40,   // touch
    30,   // symlink
    2,    // burst: about one step in 400
};

struct FsScriptOptions {
  std::uint32_t burst_files = 10000;  // files a burst creates in its new folder
  std::array<std::uint32_t, kFsOpCount> weights = kDefaultFsOpWeights;

  std::uint32_t& weight(FsOp op) { return weights[static_cast<std::size_t>(op)]; }
  // Options whose steps all perform `op` (when it has no target, a step creates a file instead).
  static FsScriptOptions only(FsOp op) {
    FsScriptOptions o;
    o.weights.fill(0);
    o.weight(op) = 1;
    return o;
  }
};

class FsScript {
 public:
  // Reads what the roots already hold. Relative roots are made absolute. Without roots, steps
  // only log "nothing to do: no roots".
  FsScript(std::vector<std::filesystem::path> roots, std::uint64_t seed, FsScriptOptions opts = {});
  ~FsScript();
  FsScript(FsScript&&) noexcept;
  FsScript& operator=(FsScript&&) noexcept;

  // Creates about `n` new entries spread over the roots: folders nested up to depth 5, files,
  // a few symbolic and hard links. Logs one summary line.
  void populate(std::size_t n);
  // Performs one random operation and returns its one-line description, for example
  // "rename /t/r0/a/x.txt -> /t/r0/a/y.txt"; a failed call ends the line with
  // " failed: <reason>" (the model is then read again from disk where it matters).
  std::string step();

  // Every description so far (populate's summary lines included), oldest first.
  const std::vector<std::string>& log() const;
  std::uint64_t seed() const;
  // The absolute root texts the descriptions use, in the order given.
  const std::vector<std::string>& roots() const;
  // Entries the model holds below the roots.
  std::size_t entry_count() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::ntfs_cache::testing
