/*
 * Checks how audio is probed and decoded through ffmpeg. The AudioProbeText tests work on fixed
 * strings alone, while the AudioDecodeRun tests start real processes: ffmpeg on small generated
 * files, or a shell script put in its place with set_ffmpeg_location_for_tests. That location is
 * shared by the whole process, so a test that swaps it puts the old value back before it ASSERTs
 * on the outcome. Decodes send their rows through a RowChannel, which a second thread drains while
 * the task runs.
 */
#include "core/com/audio_features/decode.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::audio_features {
namespace {

using namespace std::chrono_literals;

// Results are whole milliseconds: 3 min 25.12 s is 205 × 1000 + 120, and .0405 s, or 40.5 ms,
// comes out as 41. Exactly three non-empty parts are needed, with minutes and seconds below 60. An
// hour count whose milliseconds do not fit 64 bits gives nullopt instead of wrapping.
TEST(AudioProbeText, DurationTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  for (const Case c :
       {Case{"00:03:25.12", 205'120}, Case{"01:02:03.0405", 3'723'041}, Case{" 00:00:10.00 ", 10'000},
        Case{"+1:00:00", 3'600'000}, Case{"N/A", std::nullopt}, Case{"00:60:00", std::nullopt},
        Case{"00:00:60", std::nullopt}, Case{"1:2:3:4", std::nullopt}, Case{"::1", std::nullopt},
        Case{"00:01", std::nullopt}, Case{"99999999999999999:00:00", std::nullopt}}) {
    EXPECT_EQ(parse_ffmpeg_duration(c.text), c.ms) << c.text;
  }
}

TEST(AudioProbeText, StreamTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<AudioStream> streams;
    std::string error;
  };
  // The stream index is the one ffmpeg prints, counted over streams of all kinds, so audio behind
  // a video stream is 1. When the container's duration is N/A, the DURATION tag under the audio
  // stream counts (00:01:02.5 gives 62'500). A file without audio is a success with no streams;
  // audio of unknown length is an error.
  const std::vector<Case> cases = {
      {"mp4 with video first",
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n  Duration: 00:00:30.05, start: 0.000000, bitrate: "
       "1 kb/s\n"
       "  Stream #0:0[0x1](und): Video: h264, yuv420p, 320x240\n"
       "  Stream #0:1[0x2](und): Audio: aac (LC), 44100 Hz, stereo, fltp\n"
       "At least one output file must be specified\n",
       {{0, 30'050, 1}},
       ""},
      {"video only",
       "Input #0, mov, from 'v.mp4':\n  Duration: 00:00:05.00, start: 0.000000\n  Stream #0:0: Video: h264\n",
       {},
       ""},
      {"duration N/A, stream DURATION tag",
       "Input #0, matroska,webm, from 'a.mkv':\n  Duration: N/A, start: 0.000000, bitrate: N/A\n"
       "  Stream #0:0: Audio: opus, 48000 Hz, stereo\n    Metadata:\n      DURATION        : "
       "00:01:02.500000000\n",
       {{0, 62'500, 0}},
       ""},
      {"container start 1.5",
       "Input #0, mp3, from 'a.mp3':\n  Duration: 00:00:10.00, start: 1.500000, bitrate: 128 kb/s\n"
       "  Stream #0:0: Audio: mp3, 44100 Hz\n",
       {{1500, 10'000, 0}},
       ""},
      {"no duration anywhere",
       "Input #0, wav, from 'a.wav':\n  Duration: N/A\n  Stream #0:1: Audio: pcm_s16le\n",
       {},
       "ffmpeg could not determine audio stream 1 duration"},
      {"metadata of a video stream is ignored until the audio line",
       "Input #0, matroska, from 'a.mkv':\n  Duration: N/A, start: 0.000000\n  Stream #0:1: Video: vp9\n"
       "    Metadata:\n      DURATION        : 00:00:09.000000000\n  Stream #0:2: Audio: vorbis\n"
       "    Metadata:\n      DURATION        : 00:00:04.000000000\n",
       {{0, 4'000, 2}},
       ""},
      {"lines before the input section are ignored",
       "Stream #0:0: Audio: mp3\n  Duration: 00:00:01.00\n",
       {},
       "ffmpeg could not read the input media"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_probe_output(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().text();
      EXPECT_EQ(*parsed, c.streams) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().text(), c.error) << c.name;
    }
  }
}

TEST(AudioProbeText, CommandLinesAndStderrText) {
  // 12'345 to 13'345 ms becomes a start of 12.345 s and a length of 1.000 s. The order matters:
  // ffmpeg applies what stands before -i to the input, so -ss seeks there, and -seek_timestamp 1
  // makes it a timestamp, not an offset from the file's start. What follows -i shapes the output.
  const auto window = window_decode_args("/m/a.mp3", 2, 12'345, 13'345);
  const std::vector<std::string> expected = {"-hide_banner",
                                             "-nostdin",
                                             "-loglevel",
                                             "error",
                                             "-seek_timestamp",
                                             "1",
                                             "-ss",
                                             "12.345",
                                             "-i",
                                             "/m/a.mp3",
                                             "-map",
                                             "0:2",
                                             "-vn",
                                             "-ac",
                                             "1",
                                             "-ar",
                                             "22050",
                                             "-t",
                                             "1.000",
                                             "-f",
                                             "f32le",
                                             "pipe:1"};
  EXPECT_EQ(window, expected);
  // The byte 0xff cannot occur in UTF-8, so U+FFFD replaces it, in UTF-8 the bytes EF BF BD. The
  // flag alone adds the note, as this text is far below 64 KiB.
  EXPECT_EQ(ffmpeg_stderr_text({"bad \xff input", true}),
            "bad \xEF\xBF\xBD input\n[FFmpeg stderr truncated after 64 KiB]");
  EXPECT_EQ(ffmpeg_stderr_text({"fine", false}), "fine");
}

// Runs a shell command for a fixture; the tools come from the Debian packages the tree lists.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class AudioDecodeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests below can count on ffmpeg.
    if (!ffmpeg_location()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  base::testing::TempDir dir_{"vandrelle-audio-decode-"};
  // With -n sox reads no file and makes the sound from the effects in sox_args, which must follow
  // the output path. Mono at 22050 Hz is what the decoder asks of ffmpeg, so sample counts carry
  // over.
  std::string fixture(const std::string& name, const std::string& sox_args) {
    const std::string path = (dir_ / name).string();
    sh(fmt::format("sox -n -r 22050 -c 1 '{}' {} 2>/dev/null", path, sox_args));
    return path;
  }
};

// Collects every row list a decode sends, until the channel closes.
struct Collected {
  std::vector<std::size_t> list_sizes;
  std::vector<AudioDescriptorRow> rows;
};
// Empty lists are counted too, so list_sizes tells how often the task sent. An item that held
// something other than a row list would make std::get throw.
Collected drain(RowChannel& channel) {
  Collected out;
  RowItem item;
  while (channel.recv(item, std::chrono::milliseconds(-1)) == RowChannel::Recv::item) {
    auto& rows = std::get<std::vector<AudioDescriptorRow>>(item);
    out.list_sizes.push_back(rows.size());
    out.rows.insert(out.rows.end(), rows.begin(), rows.end());
  }
  return out;
}

TEST_F(AudioDecodeRun, ProbeAndDecodeATwentySecondFile) {
  const std::string path = fixture("chirp.wav", "synth 20 sine 200-4000 synth 20 sine amod 3 vol 0.8");
  auto streams = probe_audio_streams(path);
  ASSERT_TRUE(streams) << streams.error().text();
  ASSERT_EQ(streams->size(), 1u);
  EXPECT_EQ((*streams)[0].duration_ms, 20'000);
  auto channel = std::make_shared<RowChannel>(8);
  Collected collected;
  std::thread consumer([&] { collected = drain(*channel); });
  DecodeRequest request{*streams, path, 3, 77, 9, channel, nullptr};
  auto total = decode_audio_task(request);
  // The join comes before the ASSERTs, which return from the test: destroying a thread that is
  // still joinable calls std::terminate. It also has to come before collected is read here, as the
  // other thread writes it.
  consumer.join();
  ASSERT_TRUE(total) << total.error().text();
  // Windows at 0, 8 and 16 s, then the task's final list.
  EXPECT_EQ(collected.list_sizes.size(), 4u);
  EXPECT_EQ(*total, collected.rows.size());
  ASSERT_FALSE(collected.rows.empty());
  std::set<std::uint64_t> ids;
  std::map<std::uint64_t, int> per_bucket;
  for (const auto& row : collected.rows) {
    EXPECT_EQ(row.drive_index, 3);
    EXPECT_EQ(row.object_key, 77u);
    EXPECT_EQ(row.generation, 9u);
    EXPECT_LT(row.time_ms, 20'000u);
    EXPECT_TRUE(ids.insert(row.keypoint_id).second) << "keypoint ids repeat";
    // Half-second buckets: 7'999 ms falls in bucket 15 and 8'000 ms in 16, so the window starts at
    // 8 and 16 s lie on bucket borders.
    ++per_bucket[row.time_ms / 500];
  }
  for (const auto& [bucket, count] : per_bucket) EXPECT_LE(count, 4) << "bucket " << bucket;
  // Keypoints reach past the first window's seam.
  EXPECT_GT(collected.rows.back().time_ms, 16'000u);
}

TEST_F(AudioDecodeRun, ShortBadAndVideoOnlyFiles) {
  // 100 samples: one empty list for the only window, and the task's final one.
  const std::string tiny = fixture("tiny.wav", "synth 100s sine 440");
  auto channel = std::make_shared<RowChannel>(8);
  Collected collected;
  std::thread consumer([&] { collected = drain(*channel); });
  auto total = decode_audio_task({{AudioStream{0, 5, 0}}, tiny, 0, 1, 1, channel, nullptr});
  consumer.join();
  ASSERT_TRUE(total) << total.error().text();
  EXPECT_EQ(collected.list_sizes, (std::vector<std::size_t>{0, 0}));

  // A file ffmpeg cannot read: the failure carries ffmpeg's own text.
  const std::string junk = (dir_ / "junk.mp3").string();
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before ffmpeg opens it.
  std::ofstream(junk) << "not audio";
  auto bad_channel = std::make_shared<RowChannel>(8);
  std::thread bad_consumer([&] { drain(*bad_channel); });
  auto bad = decode_audio_task({{AudioStream{0, 5, 0}}, junk, 0, 1, 1, bad_channel, nullptr});
  bad_consumer.join();
  ASSERT_FALSE(bad);
  // Only the prefix is compared, as the rest is ffmpeg's own wording.
  EXPECT_TRUE(bad.error().message.starts_with("ffmpeg failed: ")) << bad.error().text();

  const std::string video = (dir_ / "video.mp4").string();
  sh(fmt::format("ffmpeg -loglevel error -f lavfi -i color=c=blue:s=64x64:d=1 -c:v mpeg4 '{}'", video));
  auto streams = probe_audio_streams(video);
  ASSERT_TRUE(streams) << streams.error().text();
  EXPECT_TRUE(streams->empty());
}

// The probe that also decodes the head finds what the plain probe finds, on every kind of file;
// its head is the first audio stream (not the first stream), whole when the stream ends inside the
// asked length, and absent when there is nothing to decode.
TEST_F(AudioDecodeRun, TheProbeWithItsHeadFindsWhatTheProbeFinds) {
  const std::string tone = fixture("tone.wav", "synth 12 sine 440");
  const std::string movie = (dir_ / "movie.mp4").string();
  sh(
      fmt::format("ffmpeg -loglevel error -f lavfi -i color=c=blue:s=64x64:d=6 -f lavfi -i sine=f=330:d=6 "
                  "-map 0:v -map 1:a -c:v mpeg4 -c:a aac '{}'",
                  movie));
  const std::string video = (dir_ / "video.mp4").string();
  sh(fmt::format("ffmpeg -loglevel error -f lavfi -i color=c=blue:s=64x64:d=1 -c:v mpeg4 '{}'", video));
  const std::string junk = (dir_ / "junk.mp3").string();
  std::ofstream(junk) << "not audio";
  struct Case {
    std::string path;
    std::int64_t head_ms;
    std::optional<std::uint32_t> head_stream;  // none: no head
    bool whole;
    double seconds;  // of the head
  };
  // The tone lasts 12 s: asking for 30 s gets all of it, so whole is true, while asking for 5 s
  // gets a cut head. In the movie the picture is stream 0, so the head must come from stream 1.
  const Case cases[] = {
      {tone, 30'000, 0, true, 12.0},          {tone, 5'000, 0, false, 5.0},
      {movie, 30'000, 1, true, 6.0},          {video, 30'000, std::nullopt, false, 0},
      {junk, 30'000, std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.head_ms));
    const auto plain = probe_audio_streams(c.path);
    const auto with_head = probe_audio_streams_with_head(c.path, c.head_ms);
    ASSERT_EQ(plain.has_value(), with_head.has_value());
    if (!plain) {
      EXPECT_EQ(with_head.error().text(), plain.error().text());
      continue;
    }
    EXPECT_EQ(with_head->streams, *plain);
    ASSERT_EQ(with_head->head.has_value(), c.head_stream.has_value());
    if (!c.head_stream) continue;
    EXPECT_EQ(with_head->head->stream_index, *c.head_stream);
    EXPECT_EQ(with_head->head->whole, c.whole);
    // 1100 samples are about 50 ms. AAC codes sound in blocks, so the movie's track need not
    // decode to exactly 6 × 22050 = 132'300 samples.
    EXPECT_NEAR(static_cast<double>(with_head->head->samples.size()), c.seconds * kSampleRate, 1100.0);
  }
}

TEST_F(AudioDecodeRun, WindowDecodeReturnsTheAskedLength) {
  const std::string path = fixture("tone.wav", "synth 6 sine 440");
  // The last two arguments are a start and an end, not a start and a length: 2000 to 3000 ms is
  // one second, or 22050 samples.
  auto samples = decode_audio_checkpoint(path, AudioStream{0, 6000, 0}, 2000, 3000);
  ASSERT_TRUE(samples) << samples.error().text();
  EXPECT_NEAR(static_cast<double>(samples->size()), 22050.0, 64.0);
}

// Finds direct children by the parent id, the fourth field of /proc/PID/stat. A child that has
// ended but was not waited for still has its entry, so a count of zero means it was reaped, not
// merely killed.
std::size_t count_children() {
  std::size_t count = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(fmt::format("/proc/{}/stat", e->d_name));
    std::string pid, comm;
    int ppid = 0;
    char state;
    if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid()) ++count;
  }
  ::closedir(proc);
  return count;
}

TEST_F(AudioDecodeRun, CancelStopsASilentDecodeAndLeavesNoChild) {
  // A stand-in that writes nothing and never ends, like an ffmpeg stuck on a slow source.
  const std::string stub = (dir_ / "silent-ffmpeg").string();
  // exec puts sleep in the shell's place under the same process id. Otherwise sleep could run as
  // the shell's own child, outlive a kill of the shell and go unseen by count_children.
  std::ofstream(stub) << "#!/bin/sh\nexec sleep 600\n";
  sh(fmt::format("chmod 755 '{}'", stub));
  const auto real = ffmpeg_location();
  set_ffmpeg_location_for_tests(stub);
  std::atomic<bool> cancel{false};
  auto channel = std::make_shared<RowChannel>(8);
  std::thread consumer([&] { drain(*channel); });
  AudioResult<std::uint64_t> result;
  std::thread decoder([&] {
    result = decode_audio_task({{AudioStream{0, 600'000, 0}}, "/x.mp3", 0, 1, 1, channel, &cancel});
  });
  std::this_thread::sleep_for(300ms);
  // Shows that the program had started; without it the zero at the end would prove nothing.
  EXPECT_EQ(count_children(), 1u);
  const auto asked = std::chrono::steady_clock::now();
  cancel = true;
  decoder.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);  // generous: about 250 ms
  consumer.join();
  set_ffmpeg_location_for_tests(real);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "audio indexing cancelled");
  EXPECT_EQ(count_children(), 0u);
}

TEST_F(AudioDecodeRun, MissingProgramIsReported) {
  const auto real = ffmpeg_location();
  set_ffmpeg_location_for_tests(std::nullopt);
  EXPECT_EQ(audio_ffmpeg_missing(), "ffmpeg");
  set_ffmpeg_location_for_tests(std::string((dir_ / "no-such-ffmpeg").string()));
  auto probe = probe_audio_streams("/x.mp3");
  set_ffmpeg_location_for_tests(real);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message, "ffmpeg is required for audio search");
}

// As root, ffmpeg runs as the user behind sudo: a file only root may read is not decoded for them.
TEST_F(AudioDecodeRun, AsRootFfmpegRunsAsTheRealUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Both files belong to root. The modes below let another user enter the directory and read the
  // first file, while 0600 shuts that user out of the second.
  const std::string open_file = fixture("open.wav", "synth 1 sine 440");
  const std::string closed_file = fixture("closed.wav", "synth 1 sine 440");
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(open_file.c_str(), 0644);
  ::chmod(closed_file.c_str(), 0600);
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65534", 1);
  // SUDO_UID and SUDO_GID must be set while the probes run, and they are removed before the
  // ASSERTs so that a failure cannot leave them set for later tests.
  auto readable = probe_audio_streams(open_file);
  auto refused = probe_audio_streams(closed_file);
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  ASSERT_TRUE(readable) << readable.error().text();
  EXPECT_EQ(readable->size(), 1u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ffmpeg could not read the input media");
}

// The probe keeps at most 64 KiB of ffmpeg's text: a stand-in that prints 100 KiB of noise before
// its input description is read as a file ffmpeg could not describe, not held whole in memory.
TEST_F(AudioDecodeRun, ProbeTextIsCappedAt64KiB) {
  const std::string stub = (dir_ / "chatty-ffmpeg").string();
  // The noise is 102'400 bytes against a cap of 65'536, so the description after it is cut off.
  // The newline in between puts the description on a line of its own: were the text kept whole, it
  // would parse and the test would fail.
  std::ofstream(stub) << "#!/bin/sh\nhead -c " << 100 * 1024 << " /dev/zero | tr '\\0' 'x' >&2\nprintf '\\n"
                      << "Input #0, mp3, from x:\\n  Duration: 00:00:05.00, start: 0.000000\\n  Stream #0:0: "
                         "Audio: mp3\\n' >&2\nexit 1\n";
  sh(fmt::format("chmod 755 '{}'", stub));
  const std::string short_stub = (dir_ / "plain-ffmpeg").string();
  // The control: the same description without noise does parse, so the other script fails because
  // of its length. Both exit with 1, as ffmpeg does when it is given no output file, so the probe
  // has to go by the text and not by the status.
  std::ofstream(short_stub)
      << "#!/bin/sh\nprintf 'Input #0, mp3, from x:\\n  Duration: 00:00:05.00, start: 0.000000\\n"
         "  Stream #0:0: Audio: mp3\\n' >&2\nexit 1\n";
  sh(fmt::format("chmod 755 '{}'", short_stub));
  const auto real = ffmpeg_location();
  set_ffmpeg_location_for_tests(short_stub);
  auto plain = probe_audio_streams("/x.mp3");
  set_ffmpeg_location_for_tests(stub);
  auto chatty = probe_audio_streams("/x.mp3");
  set_ffmpeg_location_for_tests(real);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, (std::vector<AudioStream>{{0, 5000, 0}}));
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error().text(), "ffmpeg could not read the input media");
}

}  // namespace
}  // namespace vandrelle::com::audio_features
