#include "core/com/sync/apply.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "core/com/sync/arrival.hpp"
#include "core/com/sync/parallel.hpp"

namespace vandrelle::com::sync {

namespace {

constexpr std::string_view kLogTarget = "vandrelle_core::com::sync";
constexpr std::string_view kConflictMark = ".sync-conflict-";
// A path that changes again between the refresh of its entry and the move into place is refreshed
// and decided anew, this many times at most.
constexpr int kAttempts = 3;

struct timespec to_timespec(std::uint64_t ns) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
  return ts;
}

bool dir_is_empty(const RootDir& root, std::string_view rel) {
  auto fd = root.open_dir(rel);
  if (!fd) return true;
  std::error_code ec;
  std::filesystem::directory_iterator it(fmt::format("/proc/self/fd/{}", fd->get()), ec);
  return ec || it == std::filesystem::directory_iterator();
}

std::string join_rel(std::string_view parent, std::string_view leaf) {
  return parent.empty() ? std::string(leaf) : fmt::format("{}/{}", parent, leaf);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// All of `in` into `out`: inside the kernel where the file system lets it, else through a buffer.
std::expected<void, SyncError> copy_bytes(int in, int out) {
  bool in_kernel = true;
  std::string buffer;
  for (;;) {
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
        return os_failure(errno);
      in_kernel = false;
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return os_failure(errno);
      done += w;
    }
  }
}

std::string conflict_copy_candidate(std::string_view rel, const EntryRecord& record, int n) {
  const std::filesystem::path name(std::string(rel_name(rel)));
  const std::string stem = name.stem().string();
  const std::string ext = name.has_extension() ? name.extension().string() : std::string();
  const std::string a = sanitize_name_part(record.origin_device, "remote");
  const std::string c = sanitize_name_part(std::string_view(record.content_hash).substr(0, 8), "content");
  const std::string s = sanitize_name_part(stem.empty() ? "conflict" : stem, "conflict");
  std::string file = fmt::format("{}{}{}-{}-{}{}", s, kConflictMark, a, record.origin_counter, c, ext);
  if (n > 0) file += fmt::format("-{}", n);
  return join_rel(rel_parent(rel), file);
}

// Where the conflict copy of `loser` (a file) goes beside `rel`, and whether a file there holds it
// already: both sides name the copy after the version it keeps, so a side that meets the conflict
// second finds the other side's copy and keeps no second one.
std::expected<std::pair<std::string, bool>, SyncError> conflict_copy_slot(const RootDir& root,
                                                                          std::string_view rel,
                                                                          const EntryRecord& loser) {
  for (int n = 0;; ++n) {
    std::string candidate = conflict_copy_candidate(rel, loser, n);
    auto st = root.lstat(candidate);
    if (!st) return std::unexpected(st.error());
    if (!*st) return std::pair{std::move(candidate), false};
    if (S_ISREG((*st)->st_mode) && static_cast<std::uint64_t>((*st)->st_size) == loser.size) {
      auto hash = file_content_hash(root, candidate);
      if (hash && *hash == loser.content_hash) return std::pair{std::move(candidate), true};
    }
  }
}

// Which of two different states of one path takes it: a folder before a file (what the folder
// holds stays where it is), else the later edit; ties go by content hash and origin. Both sides
// compare the same two records, so they choose alike.
bool remote_takes_path(const EntryRecord& local, const EntryRecord& remote) {
  if (local.kind != remote.kind) return remote.kind == EntryKind::kDir;
  return std::tie(remote.mtime_ns, remote.content_hash, remote.origin_device, remote.origin_counter) >
         std::tie(local.mtime_ns, local.content_hash, local.origin_device, local.origin_counter);
}

enum class Put { placed, changed, stale };
// One decision: an outcome, or none when the path changed meanwhile and is decided anew.
using Attempt = std::expected<std::optional<ApplyOutcome>, SyncError>;
constexpr std::optional<ApplyOutcome> kAgain = std::nullopt;

class Applier {
 public:
  Applier(ApplyContext& ctx, const EntryRecord& record)
      : ctx_(ctx), record_(record), rel_(record.rel_path), root_id_(ctx.sync_root.root_id) {}

