// One audio search target on a peer instance, and the peer's side of it.
//
// Client (search_remote_audio): upload the clip to the peer's query cache, send the plan and
// options as an AudioPeerRequest, read the AudioPeerReply, and remove the upload again whatever the
// search gave. Handler (POST /api/audio_search_internal): check the request, plan the cached copy
// again with the same rules and go on only when the plans agree, match locally and answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/com/audio_search/audio_peer_messages.hpp"
#include "core/com/audio_search/audio_search_request.hpp"
#include "core/http/router.hpp"

namespace vandrelle::com::audio_search {

inline constexpr std::string_view kMissingUpload = "Missing uploaded audio query";
inline constexpr std::string_view kInvalidSamplingPlan = "Invalid audio sampling plan";
inline constexpr std::string_view kInvalidPayload = "Invalid request payload";

// What every target of one search shares.
struct AudioSearchShared {
  std::string query_path;    // the staged copy
  std::string file_name;     // the query's file name as the search knows it
  AudioPeerRequest request;  // everything but upload_id and drive_indices
};

// The outcome of one remote target: the peer's reply, or the failure text of its first failed step.
AudioTargetOutcome search_remote_audio(const AudioSearchShared& shared, const AudioSearchTarget& target,
                                       const AudioPeerSend& send);

// Reads the peer's request, plans the cached upload, matches and answers (see the file comment).
http::Handler audio_search_internal_handler();

}  // namespace vandrelle::com::audio_search
