// The peer audio search messages: exact bytes of the version word, a round trip of every field,
// the request checks in their order, and replies whose numbers fall outside their tables.
#include "core/com/audio_search/audio_peer_messages.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "core/com/audio_search/audio_peer_messages.capnp.h"

namespace vandrelle::com::audio_search {
namespace {

using audio_query::AudioCheckpoint;
using audio_query::AudioTrackPlan;

AudioTrackPlan track(std::uint32_t stream, std::uint64_t length, std::uint32_t count) {
  AudioTrackPlan plan;
  plan.stream = {0, static_cast<std::int64_t>(length), stream};
  plan.effective_end_ms = length;
  plan.checkpoints = audio_query::place_audio_checkpoints(0, length, count);
  return plan;
}

AudioPeerRequest sample_request() {
  AudioPeerRequest r;
  r.top_k = 20;
  r.fast_mode = true;
  r.min_hit_checkpoint_count = 3;
  r.request_tag = "aq_1_query.bin";
  r.upload_id = "aq_2_clip.wav";
  r.drive_indices = {0, 2};
  r.query_range = audio_query::AudioQueryRange{1000, 61'000};
  r.tracks = {track(0, 60'000, 28), track(3, 5000, 10)};
  return r;
}

// The root struct's first data word, after the 8-byte stream header and the root pointer.
std::string first_data_word(const std::string& bytes) { return bytes.substr(16, 8); }

TEST(AudioPeerMessagesTest, VersionWordAndRoundTrips) {
  const auto bytes = encode_audio_peer_request(sample_request());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(first_data_word(*bytes), std::string("\x01\x00\x01\x00\x02\x00\x02\x00", 8));
  // Root pointer: struct at offset 0 with 3 data words and 5 pointers.
  EXPECT_EQ(bytes->substr(8, 8), std::string("\x00\x00\x00\x00\x03\x00\x05\x00", 8));
  auto back = validate_audio_plan(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->top_k, 20u);
  EXPECT_TRUE(back->fast_mode);
  EXPECT_EQ(back->min_hit_checkpoint_count, 3u);
  EXPECT_EQ(back->upload_id, "aq_2_clip.wav");
  EXPECT_EQ(back->drive_indices, (std::vector<std::uint8_t>{0, 2}));
  ASSERT_TRUE(back->query_range);
  EXPECT_EQ(back->query_range->end_ms, 61'000u);
  EXPECT_EQ(back->tracks, sample_request().tracks);

  AudioPeerReply reply;
  reply.request_tag = "tag";
  audio_query::AudioHit hit;
  hit.server_name = "peer-b";
  hit.full_path = "/m/x.MKV";
  hit.name = "x.MKV";
  hit.media_kind = "video";
  hit.size = 99;
  hit.target_start_ms = 60'000;
  hit.time_scale = 1.25f;
  hit.mean_distance = std::numeric_limits<float>::quiet_NaN();
  hit.evidence = {{4, 7, 1, 2, 3, 4, 0.25f}};
  reply.hits = {hit};
  reply.tracks = {{"no_audio", {{"too_few_features", 0, 2}, {"odd", 1, 0}}, 1, 10, 0},
                  {"something else", {}, 2, 0, 0}};
  reply.warnings = {"one", ""};
  const auto encoded = encode_audio_peer_reply(reply);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(first_data_word(*encoded), std::string("\x01\x00\x01\x00\x02\x00\x02\x00", 8));
  auto decoded = decode_audio_peer_reply(*encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->hits.size(), 1u);
  EXPECT_EQ(decoded->hits[0].media_kind, "video");
  EXPECT_EQ(decoded->hits[0].server_name, "peer-b");
  EXPECT_EQ(decoded->hits[0].target_start_ms, 60'000u);
  EXPECT_FLOAT_EQ(decoded->hits[0].time_scale, 1.25f);
  EXPECT_TRUE(std::isnan(decoded->hits[0].mean_distance));
  ASSERT_EQ(decoded->hits[0].evidence.size(), 1u);
  EXPECT_EQ(decoded->hits[0].evidence[0].pair_count, 7);
  EXPECT_EQ(decoded->tracks[0].state, "no_audio");
  EXPECT_EQ(decoded->tracks[0].checkpoints[0].state, "too_few_features");
  EXPECT_EQ(decoded->tracks[0].checkpoints[1].state, "usable");  // unknown texts travel as entry 0
  EXPECT_EQ(decoded->tracks[1].state, "ready");
  EXPECT_EQ(decoded->warnings, reply.warnings);
  EXPECT_EQ(decoded->error_code, "");

  // Another case of "video" travels as audio.
  reply.hits[0].media_kind = "Video";
  EXPECT_EQ(decode_audio_peer_reply(*encode_audio_peer_reply(reply))->hits[0].media_kind, "audio");
}

TEST(AudioPeerMessagesTest, RequestChecksInOrder) {
  const auto refused = [](const AudioPeerRequest& r) {
    auto read = validate_audio_plan(*encode_audio_peer_request(r));
    return read ? std::string("accepted") : read.error();
  };
  const struct {
    const char* label;
    void (*change)(AudioPeerRequest&);
    const char* expect;
  } cases[] = {
      {"valid", [](AudioPeerRequest&) {}, "accepted"},
      {"empty tracks", [](AudioPeerRequest& r) { r.tracks.clear(); }, "accepted"},
      {"range start = end", [](AudioPeerRequest& r) { r.query_range->end_ms = r.query_range->start_ms; },
       "invalidPlan: invalid query range"},
      {"duplicate stream", [](AudioPeerRequest& r) { r.tracks[1].stream.stream_index = 0; },
       "invalidPlan: duplicate stream index"},
      {"9 checkpoints", [](AudioPeerRequest& r) { r.tracks[1] = track(3, 5000, 9); },
       "invalidPlan: invalid checkpoint count"},
      {"65 checkpoints", [](AudioPeerRequest& r) { r.tracks[1] = track(3, 600'000, 65); },
       "invalidPlan: invalid checkpoint count"},
      {"64 checkpoints", [](AudioPeerRequest& r) { r.tracks[1] = track(3, 600'000, 64); }, "accepted"},
      {"id gap", [](AudioPeerRequest& r) { r.tracks[0].checkpoints[2].id = 3; },
       "invalidPlan: invalid checkpoint"},
      {"centre at end",
       [](AudioPeerRequest& r) { r.tracks[0].checkpoints[0].center_ms = r.tracks[0].checkpoints[0].end_ms; },
       "invalidPlan: invalid checkpoint"},
      {"overlap",
       [](AudioPeerRequest& r) {
         r.tracks[0].checkpoints[1].start_ms = r.tracks[0].checkpoints[0].end_ms - 1;
         r.tracks[0].checkpoints[1].center_ms = r.tracks[0].checkpoints[1].start_ms;
       },
       "invalidPlan: invalid checkpoint"},
      {"outside the stretch", [](AudioPeerRequest& r) { r.tracks[0].effective_end_ms = 59'000; },
       "invalidPlan: invalid checkpoint"},
      {"short track", [](AudioPeerRequest& r) { r.tracks[1] = track(3, 4990, 10); },
       "invalidPlan: track shorter than five seconds"},
      {"minimum 2", [](AudioPeerRequest& r) { r.min_hit_checkpoint_count = 2; },
       "invalidPlan: minimum hit count below three"},
      {"minimum 0", [](AudioPeerRequest& r) { r.min_hit_checkpoint_count = 0; }, "accepted"},
      {"bad utf-8 tag", [](AudioPeerRequest& r) { r.request_tag = "\xff"; }, "invalid utf-8 text"},
  };
  for (const auto& c : cases) {
    AudioPeerRequest r = sample_request();
    c.change(r);
    EXPECT_EQ(refused(r), c.expect) << c.label;
  }
}

TEST(AudioPeerMessagesTest, ForeignVersionsAndNumbersAreRefused) {
  // Versions 1, 1, 2, 1, and an empty root data section (all four read as 0).
  capnp::MallocMessageBuilder wrong;
  auto root = wrong.initRoot<::audio_peer::AudioPeerRequest>();
  root.setProtocolVersion(1);
  root.setDescriptorVersion(1);
  root.setIndexSelectionVersion(2);
  root.setQuerySamplingVersion(1);
  const auto flat = capnp::messageToFlatArray(wrong);
  const std::string bytes(reinterpret_cast<const char*>(flat.asBytes().begin()), flat.asBytes().size());
  EXPECT_EQ(validate_audio_plan(bytes).error(), "incompatibleVersion");
  const std::string empty_root("\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  EXPECT_EQ(validate_audio_plan(empty_root).error(), "incompatibleVersion");
  EXPECT_EQ(decode_audio_peer_reply(empty_root).error(), "incompatibleVersion");
  EXPECT_FALSE(validate_audio_plan("not a message"));

  // Track state 5, checkpoint state 4, media kind 2: the whole reply fails.
  const auto reply_with = [](int track_state, int checkpoint_state, int kind) {
    capnp::MallocMessageBuilder m;
    auto r = m.initRoot<::audio_peer::AudioPeerReply>();
    r.setProtocolVersion(1);
    r.setDescriptorVersion(1);
    r.setIndexSelectionVersion(2);
    r.setQuerySamplingVersion(2);
    r.initHits(1)[0].setMediaKind(static_cast<std::uint16_t>(kind));
    auto t = r.initTracks(1)[0];
    t.setState(static_cast<std::uint16_t>(track_state));
    t.initCheckpoints(1)[0].setState(static_cast<std::uint16_t>(checkpoint_state));
    const auto words = capnp::messageToFlatArray(m);
    return std::string(reinterpret_cast<const char*>(words.asBytes().begin()), words.asBytes().size());
  };
  EXPECT_TRUE(decode_audio_peer_reply(reply_with(4, 3, 1)));
  EXPECT_FALSE(decode_audio_peer_reply(reply_with(5, 0, 0)));
  EXPECT_FALSE(decode_audio_peer_reply(reply_with(0, 4, 0)));
  EXPECT_FALSE(decode_audio_peer_reply(reply_with(0, 0, 2)));
}

}  // namespace
}  // namespace vandrelle::com::audio_search
