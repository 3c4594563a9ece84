/*
 * Turns mono samples into keypoints: windowed FFT frames, 128 band averages per frame, a grey
 * picture of those averages, then the picture's SIFT features mapped back to media time and band.
 * extract_audio_keypoints runs this chain, and band_keypoints enters it with ready band values.
 * Thinning is a separate step that the chain does not run: thin_audio_keypoints groups keypoints
 * by time and has select_audio_keypoints pick from each group. Calls share the FFT plan, made
 * under a lock on first use, and the atomic GPU switch.
 */
#include "core/com/audio_features/keypoints.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>

#include <fftw3.h>

#include "sift_simd/sift.hpp"

namespace vandrelle::com::audio_features {

namespace {

// Read once per picture, so a change applies from the next SIFT call on.
std::atomic<bool> g_gpu_allowed{false};

// The FFTW planner is not thread-safe; the plan is made once and then only executed with the
// new-array interface, which is.
struct FftPlan {
  fftwf_plan plan = nullptr;
};

// The arrays serve the planning alone and can be freed at once, because every execution passes its
// own. Those must be as aligned as these were, so callers take them from the fftwf allocator too.
// The plan is kept for the life of the process.
fftwf_plan shared_plan() {
  static std::mutex mu;
  static FftPlan made;
  std::lock_guard lock(mu);
  if (!made.plan) {
    float* in = fftwf_alloc_real(kFrameLength);
    fftwf_complex* out = fftwf_alloc_complex(kFrameLength / 2 + 1);
    made.plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFrameLength), in, out, FFTW_ESTIMATE);
    fftwf_free(in);
    fftwf_free(out);
  }
  return made.plan;
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};

// Total order of floats, as the ranking sorts need.
int total_order_compare(float a, float b) {
  // Maps a float's bits to an integer that sorts the same way: for negative values the lower 31
  // bits are flipped, so a larger magnitude sorts lower. -0.0f becomes -1 and 0.0f becomes 0. NaN
  // gets a fixed place as well, where a plain < would break the ordering that std::stable_sort
  // requires.
  auto key = [](float f) {
    std::int32_t i = std::bit_cast<std::int32_t>(f);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
  };
  const auto ka = key(a), kb = key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// Quarter of the band range, 32 bands each: 31.9 is in group 0, 32.0 in group 1. NaN and negative
// values go to group 0, and huge ones are capped before the cast, which is undefined for a float
// out of range.
std::uint32_t band_group(float band) {
  const float t = std::trunc(band);
  const std::uint32_t b =
      (std::isnan(t) || t < 0) ? 0u : (t > 1e9f ? 1000000000u : static_cast<std::uint32_t>(t));
  if (b < 32) return 0;
  if (b < 64) return 1;
  if (b < 96) return 2;
  return 3;
}

}  // namespace

void set_audio_sift_gpu_allowed(bool allowed) { g_gpu_allowed.store(allowed); }

// Band edges are spaced evenly in log frequency, from 80 Hz to 80 * 125 = 10,000 Hz, and turned
// into FFT bin positions. Band 0 runs from 14.86 to 15.43, so it covers bins 14 and 15; band 1
// starts at bin 15 again, since rounding outwards lets neighbours overlap.
std::array<BandBins, kBands> band_table() {
  std::array<BandBins, kBands> table{};
  const auto position = [](std::size_t k) {
    return std::pow(125.0, static_cast<double>(k) * 0.0078125) * 80.0 * 4096.0 / 22050.0;
  };
  for (std::size_t k = 0; k < kBands; ++k) {
    const auto lo = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::floor(position(k))), 2048);
    const auto hi_raw = static_cast<std::uint32_t>(std::ceil(position(k + 1)));
    // At least one bin per band, because band_spectrum divides by hi - lo; 2049 is the number of
    // bins of a 4096-sample real FFT.
    const auto hi = std::min<std::uint32_t>(std::max(hi_raw, lo + 1), 2049);
    table[k] = {lo, hi};
  }
  return table;
}

