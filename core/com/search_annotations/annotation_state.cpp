/*
 * Turns saved pins and colour groups into a state that can be looked up by drive and inode, and
 * swaps such states in for readers. Loading reads the settings record, hands its groups and
 * entries to the state builder, which finds each path on the local drives under the index lock,
 * and publishes the result. Lookups then go from location to group id to group through hash tables
 * that are filled only while annotations are on. Saving goes the other way and keeps only what the
 * user chose, because locations are found again at the next load.
 */
#include "core/com/search_annotations/annotation_state.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "core/http/error_reply.hpp"
#include "core/settings/work_paths.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::com::search_annotations {

namespace {

// The range ends at U+200A, so the zero-width space U+200B is not white space here and stays part
// of a path key.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i`; returns its byte length, 0 for a malformed sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length, and 0x7F >> len strips them. For E2 80 83: E2 >> 4
  // is 14, so len is 3; E2 & 0x0F is 2; the two continuation bytes then give 0x80 and 0x2003, an
  // em space. A continuation byte in lead position gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  out = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    out = (out << 6) | (c & 0x3F);
  }
  return len;
}

std::size_t white_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t len = decode_at(s, i, c);
    // A malformed sequence ends the scan like any other non-space, so broken bytes in a file name
    // are never trimmed away.
    if (len == 0 || !is_white_space(c)) break;
    i += len;
  }
  return i;
}

std::size_t white_suffix(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back over continuation bytes to the probable lead byte, three steps at most because a
    // sequence has no more than four bytes.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) >> 6) == 2 && end - start < 4) --start;
    char32_t c = 0;
    // The decoded length must cover the whole span. With "A" followed by a stray 0x80, the walk
    // stops at "A", which decodes to 1 byte against a span of 2, so the stray byte is kept.
    if (decode_at(s, start, c) != end - start || !is_white_space(c)) break;
    end = start;
  }
  return s.size() - end;
}

void register_entry(AnnotationState& state, const AnnotationEntry& entry) {
  if (!entry.location) return;
  if (entry.pinned) state.pinned_keys.insert(*entry.location);
  // Two path keys can share a location; the one registered last then decides the group, which in a
  // full build is the later key in byte order.
  if (entry.group_id) state.group_keys.insert_or_assign(*entry.location, *entry.group_id);
}

// Resolves (enabled) or clears (not enabled) one entry and registers what it found.
void resolve_into(AnnotationState& state, const ntfs_cache::CoreData& core, const std::string& key,
                  AnnotationEntry& e) {
  // Only the entry is cleared here. The key tables are left alone, so a caller that switches
  // annotations off must start from empty tables or clear them.
  if (!state.enabled) {
    e.location.reset();
    e.resolved = false;
    return;
  }
  e.location = locate_path_in_drives(core, key);
  e.resolved = e.location.has_value();
  register_entry(state, e);
}

}  // namespace

std::string trim_white_space(std::string_view s) {
  const std::size_t front = white_prefix(s);
  s.remove_prefix(front);
  // The suffix is measured after the prefix is gone. For three spaces the prefix takes all 3 and
  // the suffix of the empty rest is 0; measured on the full string it would be 3 again and run
  // past the view.
  s.remove_suffix(white_suffix(s));
  return std::string(s);
}

std::optional<GroupMeta> AnnotationState::find_annotation_by_inode(std::uint64_t inode,
                                                                   std::uint8_t drive) const {
  // Covers the switched-off and ungrouped cases without hashing, as this may run once per result
  // row.
  if (group_keys.empty()) return std::nullopt;
  const auto key = group_keys.find({drive, inode});
  if (key == group_keys.end()) return std::nullopt;
  const auto group = groups.find(key->second);
  if (group == groups.end()) return std::nullopt;
  return group->second;
}

std::string normalize_path_string(std::string_view path) {
  return trim_white_space(path::normalize_path_key(path));
}

