// One run of a sync link, and the peer requests it makes: the records pull and push pages and the
// file contents fetched from or sent to the peer in chunks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/com/sync/apply.hpp"

namespace vandrelle::com::sync {

struct SyncRunStats {
  std::uint64_t scanned = 0, pushed = 0, pulled = 0, conflicts = 0;
  // What the records said, for the person: deletions and moves (a file whose content a deleted
  // path held; its deletion is not counted again) received from the peer and sent to it.
  std::uint64_t received_deleted = 0, received_moved = 0, sent_deleted = 0, sent_moved = 0;
  // The conflict copies this run made here (their full paths; at most kListedCopies).
  std::vector<std::string> conflict_copies;
  static constexpr std::size_t kListedCopies = 20;
};

std::expected<SyncRunStats, SyncError> sync_link_records(const std::string& link_id);

// code + ": HTTP " + status, then ": " and the reply's "error" text (else its trimmed body).
std::string remote_request_error(int status, std::string_view body, std::string_view code);

}  // namespace vandrelle::com::sync
