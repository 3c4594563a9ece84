// The drive index message: every local drive of an instance, slot by slot, as the mounting
// instance receives it. A received index is checked before it can enter the local index: every
// parent names a slot of the same drive, no parent chain loops, and every name is valid UTF-8 and,
// but for slot 0 (the root's parent path), holds no "/" or NUL and is not "." or "..". Received
// entries are index rows only; nothing opens them as local files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/remote_disk/remote_disk_error.hpp"
#include "core/ntfs_cache/core_data.hpp"

namespace vandrelle::com::remote_disk {

// The local drives of `core` (drives mounted from elsewhere are not passed on); the caller holds
// the index's read lock.
std::string write_drive_index(const ntfs_cache::CoreData& core);

// The number `drive` has among the drives of that message (its place among the local ones), or
// none for a drive the message leaves out; change batches sent to mounting instances use it. The
// caller holds the index's read lock.
std::optional<std::uint8_t> message_drive_number(const ntfs_cache::CoreData& core, std::size_t drive);

// The drives of a message, names interned here, or the reason it was refused. The decoder walks at
// most 8 words per word of the body and nests at most 64 deep.
std::expected<std::vector<ntfs_cache::DriveSlots>, RemoteDiskError> read_drive_index(std::string_view bytes);

// The checks above on one drive: empty when it may enter the index, else what is wrong.
std::string check_drive_slots(const ntfs_cache::DriveSlots& slots);

}  // namespace vandrelle::com::remote_disk