std::optional<Location> locate_path_in_drives(const ntfs_cache::CoreData& core, std::string_view key) {
  if (key.empty()) return std::nullopt;
  for (std::size_t d = 0; d < core.drive_count(); ++d) {
    // Only the local machine's own drives: a peer's mounted drive is not ours to annotate.
    if (d >= core.local_flags.size() || core.local_flags[d] != 1) continue;
    if (d >= core.unix_paths.size()) continue;
    const auto found = core.unix_paths[d].resolve(core.slots[d], key);
    if (!found) continue;
    // The resolver can still know a path whose slot is no longer live; such a hit is passed over
    // and the next drive is tried.
    const auto inode = ntfs_cache::is_live_slot(core, d, found->slot);
    if (!inode) continue;
    return Location{static_cast<std::uint8_t>(d), *inode};
  }
  return std::nullopt;
}

AnnotationState set_annotations_enabled(bool enabled, std::map<std::string, GroupMeta> groups,
                                        std::map<std::string, AnnotationEntry> entries,
                                        const ntfs_cache::CoreData& core) {
  AnnotationState state;
  state.enabled = enabled;
  // The groups must be in the state before the loop, which checks each entry's group id against
  // them.
  state.groups = std::move(groups);
  for (auto it = entries.begin(); it != entries.end();) {
    AnnotationEntry& e = it->second;
    // Runs before the removal test, so an unpinned entry whose only group has vanished loses its
    // id and is then dropped, while a pinned one stays without a group.
    if (e.group_id && !state.groups.contains(*e.group_id)) e.group_id.reset();
    if (!e.pinned && !e.group_id) {
      it = entries.erase(it);
      continue;
    }
    resolve_into(state, core, it->first, e);
    ++it;
  }
  state.entries = std::move(entries);
  return state;
}

void resolve_annotation_entry(AnnotationState& state, const ntfs_cache::CoreData& core,
                              const std::string& key) {
  // Registration only adds. If the entry had a location before, unindex it first, or the old
  // location stays pinned or grouped when the path now resolves elsewhere.
  const auto it = state.entries.find(key);
  if (it == state.entries.end()) return;
  resolve_into(state, core, key, it->second);
}

// Needs the location as it was registered, so call it before the entry is resolved again or
// erased. It erases by location, so another entry at the same place loses its registration too
// until the tables are rebuilt.
void unindex_annotation_entry(AnnotationState& state, const AnnotationEntry& entry) {
  if (!entry.location) return;
  state.pinned_keys.erase(*entry.location);
  state.group_keys.erase(*entry.location);
}

void rebuild_annotation_indexes(AnnotationState& state) {
  state.pinned_keys.clear();
  state.group_keys.clear();
  if (!state.enabled) return;
  for (const auto& [key, e] : state.entries) register_entry(state, e);
}

