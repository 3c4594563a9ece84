// The audio search request: its form rules, targets, merge and cut, the per-target deadline and the
// staged copy's lifetime, with the handler called as the server calls it.
#include "core/com/audio_search/audio_search_request.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/audio_search/tests/wave_file.hpp"
#include "core/com/audio_store/state.hpp"
#include "core/com/audio_store/store.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::com::audio_search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests follow a search request through its stages: form fields are parsed, selected drives
// become one target per server, the targets run against a deadline, and their outcomes are merged,
// cut and written as JSON. Those stages are called as plain functions on values built in memory.
// The last two tests send whole multipart posts to the handler, with real WAVE files and a core
// that has one local drive. After each of those answers they count the files in the query cache,
// since the handler must leave no copy behind whether it refuses or succeeds.
TEST(AudioSearchFormTest, OptionTable) {
  const struct {
    AudioFormFields fields;
    // Held within 1 to 100, so 0 gives 1 and 250 gives 100. Text that does not parse, including `
    // 8` with its leading space, gives the default of 50, while `+7` is read as 7. When both
    // spellings are sent, `top_k` wins over `topK`.
    std::uint32_t top_k;
    // Fast mode is on when the field is absent. When it is sent, only the exact values `1` and
    // `true` in these rows turn it on; `TRUE` and `false` turn it off.
    bool fast;
    // Zero means no minimum, and so do text that is not a number and 4294967296, which is one more
    // than 32 bits hold. The values 1 and 2 are refused instead of being raised to 3.
    std::int64_t minimum;  // -1: refused
  } cases[] = {
      {{}, 50, true, 0},
      {{{"top_k", "0"}, {"fast_mode", "1"}, {"min_hit_checkpoint_count", "0"}}, 1, true, 0},
      {{{"top_k", "250"}, {"fast_mode", "true"}, {"min_hit_checkpoint_count", "3"}}, 100, true, 3},
      {{{"top_k", "abc"}, {"fast_mode", "TRUE"}, {"min_hit_checkpoint_count", "abc"}}, 50, false, 0},
      {{{"top_k", "+7"}, {"fast_mode", ""}, {"min_hit_checkpoint_count", "4294967296"}}, 7, false, 0},
      {{{"topK", "9"}, {"fastMode", "false"}, {"minHitCheckpointCount", "2"}}, 9, false, -1},
      {{{"top_k", "8"}, {"topK", "9"}, {"min_hit_checkpoint_count", "1"}}, 8, true, -1},
      {{{"top_k", " 8"}}, 50, true, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(parse_audio_top_k(c.fields), c.top_k) << i;
    EXPECT_EQ(parse_audio_fast_mode(c.fields), c.fast) << i;
    // Unlike the other two parsers, this one can fail, so its result is tested before it is read.
    auto minimum = parse_audio_min_hit_checkpoints(c.fields);
    if (c.minimum < 0) {
      ASSERT_FALSE(minimum) << i;
      EXPECT_EQ(minimum.error().message, kMinimumTooLow);
    } else {
      ASSERT_TRUE(minimum) << i;
      EXPECT_EQ(*minimum, c.minimum) << i;
    }
  }
}

TEST(AudioSearchFormTest, RangesAndDrives) {
  // The result has two layers: the outer one says whether the fields were valid, the inner one
  // whether a range was given at all. No fields is valid and means no range.
  EXPECT_FALSE(parse_audio_query_range({})->has_value());
  EXPECT_EQ(parse_audio_query_range({{"query_start_ms", "5"}}).error().message, kRangeNeedsBoth);
  // Start and end may not be equal: 5000 to 5000 holds no audio.
  EXPECT_EQ(parse_audio_query_range({{"query_start_ms", "5000"}, {"query_end_ms", "5000"}}).error().message,
            kInvalidRange);
  EXPECT_FALSE(parse_audio_query_range({{"query_start_ms", "-1"}, {"query_end_ms", "5000"}}));
  // The two spellings may be mixed within one request, and a leading plus sign is accepted.
  auto range = parse_audio_query_range({{"queryStartMs", "+1000"}, {"query_end_ms", "9000"}});
  ASSERT_TRUE(range && *range);
  EXPECT_EQ((*range)->start_ms, 1000u);
  EXPECT_EQ((*range)->end_ms, 9000u);

  using Drives = std::optional<std::vector<std::uint8_t>>;
  // An absent or blank field means no selection was made, which is not the same as `[]` below, an
  // explicit selection of nothing that the handler refuses.
  EXPECT_EQ(*parse_audio_drive_indices(std::nullopt), Drives{});
  EXPECT_EQ(*parse_audio_drive_indices("  "), Drives{});
  EXPECT_EQ(*parse_audio_drive_indices("[0,2]"), Drives(std::vector<std::uint8_t>{0, 2}));
  // The plain comma form allows spaces around the numbers and keeps order and duplicates.
  EXPECT_EQ(*parse_audio_drive_indices(" 0, 2 ,2"), Drives(std::vector<std::uint8_t>{0, 2, 2}));
  EXPECT_EQ(*parse_audio_drive_indices("[]"), Drives(std::vector<std::uint8_t>{}));
  // Indices are stored in 8 bits, so 256 is an error in both forms and is not wrapped to 0.
  EXPECT_FALSE(parse_audio_drive_indices("256"));
  EXPECT_FALSE(parse_audio_drive_indices("[256]"));
  EXPECT_FALSE(parse_audio_drive_indices("0,,2"));
  EXPECT_FALSE(parse_audio_drive_indices("[0,"));
}

// Local drives keep their slot numbers, here 0 and 3. A peer's drives are renumbered from 0 among
// that peer's own slots, so slots 1 and 4 of peer-a become its drives 0 and 1.
TEST(AudioSearchTargetsTest, LocalAndPerServerNumbering) {
  ntfs_cache::CoreData core;
  core.slots.resize(5);
  core.local_flags = {1, 0, 0, 1, 0};
  core.server_names = {"", "peer-a", "peer-b", "", "peer-a"};
  auto all = build_audio_search_targets(std::nullopt, core, "here");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].is_local);
  EXPECT_EQ(all[0].server_name, "here");
  EXPECT_EQ(all[0].drive_indices, (std::vector<std::uint8_t>{0, 3}));
  // Only the local target's place is fixed, at the front. The peers are looked up by name so that
  // their order stays open.
  for (const auto& t : all) {
    if (t.server_name == "peer-a") {
      EXPECT_EQ(t.drive_indices, (std::vector<std::uint8_t>{0, 1}));
    } else if (t.server_name == "peer-b") {
      EXPECT_EQ(t.drive_indices, (std::vector<std::uint8_t>{0}));
    }
  }
  // Slot 4 is still drive 1 of peer-a although slot 1 was not selected: the numbering counts
  // unselected slots too, or the peer would search the wrong drive.
  auto some = build_audio_search_targets(std::vector<std::uint8_t>{4}, core, "here");
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].server_name, "peer-a");
  EXPECT_EQ(some[0].drive_indices, (std::vector<std::uint8_t>{1}));
  // Index 9 lies beyond the five slots and is dropped, which leaves no target.
  EXPECT_TRUE(build_audio_search_targets(std::vector<std::uint8_t>{9}, core, "here").empty());
}

