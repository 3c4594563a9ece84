// The peer audio search messages: the position of every field read from the bytes (as a peer of
// another build would read them), golden bytes of a whole request and a whole reply, a round trip
// of every field, the request checks in their order, and replies whose numbers fall outside their
// tables.
#include "core/com/audio_search/audio_peer_messages.hpp"

#include <cmath>
#include <limits>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "base/testing/message_bytes.hpp"
#include "core/com/audio_search/audio_peer_messages.capnp.h"

namespace vandrelle::com::audio_search {
namespace {

using audio_query::AudioCheckpoint;
using audio_query::AudioTrackPlan;
using base::testing::at;
using base::testing::hex;

// Builds a plan whose checkpoints come from the same placement code the search uses, so a test
// starts from a plan the checks accept and then breaks one thing in it. Lengths and counts outside
// the limits can be passed too, which is how the table of request checks gets its plans with 9 or
// 65 checkpoints or 4990 ms.
AudioTrackPlan track(std::uint32_t stream, std::uint64_t length, std::uint32_t count) {
  AudioTrackPlan plan;
  plan.stream = {0, static_cast<std::int64_t>(length), stream};
  plan.effective_end_ms = length;
  // The checkpoints cover the stretch from 0 to the length. For track(5, 5000, 10) they are 500 ms
  // wide and touch: id 0 runs from 0 to 500 with its centre at 250, id 1 from 500 to 1000 with its
  // centre at 750, and id 9 from 4500 to 5000 with its centre at 4750.
  plan.checkpoints = audio_query::place_audio_checkpoints(0, length, count);
  return plan;
}

// The valid baseline that the round trip and the table of checks start from. Several values sit
// right on a limit: a minimum of 3 hits, and a second track of 5000 ms with ten checkpoints. The
// table shows that 2 hits, 4990 ms and nine checkpoints are refused, so lowering any of these here
// would turn the "valid" case into a failure.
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

// A request with one track of ten checkpoints and a query range, as peers exchange it.
const std::string kRequestGolden =
    "000000003f00000000000000030005000100010002000200040302010100000007000000000000001100000012000000"
    "110000002a000000110000001a00000010000000030000001900000037000000740000000000000061715f3900000000"
    "04000200000000000100000000000000e80300000000000048ee00000000000004000000050001000500000000000000"
    "ecffffffffffffffec130000000000000000000000000000881300000000000001000000470100002800000004000000"
    "00000000000000000000000000000000f401000000000000fa000000000000000100000000000000f401000000000000"
    "e803000000000000ee020000000000000200000000000000e803000000000000dc05000000000000e204000000000000"
    "0300000000000000dc05000000000000d007000000000000d6060000000000000400000000000000d007000000000000"
    "c409000000000000ca080000000000000500000000000000c409000000000000b80b000000000000be0a000000000000"
    "0600000000000000b80b000000000000ac0d000000000000b20c0000000000000700000000000000ac0d000000000000"
    "a00f000000000000a60e0000000000000800000000000000a00f00000000000094110000000000009a10000000000000"
    "0900000000000000941100000000000088130000000000008e12000000000000";

// A reply with one video hit (one evidence record), one track state and one warning.
const std::string kReplyGolden =
    "00000000310000000000000001000600010001000200020015000000120000001500000097000000890000001f000000"
    "9d0000000e000000a10000000a000000a10000000a0000007100000000000000040000000d0005000504030201000000"
    "0100000002000000030000000e0000006400000000000000742700000000000060ea0000000000007011010000000000"
    "0d0000000b0000000000803e0000403f000048410000a03f000000c00000000054ec0000000000007c0f010000000000"
    "1100000012000000110000004a0000001500000032000000000000000000000011000000370000006200000000000000"
    "2f6d2f782e6d6b760000000000000000782e6d6b76000000040000000600000004000000070000006500000000000000"
    "ca000000000000002f0100000000000094010000000000000000003e0000000004000000020001000200000004000000"
    "0e0000000d000000010000000f0000000400000001000000060000000900020001000000120000007700000000000000"
    "00000000000000000000000000000000";

// The root struct's first data word, after the 8-byte stream header and the root pointer.
std::string first_data_word(const std::string& bytes) { return bytes.substr(16, 8); }

// Where the struct or list pointer at byte `offset` points: its offset in words counts from the
// word after the pointer.
std::size_t pointee(const std::string& bytes, std::size_t offset) {
  const auto pointer = at<std::uint64_t>(bytes, offset);
  // The low 32 bits hold a two-bit kind and a signed 30-bit offset in words, so the value is cut
  // to a signed 32-bit integer before the shift drops the kind and keeps the sign. In the golden
  // request the first text pointer is at byte 40 with low half 0x11: 0x11 >> 2 is 4 words, and 40
  // + 8 + 32 gives byte 80.
  return offset + 8 + static_cast<std::size_t>(static_cast<std::int32_t>(pointer) >> 2) * 8;
}

// The (data words, pointer count) of a struct pointer, or of the tag word of a composite list.
std::pair<std::uint16_t, std::uint16_t> sizes(const std::string& bytes, std::size_t offset) {
  const auto word = at<std::uint64_t>(bytes, offset);
  // Bits 32-47 count data words and bits 48-63 count pointers; the narrowing cast of the first
  // value cuts the pointer count off. A list's tag word has the same upper half, with the element
  // count where a pointer has its offset, so this works for both.
  return {static_cast<std::uint16_t>(word >> 32), static_cast<std::uint16_t>(word >> 48)};
}

// Takes the position of the pointer, not of the characters. A null pointer and a pointer to an
// empty text both give an empty string, so a check against "" does not tell them apart; the golden
// bytes do.
std::string text_at(const std::string& bytes, std::size_t pointer) {
  const auto word = at<std::uint64_t>(bytes, pointer);
  if (word == 0) return {};
  EXPECT_EQ(word & 3, 1u) << "a list pointer";
  EXPECT_EQ((word >> 32) & 7, 2u) << "of bytes";
  // The upper 29 bits count bytes including the NUL. For the tag "t" the pointer's upper half is
  // 0x12: the low three bits are 2 (bytes), 0x12 >> 3 is 2 bytes, so the length is 1.
  const std::size_t length = (word >> 35) - 1;  // without the closing NUL
  return bytes.substr(pointee(bytes, pointer), length);
}

// One segment, the root struct right after its pointer; the data section starts at byte 16.
constexpr std::size_t kRootData = 16;

// Reads the fields at fixed offsets without the generated reader, so a schema change that moves a
// field fails here even when encoder and decoder still agree with each other. The golden
// comparison at the end also covers padding and the order in which objects are laid out. A change
// that breaks this test breaks the exchange with peers that use the present layout.
TEST(AudioPeerMessagesTest, RequestLayoutAndGoldenBytes) {
  AudioPeerRequest r;
  // Four different bytes, so a wrong byte order or a neighbouring field read in its place cannot
  // give the same number.
  r.top_k = 0x01020304;
  r.fast_mode = true;
  r.min_hit_checkpoint_count = 7;
  r.request_tag = "t";
  r.upload_id = "aq_9";
  // Deliberately unsorted: the bytes must come out as 4, 0, 2, which shows that the encoder keeps
  // the caller's order.
  r.drive_indices = {4, 0, 2};
  r.query_range = audio_query::AudioQueryRange{1000, 61'000};
  AudioTrackPlan t = track(5, 5000, 10);
  // The stream's own offset and duration are moved away from the values track() gave, so that
  // duration (5100) and effective end (5000) differ and a mix-up of the two shows. The negative
  // offset checks that the sign survives.
  t.stream.start_offset_ms = -20;
  t.stream.duration_ms = 5100;
  r.tracks = {t};
  const auto bytes = encode_audio_peer_request(r);
  ASSERT_TRUE(bytes);
  const std::string& b = *bytes;
  // The stream header starts with the number of segments less one, so 0 means a single segment.
  // The fixed offsets below depend on that, since pointee() does not follow pointers into other
  // segments.
  EXPECT_EQ(at<std::uint32_t>(b, 0), 0u) << "one segment";
  EXPECT_EQ(sizes(b, 8), (std::pair<std::uint16_t, std::uint16_t>{3, 5}));
  EXPECT_EQ(pointee(b, 8), kRootData);
  // Four 16-bit little-endian versions: protocol 1, descriptor 1, index selection 2 and query
  // sampling 2. The explicit length is needed because the literal contains NUL bytes and would
  // otherwise end after the first one.
  EXPECT_EQ(b.substr(kRootData, 8), std::string("\x01\x00\x01\x00\x02\x00\x02\x00", 8));
  EXPECT_EQ(at<std::uint32_t>(b, kRootData + 8), 0x01020304u);
  // Reading the whole 32 bits compares the flag and the unused bits around it at once: any stray
  // bit would make the value differ from 1.
  EXPECT_EQ(at<std::uint32_t>(b, kRootData + 12), 1u) << "fast_mode in bit 0 of byte 12, 13-15 zero";
  EXPECT_EQ(at<std::uint64_t>(b, kRootData + 16), 7u) << "the minimum in 16-19, 20-23 zero";
  // The pointers follow the three data words, 24 bytes, so the first is at byte 40 and each next
  // one 8 bytes later.
  const std::size_t ptr = kRootData + 24;
  EXPECT_EQ(text_at(b, ptr), "t");
  EXPECT_EQ(text_at(b, ptr + 8), "aq_9");
  const auto drives = at<std::uint64_t>(b, ptr + 16);
  EXPECT_EQ((drives >> 32) & 7, 2u) << "a list of bytes";
  // Unlike a text, a list of bytes has no closing NUL, so the count is exactly the three drives.
  EXPECT_EQ(drives >> 35, 3u);
  EXPECT_EQ(b.substr(pointee(b, ptr + 16), 3), std::string("\x04\x00\x02", 3));
  EXPECT_EQ(sizes(b, ptr + 24), (std::pair<std::uint16_t, std::uint16_t>{3, 0}));
  const std::size_t range = pointee(b, ptr + 24);
  EXPECT_EQ(at<std::uint64_t>(b, range), 1u) << "has_range";
  EXPECT_EQ(at<std::uint64_t>(b, range + 8), 1000u);
  EXPECT_EQ(at<std::uint64_t>(b, range + 16), 61'000u);
  // A list of structs begins with a tag word that gives the size of its elements. This offset is
  // that of the tag, and the first track starts 8 bytes after it.
  const std::size_t tracks = pointee(b, ptr + 32);
  EXPECT_EQ(sizes(b, tracks), (std::pair<std::uint16_t, std::uint16_t>{5, 1}));
  const std::size_t plan = tracks + 8;
  EXPECT_EQ(at<std::uint64_t>(b, plan), 5u) << "stream_index in 0-3, 4-7 zero";
  EXPECT_EQ(at<std::int64_t>(b, plan + 8), -20);
  EXPECT_EQ(at<std::uint64_t>(b, plan + 16), 5100u);
  EXPECT_EQ(at<std::uint64_t>(b, plan + 24), 0u);
  EXPECT_EQ(at<std::uint64_t>(b, plan + 32), 5000u);
  // Five data words take 40 bytes, so the track's one pointer is at plan + 40.
  const std::size_t checkpoints = pointee(b, plan + 40);
  EXPECT_EQ(sizes(b, checkpoints), (std::pair<std::uint16_t, std::uint16_t>{4, 0}));
  // The shift binds tighter than the mask: bits 2-31 of the tag word are the element count.
  EXPECT_EQ(at<std::uint64_t>(b, checkpoints) >> 2 & 0x3fffffff, 10u) << "ten elements";
  // Skips the tag and nine checkpoints of four words (32 bytes) each. Checking the last element
  // rather than the first also proves the distance between elements.
  const std::size_t last = checkpoints + 8 + 9 * 32;
  EXPECT_EQ(at<std::uint64_t>(b, last), 9u);
  EXPECT_EQ(at<std::uint64_t>(b, last + 8), t.checkpoints[9].start_ms);
  EXPECT_EQ(at<std::uint64_t>(b, last + 16), t.checkpoints[9].end_ms);
  EXPECT_EQ(at<std::uint64_t>(b, last + 24), t.checkpoints[9].center_ms);
  EXPECT_EQ(hex(b), kRequestGolden);
  // The same bytes must also pass the checks. The query range ends at 61,000 ms while the track
  // ends at 5000, so this also shows that the range is not held against the track's length.
  auto back = validate_audio_plan(b);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->tracks, r.tracks);
}

// The counterpart for replies: every number is read at its offset, then the whole message is
// compared. Neighbouring fields get different values so that swapped fields cannot pass unnoticed.
TEST(AudioPeerMessagesTest, ReplyLayoutAndGoldenBytes) {
  AudioPeerReply reply;
  reply.request_tag = "q";
  audio_query::AudioHit hit;
  hit.server_name = "b";
  hit.full_path = "/m/x.mkv";
  hit.name = "x.mkv";
  // Needs more than 32 bits, so a size cut to a narrower type would lose its top byte.
  hit.size = 0x0102030405;
  hit.media_kind = "video";
  hit.query_stream_index = 2;
  hit.target_stream_index = 3;
  hit.planned_count = 14;
  hit.query_start_ms = 100;
  hit.query_end_ms = 10'100;
  hit.target_start_ms = 60'000;
  hit.target_end_ms = 70'000;
  hit.usable_count = 13;
  hit.hit_count = 11;
  // This and the other float values are exact binary fractions, which makes the plain equality
  // checks and the golden bytes below exact.
  hit.mean_distance = 0.25f;
  hit.query_coverage = 0.75f;
  hit.median_time_error_ms = 12.5f;
  hit.time_scale = 1.25f;
  hit.frequency_shift_bins = -2.0f;
  hit.evidence_start_ms = 60'500;
  hit.evidence_end_ms = 69'500;
  hit.evidence = {{4, 7, 101, 202, 303, 404, 0.125f}};
  reply.hits = {hit};
  reply.tracks = {{"insufficient_evidence", {{"too_few_features", 6, 9}}, 2, 14, 13}};
  reply.warnings = {"w"};
  reply.error_message = "";
  const auto bytes = encode_audio_peer_reply(reply);
  ASSERT_TRUE(bytes);
  const std::string& b = *bytes;
  EXPECT_EQ(sizes(b, 8), (std::pair<std::uint16_t, std::uint16_t>{1, 6}));
  EXPECT_EQ(b.substr(kRootData, 8), std::string("\x01\x00\x01\x00\x02\x00\x02\x00", 8));
  // A reply has one data word, so its pointers start at byte 24, not at 40 as in a request.
  const std::size_t ptr = kRootData + 8;
  EXPECT_EQ(text_at(b, ptr), "q");
  const std::size_t hits = pointee(b, ptr + 8);
  EXPECT_EQ(sizes(b, hits), (std::pair<std::uint16_t, std::uint16_t>{13, 5}));
  const std::size_t h = hits + 8;
  EXPECT_EQ(at<std::uint64_t>(b, h), 0x0102030405u);
  // The media kind travels as a 16-bit number, 1 for video; reading 32 bits proves the two bytes
  // after it are zero.
  EXPECT_EQ(at<std::uint32_t>(b, h + 8), 1u) << "video in 8-9, 10-11 zero";
  EXPECT_EQ(at<std::uint32_t>(b, h + 12), 2u);
  EXPECT_EQ(at<std::uint32_t>(b, h + 16), 3u);
  EXPECT_EQ(at<std::uint32_t>(b, h + 20), 14u);
  EXPECT_EQ(at<std::uint64_t>(b, h + 24), 100u);
  EXPECT_EQ(at<std::uint64_t>(b, h + 32), 10'100u);
  EXPECT_EQ(at<std::uint64_t>(b, h + 40), 60'000u);
  EXPECT_EQ(at<std::uint64_t>(b, h + 48), 70'000u);
  EXPECT_EQ(at<std::uint32_t>(b, h + 56), 13u);
  EXPECT_EQ(at<std::uint32_t>(b, h + 60), 11u);
  EXPECT_EQ(at<float>(b, h + 64), 0.25f);
  EXPECT_EQ(at<float>(b, h + 68), 0.75f);
  EXPECT_EQ(at<float>(b, h + 72), 12.5f);
  EXPECT_EQ(at<float>(b, h + 76), 1.25f);
  EXPECT_EQ(at<float>(b, h + 80), -2.0f);
  // Four unused bytes after the fifth float, which bring the next 64-bit time to a multiple of 8.
  EXPECT_EQ(at<std::uint32_t>(b, h + 84), 0u);
  EXPECT_EQ(at<std::uint64_t>(b, h + 88), 60'500u);
  EXPECT_EQ(at<std::uint64_t>(b, h + 96), 69'500u);
  // The thirteen data words take 104 bytes; the hit's five pointers follow.
  const std::size_t hp = h + 13 * 8;
  EXPECT_EQ(text_at(b, hp), "b");
  EXPECT_EQ(text_at(b, hp + 8), "/m/x.mkv");
  EXPECT_EQ(text_at(b, hp + 16), "x.mkv");
  EXPECT_EQ(at<std::uint64_t>(b, hp + 24), 0u) << "pointer 3 stays null";
  const std::size_t evidence = pointee(b, hp + 32);
  EXPECT_EQ(sizes(b, evidence), (std::pair<std::uint16_t, std::uint16_t>{6, 0}));
  const std::size_t e = evidence + 8;
  // Two 32-bit fields share a word and the first is in the low half, so 4 and 7 read as
  // 0x0000000700000004.
  EXPECT_EQ(at<std::uint64_t>(b, e), (std::uint64_t{7} << 32) | 4) << "checkpoint 4, 7 pairs";
  EXPECT_EQ(at<std::uint64_t>(b, e + 8), 101u);
  EXPECT_EQ(at<std::uint64_t>(b, e + 16), 202u);
  EXPECT_EQ(at<std::uint64_t>(b, e + 24), 303u);
  EXPECT_EQ(at<std::uint64_t>(b, e + 32), 404u);
  EXPECT_EQ(at<float>(b, e + 40), 0.125f);
  const std::size_t tracks = pointee(b, ptr + 16);
  EXPECT_EQ(sizes(b, tracks), (std::pair<std::uint16_t, std::uint16_t>{2, 1}));
  const std::size_t ts = tracks + 8;
  // States are sent as numbers: insufficient_evidence is 4, the highest track state the decoder
  // takes.
  EXPECT_EQ(at<std::uint64_t>(b, ts), (std::uint64_t{4} << 32) | 2) << "stream 2, insufficient_evidence";
  EXPECT_EQ(at<std::uint64_t>(b, ts + 8), (std::uint64_t{13} << 32) | 14) << "planned 14, usable 13";
  const std::size_t states = pointee(b, ts + 16);
  EXPECT_EQ(sizes(b, states), (std::pair<std::uint16_t, std::uint16_t>{1, 0}));
  // One word holds a 32-bit checkpoint id and two 16-bit fields: 6 in bits 0-31, 9 descriptors in
  // bits 32-47 and state 2 in bits 48-63.
  EXPECT_EQ(at<std::uint64_t>(b, states + 8), (std::uint64_t{2} << 48) | (std::uint64_t{9} << 32) | 6)
      << "checkpoint 6, 9 descriptors, too_few_features";
  const std::size_t warnings = ptr + 24;
  // A list of texts is a plain list of pointers without a tag word, so the first element is itself
  // the text pointer that text_at() expects.
  EXPECT_EQ(text_at(b, pointee(b, warnings)), "w");
  EXPECT_EQ(text_at(b, ptr + 32), "");
  EXPECT_EQ(text_at(b, ptr + 40), "");
  EXPECT_EQ(hex(b), kReplyGolden);
  auto back = decode_audio_peer_reply(b);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->tracks, reply.tracks);
}

// Encodes and decodes through the public functions, with values that have no exact counterpart on
// the wire: texts the tables don't know, a NaN and an empty warning.
TEST(AudioPeerMessagesTest, VersionWordAndRoundTrips) {
  const auto bytes = encode_audio_peer_request(sample_request());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(first_data_word(*bytes), std::string("\x01\x00\x01\x00\x02\x00\x02\x00", 8));
  // Root pointer: struct at offset 0 with 3 data words and 5 pointers.
  EXPECT_EQ(bytes->substr(8, 8), std::string("\x00\x00\x00\x00\x03\x00\x05\x00", 8));
  auto back = validate_audio_plan(*bytes);
  ASSERT_TRUE(back) << back.error().message;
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
  // NaN must come through as NaN. It is unequal even to itself, hence the check with std::isnan
  // further down.
  hit.mean_distance = std::numeric_limits<float>::quiet_NaN();
  hit.evidence = {{4, 7, 1, 2, 3, 4, 0.25f}};
  reply.hits = {hit};
  // "odd" and "something else" are in no table. The encoder does not fail on them but writes
  // number 0, so they come back as "usable" and "ready": a misspelt state would turn into a good
  // one without an error.
  reply.tracks = {{"no_audio", {{"too_few_features", 0, 2}, {"odd", 1, 0}}, 1, 10, 0},
                  {"something else", {}, 2, 0, 0}};
  reply.warnings = {"one", ""};
  const auto encoded = encode_audio_peer_reply(reply);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(first_data_word(*encoded), std::string("\x01\x00\x01\x00\x02\x00\x02\x00", 8));
  auto decoded = decode_audio_peer_reply(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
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

// Each row makes one change to the sample request and gives the exact answer expected. Rows with
// "accepted" mark the near side of a limit, such as 64 checkpoints against 65, or a minimum of 0,
// which passes although 2 does not.
TEST(AudioPeerMessagesTest, RequestChecksInOrder) {
  const auto refused = [](const AudioPeerRequest& r) {
    // The encoder writes broken plans without complaint; the checks belong to the reading side,
    // which is why the faulty requests can be built with it.
    auto read = validate_audio_plan(*encode_audio_peer_request(r));
    if (read) return std::string("accepted");
    // The peer's handler answers by the kind: it must name the code the text begins with.
    EXPECT_EQ(read.error().cause == AudioSearchFailure::invalid_plan,
              read.error().message.starts_with("invalidPlan"))
        << read.error().message;
    return read.error().message;
  };
  const struct {
    const char* label;
    // A plain function pointer, so the lambdas in the table must not capture anything.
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
         // An overlap of one millisecond, the smallest there is. Checkpoints that merely touch are
         // fine: in the sample's second track one ends at 500 and the next starts at 500.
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
    // A fresh sample for every row, so that one row's change cannot decide the result of the next.
    AudioPeerRequest r = sample_request();
    c.change(r);
    EXPECT_EQ(refused(r), c.expect) << c.label;
  }
}

// Builds messages the encoder cannot produce, through the generated builder or by hand, and checks
// that the reading side refuses them.
TEST(AudioPeerMessagesTest, ForeignVersionsAndNumbersAreRefused) {
  // Versions 1, 1, 2, 1, and an empty root data section (all four read as 0).
  capnp::MallocMessageBuilder wrong;
  auto root = wrong.initRoot<::audio_peer::AudioPeerRequest>();
  root.setProtocolVersion(1);
  root.setDescriptorVersion(1);
  root.setIndexSelectionVersion(2);
  // The one value that differs from the accepted 1, 1, 2, 2, so a single differing version is
  // enough for a refusal.
  root.setQuerySamplingVersion(1);
  const auto flat = capnp::messageToFlatArray(wrong);
  const std::string bytes(reinterpret_cast<const char*>(flat.asBytes().begin()), flat.asBytes().size());
  EXPECT_EQ(validate_audio_plan(bytes).error(),
            (AudioSearchError{AudioSearchFailure::incompatible_version, "incompatibleVersion"}));
  // Sixteen bytes: a header for one segment of one word, then a null root pointer. Cap'n Proto
  // reads a null struct as its defaults, so the versions come out as 0 and the answer is a version
  // mismatch, not a malformed message. As a null pointer carries no type, the same bytes serve for
  // the reply below.
  const std::string empty_root("\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  EXPECT_EQ(validate_audio_plan(empty_root).error(),
            (AudioSearchError{AudioSearchFailure::incompatible_version, "incompatibleVersion"}));
  EXPECT_EQ(decode_audio_peer_reply(empty_root).error(),
            (AudioSearchError{AudioSearchFailure::incompatible_version, "incompatibleVersion"}));
  // Thirteen bytes, not even a whole number of 8-byte words. Just the refusal is checked here, not
  // its text.
  EXPECT_FALSE(validate_audio_plan("not a message"));

  // Track state 5, checkpoint state 4, media kind 2: the whole reply fails.
  const auto reply_with = [](int track_state, int checkpoint_state, int kind) {
    capnp::MallocMessageBuilder m;
    auto r = m.initRoot<::audio_peer::AudioPeerReply>();
    r.setProtocolVersion(1);
    r.setDescriptorVersion(1);
    r.setIndexSelectionVersion(2);
    // The versions must be the accepted ones, otherwise the reply would be refused for them and
    // the numbers under test would not matter.
    r.setQuerySamplingVersion(2);
    r.initHits(1)[0].setMediaKind(static_cast<std::uint16_t>(kind));
    auto t = r.initTracks(1)[0];
    t.setState(static_cast<std::uint16_t>(track_state));
    t.initCheckpoints(1)[0].setState(static_cast<std::uint16_t>(checkpoint_state));
    const auto words = capnp::messageToFlatArray(m);
    // Copies the bytes out, since the array of words is released when the lambda returns.
    return std::string(reinterpret_cast<const char*>(words.asBytes().begin()), words.asBytes().size());
  };
  // The highest number of each table. That it decodes shows the otherwise bare reply is
  // acceptable, so the three refusals below come from the numbers alone.
  EXPECT_TRUE(decode_audio_peer_reply(reply_with(4, 3, 1)));
  // Here and in the next two lines one number is a step past its table while the others are 0, a
  // valid entry in each, so every limit is tested by itself.
  EXPECT_FALSE(decode_audio_peer_reply(reply_with(5, 0, 0)));
  EXPECT_FALSE(decode_audio_peer_reply(reply_with(0, 4, 0)));
  EXPECT_FALSE(decode_audio_peer_reply(reply_with(0, 0, 2)));
}

}  // namespace
}  // namespace vandrelle::com::audio_search
