// How well a clip search finds the track a 5-second excerpt comes from: 16 spoken tracks (espeak-ng,
// several voices and speeds) and 16 generated pieces of music, indexed beside Debian's system
// sounds, then asked for with excerpts as cut, resampled to 22.05 kHz, and under white noise at
// 20 dB and 10 dB SNR, through the search route with the page's settings; excerpts of tracks that
// are not indexed (other sentences, other pieces) must find nothing. The aims are its checks: rank
// 1 for 31 of 32 clean, resampled and at 20 dB, within the first three for 28 of 32 at 10 dB.
//
//   cmake --build build --target audio_quality_bench && build/bench/audio_search/audio_quality_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/audio_search/audio_search_request.hpp"
#include "core/com/audio_store/indexer.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/com/audio_store/store.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::com::audio_search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the indexed WAVE files, the generated music and the noisy queries. read_wav drops the
// rate it finds in a header, so audio that passes through it must already be at this rate.
constexpr int kRate = 44100;
constexpr int kTracks = 16;  // of each kind
// Must not exceed the number of entries in kOtherSentences, which is indexed by i - kTracks.
constexpr int kStrangers = 3;

// ASSERT_EQ returns from this helper only: a failed command is recorded as a failure, but the
// caller carries on with its next step.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Writes a 44-byte header and then mono 16-bit PCM. The integers go out in host byte order, which
// matches the format's little-endian fields on a little-endian machine.
void write_wav(const fs::path& path, const std::vector<float>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto n = static_cast<std::uint32_t>(samples.size());
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 5 s at 44100 Hz is 220500 samples, so 441000
  // data bytes and 441036 here.
  u32(36 + n * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  // Format tag 1 is PCM; the 1 after it is the channel count.
  u16(1);
  u16(1);
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(n * 2);
  // Clamping comes before the conversion because a sum of notes or added noise can pass 1.0, which
  // could overflow 16 bits. Full scale is 32000, while read_wav divides by 32768, so 1.0 comes
  // back as about 0.977.
  for (const float s : samples)
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32000))));
}

// The 16-bit mono samples of a WAVE file sox wrote.
std::vector<float> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  // Skips "RIFF", the size and "WAVE"; the chunks start at byte 12.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // Stops at the declared chunk size or at the end of the file, whichever comes first, and
      // reads whole samples only, so a size field larger than the file does no harm.
      for (std::size_t i = at + 8; i + 1 < bytes.size() && i < at + 8 + size; i += 2) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.data() + i, 2);
        out.push_back(static_cast<float>(v) / 32768.0f);
      }
      break;
    }
    // Chunks are padded to an even length: one of 5 bytes advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return out;
}

// A piece of generated music: a melody of plucked notes with a few harmonics over a bass line and
// a noise-burst beat, every choice from the seed.
std::vector<float> music(int seed, double seconds) {
  // Melody, bass and beat noise draw from this one engine, so a change to the burst length or the
  // sample rate also changes the notes that follow. The standard fixes the engine's sequence but
  // not the distributions' algorithms, so another standard library may give other pieces for the
  // same seed.
  std::mt19937 rng(static_cast<std::uint32_t>(seed) * 7919u + 11u);
  std::uniform_int_distribution<int> step(-4, 4), pick(0, 6);
  const double tempo = 0.18 + 0.04 * (seed % 5);  // seconds a note
  const int scale[] = {0, 2, 4, 5, 7, 9, 11};
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate), 0.0f);
  // Degrees count scale steps from 0 to 14, two octaves; 7 is the root of the second one.
  int degree = 7;
  std::normal_distribution<float> noise(0.0f, 1.0f);
  // A note starts only if it fits whole, so the end can stay silent: at 0.18 s a note, 15 s holds
  // 83 notes and ends after about 14.94 s.
  for (double t0 = 0; t0 + tempo <= seconds; t0 += tempo) {
    degree = std::clamp(degree + step(rng), 0, 14);
    // For example, degree 9 with seed 1 gives 60 + 12 + 4 + 2 = 78. The next line turns the MIDI
    // number into a frequency, with 69 at 440 Hz and 12 steps to the octave.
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
      // Harmonic h has amplitude 1/h, halved when seed + h is odd, so the timbre depends on the
      // seed: seed 0 gives 1/2, 1/2, 1/6 and 1/4.
      for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * f * h * t) / (h * (1 + (seed + h) % 2));
      v = 0.35 * env * v + 0.2 * std::exp(-t * 2) * std::sin(2 * M_PI * bass * t);
      // The burst lasts 30 ms and fades linearly to nothing.
      if (beat && t < 0.03) v += 0.25 * noise(rng) * (1 - t / 0.03);
      out[begin + i] += static_cast<float>(v);
    }
  }
  return out;
}

