#include "core/com/duplicate/duplicate_job.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <pthread.h>
#include <tbb/parallel_for.h>

#include "core/ntfs_cache/full_path.hpp"
#include "core/search/matcher/index_search.hpp"
#include "core/search/query.hpp"

namespace vandrelle::com::duplicate {
namespace {

using ntfs_cache::CoreData;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

void atomic_max(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t seen = target.load();
  while (seen < value && !target.compare_exchange_weak(seen, value)) {
  }
}

// The percent of done over total: 99 at most until everything is credited.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
  const std::uint64_t t = std::max<std::uint64_t>(total, 1);
  const std::uint64_t d = std::min(done, t);
  const auto pct = static_cast<std::uint64_t>(static_cast<unsigned __int128>(d) * 100 / t);
  return done < t ? std::min<std::uint64_t>(pct, 99) : pct;
}

void publish_percent(DuplicateProgress& progress, std::uint64_t pct) {
  atomic_max(progress.last_percent, pct);
  if (progress.state) atomic_max(progress.state->percent, pct);
}

std::uint64_t units_of(const std::vector<DuplicateCandidate>& list, bool full,
                       const DuplicateJobParams& params) {
  std::uint64_t sum = 0;
  for (const auto& c : list) sum = saturating_add(sum, phase_units(c.size, full, params));
  return sum;
}

// The files of the hits whose size another selected file shares, in hit order (so each size's
// files keep their hit order). Two passes over the hits: the first only sorts the sizes, so no
// candidate is built, let alone held twice, for a file whose size is unique.
std::vector<DuplicateCandidate> collect_duplicate_candidates(const CoreData& core,
                                                             const std::vector<ntfs_cache::ViewEntry>& hits) {
  const auto file_of = [&](const ntfs_cache::ViewEntry& hit) -> const ntfs_cache::FileInfo* {
    if (hit.drive >= core.drive_count()) return nullptr;
    const ntfs_cache::DriveSlots& slots = core.slots[hit.drive];
    if (!ntfs_cache::slot_is_live(slots, hit.slot) || slots[hit.slot].is_dir) return nullptr;
    return &slots[hit.slot];
  };
  std::vector<std::uint64_t> sizes;
  for (const ntfs_cache::ViewEntry& hit : hits)
    if (const ntfs_cache::FileInfo* f = file_of(hit)) sizes.push_back(f->size);
  std::sort(sizes.begin(), sizes.end());
  const auto shared = [&](std::uint64_t size) {
    const auto [lo, hi] = std::equal_range(sizes.begin(), sizes.end(), size);
    return hi - lo >= 2;
  };
  std::vector<DuplicateCandidate> out;
  for (const ntfs_cache::ViewEntry& hit : hits) {
    const ntfs_cache::FileInfo* f = file_of(hit);
    if (f == nullptr || !shared(f->size)) continue;
    DuplicateCandidate c;
    c.size = f->size;
    c.modified = f->modified;
    c.slot = hit.slot;
    c.drive = hit.drive;
    if (hit.drive < core.server_names.size()) c.server_name = core.server_names[hit.drive];
    c.is_local = hit.drive < core.local_flags.size() && core.local_flags[hit.drive] != 0;
    out.push_back(std::move(c));
  }
  return out;
}

// Paths are built for this many local candidates at a time: the read lock is held only while a
// chunk's paths are built, and the memory for paths stays bounded however many files take part.
constexpr std::size_t kPathChunk = 8192;

// The outcomes of one phase, one per candidate in list order. Candidates that no one answered for
// (a peer's reply that left them out) carry kFailed, which drops them like any failure.
std::vector<HashOutcome> hash_candidates(const std::vector<DuplicateCandidate>& candidates, bool full,
                                         const DuplicateJobInputs& in, const ServerDriveMap& servers,
                                         DuplicateProgress& progress) {
  std::vector<HashOutcome> out(candidates.size(), HashOutcome{0, kFailed});
  std::vector<std::uint32_t> local;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].is_local) local.push_back(static_cast<std::uint32_t>(i));
  try {
    std::vector<std::string> paths;
    std::vector<std::string_view> parts;
    for (std::size_t from = 0; from < local.size(); from += kPathChunk) {
      const std::size_t n = std::min(kPathChunk, local.size() - from);
      paths.assign(n, std::string());
      {
        std::shared_lock lock(in.core->lock);
        const CoreData& core = *in.core->data;
        for (std::size_t k = 0; k < n; ++k) {
          const DuplicateCandidate& c = candidates[local[from + k]];
          ntfs_cache::build_full_path(core.slots, c.drive, c.slot, parts, paths[k]);
        }
      }
      tbb::parallel_for(std::size_t{0}, n, [&](std::size_t k) {
        const DuplicateCandidate& c = candidates[local[from + k]];
        out[local[from + k]] = paths[k].empty() ? HashOutcome{0, kNotFound}
                                                : hash_file_content(paths[k], c.size, c.modified, full,
                                                                    in.params, in.as_real_user);
        add_progress_files(progress, 1, phase_units(c.size, full, in.params));
      });
    }
  } catch (const std::exception&) {
    // The local work died: every local file fails, its units stay uncredited.
    for (const std::uint32_t i : local) out[i] = HashOutcome{0, kFailed};
  }

  OutcomeMap outcomes;  // the peers' answers, by (drive, slot)
  std::map<std::string, RemoteBatch> remote;
  bool any_remote = false;
  for (const auto& c : candidates) {
    if (c.is_local) continue;
    any_remote = true;
    const auto server = servers.find(c.server_name);
    if (server == servers.end() || !server->second.position.contains(c.drive)) {
      add_progress_files(progress, 1, phase_units(c.size, full, in.params));
      continue;
    }
    remote[c.server_name][server->second.position.at(c.drive)].push_back({c.slot, c.size, c.modified});
  }
  if (!any_remote) return out;
  for (const auto& [server, files] : remote) {
    const ServerDrives& drives = servers.at(server);
    const auto credit = [&](const RemoteBatch& batch) {
      std::uint64_t sum = 0;
      std::uint64_t count = 0;
      for (const auto& [pos, list] : batch) {
        count += list.size();
        for (const RemoteFile& f : list) sum = saturating_add(sum, phase_units(f.size, full, in.params));
      }
      add_progress_files(progress, count, sum);
    };
    if (!in.peers) {
      // No way to reach the peer (not logged in, or peer hashing not available): its files leave
      // the job, and the percentage moves on as if they had been hashed.
      mark_batch_failed(outcomes, drives, files, kFailed);
      credit(files);
      continue;
    }
    for (const RemoteBatch& batch : split_remote_batches(files, full, in.params)) {
      bool ok = false;
      try {
        ok = in.peers(server, drives, batch, full, in.params, outcomes);
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok) mark_batch_failed(outcomes, drives, batch, kFailed);
      credit(batch);
    }
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].is_local) continue;
    const auto it = outcomes.find(outcome_key(candidates[i].drive, candidates[i].slot));
    if (it != outcomes.end()) out[i] = it->second;
  }
  return out;
}

