/*
 * Checks the way from samples to keypoints step by step: the band table, the band spectrum, the
 * picture made from it, the keypoints found there and the selection that thins them. The expected
 * numbers rest on frames of 4096 samples, each 1024 after the last, at 22050 Hz. The inputs are
 * synthetic: a pure tone, silence, a chirp with noise, or keypoints built by hand.
 */
#include "core/com/audio_features/keypoints.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace vandrelle::com::audio_features {
namespace {

std::vector<float> sine(double hz, std::size_t n, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amplitude *
             static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 22050.0));
  return out;
}

// A rising chirp with bursts of noise: a picture with plenty of corners for SIFT.
std::vector<float> busy_signal(std::size_t n) {
  // The fixed seed repeats the same noise on each call.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> out(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 22050.0;
    // Summing the phase keeps the wave unbroken while the pitch climbs from 200 to 1550 Hz and
    // drops back every 1.5 s.
    phase += 2.0 * std::numbers::pi * (200.0 + 900.0 * std::fmod(t, 1.5)) / 22050.0;
    out[i] = 0.4f * static_cast<float>(std::sin(phase)) + ((i / 5000) % 3 == 0 ? noise(rng) : 0.0f);
  }
  return out;
}

TEST(AudioBands, TableMatchesTheLogSpacing) {
  const auto table = band_table();
  struct Case {
    std::size_t band;
    std::uint32_t lo, hi;
  };
  // hi is exclusive: band 0 covers bins 14 and 15, band 2 only bin 16. A bin is 22050 / 4096,
  // about 5.4 Hz, wide.
  for (const Case c :
       {Case{0, 14, 16}, Case{2, 16, 17}, Case{60, 142, 149}, Case{100, 646, 671}, Case{127, 1788, 1858}}) {
    EXPECT_EQ(table[c.band].lo, c.lo) << "band " << c.band;
    EXPECT_EQ(table[c.band].hi, c.hi) << "band " << c.band;
  }
  // An empty band would turn its mean into a division by zero.
  for (const BandBins& b : table) EXPECT_GT(b.hi, b.lo);
}

TEST(AudioBands, FrameCountsAndTheKeypointMinimum) {
  struct Case {
    std::size_t samples, frames;
  };
  // 35'840 is 4096 + 31 × 1024, which completes frame 32. One sample less leaves 31 frames, too
  // few for keypoints, as the check below shows.
  for (const Case c : {Case{4095, 0}, Case{4096, 1}, Case{35839, 31}, Case{35840, 32}}) {
    const auto values = band_spectrum(busy_signal(c.samples));
    EXPECT_EQ(values.size(), c.frames * kBands) << c.samples;
  }
  const AudioStream stream{0, 10'000, 0};
  EXPECT_TRUE(extract_audio_keypoints(busy_signal(35839), 0, stream).empty());
  EXPECT_FALSE(extract_audio_keypoints(busy_signal(5 * 22050), 0, stream).empty());
}

// One frame's band values against a double-precision DFT of the windowed frame.
TEST(AudioBands, SpectrumAgreesWithAPlainDft) {
  std::vector<float> samples = busy_signal(kFrameLength);
  const auto values = band_spectrum(samples);
  ASSERT_EQ(values.size(), kBands);
  std::vector<double> magnitude(2049);
  for (std::size_t b = 0; b < magnitude.size(); ++b) {
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < kFrameLength; ++n) {
      // A periodic Hann window, hence the divisor 4096 and not 4095. Below, b * n is reduced
      // modulo 4096 as an integer, since the angle repeats there and a small one keeps its
      // precision.
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / 4096.0);
      sum += static_cast<double>(samples[n]) * w *
             std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(b * n % 4096) / 4096.0);
    }
    magnitude[b] = std::abs(sum);
  }
  const auto table = band_table();
  for (std::size_t k = 0; k < kBands; ++k) {
    double expected = 0;
    for (auto b = table[k].lo; b < table[k].hi; ++b) expected += magnitude[b];
    expected /= table[k].hi - table[k].lo;
    EXPECT_LT(std::abs(values[k] - expected) / expected, 1e-4) << "band " << k;
  }
}