std::vector<float> band_spectrum(std::span<const float> samples) {
  if (samples.size() < kFrameLength) return {};
  // Counts whole frames and leaves a shorter tail out: 5119 samples give 1 frame, 5120 give 2. The
  // subtraction is unsigned, so the size check must come first.
  const std::size_t frames = (samples.size() - kFrameLength) / kHop + 1;
  const auto bands = band_table();
  std::array<float, kFrameLength> window{};
  for (std::size_t n = 0; n < kFrameLength; ++n) {
    window[n] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(n) /
                                       static_cast<float>(kFrameLength));
  }
  const fftwf_plan plan = shared_plan();
  // Each call has its own work arrays, which lets several threads execute the one plan at the same
  // time.
  std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(kFrameLength));
  std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(kFrameLength / 2 + 1));
  std::vector<float> magnitude(kFrameLength / 2 + 1);
  std::vector<float> values(frames * kBands);
  for (std::size_t m = 0; m < frames; ++m) {
    const float* frame = samples.data() + m * kHop;
    for (std::size_t n = 0; n < kFrameLength; ++n) in.get()[n] = frame[n] * window[n];
    fftwf_execute_dft_r2c(plan, in.get(), out.get());
    for (std::size_t b = 0; b < magnitude.size(); ++b)
      magnitude[b] = std::hypot(out.get()[b][0], out.get()[b][1]);
    for (std::size_t k = 0; k < kBands; ++k) {
      float sum = -0.0f;
      for (std::uint32_t b = bands[k].lo; b < bands[k].hi; ++b) sum += magnitude[b];
      // The mean, not the sum, keeps wide high bands comparable with narrow low ones: band 127
      // spans 70 bins, band 0 just 2.
      values[m * kBands + k] = sum / static_cast<float>(bands[k].hi - bands[k].lo);
    }
  }
  return values;
}

std::vector<std::uint8_t> spectrogram_image(std::span<const float> band_values, std::size_t frame_count) {
  std::vector<std::uint8_t> image(frame_count * kBands, 0);
  // Each frame is measured against the loudest band of its neighbourhood, not against the
  // neighbourhood's mean: noise spread over every band lifts the mean, and with it the quiet
  // detail and the noise itself, towards white, while the loudest bands stand clear of it. Only
  // the top kLevelRangeDb are drawn, so noise well below the peaks stays black, yet the quiet
  // texture that is all a smooth tone has besides its line is still drawn.
  std::vector<float> frame_peak(frame_count, 0.0f);
  for (std::size_t m = 0; m < frame_count; ++m)
    for (std::size_t k = 0; k < kBands; ++k)
      frame_peak[m] = std::max(frame_peak[m], band_values[m * kBands + k]);
  // Sliding maximum over the neighbourhood, with a queue of frames whose peak may still win.
  std::vector<std::size_t> queue(frame_count);
  // The queue holds frame indices in ascending order with strictly falling peaks, so its head is
  // the loudest frame. Peaks 3, 1, 2 leave frames 0 and 2 queued. Each frame enters once, so
  // frame_count slots are enough.
  std::size_t head = 0, tail = 0, next = 0;
  for (std::size_t i = 0; i < frame_count; ++i) {
    const std::size_t hi = std::min(i + kNeighbourFrames + 1, frame_count);
    for (; next < hi; ++next) {
      while (tail > head && frame_peak[queue[tail - 1]] <= frame_peak[next]) --tail;
      queue[tail++] = next;
    }
    while (queue[head] + kNeighbourFrames < i) ++head;
    // The queue is not empty here: the last frame added is never before i. The floor avoids a
    // division by zero in silence, which then comes out black.
    const float reference = std::max(frame_peak[queue[head]], 1e-8f);
    for (std::size_t j = 0; j < kBands; ++j) {
      const float r = std::max(band_values[i * kBands + j] / reference, 1e-6f);
      const float db = std::min(std::max(20.0f * std::log10(r), -kLevelRangeDb), 0.0f);
      // Half the reference is -6.02 dB, which gives 43.98 * 255 / 50, rounded to 224.
      const float pixel = std::round((db + kLevelRangeDb) * 255.0f / kLevelRangeDb);
      // Rows run from the highest band down; sift_audio_keypoints undoes this flip with 127 - y.
      image[(kBands - 1 - j) * frame_count + i] = static_cast<std::uint8_t>(std::clamp(pixel, 0.0f, 255.0f));
    }
  }
  return image;
}

