#include "core/com/sync/apply.hpp"

#include <cerrno>
#include <filesystem>
#include <tuple>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"

namespace vandrelle::com::sync {

namespace {

constexpr std::string_view kLogTarget = "vandrelle_core::com::sync";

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

}  // namespace

std::expected<bool, std::string> destination_unchanged(const RootDir& root, std::string_view rel,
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

std::expected<Placed, std::string> place_temporary(const RootDir& root, const std::string& tmp_rel,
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

std::expected<Placed, std::string> copy_into_place(const RootDir& root, std::string_view source_rel,
                                                   const std::string& dest_rel, const Expect& expect,
                                                   std::uint64_t mtime_ns) {
  auto source = root.open_file(source_rel, O_RDONLY);
  if (!source) return std::unexpected(source.error());
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return std::unexpected(os_error(errno));
  const std::string tmp = sync_tmp_rel(dest_rel, "copy");
  auto out = root.open_file(tmp, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
  if (!out) return std::unexpected(out.error());
  std::string buffer(1u << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      (void)root.unlink(tmp);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out->get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        (void)root.unlink(tmp);
        return std::unexpected(os_error(err));
      }
      done += w;
    }
  }
  (void)::fchmod(out->get(), st.st_mode & 07777);
  if (out->reset() != 0) {
    (void)root.unlink(tmp);
    return std::unexpected(os_error(errno));
  }
  return place_temporary(root, tmp, dest_rel, expect, mtime_ns);
}

std::expected<Placed, std::string> take_incoming_file(SyncDb& db, const RootDir& root,
                                                      const std::string& root_id, const EntryRecord& record,
                                                      const std::string& dest_rel, const Expect& expect) {
  auto cache = incoming_cache_rel(record.content_hash);
  if (!cache) return std::unexpected(cache.error());
  auto st = root.lstat(*cache);
  if (!st) return std::unexpected(st.error());
  if (*st) {
    auto hash = file_content_hash(root, *cache);
    if (!hash) return std::unexpected(hash.error());
    if (*hash != record.content_hash)
      return std::unexpected("incoming cache hash mismatch for " + normalize_rel_path(record.rel_path));
    auto placed = copy_into_place(root, *cache, dest_rel, expect, record.mtime_ns);
    // The content now lives in the tree; the cache would otherwise keep every pushed file forever.
    if (placed && *placed == Placed::placed) (void)root.unlink(*cache);
    return placed;
  }
  const std::string rel = normalize_rel_path(record.rel_path);
  auto copies = db.live_copies(root_id, record.size, record.content_hash, record.manifest_hash);
  if (!copies) return std::unexpected(copies.error());
  for (const EntryRecord& copy : *copies) {
    if (copy.rel_path == rel) continue;
    auto hash = file_content_hash(root, copy.rel_path);
    if (!hash || *hash != record.content_hash) break;
    return copy_into_place(root, copy.rel_path, dest_rel, expect, record.mtime_ns);
  }
  return std::unexpected("incoming cache missing for " + record.content_hash);
}

std::string conflict_copy_rel(const RootDir& root, std::string_view rel, const EntryRecord& record) {
  const std::filesystem::path name(std::string(rel_name(rel)));
  const std::string stem = name.stem().string();
  const std::string ext = name.has_extension() ? name.extension().string() : std::string();
  const std::string a = sanitize_name_part(record.origin_device, "remote");
  const std::string c = sanitize_name_part(std::string_view(record.content_hash).substr(0, 8), "content");
  const std::string s = sanitize_name_part(stem.empty() ? "conflict" : stem, "conflict");
  const std::string file = fmt::format("{}.sync-conflict-{}-{}-{}{}", s, a, record.origin_counter, c, ext);
  const std::string parent(rel_parent(rel));
  const auto join = [&](const std::string& leaf) { return parent.empty() ? leaf : parent + "/" + leaf; };
  std::string candidate = join(file);
  for (int n = 1;; ++n) {
    // A lookup that fails (a link on the way) ends the search: placing the copy then fails too.
    auto st = root.lstat(candidate);
    if (!st || !*st) return candidate;
    candidate = join(fmt::format("{}-{}", file, n));
  }
}

std::expected<ApplyOutcome, std::string> apply_record(ApplyContext& ctx, EntryRecord record) {
  record.root_id = ctx.sync_root.root_id;
  record.rel_path = normalize_rel_path(record.rel_path);
  const std::string& rel = record.rel_path;
  if (record.kind == EntryKind::kSymlink || record.kind == EntryKind::kOther) return ApplyOutcome{};
  // The root itself and the work directory are never a peer's to change.
  if (rel.empty() || is_sync_internal_path(rel)) {
    base::log(base::LogLevel::warning, kLogTarget, fmt::format("sync record refused for path \"{}\"", rel));
    return ApplyOutcome{};
  }
  auto found = ctx.db.load_entry(ctx.sync_root.root_id, rel);
  if (!found) return std::unexpected(found.error());
  const std::optional<EntryRecord>& local = *found;
  const std::string& root_id = ctx.sync_root.root_id;

  // Makes the record real at `dest` (the path or a conflict copy). Answers false when a file was
  // diverted to a conflict copy or a deletion was not carried out because of a local change.
  const auto install = [&](const EntryRecord& rec, const std::string& dest,
                           const Expect& expect) -> std::expected<bool, std::string> {
    if (rec.deleted) {
      auto unchanged = destination_unchanged(ctx.root, dest, expect);
      if (!unchanged) return std::unexpected(unchanged.error());
      if (!*unchanged) return false;
      auto st = ctx.root.lstat(dest);
      if (!st) return std::unexpected(st.error());
      // A folder that still holds something (an entry kept by an earlier record of the page, or
      // one not yet scanned) stays: its contents would otherwise leave the tree.
      if (*st && S_ISDIR((*st)->st_mode) && !dir_is_empty(ctx.root, dest)) return false;
      if (auto moved = move_to_sync_trash(ctx.root, dest); !moved) return std::unexpected(moved.error());
      return true;
    }
    if (rec.kind == EntryKind::kDir) {
      auto made = ctx.root.open_dir(dest, true);
      if (!made) return std::unexpected(made.error());
      if (auto owned = ctx.root.chown_to_real_user(dest); !owned) return std::unexpected(owned.error());
      return true;
    }
    auto placed = ctx.fetch(rec, dest, expect);
    if (!placed) return std::unexpected(placed.error());
    if (*placed == Placed::placed) return true;
    // What is there may already be the peer's content: a conflict copy this side made of its own
    // edit and has not scanned yet, when the peer's copy of that edit arrives under the same name,
    // or one edit made on both sides. A copy beside it would only repeat it, and come back as a
    // copy of a copy from the peer; the next scan takes the file as it is.
    if (auto held = file_content_hash(ctx.root, dest); held && *held == rec.content_hash) return true;
    // Changed on disk since the last scan: the peer's version goes beside it.
    const std::string copy = conflict_copy_rel(ctx.root, dest, rec);
    auto again = ctx.fetch(rec, copy, Expect{});
    if (!again) return std::unexpected(again.error());
    if (*again == Placed::changed) return std::unexpected("conflict copy path is taken: " + copy);
    auto added =
        ctx.db.record_conflict(ctx.link_id, root_id, rel, (ctx.root.path() / split_sync_path(copy)).string(),
                               rec.origin_device, "concurrent_update");
    if (!added) return std::unexpected(added.error());
    return false;
  };
  const auto store_remote = [&](EntryRecord rec) -> std::expected<void, std::string> {
    auto stored = store_received_entry(ctx.db, root_id, std::move(rec));
    if (!stored) return std::unexpected(stored.error());
    return {};
  };

  const Expect expect{local};
  if (!local && record.deleted) {
    // Nothing here and no history: storing the tombstone would only send it back to a peer that
    // has already pruned it, which stores and returns it again, without end.
    auto st = ctx.root.lstat(rel);
    if (!st) return std::unexpected(st.error());
    if (!*st) return ApplyOutcome{};
  }
  if (!local) {
    auto done = install(record, rel, expect);
    if (!done) return std::unexpected(done.error());
    if (auto s = store_remote(record); !s) return std::unexpected(s.error());
    return ApplyOutcome{true, !*done && !record.deleted};
  }
  const VersionOrder order = compare_entry_versions(local->version, record.version);
  const auto file_or_folder = [](EntryKind k) { return k == EntryKind::kFile || k == EntryKind::kDir; };
  if (order == VersionOrder::equal && !local->deleted && !record.deleted && file_or_folder(local->kind) &&
      file_or_folder(record.kind) && !(local->kind == EntryKind::kDir && record.kind == EntryKind::kDir) &&
      !same_entry_content(*local, record)) {
    // One version, two states: both sides met the other's concurrent change in runs that crossed,
    // each kept its own and stored the same merged version, which neither would then replace. Both
    // settle on one state: a folder takes the path from a file (what it holds stays in place), else
    // the later edit (ties by content hash). The local file is what gives way, here or at the peer.
    const bool remote_wins = local->kind != record.kind ? record.kind == EntryKind::kDir
                                                        : std::tie(record.mtime_ns, record.content_hash) >
                                                              std::tie(local->mtime_ns, local->content_hash);
    if (!remote_wins) return ApplyOutcome{};
    auto unchanged = destination_unchanged(ctx.root, rel, expect);
    if (!unchanged) return std::unexpected(unchanged.error());
    if (!*unchanged) return ApplyOutcome{};  // edited since the scan: its next version settles the path
    // The local content goes beside the path unless a file of the root already holds it (the
    // peer's conflict copy of it, brought here earlier).
    bool kept_elsewhere = false;
    auto copies = ctx.db.live_copies(root_id, local->size, local->content_hash, local->manifest_hash);
    if (!copies) return std::unexpected(copies.error());
    for (const EntryRecord& copy : *copies) {
      if (copy.rel_path == rel) continue;
      auto hash = file_content_hash(ctx.root, copy.rel_path);
      if (hash && *hash == local->content_hash) {
        kept_elsewhere = true;
        break;
      }
    }
    if (!kept_elsewhere) {
      const std::string copy = conflict_copy_rel(ctx.root, rel, *local);
      auto placed = copy_into_place(ctx.root, rel, copy, Expect{}, local->mtime_ns);
      if (!placed) return std::unexpected(placed.error());
      if (*placed == Placed::changed) return std::unexpected("conflict copy path is taken: " + copy);
      auto added = ctx.db.record_conflict(ctx.link_id, root_id, rel,
                                          (ctx.root.path() / split_sync_path(copy)).string(),
                                          record.origin_device, "concurrent_update");
      if (!added) return std::unexpected(added.error());
    }
    if (record.kind == EntryKind::kDir) {
      // The file, kept beside, leaves its place to the folder through the trash.
      if (auto moved = move_to_sync_trash(ctx.root, rel); !moved) return std::unexpected(moved.error());
    }
    auto done = install(record, rel, expect);
    if (!done) return std::unexpected(done.error());
    if (auto s = store_remote(record); !s) return std::unexpected(s.error());
    return ApplyOutcome{true, !kept_elsewhere || !*done};
  }
  if (order == VersionOrder::equal || order == VersionOrder::a_newer) return ApplyOutcome{};
  if (order == VersionOrder::b_newer) {
    auto done = install(record, rel, expect);
    if (!done) return std::unexpected(done.error());
    if (!*done && record.deleted && !local->deleted) {
      // The deletion was not carried out: the local state stays and must win at the peer.
      if (auto s = store_merged_entry(ctx.db, root_id, *local, record, &ctx.device_id); !s)
        return std::unexpected(s.error());
      return ApplyOutcome{true, false};
    }
    if (auto s = store_remote(record); !s) return std::unexpected(s.error());
    return ApplyOutcome{true, !*done && !record.deleted};
  }
  // Concurrent.
  if (same_entry_content(*local, record)) {
    if (auto s = store_merged_entry(ctx.db, root_id, *local, record); !s) return std::unexpected(s.error());
    return ApplyOutcome{true, false};
  }
  if (!local->deleted && record.deleted) {
    if (auto s = store_merged_entry(ctx.db, root_id, *local, record); !s) return std::unexpected(s.error());
    return ApplyOutcome{true, false};
  }
  if (local->deleted && !record.deleted) {
    auto done = install(record, rel, expect);
    if (!done) return std::unexpected(done.error());
    EntryRecord merged = record;
    merged.version = merge_entry_versions(local->version, record.version);
    if (auto s = store_remote(std::move(merged)); !s) return std::unexpected(s.error());
    return ApplyOutcome{true, !*done};
  }
  if (local->deleted && record.deleted) return ApplyOutcome{};
  // Both changed the path differently: the local state stays, the peer's goes beside it.
  const std::string copy = conflict_copy_rel(ctx.root, rel, record);
  auto done = install(record, copy, Expect{});
  if (!done) return std::unexpected(done.error());
  if (auto s = store_merged_entry(ctx.db, root_id, *local, record); !s) return std::unexpected(s.error());
  auto added =
      ctx.db.record_conflict(ctx.link_id, root_id, rel, (ctx.root.path() / split_sync_path(copy)).string(),
                             record.origin_device, "concurrent_update");
  if (!added) return std::unexpected(added.error());
  return ApplyOutcome{true, true};
}

}  // namespace vandrelle::com::sync
