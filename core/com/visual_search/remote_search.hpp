// Visual search on peer instances: the query file is uploaded to the peer's query cache, the peer
// searches its own drives (POST /api/visual_search_internal, a Cap'n Proto request and reply) and
// the upload is deleted. The peer route reads messages with a traversal limit of 16,000,000 words
// and a nesting limit of 64, so a token holder cannot make it walk far more than it was sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/com/visual_search/query_records.hpp"
#include "core/com/visual_search/visual_error.hpp"
#include "core/http/router.hpp"

namespace vandrelle::peer {
class RemoteRegistry;
}

namespace vandrelle::com::visual_search {

inline constexpr std::uint64_t kVisualPeerTraversalWords = 16'000'000;
inline constexpr int kVisualPeerNestingLimit = 64;

struct VisualPeerSearch {
  std::string upload_id;
  std::vector<std::uint8_t> drive_indices;
  VisualSearchParams params;  // as sent; the peer route brings them into range
};

std::expected<std::string, VisualQueryError> build_visual_search_request(
    const std::string& upload_id, const std::vector<std::uint8_t>& drives, const VisualSearchParams& params);
// The peer's reading: the upload id (empty when unreadable or not UTF-8) and the clamped settings.
std::expected<VisualPeerSearch, VisualQueryError> read_visual_search_request(const std::string& bytes);
std::expected<std::string, VisualQueryError> write_visual_search_reply(
    const std::vector<VisualSearchFileJson>& hits);
std::expected<std::vector<VisualSearchFileJson>, VisualQueryError> read_visual_search_reply(
    const std::string& bytes);

// One upload, search and delete against the logged-in peer `server`; hits as the peer sent them.
std::expected<std::vector<VisualSearchFileJson>, VisualQueryError> search_remote_visual(
    const peer::RemoteRegistry& registry, const std::string& server, const std::string& file_path,
    const std::string& file_name, const std::vector<std::uint8_t>& drives, const VisualSearchParams& params);

// The search of one peer's group `target` (not local): an image query is one exchange with the
// query file at `file_path` named `file_name`; a video query is one exchange per frame image of
// `query`, one after another, each hit taking its frame's query range. A failed exchange becomes
// the group's warning "remote visual search failed on {server}: {error}" (for a frame:
// "...: frame {index}: {error}") and the other frames go on. A peer never returns query frames.
VisualSearchGroupResult search_remote_visual_group(const peer::RemoteRegistry& registry,
                                                   const VisualSearchTarget& target,
                                                   const PreparedVisualQuery& query,
                                                   const std::string& file_path, const std::string& file_name,
                                                   const VisualSearchParams& params);

// POST /api/visual_search_internal.
http::Handler visual_search_internal_handler();

}  // namespace vandrelle::com::visual_search
