// The peer audio search messages: the request (sampling plan and options) and the reply (hits,
// track states, warnings or a coded error), as Cap'n Proto messages in the stream framing without
// packing. Layouts come from audio_peer_messages.capnp; both roots start with the four version
// numbers 1, 1, 2, 2. Readers use a traversal limit of 16,000,000 words and a nesting limit of 64.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/audio_query/records.hpp"
#include "core/com/audio_search/audio_search_error.hpp"

namespace vandrelle::com::audio_search {

inline constexpr std::uint16_t kAudioProtocolVersion = 1;
inline constexpr std::uint16_t kAudioDescriptorVersion = 1;
inline constexpr std::uint16_t kAudioSelectionVersion = 2;
inline constexpr std::uint16_t kAudioSamplingVersion = 2;
inline constexpr std::uint64_t kAudioPeerTraversalWords = 16'000'000;
inline constexpr int kAudioPeerNestingLimit = 64;

inline constexpr std::string_view kIncompatibleVersion = "incompatibleVersion";

struct AudioPeerRequest {
  std::uint32_t top_k = 0;
  bool fast_mode = false;
  std::uint32_t min_hit_checkpoint_count = 0;
  std::string request_tag;
  std::string upload_id;
  std::vector<std::uint8_t> drive_indices;
  std::optional<audio_query::AudioQueryRange> query_range;
  std::vector<audio_query::AudioTrackPlan> tracks;
};

struct AudioPeerReply {
  std::string request_tag;
  std::vector<audio_query::AudioHit> hits;
  std::vector<audio_query::AudioTrackState> tracks;
  std::vector<std::string> warnings;
  std::string error_code;
  std::string error_message;
};

std::expected<std::string, AudioSearchError> encode_audio_peer_request(const AudioPeerRequest& request);
// Reads and checks a request body. A message of another version is `incompatible_version`
// ("incompatibleVersion"), a plan that cannot be run `invalid_plan` ("invalidPlan: ..."), and
// a body that is no message `unreadable` with the reader's own text.
std::expected<AudioPeerRequest, AudioSearchError> validate_audio_plan(std::string_view body);
std::expected<std::string, AudioSearchError> encode_audio_peer_reply(const AudioPeerReply& reply);
std::expected<AudioPeerReply, AudioSearchError> decode_audio_peer_reply(std::string_view body);

}  // namespace vandrelle::com::audio_search
