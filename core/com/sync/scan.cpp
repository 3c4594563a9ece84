#include "core/com/sync/scan.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/blake3.hpp"
#include "base/log.hpp"
#include "core/com/sync/parallel.hpp"
#include "core/com/sync/text.hpp"

namespace vandrelle::com::sync {

namespace {

constexpr std::string_view kLogTarget = "vandrelle_core::com::sync";
constexpr std::size_t kReadBlock = 128u << 10;
// The scan reads this many files at once, in groups of folders (see scan_sync_root).
constexpr std::size_t kScanReaders = 8;
constexpr std::uint64_t kScanGroupBytes = std::uint64_t{64} << 20;
constexpr std::size_t kScanGroupReads = 512;
constexpr std::size_t kScanGroupItems = 4096;

void warn(std::string text) { base::log(base::LogLevel::warning, kLogTarget, text); }

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

EntryKind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EntryKind::kDir;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISLNK(st.st_mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

}  // namespace

VersionOrder compare_entry_versions(const VersionMap& a, const VersionMap& b) {
  bool a_greater = false, b_greater = false;
  for (const auto& [device, counter] : a) {
    const auto it = b.find(device);
    const std::uint64_t other = it == b.end() ? 0 : it->second;
    if (counter > other) a_greater = true;
    if (other > counter) b_greater = true;
  }
  for (const auto& [device, counter] : b)
    if (!a.contains(device) && counter > 0) b_greater = true;
  if (a_greater && b_greater) return VersionOrder::concurrent;
  if (a_greater) return VersionOrder::a_newer;
  if (b_greater) return VersionOrder::b_newer;
  return VersionOrder::equal;
}

VersionMap merge_entry_versions(const VersionMap& a, const VersionMap& b) {
  VersionMap out = a;
  for (const auto& [device, counter] : b) out[device] = std::max(out[device], counter);
  return out;
}

bool same_entry_content(const EntryRecord& a, const EntryRecord& b) {
  return a.deleted == b.deleted && a.kind == b.kind && a.size == b.size && a.content_hash == b.content_hash &&
         a.manifest_hash == b.manifest_hash;
}

std::string manifest_hash_of(const std::vector<ChunkInfo>& chunks) {
  base::Blake3 hasher;
  std::string piece;
  for (const ChunkInfo& chunk : chunks) {
    piece.clear();
    put_le(piece, chunk.offset, 8);
    put_le(piece, chunk.size, 4);
    piece += chunk.hash;
    hasher.update(piece);
  }
  return hasher.finalize_hex();
}

namespace {

// A buffer for reading a file of `st` through in pieces of at most `largest` bytes, not zeroed (the
// reads fill it): a small file gets a small one (one byte more than the file, so the read that
// finds the end needs no second buffer).
std::string read_buffer(const struct stat& st, std::uint64_t largest) {
  const auto size = static_cast<std::size_t>(
      std::min<std::uint64_t>(largest, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) + 1));
  std::string buffer;
  buffer.resize_and_overwrite(std::max<std::size_t>(size, 4096), [](char*, std::size_t n) { return n; });
  return buffer;
}

}  // namespace

std::expected<FileDigest, SyncError> digest_fd(int fd, std::uint64_t chunk_size) {
  // A pipe or device reads as anything at all (a pipe without a writer as empty): only a regular
  // file has a content to hash.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return sync_failure(SyncFailure::request, "not a regular file");
  if (chunk_size == 0) chunk_size = 1;
  FileDigest out;
  // The first chunk's bytes are the start of the whole content, so its hash is the whole hash at
  // its end: a file of one chunk is hashed once, a larger one once and then from its second chunk
  // on a second time (each chunk's hash starts afresh).
  base::Blake3 whole, chunk;
  std::uint64_t in_chunk = 0;
  std::string buffer = read_buffer(st, std::min<std::uint64_t>(kReadBlock, chunk_size));
  const auto close_chunk = [&] {
    const bool first = out.chunks.empty();
    out.chunks.push_back({out.size - in_chunk, static_cast<std::uint32_t>(in_chunk),
                          first ? whole.finalize_hex() : chunk.finalize_hex()});
    if (!first) chunk = base::Blake3();
    in_chunk = 0;
  };
  for (;;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), chunk_size - in_chunk));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    whole.update(buffer.data(), static_cast<std::size_t>(n));
    if (!out.chunks.empty()) chunk.update(buffer.data(), static_cast<std::size_t>(n));
    in_chunk += static_cast<std::uint64_t>(n);
    out.size += static_cast<std::uint64_t>(n);
    if (in_chunk == chunk_size) close_chunk();
  }
  if (in_chunk > 0) close_chunk();
  out.content_hash = out.chunks.size() == 1 ? out.chunks.front().hash : whole.finalize_hex();
  out.manifest_hash = manifest_hash_of(out.chunks);
  return out;
}