std::vector<std::uint8_t> mean_level_image(std::span<const float> band_values, std::size_t frame_count) {
  std::vector<std::uint8_t> image(frame_count * kBands, 0);
  // Running totals make each neighbourhood mean one subtraction. They are doubles because a small
  // difference of two large totals would lose its digits in float.
  std::vector<double> prefix(frame_count + 1, 0.0);
  for (std::size_t m = 0; m < frame_count; ++m) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < kBands; ++k) sum += band_values[m * kBands + k];
    prefix[m + 1] = prefix[m] + static_cast<double>(sum * 0.0078125f);
  }
  for (std::size_t i = 0; i < frame_count; ++i) {
    const std::size_t lo = i >= kNeighbourFrames ? i - kNeighbourFrames : 0;
    // The window shrinks at the ends: frame 0 averages 22 frames, one in the middle 43.
    const std::size_t hi = std::min(i + kNeighbourFrames + 1, frame_count);
    const float local =
        static_cast<float>(std::max((prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo), 1e-8));
    for (std::size_t j = 0; j < kBands; ++j) {
      const float r = std::max(band_values[i * kBands + j] / local, 0.0001f);
      // Bands at or above the local mean are all drawn white, unlike in spectrogram_image, where
      // white marks the loudest.
      const float db = std::min(std::max(20.0f * std::log10(r), -80.0f), 0.0f);
      const float pixel = std::round((db + 80.0f) * 255.0f / 80.0f);
      image[(kBands - 1 - j) * frame_count + i] = static_cast<std::uint8_t>(std::clamp(pixel, 0.0f, 255.0f));
    }
  }
  return image;
}

std::vector<AudioKeypoint> sift_audio_keypoints(std::span<const std::uint8_t> image, std::size_t width,
                                                std::uint64_t first_sample, const AudioStream& stream) {
  if (width < kMinKeypointFrames || image.size() != width * kBands) return {};
  const sift_simd::GreyImage grey{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(kBands),
                                  image};
  const sift_simd::SiftFeatures features = sift_simd::extract_sift_features(
      grey, g_gpu_allowed.load() ? sift_simd::SiftRouteHint::Auto : sift_simd::SiftRouteHint::CpuOnly);
  if (features.keypoints.empty() || features.descriptors.size() < sift_simd::kDescriptorBytes) return {};
  const std::size_t count =
      std::min(features.keypoints.size(), features.descriptors.size() / sift_simd::kDescriptorBytes);
  const std::int64_t end = std::max<std::int64_t>(stream.start_offset_ms, 0) + stream.duration_ms;
  std::vector<AudioKeypoint> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const sift_simd::SiftFeaturePoint& kp = features.keypoints[i];
    const auto bytes = features.descriptor(i);
    // The square root of each byte's share of the sum gives a vector of unit L2 length: bytes 1
    // and 3 become 0.5 and 0.866. An all-zero descriptor has no such form and is skipped.
    float s = 0.0f;
    for (std::uint8_t b : bytes) s += static_cast<float>(b);
    if (s == 0.0f) continue;
    if (!std::isfinite(kp.x) || !std::isfinite(kp.y) || !std::isfinite(kp.response)) continue;
    const float scaled = std::max(kp.x, 0.0f) * 1024.0f;
    // Capped because casting a float of 2^63 or more to a 64-bit integer is undefined.
    const std::int64_t column = scaled >= 9.2233715e18f ? std::numeric_limits<std::int64_t>::max()
                                                        : static_cast<std::int64_t>(scaled);
    // Adding 2048 puts the time at the middle of the frame: column 10 with first_sample 0 is
    // (10240 + 2048) * 1000 / 22050 = 557 ms after the stream's start. The product is 128 bits
    // wide so that it cannot overflow.
    const __int128 numerator = (static_cast<__int128>(first_sample) + 2048 + column) * 1000;
    const std::int64_t time_ms = stream.start_offset_ms + static_cast<std::int64_t>(numerator / kSampleRate);
    // Negative times must go before the cast to unsigned below; the end is exclusive.
    if (time_ms < 0 || time_ms >= end) continue;
    AudioKeypoint out_kp;
    for (std::size_t k = 0; k < kDescriptorLength; ++k)
      out_kp.vector[k] = std::sqrt(static_cast<float>(bytes[k]) / s);
    out_kp.time_ms = static_cast<std::uint64_t>(time_ms);
    out_kp.frequency_band = std::min(std::max(127.0f - kp.y, 0.0f), 127.0f);
    out_kp.scale = kp.size;
    out_kp.response = kp.response;
    out.push_back(out_kp);
  }
  return out;
}

