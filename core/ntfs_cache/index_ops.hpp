// The five index operations through which the name index changes after its start-up walk, and
// the typed record (IndexOp) that describes each change to the indexes that follow file changes.
//
// Each operation takes a drive index and a slot, changes that drive's records and keeps what
// depends on them consistent: the five sorted views, the saved subtree lists, the sizes of the
// entry's ancestor folders and its parent folder's modified time. They do not touch the inode
// index, the path resolver or the free-slot queue; the watcher batch applier keeps those. All
// run under the write side of the core state's lock; folder operations suspend an open index
// batch for their own duration because they read a subtree from the FullPath view.
//
// A drive index without records or a slot that is not live makes every operation but
// apply_create a no-op.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::ntfs_cache {

// The values are also the bytes the kinds travel as between instances (index_op_kind_byte and
// index_op_kind_of_byte are the one mapping); they never change.
enum class IndexOpKind : std::uint8_t {
  kCreate = 1,     // the new entry as written
  kDelete = 2,     // the entry as it was before deletion
  kModify = 3,     // the entry after the change (a folder keeps its size)
  kRenameOld = 4,  // before a rename or move: old parent and name, the time the rename sets
  kRenameNew = 5,  // after it: new parent and name
};

// Whether a value is one of the kinds (a value held in the type need not be).
constexpr bool is_index_op_kind(IndexOpKind kind) {
  return kind >= IndexOpKind::kCreate && kind <= IndexOpKind::kRenameNew;
}
constexpr std::uint8_t index_op_kind_byte(IndexOpKind kind) { return static_cast<std::uint8_t>(kind); }
// The kind a byte names; none for a byte that names no kind.
constexpr std::optional<IndexOpKind> index_op_kind_of_byte(std::uint8_t byte) {
  const auto kind = static_cast<IndexOpKind>(byte);
  return is_index_op_kind(kind) ? std::optional(kind) : std::nullopt;
}

// One change, as handed on to content indexing and other followers. The drive index travels
// beside a list of records, not inside one. Slots are the 32-bit slot numbers; receivers that
// key by a wider number zero-extend them.
struct IndexOp {
  std::optional<std::uint64_t> inode;
  std::uint32_t slot = 0;
  std::uint32_t parent = 0;
  std::string name;  // the entry's own name, not its path
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // 100-ns ticks since 1601
  std::uint8_t is_dir = 0;
  std::uint8_t executable = 0;
  IndexOpKind kind{};  // a value that names no kind applies nothing
  bool operator==(const IndexOp&) const = default;
};

void apply_create(CoreData& core, std::uint8_t drive, std::uint32_t slot, std::uint32_t parent,
                  std::string_view name, std::uint64_t size, std::uint64_t modified, std::uint8_t is_dir,
                  std::uint8_t executable);
void apply_delete(CoreData& core, std::uint8_t drive, std::uint32_t slot);
void apply_modify(CoreData& core, std::uint8_t drive, std::uint32_t slot, std::uint64_t size,
                  std::uint64_t modified, std::uint8_t executable);
void apply_rename(CoreData& core, std::uint8_t drive, std::uint32_t slot, std::uint32_t parent,
                  std::string_view name, std::uint64_t modified);
// Remembers the entries below a folder (or the file itself) before a rename record is applied,
// so apply_rename finds them even when the folder's parent chain changed in between.
void save_subtree_entries(CoreData& core, std::uint8_t drive, std::uint32_t slot);

// Adds `change` to the size of `start` and each ancestor up to the drive root, clamped to the
// u64 range; stops at slot 0 or at the first slot that is not live.
void propagate_size_to_ancestors(CoreData& core, std::uint8_t drive, std::uint32_t start, std::int64_t change,
                                 std::string_view label);
// Sets the parent's modified time (even an older one); nothing for slot 0.
void set_parent_modified(CoreData& core, std::uint8_t drive, std::uint32_t parent, std::uint64_t modified,
                         std::string_view label);

// The record of an entry as it stands now, of the given kind.
IndexOp index_op_of_record(IndexOpKind kind, std::uint64_t inode, std::uint32_t slot, const FileInfo& fi);

// Applies one record by its kind (unknown kinds: nothing).
void apply_index_op(CoreData& core, std::uint8_t drive, const IndexOp& op);

// The wall clock in whole seconds, as ticks (what apply_delete gives the parent folder).
std::uint64_t now_whole_second_ticks();

}  // namespace vandrelle::ntfs_cache
