// Why a step of visual media work failed: reading or decoding a picture, describing it, making a
// working folder, or running ffmpeg. The message is the text a log line or a route's reply shows;
// it names the file and the cause, as those texts always have.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::com::visual_media {

enum class MediaFailure : std::uint8_t {
  other,         // a library or a child program could not be started or refused
  interrupted,   // the query or the indexing run was cancelled or superseded
  timed_out,     // the query's deadline passed
  invalid_data,  // the file or ffmpeg's output does not read as what it claims to be, or is too large
  file_system,   // a file could not be opened or read, or a folder made
  unsupported,   // a picture type or form the decoders do not read
};

struct MediaError {
  MediaFailure kind = MediaFailure::other;
  std::string message;
};

template <class T>
using MediaResult = std::expected<T, MediaError>;

inline std::unexpected<MediaError> media_failure(MediaFailure kind, std::string message) {
  return std::unexpected(MediaError{kind, std::move(message)});
}

}  // namespace vandrelle::com::visual_media
