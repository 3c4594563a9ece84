// The peer messages of visual search: the positions of every field in the request and the reply
// (read from the bytes, as a peer of another build would), golden bytes of both, the peer's clamps
// and its refusals, and a reply whose text is not UTF-8.
#include <cstring>

#include <gtest/gtest.h>

#include "base/testing/message_bytes.hpp"
#include "core/com/visual_search/remote_search.hpp"

namespace vandrelle::com::visual_search {
namespace {

using base::testing::at;
using base::testing::hex;

// The root struct pointer of a one-segment message: (data words, pointer count), data at byte 16.
std::pair<std::uint16_t, std::uint16_t> root_sizes(const std::string& bytes) {
  EXPECT_EQ(at<std::uint32_t>(bytes, 0), 0u) << "one segment";
  const auto pointer = at<std::uint64_t>(bytes, 8);
  EXPECT_EQ(pointer & 3, 0u) << "a struct pointer";
  EXPECT_EQ(static_cast<std::int32_t>(pointer) >> 2, 0) << "data right after the root pointer";
  return {static_cast<std::uint16_t>(pointer >> 32), static_cast<std::uint16_t>(pointer >> 48)};
}

TEST(VisualPeerMessageTest, RequestLayoutAndGoldenBytes) {
  VisualSearchParams params;
  params.top_k = 0x1'0000'0007;  // only the low 32 bits travel
  params.fast_mode = true;
  params.search_detail = 300;
  params.min_match_count = 4;
  const auto bytes = build_visual_search_request("vq_1_a.png", {3, 0, 3}, params);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(root_sizes(*bytes), (std::pair<std::uint16_t, std::uint16_t>{2, 3}));
  EXPECT_EQ(at<std::uint32_t>(*bytes, 16), 7u);     // bits 0-31
  EXPECT_EQ(at<std::uint8_t>(*bytes, 20) & 1, 1u);  // bit 32
  EXPECT_EQ(at<std::uint32_t>(*bytes, 24), 300u);   // bits 64-95
  EXPECT_EQ(at<std::uint32_t>(*bytes, 28), 4u);     // bits 96-127
  EXPECT_EQ(hex(*bytes),
            "000000000a000000000000000200030007000000010000002c01000004000000"
            "090000000a000000090000005a0000000d0000001a0000000000000000000000"
            "76715f315f612e706e670000000000000300030000000000");
  const auto read = read_visual_search_request(*bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->upload_id, "vq_1_a.png");
  EXPECT_EQ(read->drive_indices, (std::vector<std::uint8_t>{3, 0, 3}));
  EXPECT_EQ(read->params.top_k, 7u);
  EXPECT_EQ(read->params.search_detail, 300u);
  EXPECT_TRUE(read->params.fast_mode);
}

TEST(VisualPeerMessageTest, PeerClampsAndRefusals) {
  struct Clamp {
    std::uint64_t top_k, detail;
    std::uint32_t min_count;
    std::uint64_t want_top_k, want_detail;
    std::uint32_t want_min;
  };
  for (const Clamp& c :
       {Clamp{0, 0, 0, 1, 128, 2}, Clamp{250, 1000, 50, 100, 512, 20}, Clamp{5, 9, 3, 5, 9, 3}}) {
    VisualSearchParams p;
    p.top_k = c.top_k;
    p.search_detail = c.detail;
    p.min_match_count = c.min_count;
    const auto read = read_visual_search_request(*build_visual_search_request("x", {}, p));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->params.top_k, c.want_top_k);
    EXPECT_EQ(read->params.search_detail, c.want_detail);
    EXPECT_EQ(read->params.min_match_count, c.want_min);
  }
  // A root with no data section and no pointers: the defaults and no drives.
  const std::string empty_root("\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0", 16);
  const auto bare = read_visual_search_request(empty_root);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->params.top_k, 1u);
  EXPECT_EQ(bare->params.search_detail, 128u);
  EXPECT_EQ(bare->params.min_match_count, 2u);
  EXPECT_FALSE(bare->params.fast_mode);
  EXPECT_TRUE(bare->upload_id.empty());
  EXPECT_EQ(read_visual_search_request("abc").error(),
            (VisualQueryError{VisualQueryErrorKind::invalid_request, "Invalid Cap'n Proto request"}));
  // A segment table claiming a huge segment: refused, not read past the bytes.
  const std::string lying("\0\0\0\0\xff\xff\xff\x0f\0\0\0\0\0\0\0\0", 16);
  EXPECT_FALSE(read_visual_search_request(lying));
}

