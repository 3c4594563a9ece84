// Why a step of audio search failed: reading the form, making the query cache, or a peer
// exchange and its messages. The message is the text the reply or the peer's error shows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::com::audio_search {

enum class AudioSearchFailure : std::uint8_t {
  request,               // a form field does not read, or asks for what cannot be
  file_system,           // the query cache could not be made
  transport,             // the peer could not be reached, or the login token would go in the clear
  unreadable,            // a peer message does not read as its layout
  incompatible_version,  // a peer message of another version ("incompatibleVersion")
  invalid_plan,          // a plan that reads but cannot be run ("invalidPlan: ...")
  encode,                // a message could not be written
};

struct AudioSearchError {
  AudioSearchFailure cause = AudioSearchFailure::request;
  std::string message;
  bool operator==(const AudioSearchError&) const = default;
};

inline std::unexpected<AudioSearchError> audio_failure(AudioSearchFailure cause, std::string message) {
  return std::unexpected(AudioSearchError{cause, std::move(message)});
}

}  // namespace vandrelle::com::audio_search
