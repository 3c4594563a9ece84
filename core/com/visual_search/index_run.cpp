/*
 * Turns candidate files into rows of two tables, descriptors and ready, and mirrors the ready
 * table in memory as ready_set and whole_set. Worker threads describe files, one collecting thread
 * commits images in batches, and videos write their own rows. Two entry points feed this, a full
 * cycle over the selected files and a feed of single file changes, and both hold index_lock while
 * they work. Appends happen under store_lock, with ready_mu taken inside it for the sets. A
 * generation number, tested between steps, lets a newer run stop an older one.
 */
#include "core/com/visual_search/index_run.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <pthread.h>

#include "base/log.hpp"
#include "core/com/visual_media/image_descriptors.hpp"
#include "core/com/visual_media/run_state.hpp"
#include "core/com/visual_media/video_frames.hpp"

namespace vandrelle::com::visual_search {

namespace {

namespace vm = visual_media;

constexpr std::size_t kCommitFiles = 64;
constexpr std::size_t kDeleteChunk = 128;
constexpr std::uint32_t kMaxCount = 4294967295u;

// Saturates where plain addition would wrap. With a = UINT64_MAX - 1 and b = 5, a exceeds
// UINT64_MAX - 5, so the result is UINT64_MAX; the test itself cannot overflow.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint32_t sat_u32(std::uint64_t v) { return v > kMaxCount ? kMaxCount : static_cast<std::uint32_t>(v); }

void log_error(const std::string& line) { base::log(base::LogLevel::error, "visual", line); }

const std::string kCancelled = "visual indexing cancelled";

// Runs delete filters built from per-file terms, 128 files to a filter, on both tables.
void delete_terms(VisionStore& store, const std::vector<std::string>& terms) {
  // 300 terms make three filters, of 128, 128 and 44 terms, each shaped as (a) OR (b). An empty
  // list makes no filter, so no delete is sent. Delete results are dropped, so callers carry on
  // after a failed one.
  for (std::size_t at = 0; at < terms.size(); at += kDeleteChunk) {
    std::string filter;
    for (std::size_t i = at; i < std::min(terms.size(), at + kDeleteChunk); ++i)
      filter += (filter.empty() ? "(" : " OR (") + terms[i] + ")";
    (void)store.descriptors.delete_rows(filter);
    (void)store.ready.delete_rows(filter);
  }
}

// The caller holds store_lock and passes the freshly counted descriptor rows.
// vector_index_check_at is the row count at which the next look is due, and create_vector_index
// returns the new one, so commits below it cost a comparison only.
void upkeep_vector_index(VisionStore& store, std::uint64_t rows, bool refresh_vector_index) {
  VisionStoreState& s = vision_store_state();
  if (refresh_vector_index && rows >= s.vector_index_check_at.load())
    s.vector_index_check_at = create_vector_index(store.descriptors);
}

// The index check of a commit, once for a whole run: under the writers' lock, with the counters
// read afresh.
void upkeep_vector_index_after_run() {
  VisionStoreState& s = vision_store_state();
  if (s.descriptor_rows.load() < s.vector_index_check_at.load()) return;
  std::lock_guard lock(s.store_lock);
  auto store = open_vision_store();
  if (!store) return;
  const auto [files, rows] = refresh_store_counts(*store);
  upkeep_vector_index(*store, rows, true);
}

// Writes a video in three phases: clear leftovers of this version, append descriptor rows batch by
// batch, then swap the ready row. store_lock is taken afresh for each phase and batch and is free
// during decoding and description, so image commits can go in between. Until the last phase
// ready_set does not name this version, which keeps its partial rows out of results.
VisualFileOutcome prepare_video(const VisualIndexCandidate& c, std::uint64_t generation,
                                bool refresh_vector_index) {
  VisionStoreState& s = vision_store_state();
  auto superseded = [&] { return vm::visual_run_superseded(generation); };
  if (superseded()) return OutcomeFailure{kCancelled};
  auto probe = vm::probe_video_iframes(c.full_path, true, generation);
  if (!probe) return OutcomeFailure{probe.error().message};
  if (superseded()) return OutcomeFailure{kCancelled};
  {
    std::lock_guard lock(s.store_lock);
    auto store = open_vision_store();
    if (!store) return OutcomeFailure{store.error().message};
    const VisualKey key{c.drive_index, c.object_key};
    // This version is already marked ready and is being redone. Its ready row and set entry go
    // before its descriptors, so nothing calls the version complete while its rows are missing.
    if (s.ready_modified(key) == c.modified) {
      if (auto d = store->ready.delete_rows(visual_object_filter(c.drive_index, c.object_key)); !d)
        return OutcomeFailure{d.error().message};
      std::unique_lock w(s.ready_mu);
      s.ready_set.erase(key);
    }
    (void)store->descriptors.delete_rows(visual_version_filter(c.drive_index, c.object_key, c.modified));
    refresh_store_counts(*store);
  }
  std::uint64_t total = 0, next_id = 0;
  if (superseded()) return OutcomeFailure{kCancelled};
  auto extracted = vm::extract_video_frame_batch(c.full_path, *probe, true, 0, 0, generation);
  while (true) {
    if (!extracted) return OutcomeFailure{extracted.error().message};
    const vm::ExtractedFrameBatch& current = *extracted;
    // The next batch starts after this batch's last frame, known once this batch is extracted. So
    // ffmpeg decodes the next batch while the frame pool describes this one, and the two share the
    // cores instead of taking turns; rows still go to the store batch by batch, in frame order.
    const bool more =
        !current.done && !current.frames.empty() && current.frames.back().timestamp_ms != UINT64_MAX;
    // Declared after probe and extracted, so on an exception it is destroyed first, and a future
    // from std::async waits for its task there. The task's references therefore stay valid.
    std::future<vm::MediaResult<vm::ExtractedFrameBatch>> ahead;
    if (more)
      ahead = std::async(std::launch::async, [&c, &probe, &current, next_id, generation] {
        // If this batch holds 30 frames from id 60 on and ends at 5000 ms, the next one starts at
        // 5001 ms with id 90. The flag more has ruled out the timestamp that would wrap to 0 here.
        return vm::extract_video_frame_batch(c.full_path, *probe, false,
                                             current.frames.back().timestamp_ms + 1,
                                             sat_add(next_id, current.frames.size()), generation);
      });
    auto batch = vm::describe_video_frame_batch(current, generation);
    std::optional<vm::MediaResult<vm::ExtractedFrameBatch>> next;
    // Collect the task before any return below and before extracted is overwritten, since it reads
    // current, which refers into extracted. Its own error is looked at on the next turn of the
    // loop, after this batch's rows are stored.
    if (ahead.valid()) next.emplace(ahead.get());
    if (!batch) return OutcomeFailure{batch.error().message};
    if (superseded()) return OutcomeFailure{kCancelled};
    if (!batch->rows.empty()) {
      std::vector<VisionDescriptorRow> rows;
      rows.reserve(batch->rows.size());
      for (const auto& r : batch->rows)
        rows.push_back({c.drive_index, c.object_key, c.modified, kMediaVideo, r.frame_id, r.timestamp_ms,
                        r.vector, r.x, r.y});
      std::lock_guard lock(s.store_lock);
      auto store = open_vision_store();
      if (!store) return OutcomeFailure{store.error().message};
      if (auto a = store->descriptors.append(build_descriptor_batch(rows)); !a)
        return OutcomeFailure{a.error().message};
      s.descriptor_rows.fetch_add(rows.size());
      total = sat_add(total, rows.size());
    }
    if (superseded()) return OutcomeFailure{kCancelled};
    if (batch->frame_count == 0 || batch->done) break;
    next_id = sat_add(next_id, batch->frame_count);
    if (!next) return OutcomeFailure{"invalid timestamp at video index batch boundary"};
    extracted = std::move(*next);
  }
  if (superseded()) return OutcomeFailure{kCancelled};
  // A video that gave no rows still gets a ready row, with count 0. Without it each full cycle
  // would find the file missing from ready_set and decode it again.
  const VisionReadyRow ready{c.object_key, c.modified, sat_u32(total), c.drive_index, kMediaVideo};
  std::lock_guard lock(s.store_lock);
  auto store = open_vision_store();
  if (!store) return OutcomeFailure{store.error().message};
  (void)store->descriptors.delete_rows(visual_other_versions_filter(c.drive_index, c.object_key, c.modified));
  if (auto d = store->ready.delete_rows(visual_object_filter(c.drive_index, c.object_key)); !d)
    return OutcomeFailure{d.error().message};
  if (auto a = store->ready.append(build_ready_batch({ready})); !a) return OutcomeFailure{a.error().message};
  {
    // Memory follows the store: the set names the version after its ready row is written. Videos
    // have no whole picture here, so an entry left from when this key was an image goes.
    std::unique_lock w(s.ready_mu);
    s.ready_set[{c.drive_index, c.object_key}] = c.modified;
    s.whole_set.erase({c.drive_index, c.object_key});
  }
  const auto [files, rows] = refresh_store_counts(*store);
  upkeep_vector_index(*store, rows, refresh_vector_index);
  return OutcomeStored{total};
}

}  // namespace

// Videos come back as OutcomeStored, already written; images come back as PreparedVisualFile and
// reach the store through commit_visual_batch. Either may come back as OutcomeFailure instead.
VisualFileOutcome prepare_visual_file(const VisualIndexCandidate& c, std::uint64_t generation,
                                      bool refresh_vector_index) {
  if (vm::visual_run_superseded(generation)) return OutcomeSuperseded{};
  // Workers call this straight from a std::thread, where an escaping exception would end the
  // process. Turning it into an outcome also keeps the count of one result per candidate that the
  // collecting loop waits for.
  try {
    if (c.media_kind == kMediaVideo) return prepare_video(c, generation, refresh_vector_index);
    auto described = vm::extract_image_description(c.full_path, vm::kIndexImageSettings);
    if (!described) return OutcomeFailure{described.error().message};
    const std::vector<vm::VisualQueryDescriptor>* descriptors = &described->descriptors;
    PreparedVisualFile file;
    file.whole = described->whole;
    file.object_key = c.object_key;
    file.modified = c.modified;
    file.drive_index = c.drive_index;
    file.media_kind = kMediaImage;
    file.rows.reserve(descriptors->size());
    for (const auto& d : *descriptors)
      file.rows.push_back({c.drive_index, c.object_key, c.modified, kMediaImage, d.frame_index,
                           d.timestamp_ms, d.vector, d.x, d.y});
    file.descriptor_count = sat_u32(file.rows.size());
    return file;
  } catch (const std::exception& e) {
    return OutcomeFailure{fmt::format("visual preparation task failed: {}", e.what())};
  }
}

// Order matters: clear this version, append descriptors, append ready rows, switch the sets, and
// drop other versions last. An error returns at the step that failed, and the deletes and appends
// before it are not rolled back.
std::expected<void, VisualQueryError> commit_visual_batch(std::vector<PreparedVisualFile> files,
                                                          bool refresh_vector_index) {
  if (files.empty()) return {};
  std::map<VisualKey, std::size_t> last;
  // A file that appears twice is written once, in its last form: with the same key at positions 0
  // and 2, last holds 2 and the rows at 0 are ignored. Otherwise both sets of rows would be
  // appended.
  for (std::size_t i = 0; i < files.size(); ++i) last[{files[i].drive_index, files[i].object_key}] = i;
  std::vector<VisionReadyRow> ready;
  std::vector<VisionDescriptorRow> rows;
  std::vector<std::string> same_version, other_versions;
  for (const auto& [key, i] : last) {
    PreparedVisualFile& f = files[i];
    ready.push_back({f.object_key, f.modified, f.descriptor_count, f.drive_index, kMediaImage, f.whole});
    same_version.push_back(visual_version_filter(f.drive_index, f.object_key, f.modified));
    other_versions.push_back(visual_other_versions_filter(f.drive_index, f.object_key, f.modified));
    std::move(f.rows.begin(), f.rows.end(), std::back_inserter(rows));
  }
  VisionStoreState& s = vision_store_state();
  std::lock_guard lock(s.store_lock);
  auto store = open_vision_store();
  if (!store) return std::unexpected(store.error());
  // Rows of this very version (an earlier attempt) go first; the other versions stay until the new
  // rows are in, so a failed append leaves the old version indexed.
  delete_terms(*store, same_version);
  {
    std::unique_lock w(s.ready_mu);
    // An entry for an older version is left alone, so that version can still be found while the
    // new rows go in. The entry for this same version goes, as its rows are being replaced.
    for (const auto& [key, i] : last)
      if (auto it = s.ready_set.find(key); it != s.ready_set.end() && it->second == files[i].modified)
        s.ready_set.erase(it);
  }
  if (!rows.empty()) {
    if (auto a = store->descriptors.append(build_descriptor_batch(rows)); !a)
      return visual_failure(VisualQueryErrorKind::store, a.error().message);
  }
  // Ready rows come after descriptors, so a failure between the two leaves rows that no ready row
  // vouches for, and the same-version delete of the next attempt clears them.
  if (auto a = store->ready.append(build_ready_batch(ready)); !a)
    return visual_failure(VisualQueryErrorKind::store, a.error().message);
  {
    std::unique_lock w(s.ready_mu);
    for (const auto& [key, i] : last) {
      s.ready_set[key] = files[i].modified;
      if (files[i].whole.pixels_hash != 0)
        s.whole_set[key] = {files[i].modified, files[i].whole};
      else
        s.whole_set.erase(key);
    }
  }
  delete_terms(*store, other_versions);
  const auto [ready_rows, descriptor_rows] = refresh_store_counts(*store);
  upkeep_vector_index(*store, descriptor_rows, refresh_vector_index);
  return {};
}

// Workers pull candidates through a shared counter and push one outcome for each; this thread
// takes exactly candidates.size() outcomes and does all image commits. It blocks until the run is
// over.
std::uint64_t run_visual_preparation_tasks(std::vector<VisualIndexCandidate> candidates,
                                           std::uint64_t generation, bool refresh_vector_index,
                                           bool count_progress) {
  if (candidates.empty() || vm::visual_run_superseded(generation)) return 0;
  const std::size_t limit = std::min<std::size_t>(vm::available_parallelism_or_one(), candidates.size());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable ready_cv;
  std::deque<VisualFileOutcome> results;
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < limit; ++w) {
    workers.emplace_back([&] {
      ::pthread_setname_np(::pthread_self(), "visual-index");
      for (std::size_t i; (i = next.fetch_add(1)) < candidates.size();) {
        VisualFileOutcome outcome = prepare_visual_file(candidates[i], generation, refresh_vector_index);
        std::lock_guard lock(mu);
        results.push_back(std::move(outcome));
        ready_cv.notify_one();
      }
    });
  }
  std::uint64_t total = 0;
  std::vector<PreparedVisualFile> pending;
  auto commit = [&] {
    std::vector<PreparedVisualFile> batch;
    batch.swap(pending);
    if (vm::visual_run_superseded(generation)) return;
    if (auto done = commit_visual_batch(std::move(batch), refresh_vector_index); !done)
      log_error("visual index commit error: " + done.error().message);
  };
  for (std::size_t received = 0; received < candidates.size(); ++received) {
    VisualFileOutcome outcome;
    {
      std::unique_lock lock(mu);
      ready_cv.wait(lock, [&] { return !results.empty(); });
      outcome = std::move(results.front());
      results.pop_front();
    }
    // Outcomes are still drained after the run is superseded: the loop must take one per
    // candidate, and workers go on delivering them, quickly, as prepare_visual_file then returns
    // at its first line.
    if (vm::visual_run_superseded(generation)) continue;
    if (std::holds_alternative<OutcomeSuperseded>(outcome)) continue;
    if (count_progress) vm::visual_run_state().progress_current.fetch_add(1);
    if (auto* f = std::get_if<OutcomeFailure>(&outcome)) {
      if (!vm::visual_run_superseded(generation)) log_error("visual index error: " + f->error);
    } else if (auto* st = std::get_if<OutcomeStored>(&outcome)) {
      total = sat_add(total, st->rows);
    } else if (auto* p = std::get_if<PreparedVisualFile>(&outcome)) {
      total = sat_add(total, p->rows.size());
      pending.push_back(std::move(*p));
      // 150 images give commits of 64 and 64 here and one of 22 after the loop.
      if (pending.size() == kCommitFiles) commit();
    }
  }
  // The workers use this function's locals by reference, so they must end before it returns.
  for (std::thread& t : workers) t.join();
  if (!pending.empty()) commit();
  return total;
}

