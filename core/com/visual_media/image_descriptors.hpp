// Image descriptors of visual search: an image file decoded, brought to 8-bit grey with at most
// 800 pixels on its longer side, described by SIFT, each 128-byte descriptor turned into a unit
// "root" vector (square root of the L1-normalised bytes, then L2-normalised) tagged with its
// keypoint's cell on an 8 × 8 grid. Indexed images keep at most 128 descriptors, spread over the
// grid by a seeded choice that gives the same rows on every run.
//
// The GPU gate: the first extraction of the process reads `gpu_enabled` and the slot count
// (VANDRELLE_SIFT_GPU_SLOTS, which the daemon sets before any thread starts, see
// prepare_visual_sift_environment) and writes one line about the GPU to the log. Gated extractions
// take a slot when SIFT would run them on the GPU and go to the CPU at once when none is free.
// Everything here is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/com/visual_media/media_error.hpp"
#include "core/com/visual_media/whole_picture.hpp"
#include "sift_simd/sift.hpp"

namespace vandrelle::com::visual_media {

struct ImageDescriptorSettings {
  std::optional<std::size_t> max_descriptors;
  bool gpu_slot_gate = false;
  // Resizing and SIFT's keypoints on every core (the rows do not change): for the pictures a
  // query waits for, never for the index passes, which describe many images at once.
  bool spread_over_cores = false;
  // The looks of the pictures framed inside it (whole_picture.hpp): what a query asks for.
  bool framed_looks = false;
  // At most this many keypoints, those of the highest contrast (strongest_positions): SIFT
  // orients and describes only those (sift_simd::strongest_keypoints, the same rule). Not with
  // max_descriptors, whose spread choice comes first.
  std::optional<std::size_t> strongest = std::nullopt;
};
inline constexpr ImageDescriptorSettings kIndexImageSettings{128, true, false, false};
// Every keypoint of the picture: a video query's frames.
inline constexpr ImageDescriptorSettings kQueryImageSettings{std::nullopt, false, true, true};
// A picture query's: its strongest keypoints. A rich picture gives 2,000-3,000, and each costs its
// description and a nearest-neighbour search. The strongest are the ones a copy keeps best: on
// the quality test's sets 1,500 found as many sources first as every keypoint did (1,000 lost a
// few cut, turned or framed copies of kin screenshots), at a quarter less of a rich picture's work.
inline constexpr std::size_t kQueryPictureKeypoints = 1500;
inline constexpr ImageDescriptorSettings kQueryPictureSettings{std::nullopt, false, true, true,
                                                               kQueryPictureKeypoints};

struct VisualQueryDescriptor {
  std::array<float, 128> vector{};
  std::uint64_t frame_index = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint8_t cell = 0;
  bool is_video_frame = false;
  // The keypoint in the grey image's pixels: what tells a real match from votes that only look
  // alike is that the matched points of two pictures lie the same way.
  float x = 0;
  float y = 0;
};

// "open image {path}: {decoder error}" when the file cannot be decoded.
MediaResult<std::vector<VisualQueryDescriptor>> extract_image_descriptors(
    const std::string& path, const ImageDescriptorSettings& settings);

// The descriptors of an image file with its look as a whole, both of the same grey image.
struct ImageDescription {
  std::vector<VisualQueryDescriptor> descriptors;
  WholePicture whole;
  std::vector<WholePicture> framed;  // with the settings' framed_looks
};
MediaResult<ImageDescription> extract_image_description(const std::string& path,
                                                        const ImageDescriptorSettings& settings);

// The descriptors of an already grey image (the steps after decoding), for tests and frames.
std::vector<VisualQueryDescriptor> describe_grey(const sift_simd::GreyImage& grey,
                                                 const ImageDescriptorSettings& settings);

// The size an image of w × h is brought to (longer side at most 800).
std::pair<std::uint32_t, std::uint32_t> visual_target_size(std::uint32_t w, std::uint32_t h);
// One descriptor's vector and cell.
std::array<float, 128> root_normalize(std::span<const std::uint8_t> descriptor);
// The bytes and length a root vector was made from, in kRootCodeBytes: what gives back the same
// floats, bit for bit, through root_from_code. False for a vector root_normalize did not make.
inline constexpr std::size_t kRootCodeBytes = 128 + sizeof(float);
bool root_code(std::span<const float> vector, std::span<std::uint8_t> code);
void root_from_code(std::span<const std::uint8_t> code, std::span<float> vector);
// root_from_code decodes with the widest vector unit the CPU has; this one with the unit asked (a
// unit the CPU lacks falls back to the next narrower), so each can be checked on one machine.
enum class RootDecodeUnit { plain, avx2, avx512 };
void root_from_code_with(RootDecodeUnit unit, std::span<const std::uint8_t> code, std::span<float> vector);
std::uint8_t descriptor_cell(float x, float y, std::uint32_t width, std::uint32_t height);

std::vector<VisualQueryDescriptor> select_spread_descriptors(std::vector<VisualQueryDescriptor> rows,
                                                             std::size_t limit);
// The positions select_spread_descriptors keeps among rows of these cells, ascending (all of them
// when there are at most `limit`).
std::vector<std::size_t> spread_positions(std::span<const std::uint8_t> cells, std::size_t limit);
// The positions of the `limit` keypoints of the highest contrast (`responses[i]`, by magnitude;
// equal ones by position), ascending; all of them when there are at most `limit`.
std::vector<std::size_t> strongest_positions(std::span<const float> responses, std::size_t limit);
std::vector<std::size_t> seeded_index_sample(std::vector<std::size_t> positions, std::size_t k,
                                             std::uint64_t seed);

// ChaCha with 12 rounds keyed from a u64 seed by eight PCG32 steps; stream and nonce 0.
class SeededChaCha {
 public:
  explicit SeededChaCha(std::uint64_t seed);
  std::uint32_t next_u32();
  std::uint64_t next_u64();
  // Uniform in [0, bound) by widening multiplication with rejection.
  std::uint64_t below(std::uint64_t bound);

 private:
  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> block_{};
  std::size_t used_ = 16;
};
// One ChaCha block: the constants, the key, then `tail` (words 12 to 15), after `rounds` rounds.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           const std::array<std::uint32_t, 4>& tail, int rounds);

// The gate's set-up values (after the first extraction or init_visual_sift_gate).
struct VisualSiftGate {
  bool gpu_enabled = false;
  std::size_t slot_limit = 2;
};
const VisualSiftGate& init_visual_sift_gate();
// The slot count VANDRELLE_SIFT_GPU_SLOTS gives: trimmed unsigned decimal ("+" allowed) clamped
// to 1..16; 2 when unset, empty or unreadable.
std::size_t parse_gpu_slots(const char* value);
// Called by the daemon at start, before any thread: sets VANDRELLE_SIFT_GPU_SLOTS to "8" when it
// is unset and the settings enable the GPU, so no thread ever sees the environment change.
void prepare_visual_sift_environment(bool gpu_enabled);

}  // namespace vandrelle::com::visual_media