  Attempt attempt() {
    auto refreshed = refresh_entry(ctx_.db, ctx_.root, local_root(), rel_, record_.version);
    if (!refreshed) return std::unexpected(refreshed.error());
    if (refreshed->occupied) {
      base::log(base::LogLevel::warning, kLogTarget,
                fmt::format("sync record left alone: a link or special file stands at \"{}\"", rel_));
      return ApplyOutcome{};
    }
    if (!refreshed->entry) return arrive(Expect{});
    const EntryRecord& local = *refreshed->entry;
    const VersionOrder order = compare_entry_versions(local.version, record_.version);
    const bool same = same_entry_content(local, record_);
    if (order == VersionOrder::a_newer || (order == VersionOrder::equal && same)) return ApplyOutcome{};
    // One version with two states is what two sides left behind that settled a conflict each
    // their own way; it is settled as a conflict again, the same way on both.
    if (order == VersionOrder::equal ||
        (order == VersionOrder::concurrent && !local.deleted && !record_.deleted && !same))
      return settle_conflict(local);
    if (order == VersionOrder::b_newer) return take_newer(local, same);
    // Concurrent changes that do not contend.
    if (same || (!local.deleted && record_.deleted)) {
      // Identical states need only the merged version; an edit beats a deletion: the file stays
      // and, its version being newer than the peer's, goes back to the peer.
      if (auto s = store_merged_entry(ctx_.db, root_id_, local, record_); !s)
        return std::unexpected(s.error());
      return ApplyOutcome{true, false};
    }
    if (local.deleted && !record_.deleted) {
      EntryRecord merged = record_;
      merged.version = merge_entry_versions(local.version, record_.version);
      return arrive(Expect{local}, std::move(merged));
    }
    // Both deleted: the versions are merged all the same, so both sides hold one tombstone that
    // knows both deletions (a divergent move is told by it).
    if (auto s = store_merged_entry(ctx_.db, root_id_, local, record_); !s) return std::unexpected(s.error());
    return ApplyOutcome{true, false};
  }

 private:
  LocalRoot local_root() const { return {root_id_, ctx_.device_id, ctx_.chunk_size}; }

  std::expected<void, SyncError> store(EntryRecord rec) {
    auto stored = store_received_entry(ctx_.db, root_id_, std::move(rec));
    if (!stored) return std::unexpected(stored.error());
    return {};
  }

  // The record's content (a file) at `dest`.
  std::expected<Put, SyncError> put_file(const std::string& dest, const Expect& expect) {
    auto staged = ctx_.stage(record_);
    if (!staged) return std::unexpected(staged.error());
    if (!*staged) return Put::stale;
    return place(**staged, dest, expect);
  }
  std::expected<Put, SyncError> place(const Staged& staged, const std::string& dest, const Expect& expect) {
    auto placed = place_temporary(ctx_.root, staged.tmp_rel, dest, expect, record_.mtime_ns);
    if (!placed) return std::unexpected(placed.error());
    if (*placed == Placed::changed) return Put::changed;
    if (!staged.consumed.empty()) (void)ctx_.root.unlink(staged.consumed);
    return Put::placed;
  }
  // The record (not a tombstone) made real at its path, where `expect` says what is there.
  std::expected<Put, SyncError> put(const Expect& expect) {
    if (record_.kind != EntryKind::kDir) return put_file(rel_, expect);
    auto unchanged = destination_unchanged(ctx_.root, rel_, expect);
    if (!unchanged) return std::unexpected(unchanged.error());
    if (!*unchanged) return Put::changed;
    auto made = ctx_.root.open_dir(rel_, true);
    if (!made) return std::unexpected(made.error());
    if (auto owned = ctx_.root.chown_to_real_user(rel_); !owned) return std::unexpected(owned.error());
    return Put::placed;
  }

