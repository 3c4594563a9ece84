// How well a clip search finds the track a 5-second excerpt comes from: spoken tracks (espeak-ng,
// each its own sentences, voice and speed) and generated pieces of music, indexed beside Debian's
// system sounds, then asked for with excerpts as cut, resampled to 22.05 kHz, and under white
// noise at 20 dB and 10 dB SNR, through the search route with the page's settings. Excerpts of
// tracks that are not indexed (other sentences, other pieces by the same generator) must find
// nothing. Floors, over the n excerpts of speech and music: rank 1 for 31/32 of them clean,
// resampled and at 20 dB; within the first three for 28/32 at 10 dB. Tone sweeps over quiet pink
// noise (smooth lines, little texture of their own) must be found first clean and resampled.
//
// The test indexes 3 tracks of speech and of music and one of tones; audio_quality_bench
// (bench/audio_search) is this file with 16 of speech and of music and 8 of tones, asks for the
// tones in noise too, and prints what carried every hit.
#include <cmath>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/audio_search/tests/quality_harness.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/com/audio_store/store.hpp"

namespace vandrelle::com::audio_search {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 44100;
#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
constexpr int kTracks = 16;  // of speech and of music
constexpr int kStrangers = 3;
constexpr int kToneTracks = 8;
constexpr int kToneStrangers = 2;
constexpr bool kTonesInNoise = true;
#else
constexpr int kTracks = 3;
constexpr int kStrangers = 1;
constexpr int kToneTracks = 1;
constexpr int kToneStrangers = 1;
constexpr bool kTonesInNoise = false;  // not floored; the bench reports them
#endif

using testing::read_wav;
using testing::sh;
using testing::write_wav;

// A piece of generated music: a melody of plucked notes with a few harmonics over a bass line and
// a noise-burst beat, every choice from the seed.
std::vector<float> music(int seed, double seconds) {
  std::mt19937 rng(static_cast<std::uint32_t>(seed) * 7919u + 11u);
  std::uniform_int_distribution<int> step(-4, 4), pick(0, 6);
  const double tempo = 0.18 + 0.04 * (seed % 5);  // seconds a note
  const int scale[] = {0, 2, 4, 5, 7, 9, 11};
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate), 0.0f);
  int degree = 7;
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (double t0 = 0; t0 + tempo <= seconds; t0 += tempo) {
    degree = std::clamp(degree + step(rng), 0, 14);
    const double midi = 60 + 12 * (degree / 7) + scale[degree % 7] + (seed % 3) * 2;
    const double f = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
    const double bass = 440.0 * std::pow(2.0, (48 + scale[pick(rng)] - 69) / 12.0);
    const std::size_t begin = static_cast<std::size_t>(t0 * kRate),
                      len = static_cast<std::size_t>(tempo * kRate);
    const bool beat = static_cast<int>(t0 / tempo) % 2 == 0;
    for (std::size_t i = 0; i < len && begin + i < out.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double env = std::exp(-t * (4.0 + seed % 4));
      double v = 0;
      for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * f * h * t) / (h * (1 + (seed + h) % 2));
      v = 0.35 * env * v + 0.2 * std::exp(-t * 2) * std::sin(2 * M_PI * bass * t);
      if (beat && t < 0.03) v += 0.25 * noise(rng) * (1 - t / 0.03);
      out[begin + i] += static_cast<float>(v);
    }
  }
  return out;
}

// Two voices of 5 s tone sweeps between random frequencies, each with its own tremolo, over pink
// noise 26 dB down: smooth lines whose drawing gives few keypoints of their own.
void tones(const fs::path& out, int seed, int seconds) {
  std::mt19937 rng(static_cast<std::uint32_t>(seed) * 104729u + 7u);
  std::uniform_int_distribution<int> hz(150, 3000), depth(20, 90), shape(0, 3);
  std::uniform_real_distribution<double> speed(0.5, 8.0);
  const char* const shapes[] = {"sine", "sine", "triangle", "square"};
  const auto voice = [&] {
    std::string parts;
    for (int i = 0; i < seconds / 5; ++i)
      parts += fmt::format("{}synth 5 {} {}-{} tremolo {:.2f} {} vol 0.3", i ? " : " : "", shapes[shape(rng)],
                           hz(rng), hz(rng), speed(rng), depth(rng));
    return parts;
  };
  const std::string a = out.string() + ".a.wav", b = out.string() + ".b.wav", n = out.string() + ".n.wav";
  sh(fmt::format("sox -n -r {} -c 1 '{}' {}", kRate, a, voice()));
  sh(fmt::format("sox -n -r {} -c 1 '{}' {}", kRate, b, voice()));
  sh(fmt::format("sox -R -n -r {} -c 1 '{}' synth {} pinknoise", kRate, n, seconds));
  sh(fmt::format("sox -m '{}' '{}' -v 0.05 '{}' -b 16 '{}' trim 0 {}", a, b, n, out.string(), seconds));
  fs::remove(a);
  fs::remove(b);
  fs::remove(n);
}

