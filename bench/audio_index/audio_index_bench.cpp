// The audio index's throughput and footprint on generated one-minute MP3 tracks, in a scratch
// working folder. Every file goes through the worker's own change path (generation row, probe,
// decode with the rows streamed, rows appended in batches of at least 4096, ready row):
//   - seconds of audio per CPU-second of one worker (probe, decode, spectrogram, SIFT, store), the
//     ffmpeg children's CPU included;
//   - wall-clock throughput of 16 workers against 1;
//   - bytes of store on disk, and bytes resident in a process that holds the index, per minute of
//     indexed audio, each at half and at all of the tracks: the difference of the two divided by
//     the minutes between them is the per-minute slope, without the fixed costs.
// The resident figure is measured in a fresh child process (this program with --resident): it
// loads the ready rows into the ready cache as the start-up pass does and runs one
// nearest-neighbour query, which loads the trained vector index the daemon then keeps; it prints
// the anonymous resident bytes this added, after giving freed heap back (malloc_trim), so that
// only what stays held is counted.
// Usage: audio_index_bench [tracks (default 16)]. Needs espeak-ng, sox and ffmpeg. Removes its
// folder at the end.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/com/audio_features/decode.hpp"
#include "core/com/audio_store/indexer.hpp"
#include "core/com/audio_store/state.hpp"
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

// RssAnon of this process in bytes: the heap and anonymous maps, not the mapped program and
// libraries, which are the same at every size.
std::uint64_t anon_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10) * 1024;
  return 0;
}

// Indexes one file through the worker's change path; a failure is printed.
void index_file(const std::string& path, std::uint64_t key) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  audio_store::AudioChange change{path,
                                  key,
                                  static_cast<std::uint64_t>(st.st_mtime),
                                  static_cast<std::uint64_t>(st.st_size),
                                  0,
                                  std::string(audio_store::kOpUpsert)};
  audio_store::queue_audio_change(change, audio_store::kOpUpsert);
  const auto applied = audio_store::apply_audio_change(change);
  audio_store::finish_audio_change(change, audio_store::kOpUpsert, 0, applied.has_value(), false);
  if (!applied) std::fprintf(stderr, "%s: %s\n", path.c_str(), applied.error().message.c_str());
}

// The seconds of audio in a file, by the worker's probe.
double audio_seconds_of(const std::string& path) {
  double seconds = 0;
  if (auto streams = audio_features::probe_audio_streams(path))
    for (const auto& s : *streams) seconds += static_cast<double>(s.duration_ms) / 1000.0;
  return seconds;
}

double run_workers(const std::vector<std::string>& files, unsigned workers, std::uint64_t first_key) {
  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) index_file(files[i], first_key + i);
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Speech over a repeating chirp with a beat: a track with the structure of music or talk. Six
// at a time.
bool make_tracks(const fs::path& dir, int tracks, std::vector<std::string>& files) {
  for (int i = 0; i < tracks; ++i) files.push_back((dir / "media" / fmt::format("track{}.mp3", i)).string());
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < tracks;) {
        const std::string speech = (dir / fmt::format("speech{}.wav", i)).string();
        const std::string command = fmt::format(
            "espeak-ng -s {} -w '{}' 'track {} of the audio index benchmark, spoken words over a rising tone "
            "and a beat, repeated to fill one minute of sound' && "
            "sox -n -r 22050 -c 1 -t wav - synth 2 sine {}-{} tremolo 4 60 repeat 29 vol 0.4 2>/dev/null | "
            "sox -m -t wav - -v 0.8 '{}' -r 22050 -c 1 -t wav - pad 0 60 trim 0 60 2>/dev/null | "
            "ffmpeg -loglevel error -nostdin -y -i - -b:a 128k '{}' && rm '{}'",
            140 + 5 * (i % 40), speech, i, 200 + 37 * (i % 50), 2000 + 211 * (i % 30), speech, files[i],
            speech);
        if (std::system(command.c_str()) != 0) failed++;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed == 0;
}

// Trains the vector index again over every row, as the store's upkeep does once the table has
// outgrown it, so that each measurement sees a trained index of its size and no flat tail.
bool train_index() {
  auto table = audio_store::open_audio_descriptor_table();
  if (!table) return false;
  return table->create_ivf_pq_index("vector", {vandrelle::vstore::DistanceType::l2, 256, 50}).has_value();
}

std::uintmax_t store_bytes() {
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(audio_store::kVectorStoreDir))
    if (e.is_regular_file()) bytes += e.file_size();
  return bytes;
}

