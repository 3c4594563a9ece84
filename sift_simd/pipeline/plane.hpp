#pragma once
// Single-precision sample planes and the octaves of the scale space.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sift_simd::pipeline {

// Returns a block to the calling thread's cache of free blocks, or to the system.
struct PlaneFree {
  std::size_t capacity_bytes = 0;
  void operator()(float* p) const noexcept;
};

// Uninitialised storage for n floats. Fresh pages cost the kernel as much time to clear as a
// blur pass takes, so blocks up to 16 MiB are kept in a per-thread cache of at most 96 MiB for the
// thread's next image (enough for every plane of an 800 x 600 image, the size visual search
// sends), and larger blocks are aligned and marked for huge pages.
std::unique_ptr<float[], PlaneFree> allocate_samples(std::size_t n);

// width x height samples, row-major: sample (x, y) at y * width + x. Samples are left
// uninitialised by the constructor because every stage overwrites the whole plane.
struct Plane {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::unique_ptr<float[], PlaneFree> samples;

  Plane() = default;
  Plane(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), samples(allocate_samples(std::size_t{w} * h)) {}

  std::size_t size() const { return std::size_t{width} * height; }
  float* data() { return samples.get(); }
  const float* data() const { return samples.get(); }
  float at(std::uint32_t x, std::uint32_t y) const { return samples[std::size_t{y} * width + x]; }
  float* row(std::uint32_t y) { return samples.get() + std::size_t{y} * width; }
};

inline constexpr std::uint32_t kScalesPerOctave = 3;
inline constexpr std::uint32_t kGaussPlanes = kScalesPerOctave + 3;
inline constexpr std::uint32_t kDogPlanes = kScalesPerOctave + 2;

// One octave: six Gaussian planes blurred incrementally and their five differences
// dog[s] = gauss[s + 1] - gauss[s]. All planes share the octave's width and height. The
// pipeline leaves `dog` empty and forms each difference where it reads it (the same single
// subtraction, so the same bits); tools and tests ask for the planes.
struct Octave {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<Plane, kGaussPlanes> gauss;
  std::array<Plane, kDogPlanes> dog;

  // dog[s](x, y) formed from the Gaussian planes: equal to the dog plane's sample.
  float dog_at(std::uint32_t s, std::uint32_t x, std::uint32_t y) const {
    return gauss[s + 1].at(x, y) - gauss[s].at(x, y);
  }
};

}  // namespace sift_simd::pipeline