TEST(AudioSpectrogram, SilenceIsBlackAndHasNoKeypoints) {
  // These samples make 41 frames, more than the minimum, so the missing keypoints are due to the
  // flat picture and not to the length.
  const std::vector<float> silence(40 * 1024 + 4096, 0.0f);
  const auto values = band_spectrum(silence);
  const std::size_t frames = values.size() / kBands;
  const auto image = spectrogram_image(values, frames);
  for (std::uint8_t p : image) ASSERT_EQ(p, 0);
  EXPECT_TRUE(extract_audio_keypoints(silence, 0, AudioStream{0, 60'000, 0}).empty());
}

TEST(AudioSpectrogram, SineLightsItsBandInEveryColumn) {
  const auto values = band_spectrum(sine(1000.0, 40 * 1024 + 4096));
  const std::size_t frames = values.size() / kBands;
  const auto image = spectrogram_image(values, frames);
  // The highest band is the top row, so band 66 is row 61. 1000 Hz lies at bin 1000 × 4096 /
  // 22050, about 185.8, inside that band.
  const std::size_t row = 127 - 66;
  for (std::size_t x = 0; x < frames; ++x) EXPECT_EQ(image[row * frames + x], 255) << "column " << x;
  // Far from the tone the picture is dark.
  EXPECT_LT(image[(127 - 10) * frames], 128);
}

TEST(AudioSpectrogram, KeypointsStayInsideTheStream) {
  const std::vector<float> samples = busy_signal(8 * 22050);
  // The same samples placed 1 s late on a stream that ends after 5 s.
  const AudioStream stream{1000, 4000, 3};
  const auto keypoints = extract_audio_keypoints(samples, 0, stream);
  ASSERT_FALSE(keypoints.empty());
  for (const AudioKeypoint& kp : keypoints) {
    EXPECT_GE(kp.time_ms, 1000u + 92u);  // half a frame in
    EXPECT_LT(kp.time_ms, 5000u);
    EXPECT_GE(kp.frequency_band, 0.0f);
    EXPECT_LE(kp.frequency_band, 127.0f);
    double norm = 0;
    for (float v : kp.vector) norm += static_cast<double>(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-3);
  }
}

AudioKeypoint kp(std::uint64_t time_ms, float band, float response) {
  AudioKeypoint k;
  k.time_ms = time_ms;
  k.frequency_band = band;
  k.response = response;
  return k;
}

TEST(AudioSelection, KeepsTheStrongestAndEveryBandQuarter) {
  struct Case {
    const char* name;
    std::vector<AudioKeypoint> in;
    std::vector<std::uint64_t> kept_times;  // in returned order
  };
  // The 128 bands form four groups of 32: band 10 is in group 0, 40 in group 1, 100 in group 3. In
  // the second case strength alone would keep 10, 20, 30 and 40, but each group present keeps its
  // best, so 50 and 60 displace 30 and 40.
  const std::vector<Case> cases = {
      {"all in one band: the four strongest, by time",
       {kp(10, 10, 1), kp(20, 10, 6), kp(30, 10, 2), kp(40, 10, 5), kp(50, 10, 4), kp(60, 10, 3)},
       {20, 40, 50, 60}},
      {"the two weakest alone in groups 1 and 3 are kept",
       {kp(10, 10, 9), kp(20, 10, 8), kp(30, 10, 7), kp(40, 10, 6), kp(50, 40, 1), kp(60, 100, 0.5f)},
       {10, 20, 50, 60}},
      {"no more than max: all, in the given order", {kp(30, 1, 1), kp(10, 2, 2)}, {30, 10}},
      {"equal responses fall back to time",
       {kp(50, 5, 1), kp(40, 5, 1), kp(30, 5, 1), kp(20, 5, 1), kp(10, 5, 1)},
       {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    const auto out = select_audio_keypoints(c.in, 4);
    std::vector<std::uint64_t> times;
    for (const auto& k : out) times.push_back(k.time_ms);
    EXPECT_EQ(times, c.kept_times) << c.name;
  }
}

TEST(AudioSelection, ThinningBucketsBy500Ms) {
  std::vector<AudioKeypoint> in;
  // 499 / 500 is bucket 0 and 500 / 500 is bucket 1. The lone keypoint is weaker than the four
  // kept beside it, yet stays, because keypoints compete only within their bucket.
  for (int i = 0; i < 6; ++i) in.push_back(kp(499, static_cast<float>(i), static_cast<float>(i)));
  in.push_back(kp(500, 3, 0.1f));
  const auto out = thin_audio_keypoints(in);
  ASSERT_EQ(out.size(), 5u);  // four of the 499 ms bucket, and the lone 500 ms one
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i].time_ms, 499u);
  EXPECT_EQ(out[4].time_ms, 500u);
}

}  // namespace
}  // namespace vandrelle::com::audio_features
