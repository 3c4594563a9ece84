// Everything that runs ffmpeg for audio: the stream probe, the whole-file decode that streams
// descriptor rows while ffmpeg still runs, and the window decode of a query checkpoint.
//
// When the daemon runs as root, ffmpeg runs with the real user's identity, so a media file
// that user may not read is not decoded for them. Every run has a time limit and is torn down
// (child killed and reaped, reader threads joined) on every early return.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/com/audio_features/bounded_queue.hpp"
#include "core/com/audio_features/keypoints.hpp"

namespace vandrelle::com::audio_features {

// One failure: its text and, where there is one, the underlying cause.
struct AudioError {
  std::string message;
  std::string cause;
  bool no_space = false;  // a write failed for want of room (a full disk, or a used-up quota)
  // "message: cause", or the message alone.
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

template <class T>
using AudioResult = std::expected<T, AudioError>;

// One row of the descriptor table.
struct AudioDescriptorRow {
  std::uint8_t drive_index = 0;
  std::uint64_t object_key = 0;
  std::uint64_t generation = 0;
  std::uint32_t stream_index = 0;
  std::uint64_t keypoint_id = 0;
  std::uint64_t time_ms = 0;
  float frequency_band = 0;
  float scale = 0;
  std::array<float, kDescriptorLength> vector{};
};

// An item of the row channel from a decode to the index worker: rows, or the decode's error.
using RowItem = std::variant<std::vector<AudioDescriptorRow>, AudioError>;
using RowChannel = BoundedQueue<RowItem>;

// The located ffmpeg program, by the visual side's search and found once per process
// (VANDRELLE_FFMPEG_PATH, the program's folder, PATH, the real user's ~/bin and ~/.local/bin,
// the login shells, the usual program folders); none when there is none.
const std::optional<std::string>& ffmpeg_location();
// "ffmpeg" when no program was located.
std::optional<std::string> audio_ffmpeg_missing();
// Tests point the decodes at another program (or none); not for the daemon.
void set_ffmpeg_location_for_tests(std::optional<std::string> path);

std::optional<std::int64_t> parse_ffmpeg_duration(std::string_view text);
// The streams that a probe's standard-error text describes.
AudioResult<std::vector<AudioStream>> parse_probe_output(std::string_view text);

struct StderrCapture {
  std::string bytes;  // the first 64 KiB
  bool truncated = false;
};
std::string ffmpeg_stderr_text(const StderrCapture& capture);

AudioResult<std::vector<AudioStream>> probe_audio_streams(const std::string& path);

std::vector<AudioDescriptorRow> keypoints_to_descriptor_rows(const std::vector<AudioKeypoint>& keypoints,
                                                             std::uint8_t drive_index,
                                                             std::uint64_t object_key,
                                                             std::uint64_t generation,
                                                             std::uint32_t stream_index);

using BucketMap = std::map<std::uint64_t, std::vector<AudioKeypoint>>;

struct DecodeContext {
  BucketMap* buckets = nullptr;
  std::uint8_t drive_index = 0;
  std::uint64_t object_key = 0;
  std::uint64_t generation = 0;
  std::uint32_t stream_index = 0;
  RowChannel* rows = nullptr;
  std::uint64_t* rows_sent = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // the indexer's stop request
  std::uint64_t next_id = 0;                  // keypoint ids of this stream
};

AudioResult<void> decode_audio_samples(const std::string& path, const AudioStream& stream,
                                       DecodeContext& context);

struct DecodeRequest {
  std::vector<AudioStream> streams;
  std::string full_path;
  std::uint8_t drive_index = 0;
  std::uint64_t object_key = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<RowChannel> rows;
  const std::atomic<bool>* cancel = nullptr;
};
// Decodes every stream in order; closes the sending end of the channel when it ends.
AudioResult<std::uint64_t> decode_audio_task(DecodeRequest request);

// The first part of a clip's first audio stream, decoded by the probe's own run.
struct DecodedHead {
  std::uint32_t stream_index = 0;
  std::vector<float> samples;  // mono, 22,050 Hz, sample 0 at the stream's start
  bool whole = false;          // the stream ended inside the asked length
};

struct ProbedClip {
  std::vector<AudioStream> streams;  // as probe_audio_streams finds them
  std::optional<DecodedHead> head;   // none when the run's decode failed
};

// The probe and the first `head_ms` of the first audio stream in one ffmpeg run: a short query
// clip needs no other, and each run costs the program's start (hundreds of shared libraries). The
// streams and their errors are the probe's; the head is left out whenever its decode failed.
AudioResult<ProbedClip> probe_audio_streams_with_head(const std::string& path, std::int64_t head_ms);

AudioResult<std::vector<float>> decode_audio_checkpoint(const std::string& path, const AudioStream& stream,
                                                        std::int64_t start_ms, std::int64_t end_ms);

// The argument lists, for tests and the bench.
std::vector<std::string> whole_file_decode_args(const std::string& path, std::uint32_t stream_index);
std::vector<std::string> probe_with_head_args(const std::string& path, std::int64_t head_ms);
std::vector<std::string> window_decode_args(const std::string& path, std::uint32_t stream_index,
                                            std::int64_t start_ms, std::int64_t end_ms);

}  // namespace vandrelle::com::audio_features
