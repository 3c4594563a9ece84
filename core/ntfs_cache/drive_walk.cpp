#include "core/ntfs_cache/drive_walk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <tbb/parallel_invoke.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::ntfs_cache {
namespace {

void saturating_inc(std::uint64_t& v) {
  if (v != UINT64_MAX) ++v;
}

// Set in WalkEntry::user_bits by the annotating callback.
constexpr std::uint32_t kNameInterned = 1;  // user_ptr holds the interned name's record
constexpr std::uint32_t kNamePlain = 2;     // the name is its own normal form (no NFC change, no
                                            // trailing backslash), so its path needs no building

// Runs on the pool threads after the device filter: interns each kept entry's name there, so the
// single consumer thread only numbers and links entries.
void annotate_names(std::vector<ntfs_cache::dir_walker::WalkItem>& items) {
  for (auto& it : items) {
    auto* e = std::get_if<ntfs_cache::dir_walker::WalkEntry>(&it);
    if (e == nullptr || !e->stat) continue;
    // Nearly every name is valid text already: it is interned from the walker's own bytes.
    std::string replaced;
    std::string_view text = e->file_name;
    if (!base::is_valid_utf8(text)) text = replaced = to_text_lossy(text);
    e->user_ptr = name_arena::intern_name(text).record();
    e->user_bits = kNameInterned;
    if (!text.empty() && text.back() != '\\' && path::is_nfc_quick(text)) e->user_bits |= kNamePlain;
  }
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The folder a walked entry lies in, resolved once per folder list.
struct ParentInfo {
  // The walker's shared folder path, the identity of the list; held so its address cannot be
  // reused by a later list while it is cached.
  std::shared_ptr<const std::string> raw;
  std::string normalized;
  std::uint32_t slot = kRootSlot;
  bool primary = false;
};

struct FolderSlot {
  std::uint32_t slot;
  bool primary;
};

class DriveBuilder {
 public:
  DriveBuilder(std::string root_path, std::uint64_t device, const DiagnosticSink& sink)
      : root_path_(std::move(root_path)), device_(device), sink_(sink) {}

  DriveScanResult& result() { return result_; }

  void start(const std::string& root, std::uint64_t root_inode, std::uint64_t root_ticks) {
    result_.slots.assign(kFirstEntrySlot, FileInfo{});
    const std::string root_text = to_text_lossy(root);
    const std::string name = root_name(root_text);
    if (const auto parent = parent_text(root_text)) {
      FileInfo& p = result_.slots[kRootParentSlot];
      p = {0, 0, name_arena::intern_name(path::normalize_path_owned(*parent)), 0, 1, 0};
    }
    result_.slots[kRootSlot] = {0, root_ticks, name_arena::intern_name(name), 0, 1, 0};
    result_.inode_index.insert(root_inode, kRootSlot);
    result_.unix_paths.set_root(root_path_, kRootSlot);
    folder_slots_[root_path_] = {kRootSlot, true};
  }

  void consume(const ntfs_cache::dir_walker::WalkItem& item) {
    if (const auto* err = std::get_if<ntfs_cache::dir_walker::WalkError>(&item)) {
      saturating_inc(result_.walk_errors);
      if (err->is_busy()) saturating_inc(result_.busy_errors);
      sink_("scan error: " + err->text());
      return;
    }
    const auto& e = std::get<ntfs_cache::dir_walker::WalkEntry>(item);
    if (e.depth == 0) return;
    if (e.meta == ntfs_cache::dir_walker::MetaState::kNone || !e.stat) {
      saturating_inc(result_.skipped_entries);
      return;
    }
    if (e.stat->dev != device_) return;
    index_entry(e);
  }

  void finish() {
    folder_slots_ = {};
    // The further links of files, now that the walk's per-folder scratch is free: filed during
    // the walk, their small path nodes would land between the folder table's nodes and keep
    // most of those pages from ever going back to the system once the table is freed.
    for (const DeferredAlias& a : deferred_aliases_) {
      result_.unix_paths.add_alias(result_.slots,
                                   std::string_view(deferred_alias_text_).substr(a.offset, a.length), a.slot);
    }
    deferred_aliases_ = {};
    deferred_alias_text_ = {};
    DriveSlots& slots = result_.slots;
    if (slots.size() > next_id_) slots.resize(next_id_);
    // One copy to the final size, with the room add_drive keeps for later changes (it is never
    // written until used), rather than a trim here and a second copy there.
    if (const std::size_t want = slots.size() + change_headroom(slots.size()); slots.capacity() != want) {
      DriveSlots fitted;
      fitted.reserve(want);
      fitted.assign(slots.begin(), slots.end());
      slots.swap(fitted);
    }
    // The two deferred fillings touch different structures, so they run side by side.
    tbb::parallel_invoke(
        [&] {
          // With the room add_drive keeps, so that it need not rebuild the set once more.
          result_.inode_index.reserve(result_.inode_index.live_count() + deferred_inodes_.size() +
                                      change_headroom(slots.size()));
          for (const auto& [inode, slot] : deferred_inodes_) result_.inode_index.insert(inode, slot);
          deferred_inodes_ = {};
          result_.inode_index.shrink();
        },
        [&] {
          // Sized for the room add_drive keeps too: the set holds every entry by now, and
          // growing it there would hash each name of the drive a second time.
          result_.unix_paths.reserve_children(slots,
                                              deferred_children_.size() + change_headroom(slots.size()));
          for (std::uint32_t slot : deferred_children_) result_.unix_paths.link_child(slots, slot);
          deferred_children_ = {};
        });
    result_.next_id = next_id_;
  }

 private:
  static std::string root_name(const std::string& root) {
    std::size_t end = root.size();
    while (end > 1 && root[end - 1] == '/') --end;
    const std::size_t slash = root.rfind('/', end - 1);
    if (slash == std::string::npos) return root.substr(0, end);
    if (slash + 1 >= end) return root;  // "/": no last component
    return root.substr(slash + 1, end - slash - 1);
  }

  static std::optional<std::string> parent_text(const std::string& root) {
    std::size_t end = root.size();
    while (end > 1 && root[end - 1] == '/') --end;
    if (end <= 1 && !root.empty() && root[0] == '/') return std::nullopt;  // "/" has no parent
    const std::size_t slash = root.rfind('/', end - 1);
    if (slash == std::string::npos) return std::nullopt;
    return slash == 0 ? std::string("/") : root.substr(0, slash);
  }

  const ParentInfo& parent_of(const ntfs_cache::dir_walker::WalkEntry& e) {
    if (parent_.raw == e.folder_path) return parent_;
    parent_.raw = e.folder_path;
    parent_.normalized = path::normalize_path_owned(to_text_lossy(*e.folder_path));
    if (const auto it = folder_slots_.find(parent_.normalized); it != folder_slots_.end()) {
      parent_.slot = it->second.slot;
      parent_.primary = it->second.primary;
      return parent_;
    }
    // The folder itself was left out (no metadata): find it again by a fresh metadata read.
    parent_.primary = false;
    parent_.slot = kRootSlot;
    struct stat st;
    if (::lstat(parent_.normalized.c_str(), &st) == 0) {
      if (const auto s = result_.inode_index.slot_of(st.st_ino)) parent_.slot = *s;
    }
    return parent_;
  }

  void index_entry(const ntfs_cache::dir_walker::WalkEntry& e) {
    const ntfs_cache::dir_walker::KeptStat& st = *e.stat;
    const ParentInfo& parent = parent_of(e);
    name_arena::InternedName interned;
    std::string owned_name;
    if ((e.user_bits & kNameInterned) != 0) {
      interned = name_arena::InternedName(static_cast<const std::uint8_t*>(e.user_ptr));
    } else {
      owned_name = to_text_lossy(e.file_name);
      interned = name_arena::intern_name(owned_name);
    }
    const std::string_view name = name_arena::interned_name_bytes(interned);
    const bool is_dir = e.is_dir && !e.is_symlink;
    // Only folders and files with several links can be met twice; a file with one link is
    // looked up and recorded after the walk, off the consumer's path.
    const bool may_repeat = is_dir || st.nlink != 1;
    std::optional<std::uint32_t> existing;
    if (may_repeat) existing = result_.inode_index.slot_of(st.ino);
    // Files whose name is already in normal form under a primary folder are filed by
    // (parent, name); only folders, further links and names that normalise build their path.
    const bool needs_path = is_dir || existing || !parent.primary || (e.user_bits & kNamePlain) == 0;
    std::optional<path::NormalizedPath> normalized;
    std::string_view path;
    if (needs_path) {
      path_buf_ = parent.normalized;
      if (path_buf_.empty() || path_buf_.back() != '/') path_buf_.push_back('/');
      path_buf_.append(name);
      normalized.emplace(path::normalize_path(path_buf_));
      path = normalized->view();
    }
    if (existing) {
      // A second hard link, or a folder reached twice: no new slot. Nothing in the walk looks a
      // file's further link up, so it waits for finish(); a folder's is needed for its children.
      if (!is_dir) {
        deferred_aliases_.push_back({deferred_alias_text_.size(), path.size(), *existing});
        deferred_alias_text_.append(path);
        return;
      }
      result_.unix_paths.add_alias(result_.slots, path, *existing);
      const auto r = result_.unix_paths.resolve(result_.slots, path);
      folder_slots_[std::string(path)] = {*existing,
                                          r && r->slot == *existing && r->kind == LinkKind::kPrimary};
      return;
    }
    const std::uint32_t slot = next_id_;
    if (next_id_ != kMaxSlotNumber) ++next_id_;
    DriveSlots& slots = result_.slots;
    if (slot >= slots.size()) {
      std::size_t len = std::max<std::size_t>(slots.size(), 2);
      while (len <= slot) len *= 2;
      slots.resize(len, FileInfo{});
    }
    if (may_repeat) {
      result_.inode_index.insert(st.ino, slot);
    } else {
      deferred_inodes_.push_back({st.ino, slot});
    }
    FileInfo& fi = slots[slot];
    fi.size = is_dir ? 0 : st.size;
    fi.modified = st.has_mtime ? ticks_from_unix(st.mtime_sec, st.mtime_nsec) : 0;
    fi.name = interned;
    fi.parent = parent.slot;
    fi.is_dir = is_dir ? 1 : 0;
    fi.executable = (!e.is_dir && !e.is_symlink && (st.mode & 0111) != 0) ? 1 : 0;
    if (!needs_path) {
      deferred_children_.push_back(slot);
      return;
    }
    const std::optional<std::string_view> handed =
        parent.primary ? std::optional<std::string_view>(parent.normalized) : std::nullopt;
    result_.unix_paths.link(slots, path, slot, handed);
    if (is_dir) folder_slots_[std::string(path)] = {slot, true};
  }

  std::string root_path_;
  std::uint64_t device_;
  const DiagnosticSink& sink_;
  DriveScanResult result_;
  std::unordered_map<std::string, FolderSlot> folder_slots_;
  std::uint32_t next_id_ = kFirstEntrySlot;
  ParentInfo parent_;
  std::string path_buf_;
  // Work the consumer leaves for finish(): (inode, slot) of single-link files, and the slots to
  // file under their parent by name. Both keep walk order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> deferred_inodes_;
  std::vector<std::uint32_t> deferred_children_;
  // Further links of files in walk order: their paths back to back in one text.
  struct DeferredAlias {
    std::size_t offset;
    std::size_t length;
    std::uint32_t slot;
  };
  std::vector<DeferredAlias> deferred_aliases_;
  std::string deferred_alias_text_;
};

}  // namespace

std::string to_text_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = base::first_non_ascii(bytes);
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  while (i < bytes.size()) {
    const std::size_t len = base::valid_utf8_sequence_length(bytes, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
      // One replacement for a maximal run of continuation bytes that belongs to no character.
      while (i < bytes.size() && (p[i] & 0xC0) == 0x80) ++i;
      continue;
    }
    out.append(bytes.data() + i, len);
    i += len;
  }
  return out;
}