  // A conflict row for the copy beside `rel`, unless one of any link names it already.
  std::expected<bool, SyncError> note_conflict(const std::string& rel, const std::string& copy_rel) {
    const std::string full = (ctx_.root.path() / split_sync_path(copy_rel)).string();
    auto open = ctx_.db.has_open_conflict(root_id_, rel, full);
    if (!open) return std::unexpected(open.error());
    if (*open) return false;
    return ctx_.db.record_conflict(ctx_.link_id, root_id_, rel, full, record_.origin_device,
                                   "concurrent_update");
  }

  // The record arrives where this side holds nothing (no entry, or a tombstone): it is stored as
  // `stored` (the record, or the record with a merged version). A conflict copy made by the peer
  // tells of a conflict that the peer settled; this side lists it too.
  Attempt arrive(const Expect& expect, std::optional<EntryRecord> stored = std::nullopt) {
    if (record_.deleted) return ApplyOutcome{};  // nothing here and no history: nothing to keep
    auto put_done = put(expect);
    if (!put_done) return std::unexpected(put_done.error());
    if (*put_done == Put::changed) return kAgain;
    if (*put_done == Put::stale) return ApplyOutcome{};
    if (auto s = store(stored ? std::move(*stored) : record_); !s) return std::unexpected(s.error());
    bool listed = false;
    if (record_.kind == EntryKind::kFile)
      if (auto origin = conflict_copy_origin(rel_, record_.content_hash)) {
        auto noted = note_conflict(*origin, rel_);
        if (!noted) return std::unexpected(noted.error());
        listed = *noted;
      }
    return ApplyOutcome{true, listed};
  }

  // The peer's state is newer than this side's: it replaces it.
  Attempt take_newer(const EntryRecord& local, bool same) {
    const Expect expect{local};
    if (local.deleted) {
      if (record_.deleted) {
        if (auto s = store(record_); !s) return std::unexpected(s.error());
        return ApplyOutcome{true, false};
      }
      return arrive(expect);
    }
    if (same) {
      // Already here (the peer took this side's content, or both made the same change): the newer
      // version is taken over, the file stays as it is.
      EntryRecord taken = record_;
      taken.mtime_ns = local.mtime_ns;
      if (auto s = store(std::move(taken)); !s) return std::unexpected(s.error());
      return ApplyOutcome{true, false};
    }
    if (record_.deleted || local.kind != record_.kind) {
      // What stands at the path leaves it through the trash: a folder only when it holds nothing
      // (an entry kept by an earlier record of the page, or one not scanned yet, would go with it).
      if (local.kind == EntryKind::kDir && !dir_is_empty(ctx_.root, rel_)) {
        if (auto s = store_merged_entry(ctx_.db, root_id_, local, record_, &ctx_.device_id); !s)
          return std::unexpected(s.error());
        return ApplyOutcome{true, false};
      }
      std::optional<Staged> staged;
      if (!record_.deleted && record_.kind == EntryKind::kFile) {
        auto got = ctx_.stage(record_);
        if (!got) return std::unexpected(got.error());
        if (!*got) return ApplyOutcome{};
        staged = std::move(**got);
      }
      auto unchanged = destination_unchanged(ctx_.root, rel_, expect);
      if (!unchanged) return std::unexpected(unchanged.error());
      if (!*unchanged) {
        if (staged) (void)ctx_.root.unlink(staged->tmp_rel);
        return kAgain;
      }
      if (auto moved = move_to_sync_trash(ctx_.root, rel_); !moved) return std::unexpected(moved.error());
      if (!record_.deleted) {
        auto put_done = staged ? place(*staged, rel_, Expect{}) : put(Expect{});
        if (!put_done) return std::unexpected(put_done.error());
        if (*put_done == Put::changed) return kAgain;
      }
      if (auto s = store(record_); !s) return std::unexpected(s.error());
      return ApplyOutcome{true, false};
    }
    auto put_done = put(expect);
    if (!put_done) return std::unexpected(put_done.error());
    if (*put_done == Put::changed) return kAgain;
    if (*put_done == Put::stale) return ApplyOutcome{};
    if (auto s = store(record_); !s) return std::unexpected(s.error());
    return ApplyOutcome{true, false};
  }