// Drops every candidate whose file an earlier candidate already stands for: hard links of one
// file, or one file indexed under two drives, must not be reported as copies of each other.
void collapse_same_files(std::vector<HashOutcome>& outcomes) {
  struct Seen {
    std::uint64_t device, inode;
    std::uint32_t index;
    bool operator<(const Seen& o) const {
      return std::tie(device, inode, index) < std::tie(o.device, o.inode, o.index);
    }
  };
  std::vector<Seen> seen;
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (outcomes[i].status == kHashed && outcomes[i].has_identity)
      seen.push_back({outcomes[i].device, outcomes[i].inode, static_cast<std::uint32_t>(i)});
  std::sort(seen.begin(), seen.end());
  for (std::size_t k = 1; k < seen.size(); ++k)
    if (seen[k].device == seen[k - 1].device && seen[k].inode == seen[k - 1].inode)
      outcomes[seen[k].index].status = kFailed;
}

// The key of a finished group. Ordered by size descending, then full digest, then head digest:
// the head digest is part of the key, so files whose heads differ are never merged, however their
// full (or sampled) digests compare.
struct GroupKey {
  std::uint64_t size;
  std::uint64_t full;
  std::uint64_t head;
  bool operator<(const GroupKey& o) const {
    if (size != o.size) return size > o.size;
    return std::tie(full, head) < std::tie(o.full, o.head);
  }
};