DiagnosticSink log_hook_sink() {
  return [](std::string_view line) { base::log(base::LogLevel::warning, "ntfs_cache::walk", line); };
}

ntfs_cache::dir_walker::FolderCallback same_device_filter(std::uint64_t device) {
  return [device](std::uint32_t, const std::string&, std::vector<ntfs_cache::dir_walker::WalkItem>& items) {
    std::erase_if(items, [device](const ntfs_cache::dir_walker::WalkItem& it) {
      const auto* e = std::get_if<ntfs_cache::dir_walker::WalkEntry>(&it);
      if (e == nullptr) return false;
      if (e->stat && e->stat->dev != device) return true;
      return e->is_dir && e->file_name == kSyncWorkFolderName;
    });
  };
}

std::string scan_thread_name(std::size_t index) { return "vandrelle-scan-" + std::to_string(index); }

std::shared_ptr<ntfs_cache::dir_walker::WalkPool> build_scan_pool() {
  // Kept only while some walk holds it: otherwise its threads, one per processor, would idle for
  // the daemon's whole life after the start walk, each with its stack and thread-local data, while
  // the next rescan needs them seldom and builds them again in well under a millisecond.
  static std::mutex mu;
  static std::weak_ptr<ntfs_cache::dir_walker::WalkPool> current;
  std::lock_guard lock(mu);
  if (auto pool = current.lock()) return pool;
  std::size_t n = 4;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  auto pool =
      std::make_shared<ntfs_cache::dir_walker::WalkPool>(std::max<std::size_t>(n, 2), scan_thread_name);
  current = pool;
  return pool;
}

