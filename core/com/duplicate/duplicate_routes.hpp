// The duplicate finder's routes:
//   POST /api/duplicate_search    starts a job (202 {"status":"started"}), or 400/409 {"error": text}
//   GET  /api/duplicate_progress  {"progress": 0..100, "is_running": bool, then the phase
//                                 ("idle", "listing", "heads", "contents"), its "files_done" and
//                                 "files_total", "bytes_done" and "bytes_total", and "searched"}
//   POST /api/duplicate_page      a window of groups with the totals
//   POST /api/duplicate_clear     removes the named groups, or all of them
// Errors are {"error": text} with the texts of messages.hpp. The handlers are thread-safe; the
// store and the flags live in a DuplicateState that outlives the routes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/com/duplicate/duplicate_job.hpp"
#include "core/http/router.hpp"
#include "core/records/search_request.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::duplicate {

// The body of POST /api/duplicate_search, keys in this order (also the positional form).
struct DuplicateSearchReqJson {
  records::SearchReqJson filter;
  std::optional<std::uint32_t> head_bytes;
  std::optional<bool> fast_mode;
  std::optional<std::uint16_t> sample_blocks;
  std::optional<std::uint64_t> sample_threshold;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
json::Status read_json(json::Reader& r, DuplicateSearchReqJson& out);

struct DuplicatePageReqJson {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
json::Status read_json(json::Reader& r, DuplicatePageReqJson& out);

struct DuplicateClearReqJson {
  std::optional<std::vector<std::string>> group_ids;
};
json::Status read_json(json::Reader& r, DuplicateClearReqJson& out);

// The job's parameters from a request: head_bytes none 4096, 0 → 1; fast_mode none → true;
// sample_blocks none or 0 → 9, above 64 → 64; sample_threshold none or 0 → 1048576.
DuplicateJobParams job_params_of(const DuplicateSearchReqJson& request);

// Rewrites the filter for a duplicate job: a blank search_content becomes "*", the size view
// descending, files only, from the first hit.
void normalize_duplicate_filter(records::SearchReqJson& filter);

// The page and clear replies.
std::string write_duplicate_page(const DuplicateResultsPage& page);
std::string write_duplicate_clear(std::uint64_t total_groups, std::uint64_t total_files);

struct DuplicateRouteInputs {
  DuplicateState* state = nullptr;  // the process's store unless a test gives its own
  // Checks and normalises the filter's drive scope; false refuses it. Called with the read side
  // of the index lock held. None accepts every scope.
  std::function<bool(records::SearchReqJson&, const ntfs_cache::CoreData&)> scope_check;
  PeerHasher peers;          // none: files on peer drives leave the job
  bool as_real_user = true;  // a root daemon opens files with the real user's rights
  // Starts a job; start_duplicate_job when none. Tests may run it on the spot.
  std::function<void(DuplicateJobInputs)> start;
};

http::Handler duplicate_search_handler(DuplicateRouteInputs inputs);
http::Handler duplicate_progress_handler(DuplicateRouteInputs inputs);
http::Handler duplicate_page_handler(DuplicateRouteInputs inputs);
http::Handler duplicate_clear_handler(DuplicateRouteInputs inputs);

}  // namespace vandrelle::com::duplicate
