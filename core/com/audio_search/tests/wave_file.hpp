// Writes the WAVE files the audio tests decode: mono 16-bit PCM, the one layout every decoder in
// the chain takes, so a test's clip depends on nothing but its samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

namespace vandrelle::com::audio_search::testing {

// `count` samples at `rate` Hz, sample i being `sample(i)`.
inline void write_mono_wave(const std::filesystem::path& path, std::uint32_t count, std::uint32_t rate,
                            const std::function<std::int16_t(std::uint32_t)>& sample) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + count * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(count * 2);
  for (std::uint32_t i = 0; i < count; ++i) u16(static_cast<std::uint16_t>(sample(i)));
}

}  // namespace vandrelle::com::audio_search::testing