// ---- the full pass ----

namespace {

// Together these two flags fold overlapping requests into one pass: the first says a pass is under
// way, the second that another was asked for meanwhile. Ten requests during one cycle cause a
// single further cycle.
std::atomic<bool> g_startup_running{false};
std::atomic<bool> g_startup_rerun{false};

struct ReadyColumns {
  const vstore::Column *drive, *key, *modified;
};

// True while the name index still holds the indexed version of a file: its inode leads to a live
// slot with the same modified time. The one reason both passes drop a file without asking the
// rules. The caller holds the read side of the name index's lock.
bool indexed_version_current(const ntfs_cache::CoreData& data, const VisualKey& key, std::uint64_t modified) {
  const auto [drive, inode] = key;
  const auto slot = ntfs_cache::inode_to_slot(data, drive, inode);
  return slot && drive < data.drive_count() && *slot < data.slots[drive].size() &&
         !data.slots[drive][*slot].is_free() && data.slots[drive][*slot].modified == modified;
}

// One cycle under the index lock; false in `superseded` means it ran to its end.
std::expected<void, VisualQueryError> full_cycle(CoreRef core, std::uint64_t generation) {
  VisionStoreState& s = vision_store_state();
  const LoadedVisualRules loaded = read_visual_rules_checked();
  auto store = open_vision_store();
  if (!store) return std::unexpected(store.error());
  // A store made before the descriptor rows had their key index gets it here, before the pass
  // deletes or commits anything.
  (void)ensure_scalar_index(store->descriptors, "object_key");
  std::vector<VisionReadyRow> ready_rows;
  std::optional<std::string> scan_error;
  // The scan rebuilds the in-memory sets from the stored ready rows. Problems found in a batch are
  // put in scan_error, since the callback can only answer true or false.
  auto scanned = store->ready.scan(
      {{"drive_index", "object_key", "modified", "media_kind", "descriptor_count", "whole", "whole_aspect",
        "whole_hash"},
       std::nullopt,
       false,
       1024},
      [&](const vstore::Batch& b) {
        using vstore::ColumnType;
        const vstore::Column *d = nullptr, *k = nullptr, *m = nullptr, *w = nullptr, *a = nullptr,
                             *h = nullptr;
        const vstore::WantedColumn wanted[] = {
            {"drive_index", ColumnType::u8, &d},   {"object_key", ColumnType::u64, &k},
            {"modified", ColumnType::u64, &m},     {"media_kind", ColumnType::u8},
            {"descriptor_count", ColumnType::u32}, {"whole", ColumnType::vector_f32, &w},
            {"whole_aspect", ColumnType::f32, &a}, {"whole_hash", ColumnType::u64, &h}};
        if (const auto missing = b.find_all(wanted)) {
          scan_error = fmt::format("missing {}", *missing);
          return false;
        }
        constexpr std::size_t dims = vm::kWholePictureDims;
        // The pictures lie end to end in one float array, row r at r * dims. A shorter array would
        // put subspan out of range, so the length is checked first.
        if (w->floats.size() != b.rows * dims) {
          scan_error = "invalid whole picture length";
          return false;
        }
        for (std::size_t r = 0; r < b.rows; ++r)
          ready_rows.push_back({k->ints[r], m->ints[r], 0, static_cast<std::uint8_t>(d->ints[r]), 0,
                                vm::whole_picture_from_floats(std::span(w->floats).subspan(r * dims, dims),
                                                              a->floats[r], h->ints[r])});
        return true;
      });
  if (!scanned) return visual_failure(VisualQueryErrorKind::store, scanned.error().message);
  if (scan_error) return visual_failure(VisualQueryErrorKind::store, std::move(*scan_error));
  std::map<VisualKey, std::uint64_t> current;
  std::map<VisualKey, WholeEntry> wholes;
  std::vector<VisualKey> stale;
  {
    std::shared_lock lock(*core.lock);
    const ntfs_cache::CoreData& data = *core.data;
    for (const VisionReadyRow& row : ready_rows) {
      const VisualKey key{row.drive_index, row.object_key};
      if (indexed_version_current(data, key, row.modified)) {
        current[key] = row.modified;
        if (row.whole.pixels_hash != 0) wholes[key] = {row.modified, row.whole};
      } else {
        stale.push_back(key);
      }
    }
  }
  for (std::size_t at = 0; at < stale.size(); at += 128)
    delete_visual_rows(*store, std::vector<VisualKey>(stale.begin() + static_cast<std::ptrdiff_t>(at),
                                                      stale.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min(stale.size(), at + 128))));
  {
    std::unique_lock w(s.ready_mu);
    s.ready_set = current;
    s.whole_set = std::move(wholes);
  }
  s.ready_files = current.size();
  s.descriptor_rows = store->descriptors.count_rows().value_or(0);
  (void)ensure_scalar_index(store->ready, "drive_index");
  (void)ensure_scalar_index(store->ready, "object_key");

