/*
 * Keeps the stored audio descriptors in step with the name index and the rules. Scans and live
 * events compare the selected files with the in-memory ready map and turn differences into upserts
 * or deletes in the shared pending map. A worker loop takes those changes, runs each on its own
 * thread and settles the outcome. An upsert writes its rows under a new generation and publishes
 * them with the ready row, so the earlier generation stays in force until then. Start-up has to
 * load the ready map before the first scan, or every selected file would be queued again.
 */
#include "core/com/audio_store/indexer.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "core/com/audio_store/rules_file.hpp"
#include "core/ntfs_cache/full_path.hpp"
#include "core/search/matcher/index_search.hpp"
#include "core/search/query.hpp"

namespace vandrelle::com::audio_store {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kLogTarget = "vandrelle_core::com::audio_index";
// The vector index is created once the descriptor table holds this many rows (the fewest a code
// book of one byte per code trains on) ...
constexpr std::uint64_t kIndexFromRows = 256;
// ... and brought up to date once this many rows lie outside it: each upkeep reads the rows it
// adds, so a few files more are not worth one.
constexpr std::uint64_t kOptimizeFromUncoveredRows = 16384;

void log_error(const std::string& text) { base::log(base::LogLevel::error, kLogTarget, text); }

// Guards g_clock and stays held while the clock runs, so a replacement clock must not call
// set_audio_clock_for_tests: the mutex is not recursive.
std::mutex g_clock_mu;
std::function<AudioResult<std::uint64_t>()> g_clock;

AudioResult<std::uint64_t> clock_ns() {
  {
    std::lock_guard lock(g_clock_mu);
    if (g_clock) return g_clock();
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Cast to unsigned, a negative time would become a huge generation that outranks every real one
  // after it.
  if (ns < 0) return std::unexpected(AudioError{"system clock is before the Unix epoch", {}});
  return static_cast<std::uint64_t>(ns);
}

// Runs one rule's stored request through the name search, over the whole index or just the entries
// in `only`. The search is handed the index lock itself, so the callers here do not hold it when
// they call.
std::vector<ntfs_cache::ViewEntry> rule_hits(const settings_records::StoredRule& rule, AudioCoreRef core,
                                             std::optional<std::span<const ntfs_cache::ViewEntry>> only) {
  const search::SearchQuery query = search::decode_search_query(rule.request);
  auto hits = search::matcher::search_name_index(query, *core.data, *core.lock, only);
  if (!hits) return {};
  return std::move(*hits);
}

// The path counts as well as time and size: a renamed file keeps its key but must go through an
// upsert so that its ready row carries the new path.
bool is_current(const ReadyMap& ready, const AudioKey& key, const AudioIndexCandidate& c) {
  auto it = ready.find(key);
  return it != ready.end() && it->second.modified == c.modified && it->second.size == c.size &&
         it->second.full_path == c.full_path;
}

AudioChange change_of(const AudioIndexCandidate& c, std::string_view op) {
  return AudioChange{c.full_path, c.object_key, c.modified, c.size, c.drive_index, std::string(op), 0};
}

// Works on a copy so that a long scan does not hold ready_lock and block the threads that publish
// results.
ReadyMap copy_ready() {
  std::shared_lock lock(audio_state().ready_lock);
  return audio_state().ready;
}

// The rules a scan or a batch works with; none when a rules file is there but unreadable as
// rules (then the index is kept as it is rather than emptied by the defaults), with the error.
std::optional<AudioRules> usable_rules(std::string* error = nullptr) {
  LoadedAudioRules loaded = load_audio_rules_detailed();
  // An error alone does not end the work: when from_file is set, the loaded rules are used all the
  // same.
  if (loaded.error && !loaded.from_file) {
    if (error) *error = *loaded.error;
    return std::nullopt;
  }
  return std::move(loaded.rules);
}

}  // namespace

void set_audio_clock_for_tests(std::function<AudioResult<std::uint64_t>()> clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}

// Keeps generations of a file rising even if the clock goes back: present 500 with the clock at
// 300 gives 501, and no present generation with the clock at 0 gives 1. At UINT64_MAX the sum
// would wrap to 0, so the value stays where it is.
AudioResult<std::uint64_t> next_audio_generation(std::optional<std::uint64_t> present) {
  auto now = clock_ns();
  if (!now) return std::unexpected(now.error());
  std::uint64_t after = 1;
  if (present) after = *present == UINT64_MAX ? UINT64_MAX : *present + 1;
  return std::max(*now, after);
}

std::optional<AudioIndexCandidate> audio_candidate_for_slot(const ntfs_cache::CoreData& core,
                                                            std::uint8_t drive, std::uint32_t slot) {
  // The bounds checks come before the indexing they protect, since drive and slot can come from
  // events or search hits that are older than the index.
  if (drive >= core.drive_count()) return std::nullopt;
  const ntfs_cache::DriveSlots& slots = core.slots[drive];
  if (slot >= slots.size() || !slots[slot].is_live() || slots[slot].is_dir) return std::nullopt;
  // Only drives flagged 1 supply audio files; a drive without a flag entry is treated like one
  // that is not flagged.
  if (drive >= core.local_flags.size() || core.local_flags[drive] != 1) return std::nullopt;
  auto path = ntfs_cache::entry_full_path(core.slots, drive, slot);
  if (!path) return std::nullopt;
  // The inode, not the slot, becomes the object key. Live events carry the inode too, so both ways
  // in arrive at the same key.
  auto inode = core.inode_indexes[drive].inode_of(slot);
  if (!inode) return std::nullopt;
  return AudioIndexCandidate{std::move(*path), *inode, slots[slot].modified, slots[slot].size, drive};
}

ReadyRowsLoad load_ready_rows(const std::vector<AudioReadyRow>& rows) {
  ReadyRowsLoad out;
  for (const AudioReadyRow& row : rows) {
    // A single row of another version condemns the whole load. The map may be partly filled at
    // this point, so the caller has to test `outdated` before using it.
    if (row.descriptor_version != kDescriptorVersion || row.selection_version != kSelectionVersion) {
      out.outdated = true;
      return out;
    }
    const AudioKey key{row.drive_index, row.object_key};
    auto it = out.map.find(key);
    if (it == out.map.end()) {
      out.map.emplace(key, row.entry);
    } else {
      // The newest generation wins whatever the row order: 5, 9, 7 leaves 9 in the map and the key
      // once in `duplicates`, from which start-up removes the other rows.
      out.duplicates.insert(key);
      if (it->second.generation < row.entry.generation) it->second = row.entry;
    }
  }
  return out;
}

namespace {

struct Found {
  AudioIndexCandidate candidate;
  std::vector<std::size_t> rule_indices;
};

// Every file the rules select, each once with the rules that select it, in the order found.
std::vector<Found> audio_rule_candidates(AudioCoreRef core, const AudioRules& rules) {
  std::vector<Found> found;
  // Maps a slot key to the file's position in `found`, so a later rule that hits the same file
  // adds its index there instead of a second entry.
  std::unordered_map<std::uint64_t, std::size_t> by_slot;
  for (std::size_t r = 0; r < rules.rules.size(); ++r) {
    const auto& rule = rules.rules[r];
    const auto hits = rule_hits(rule, core, std::nullopt);
    // Taken after the search, which uses the lock itself, and again for each rule. A hit can have
    // gone in between, which is why audio_candidate_for_slot checks the slot anew.
    std::shared_lock lock(*core.lock);
    for (const ntfs_cache::ViewEntry& hit : hits) {
      // The drive sits above the 32 slot bits, so pairs cannot collide: drive 2, slot 5 gives 2 *
      // 2^32 + 5 = 8589934597.
      const std::uint64_t slot_key = (static_cast<std::uint64_t>(hit.drive) << 32) | hit.slot;
      if (auto it = by_slot.find(slot_key); it != by_slot.end()) {
        if (audio_rules_match_path(rule, rules, found[it->second].candidate.full_path))
          found[it->second].rule_indices.push_back(r);
        continue;
      }
      auto candidate = audio_candidate_for_slot(*core.data, hit.drive, hit.slot);
      if (candidate && audio_rules_match_path(rule, rules, candidate->full_path)) {
        // The position is noted before the push, when size() is still the index the new entry will
        // get. A file whose path this rule refuses is not noted, so a later rule can still select
        // it.
        by_slot.emplace(slot_key, found.size());
        found.push_back({std::move(*candidate), {r}});
      }
    }
  }
  return found;
}

}  // namespace

std::uint64_t count_audio_candidates(AudioCoreRef core, const AudioRules& rules) {
  return audio_rule_candidates(core, rules).size();
}

void collect_audio_candidates(AudioCoreRef core) {
  AudioIndexState& s = audio_state();
  // Held for the whole scan: a live batch fed in the middle would otherwise add changes that the
  // replacement of the pending map below throws away.
  std::lock_guard feeder(s.feeder_lock);
  std::string rules_error;
  const std::optional<AudioRules> rules = usable_rules(&rules_error);
  if (!rules) {
    s.set_last_error(std::move(rules_error));
    return;
  }
  const std::vector<Found> found = audio_rule_candidates(core, *rules);
  // A stop leaves the pending map as it was; it is checked again after the comparison, just before
  // the map is replaced.
  if (s.cancel_requested) return;
  const ReadyMap ready = copy_ready();
  PendingMap next;
  std::set<AudioKey> seen;
  for (const Found& f : found) {
    const AudioKey key{f.candidate.drive_index, f.candidate.object_key};
    seen.insert(key);
    if (is_current(ready, key, f.candidate)) {
      // Entries are unique by slot, not by key, so two of them can share an inode. The later one
      // decides, and a current one cancels the upsert noted before it.
      next.erase(key);
      continue;
    }
    next.insert_or_assign(key, change_of(f.candidate, kOpUpsert));
  }
  // Indexed files that no rule selected in this scan, whether gone from the index or excluded by
  // new rules, become deletes. With no candidate to describe them, the ready entry supplies the
  // path, time and size.
  for (const auto& [key, entry] : ready) {
    if (seen.contains(key)) continue;
    next.insert_or_assign(key, AudioChange{entry.full_path, key.second, entry.modified, entry.size, key.first,
                                           std::string(kOpDelete), 0});
  }
  if (s.cancel_requested) return;
  {
    std::unique_lock lock(s.pending_lock);
    // Replaces the map rather than merging into it. Changes start with 0 attempts, so a file that
    // had used up its attempts gets a fresh set if it still differs.
    s.pending = std::move(next);
  }
  s.wakeup.notify();
}

void run_audio_rule_update(AudioCoreRef core) {
  AudioIndexState& s = audio_state();
  try {
    collect_audio_candidates(core);
  } catch (const std::exception& e) {
    s.set_last_error(fmt::format("Audio rule update task error: {}", e.what()));
    log_error(fmt::format("audio rule update task error: {}", e.what()));
  }
  // Reached after an exception too: the worker starts no file while `preparing` is set, so leaving
  // it set would hold up indexing.
  s.preparing = false;
  s.wakeup.notify();
}

void audio_index_startup(AudioCoreRef core) {
  const auto fail = [](const AudioError& e) { log_error("audio startup index error: " + e.text()); };
  if (auto dirs = ensure_audio_dirs(); !dirs) return fail(dirs.error());
  auto store = open_audio_store(/*may_reset=*/true);
  if (!store) return fail(store.error());
  auto rows = store->db->scan_ready();
  if (!rows) return fail(rows.error());
  ReadyRowsLoad loaded = load_ready_rows(*rows);
  // Closes this handle before the store is reset or opened again below.
  store->db.reset();
  AudioIndexState& s = audio_state();
  if (loaded.outdated) {
    // The loaded rows are not taken over, so the scan further down queues the selected files
    // afresh.
    if (auto reset = reset_audio_store(); !reset) return fail(reset.error());
  } else {
    {
      std::unique_lock lock(s.ready_lock);
      s.ready = std::move(loaded.map);
    }
    recompute_audio_totals();
    for (const AudioKey& key : loaded.duplicates) {
      std::uint64_t kept = 0;
      {
        std::shared_lock lock(s.ready_lock);
        // at() finds the key because load_ready_rows puts each duplicate in the map as well, and
        // the worker that could remove it has not been started yet.
        kept = s.ready.at(key).generation;
      }
      std::lock_guard write(audio_store_write_lock());
      auto open = open_audio_store();
      if (!open) return fail(open.error());
      if (auto gone = open->db->delete_rows(kReadyTable, audio_file_filter(key.first, key.second, kept));
          !gone)
        return fail(gone.error());
    }
  }
  // Needs the ready map loaded above to tell live generations from leftovers, and has to finish
  // before the worker starts writing new ones.
  if (auto cleaned = cleanup_stale_audio_generations(); !cleaned) return fail(cleaned.error());
  try {
    collect_audio_candidates(core);
  } catch (const std::exception& e) {
    return fail(AudioError{e.what(), {}});
  }
  start_audio_worker_once();
  s.wakeup.notify();
}

// Decides each file from the present state of the index and the rules; the kind of event is not
// looked at. A file ends as an upsert, a delete, or a pending change withdrawn.
void feed_audio_changes(const std::vector<ntfs_cache::IndexOp>& batch, std::uint8_t drive,
                        AudioCoreRef core) {
  AudioIndexState& s = audio_state();
  std::lock_guard feeder(s.feeder_lock);
  const std::optional<AudioRules> rules = usable_rules();
  if (!rules) return;  // an unreadable rules file must not turn every event into a delete
  for (const ntfs_cache::IndexOp& event : batch) {
    if (!event.inode) continue;
    const std::uint64_t inode = *event.inode;
    std::optional<AudioIndexCandidate> candidate;
    std::uint32_t slot = 0;
    {
      // Held just for the lookup. The candidate owns its data, and rule_hits further down needs
      // the lock for itself.
      std::shared_lock lock(*core.lock);
      if (auto found = ntfs_cache::inode_to_slot(*core.data, drive, inode)) {
        slot = *found;
        candidate = audio_candidate_for_slot(*core.data, drive, slot);
      }
    }
    bool selected = false;
    if (candidate) {
      const ntfs_cache::ViewEntry only[] = {{drive, slot}};
      for (const auto& rule : rules->rules) {
        // The path test comes first and spares the search for files the rule cannot take; the
        // search is then limited to this one slot.
        if (audio_rules_match_path(rule, *rules, candidate->full_path) &&
            !rule_hits(rule, core, std::span<const ntfs_cache::ViewEntry>(only)).empty())
          selected = true;
      }
    }
    if (selected) {
      const AudioKey key{drive, candidate->object_key};
      bool current = false;
      {
        std::shared_lock lock(s.ready_lock);
        current = is_current(s.ready, key, *candidate);
      }
      if (current) {
        std::unique_lock lock(s.pending_lock);
        // The file matches its ready row again, for instance touched and put back before the
        // worker reached it, so a change still waiting has nothing left to do.
        s.pending.erase(key);
      } else {
        queue_audio_change(change_of(*candidate, kOpUpsert), kOpUpsert);
      }
      continue;
    }
    // Built from the event's inode because a deleted file has no candidate.
    const AudioKey key{drive, inode};
    // Stays held while the pending map is changed, which sets the lock order: ready_lock first,
    // then pending_lock. Code that nests them the other way round could deadlock with this.
    std::shared_lock ready(s.ready_lock);
    if (auto it = s.ready.find(key); it != s.ready.end()) {
      queue_audio_change(AudioChange{it->second.full_path, inode, it->second.modified, it->second.size, drive,
                                     std::string(kOpDelete), 0},
                         kOpDelete);
    } else {
      // Without a ready row there is nothing to delete from the store, so dropping a waiting
      // upsert is enough.
      std::unique_lock lock(s.pending_lock);
      s.pending.erase(key);
    }
  }
}

std::optional<AudioChange> next_pending_audio_change(const std::set<AudioKey>& in_flight, bool deletes_only) {
  AudioIndexState& s = audio_state();
  std::shared_lock lock(s.pending_lock);
  for (const auto& [key, change] : s.pending) {
    if (deletes_only && change.op != kOpDelete) continue;
    // A change out of attempts stays in the map but is not handed out. A key in flight is skipped,
    // so a newer change to a file waits until the running one ends and two threads do not work on
    // the same file.
    if (change.attempts < kMaxAttempts && !in_flight.contains(key)) return change;
  }
  return std::nullopt;
}

namespace {

// Run just before publishing, as probing and decoding take time: the change must still be the
// wanted one, and the file on disk must still have the size the name index gave.
AudioResult<void> still_current(const AudioChange& c) {
  if (!is_audio_change_current(c, kOpUpsert))
    return std::unexpected(AudioError{"audio changed while indexing", {}});
  // The size the name index gave is the entry's own: a symbolic link's, not its target's.
  struct stat st {};
  if (::lstat(c.full_path.c_str(), &st) != 0)
    return std::unexpected(AudioError{fmt::format("{}: {}", c.full_path, std::strerror(errno)), {}});
  if (static_cast<std::uint64_t>(st.st_size) != c.size)
    return std::unexpected(AudioError{"audio changed while indexing", {}});
  return {};
}

// The ready row goes first, then descriptors, then generation rows. If a later step fails, the
// generation rows still point the cleanup to what is left.
AudioResult<void> apply_delete(const AudioChange& c) {
  if (!is_audio_change_current(c, kOpDelete))
    return std::unexpected(AudioError{"audio changed while deleting", {}});
  {
    std::lock_guard write(audio_store_write_lock());
    auto store = open_audio_store();
    if (!store) return std::unexpected(store.error());
    if (auto gone =
            store->db->delete_rows(kReadyTable, audio_file_filter(c.drive_index, c.object_key, std::nullopt));
        !gone)
      return gone;
    {
      std::unique_lock lock(audio_state().ready_lock);
      audio_state().ready.erase(c.key());
    }
    recompute_audio_totals();
  }
  if (auto gone = delete_audio_descriptor_rows(c.drive_index, c.object_key, std::nullopt); !gone) return gone;
  return delete_audio_generation_rows(c.drive_index, c.object_key, std::nullopt);
}

AudioResult<void> apply_upsert(const AudioChange& c) {
  AudioIndexState& s = audio_state();
  // Read once at the start. It sets the lower bound for the new generation and tells at the end
  // whether older rows have to be removed.
  std::optional<std::uint64_t> present;
  {
    std::shared_lock lock(s.ready_lock);
    if (auto it = s.ready.find(c.key()); it != s.ready.end()) present = it->second.generation;
  }
  const bool was_indexed = present.has_value();
  auto generation = next_audio_generation(present);
  if (!generation) return std::unexpected(generation.error());
  const std::uint64_t g = *generation;
  auto streams = audio_features::probe_audio_streams(c.full_path);
  if (!streams) return std::unexpected(streams.error());
  // A file without audio still gets a ready row, with 0 descriptors and `false`. It then counts as
  // current, and later scans do not probe it again until it changes.
  if (streams->empty()) {
    if (auto ok = still_current(c); !ok) return ok;
    bool had = false;
    {
      std::shared_lock lock(s.ready_lock);
      // Looked up before the new ready row is written, so the answer concerns the earlier row.
      had = s.ready.contains(c.key());
    }
    if (auto written = write_audio_ready_row(c, {c.full_path, g, c.modified, c.size, 0, false}); !written)
      return written;
    if (had) {
      if (auto gone = delete_audio_descriptor_rows(c.drive_index, c.object_key, std::nullopt); !gone)
        return gone;
      return delete_audio_generation_rows(c.drive_index, c.object_key, std::nullopt);
    }
    return {};
  }
  {
    std::lock_guard write(audio_store_write_lock());
    auto store = open_audio_store();
    if (!store) return std::unexpected(store.error());
    // Recorded before the first descriptor row. If decoding is cut short, this row is what lets
    // cleanup_stale_audio_generations find the partial data.
    if (auto added = store->db->append_generation({c.drive_index, c.object_key, g}); !added) return added;
  }
  auto channel = std::make_shared<audio_features::RowChannel>(8);
  // Written by the decoder thread and read after join(), so it needs no lock.
  AudioResult<std::uint64_t> decoded = std::unexpected(AudioError{"audio decode task ended abnormally", {}});
  std::thread decoder([&, channel] {
    ::pthread_setname_np(::pthread_self(), "audio-decode");
    try {
      decoded = audio_features::decode_audio_task(
          {*streams, c.full_path, c.drive_index, c.object_key, g, channel, &s.cancel_requested});
    } catch (const std::exception& e) {
      decoded = std::unexpected(AudioError{"audio decode task ended abnormally", e.what()});
      // Without this an exception in the decoder could leave the loop below waiting for rows that
      // will not come.
      channel->close_sender();
    }
  });
  std::vector<AudioDescriptorRow> buffer;
  buffer.reserve(4096);
  std::optional<AudioError> remembered;
  audio_features::RowItem item;
  while (channel->recv(item, std::chrono::milliseconds(-1)) == audio_features::RowChannel::Recv::item) {
    if (auto* error = std::get_if<AudioError>(&item)) {
      remembered = *error;
      break;
    }
    auto& rows = std::get<std::vector<AudioDescriptorRow>>(item);
    buffer.insert(buffer.end(), rows.begin(), rows.end());
    // Blocks are added whole before the test, so a write can exceed 4096 rows: 4000 buffered plus
    // a block of 300 are written together as 4300.
    if (buffer.size() >= 4096) {
      if (auto appended = append_audio_descriptor_rows(buffer); !appended) {
        remembered = appended.error();
        break;
      }
      buffer.clear();
    }
  }
  // Must come before join(): after an early break the decoder may still be sending, and with
  // nobody receiving the join could wait for ever.
  channel->close_receiver();
  decoder.join();
  // Reported ahead of the decoder's own result, which may merely reflect that the channel was
  // closed on it.
  if (remembered) return std::unexpected(*remembered);
  if (!decoded) return std::unexpected(decoded.error());
  // The remaining rows, fewer than 4096, must be in the store before the ready row makes this
  // generation the valid one.
  if (auto appended = append_audio_descriptor_rows(buffer); !appended) return appended;
  if (s.cancel_requested) return std::unexpected(AudioError{"audio indexing stopped", {}});
  if (auto ok = still_current(c); !ok) return ok;
  if (auto written = write_audio_ready_row(c, {c.full_path, g, c.modified, c.size, *decoded, true}); !written)
    return written;
  // Older rows go after the new ready row is written. A failure before that point leaves the old
  // generation usable; one after it leaves leftovers for the cleanup.
  if (was_indexed) {
    if (auto gone = delete_audio_descriptor_rows(c.drive_index, c.object_key, g); !gone) return gone;
    return delete_audio_generation_rows(c.drive_index, c.object_key, g);
  }
  return {};
}

}  // namespace

AudioResult<void> apply_audio_change(const AudioChange& change) {
  if (change.op == kOpDelete) return apply_delete(change);
  return apply_upsert(change);
}

// Must not run beside an upsert: its generation row exists before its ready row, so the
// half-written file would look stale and lose its rows. Start-up calls this before the worker
// exists, and the worker calls it when no task is running.
AudioResult<void> cleanup_stale_audio_generations() {
  auto store = open_audio_store();
  if (!store) return std::unexpected(store.error());
  auto rows = store->db->scan_generations();
  if (!rows) return std::unexpected(rows.error());
  store->db.reset();
  const ReadyMap ready = copy_ready();
  std::set<AudioKey> stale;
  for (const AudioGenerationRow& row : *rows) {
    auto it = ready.find({row.drive_index, row.object_key});
    // With ready generation 9 and rows for 7 and 9, row 7 marks the file stale and 9 is kept. A
    // file with no ready entry has nothing to keep and loses all its rows.
    if (it == ready.end() || it->second.generation != row.generation)
      stale.insert({row.drive_index, row.object_key});
  }
  for (const AudioKey& key : stale) {
    std::optional<std::uint64_t> keep;
    if (auto it = ready.find(key); it != ready.end()) keep = it->second.generation;
    // Descriptors go before generation rows, so a failure between the two leaves the record by
    // which the next cleanup finds the file again.
    if (auto gone = delete_audio_descriptor_rows(key.first, key.second, keep); !gone) return gone;
    if (auto gone = delete_audio_generation_rows(key.first, key.second, keep); !gone) return gone;
  }
  return {};
}

AudioResult<void> audio_vector_index_upkeep() {
  // Held throughout, so the counts that decide still apply while the index is built; writers that
  // take this lock wait meanwhile.
  std::lock_guard write(audio_store_write_lock());
  auto table = open_audio_descriptor_table();
  if (!table) return std::unexpected(table.error());
  const auto failed = [](const vstore::Error& e) { return std::unexpected(AudioError{e.message, {}}); };
  auto indices = table->list_indexes();
  if (!indices) return failed(indices.error());
  const auto vector_index = std::ranges::find_if(*indices, [](const vstore::IndexInfo& info) {
    return std::ranges::find(info.columns, "vector") != info.columns.end();
  });
  if (vector_index != indices->end()) {
    auto stats = table->index_stats(vector_index->name);
    // An index without statistics is left as it is, and so is one with too few rows outside it.
    if (!stats) return failed(stats.error());
    // The store tops the index up, and trains it again once the table has outgrown it.
    if (*stats && (*stats)->unindexed_rows >= kOptimizeFromUncoveredRows) {
      if (auto done = table->optimize_indexes(); !done) return failed(done.error());
    }
    return {};
  }
  auto rows = table->count_rows();
  if (!rows) return failed(rows.error());
  // With 255 rows nothing is built; the 256th makes the next upkeep create the index.
  if (*rows < kIndexFromRows) return {};
  if (auto made = table->create_ivf_pq_index("vector", {vstore::DistanceType::l2, 256, 50}); !made)
    return failed(made.error());
  return {};
}

// The worker.

namespace {

struct Completed {
  AudioChange change;
  AudioResult<void> result;
};

std::mutex g_completed_mu;
// File threads add at the back and the worker loop takes from the front. The queue belongs to the
// process, not to a worker object, so one AudioWorker should run at a time.
std::deque<Completed> g_completed;  // GUARDED_BY(g_completed_mu)

}  // namespace

// A limit of 0 is raised to 1, since the loop would otherwise go round with changes pending and
// start none of them. The thread starts in the body, when the other members are already set.
AudioWorker::AudioWorker(std::uint64_t file_limit) : limit_(std::max<std::uint64_t>(file_limit, 1)) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "audio-index");
    run();
  });
}

