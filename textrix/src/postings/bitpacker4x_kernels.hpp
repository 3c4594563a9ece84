// Private to bitpacker4x*.cpp: the per-implementation kernels behind `BitPacker4x`.
#pragma once

#include <cstdint>

namespace textrix::bp4x {

struct Kernels {
  // 128 stored values <-> 16 x width bytes; width 0..32.
  void (*pack)(const std::uint32_t* stored, std::uint8_t* out, unsigned width);
  void (*unpack)(const std::uint8_t* in, std::uint32_t* stored, unsigned width);
  // stored[i] = v[i] - v[i-1] - minus, v[-1] = previous; returns the OR of the stored values.
  std::uint32_t (*delta_encode)(const std::uint32_t* values, std::uint32_t* stored, std::uint32_t previous,
                                std::uint32_t minus);
  // values[i] = values[i-1] + values[i] + plus, values[-1] = previous; in place.
  void (*prefix_sum)(std::uint32_t* values, std::uint32_t previous, std::uint32_t plus);
  // OR of 128 values.
  std::uint32_t (*or_all)(const std::uint32_t* values);
};

const Kernels& scalar_kernels();
// nullptr when this build has no vector kernels.
const Kernels* vector_kernels();

}  // namespace textrix::bp4x
