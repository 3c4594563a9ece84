// Spectrogram keypoints: mono 22050 Hz samples drawn as a 128-band log spectrogram picture (time
// across, frequency up) and described by the SIFT keypoints of that picture.
//
// Pure computation: nothing here runs a program or touches a store. All functions are
// thread-safe; the FFT plan is made once per process under a lock (the planner is not
// thread-safe) and executed from any thread on arrays of our own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vandrelle::com::audio_features {

inline constexpr std::uint32_t kSampleRate = 22050;
inline constexpr std::size_t kFrameLength = 4096;
inline constexpr std::size_t kHop = 1024;
inline constexpr std::size_t kBands = 128;
inline constexpr std::size_t kMinKeypointFrames = 32;
inline constexpr std::size_t kDescriptorLength = 128;
// A frame's pixels are levels below the loudest band of the frames within this many frames on
// either side, down to kLevelRangeDb below it (black).
inline constexpr std::size_t kNeighbourFrames = 21;
inline constexpr float kLevelRangeDb = 50.0f;
// Fewer keypoints than one per this many frames: the picture is drawn against the mean level.
inline constexpr std::size_t kSparseFramesPerKeypoint = 4;

// One audio stream of a media file, as the probe reports it.
struct AudioStream {
  std::int64_t start_offset_ms = 0;  // time of the first sample on the media time line
  std::int64_t duration_ms = 0;      // always > 0
  std::uint32_t stream_index = 0;    // ffmpeg's stream number ("-map 0:N")
  bool operator==(const AudioStream&) const = default;
};

struct AudioKeypoint {
  std::array<float, kDescriptorLength> vector{};  // unit L2 length
  std::uint64_t keypoint_id = 0;                  // assigned by the caller
  std::uint64_t time_ms = 0;                      // media time line
  float frequency_band = 0;                       // 0 (80 Hz) .. 127 (10 kHz)
  float scale = 0;
  float response = 0;  // ranking only; not stored
};

// Band k covers FFT bins [lo, hi).
struct BandBins {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
};
std::array<BandBins, kBands> band_table();

// frames × 128 band values, frame-major; fewer than 4096 samples give none.
std::vector<float> band_spectrum(std::span<const float> samples);
// 8-bit grey picture, width = frame_count, height = 128, band 127 in the top row: white at the
// loudest band of the neighbourhood, black kLevelRangeDb below it or further.
std::vector<std::uint8_t> spectrogram_image(std::span<const float> band_values, std::size_t frame_count);
// The same picture drawn against the mean level of the neighbourhood, 80 dB deep.
std::vector<std::uint8_t> mean_level_image(std::span<const float> band_values, std::size_t frame_count);
// The keypoints of a band spectrum: of spectrogram_image, or of mean_level_image when that gives
// fewer than one keypoint per kSparseFramesPerKeypoint frames.
std::vector<AudioKeypoint> band_keypoints(std::span<const float> band_values, std::size_t frame_count,
                                          std::uint64_t first_sample, const AudioStream& stream);
std::vector<AudioKeypoint> sift_audio_keypoints(std::span<const std::uint8_t> image, std::size_t width,
                                                std::uint64_t first_sample, const AudioStream& stream);
std::vector<AudioKeypoint> extract_audio_keypoints(std::span<const float> samples, std::uint64_t first_sample,
                                                   const AudioStream& stream);

// At most `max` (≥ 4) keypoints: the strongest, with every quarter of the band range that has
// one represented; returned by time, then band.
std::vector<AudioKeypoint> select_audio_keypoints(std::vector<AudioKeypoint> keypoints, std::size_t max);
// At most 4 keypoints per 500 ms of time_ms, buckets in ascending order.
std::vector<AudioKeypoint> thin_audio_keypoints(std::vector<AudioKeypoint> keypoints);

// Whether SIFT may take the GPU route for audio pictures (the settings' GPU switch); off until
// the daemon sets it.
void set_audio_sift_gpu_allowed(bool allowed);

}  // namespace vandrelle::com::audio_features
