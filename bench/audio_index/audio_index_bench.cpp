// The audio index's throughput on generated one-minute MP3 tracks, in a scratch working folder:
//   - seconds of audio per CPU-second of one worker (probe, decode, spectrogram, SIFT, store), the
//     ffmpeg children's CPU included;
//   - wall-clock throughput of 16 workers against 1;
//   - bytes of store per minute of indexed audio.
// Usage: audio_index_bench [tracks (default 16)]. Needs sox and ffmpeg. Removes its folder at the end.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/com/audio_features/decode.hpp"
#include "core/com/audio_store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::com;

double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// Indexes one file as the worker does: probe, decode with the rows streamed, rows appended in
// batches of at least 4096. Answers the seconds of audio.
double index_file(const std::string& path, std::uint64_t key) {
  auto streams = audio_features::probe_audio_streams(path);
  if (!streams || streams->empty()) return 0;
  auto channel = std::make_shared<audio_features::RowChannel>(8);
  std::thread decoder([&] {
    (void)audio_features::decode_audio_task({*streams, path, 0, key, 1, channel, nullptr});
  });
  std::vector<audio_features::AudioDescriptorRow> buffer;
  audio_features::RowItem item;
  while (channel->recv(item, std::chrono::milliseconds(-1)) == audio_features::RowChannel::Recv::item) {
    if (auto* rows = std::get_if<std::vector<audio_features::AudioDescriptorRow>>(&item)) {
      buffer.insert(buffer.end(), rows->begin(), rows->end());
      if (buffer.size() >= 4096) {
        (void)audio_store::append_audio_descriptor_rows(buffer);
        buffer.clear();
      }
    }
  }
  decoder.join();
  (void)audio_store::append_audio_descriptor_rows(buffer);
  double seconds = 0;
  for (const auto& s : *streams) seconds += static_cast<double>(s.duration_ms) / 1000.0;
  return seconds;
}

double run_workers(const std::vector<std::string>& files, unsigned workers) {
  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) index_file(files[i], 1000 + i);
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int tracks = argc > 1 ? std::atoi(argv[1]) : 16;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vandrelle-audio-bench-{}", ::getpid());
  fs::create_directories(dir / "media");
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  std::vector<std::string> files;
  for (int i = 0; i < tracks; ++i) {
    const std::string mp3 = (dir / "media" / fmt::format("track{}.mp3", i)).string();
    // Speech over a repeating chirp with a beat: a track with the structure of music or talk.
    const std::string speech = (dir / fmt::format("speech{}.wav", i)).string();
    const std::string command = fmt::format(
        "espeak-ng -s {} -w '{}' 'track {} of the audio index benchmark, spoken words over a rising tone "
        "and a beat, repeated to fill one minute of sound' && "
        "sox -n -r 22050 -c 1 -t wav - synth 2 sine {}-{} tremolo 4 60 repeat 29 vol 0.4 2>/dev/null | "
        "sox -m -t wav - -v 0.8 '{}' -r 22050 -c 1 -t wav - pad 0 60 trim 0 60 2>/dev/null | "
        "ffmpeg -loglevel error -y -i - -b:a 128k '{}' && rm '{}'",
        140 + 5 * i, speech, i, 200 + 37 * i, 2000 + 211 * i, speech, mp3, speech);
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "could not make %s (sox and ffmpeg are needed)\n", mp3.c_str());
      return 1;
    }
    files.push_back(mp3);
  }
  if (!audio_store::open_audio_store(true)) return 1;

  // One worker, CPU time.
  const double cpu_before = cpu_seconds();
  double audio_seconds = 0;
  for (std::size_t i = 0; i < files.size(); ++i) audio_seconds += index_file(files[i], i);
  const double cpu = cpu_seconds() - cpu_before;
  std::uintmax_t store_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(audio_store::kVectorStoreDir))
    if (e.is_regular_file()) store_bytes += e.file_size();
  std::uint64_t rows = 0;
  if (auto store = audio_store::open_audio_store())
    rows = store->db->count_rows(audio_store::kDescriptorTable).value_or(0);
  std::printf("tracks: %d x 60 s, keypoint rows per minute: %.0f\n", tracks, rows / (audio_seconds / 60.0));
  std::printf("audio seconds per CPU-second (1 worker): %.1f\n", audio_seconds / cpu);
  std::printf("store bytes per minute of audio: %.0f (%.1f KiB)\n", store_bytes / (audio_seconds / 60.0),
              store_bytes / (audio_seconds / 60.0) / 1024.0);

  // Scaling: wall clock of 1 worker against 16 over the same files.
  const double one = run_workers(files, 1);
  const double sixteen = run_workers(files, 16);
  std::printf("wall clock 1 worker: %.2f s, 16 workers: %.2f s, speed-up %.1fx\n", one, sixteen,
              one / sixteen);

  fs::current_path(old);
  fs::remove_all(dir);
  return 0;
}