  // Both sides changed the path differently (neither deleted it): one state takes the path, the
  // other goes to a conflict copy beside it, and the conflict is listed.
  Attempt settle_conflict(const EntryRecord& local) {
    const Expect expect{local};
    const bool remote_wins = remote_takes_path(local, record_);
    // The losing state is a file: of a file and a folder the folder wins, and two folders are
    // the same state.
    auto slot = conflict_copy_slot(ctx_.root, rel_, remote_wins ? local : record_);
    if (!slot) return std::unexpected(slot.error());
    const auto& [copy, kept] = *slot;
    if (remote_wins) {
      std::optional<Staged> staged;
      if (record_.kind == EntryKind::kFile) {
        auto got = ctx_.stage(record_);
        if (!got) return std::unexpected(got.error());
        if (!*got) return ApplyOutcome{};  // the peer's file moved on; its newer state follows
        staged = std::move(**got);
      }
      const auto drop = [&] {
        if (staged) (void)ctx_.root.unlink(staged->tmp_rel);
      };
      auto unchanged = destination_unchanged(ctx_.root, rel_, expect);
      if (!unchanged || !*unchanged) {
        drop();
        if (!unchanged) return std::unexpected(unchanged.error());
        return kAgain;
      }
      if (!kept) {
        // The local file keeps its bytes under the copy's name: a second name where the file
        // system allows one (the path's new content then comes in by a rename), else a copy.
        if (!ctx_.root.link(rel_, copy)) {
          auto copied = copy_into_place(ctx_.root, rel_, copy, Expect{}, local.mtime_ns);
          if (!copied || *copied == Placed::changed) {
            drop();
            if (!copied) return std::unexpected(copied.error());
            return kAgain;
          }
        }
      }
      if (staged) {
        auto put_done = place(*staged, rel_, expect);
        if (!put_done) return std::unexpected(put_done.error());
        if (*put_done == Put::changed) return kAgain;
      } else {
        // A folder takes the path: the file, kept beside it, leaves through the trash.
        if (auto moved = move_to_sync_trash(ctx_.root, rel_); !moved) return std::unexpected(moved.error());
        auto put_done = put(Expect{});
        if (!put_done) return std::unexpected(put_done.error());
        if (*put_done == Put::changed) return kAgain;
      }
      EntryRecord merged = record_;
      merged.version = merge_entry_versions(local.version, record_.version);
      if (auto s = store(std::move(merged)); !s) return std::unexpected(s.error());
    } else {
      if (!kept) {
        auto put_done = put_file(copy, Expect{});
        if (!put_done) return std::unexpected(put_done.error());
        if (*put_done == Put::changed) return kAgain;
        if (*put_done == Put::stale) return ApplyOutcome{};
      }
      if (auto s = store_merged_entry(ctx_.db, root_id_, local, record_); !s)
        return std::unexpected(s.error());
    }
    if (auto noted = note_conflict(rel_, copy); !noted) return std::unexpected(noted.error());
    // The copy is an entry of its own from now on.
    if (auto copied = refresh_entry(ctx_.db, ctx_.root, local_root(), copy); !copied)
      return std::unexpected(copied.error());
    return ApplyOutcome{true, true};
  }

  ApplyContext& ctx_;
  const EntryRecord& record_;
  const std::string& rel_;
  const std::string& root_id_;
};

}  // namespace

std::expected<bool, SyncError> destination_unchanged(const RootDir& root, std::string_view rel,
                                                     const Expect& expect) {
  auto st = root.lstat(rel);
  if (!st) return std::unexpected(st.error());
  const bool expect_nothing = !expect.local || expect.local->deleted;
  if (!*st) return expect_nothing;
  if (expect_nothing) return false;
  const EntryRecord& local = *expect.local;
  if (local.kind == EntryKind::kDir) return S_ISDIR((*st)->st_mode);
  return S_ISREG((*st)->st_mode) && static_cast<std::uint64_t>((*st)->st_size) == local.size &&
         mtime_ns_of(**st) == local.mtime_ns;
}

