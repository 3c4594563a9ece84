// POST /api/audio_search: a query clip (an uploaded file or a path on this machine) is staged in
// the query cache, planned, searched on every target whose drives the user searches, and the
// merged hits are ranked and cut to the best `top_k` files.
//
// The staged copy is owner-only in the owner-only cache and is removed when the reply is written,
// whatever the outcome; a query path is opened with the real user's rights, never the daemon's.
// Every target has a deadline: a target that does not answer in time becomes a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/com/audio_query/match.hpp"
#include "core/com/audio_search/audio_search_error.hpp"
#include "core/http/router.hpp"

namespace vandrelle::ntfs_cache {
struct CoreData;
}

namespace vandrelle::com::audio_search {

using audio_query::AudioHit;
using audio_query::AudioQueryRange;

inline constexpr std::string_view kAudioSearchPath = "/api/audio_search";
inline constexpr std::chrono::seconds kAudioTargetDeadline{300};

inline constexpr std::string_view kInvalidMultipart = "Invalid multipart form";
inline constexpr std::string_view kMissingQueryFile = "Missing query file";
inline constexpr std::string_view kInvalidQueryPath = "Invalid query path";
inline constexpr std::string_view kRangeNeedsBoth = "Query range requires both start and end";
inline constexpr std::string_view kInvalidRange = "Invalid query range";
inline constexpr std::string_view kNoDrivesSelected = "No search drives are selected";
inline constexpr std::string_view kMinimumTooLow = "Minimum hit checkpoint count must be at least three";
inline constexpr std::string_view kCoreUnavailable = "Audio search core is unavailable";
inline constexpr std::string_view kConfigUnavailable = "Audio search config is unavailable";

// Text fields of the form; a name sent twice keeps its first value.
using AudioFormFields = std::map<std::string, std::string, std::less<>>;

// Unsigned decimal with an optional leading "+"; errors (`request`) are the parser's texts, as are
// those of the other fields.
std::expected<std::uint64_t, AudioSearchError> parse_audio_unsigned(std::string_view text, std::uint64_t max);
std::expected<std::optional<AudioQueryRange>, AudioSearchError> parse_audio_query_range(
    const AudioFormFields& fields);
// None: every drive. An empty list is a selection of nothing (the caller refuses it).
std::expected<std::optional<std::vector<std::uint8_t>>, AudioSearchError> parse_audio_drive_indices(
    std::optional<std::string_view> value);
std::uint32_t parse_audio_top_k(const AudioFormFields& fields);
bool parse_audio_fast_mode(const AudioFormFields& fields);
std::expected<std::uint32_t, AudioSearchError> parse_audio_min_hit_checkpoints(const AudioFormFields& fields);

struct AudioSearchTarget {
  std::string server_name;
  std::vector<std::uint8_t> drive_indices;  // in the numbering of the instance owning the drives
  bool is_local = false;
};
// Over drives 0..255 in index order: local drives into the local target, mounted drives into one
// target per server (their index on that server counted among that server's drives here).
std::vector<AudioSearchTarget> build_audio_search_targets(
    const std::optional<std::vector<std::uint8_t>>& selection, const ntfs_cache::CoreData& core,
    const std::string& local_server_name);

// One HTTP exchange with a logged-in peer.
struct AudioPeerCall {
  std::string method;  // "POST" or "DELETE"
  std::string path;    // "/api/..."
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct AudioPeerAnswer {
  int status = 0;
  std::string body;
};
// Sends `call` to the server of that name with the login kept for it (its token in
// "Authorization"); none while there is no login for the server; `transport` when the exchange
// failed in transport.
using AudioPeerSend = std::function<std::optional<std::expected<AudioPeerAnswer, AudioSearchError>>(
    const std::string& server_name, const AudioPeerCall& call)>;

// One target's result: its reply, or a failure text.
using AudioTargetOutcome = std::variant<audio_query::AudioLocalReply, std::string>;
struct AudioTargetSearch {
  std::string server_name;
  bool is_local = false;
  std::function<AudioTargetOutcome()> run;
};
// Runs every search at once and waits for each until `deadline` after the start; a late one
// becomes the failure "{who}: audio search timed out after {n} s" and is left to finish alone.
std::vector<AudioTargetOutcome> collect_audio_target_outcomes(std::vector<AudioTargetSearch> searches,
                                                              std::chrono::milliseconds deadline);

struct AudioSearchResult {
  std::uint64_t total = 0;
  std::vector<AudioHit> data;
  std::vector<audio_query::AudioTrackState> tracks;
  std::vector<std::string> warnings;
};
// Merges in target order, ranks, counts distinct (server, path) files and keeps the hits of the
// first `top_k` files.
AudioSearchResult merge_audio_outcomes(std::vector<AudioTargetOutcome> outcomes, std::uint32_t top_k);

std::string audio_search_reply_json(const AudioSearchResult& result,
                                    const std::vector<audio_query::AudioTrackPlan>& plans);
// A 32-bit float as its shortest round-trip text; NaN and infinities as null.
std::string audio_float_json(float value);

// `send` reaches the peers this instance is logged in to; without it every remote target fails
// as not logged in.
http::Handler audio_search_handler(AudioPeerSend send = {});

}  // namespace vandrelle::com::audio_search
