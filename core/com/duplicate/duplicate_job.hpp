// The duplicate finder's job: from the files a name-search filter selects, the groups of files
// with identical content, published in the process-wide result store.
//
// The job keeps only files whose byte size another selected file shares, hashes their heads,
// keeps those whose (size, head digest) is shared, hashes them again over their whole content (or,
// in fast mode, over sampled blocks for files above the threshold) and groups by (size, head
// digest, full digest). A file met twice (hard links, a file under two drives) counts once, so it
// is never reported as its own duplicate. Files on drives mounted from peers are handed to a
// PeerHasher; without one they leave the job like files that could not be hashed.
//
// Nothing is saved: after a restart there are no groups, the flag is down and the percent is 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/com/duplicate/file_hash.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/records/search_request.hpp"

namespace vandrelle::com::duplicate {

struct DuplicateCandidate {
  std::string server_name;  // the drive's server name, empty when it has none
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::uint32_t slot = 0;
  bool is_local = false;  // a drive without a local flag counts as remote
  std::uint8_t drive = 0;
};

// Outcomes of one phase by drive << 32 | slot.
using OutcomeMap = std::unordered_map<std::uint64_t, HashOutcome>;
inline std::uint64_t outcome_key(std::uint8_t drive, std::uint32_t slot) {
  return static_cast<std::uint64_t>(drive) << 32 | slot;
}

struct DuplicateFile {
  std::string server_name;
  std::uint8_t drive_index = 0;
  std::uint32_t file_id = 0;  // the slot
  std::string name;
  std::string full_path;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

struct DuplicateGroup {
  std::string group_id;  // "size:{size}|xxh3:{16 hex}", unique within one result
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::string sample_path;
  std::string sample_server;
  std::vector<DuplicateFile> files;  // at least two, by server name, then full path (bytes)
  // True when the group rests on sampled blocks (fast mode, files above the threshold): the files
  // are probably, not certainly, identical.
  bool probable = false;
};

// What a running job is doing. The percent weighs the bytes of both reading phases together, and
// the first reads only the heads of many files, so it can sit at 0 for a long time on a large
// tree: the phase with its own counts shows the work moving meanwhile.
enum class DuplicatePhase : std::uint8_t {
  idle = 0,      // no job runs
  listing = 1,   // the name search picks the files and those sharing a size
  heads = 2,     // the first bytes of each candidate are hashed
  contents = 3,  // the files whose heads agree are hashed whole (or sampled)
};
std::string_view duplicate_phase_name(DuplicatePhase phase);

// The process-wide store with the running flag and the percent. All members are thread-safe.
struct DuplicateState {
  mutable std::shared_mutex lock;
  std::vector<DuplicateGroup> groups;  // GUARDED_BY(lock)
  std::uint64_t total_files = 0;       // GUARDED_BY(lock)
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> percent{0};
  // The current phase and, within it, the files and the bytes read of those it must read. Read
  // without a lock: a poll may see the counts of a phase a moment before its name.
  std::atomic<DuplicatePhase> phase{DuplicatePhase::idle};
  std::atomic<std::uint64_t> phase_files_total{0};
  std::atomic<std::uint64_t> phase_files_done{0};
  std::atomic<std::uint64_t> phase_bytes_total{0};
  std::atomic<std::uint64_t> phase_bytes_done{0};
  // True once a job has ended in this process: until then "no groups" means "not searched yet".
  std::atomic<bool> searched{false};
};

// Starts `phase` with its totals and its done counts at 0.
void begin_duplicate_phase(DuplicateState& state, DuplicatePhase phase, std::uint64_t files,
                           std::uint64_t bytes);

// The one store of the process, created empty on first use.
DuplicateState& process_duplicate_state();

struct DuplicateResultsPage {
  std::vector<DuplicateGroup> groups;
  std::uint64_t total_groups = 0;
  std::uint64_t total_files = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Copies of the groups start..end (inclusive; start <= end). A start at or past the number of
// groups gives an empty page with start = end = that number. The caller holds state.lock.
DuplicateResultsPage duplicate_results_page(const DuplicateState& state, std::uint64_t start,
                                            std::uint64_t end);

// Work counters of one job, shared by its hashing threads.
struct DuplicateProgress {
  std::atomic<std::uint64_t> total_units{1};
  std::atomic<std::uint64_t> done_units{0};
  std::atomic<std::uint64_t> last_percent{0};
  DuplicateState* state = nullptr;
};

// Credits finished work; the percent stays at 99 or below until everything is credited and only
// ever rises. units 0 changes nothing.
void add_progress_units(DuplicateProgress& progress, std::uint64_t units);
// The same for `files` files of the current phase that read `units` bytes between them: the
// phase's counts move too.
void add_progress_files(DuplicateProgress& progress, std::uint64_t files, std::uint64_t units);
// Recomputes the percent without adding work (after the total shrank).
void refresh_progress(DuplicateProgress& progress);

// The drives one peer lends, ascending; position[drive] is the drive's number towards the peer.
struct ServerDrives {
  std::vector<std::uint8_t> drives;
  std::map<std::uint8_t, std::uint8_t> position;
};
using ServerDriveMap = std::map<std::string, ServerDrives>;

// Under the index read lock: the remote drives (local flag 0 or missing) by server name.
ServerDriveMap map_remote_drives(const ntfs_cache::CoreData& core);

struct RemoteFile {
  std::uint32_t slot = 0;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};
// One request's worth of one server's files, by drive position ascending.
using RemoteBatch = std::map<std::uint8_t, std::vector<RemoteFile>>;

inline constexpr std::size_t kBatchMaxFiles = 256;
inline constexpr std::uint64_t kBatchMaxUnits = 128ull << 20;

// Cuts one server's files (by position, each in candidate order) into batches of at most 256 files
// and 128 MiB of phase units; a single file above the byte limit travels alone.
std::vector<RemoteBatch> split_remote_batches(const RemoteBatch& files, bool full,
                                              const DuplicateJobParams& params);
// Records {0, status} for every file of the batch under (local drive, slot).
void mark_batch_failed(OutcomeMap& outcomes, const ServerDrives& drives, const RemoteBatch& batch,
                       std::uint8_t status);

// Hashes one batch on a peer and records the outcomes; false fails the whole batch (status 3).
using PeerHasher =
    std::function<bool(const std::string& server, const ServerDrives& drives, const RemoteBatch& batch,
                       bool full, const DuplicateJobParams& params, OutcomeMap& outcomes)>;

struct DuplicateJobInputs {
  records::SearchReqJson filter;  // normalised by the search route
  DuplicateJobParams params;
  std::shared_ptr<ntfs_cache::SharedCore> core;
  DuplicateState* state = nullptr;
  PeerHasher peers;          // none: remote files leave the job
  bool as_real_user = true;  // open files with the real user's rights (a root daemon)
};

// Hashes the file of one index entry for a peer that asks about it: kNotFound for a drive or slot
// out of range, a free slot, a folder or no path; kChanged when size or modified differ from the
// entry's; else hash_file_content of its full path. The caller holds the index read lock.
HashOutcome hash_index_entry(const ntfs_cache::CoreData& core, std::uint8_t drive, std::uint32_t slot,
                             std::uint64_t size, std::uint64_t modified, bool full,
                             const DuplicateJobParams& params, bool as_real_user = true);

// Runs one job to its end on the calling thread. The caller has raised state->running; the job
// lowers it. Never throws.
void run_duplicate_job(const DuplicateJobInputs& inputs);

// Starts run_duplicate_job on a thread of its own and returns at once.
void start_duplicate_job(DuplicateJobInputs inputs);

}  // namespace vandrelle::com::duplicate