  VisualSelection selection = select_visual_index_files(core, loaded.rules);
  std::set<VisualKey> selected;
  for (const auto& c : selection.candidates) selected.insert({c.drive_index, c.object_key});
  if (!selection.complete)
    log_error("visual index error: a rule's name search failed; indexed files are kept this time");
  // A file missing from the selection is dropped only when that absence means something. With
  // rules that did not load properly or a search that failed, acting on it could empty the index
  // of files that still belong there.
  if (loaded.trusted && selection.complete) {
    std::vector<VisualKey> deselected;
    {
      std::shared_lock r(s.ready_mu);
      for (const auto& [key, modified] : s.ready_set)
        if (!selected.contains(key)) deselected.push_back(key);
    }
    if (auto d = delete_visual_keys(deselected); !d) return std::unexpected(d.error());
  }
  std::vector<VisualIndexCandidate> to_index;
  {
    std::shared_lock r(s.ready_mu);
    for (auto& c : selection.candidates) {
      auto it = s.ready_set.find({c.drive_index, c.object_key});
      // A file ready at modified 100 is skipped while its candidate says 100 and goes in again at
      // 120. The test is for difference, so an older time counts as a change too.
      if (it == s.ready_set.end() || it->second != c.modified) to_index.push_back(std::move(c));
    }
  }
  vm::start_visual_progress(to_index.size());
  if (vm::visual_run_superseded(generation)) return {};
  // The false holds back index upkeep in the commits; the index is built once below, and only if
  // the run produced rows.
  const std::uint64_t total = run_visual_preparation_tasks(std::move(to_index), generation, false, true);
  auto again = open_vision_store();
  if (!again) return {};
  refresh_store_counts(*again);
  if (total != 0) {
    (void)ensure_scalar_index(again->ready, "drive_index");
    (void)ensure_scalar_index(again->ready, "object_key");
    s.vector_index_check_at = create_vector_index(again->descriptors);
  }
  return {};
}

}  // namespace

