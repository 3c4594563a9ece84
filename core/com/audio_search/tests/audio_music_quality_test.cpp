// How well a clip search finds a piece of music from an 8-second excerpt, above all with other
// music playing under it. Generated pieces of eight kinds (drums and bass, piano, dance, distorted
// rock with a sung voice, swing, pads, strummed strings, a choir) are indexed as 160 kbit/s
// MP3 files beside Debian's system sounds; each is asked for at three places, as cut, resampled to
// 22.05 kHz, re-encoded at 64 kbit/s, 5 % faster, in white noise at 10 dB, and with a mix of two
// pieces that are not indexed under it at 20, 10 and 5 dB. Excerpts of pieces that are not
// indexed, clean and in the same noises, must find nothing.
//
// CTest runs it on 5 pieces; audio_music_quality_bench (bench/audio_search) is this file on 20
// pieces, 20 strangers (300 stranger queries) and every variant, printing each query's time. The
// bench's set can be made anew with VANDRELLE_AUDIO_SET_SEED=N, which no check was tuned on.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/audio_search/tests/quality_harness.hpp"
#include "core/com/audio_search/tests/synth_music.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/com/audio_store/store.hpp"

namespace vandrelle::com::audio_search {
namespace {

namespace fs = std::filesystem;
using testing::read_wav;
using testing::sh;
using testing::write_wav;

constexpr int kRate = 44100;
constexpr double kTrackSeconds = 30;
constexpr double kExcerptSeconds = 8;
constexpr std::array<double, 3> kOffsets = {1.5, 11.0, 20.5};
#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
constexpr int kTracks = 20;
constexpr int kStrangers = 20;
constexpr bool kEveryVariant = true;
#else
constexpr int kTracks = 5;
constexpr int kStrangers = 2;
constexpr bool kEveryVariant = false;
#endif
constexpr int kCrowd = 4;  // pieces mixed under the excerpts, never indexed

// The set's seed: the bench takes another from the environment.
std::uint32_t set_seed() {
#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
  if (const char* text = std::getenv("VANDRELLE_AUDIO_SET_SEED"))
    return static_cast<std::uint32_t>(std::atoi(text));
#endif
  return 1;
}

struct Piece {
  fs::path file;           // what is indexed (or would be)
  std::vector<float> raw;  // the piece as made, 44.1 kHz
  std::string genre;
};

// The variants asked for; the floors are out of the number of excerpts.
struct Variant {
  std::string name;
  bool in_ctest;
};
const std::vector<Variant>& variants() {
  static const std::vector<Variant> list = {{"clean", true},
                                            {"22.05 kHz", false},
                                            {"MP3 64 kbit/s", true},
                                            {"tempo +5 %", true},
                                            {"white 10 dB", false},
                                            {"music under, 20 dB", false},
                                            {"music under, 10 dB", true},
                                            {"music under, 5 dB", true}};
  return list;
}
// Of the strangers' excerpts, these variants.
const std::vector<std::string>& stranger_variants() {
  static const std::vector<std::string> list =
      kEveryVariant ? std::vector<std::string>{"clean", "MP3 64 kbit/s", "tempo +5 %", "white 10 dB",
                                               "music under, 10 dB"}
                    : std::vector<std::string>{"clean", "music under, 10 dB"};
  return list;
}

class AudioMusicQualityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v ffmpeg sox >/dev/null") != 0) GTEST_SKIP() << "media tools missing";
    tmp_ = new base::testing::TempDir("vandrelle-audio-music-");
    old_ = new fs::path(fs::current_path());
    testing::enter_quality_folder(tmp_->path());
    if (HasFatalFailure()) return;
    const fs::path drive = tmp_->path() / "drive", apart = tmp_->path() / "apart";
    tracks_ = new std::vector<Piece>;
    strangers_ = new std::vector<Piece>;
    crowd_ = new std::vector<Piece>;
    const std::uint32_t seed = set_seed();
    // Genres go round, each list starting elsewhere, so strangers and the crowd meet every kind.
    // Made four at a time: a piece takes a few seconds of one core.
    const auto make = [&](std::vector<Piece>& list, int count, int first_genre, std::uint32_t seed_base,
                          const fs::path& folder, const char* stem) {
      list.resize(static_cast<std::size_t>(count));
      std::vector<std::thread> lanes;
      for (int lane = 0; lane < 4; ++lane)
        lanes.emplace_back([&, lane] {
          for (int i = lane; i < count; i += 4) {
            Piece& p = list[static_cast<std::size_t>(i)];
            p.genre = std::string(testing::kMusicGenres[static_cast<std::size_t>(first_genre + i) % 8]);
            p.raw = testing::synth_music(p.genre, seed_base + static_cast<std::uint32_t>(i), kTrackSeconds,
                                         kRate);
            p.file = folder / fmt::format("{}{:02}-{}.mp3", stem, i, p.genre);
          }
        });
      for (std::thread& t : lanes) t.join();
      for (Piece& p : list) {
        const fs::path wav = tmp_->path() / (p.file.stem().string() + ".wav");
        write_wav(wav, p.raw, kRate);
        sh(fmt::format("ffmpeg -v error -y -i '{}' -b:a 160k '{}'", wav.string(), p.file.string()));
      }
    };
#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
    if (const char* set = std::getenv("VANDRELLE_AUDIO_SET"); set && std::string(set) == "debian") {
      recorded_music(seed, drive, apart);
    } else
#endif
    {
      make(*tracks_, kTracks, 0, seed * 1000, drive, "track");
      // The suite indexes pieces with a beat and asks with strummed strings and a choir, kinds it
      // does not index: pieces of one kind come from the same generated instruments and figures,
      // nearer to each other than two recordings are (the bench's strangers meet every kind and it
      // reports what they find).
      make(*strangers_, kStrangers, kEveryVariant ? 3 : kTracks + 1, seed * 1000 + 500, apart, "stranger");
      make(*crowd_, kCrowd, 5, seed * 1000 + 800, apart, "crowd");
    }
    system_sounds_ = testing::copy_system_sounds(drive);
#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
    filler_ = add_filler(drive);
#endif
    testing::index_folder(drive);
    core_ = new std::shared_ptr<ntfs_cache::SharedCore>(testing::one_local_drive());
  }
  static void TearDownTestSuite() {
    audio_store::reset_audio_state_for_tests();
    if (old_) fs::current_path(*old_);
    delete core_;
    delete tracks_;
    delete strangers_;
    delete crowd_;
    delete old_;
    delete tmp_;
  }

#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
  // VANDRELLE_AUDIO_SET=debian: recorded music that Debian's game packages ship (scripts/packages/
  // bench-audio.txt) in place of the generated pieces, every piece of 32 s or more, shuffled by the
  // seed into the indexed tracks, the strangers and the crowd. Nobody here made or tuned on it.
  static void recorded_music(std::uint32_t seed, const fs::path& drive, const fs::path& apart) {
    std::vector<fs::path> found;
    for (const char* folder :
         {"/usr/share/games/asc/music", "/usr/share/hyperrogue/music", "/usr/share/scummvm/drascula/audio"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".ogg" || e.path().extension() == ".mp3") found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    std::shuffle(found.begin(), found.end(), std::mt19937(seed));
    std::size_t at = 0;
    for (auto [list, count, folder] :
         {std::tuple{tracks_, kTracks, drive}, std::tuple{strangers_, kStrangers, apart}, std::tuple {
            crowd_,
            kCrowd,
            apart
          }}) {
      for (int i = 0; i < count && at < found.size(); ++at) {
        const fs::path wav = tmp_->path() / fmt::format("recorded{:03}.wav", at);
        if (std::system(fmt::format("ffmpeg -v quiet -y -i '{}' -ac 1 -ar {} -t {} '{}'", found[at].string(),
                                    kRate, kTrackSeconds, wav.string())
                            .c_str()) != 0)
          continue;
        Piece p;
        p.raw = read_wav(wav);
        if (p.raw.size() < static_cast<std::size_t>(kTrackSeconds * kRate) - kRate / 10) continue;
        p.raw.resize(static_cast<std::size_t>(kTrackSeconds * kRate) - kRate / 10);
        p.genre = found[at].parent_path().filename().string();
        p.file = folder / fmt::format("{}-{}", i, found[at].filename().string());
        fs::copy_file(found[at], p.file);
        list->push_back(std::move(p));
        ++i;
      }
      ASSERT_EQ(list->size(), static_cast<std::size_t>(count)) << "too few recorded pieces of 30 s";
    }
  }

  // VANDRELLE_AUDIO_FILLER=N: N more 30 s tracks on the drive (two voices of sox sweeps over pink
  // noise, 22.05 kHz WAVE), so the same queries meet a collection of that size.
  static std::size_t add_filler(const fs::path& drive) {
    const char* text = std::getenv("VANDRELLE_AUDIO_FILLER");
    const int count = text ? std::atoi(text) : 0;
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 8; ++lane)
      lanes.emplace_back([&, lane] {
        for (int i = lane; i < count; i += 8) {
          std::mt19937 rng(static_cast<std::uint32_t>(i) * 7919u + 3u);
          std::uniform_int_distribution<int> hz(150, 3000), depth(20, 90);
          std::uniform_real_distribution<double> speed(0.5, 8.0);
          const auto voice = [&] {
            std::string parts;
            for (int v = 0; v < 6; ++v)
              parts += fmt::format("{}synth 5 sine {}-{} tremolo {:.2f} {} vol 0.3", v ? " : " : "", hz(rng),
                                   hz(rng), speed(rng), depth(rng));
            return parts;
          };
          const std::string out = (drive / fmt::format("filler{:05}", i)).string();
          const std::string made = fmt::format(
              "sox -n -r 22050 -c 1 {0}.a.wav {1} && sox -n -r 22050 -c 1 {0}.b.wav {2} && "
              "sox -n -r 22050 -c 1 {0}.n.wav synth 30 pinknoise && "
              "sox -m {0}.a.wav {0}.b.wav -v 0.05 {0}.n.wav -b 16 {0}.wav trim 0 30 && rm {0}.a.wav "
              "{0}.b.wav {0}.n.wav",
              out, voice(), voice());
          if (std::system(made.c_str()) != 0) ADD_FAILURE() << made;
        }
      });
    for (std::thread& t : lanes) t.join();
    return static_cast<std::size_t>(count);
  }
#endif