// Waits for file tasks already running, because run() does not leave while any remain.
AudioWorker::~AudioWorker() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void AudioWorker::stop() {
  // Set before the wake-up, so a waiter that tests its condition again sees it.
  stop_ = true;
  audio_state().wakeup.update([] {});
}

// Each round fills free places with tasks. While any task runs, the round waits for one result and
// starts over; with none running it goes on to cleanup, index upkeep and rest. in_flight and tasks
// belong to this thread alone and need no lock.
void AudioWorker::run() {
  AudioIndexState& s = audio_state();
  std::set<AudioKey> in_flight;
  std::map<AudioKey, std::thread> tasks;
  bool run_active = false, store_changed = false, upkeep_due = false, cleanup_due = false,
       upkeep_failed = false;
  std::uint64_t files_since_upkeep = 0;
  const auto has_completed = [] {
    std::lock_guard lock(g_completed_mu);
    return !g_completed.empty();
  };
  // Sleeps in steps of 20 ms so that a stop is noticed quickly.
  const auto sleep_or_stop = [&](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  };
  while (true) {
    if (stop_ && tasks.empty()) break;
    const bool cancel = s.cancel_requested;
    const bool preparing = s.preparing;
    const std::optional<std::string> missing = audio_features::audio_ffmpeg_missing();
    // While a stop holds, removals still go through: a deleted file must not stay findable
    // until the next rules save.
    if (!preparing && !missing && !upkeep_due && !cleanup_due && !stop_) {
      // Not reached while upkeep or cleanup is due: starting no new files lets the running ones
      // finish, which is the one way to the housekeeping below.
      while (tasks.size() < limit_) {
        auto change = next_pending_audio_change(in_flight, /*deletes_only=*/cancel);
        if (!change) break;
        if (!run_active) {
          s.current_file_count = 0;
          s.start_time = unix_seconds_now();
          run_active = true;
        }
        in_flight.insert(change->key());
        tasks.emplace(change->key(), std::thread([c = *change] {
                        ::pthread_setname_np(::pthread_self(), "audio-file");
                        AudioResult<void> result;
                        // An exception that left the thread function would end the process, so it
                        // becomes a failed result instead.
                        try {
                          result = apply_audio_change(c);
                        } catch (const std::exception& e) {
                          result = std::unexpected(AudioError{e.what(), {}});
                        }
                        {
                          std::lock_guard lock(g_completed_mu);
                          // Queued before the wake-up, so that has_completed is already true when
                          // the worker looks.
                          g_completed.push_back({c, std::move(result)});
                        }
                        audio_state().wakeup.update([] {});
                      }));
      }
      s.total_file_count = s.current_file_count + count_pending_audio_changes();
    }
    if (!tasks.empty()) {
      s.indexing = true;
      s.wakeup.wait(has_completed);
      std::optional<Completed> done;
      {
        std::lock_guard lock(g_completed_mu);
        if (!g_completed.empty()) {
          done = std::move(g_completed.front());
          g_completed.pop_front();
        }
      }
      if (!done) continue;  // a wake-up: fill again
      const AudioKey key = done->change.key();
      in_flight.erase(key);
      if (auto it = tasks.find(key); it != tasks.end()) {
        // The thread has already delivered its result, so this join is short.
        it->second.join();
        tasks.erase(it);
      }
      if (!done->result) {
        const std::string text = done->result.error().text();
        log_error(fmt::format("audio indexing error {}: {}", done->change.full_path, text));
        s.set_last_error(fmt::format("{}: {}", done->change.full_path, text));
        // A failed upsert may have left rows of an unpublished generation.
        cleanup_due = true;
      } else {
        store_changed = true;
        ++files_since_upkeep;
      }
      // Removals run through a stop, so they settle as usual; other changes met by a stop stay.
      const bool cancelled = s.cancel_requested.load() && done->change.op != kOpDelete;
      const bool settled = finish_audio_change(done->change, done->change.op, done->change.attempts,
                                               done->result.has_value(), cancelled);
      if (settled) ++s.current_file_count;
      // Due from the 128th applied change on, deletes included: 127 is not enough, 128 is.
      upkeep_due = files_since_upkeep > 127;
      continue;
    }
    upkeep_failed = false;
    if (missing && count_pending_audio_changes() > 0) {
      s.set_last_error(fmt::format(
          "Audio indexing requires {}. Place ffmpeg beside the application or in PATH, then restart.",
          *missing));
    }
    // No task is running here, which the cleanup depends on.
    if (cleanup_due) {
      if (auto cleaned = cleanup_stale_audio_generations(); !cleaned) {
        s.set_last_error("Audio generation cleanup error: " + cleaned.error().text());
        log_error("audio generation cleanup error: " + cleaned.error().text());
      }
      // Cleared after a failure as well, because while it is set no new file is started.
      cleanup_due = false;
    }
    // Upkeep runs once the queue is empty, or earlier when enough files have been applied, so a
    // long run does not put it off to the end.
    if (!s.cancel_requested && !s.preparing && store_changed &&
        (upkeep_due || count_pending_audio_changes() == 0)) {
      if (auto kept = audio_vector_index_upkeep(); kept) {
        store_changed = false;
        files_since_upkeep = 0;
        upkeep_due = false;
      } else {
        s.set_last_error("Audio vector index maintenance error: " + kept.error().text());
        log_error("audio vector index maintenance error: " + kept.error().text());
        // store_changed stays set, so a later pass tries again, while the cleared count and flag
        // let files go on in between.
        upkeep_failed = true;
        files_since_upkeep = 0;
        upkeep_due = false;
      }
    }
    // Cleared even if the upkeep was passed over because of a stop or a rules update; left set, it
    // would block new files.
    upkeep_due = false;
    if (!s.cancel_requested && !s.preparing && !missing && count_pending_audio_changes() > 0 && !stop_) {
      // Gives a failing store a pause before more files are started.
      if (upkeep_failed) sleep_or_stop(2s);
      continue;
    }
    s.indexing = false;
    // The last error is cleared only after a run without failed changes and with its upkeep done;
    // otherwise it stays visible.
    if (run_active && count_failed_audio_changes() == 0 && !store_changed) s.set_last_error({});
    run_active = false;
    if (upkeep_failed) {
      sleep_or_stop(2s);
    } else {
      s.wakeup.wait([this] { return stop_.load(); });
    }
  }
}