// The child's side: what a process holding this index keeps resident for it.
int measure_resident() {
  const std::uint64_t before = anon_resident_bytes();
  auto store = audio_store::open_audio_store();
  if (!store) return 1;
  auto rows = store->db->scan_ready();
  if (!rows) return 1;
  store.value().db.reset();
  {
    audio_store::ReadyRowsLoad loaded = audio_store::load_ready_rows(*rows);
    std::unique_lock lock(audio_store::audio_state().ready_lock);
    audio_store::audio_state().ready = std::move(loaded.map);
  }
  rows->clear();
  rows->shrink_to_fit();
  {
    auto table = audio_store::open_audio_descriptor_table();
    if (!table) return 1;
    std::vector<float> probe(128, 0.05f);
    auto query = vandrelle::vstore::query_nearest_vectors(*table, probe);
    if (!query) return 1;
    query->k = 64;
    if (!table->nearest(*query)) return 1;
  }
  ::malloc_trim(0);
  std::printf("%llu\n", static_cast<unsigned long long>(anon_resident_bytes() - before));
  return 0;
}

std::uint64_t resident_in_child() {
  int out[2];
  if (::pipe(out) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/proc/self/exe", "audio_index_bench", "--resident", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::strtoull(text.c_str(), nullptr, 10) : 0;
}

struct Footprint {
  double minutes = 0;
  std::uint64_t rows = 0;
  std::uintmax_t disk = 0;
  std::uint64_t resident = 0;
};

Footprint footprint(double audio_seconds) {
  Footprint f{audio_seconds / 60.0};
  if (!train_index()) std::fprintf(stderr, "could not train the vector index\n");
  if (auto store = audio_store::open_audio_store())
    f.rows = store->db->count_rows(audio_store::kDescriptorTable).value_or(0);
  f.disk = store_bytes();
  f.resident = resident_in_child();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--resident") return measure_resident();
  const int tracks = std::max(argc > 1 ? std::atoi(argv[1]) : 16, 2);
  const fs::path dir = fs::temp_directory_path() / fmt::format("vandrelle-audio-bench-{}", ::getpid());
  fs::create_directories(dir / "media");
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  std::vector<std::string> files;
  if (!make_tracks(dir, tracks, files)) {
    std::fprintf(stderr, "could not make the tracks (espeak-ng, sox and ffmpeg are needed)\n");
    return 1;
  }
  if (!audio_store::open_audio_store(true)) return 1;

  // One worker, CPU time, in two halves with the footprint taken after each (not timed).
  std::vector<double> seconds;
  for (const std::string& file : files) seconds.push_back(audio_seconds_of(file));
  const std::size_t half = files.size() / 2;
  double audio_seconds = 0, cpu = 0;
  Footprint at[2];
  for (int part = 0; part < 2; ++part) {
    const double cpu_before = cpu_seconds();
    for (std::size_t i = part == 0 ? 0 : half; i < (part == 0 ? half : files.size()); ++i) {
      index_file(files[i], i);
      audio_seconds += seconds[i];
    }
    cpu += cpu_seconds() - cpu_before;
    at[part] = footprint(audio_seconds);
  }
  const Footprint& all = at[1];
  const double slope_minutes = all.minutes - at[0].minutes;
  std::printf("tracks: %d x 60 s, keypoint rows per minute: %.0f\n", tracks, all.rows / all.minutes);
  std::printf("audio seconds per CPU-second (1 worker): %.1f\n", audio_seconds / cpu);
  for (const Footprint& f : at)
    std::printf("at %.0f min: %llu rows, disk %.1f KiB/min, resident %.1f KiB/min (fixed costs included)\n",
                f.minutes, static_cast<unsigned long long>(f.rows), f.disk / f.minutes / 1024.0,
                f.resident / f.minutes / 1024.0);
  std::printf("store bytes on disk per minute of audio (slope %.0f -> %.0f min): %.0f (%.1f KiB)\n",
              at[0].minutes, all.minutes, (double(all.disk) - double(at[0].disk)) / slope_minutes,
              (double(all.disk) - double(at[0].disk)) / slope_minutes / 1024.0);
  std::printf("resident bytes per minute of audio (slope %.0f -> %.0f min): %.0f (%.1f KiB)\n", at[0].minutes,
              all.minutes, (double(all.resident) - double(at[0].resident)) / slope_minutes,
              (double(all.resident) - double(at[0].resident)) / slope_minutes / 1024.0);

  // Scaling: wall clock of 1 worker against 16 over the same files, each pass under keys of its
  // own so that every pass indexes new files rather than replacing generations.
  const double one = run_workers(files, 1, 1'000'000);
  const double sixteen = run_workers(files, 16, 2'000'000);
  std::printf("wall clock 1 worker: %.2f s, 16 workers: %.2f s, speed-up %.1fx\n", one, sixteen,
              one / sixteen);

  fs::current_path(old);
  fs::remove_all(dir);
  return 0;
}
