// The body and the signature of one change callback. A batch travels as one message of (drive,
// operations) groups in application order; the signature is the SHA-256 of the five identifying
// header values and the body, each value followed by one 0x00 byte, so that no header can be
// changed or shifted into its neighbour without the receiver noticing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/remote_disk/remote_disk_error.hpp"
#include "core/ntfs_cache/change_bus/change_bus.hpp"

namespace vandrelle::com::remote_disk {

using ntfs_cache::OpBatch;

// The most one callback body holds. The sender never sends more (it cuts a second's changes into
// several messages), so the receiver refuses a longer body before reading it: a callback is read
// whole into memory to check its signature, and a caller's first bytes prove nothing.
inline constexpr std::size_t kMaxChangeBatchBytes = std::size_t{16} << 20;

std::string encode_change_batch(const std::vector<OpBatch>& groups);
// The groups as messages of at most `max_bytes` each (one operation that does not fit alone still
// gets a message of its own), in order: applying the messages one after the other applies the
// groups.
std::vector<std::string> encode_change_batches(const std::vector<OpBatch>& groups,
                                               std::size_t max_bytes = kMaxChangeBatchBytes);
// The groups of a body, drive numbers as the sender numbers them. Refuses the whole message on any
// fault: unreadable within 32 Mi words and nesting 64, a kind that names no operation, a path that
// is not UTF-8, an id that is not 16 bytes.
std::expected<std::vector<OpBatch>, RemoteDiskError> decode_change_batch(std::string_view body);

std::string callback_signature(std::string_view server_name, std::string_view instance_id,
                               std::string_view mount_session_id, std::string_view event_batch_id,
                               std::string_view authorization, std::string_view body);

}  // namespace vandrelle::com::remote_disk