std::vector<AudioKeypoint> extract_audio_keypoints(std::span<const float> samples, std::uint64_t first_sample,
                                                   const AudioStream& stream) {
  const std::vector<float> values = band_spectrum(samples);
  const std::size_t frames = values.size() / kBands;
  // 32 frames take 4096 + 31 * 1024 = 35,840 samples, about 1.63 seconds; shorter input gives no
  // keypoints.
  if (frames < kMinKeypointFrames) return {};
  return band_keypoints(values, frames, first_sample, stream);
}

// At 400 frames, 99 keypoints cause the second drawing and 100 do not. The second result replaces
// the first, even if it holds fewer.
std::vector<AudioKeypoint> band_keypoints(std::span<const float> band_values, std::size_t frame_count,
                                          std::uint64_t first_sample, const AudioStream& stream) {
  std::vector<AudioKeypoint> keypoints =
      sift_audio_keypoints(spectrogram_image(band_values, frame_count), frame_count, first_sample, stream);
  // A recording with no noise floor at all (generated tones) draws as little but its lines, which
  // give SIFT next to nothing; drawn against the mean level, 80 dB deep, the window's faint spread
  // around the lines is texture enough. Noise hides that texture, so the peak drawing stays the
  // rule wherever it finds keypoints.
  if (keypoints.size() * kSparseFramesPerKeypoint < frame_count)
    keypoints =
        sift_audio_keypoints(mean_level_image(band_values, frame_count), frame_count, first_sample, stream);
  return keypoints;
}

std::vector<AudioKeypoint> select_audio_keypoints(std::vector<AudioKeypoint> keypoints, std::size_t max) {
  if (keypoints.size() <= max) return keypoints;
  std::vector<std::size_t> ranking(keypoints.size());
  for (std::size_t i = 0; i < ranking.size(); ++i) ranking[i] = i;
  // Strongest first; ties go to the earlier time, then the lower band, then the smaller scale, so
  // the choice does not hang on input order unless all four are equal.
  std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) {
    const AudioKeypoint& x = keypoints[a];
    const AudioKeypoint& y = keypoints[b];
    if (int c = total_order_compare(x.response, y.response); c != 0) return c > 0;
    if (x.time_ms != y.time_ms) return x.time_ms < y.time_ms;
    if (int c = total_order_compare(x.frequency_band, y.frequency_band); c != 0) return c < 0;
    return total_order_compare(x.scale, y.scale) < 0;
  });
  std::vector<bool> picked(keypoints.size(), false);
  std::vector<std::size_t> order;
  // Takes the strongest keypoint of each band group before strength alone decides. This pass does
  // not look at max, hence the lower limit of 4. A group without keypoints leaves its place to the
  // loop below.
  for (std::uint32_t group = 0; group < 4; ++group) {
    for (std::size_t idx : ranking) {
      if (!picked[idx] && band_group(keypoints[idx].frequency_band) == group) {
        picked[idx] = true;
        order.push_back(idx);
        break;
      }
    }
  }
  for (std::size_t idx : ranking) {
    if (order.size() >= max) break;
    if (!picked[idx]) {
      picked[idx] = true;
      order.push_back(idx);
    }
  }
  std::vector<AudioKeypoint> out;
  out.reserve(order.size());
  for (std::size_t idx : order) out.push_back(keypoints[idx]);
  // The picks are in order of choice up to here, so they are sorted back into time order.
  std::stable_sort(out.begin(), out.end(), [](const AudioKeypoint& a, const AudioKeypoint& b) {
    if (a.time_ms != b.time_ms) return a.time_ms < b.time_ms;
    return total_order_compare(a.frequency_band, b.frequency_band) < 0;
  });
  return out;
}

std::vector<AudioKeypoint> thin_audio_keypoints(std::vector<AudioKeypoint> keypoints) {
  std::map<std::uint64_t, std::vector<AudioKeypoint>> buckets;
  // Buckets are fixed, not sliding: 499 ms falls in bucket 0 and 500 ms in bucket 1, so two
  // neighbours can keep 8 keypoints lying close together. The map's key order gives the ascending
  // output.
  for (AudioKeypoint& kp : keypoints) buckets[kp.time_ms / 500].push_back(std::move(kp));
  std::vector<AudioKeypoint> out;
  for (auto& [bucket, list] : buckets) {
    auto kept = select_audio_keypoints(std::move(list), 4);
    out.insert(out.end(), kept.begin(), kept.end());
  }
  return out;
}

}  // namespace vandrelle::com::audio_features