const char* const kSentences[] = {
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Searching for sound inside files is like finding a voice in a crowded room.",
    "Every morning the baker opens his shop and sells warm bread to the neighbours.",
    "A desktop search tool keeps an index of names, contents, pictures and sounds.",
    "The train to the coast leaves at seven and arrives before the storm.",
    "Please remember to water the plants on the balcony while we are away.",
    "Numbers like forty two and one thousand and one appear in many old stories.",
    "The library closes early on Sundays, so bring your books back on Saturday.",
};
// Spoken only by the tracks that are not indexed.
const char* const kOtherSentences[] = {
    "Seven swans swam slowly across the frozen lake at dawn.",
    "Our neighbour repairs old clocks in a workshop full of ticking.",
    "Bright lanterns lit the market square during the autumn festival.",
};
const char* const kVoices[] = {"en", "en-us", "en-gb-x-rp", "en-029", "de", "fr", "es", "it"};

struct Track {
  fs::path file;
  std::string kind;  // "speech", "music" or "tones"
};

using Hit = testing::QualityHit;

// The excerpts that must find their track: how many found it first and within the first three.
struct Tally {
  int first = 0;
  int within_three = 0;
};

// The floor for n excerpts when the aim is `of_32` of 32.
int floor_of(int n, int of_32) { return (n * of_32 + 31) / 32; }

class AudioQualityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v ffmpeg sox espeak-ng >/dev/null") != 0) GTEST_SKIP() << "media tools missing";
    tmp_ = new base::testing::TempDir("vandrelle-audio-quality-");
    old_ = new fs::path(fs::current_path());
    testing::enter_quality_folder(tmp_->path());
    if (HasFatalFailure()) return;
    const fs::path drive = tmp_->path() / "drive", apart = tmp_->path() / "apart";
    tracks_ = new std::vector<Track>;
    strangers_ = new std::vector<Track>;
    for (int i = 0; i < kTracks + kStrangers; ++i) {
      const bool indexed = i < kTracks;
      // Strangers are numbered on from the bench's 16 tracks, so both sets meet the same ones.
      const int n = indexed ? i : 16 + (i - kTracks);
      const fs::path folder = indexed ? drive : apart;
      auto& list = indexed ? *tracks_ : *strangers_;
      // Speech: three sentences in one voice at one speed, about 15 s; each indexed track its own
      // sentences in its own order, voice and speed.
      const fs::path raw = tmp_->path() / fmt::format("raw{}.wav", n);
      const int a = n % 8, b = (a + 1 + n / 8 * 2) % 8, c = (a + 3 + n / 8 * 3) % 8, o = n % 3;
      const std::string text = indexed
                                   ? fmt::format("{} {} {}", kSentences[a], kSentences[b], kSentences[c])
                                   : fmt::format("{} {} {}", kOtherSentences[o], kOtherSentences[(o + 1) % 3],
                                                 kOtherSentences[(o + 2) % 3]);
      sh(fmt::format("espeak-ng -v {} -s {} -p {} -w '{}' '{}'", kVoices[(n + n / 8 * 3) % 8],
                     140 + (n * 13) % 50, 30 + (n * 17) % 40, raw.string(), text));
      const fs::path speech = folder / fmt::format("speech{:02}.wav", n);
      sh(fmt::format("sox '{}' -r {} -c 1 -b 16 '{}'", raw.string(), kRate, speech.string()));
      list.push_back({speech, "speech"});
      const fs::path piece = folder / fmt::format("music{:02}.wav", n);
      write_wav(piece, music(n, 15), kRate);
      list.push_back({piece, "music"});
      if (i < kToneTracks || (!indexed && i - kTracks < kToneStrangers)) {
        const fs::path sweep = folder / fmt::format("tones{:02}.wav", n);
        tones(sweep, n, 15);
        list.push_back({sweep, "tones"});
      }
    }
    // Debian's system sounds are indexed beside them.
    system_sounds_ = testing::copy_system_sounds(drive);
    testing::index_folder(drive);
    core_ = new std::shared_ptr<ntfs_cache::SharedCore>(testing::one_local_drive());
  }
  static void TearDownTestSuite() {
    audio_store::reset_audio_state_for_tests();
    if (old_) fs::current_path(*old_);
    delete core_;
    delete tracks_;
    delete strangers_;
    delete old_;
    delete tmp_;
  }

  // The hits, best first, with the page's settings (20 files, fast mode).
  static std::vector<Hit> search(const fs::path& clip) { return testing::search_clip(*core_, clip).hits; }

  // Four queries of one track: 5 s from 4 s on as cut, resampled, and at 20 and 10 dB SNR.
  static std::map<std::string, fs::path> excerpts(const Track& t) {
    const fs::path q = tmp_->path() / "queries";
    const std::string stem = t.file.stem().string();
    std::map<std::string, fs::path> out{{"clean", q / (stem + "-clean.wav")},
                                        {"22.05 kHz", q / (stem + "-22k.wav")}};
    sh(fmt::format("sox '{}' '{}' trim 4 5", t.file.string(), out["clean"].string()));
    sh(fmt::format("sox '{}' -r 22050 '{}'", out["clean"].string(), out["22.05 kHz"].string()));
    const std::vector<float> clean = read_wav(out["clean"]);
    const double rms = testing::rms(clean);
    for (const int snr : {20, 10}) {
      std::mt19937 rng(static_cast<std::uint32_t>(snr * 1000 + clean.size()));
      std::normal_distribution<float> noise(0.0f, static_cast<float>(rms / std::pow(10.0, snr / 20.0)));
      std::vector<float> noisy = clean;
      for (float& s : noisy) s += noise(rng);
      const std::string name = fmt::format("{} dB", snr);
      out[name] = q / fmt::format("{}-{}db.wav", stem, snr);
      write_wav(out[name], noisy, kRate);
    }
    return out;
  }

  static inline base::testing::TempDir* tmp_ = nullptr;
  static inline fs::path* old_ = nullptr;
  static inline std::vector<Track>* tracks_ = nullptr;
  static inline std::vector<Track>* strangers_ = nullptr;
  static inline std::size_t system_sounds_ = 0;
  static inline std::shared_ptr<ntfs_cache::SharedCore>* core_ = nullptr;
};