std::expected<DriveScanResult, ScanError> walk_drive(const std::string& root,
                                                     ntfs_cache::dir_walker::Parallelism parallelism,
                                                     const DiagnosticSink& sink) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(ScanError{err, os_error_text(err)});
  }
  const std::string root_path = path::normalize_path_owned(to_text_lossy(root));
  DriveBuilder builder(root_path, st.st_dev, sink);
  builder.start(root, st.st_ino,
                ticks_from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)));
  ntfs_cache::dir_walker::WalkOptions options;
  options.root = root;
  options.parallelism = std::move(parallelism);
  options.callback = [filter = same_device_filter(st.st_dev)](
                         std::uint32_t depth, const std::string& folder,
                         std::vector<ntfs_cache::dir_walker::WalkItem>& items) {
    filter(depth, folder, items);
    annotate_names(items);
  };
  ntfs_cache::dir_walker::DirWalk walk = ntfs_cache::dir_walker::start_walk(std::move(options));
  while (const ntfs_cache::dir_walker::WalkItem* item = walk.next_ref()) builder.consume(*item);
  builder.finish();
  return std::move(builder.result());
}

std::expected<DriveScanResult, ScanError> scan_drive(const std::string& root, const DiagnosticSink& sink) {
  auto first = walk_drive(root, ntfs_cache::dir_walker::Parallelism::on(build_scan_pool()), sink);
  if (!first) return first;
  if (first->busy_errors == 0 && first->next_id > kFirstEntrySlot) return first;
  if (first->busy_errors == 0) {
    // Nothing indexed: only worth a second walk when the root lists at least one record.
    base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return first;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return first;
    fd.release();  // the stream owns it now
    bool any = false;
    while (const dirent* d = ::readdir(dir)) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
        any = true;
        break;
      }
    }
    ::closedir(dir);
    if (!any) return first;
  }
  sink(fmt::format(
      "scan produced incomplete result, retrying serial: drive={} busy_errors={} walk_errors={} next_id={}",
      root, first->busy_errors, first->walk_errors, first->next_id));
  return walk_drive(root, ntfs_cache::dir_walker::Parallelism::serial(), sink);
}

}  // namespace vandrelle::ntfs_cache