AudioHit hit_of(std::string server, std::string path, std::uint32_t count) {
  AudioHit h;
  h.server_name = std::move(server);
  h.full_path = std::move(path);
  h.hit_count = count;
  return h;
}

// A file is a server and a path together, so the four hits belong to three files: `/a` and `/b`
// here and `/a` on the peer. A cut to one file keeps both hits of the best, with counts 9 and 3,
// while `total` still gives the number of files before the cut.
TEST(AudioSearchMergeTest, CutCountsFilesNotHits) {
  audio_query::AudioLocalReply local;
  local.hits = {hit_of("here", "/a", 9), hit_of("here", "/b", 5), hit_of("here", "/a", 3)};
  local.tracks = {{"ready", {}, 0, 10, 10}};
  local.warnings = {"w1"};
  audio_query::AudioLocalReply peer;
  peer.hits = {hit_of("peer", "/a", 4)};
  peer.tracks = {{"ready", {}, 1, 10, 10}};
  // An outcome that is a string stands for a target that failed. It becomes a warning and does not
  // stop the others from being merged.
  auto result = merge_audio_outcomes({std::string("peer-x: down"), local, peer}, 1);
  EXPECT_EQ(result.total, 3u);
  ASSERT_EQ(result.data.size(), 2u);  // both hits of the best file
  EXPECT_EQ(result.data[0].full_path, "/a");
  EXPECT_EQ(result.data[1].full_path, "/a");
  EXPECT_EQ(result.data[1].hit_count, 3u);
  ASSERT_EQ(result.tracks.size(), 1u);
  EXPECT_EQ(result.tracks[0].stream_index, 0u);  // the first non-empty track list wins
  // Warnings follow the order of the outcomes, so the failed peer's message comes before the local
  // one.
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"peer-x: down", "w1"}));
}