std::vector<DuplicateGroup> build_duplicate_groups(
    const CoreData& core, const std::map<GroupKey, std::vector<DuplicateCandidate>>& buckets,
    const DuplicateJobParams& params) {
  // An id names size and full digest; should two groups share both (heads differing), their ids
  // carry the head digest as well so that each stays unique.
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> id_uses;
  for (const auto& [key, members] : buckets)
    if (members.size() >= 2) ++id_uses[{key.size, key.full}];
  std::vector<DuplicateGroup> groups;
  std::vector<std::string_view> parts;
  for (const auto& [key, members] : buckets) {
    if (members.size() < 2) continue;
    DuplicateGroup group;
    for (const DuplicateCandidate& c : members) {
      if (c.drive >= core.drive_count() || !ntfs_cache::slot_is_live(core.slots[c.drive], c.slot)) continue;
      DuplicateFile f;
      f.server_name = c.server_name;
      f.drive_index = c.drive;
      f.file_id = c.slot;
      f.name = std::string(name_arena::interned_name_bytes(core.slots[c.drive][c.slot].name));
      ntfs_cache::build_full_path(core.slots, c.drive, c.slot, parts, f.full_path);
      f.size = c.size;
      f.modified = c.modified;
      group.files.push_back(std::move(f));
    }
    if (group.files.size() < 2) continue;
    std::stable_sort(group.files.begin(), group.files.end(),
                     [](const DuplicateFile& a, const DuplicateFile& b) {
                       return std::tie(a.server_name, a.full_path) < std::tie(b.server_name, b.full_path);
                     });
    group.group_id = fmt::format("size:{}|xxh3:{:016x}", key.size, key.full);
    if (id_uses[{key.size, key.full}] > 1) group.group_id += fmt::format("|head:{:016x}", key.head);
    group.size = key.size;
    group.count = group.files.size();
    group.sample_path = group.files.front().full_path;
    group.sample_server = group.files.front().server_name;
    group.probable = is_sampled(key.size, params);
    groups.push_back(std::move(group));
  }
  return groups;
}

void end_with(DuplicateState& state, std::vector<DuplicateGroup> groups, std::uint64_t percent,
              DuplicateProgress* progress) {
  {
    std::unique_lock lock(state.lock);
    std::uint64_t files = 0;
    for (const auto& g : groups) files += g.count;
    state.groups = std::move(groups);
    state.total_files = files;
  }
  if (progress) progress->last_percent = percent;
  state.percent = percent;
  state.phase = DuplicatePhase::idle;
  state.searched = true;
  state.running = false;
}