std::expected<std::string, SyncError> file_content_hash(const RootDir& root, std::string_view rel) {
  auto fd = root.open_file(rel, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return sync_failure(SyncFailure::request, "not a regular file");
  base::Blake3 whole;
  std::string buffer = read_buffer(st, kReadBlock);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    whole.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return whole.finalize_hex();
}

std::expected<std::vector<ChunkInfo>, SyncError> file_chunk_list(const RootDir& root, std::string_view rel,
                                                                 std::uint64_t chunk_size) {
  auto fd = root.open_file(rel, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto digest = digest_fd(fd->get(), chunk_size);
  if (!digest) return std::unexpected(digest.error());
  return std::move(digest->chunks);
}

std::expected<std::string, SyncError> read_range_fd(int fd, std::uint64_t offset, std::uint32_t length) {
  std::string out;
  std::optional<SyncError> error;
  // The buffer is not zeroed first: the reads fill it (chunks of a file run to megabytes).
  out.resize_and_overwrite(length, [&](char* data, std::size_t) {
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd, data + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? os_failure(errno).error()
                      : SyncError{SyncFailure::unsettled, "failed to fill whole buffer", 0};
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

std::uint64_t mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  const auto secs = static_cast<unsigned __int128>(st.st_mtim.tv_sec);
  const unsigned __int128 ns = secs * 1'000'000'000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
  return ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

namespace {
bool entry_time_is_racy(std::uint64_t mtime_ns, std::uint64_t updated_at) {
  constexpr std::uint64_t kTick = 1'000'000'000;
  return mtime_ns >= updated_at || updated_at - mtime_ns < kTick;
}
}  // namespace

bool entry_time_is_racy(const EntryRecord& entry) {
  return entry_time_is_racy(entry.mtime_ns, entry.updated_at);
}

namespace {

// Stores `e` as a new version of this device: `base` with this device's next counter, kept above
// every counter of this device in `base` and `above` (a counter of its own that a peer still
// holds, after this device's database was made anew, must not come back as older).
std::expected<void, SyncError> write_new_version(SyncDb& db, const LocalRoot& local, EntryRecord& e,
                                                 VersionMap base, const VersionMap& above,
                                                 std::uint64_t updated_at) {
  auto counter = db.next_device_counter(local.device_id);
  if (!counter) return std::unexpected(counter.error());
  std::uint64_t value = std::max(*counter, base[local.device_id] + 1);
  if (const auto it = above.find(local.device_id); it != above.end()) value = std::max(value, it->second + 1);
  base[local.device_id] = value;
  e.version = std::move(base);
  e.origin_device = local.device_id;
  e.origin_counter = value;
  e.updated_at = updated_at;
  auto generation = db.next_root_generation(local.root_id);
  if (!generation) return std::unexpected(generation.error());
  e.generation = *generation;
  return db.upsert_entry(e);
}

}  // namespace

std::expected<RefreshedEntry, SyncError> refresh_entry(SyncDb& db, const RootDir& root,
                                                       const LocalRoot& local, std::string_view rel,
                                                       const VersionMap& above) {
  auto found = db.load_entry(local.root_id, rel);
  if (!found) return std::unexpected(found.error());
  RefreshedEntry out{std::move(*found), false};
  std::optional<EntryRecord>& current = out.entry;
  const bool live = current && !current->deleted;
  auto st = root.lstat(rel);
  if (!st) return std::unexpected(st.error());
  if (!*st) {
    if (live) {
      EntryRecord tomb = *current;
      tomb.deleted = true;
      if (auto s = write_new_version(db, local, tomb, tomb.version, above, now_nanos()); !s)
        return std::unexpected(s.error());
      current = std::move(tomb);
    }
    return out;
  }
  const EntryKind kind = kind_of(**st);
  if (kind == EntryKind::kSymlink || kind == EntryKind::kOther) {
    out.occupied = true;
    return out;
  }
  EntryRecord e;
  e.root_id = local.root_id;
  e.rel_path = std::string(rel);
  e.kind = kind;
  e.mtime_ns = mtime_ns_of(**st);
  std::uint64_t read_at = now_nanos();
  if (kind == EntryKind::kDir) {
    if (live && current->kind == EntryKind::kDir) return out;
  } else {
    e.size = static_cast<std::uint64_t>((*st)->st_size);
    if (live && current->kind == EntryKind::kFile && current->size == e.size &&
        current->mtime_ns == e.mtime_ns && !entry_time_is_racy(*current))
      return out;
    auto fd = root.open_file(rel, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    read_at = now_nanos();
    auto digest = digest_fd(fd->get(), local.chunk_size);
    if (!digest) return std::unexpected(digest.error());
    e.size = digest->size;
    e.content_hash = std::move(digest->content_hash);
    e.manifest_hash = std::move(digest->manifest_hash);
    if (live && current->kind == EntryKind::kFile && current->size == e.size &&
        current->content_hash == e.content_hash && current->manifest_hash == e.manifest_hash) {
      if (auto s = db.touch_entry(local.root_id, rel, e.mtime_ns, read_at); !s)
        return std::unexpected(s.error());
      current->mtime_ns = e.mtime_ns;
      current->updated_at = read_at;
      return out;
    }
  }
  if (auto s = write_new_version(db, local, e, current ? current->version : VersionMap{}, above, read_at); !s)
    return std::unexpected(s.error());
  current = std::move(e);
  return out;
}

std::expected<std::uint64_t, SyncError> scan_sync_root(const settings_records::SyncConfig& config,
                                                       const settings_records::SyncRoot& root) {
  if (!root.enabled) return 0;
  std::error_code ec;
  if (!std::filesystem::exists(root.path, ec)) return 0;
  auto opened = SyncDb::open();
  if (!opened) return std::unexpected(opened.error());
  SyncDb& db = *opened;
  auto dir = RootDir::open(root.path);
  if (!dir) return 0;
  const std::uint64_t chunk = chunk_bytes(config.chunk_size_mb);

  // What the disk is compared with: a mark per path, the whole row (its versions) read only for a
  // path that changed. A row not deleted whose path the walk does not find becomes a tombstone.
  std::unordered_map<std::string, EntryMark> snapshot;
  bool any_live = false;
  if (auto read = db.each_entry_mark(root.root_id,
                                     [&](std::string rel, EntryMark mark) {
                                       any_live = any_live || !mark.deleted;
                                       snapshot.emplace(std::move(rel), mark);
                                     });
      !read)
    return std::unexpected(read.error());
  // The row a mark stands for; the root's lock keeps every other writer of the root out, so it is
  // the row the mark was read from.
  const auto whole_row = [&](const std::string& rel) -> std::expected<EntryRecord, SyncError> {
    auto row = db.load_entry(root.root_id, rel);
    if (!row) return std::unexpected(row.error());
    if (!*row)
      return sync_failure(SyncFailure::unsettled, fmt::format("Entry vanished during the scan: {}", rel));
    return std::move(**row);
  };

  // An unmounted drive or a root folder emptied from outside must not read as "everything was
  // deleted": with live entries on record, a root that lists nothing, or that has lost its work
  // directory, fails the scan before any tombstone is written.
  {
    std::filesystem::directory_iterator it(root.path, ec);
    if (ec) {
      warn(fmt::format("sync scan read_dir failed {}: {}", root.path, ec.message()));
      return 0;
    }
    const bool empty = it == std::filesystem::directory_iterator();
    const bool has_work_dir =
        std::filesystem::is_directory(std::filesystem::path(root.path) / kWorkDirName, ec);
    if (any_live && (empty || !has_work_dir))
      return sync_failure(SyncFailure::unsettled,
                          fmt::format("Sync root is empty or not mounted: {}", root.path));
  }

  std::vector<std::string> protected_paths;
  std::vector<std::string> stack{""};
  std::uint64_t count = 0;
  const LocalRoot local{root.root_id, config.device_id, chunk};
  const auto new_version = [&](EntryRecord& e, VersionMap base,
                               std::uint64_t read_at) -> std::expected<void, SyncError> {
    return write_new_version(db, local, e, std::move(base), {}, read_at);
  };

  // The writes go in transactions of a few hundred (each statement committing by itself costs
  // more than the statement); a transaction is closed before more than a few MiB are read, so that
  // no other writer of the database waits long on a scan's reading.
  WriteBatch batch(db);

  // One entry of a folder as listed: what the disk says, and what still has to be read.
  struct Item {
    std::string rel;
    std::filesystem::path path;
    EntryRecord found;
    bool reread = false;
    std::uint64_t read_at = 0;
    std::optional<std::string> failed;
  };
  // Several folders are listed before their files are read: the files to read of all of them are
  // then read side by side, the largest first (a folder with one large file no longer holds up the
  // rest), and the entries written in the order the folders were listed. A group ends at a few
  // hundred files to read, a few thousand entries or some tens of MiB, so that neither what is
  // held nor the wait for the first writes grows with the tree.
  std::vector<std::vector<Item>> pending;
  std::uint64_t pending_bytes = 0;
  std::size_t pending_reads = 0, pending_items = 0;
  const auto settle = [&]() -> std::expected<void, SyncError> {
    std::vector<Item*> to_read;
    for (auto& items : pending)
      for (Item& item : items)
        if (item.reread) to_read.push_back(&item);
    std::stable_sort(to_read.begin(), to_read.end(),
                     [](const Item* a, const Item* b) { return a->found.size > b->found.size; });
    // No transaction stays open while files are read: other writers of the database would wait.
    if (!to_read.empty()) batch.flush();
    run_in_parallel(to_read.size(), kScanReaders, [&](std::size_t i) {
      Item& item = *to_read[i];
      auto fd = dir->open_file(item.rel, O_RDONLY);
      item.read_at = now_nanos();
      auto digest = fd ? digest_fd(fd->get(), chunk) : std::unexpected(fd.error());
      if (!digest) {
        item.failed = std::move(digest.error().message);
        return;
      }
      item.found.size = digest->size;
      item.found.content_hash = std::move(digest->content_hash);
      item.found.manifest_hash = std::move(digest->manifest_hash);
    });
    for (auto& items : pending)
      for (Item& item : items) {
        const std::string& rel = item.rel;
        EntryRecord& found = item.found;
        if (item.failed) {
          warn(fmt::format("sync read meta failed {}: {}", item.path.string(), *item.failed));
          protected_paths.push_back(rel);
          continue;
        }
        const auto snap = snapshot.find(rel);
        EntryMark* current = snap == snapshot.end() ? nullptr : &snap->second;
        if (current) current->seen = true;
        if (current && !current->deleted && !current->odd && current->kind == found.kind &&
            current->size == found.size && current->content_hash() == found.content_hash &&
            current->manifest_hash() == found.manifest_hash) {
          // Read again and found as recorded: the time stays, and the entry now vouches for it.
          if (current->mtime_ns != found.mtime_ns || item.reread) {
            batch.begin();
            if (auto s = db.touch_entry(root.root_id, rel, found.mtime_ns,
                                        item.reread ? item.read_at : current->updated_at);
                !s)
              return std::unexpected(s.error());
            batch.wrote();
          }
        } else {
          VersionMap base;
          if (current) {
            auto row = whole_row(rel);
            if (!row) return std::unexpected(row.error());
            base = std::move(row->version);
          }
          batch.begin();
          if (auto s = new_version(found, std::move(base), item.read_at); !s)
            return std::unexpected(s.error());
          batch.wrote();
          ++count;
        }
      }
    pending.clear();
    pending_bytes = 0;
    pending_reads = pending_items = 0;
    return {};
  };
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    const std::filesystem::path folder_path =
        folder.empty() ? std::filesystem::path(root.path)
                       : std::filesystem::path(root.path) / split_sync_path(folder);
    std::filesystem::directory_iterator it(folder_path, ec);
    if (ec) {
      warn(fmt::format("sync scan read_dir failed {}: {}", folder_path.string(), ec.message()));
      if (folder.empty()) return 0;
      protected_paths.push_back(folder);
      continue;
    }
    std::vector<Item> items;
    // The folder is opened once (below the root, through no link); its entries are looked at from it.
    auto folder_fd = dir->open_dir(folder);
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      const std::string rel = normalize_rel_path(folder.empty() ? name : folder + "/" + name);
      if (rel.empty() || is_sync_internal_path(rel) ||
          matches_sync_ignore_patterns(rel, root.ignore_patterns)) {
        protected_paths.push_back(rel);
        continue;
      }
      struct stat entry_st {};
      std::optional<struct stat> found_st;
      std::string error = "vanished";
      if (!folder_fd) {
        error = folder_fd.error().message;
      } else if (::fstatat(folder_fd->get(), name.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) == 0) {
        found_st = entry_st;
      } else if (errno != ENOENT) {
        error = os_error(errno);
      }
      if (!found_st) {
        warn(fmt::format("sync read meta failed {}: {}", it->path().string(), error));
        protected_paths.push_back(rel);
        continue;
      }
      const std::optional<struct stat>* st = &found_st;
      const EntryKind kind = kind_of(**st);
      if (kind == EntryKind::kSymlink || kind == EntryKind::kOther) continue;  // stays in `live`
      Item item{rel, it->path(), {}, false, now_nanos(), std::nullopt};
      EntryRecord& found = item.found;
      found.root_id = root.root_id;
      found.rel_path = rel;
      found.kind = kind;
      found.size = kind == EntryKind::kFile ? static_cast<std::uint64_t>((*st)->st_size) : 0;
      found.mtime_ns = mtime_ns_of(**st);
      const auto snap = snapshot.find(rel);
      if (snap != snapshot.end() && !snap->second.deleted && !snap->second.odd && snap->second.kind == kind &&
          snap->second.size == found.size && snap->second.mtime_ns == found.mtime_ns &&
          (kind != EntryKind::kFile || !entry_time_is_racy(snap->second.mtime_ns, snap->second.updated_at))) {
        found.content_hash = snap->second.content_hash();
        found.manifest_hash = snap->second.manifest_hash();
      } else if (kind == EntryKind::kFile) {
        item.reread = true;
      }
      items.push_back(std::move(item));
    }
    for (const Item& item : items)
      if (item.found.kind == EntryKind::kDir) stack.push_back(item.rel);
    for (const Item& item : items)
      if (item.reread) {
        pending_reads += 1;
        pending_bytes += item.found.size;
      }
    pending_items += items.size();
    pending.push_back(std::move(items));
    if (pending_bytes >= kScanGroupBytes || pending_reads >= kScanGroupReads ||
        pending_items >= kScanGroupItems)
      if (auto settled = settle(); !settled) return std::unexpected(settled.error());
  }
  if (auto settled = settle(); !settled) return std::unexpected(settled.error());

  std::vector<std::string> gone;
  for (const auto& [rel, mark] : snapshot) {
    if (mark.deleted || mark.seen) continue;
    if (is_sync_internal_path(rel) || matches_sync_ignore_patterns(rel, root.ignore_patterns)) continue;
    bool under = false;
    for (const std::string& p : protected_paths) {
      std::string_view prefix = p;
      while (prefix.ends_with('/')) prefix.remove_suffix(1);
      if (rel == p || (rel.size() > prefix.size() && rel.starts_with(prefix) && rel[prefix.size()] == '/')) {
        under = true;
        break;
      }
    }
    if (!under) gone.push_back(rel);
  }
  // Deepest first, and in path order within a depth.
  std::sort(gone.begin(), gone.end(), [](const std::string& a, const std::string& b) {
    const auto depth_a = std::count(a.begin(), a.end(), '/'), depth_b = std::count(b.begin(), b.end(), '/');
    return depth_a != depth_b ? depth_a > depth_b : a < b;
  });
  for (const std::string& rel : gone) {
    auto row = whole_row(rel);
    if (!row) return std::unexpected(row.error());
    EntryRecord tomb = std::move(*row);
    tomb.deleted = true;
    batch.begin();
    if (auto s = new_version(tomb, tomb.version, now_nanos()); !s) return std::unexpected(s.error());
    batch.wrote();
    ++count;
  }
  batch.flush();
  // The work directory marks the root as present for the next scan's mount check.
  (void)dir->open_dir(kWorkDirName, true);
  return count;
}

std::expected<EntryRecord, SyncError> store_received_entry(SyncDb& db, const std::string& root_id,
                                                           EntryRecord record) {
  record.root_id = root_id;
  record.rel_path = normalize_rel_path(record.rel_path);
  auto generation = db.next_root_generation(root_id);
  if (!generation) return std::unexpected(generation.error());
  record.generation = *generation;
  record.updated_at = now_nanos();
  if (auto s = db.upsert_entry(record); !s) return std::unexpected(s.error());
  return record;
}

std::expected<void, SyncError> store_merged_entry(SyncDb& db, const std::string& root_id,
                                                  const EntryRecord& local, const EntryRecord& remote,
                                                  const std::string* bump_device) {
  EntryRecord merged = local;
  merged.version = merge_entry_versions(local.version, remote.version);
  if (bump_device) {
    auto counter = db.next_device_counter(*bump_device);
    if (!counter) return std::unexpected(counter.error());
    // Strictly above every counter of ours already in the version, even after a counter reset.
    const std::uint64_t value = std::max(*counter, merged.version[*bump_device] + 1);
    merged.version[*bump_device] = value;
    merged.origin_device = *bump_device;
    merged.origin_counter = value;
  }
  auto stored = store_received_entry(db, root_id, std::move(merged));
  if (!stored) return std::unexpected(stored.error());
  return {};
}

std::expected<std::uint64_t, SyncError> detect_sync_rename(SyncDb& db, const std::string& link_id,
                                                           const settings_records::SyncRoot& root,
                                                           const std::string& device_id) {
  // Only a content that has a tombstone can have been moved: the live rows looked at are those of
  // such contents (most scans find no tombstone of a file at all).
  auto tomb_rows = db.file_tombstones(root.root_id);
  if (!tomb_rows) return std::unexpected(tomb_rows.error());
  if (tomb_rows->empty()) return 0;
  using Key = std::tuple<std::string, std::string, std::uint64_t>;
  std::map<Key, std::vector<const EntryRecord*>> live_groups;
  std::map<Key, std::vector<const EntryRecord*>> tombs;
  std::vector<EntryRecord> live_rows;
  for (const EntryRecord& e : *tomb_rows) {
    const Key key{e.content_hash, e.manifest_hash, e.size};
    if (tombs.contains(key)) {
      tombs[key].push_back(&e);
      continue;
    }
    tombs[key].push_back(&e);
    auto copies = db.live_copies(root.root_id, e.size, e.content_hash, e.manifest_hash);
    if (!copies) return std::unexpected(copies.error());
    for (EntryRecord& copy : *copies) live_rows.push_back(std::move(copy));
  }
  for (const EntryRecord& e : live_rows)
    live_groups[Key{e.content_hash, e.manifest_hash, e.size}].push_back(&e);
  std::uint64_t count = 0;
  for (auto& [key, group] : live_groups) {
    if (group.size() < 2) continue;
    const auto t = tombs.find(key);
    if (t == tombs.end()) continue;
    std::sort(group.begin(), group.end(), [](auto* a, auto* b) { return a->rel_path < b->rel_path; });
    for (std::size_t i = 0; i < group.size(); ++i)
      for (std::size_t j = i + 1; j < group.size(); ++j) {
        const EntryRecord* first = group[i];
        const EntryRecord* second = group[j];
        if (first->origin_device == second->origin_device) continue;
        const bool known = std::any_of(t->second.begin(), t->second.end(), [&](const EntryRecord* tomb) {
          return tomb->version.contains(first->origin_device) &&
                 tomb->version.contains(second->origin_device);
        });
        if (!known) continue;
        const EntryRecord* local =
            second->origin_device == device_id && first->origin_device != device_id ? second : first;
        const EntryRecord* other = local == first ? second : first;
        const std::string copy =
            (std::filesystem::path(root.path) / split_sync_path(other->rel_path)).string();
        auto added = db.record_conflict(link_id, root.root_id, local->rel_path, copy, other->origin_device,
                                        "divergent_rename");
        if (!added) return std::unexpected(added.error());
        if (*added) ++count;
      }
  }
  return count;
}

}  // namespace vandrelle::com::sync
