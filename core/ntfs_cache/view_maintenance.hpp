// Keeping the five sorted views sorted while single entries change.
//
// Positions are found by binary search over (key, drive, slot); a full path is rebuilt from the
// parent chain for every FullPath probe, so FullPath changes must happen while the chain is in
// the state the view was sorted by: remove before changing a name or parent, insert after.
// While an index batch is open, single-entry changes are recorded instead (index_batch.hpp); the
// list operations always work on the view itself and are used only while no batch is open.
// All of it runs under the write side of the core state's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::ntfs_cache {

// "Modified", "FullPath", "Name", "Size", "Ext": how a view kind appears in log lines.
std::string_view view_kind_name(ViewKind kind);

// Inserts one entry at its sorted place; nothing when the slot is not live, its full path is
// empty (FullPath), or it already stands there.
void insert_into_view(CoreData& core, ViewKind kind, std::uint8_t drive, std::uint32_t slot);
// Removes an entry (with any adjacent copies). Call while its record still holds the key it was
// inserted under; when the search misses anyway, one linear pass removes every copy. `label`
// names the operation in the debug lines.
void remove_from_view(CoreData& core, ViewKind kind, std::uint8_t drive, std::uint32_t slot,
                      std::string_view label);

// Inserts the listed entries into the FullPath view at the places of their current full paths.
void insert_entries_into_path_view(CoreData& core, const std::vector<ViewEntry>& entries);
// Removes the listed entries from the FullPath view.
void remove_entries_from_path_view(CoreData& core, const std::vector<ViewEntry>& entries);
// Moves the entries below a folder through the FullPath view in one block, for a rename of the
// folder whose record change `change` makes (its name or parent): the entries below it keep
// their order among themselves, so the block found under the old path is rotated to where the
// new path sorts. The folder's own entry is left to the caller. False, with nothing changed and
// `change` not run, when no batch may be open or the block is not the folder's alone (then the
// caller takes the general way). `saved`, when not 0, is how many entries a list saved for the
// folder holds (the folder with everything below it): the block must hold one fewer.
bool move_subtree_block(CoreData& core, std::uint8_t drive, std::uint32_t slot,
                        std::string_view new_full_path, std::size_t saved,
                        const std::function<void()>& change);

// The entry itself, then (with descendants) every entry of the same drive whose full path lies
// below its full path, found by a range search on the FullPath view. Empty when the entry's full
// path is empty.
std::vector<ViewEntry> collect_subtree_entries(const CoreData& core, std::uint8_t drive, std::uint32_t slot,
                                               bool with_descendants);

}  // namespace vandrelle::ntfs_cache