std::expected<void, VisualQueryError> run_visual_startup_index(CoreRef core) {
  // A second caller does not wait: it leaves a request and returns success at once, before
  // begin_visual_run, so it does not start a new generation over the pass at work.
  if (g_startup_running.exchange(true)) {
    g_startup_rerun = true;
    return {};
  }
  vm::VisualRunState& run = vm::visual_run_state();
  const std::uint64_t generation = vm::begin_visual_run();
  run.indexing = true;
  vm::start_visual_progress(0);
  std::optional<VisualQueryError> error;
  while (true) {
    g_startup_rerun = false;
    if (vm::visual_run_superseded(generation)) break;
    {
      std::lock_guard lock(run.index_lock);
      // Waiting for the lock can take long, as the change pass holds it for its whole run, so the
      // generation is tested again.
      if (vm::visual_run_superseded(generation)) break;
      auto cycle = full_cycle(core, generation);
      if (!cycle) error = cycle.error();
    }
    if (error || vm::visual_run_superseded(generation)) break;
    vm::finish_visual_progress();
    if (g_startup_rerun.exchange(false)) continue;
    run.indexing = false;
    g_startup_running = false;
    // Closes a gap: a caller arriving after the test above but before g_startup_running fell saw a
    // pass at work, left its request and went away. It is picked up here, unless yet another
    // caller has already taken the running flag, in which case that one does the cycle.
    if (g_startup_rerun.exchange(false) && !g_startup_running.exchange(true)) {
      run.indexing = true;
      continue;
    }
    if (vm::visual_run_superseded(generation)) g_startup_rerun = false;
    return {};
  }
  if (!vm::visual_run_superseded(generation)) vm::finish_visual_progress();
  run.indexing = false;
  g_startup_running = false;
  if (vm::visual_run_superseded(generation)) g_startup_rerun = false;
  if (error) return std::unexpected(*error);
  return {};
}

