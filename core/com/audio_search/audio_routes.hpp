// The audio index's routes (rules, status, stop) and the query upload cache with its two peer
// routes. The indexer itself is core/com/audio_store; these handlers read and steer it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/com/audio_search/audio_search_error.hpp"
#include "core/http/router.hpp"
#include "core/platform/read_as_user.hpp"

namespace vandrelle::com::audio_search {

// A query file larger than this is refused with 413 while it streams in.
inline constexpr std::uint64_t kAudioQueryUploadLimitBytes = std::uint64_t{512} << 20;
inline constexpr std::string_view kAudioQueryUploadPath = "/api/audio_query_upload_internal";
inline constexpr std::uint64_t kAudioQueryLifetimeSeconds = 1800;

// The client's file name reduced to [A-Za-z0-9._-], at most 60 characters; "query.bin" when
// nothing is left.
std::string audio_query_safe_name(std::string_view file_name);

struct AudioQueryCacheEntry {
  std::string upload_id;
  std::filesystem::path path;
};
// Creates the cache folders and names an entry ("aq_{ns}_{safe name}"); the file is not made.
std::expected<AudioQueryCacheEntry, AudioSearchError> new_audio_query_cache_entry(std::string_view file_name);
// Removes entries whose modification time lies more than 1800 s in the past.
void purge_audio_query_cache();
// For tests: the same with a given "now" (seconds since the epoch).
void purge_audio_query_cache_at(std::int64_t now_seconds);
bool valid_audio_upload_id(std::string_view id);

// The query cache and its entries belong to the real user (still 0700 and 0600) when the daemon
// runs as root for someone else: ffmpeg decodes queries with that user's rights, and a root-owned
// copy in a root-only folder would be unreadable to it. Nothing changes without such a user.
void hand_query_cache_to_user(const std::optional<platform::FileIdentity>& user);
void hand_query_file_to_user(int fd, const std::optional<platform::FileIdentity>& user);

http::Handler audio_rules_get_handler();
// `start_rescan` runs the rules-save rescan on the name index the request's state names.
http::Handler audio_rules_write_handler();
// POST "/api/audio_rules/matches": the files the posted rules select (saved or not), each rule
// alone and all together, as the candidates scan would take them: {"rules": [counts], "total"}.
http::Handler audio_rules_matches_handler();
http::Handler audio_status_handler();
http::Handler audio_index_stop_handler();
http::Handler audio_query_upload_internal_handler();
http::Handler audio_query_delete_internal_handler();

// The status object as GET /api/audio_status answers it.
std::string audio_status_json();

}  // namespace vandrelle::com::audio_search