void start_audio_worker_once() {
  // exchange() tests and sets in one step, so of several callers at once just one goes on to
  // create the worker.
  if (audio_state().worker_started.exchange(true)) return;
  // The process's worker lives until the process ends.
  static AudioWorker* worker = new AudioWorker(audio_worker_parallelism());
  (void)worker;
}

}  // namespace vandrelle::com::audio_store

namespace vandrelle::com::audio_store {

void AudioChangeQueue::push(const std::vector<ntfs_cache::IndexOp>& batch, std::uint8_t drive) {
  {
    std::lock_guard lock(mu_);
    auto& inodes = changed_[drive];
    for (const ntfs_cache::IndexOp& op : batch)
      if (op.inode) inodes.insert(*op.inode);
    // changed_[drive] creates an entry even if no event had an inode. Left empty, it would count
    // as work and make pop() return an empty batch.
    if (inodes.empty()) changed_.erase(drive);
  }
  ready_.notify_one();
}

std::optional<std::pair<std::vector<ntfs_cache::IndexOp>, std::uint8_t>> AudioChangeQueue::pop() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return closed_ || !changed_.empty(); });
  // True here only after close(). Changes queued before the close are still handed over first.
  if (changed_.empty()) return std::nullopt;
  auto first = changed_.begin();
  std::pair<std::vector<ntfs_cache::IndexOp>, std::uint8_t> out;
  out.second = first->first;
  out.first.reserve(first->second.size());
  for (std::uint64_t inode : first->second) {
    ntfs_cache::IndexOp op;
    op.inode = inode;
    // The original kinds are not kept. One kind serves for all, since feed_audio_changes reads
    // just the inode.
    op.kind = ntfs_cache::IndexOpKind::kModify;
    out.first.push_back(op);
  }
  // Removed before the batch is fed, so a file that changes again meanwhile enters a new set and
  // is fed once more.
  changed_.erase(first);
  return out;
}

void AudioChangeQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

// Counts files, not drives: three inodes on one drive and two on another give 5. A batch already
// popped is not included.
std::size_t AudioChangeQueue::pending() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [drive, inodes] : changed_) n += inodes.size();
  return n;
}

}  // namespace vandrelle::com::audio_store