TEST(AudioSearchMergeTest, ATargetPastItsDeadlineBecomesAWarning) {
  std::vector<AudioTargetSearch> searches;
  searches.push_back({"here", true, [] {
                        // The sleeping searches capture nothing, so they touch no local of this
                        // test if they are still running when it ends.
                        std::this_thread::sleep_for(3s);
                        return AudioTargetOutcome(audio_query::AudioLocalReply{});
                      }});
  searches.push_back({"peer", false, [] {
                        audio_query::AudioLocalReply r;
                        r.hits = {hit_of("peer", "/p", 4)};
                        return AudioTargetOutcome(r);
                      }});
  searches.push_back({"slow-peer", false, [] {
                        std::this_thread::sleep_for(3s);
                        return AudioTargetOutcome(std::string("never seen"));
                      }});
  const auto start = std::chrono::steady_clock::now();
  auto outcomes = collect_audio_target_outcomes(std::move(searches), 200ms);
  // A collector that waited for the sleepers would need at least 3 s, so staying below 2.5 s shows
  // that it gave up on them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // generous: the sleepers take 3 s
  ASSERT_EQ(outcomes.size(), 3u);
  // Outcomes keep the order of the searches, whichever finishes first. The message gives whole
  // seconds, so a deadline of 200 ms reads as 0 s, and the local target is worded differently from
  // a peer.
  EXPECT_EQ(std::get<std::string>(outcomes[0]), "local audio search: timed out after 0 s");
  EXPECT_EQ(std::get<audio_query::AudioLocalReply>(outcomes[1]).hits.size(), 1u);
  EXPECT_EQ(std::get<std::string>(outcomes[2]), "slow-peer: audio search timed out after 0 s");
}

TEST(AudioSearchReplyTest, FloatsAndKeyOrder) {
  // The shortest text that reads back as the same float is wanted; widening 0.1f to double first
  // would print 0.10000000149011612.
  EXPECT_EQ(audio_float_json(0.1f), "0.1");
  EXPECT_EQ(audio_float_json(1.25f), "1.25");
  // JSON has no NaN or infinity, so both are written as null to keep the reply parseable.
  EXPECT_EQ(audio_float_json(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(audio_float_json(-std::numeric_limits<float>::infinity()), "null");
  AudioSearchResult result;
  result.total = 1;
  result.data = {hit_of("s", "/x.mp4", 3)};
  result.data[0].mean_distance = std::numeric_limits<float>::quiet_NaN();
  const std::string json = audio_search_reply_json(result, {});
  EXPECT_EQ(json.find("{\"total\":1,\"data\":[{\"server_name\":\"s\",\"full_path\":\"/x.mp4\""), 0u);
  EXPECT_NE(json.find("\"mean_distance\":null"), std::string::npos);
  // Empty lists are still written as arrays, so a reader of the reply finds every one of these
  // keys.
  EXPECT_NE(json.find("],\"tracks\":[],\"plans\":[],\"warnings\":[]}"), std::string::npos);
}

// A mono 22050 Hz 16-bit WAVE file of a tone.
void write_tone(const fs::path& path, double seconds) {
  testing::write_mono_wave(path, static_cast<std::uint32_t>(seconds * 22050), 22050, [](std::uint32_t i) {
    const double t = i / 22050.0;
    // The pitch rises steadily: a phase of (440 + 200t)t cycles gives a frequency of 440 + 400t
    // Hz, which reaches 3640 Hz after 8 s. That is well below the 11025 Hz limit of this sample
    // rate.
    return static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * (440 + 200 * t) * t));
  });
}

class AudioSearchHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    audio_store::reset_audio_state_for_tests();
    // The three lists run in parallel, one entry per slot; an empty server name goes with the
    // local drive.
    core_->data->slots.resize(1);
    core_->data->local_flags = {1};
    core_->data->server_names = {""};
  }
  void TearDown() override {
    audio_store::reset_audio_state_for_tests();
    fs::current_path(old_);
  }
  struct Answer {
    int status;
    std::string body;
  };
  // `file` is a path on disk whose bytes are sent as the uploaded part, under the fixed name
  // clip.wav. Without it the request carries text fields only, as when a search names its clip
  // through `query_path`.
  Answer post(std::vector<std::pair<std::string, std::string>> fields, std::optional<std::string> file = {}) {
    http::HttpRequest request;
    request.method = http::Method::post;
    request.headers.set("content-type", "multipart/form-data; boundary=B0");
    std::string body;
    if (file) {
      std::ifstream in(*file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      body += "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n\r\n" + bytes +
              "\r\n";
    }
    for (const auto& [name, value] : fields)
      body += "--B0\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    request.body = body + "--B0--\r\n";
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    context.states.put(http::kCoreDataState, core_);
    context.states.put(http::kSettingsState, std::make_shared<const settings::Config>());
    audio_search_handler()(context);
    return {reply.status == 0 ? 200 : reply.status, std::string(reply.body())};
  }
  std::size_t cached_files() const {
    std::size_t n = 0;
    // With an error code the iterator comes out empty when the cache folder does not exist, so a
    // request refused before the folder was made counts as 0 files instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(audio_store::kQueryCacheDir, ec)) n += e.is_regular_file();
    return n;
  }

  base::testing::TempDir dir_{"vandrelle-audio-search-"};
  fs::path old_;
  std::shared_ptr<ntfs_cache::SharedCore> core_ = [] {
    auto core = std::make_shared<ntfs_cache::SharedCore>();
    core->data = std::make_unique<ntfs_cache::CoreData>();
    return core;
  }();
};

TEST_F(AudioSearchHandlerTest, RefusalsLeaveNoStagedCopy) {
  const fs::path clip = dir_.path() / "clip.wav";
  // Eight seconds is above the five-second minimum, so the clip itself is valid and each row fails
  // for its own reason. In the last row the range of 0 to 3000 ms leaves too little of it.
  write_tone(clip, 8);
  fs::create_directories(dir_.path() / "folder");
  // `clip.wav` is refused although it exists in the working folder, so a query path must be
  // absolute. The path with spaces around it is trimmed and accepted, since that row gets as far
  // as the check on drives.
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    bool with_file;
    int status;
    std::string error;
  } cases[] = {
      {{}, false, 400, "Missing query file"},
      {{{"query_path", "  "}}, false, 400, "Missing query file"},
      {{{"query_path", "clip.wav"}}, false, 400, "Invalid query path"},
      {{{"query_path", (dir_.path() / "folder").string()}}, false, 400, "Invalid query path"},
      {{{"query_path", (dir_.path() / "missing.wav").string()}}, false, 400, "Invalid query path"},
      {{{"query_start_ms", "100"}}, true, 400, "Query range requires both start and end"},
      {{{"query_path", " " + clip.string() + " "}, {"drive_indices", "[]"}},
       false,
       400,
       "No search drives are selected"},
      {{{"min_hit_checkpoint_count", "2"}}, true, 400, "Minimum hit checkpoint count must be at least three"},
      {{{"query_start_ms", "0"}, {"query_end_ms", "3000"}},
       true,
       400,
       "Every audio track is shorter than five seconds or outside the selected range"},
  };
  for (const auto& c : cases) {
    const Answer a = post(c.fields, c.with_file ? std::optional(clip.string()) : std::nullopt);
    EXPECT_EQ(a.status, c.status) << c.error;
    EXPECT_EQ(a.body, "{\"error\":\"" + c.error + "\"}");
    EXPECT_EQ(cached_files(), 0u) << c.error;
  }
}

TEST_F(AudioSearchHandlerTest, SearchAnswersWithPlansAndStatesAndRemovesItsCopy) {
  // The handler searches a store that must be open already. It is new and empty here, which is why
  // the reply has no hits.
  ASSERT_TRUE(audio_store::open_audio_store(/*may_reset=*/true));
  const fs::path clip = dir_.path() / "clip.wav";
  write_tone(clip, 8);
  const Answer a = post({{"top_k", "5"}}, clip.string());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.find("{\"total\":0,\"data\":[],\"tracks\":[{\"stream_index\":0,"), 0u) << a.body;
  // The plan shows that the clip was decoded in full: 176,400 samples at 22,050 Hz are 8000 ms.
  EXPECT_NE(
      a.body.find("\"plans\":[{\"stream\":{\"stream_index\":0,\"start_offset_ms\":0,\"duration_ms\":8000}"),
      std::string::npos)
      << a.body;
  EXPECT_EQ(cached_files(), 0u);
}

}  // namespace
}  // namespace vandrelle::com::audio_search