std::vector<AnnotationEntryReply> annotation_entries_reply(const AnnotationState& state) {
  std::vector<AnnotationEntryReply> out;
  out.reserve(state.entries.size());
  // The map is ordered by key in byte order already.
  for (const auto& [key, e] : state.entries) {
    AnnotationEntryReply item{key, e.pinned, std::nullopt, e.resolved};
    if (e.group_id) {
      // An id that names no group gives an item without a group rather than an error.
      if (const auto g = state.groups.find(*e.group_id); g != state.groups.end()) item.group = g->second;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Starting with an empty state instead of a null pointer lets readers dereference current() before
// anything is loaded.
AnnotationStore::AnnotationStore(std::filesystem::path root)
    : root_(std::move(root)), current_(std::make_shared<const AnnotationState>()) {}

std::shared_ptr<const AnnotationState> AnnotationStore::current() const { return current_.load(); }

void AnnotationStore::publish(std::shared_ptr<const AnnotationState> state) {
  // The state is stored before the counter moves. A reader that takes the generation first can at
  // worst pair an old number with a new state and refresh once too often; the other order could
  // tag an old state with the new number and keep it.
  current_.store(std::move(state));
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::expected<void, settings_records::Error> AnnotationStore::load(const ntfs_cache::CoreData& core,
                                                                   std::shared_mutex& core_lock) {
  // The file is read before the index lock is taken, so disk delays don't hold up index writers.
  // An error returns here and leaves the published state in force.
  auto runtime = settings_records::load_search_annotations(root_);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  std::map<std::string, AnnotationEntry> entries;
  for (auto& [key, e] : runtime->entries) {
    entries.emplace(key, AnnotationEntry{std::nullopt, std::move(e.group_id), e.pinned, false});
  }
  // Declared outside the block so that the index lock is released before publishing.
  std::shared_ptr<const AnnotationState> state;
  {
    std::shared_lock lock(core_lock);
    state = std::make_shared<const AnnotationState>(
        set_annotations_enabled(runtime->enabled, std::move(runtime->groups), std::move(entries), core));
  }
  publish(std::move(state));
  return {};
}

void AnnotationStore::init(const ntfs_cache::CoreData& core, std::shared_mutex& core_lock) {
  if (auto loaded = load(core, core_lock); !loaded) {
    base::log(base::LogLevel::error, "search_annotations",
              "Failed to initialize search annotations: " + loaded.error().to_string());
    publish(std::make_shared<const AnnotationState>());
  }
}

std::expected<void, settings_records::Error> AnnotationStore::save(const AnnotationState& state) const {
  settings_records::SearchAnnotations runtime;
  runtime.enabled = state.enabled;
  runtime.groups = state.groups;
  for (const auto& [key, e] : state.entries) {
    // Location and resolved flag are not written; an entry that is neither pinned nor grouped has
    // nothing left to save.
    if (e.pinned || e.group_id)
      runtime.entries.emplace(key, settings_records::AnnotationEntry{e.pinned, e.group_id});
  }
  const std::string text = settings_records::serialize_search_annotations_file(
      settings_records::search_annotations_to_file(runtime));
  std::error_code ec;
  for (const std::string_view folder :
       {settings::work_paths::kConfigFolder, settings::work_paths::kResourcesFolder}) {
    std::filesystem::create_directories(root_ / folder, ec);
    // A full disk is tested first so that it keeps its own error kind instead of becoming a
    // general write error. A folder that already exists sets no error.
    if (ec && http::is_no_space_errno(ec.value()))
      return std::unexpected(settings_records::Error::no_space(ec.message()));
    if (ec) return std::unexpected(settings_records::Error::write(ec.message()));
  }
  // The file lists the user's own paths: owner-only, whatever mode an older file had. The
  // shared settings writer would keep an existing file's wider mode.
  base::AtomicWriteOptions options;
  options.new_file_mode = 0600;
  options.force_mode = 0600;
  if (auto written =
          base::write_file_atomic(root_ / settings::work_paths::kSearchAnnotationsPath, text, options);
      !written) {
    if (http::is_no_space_errno(written.error().errno_value()))
      return std::unexpected(settings_records::Error::no_space(written.error().message()));
    return std::unexpected(settings_records::Error::write(written.error().message()));
  }
  return {};
}

ContentAnnotationOptions AnnotationStore::content_annotation_options(std::optional<bool> pin_priority,
                                                                     std::optional<bool> use_groups) const {
  // Switched off, the defaults go back with a null state, whatever was asked for. The state may
  // also be null when enabled is true, so test pin or groups before using it.
  if (!current()->enabled) return {};
  ContentAnnotationOptions out;
  out.enabled = true;
  out.pin = pin_priority.value_or(false);
  out.groups = use_groups.value_or(false);
  // Loaded again on purpose: a state published since the switch was read is the one kept.
  if (out.pin || out.groups) out.state = current();
  return out;
}

AnnotationStore& process_annotation_store() {
  // Built on the first call, which the language makes thread-safe. The root is empty, so the file
  // paths are relative to the process's current folder.
  static AnnotationStore store;
  return store;
}

std::shared_ptr<const AnnotationState> current_annotation_state() {
  return process_annotation_store().current();
}

void publish_annotation_state(std::shared_ptr<const AnnotationState> state) {
  process_annotation_store().publish(std::move(state));
}

// Hands the error to the caller and keeps the old state, unlike the init form, which logs it and
// falls back to an empty state.
std::expected<void, settings_records::Error> load_search_annotations(const ntfs_cache::CoreData& core,
                                                                     std::shared_mutex& core_lock) {
  return process_annotation_store().load(core, core_lock);
}

void init_search_annotations(const ntfs_cache::CoreData& core, std::shared_mutex& core_lock) {
  process_annotation_store().init(core, core_lock);
}

}  // namespace vandrelle::com::search_annotations
