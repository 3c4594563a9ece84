// One run of a sync link, and the peer requests it makes: the records pull and push pages and the
// file contents fetched from or sent to the peer in chunks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/com/sync/apply.hpp"

namespace vandrelle::com::sync {

struct SyncRunStats {
  std::uint64_t scanned = 0, pushed = 0, pulled = 0, conflicts = 0;
};

std::expected<SyncRunStats, SyncError> sync_link_records(const std::string& link_id);

// code + ": HTTP " + status, then ": " and the reply's "error" text (else its trimmed body).
std::string remote_request_error(int status, std::string_view body, std::string_view code);

}  // namespace vandrelle::com::sync