void run_job(const DuplicateJobInputs& in) {
  DuplicateState& state = *in.state;
  begin_duplicate_phase(state, DuplicatePhase::listing, 0, 0);
  const search::SearchQuery query = search::decode_search_query(in.filter);
  auto hits = search::matcher::search_name_index(query, *in.core->data, in.core->lock);
  if (!hits) return end_with(state, {}, 0, nullptr);
  // The size view ascends; the largest files come first.
  if (!query.ascending) std::reverse(hits->begin(), hits->end());

  std::vector<DuplicateCandidate> candidates;
  ServerDriveMap servers;
  {
    std::shared_lock lock(in.core->lock);
    candidates = collect_duplicate_candidates(*in.core->data, *hits);
    servers = map_remote_drives(*in.core->data);
  }
  hits->clear();
  hits->shrink_to_fit();
  if (candidates.empty()) return end_with(state, {}, 100, nullptr);

  DuplicateProgress progress;
  progress.state = &state;
  const std::uint64_t head_units = units_of(candidates, false, in.params);
  progress.total_units =
      std::max<std::uint64_t>(1, saturating_add(head_units, units_of(candidates, true, in.params)));
  begin_duplicate_phase(state, DuplicatePhase::heads, candidates.size(), head_units);

  std::vector<HashOutcome> heads = hash_candidates(candidates, false, in, servers, progress);
  collapse_same_files(heads);
  // The survivors: members of a (size, head digest) set of two or more, found by sorting indices
  // rather than with a map, which would cost several times the memory per candidate.
  std::vector<std::uint32_t> order;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (heads[i].status == kHashed) order.push_back(static_cast<std::uint32_t>(i));
  const auto head_key = [&](std::uint32_t i) { return std::make_pair(candidates[i].size, heads[i].digest); };
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::make_pair(head_key(a), a) < std::make_pair(head_key(b), b);
  });
  std::vector<bool> keep(candidates.size(), false);
  for (std::size_t k = 0; k < order.size();) {
    std::size_t end = k + 1;
    while (end < order.size() && head_key(order[end]) == head_key(order[k])) ++end;
    if (end - k >= 2)
      for (std::size_t j = k; j < end; ++j) keep[order[j]] = true;
    k = end;
  }
  order = {};
  std::vector<DuplicateCandidate> survivors;
  std::vector<std::uint64_t> survivor_heads;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!keep[i]) continue;
    survivors.push_back(std::move(candidates[i]));
    survivor_heads.push_back(heads[i].digest);
  }
  candidates = {};
  heads = {};
  progress.total_units =
      std::max<std::uint64_t>(1, saturating_add(head_units, units_of(survivors, true, in.params)));
  refresh_progress(progress);
  if (survivors.empty()) return end_with(state, {}, 100, &progress);
  begin_duplicate_phase(state, DuplicatePhase::contents, survivors.size(),
                        units_of(survivors, true, in.params));

  std::vector<HashOutcome> fulls = hash_candidates(survivors, true, in, servers, progress);
  collapse_same_files(fulls);
  std::map<GroupKey, std::vector<DuplicateCandidate>> buckets;
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    if (fulls[i].status != kHashed) continue;
    buckets[GroupKey{survivors[i].size, fulls[i].digest, survivor_heads[i]}].push_back(survivors[i]);
  }
  std::vector<DuplicateGroup> groups;
  {
    std::shared_lock lock(in.core->lock);
    groups = build_duplicate_groups(*in.core->data, buckets, in.params);
  }
  end_with(state, std::move(groups), 100, &progress);
}

}  // namespace

DuplicateState& process_duplicate_state() {
  // Never destroyed: a job thread may still be running while the process exits, and must not
  // find its store gone under it.
  static DuplicateState* const state = new DuplicateState;
  return *state;
}

DuplicateResultsPage duplicate_results_page(const DuplicateState& state, std::uint64_t start,
                                            std::uint64_t end) {
  DuplicateResultsPage page;
  const std::uint64_t len = state.groups.size();
  page.total_groups = len;
  page.total_files = state.total_files;
  if (start >= len) {
    page.start = page.end = len;
    return page;
  }
  page.start = start;
  page.end = std::min(end, len - 1);
  page.groups.assign(state.groups.begin() + static_cast<std::ptrdiff_t>(page.start),
                     state.groups.begin() + static_cast<std::ptrdiff_t>(page.end) + 1);
  return page;
}

void add_progress_units(DuplicateProgress& progress, std::uint64_t units) {
  if (units == 0) return;
  const std::uint64_t done = progress.done_units.fetch_add(units) + units;
  publish_percent(progress, percent_of(done, progress.total_units.load()));
}

void add_progress_files(DuplicateProgress& progress, std::uint64_t files, std::uint64_t units) {
  if (progress.state) {
    progress.state->phase_files_done.fetch_add(files);
    progress.state->phase_bytes_done.fetch_add(units);
  }
  add_progress_units(progress, units);
}