// Two hits: a video with a preview and an image without.
const std::string kReplyGolden =
    "0000000024000000000000000000010001000000b70000000800000007000400e803000000000000010000000000003f"
    "010000000000000002000000000000003075000000000000317500000000000009000000000000003900000012000000"
    "390000003a00000039000000320000003800000000000200e803000000000000000000000000003f0100000000000000"
    "02000000000000003075000000000000317500000000000009000000000000002d000000120000002d0000003a000000"
    "2d00000032000000000000000000000062000000000000002f762e6d70340000762e6d7034000000050000005a000000"
    "090000001a000000696d6167652f6a706567000000000000ffd800000000000062000000000000002f762e6d70340000"
    "762e6d7034000000";

TEST(VisualPeerMessageTest, ReplyLayoutGoldenBytesAndRoundTrip) {
  VisualSearchFileJson video;
  video.server_name = "b";
  video.full_path = "/v.mp4";
  video.name = "v.mp4";
  video.size = 1000;
  video.media_kind = "video";
  video.query_start_ms = 1;
  video.query_end_ms = 2;
  video.target_start_ms = 30000;
  video.target_end_ms = 30001;
  video.score = 0.5f;
  video.match_count = 9;
  video.preview = records::MediaPreview{"image/jpeg", std::string("\xff\xd8\x00", 3)};
  video.query_frame_count = 3;  // not carried
  VisualSearchFileJson image = video;
  image.media_kind = "image";
  image.preview.reset();
  const auto bytes = write_visual_search_reply({video, image});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(root_sizes(*bytes), (std::pair<std::uint16_t, std::uint16_t>{0, 1}));
  // The list's tag word gives each element's sizes: 7 data words, 4 pointers.
  const std::size_t tag = 24;
  EXPECT_EQ(at<std::uint64_t>(*bytes, tag) >> 32, (std::uint64_t{4} << 16) | 7);
  const std::size_t first = tag + 8;
  EXPECT_EQ(at<std::uint64_t>(*bytes, first), 1000u);
  EXPECT_EQ(at<std::uint16_t>(*bytes, first + 8), 1u);
  EXPECT_EQ(at<float>(*bytes, first + 12), 0.5f);
  EXPECT_EQ(at<std::uint64_t>(*bytes, first + 32), 30000u);
  EXPECT_EQ(at<std::uint32_t>(*bytes, first + 48), 9u);
  EXPECT_EQ(hex(*bytes), kReplyGolden);
  const auto back = read_visual_search_reply(*bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].media_kind, "video");
  EXPECT_EQ((*back)[0].target_start_ms, 30000u);
  EXPECT_EQ((*back)[0].query_frame_count, 0u);
  ASSERT_TRUE((*back)[0].preview);
  EXPECT_EQ((*back)[0].preview->data, std::string("\xff\xd8\x00", 3));
  EXPECT_EQ((*back)[1].media_kind, "image");
  EXPECT_FALSE((*back)[1].preview);

  // A name that is not UTF-8 fails the whole reply.
  VisualSearchFileJson bad = image;
  bad.name = "\xff\xfe";
  const auto bad_bytes = write_visual_search_reply({image, bad});
  ASSERT_TRUE(bad_bytes);
  EXPECT_FALSE(read_visual_search_reply(*bad_bytes));

  // A hit list that claims twenty million hits of no bytes: reading it counts past the traversal
  // limit, so a small reply cannot make the reader build millions of hits.
  std::string amplified = *bytes;
  const std::uint64_t claimed = std::uint64_t{20'000'000} << 2;
  std::memcpy(amplified.data() + tag, &claimed, sizeof claimed);
  const auto refused = read_visual_search_reply(amplified);
  EXPECT_FALSE(refused) << refused->size() << " hits";
}

}  // namespace
}  // namespace vandrelle::com::visual_search