// One test, so that the set is made and indexed once: the indexed tracks' excerpts, then the
// strangers'.
TEST_F(AudioQualityTest, ExcerptsFindTheirTrackInNoiseAndStrangersFindNothing) {
  EXPECT_GE(system_sounds_, 20u) << "Debian's system sounds (sound-theme-freedesktop)";
  EXPECT_EQ(audio_store::audio_state().ready_files.load(), tracks_->size() + system_sounds_);
  std::map<std::string, Tally> tally;  // by variant, and by kind and variant
  std::vector<std::string> misses, evidence;
  for (const Track& t : *tracks_) {
    for (const auto& [variant, clip] : excerpts(t)) {
      if (t.kind == "tones" && !kTonesInNoise && variant.ends_with("dB")) continue;
      const auto hits = search(clip);
      std::size_t rank = 0;
      for (std::size_t i = 0; i < hits.size() && i < 3; ++i)
        if (hits[i].full_path == t.file.string()) {
          rank = i + 1;
          evidence.push_back(fmt::format("{} {}: {}", t.file.filename().string(), variant, hits[i].summary));
          break;
        }
      // The floors are over speech and music; tones are reported apart.
      const std::string all = t.kind == "tones" ? "" : variant;
      for (const std::string& key : {all, t.kind + " " + variant}) {
        if (key.empty()) continue;
        tally[key].first += rank == 1;
        tally[key].within_three += rank >= 1;
      }
      if (rank != 1)
        misses.push_back(
            fmt::format("{} {}: rank {}, first {}", t.file.filename().string(), variant,
                        rank == 0 ? "none" : std::to_string(rank),
                        hits.empty() ? "nothing" : fs::path(hits.front().full_path).filename().string()));
    }
  }
  for (const auto& [variant, t] : tally)
    std::cout << fmt::format("{:<18} first {:>2}, within three {:>2}\n", variant, t.first, t.within_three);
  for (const std::string& m : misses) std::cout << "  " << m << "\n";
#ifdef VANDRELLE_AUDIO_QUALITY_BENCH
  std::cout << "the right track's hits:\n";
  for (const std::string& e : evidence) std::cout << "  " << e << "\n";
#endif
  const int n = 2 * kTracks;
  EXPECT_GE(tally["clean"].first, floor_of(n, 31));
  EXPECT_GE(tally["22.05 kHz"].first, floor_of(n, 31));
  EXPECT_GE(tally["20 dB"].first, floor_of(n, 31));
  EXPECT_GE(tally["10 dB"].within_three, floor_of(n, 28));
  // Smooth tones must still be found as they are.
  EXPECT_GE(tally["tones clean"].first, floor_of(kToneTracks, 31));
  EXPECT_GE(tally["tones 22.05 kHz"].first, floor_of(kToneTracks, 31));

  for (const Track& t : *strangers_) {
    const auto clips = excerpts(t);
    for (const char* variant : {"clean", "10 dB"}) {
      const auto hits = search(clips.at(variant));
      EXPECT_TRUE(hits.empty()) << t.file.filename() << " " << variant << ": first "
                                << fs::path(hits.front().full_path).filename() << ", "
                                << hits.front().summary;
    }
  }
}

}  // namespace
}  // namespace vandrelle::com::audio_search