std::expected<Placed, SyncError> place_temporary(const RootDir& root, const std::string& tmp_rel,
                                                 const std::string& dest_rel, const Expect& expect,
                                                 std::uint64_t mtime_ns) {
  {
    auto fd = root.open_file(tmp_rel, O_RDONLY);
    if (fd) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, to_timespec(mtime_ns)};
      (void)::futimens(fd->get(), times);
    }
  }
  auto unchanged = destination_unchanged(root, dest_rel, expect);
  if (!unchanged || !*unchanged) {
    (void)root.unlink(tmp_rel);
    if (!unchanged) return std::unexpected(unchanged.error());
    return Placed::changed;
  }
  if (auto moved = root.rename(tmp_rel, dest_rel); !moved) {
    (void)root.unlink(tmp_rel);
    return std::unexpected(moved.error());
  }
  if (auto owned = root.chown_to_real_user(dest_rel); !owned) return std::unexpected(owned.error());
  return Placed::placed;
}

std::expected<std::string, SyncError> copy_to_temporary(const RootDir& root, std::string_view source_rel,
                                                        std::string_view name_rel) {
  auto source = root.open_file(source_rel, O_RDONLY);
  if (!source) return std::unexpected(source.error());
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return sync_failure(SyncFailure::request, "not a regular file");
  const std::string tmp = sync_tmp_rel(name_rel, "copy");
  auto out = root.open_file(tmp, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
  if (!out) return std::unexpected(out.error());
  if (auto copied = copy_bytes(source->get(), out->get()); !copied) {
    (void)root.unlink(tmp);
    return std::unexpected(copied.error());
  }
  (void)::fchmod(out->get(), st.st_mode & 07777);
  if (out->reset() != 0) {
    const int err = errno;
    (void)root.unlink(tmp);
    return os_failure(err);
  }
  return tmp;
}

std::expected<Placed, SyncError> copy_into_place(const RootDir& root, std::string_view source_rel,
                                                 const std::string& dest_rel, const Expect& expect,
                                                 std::uint64_t mtime_ns) {
  auto tmp = copy_to_temporary(root, source_rel, dest_rel);
  if (!tmp) return std::unexpected(tmp.error());
  return place_temporary(root, *tmp, dest_rel, expect, mtime_ns);
}

std::set<std::string> verify_incoming_files(const RootDir& root, const std::set<std::string>& hashes,
                                            std::size_t width) {
  std::vector<std::string> present;
  std::set<std::string> out;
  for (const std::string& hash : hashes)
    if (auto cache = incoming_cache_rel(hash))
      if (auto st = root.lstat(*cache); st && *st) {
        // Hashed as it arrived and unchanged since: not read again.
        if (arrival_hashes().take_checked(**st, hash))
          out.insert(hash);
        else
          present.push_back(hash);
      }
  std::mutex mu;
  run_in_parallel(present.size(), width, [&](std::size_t i) {
    auto hash = file_content_hash(root, *incoming_cache_rel(present[i]));
    if (!hash || *hash != present[i]) return;
    std::lock_guard lock(mu);
    out.insert(present[i]);
  });
  return out;
}

std::expected<std::optional<Staged>, SyncError> stage_incoming_file(SyncDb& db, const RootDir& root,
                                                                    const std::string& root_id,
                                                                    const EntryRecord& record,
                                                                    const std::set<std::string>* verified) {
  auto cache = incoming_cache_rel(record.content_hash);
  if (!cache) return std::unexpected(cache.error());
  const std::string rel = normalize_rel_path(record.rel_path);
  auto st = root.lstat(*cache);
  if (!st) return std::unexpected(st.error());
  if (*st) {
    if ((!verified || !verified->contains(record.content_hash)) &&
        !arrival_hashes().take_checked(**st, record.content_hash)) {
      auto hash = file_content_hash(root, *cache);
      if (!hash) return std::unexpected(hash.error());
      if (*hash != record.content_hash)
        return sync_failure(SyncFailure::unsettled, "incoming cache hash mismatch for " + rel);
    }
    // A second name is enough: the cache file goes once the content is in place, so its bytes
    // are neither copied nor read again.
    const std::string tmp = sync_tmp_rel(rel, "copy");
    if (root.link(*cache, tmp)) return Staged{tmp, *cache};
    auto copied = copy_to_temporary(root, *cache, rel);
    if (!copied) return std::unexpected(copied.error());
    return Staged{std::move(*copied), *cache};
  }
  auto copies = db.live_copies(root_id, record.size, record.content_hash, record.manifest_hash);
  if (!copies) return std::unexpected(copies.error());
  for (const EntryRecord& copy : *copies) {
    if (copy.rel_path == rel) continue;
    auto hash = file_content_hash(root, copy.rel_path);
    if (!hash || *hash != record.content_hash) break;
    auto copied = copy_to_temporary(root, copy.rel_path, rel);
    if (!copied) return std::unexpected(copied.error());
    return Staged{std::move(*copied), {}};
  }
  return sync_failure(SyncFailure::unsettled, "incoming cache missing for " + record.content_hash);
}

std::string conflict_copy_rel(const RootDir& root, std::string_view rel, const EntryRecord& record) {
  for (int n = 0;; ++n) {
    std::string candidate = conflict_copy_candidate(rel, record, n);
    // A lookup that fails (a link on the way) ends the search: placing the copy then fails too.
    auto st = root.lstat(candidate);
    if (!st || !*st) return candidate;
  }
}

std::optional<std::string> conflict_copy_origin(std::string_view rel, std::string_view content_hash) {
  const std::string_view name = rel_name(rel);
  const std::size_t mark = name.rfind(kConflictMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view stem = name.substr(0, mark);
  const std::string_view tail = name.substr(mark + kConflictMark.size());
  // "<device>-<counter>-<hash8><ext>", maybe "-<n>" after it; the hash is the copy's own content's.
  const std::string hash = fmt::format("-{}", sanitize_name_part(content_hash.substr(0, 8), "content"));
  const std::size_t at = tail.rfind(hash);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view head = tail.substr(0, at);
  const std::size_t dash = head.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || !all_digits(head.substr(dash + 1))) return std::nullopt;
  std::string_view ext = tail.substr(at + hash.size());
  if (const std::size_t d = ext.rfind('-'); d != std::string_view::npos && all_digits(ext.substr(d + 1)))
    ext = ext.substr(0, d);
  if (!ext.empty() && ext.front() != '.') return std::nullopt;
  return join_rel(rel_parent(rel), fmt::format("{}{}", stem, ext));
}

std::expected<ApplyOutcome, SyncError> apply_record(ApplyContext& ctx, EntryRecord record) {
  record.root_id = ctx.sync_root.root_id;
  record.rel_path = normalize_rel_path(record.rel_path);
  if (record.kind == EntryKind::kSymlink || record.kind == EntryKind::kOther) return ApplyOutcome{};
  // The root itself and the work directory are never a peer's to change.
  if (record.rel_path.empty() || is_sync_internal_path(record.rel_path)) {
    base::log(base::LogLevel::warning, kLogTarget,
              fmt::format("sync record refused for path \"{}\"", record.rel_path));
    return ApplyOutcome{};
  }
  // A record that the stored entry already knows (equal, or older) changes nothing whatever the
  // disk holds: an edit since the scan only makes this side newer still. The records a peer got
  // from this side come back this way by the thousand; they need no look at the disk.
  {
    auto stored = ctx.db.load_entry(ctx.sync_root.root_id, record.rel_path);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      const VersionOrder order = compare_entry_versions((*stored)->version, record.version);
      if (order == VersionOrder::a_newer ||
          (order == VersionOrder::equal && same_entry_content(**stored, record)))
        return ApplyOutcome{};
    }
  }
  Applier applier(ctx, record);
  for (int i = 0; i < kAttempts; ++i) {
    auto done = applier.attempt();
    if (!done) return std::unexpected(done.error());
    if (*done) return **done;
  }
  return sync_failure(SyncFailure::unsettled,
                      "the path kept changing while it was synchronised: " + record.rel_path);
}

}  // namespace vandrelle::com::sync