std::string_view duplicate_phase_name(DuplicatePhase phase) {
  switch (phase) {
    case DuplicatePhase::listing:
      return "listing";
    case DuplicatePhase::heads:
      return "heads";
    case DuplicatePhase::contents:
      return "contents";
    case DuplicatePhase::idle:
      break;
  }
  return "idle";
}

void begin_duplicate_phase(DuplicateState& state, DuplicatePhase phase, std::uint64_t files,
                           std::uint64_t bytes) {
  // The counts first, so a poll that already sees the new phase never sees the old one's counts.
  state.phase_files_done = 0;
  state.phase_bytes_done = 0;
  state.phase_files_total = files;
  state.phase_bytes_total = bytes;
  state.phase = phase;
}

void refresh_progress(DuplicateProgress& progress) {
  publish_percent(progress, percent_of(progress.done_units.load(), progress.total_units.load()));
}

ServerDriveMap map_remote_drives(const CoreData& core) {
  ServerDriveMap out;
  for (std::size_t i = 0; i < core.server_names.size() && i < core.drive_count(); ++i) {
    if (i < core.local_flags.size() && core.local_flags[i] != 0) continue;
    ServerDrives& entry = out[core.server_names[i]];
    entry.position[static_cast<std::uint8_t>(i)] = static_cast<std::uint8_t>(entry.drives.size());
    entry.drives.push_back(static_cast<std::uint8_t>(i));
  }
  return out;
}

std::vector<RemoteBatch> split_remote_batches(const RemoteBatch& files, bool full,
                                              const DuplicateJobParams& params) {
  std::vector<RemoteBatch> batches;
  std::size_t count = 0;
  std::uint64_t cost = 0;
  for (const auto& [position, list] : files) {
    for (const RemoteFile& f : list) {
      const std::uint64_t units = phase_units(f.size, full, params);
      if (batches.empty() || count >= kBatchMaxFiles || saturating_add(cost, units) > kBatchMaxUnits) {
        batches.emplace_back();
        count = 0;
        cost = 0;
      }
      batches.back()[position].push_back(f);
      ++count;
      cost = saturating_add(cost, units);
    }
  }
  return batches;
}

void mark_batch_failed(OutcomeMap& outcomes, const ServerDrives& drives, const RemoteBatch& batch,
                       std::uint8_t status) {
  for (const auto& [position, list] : batch) {
    const std::uint8_t drive = position < drives.drives.size() ? drives.drives[position] : position;
    for (const RemoteFile& f : list) outcomes[outcome_key(drive, f.slot)] = HashOutcome{0, status};
  }
}

HashOutcome hash_index_entry(const CoreData& core, std::uint8_t drive, std::uint32_t slot, std::uint64_t size,
                             std::uint64_t modified, bool full, const DuplicateJobParams& params,
                             bool as_real_user) {
  if (drive >= core.drive_count() || !ntfs_cache::slot_is_live(core.slots[drive], slot) ||
      core.slots[drive][slot].is_dir)
    return HashOutcome{0, kNotFound};
  const ntfs_cache::FileInfo& entry = core.slots[drive][slot];
  if (entry.size != size || entry.modified != modified) return HashOutcome{0, kChanged};
  std::vector<std::string_view> parts;
  std::string path;
  ntfs_cache::build_full_path(core.slots, drive, slot, parts, path);
  if (path.empty()) return HashOutcome{0, kNotFound};
  return hash_file_content(path, size, modified, full, params, as_real_user);
}

void run_duplicate_job(const DuplicateJobInputs& inputs) {
  try {
    run_job(inputs);
  } catch (const std::exception&) {
    // The job never dies silently with the flag up: a failure ends it like a failed search.
    end_with(*inputs.state, {}, 0, nullptr);
  }
}

void start_duplicate_job(DuplicateJobInputs inputs) {
  std::thread([in = std::move(inputs)] {
    ::pthread_setname_np(::pthread_self(), "duplicate-job");
    run_duplicate_job(in);
  }).detach();
}

}  // namespace vandrelle::com::duplicate