  // The excerpt of `piece` at `offset` s in `variant`, as a file to upload.
  static fs::path excerpt(const Piece& piece, std::size_t offset, const std::string& variant) {
    const fs::path q = tmp_->path() / "queries";
    const std::string stem = fmt::format("{}-{}", piece.file.stem().string(), offset);
    const auto begin = static_cast<std::size_t>(kOffsets[offset] * kRate);
    const auto length = static_cast<std::size_t>(kExcerptSeconds * kRate);
    std::vector<float> cut(piece.raw.begin() + static_cast<std::ptrdiff_t>(begin),
                           piece.raw.begin() + static_cast<std::ptrdiff_t>(begin + length));
    const fs::path clean = q / (stem + "-clean.wav");
    if (!fs::exists(clean)) write_wav(clean, cut, kRate);
    const std::uint32_t noise_seed = static_cast<std::uint32_t>(std::hash<std::string>{}(stem + variant));
    if (variant == "clean") return clean;
    const fs::path out = q / fmt::format("{}-{}", stem, noise_seed);
    if (variant == "22.05 kHz") {
      sh(fmt::format("sox '{}' -r 22050 '{}.wav'", clean.string(), out.string()));
      return out.string() + ".wav";
    }
    if (variant == "MP3 64 kbit/s") {
      sh(fmt::format("ffmpeg -v error -y -i '{}' -b:a 64k '{}.mp3'", clean.string(), out.string()));
      return out.string() + ".mp3";
    }
    if (variant == "tempo +5 %") {
      sh(fmt::format("sox '{}' '{}.wav' tempo 1.05", clean.string(), out.string()));
      return out.string() + ".wav";
    }
    const double level = testing::rms(cut);
    std::mt19937 rng(noise_seed);
    std::vector<float> noise(cut.size(), 0.0f);
    double snr = 10;
    if (variant == "white 10 dB") {
      std::normal_distribution<float> white(0.0f, 1.0f);
      for (float& s : noise) s = white(rng);
    } else {
      // Two pieces of the crowd at places of their own, as music playing in the same room.
      snr = std::atof(variant.c_str() + std::string("music under, ").size());
      std::uniform_int_distribution<std::size_t> who(0, crowd_->size() - 1),
          where(0, piece.raw.size() - length);
      const std::size_t a = who(rng), b = (a + 1 + who(rng) % (crowd_->size() - 1)) % crowd_->size();
      for (const std::size_t c : {a, b}) {
        const std::size_t at = where(rng);
        for (std::size_t i = 0; i < length; ++i) noise[i] += (*crowd_)[c].raw[at + i];
      }
    }
    const double scale = level / std::pow(10.0, snr / 20.0) / std::max(testing::rms(noise), 1e-9);
    std::vector<float> mixed = cut;
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] += static_cast<float>(scale * noise[i]);
    // Loud mixes would clip in 16 bits; a player turns the whole down instead.
    float peak = 0;
    for (const float s : mixed) peak = std::max(peak, std::fabs(s));
    if (peak > 0.99f)
      for (float& s : mixed) s *= 0.99f / peak;
    write_wav(out.string() + ".wav", mixed, kRate);
    return out.string() + ".wav";
  }

  static inline base::testing::TempDir* tmp_ = nullptr;
  static inline fs::path* old_ = nullptr;
  static inline std::vector<Piece>* tracks_ = nullptr;
  static inline std::vector<Piece>* strangers_ = nullptr;
  static inline std::vector<Piece>* crowd_ = nullptr;
  static inline std::size_t system_sounds_ = 0;
  static inline std::size_t filler_ = 0;
  static inline std::shared_ptr<ntfs_cache::SharedCore>* core_ = nullptr;
};