// The thread is detached, so nothing joins it: the lock and data that core points to must outlive
// the pass.
void spawn_visual_full_pass(CoreRef core, std::string context) {
  std::thread([core, context = std::move(context)] {
    ::pthread_setname_np(::pthread_self(), "visual-pass");
    if (auto done = run_visual_startup_index(core); !done) log_error(context + done.error().message);
  }).detach();
}

// ---- the change pass ----

VisualChangeFeed::VisualChangeFeed(CoreRef core) : core_(core) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "visual-changes");
    run();
  });
}

VisualChangeFeed::~VisualChangeFeed() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that run cannot test its condition just before and then sleep through the
    // notify. Changes still pending are handled first, as run leaves only when the map is empty,
    // so the join can take a while.
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void VisualChangeFeed::push(std::uint8_t drive, const std::vector<VisualChange>& changes) {
  bool any = false;
  {
    std::lock_guard lock(mu_);
    for (const VisualChange& c : changes) {
      if (!ntfs_cache::is_index_op_kind(c.kind)) continue;
      pending_[{drive, c.inode}] = c.kind;
      any = true;
    }
  }
  // The pass and wait_idle sleep on the same condition variable, so notify_one might wake the
  // wrong one.
  if (any) cv_.notify_all();
}

void VisualChangeFeed::wait_idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_.empty() && !busy_; });
}