// Set-up picks from these modulo 8, so the count must stay at eight. The text is put between
// single quotes in a shell command and must not contain an apostrophe.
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
// Also indexed modulo 8. The non-English voices read the same English sentences.
const char* const kVoices[] = {"en", "en-us", "en-gb-x-rp", "en-029", "de", "fr", "es", "it"};

struct Track {
  fs::path file;
  std::string kind;  // "speech" or "music"
};

// The index is built once for the suite and both tests only search it. The static members carry it
// from set-up to the tests and on to tear-down.
class AudioQualityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v ffmpeg sox espeak-ng >/dev/null") != 0) GTEST_SKIP() << "media tools missing";
    tmp_ = new base::testing::TempDir("vandrelle-audio-quality-");
    // The old folder is saved before the change, and the change comes before the store is opened,
    // so that the store's working files land in the temporary folder.
    old_ = new fs::path(fs::current_path());
    fs::current_path(tmp_->path());
    audio_store::reset_audio_state_for_tests();
    ASSERT_TRUE(audio_store::open_audio_store(/*may_reset=*/true));
    const fs::path drive = tmp_->path() / "drive", apart = tmp_->path() / "apart";
    fs::create_directories(drive);
    fs::create_directories(apart);
    fs::create_directories(tmp_->path() / "queries");
    tracks_ = new std::vector<Track>;
    strangers_ = new std::vector<Track>;
    // Numbers 0 to 15 go to the indexed folder and 16 to 18 to the other. The number also seeds
    // the music, so the strangers' pieces differ from the indexed ones.
    for (int i = 0; i < kTracks + kStrangers; ++i) {
      const fs::path folder = i < kTracks ? drive : apart;
      auto& list = i < kTracks ? *tracks_ : *strangers_;
      // Speech: three sentences in one voice at one speed, about 15 s.
      const fs::path raw = tmp_->path() / fmt::format("raw{}.wav", i);
      // Each indexed track its own three sentences in its own order, voice and speed.
      const int a = i % 8, b = (a + 1 + i / 8 * 2) % 8, c = (a + 3 + i / 8 * 3) % 8;
      // Tracks eight apart share only their first sentence's position: i = 1 takes sentences 1, 2
      // and 4, i = 9 takes 1, 4 and 7.
      const std::string text =
          i < kTracks
              ? fmt::format("{} {} {}", kSentences[a], kSentences[b], kSentences[c])
              : fmt::format("{} {}", kOtherSentences[i - kTracks], kOtherSentences[(i - kTracks + 1) % 3]);
      // Voice, speed and pitch vary as well: i = 1 gives en-us at 153 and pitch 47, i = 9 gives de
      // at 157 and pitch 63.
      sh(fmt::format("espeak-ng -v {} -s {} -p {} -w '{}' '{}'", kVoices[(i + i / 8 * 3) % 8],
                     140 + (i * 13) % 50, 30 + (i * 17) % 40, raw.string(), text));
      const fs::path speech = folder / fmt::format("speech{:02}.wav", i);
      // Brings speech to the rate and sample format of the music; read_wav and the noisy excerpts
      // rely on both.
      sh(fmt::format("sox '{}' -r {} -c 1 -b 16 '{}'", raw.string(), kRate, speech.string()));
      list.push_back({speech, "speech"});
      const fs::path piece = folder / fmt::format("music{:02}.wav", i);
      write_wav(piece, music(i, 15), kRate);
      list.push_back({piece, "music"});
    }
    // Debian's system sounds are indexed beside them (links as links, as the name index sees them).
    std::size_t sounds = 0;
    // With the error code, a missing sounds folder gives an empty loop instead of an exception;
    // the first test's check on system_sounds_ then reports it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/share/sounds/freedesktop/stereo", ec)) {
      if (e.path().extension() != ".oga") continue;
      const fs::path dest = drive / ("system-" + e.path().filename().string());
      if (e.is_symlink()) {
        const fs::path target = fs::read_symlink(e.path());
        // A relative target gets the same prefix as the copies: a link a.oga to b.oga becomes
        // system-a.oga to system-b.oga. The target need not exist yet, so the directory order does
        // not matter.
        fs::create_symlink(target.is_absolute() ? target : fs::path("system-" + target.string()), dest);
      } else {
        fs::copy_file(e.path(), dest);
      }
      ++sounds;
    }
    system_sounds_ = sounds;
    for (const auto& e : fs::directory_iterator(drive)) {
      struct stat st {};
      // lstat describes a link itself, so it is queued under its own inode and not under its
      // target's.
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      const audio_store::AudioChange c{e.path().string(),
                                       st.st_ino,
                                       static_cast<std::uint64_t>(st.st_mtime),
                                       static_cast<std::uint64_t>(st.st_size),
                                       0,
                                       "upsert",
                                       0};
      std::unique_lock lock(audio_store::audio_state().pending_lock);
      audio_store::audio_state().pending.insert_or_assign(c.key(), c);
    }
    {
      // The worker starts once the whole queue is filled, and is destroyed at the end of this
      // block, before the tests search.
      audio_store::AudioWorker worker(4);
      audio_store::audio_state().wakeup.notify();
      const auto until = std::chrono::steady_clock::now() + 600s;
      // An empty queue is not enough, since the last changes may still be in work. Running out of
      // time raises no failure here; the ready_files check in the first test shows what is
      // missing.
      while (std::chrono::steady_clock::now() < until &&
             (audio_store::count_pending_audio_changes() != 0 || audio_store::audio_state().indexing))
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(audio_store::audio_state().read_last_error(), "");
    core_ = new std::shared_ptr<ntfs_cache::SharedCore>(std::make_shared<ntfs_cache::SharedCore>());
    (*core_)->data = std::make_unique<ntfs_cache::CoreData>();
    (*core_)->data->slots.resize(1);
    (*core_)->data->local_flags = {1};
    (*core_)->data->server_names = {""};
  }
  static void TearDownTestSuite() {
    audio_store::reset_audio_state_for_tests();
    // Null when set-up was skipped for missing tools, as it then returns before any member is
    // made. The working folder is left before tmp_ is deleted.
    if (old_) fs::current_path(*old_);
    delete core_;
    delete tracks_;
    delete strangers_;
    delete old_;
    delete tmp_;
  }

  // The full paths of the hits, best first, with the page's settings (20 files, fast mode).
  static std::vector<std::string> search(const fs::path& clip) {
    http::HttpRequest request;
    request.method = http::Method::post;
    // The boundary must match the delimiters in the body below, where each carries two extra
    // leading dashes and the last one two trailing dashes.
    request.headers.set("content-type", "multipart/form-data; boundary=B0");
    std::ifstream in(clip, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    request.body = "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n\r\n" +
                   bytes +
                   "\r\n--B0\r\nContent-Disposition: form-data; name=\"top_k\"\r\n\r\n20\r\n--B0--\r\n";
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    context.states.put(http::kCoreDataState, *core_);
    context.states.put(http::kSettingsState, std::make_shared<const settings::Config>());
    audio_search_handler()(context);
    const std::string body(reply.body());
    // A status still at 0 counts as success too. A failure is recorded, and whatever the body
    // holds is still parsed.
    EXPECT_TRUE(reply.status == 0 || reply.status == 200) << body;
    std::vector<std::string> out;
    // Takes everything up to the next quote and undoes no JSON escapes, so the paths must need
    // none. Matches come in the order of the reply, which is what the tests count as rank.
    const std::regex path("\"full_path\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), path); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }

  // Four queries of one track: 5 s from 4 s on as cut, resampled, and at 20 and 10 dB SNR.
  static std::map<std::string, fs::path> excerpts(const Track& t) {
    const fs::path q = tmp_->path() / "queries";
    const std::string stem = t.file.stem().string();
    // Every variant derives from the clean cut, so that one is made first. Stems stay unique in
    // the shared folder because the strangers' numbers start at 16.
    std::map<std::string, fs::path> out{{"clean", q / (stem + "-clean.wav")},
                                        {"22.05 kHz", q / (stem + "-22k.wav")}};
    sh(fmt::format("sox '{}' '{}' trim 4 5", t.file.string(), out["clean"].string()));
    sh(fmt::format("sox '{}' -r 22050 '{}'", out["clean"].string(), out["22.05 kHz"].string()));
    const std::vector<float> clean = read_wav(out["clean"]);
    double power = 0;
    for (const float s : clean) power += double(s) * s;
    // The lower bound of 1 avoids dividing by zero when no samples were read.
    const double rms = std::sqrt(power / std::max<std::size_t>(clean.size(), 1));
    for (const int snr : {20, 10}) {
      // Seeded by level and length, so runs repeat: 220500 samples at 20 dB give 240500. Clips of
      // equal length get the same noise, scaled to their own level.
      std::mt19937 rng(static_cast<std::uint32_t>(snr * 1000 + clean.size()));
      // Decibels are turned into an amplitude ratio: the noise has a tenth of the clip's RMS at 20
      // dB and about 0.316 of it at 10 dB.
      std::normal_distribution<float> noise(0.0f, static_cast<float>(rms / std::pow(10.0, snr / 20.0)));
      std::vector<float> noisy = clean;
      for (float& s : noisy) s += noise(rng);
      const std::string name = fmt::format("{} dB", snr);
      out[name] = q / fmt::format("{}-{}db.wav", stem, snr);
      // The slightly lower scale write_wav uses applies to signal and noise alike, so the ratio
      // holds, apart from clipped peaks.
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

TEST_F(AudioQualityTest, ExcerptsFindTheirTrackFirstCleanAndInNoise) {
  EXPECT_GE(system_sounds_, 20u) << "Debian's system sounds (sound-theme-freedesktop)";
  EXPECT_EQ(audio_store::audio_state().ready_files.load(), tracks_->size() + system_sounds_);
  // Each search is counted twice, under its variant (out of 32) and under kind and variant, such
  // as "speech clean" (out of 16).
  std::map<std::string, std::pair<int, int>> tally;  // variant -> (first, within three)
  std::vector<std::string> misses;
  for (const Track& t : *tracks_) {
    for (const auto& [variant, clip] : excerpts(t)) {
      const auto hits = search(clip);
      // 0 means not among the first three hits.
      std::size_t rank = 0;
      for (std::size_t i = 0; i < hits.size() && i < 3; ++i)
        if (hits[i] == t.file.string()) {
          rank = i + 1;
          break;
        }
      tally[variant].first += rank == 1;
      tally[variant].second += rank >= 1;
      tally[t.kind + " " + variant].first += rank == 1;
      tally[t.kind + " " + variant].second += rank >= 1;
      if (rank != 1)
        misses.push_back(fmt::format("{} {}: rank {}, first {}", t.file.filename().string(), variant,
                                     rank == 0 ? "none" : std::to_string(rank),
                                     hits.empty() ? "nothing" : fs::path(hits.front()).filename().string()));
    }
  }
  for (const auto& [variant, t] : tally)
    std::cout << fmt::format("{:<18} first {:>2}, within three {:>2}\n", variant, t.first, t.second);
  for (const std::string& m : misses) std::cout << "  " << m << "\n";
  // The checks read the totals over both kinds. operator[] makes a zero entry for an unknown name,
  // so a renamed variant fails here.
  EXPECT_GE(tally["clean"].first, 31);
  EXPECT_GE(tally["22.05 kHz"].first, 31);
  EXPECT_GE(tally["20 dB"].first, 31);
  EXPECT_GE(tally["10 dB"].second, 28);
}

TEST_F(AudioQualityTest, ExcerptsOfTracksThatAreNotIndexedFindNothing) {
  for (const Track& t : *strangers_) {
    const auto clips = excerpts(t);
    for (const char* variant : {"clean", "10 dB"}) {
      const auto hits = search(clips.at(variant));
      // The message is evaluated only when the check fails, so front() is never called on an empty
      // list.
      EXPECT_TRUE(hits.empty()) << t.file.filename() << " " << variant << ": first " << hits.front();
    }
  }
}

}  // namespace
}  // namespace vandrelle::com::audio_search
