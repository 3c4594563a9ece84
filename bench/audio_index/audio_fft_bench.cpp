// One 4096-point real forward transform, as the spectrogram runs it per frame: FFTW's plan made
// once and executed with new arrays, against KissFFT's real transform.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kissfft/kiss_fftr.h>

namespace {

constexpr int kN = 4096;

std::vector<float> frame() {
  std::vector<float> in(kN);
  for (int i = 0; i < kN; ++i)
    in[i] = std::sin(0.01f * static_cast<float>(i)) + 0.3f * std::sin(0.37f * static_cast<float>(i));
  return in;
}

void BM_fftwf(benchmark::State& state) {
  float* in = fftwf_alloc_real(kN);
  fftwf_complex* out = fftwf_alloc_complex(kN / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(kN, in, out, FFTW_ESTIMATE);
  const auto data = frame();
  for (auto _ : state) {
    std::copy(data.begin(), data.end(), in);
    fftwf_execute_dft_r2c(plan, in, out);
    benchmark::DoNotOptimize(out[7][0]);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}
BENCHMARK(BM_fftwf);

void BM_kissfft(benchmark::State& state) {
  kiss_fftr_cfg cfg = kiss_fftr_alloc(kN, 0, nullptr, nullptr);
  std::vector<kiss_fft_scalar> in(kN);
  std::vector<kiss_fft_cpx> out(kN / 2 + 1);
  const auto data = frame();
  for (auto _ : state) {
    std::copy(data.begin(), data.end(), in.begin());
    kiss_fftr(cfg, in.data(), out.data());
    benchmark::DoNotOptimize(out[7].r);
  }
  kiss_fftr_free(cfg);
}
BENCHMARK(BM_kissfft);

}  // namespace
