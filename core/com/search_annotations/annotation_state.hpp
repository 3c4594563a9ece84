// The annotation runtime: the user's pins and colour groups resolved against the name index.
//
// An `AnnotationState` is immutable once published. Readers (search rows, the pinned-first
// ordering, the read routes) take the current one from an `AnnotationStore` without locking and
// keep it alive for as long as they hold the pointer; a change builds a private copy, saves it to
// "config/search_annotations_local.json" and only then publishes it whole.
//
// Paths are resolved to (drive, inode) because slot numbers change at every start. The functions
// that take `const ntfs_cache::CoreData&` expect the caller to hold the read side of the index lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"
#include "core/settings_records/search_annotations.hpp"

namespace vandrelle::com::search_annotations {

using settings_records::GroupMeta;

// Where an entry was found at its last resolution.
struct Location {
  std::uint8_t drive = 0;
  std::uint64_t inode = 0;
  bool operator==(const Location&) const = default;
};

struct LocationHash {
  std::size_t operator()(const Location& l) const noexcept {
    return std::hash<std::uint64_t>{}(l.inode * 0x9E3779B97F4A7C15ull ^ l.drive);
  }
};

struct AnnotationEntry {
  std::optional<Location> location;     // set only while resolved with annotations on
  std::optional<std::string> group_id;  // names a group of the same state
  bool pinned = false;
  bool resolved = false;
};

// Invariants: every entry is pinned or grouped; with `enabled`, `pinned_keys` and `group_keys`
// hold exactly the locations of the resolved pinned / grouped entries; without it both are
// empty and no entry has a location.
struct AnnotationState {
  std::map<std::string, GroupMeta> groups;         // by id
  std::map<std::string, AnnotationEntry> entries;  // by normalised path key
  std::unordered_set<Location, LocationHash> pinned_keys;
  std::unordered_map<Location, std::string, LocationHash> group_keys;
  bool enabled = true;

  bool is_pinned(std::uint8_t drive, std::uint64_t inode) const {
    return pinned_keys.contains({drive, inode});
  }
  // The group of the entry located at (drive, inode), copied; none when there is none.
  std::optional<GroupMeta> find_annotation_by_inode(std::uint64_t inode, std::uint8_t drive) const;
};

// Unicode white space (the White_Space property) trimmed from both ends; malformed bytes kept.
std::string trim_white_space(std::string_view s);

// The path key of a path: the index's path-key normalisation, then Unicode white space trimmed
// from both ends. May be empty.
std::string normalize_path_string(std::string_view path);

// (drive, inode) of the live entry at `key` on the first local drive (local flag 1, ascending
// index) whose path resolver knows it; none otherwise, and for an empty key.
std::optional<Location> locate_path_in_drives(const ntfs_cache::CoreData& core, std::string_view key);

// Builds a complete state: group ids naming no group are dropped, entries neither pinned nor
// grouped removed, and every entry resolved (enabled) or cleared (not enabled).
AnnotationState set_annotations_enabled(bool enabled, std::map<std::string, GroupMeta> groups,
                                        std::map<std::string, AnnotationEntry> entries,
                                        const ntfs_cache::CoreData& core);

// Resolves one entry again and registers it; a missing key changes nothing.
void resolve_annotation_entry(AnnotationState& state, const ntfs_cache::CoreData& core,
                              const std::string& key);
// Removes the entry's recorded location from the pinned and group keys.
void unindex_annotation_entry(AnnotationState& state, const AnnotationEntry& entry);
// Refills the pinned and group keys from the stored locations, resolving nothing.
void rebuild_annotation_indexes(AnnotationState& state);

struct AnnotationEntryReply {
  std::string path;
  bool pinned = false;
  std::optional<GroupMeta> group;
  bool resolved = false;
};
// One item per entry, by path in byte order.
std::vector<AnnotationEntryReply> annotation_entries_reply(const AnnotationState& state);

// The annotation options of one content-search request.
struct ContentAnnotationOptions {
  std::shared_ptr<const AnnotationState> state;  // kept only when pin or groups is set
  bool enabled = false;
  bool pin = false;
  bool groups = false;
};

// Holds the published state and serialises changes. Thread-safe.
class AnnotationStore {
 public:
  // `root` is the working folder that holds "config".
  explicit AnnotationStore(std::filesystem::path root = {});

  // The state in force; an empty, enabled state until the first publish. Never blocks.
  std::shared_ptr<const AnnotationState> current() const;
  void publish(std::shared_ptr<const AnnotationState> state);
  // Counts publishes, so readers can tell whether the state changed since they last looked (a
  // cached pin-ordered search result, for one). Read it before current().
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Reads the file and resolves it against the index (taking `core_lock`'s read side), then
  // publishes. Errors: the settings record's (`kRead` with the file system's text, or `kParse`:
  // "Failed to parse search annotations: ...").
  std::expected<void, settings_records::Error> load(const ntfs_cache::CoreData& core,
                                                    std::shared_mutex& core_lock);
  // Start-up form: on failure prints "Failed to initialize search annotations: <error>" to
  // standard error and publishes an empty, enabled state.
  void init(const ntfs_cache::CoreData& core, std::shared_mutex& core_lock);

  // Writes the state's file form through a temporary file and a rename; `kWrite` with the file
  // system's text when a folder or the file cannot be made.
  std::expected<void, settings_records::Error> save(const AnnotationState& state) const;

  ContentAnnotationOptions content_annotation_options(std::optional<bool> pin_priority,
                                                      std::optional<bool> use_groups) const;

  // The lock every change route holds from loading the state to publishing its successor.
  std::mutex& update_lock() { return update_lock_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::atomic<std::shared_ptr<const AnnotationState>> current_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex update_lock_;
};

// The process-wide store, over the process's working folder, and its forms for start-up and the
// search: the state in force (readers never block), replacing it, and loading it from the file
// against the index (start-up runs init after the drives are indexed; a settings import runs load).
AnnotationStore& process_annotation_store();
std::shared_ptr<const AnnotationState> current_annotation_state();
void publish_annotation_state(std::shared_ptr<const AnnotationState> state);
std::expected<void, settings_records::Error> load_search_annotations(const ntfs_cache::CoreData& core,
                                                                     std::shared_mutex& core_lock);
void init_search_annotations(const ntfs_cache::CoreData& core, std::shared_mutex& core_lock);

}  // namespace vandrelle::com::search_annotations