// The best hit of another file than the first's, as " | then NAME (summary)".
std::string runner_up(const testing::QualityAnswer& answer) {
  for (const auto& hit : answer.hits)
    if (hit.full_path != answer.hits.front().full_path)
      return " | then " + fs::path(hit.full_path).filename().string() + " (" + hit.summary + ")";
  return "";
}

// Whether the run asks for the variant: the bench may be told a few, as VANDRELLE_AUDIO_VARIANTS=A|B.
bool asked_for(const std::string& variant) {
#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
  if (const char* list = std::getenv("VANDRELLE_AUDIO_VARIANTS"))
    return ("|" + std::string(list) + "|").find("|" + variant + "|") != std::string::npos;
#endif
  return !variant.empty();
}

// The floor for n excerpts when the aim is `of_60` of 60.
int floor_of(int n, int of_60) { return (n * of_60 + 59) / 60; }

// One test, so that the set is made and indexed once.
TEST_F(AudioMusicQualityTest, ExcerptsFindTheirPieceUnderOtherMusicAndStrangersFindNothing) {
#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
  // VANDRELLE_AUDIO_TRACE=1: the matcher's stage times of every query.
  if (std::getenv("VANDRELLE_AUDIO_TRACE"))
    base::set_log_hook(
        [](const base::LogLine& line) {
          if (line.target == "vandrelle_core::com::audio_match") std::cout << "    " << line.text << "\n";
        },
        base::LogLevel::debug);
#endif
  EXPECT_EQ(audio_store::audio_state().ready_files.load(), tracks_->size() + system_sounds_ + filler_);
  std::map<std::string, int> first;
  std::vector<std::string> misses;
  std::vector<double> seconds;
  for (const Variant& variant : variants()) {
    if (!kEveryVariant && !variant.in_ctest) continue;
    if (!asked_for(variant.name)) continue;
    for (const Piece& t : *tracks_)
      for (std::size_t o = 0; o < kOffsets.size(); ++o) {
        const auto answer = testing::search_clip(*core_, excerpt(t, o, variant.name));
        seconds.push_back(answer.seconds);
        const bool found = !answer.hits.empty() && answer.hits.front().full_path == t.file.string();
        first[variant.name] += found;
#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
        if (found)
          std::cout << fmt::format("  found {} at {} s, {}: {}{}\n", t.file.filename().string(), kOffsets[o],
                                   variant.name, answer.hits.front().summary, runner_up(answer));
#endif
        if (!found)
          misses.push_back(
              fmt::format("{} at {} s, {}: first {}", t.file.filename().string(), kOffsets[o], variant.name,
                          answer.hits.empty() ? "nothing"
                                              : fs::path(answer.hits.front().full_path).filename().string() +
                                                    " (" + answer.hits.front().summary + ")"));
      }
  }
  const int n = kTracks * static_cast<int>(kOffsets.size());
  for (const auto& [variant, count] : first)
    std::cout << fmt::format("{:<20} {:>2} of {}\n", variant, count, n);
  for (const std::string& m : misses) std::cout << "  " << m << "\n";

  int stranger_hits = 0, stranger_queries = 0;
  for (const std::string& variant : stranger_variants())
    if (asked_for(variant))
      for (const Piece& t : *strangers_)
        for (std::size_t o = 0; o < kOffsets.size(); ++o) {
          const auto answer = testing::search_clip(*core_, excerpt(t, o, variant));
          seconds.push_back(answer.seconds);
          ++stranger_queries;
          if (answer.hits.empty()) continue;
          ++stranger_hits;
          std::cout << fmt::format("  stranger {} at {} s, {}: first {} ({}){}\n", t.file.filename().string(),
                                   kOffsets[o], variant,
                                   fs::path(answer.hits.front().full_path).filename().string(),
                                   answer.hits.front().summary, runner_up(answer));
        }
  std::sort(seconds.begin(), seconds.end());
  std::cout << fmt::format("strangers with a hit: {} of {}\nquery time p50 {:.3f} s, p95 {:.3f} s over {}\n",
                           stranger_hits, stranger_queries, seconds[seconds.size() / 2],
                           seconds[seconds.size() * 95 / 100], seconds.size());

#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
  // The bench holds floors on the recorded set only; on generated pieces it reports.
  if (const char* set = std::getenv("VANDRELLE_AUDIO_SET"); !set || std::string(set) != "debian") return;
#endif
  // Each variant that was asked for holds its floor.
  const auto holds = [&](const std::string& variant, int of_60) {
    if (first.contains(variant)) {
      EXPECT_GE(first[variant], floor_of(n, of_60)) << variant;
    }
  };
  holds("clean", 59);
  holds("MP3 64 kbit/s", 57);
  holds("tempo +5 %", 57);
  holds("music under, 10 dB", 55);
  holds("music under, 5 dB", 40);
  holds("22.05 kHz", 59);
  holds("white 10 dB", 57);
  holds("music under, 20 dB", 57);
  EXPECT_EQ(stranger_hits, 0);
}

}  // namespace
}  // namespace vandrelle::com::audio_search
