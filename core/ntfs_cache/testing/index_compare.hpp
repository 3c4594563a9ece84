// compare_index: the differences between a name index kept live from file-system events and
// one built by a fresh walk of the same roots, as lines a person can act on.
//
// Slot numbers are not comparable between the two (the live index reuses freed slots), so
// entries are matched by inode and by path. What is compared, per drive:
//   - the drive count and the configured roots;
//   - the inode maps: in each index every slot that carries an inode maps back to it, records
//     and map agree on which slots are live; both indexes know the same inodes;
//   - paths: per inode the same set of recorded paths; every path of the fresh index resolves
//     in the live one to the slot holding the same inode; the same set of registered paths
//     below the root;
//   - records per inode: folder flag, executable flag, and for non-folders size and modified
//     time (folder times are not compared: the live index stamps a folder from its children's
//     events); the live entry's full path is one of the inode's fresh paths and ends in its name;
//   - folder sizes: each live folder holds the total size of the live non-folders below it; when
//     no inode has several paths, each folder's size also equals the fresh one;
//   - the five views, in each index: every live slot from 1 on that has a key appears exactly
//     once, nothing else does, and the order is strictly ascending (key, drive, slot); the live
//     and fresh views have the same lengths;
//   - the slot vectors: no parent chain meets a free slot or a non-folder or loops, and no slot
//     on a free list is live.
// Checks that only look at one index run on both; a line about the fresh index ("fresh: ...")
// points at a fault of the walk or of these checks, not of the live updates.
//
// Cost: O(n log n) in the number of entries. Both indexes are only read; call under the core
// state's read lock if they are shared.
#pragma once

#include <string>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::ntfs_cache::testing {

// At most this many difference lines are listed; one more line then gives the total count.
inline constexpr std::size_t kMaxDifferenceLines = 50;

// The differences, one per line, prefixed with the drive ("drive 0: ..."); empty when the two
// indexes agree. `fresh` must come from a fresh walk of the same roots in the same drive order.
std::vector<std::string> compare_index(const CoreData& live, const CoreData& fresh);

}  // namespace vandrelle::ntfs_cache::testing