void VisualChangeFeed::run() {
  while (true) {
    std::map<VisualKey, ntfs_cache::IndexOpKind> taken;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
      if (pending_.empty() && closed_) return;
      taken.swap(pending_);
      // Set in the same locked step as the swap; otherwise wait_idle could see an empty map and no
      // work while the taken changes are still to be handled.
      busy_ = true;
    }
    handle(std::move(taken));
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
}

void VisualChangeFeed::handle(std::map<VisualKey, ntfs_cache::IndexOpKind> changes) {
  vm::VisualRunState& run = vm::visual_run_state();
  VisionStoreState& s = vision_store_state();
  std::lock_guard lock(run.index_lock);
  const LoadedVisualRules loaded = read_visual_rules_checked();
  const VisualRules& rules = loaded.rules;
  {
    std::shared_lock r(s.ready_mu);
    if (rules.rules.empty() && s.ready_set.empty()) return;
  }
  std::vector<VisualIndexCandidate> candidates;
  std::vector<VisualKey> removals;
  for (const auto& [key, kind] : changes) {
    const auto [drive, inode] = key;
    // Whether "not selected" can be believed: rules from a file that did not parse (the defaults
    // select nothing) or a rule whose search failed say nothing about this file.
    bool selection_known = loaded.trusted;
    using ntfs_cache::IndexOpKind;
    if (kind == IndexOpKind::kCreate || kind == IndexOpKind::kModify || kind == IndexOpKind::kRenameNew) {
      std::optional<std::uint32_t> slot;
      {
        std::shared_lock r(*core_.lock);
        slot = ntfs_cache::inode_to_slot(*core_.data, drive, inode);
      }
      if (slot) {
        VisualSelection one = collect_visual_candidates(core_, drive, *slot, rules);
        if (!one.candidates.empty()) {
          candidates.push_back(std::move(one.candidates.front()));
          continue;
        }
        // An empty result counts as "not selected" only if the rules were trusted and this search
        // was complete.
        selection_known = selection_known && one.complete;
      }
    }
    const auto indexed = s.ready_modified(key);
    if (!indexed) continue;
    if (!selection_known) {
      // As the full pass does then: the file goes only when the name index no longer holds the
      // indexed version, never because the rules did not pick it.
      std::shared_lock r(*core_.lock);
      if (indexed_version_current(*core_.data, key, *indexed)) continue;
    }
    removals.push_back(key);
    if (removals.size() == 128) delete_visual_files(removals);
  }
  delete_visual_files(removals);
  if (candidates.empty()) return;
  const std::uint64_t generation = vm::begin_visual_run();
  run.indexing = true;
  vm::start_visual_progress(candidates.size());
  // The commits of this run leave the nearest-neighbour index alone; it is looked at once when
  // they are done. A burst of new files (a folder of photos copied in) then trains or tops up the
  // index once instead of at every few commits under the writers' lock, and the rows committed
  // meanwhile are searched exactly.
  run_visual_preparation_tasks(std::move(candidates), generation, false, true);
  upkeep_vector_index_after_run();
  if (!vm::visual_run_superseded(generation)) vm::finish_visual_progress();
  run.indexing = false;
}

ntfs_cache::ChangeBus::Subscription follow_visual_changes(ntfs_cache::ChangeBus& bus,
                                                          VisualChangeFeed& feed) {
  // The callback keeps a reference to feed, so the subscription must end before feed is destroyed.
  // Operations without an inode have no key for the map and are passed over.
  return bus.subscribe("visual-follow", [&feed](const ntfs_cache::AppliedChanges& applied) {
    for (const auto& [ops, drive] : applied.batches) {
      std::vector<VisualChange> changes;
      changes.reserve(ops.size());
      for (const ntfs_cache::IndexOp& op : ops)
        if (op.inode) changes.push_back({*op.inode, op.kind});
      feed.push(drive, changes);
    }
  });
}

}  // namespace vandrelle::com::visual_search
