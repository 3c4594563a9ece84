// Visual media on real files and a real ffmpeg: image decoding in every extension, the descriptor
// arithmetic and the seeded spread selection, the ffmpeg runner's limits and gate, the parsers of
// ffmpeg's output, key-frame probing of generated videos, frame batches, previews and the query
// cache.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/system_user.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/visual_media/ffmpeg.hpp"
#include "core/com/visual_media/image_decode.hpp"
#include "core/com/visual_media/image_descriptors.hpp"
#include "core/com/visual_media/preview.hpp"
#include "core/com/visual_media/query_cache.hpp"
#include "core/com/visual_media/run_state.hpp"
#include "core/com/visual_media/video_frames.hpp"
#include "core/com/visual_media/whole_picture.hpp"

namespace vandrelle::com::visual_media {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A picture with corners and text that SIFT finds keypoints in.
cv::Mat drawn_picture(int w, int h, int seed) {
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(30 + seed % 50, 60, 90));
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  for (int i = 0; i < 25; ++i) {
    const cv::Point a(rng.uniform(0, w), rng.uniform(0, h)), b(rng.uniform(0, w), rng.uniform(0, h));
    const cv::Scalar c(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    if (i % 3 == 0) cv::rectangle(img, a, b, c, -1);
    if (i % 3 == 1) cv::circle(img, a, rng.uniform(5, 60), c, 3);
    if (i % 3 == 2) cv::line(img, a, b, c, 4);
  }
  cv::putText(img, "Vandrelle " + std::to_string(seed), {20, h / 2}, cv::FONT_HERSHEY_SIMPLEX, 1.5,
              {255, 255, 255}, 3);
  return img;
}

std::string testing_read(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- descriptors ----

TEST(ImageDescriptorsTest, SizesCellsAndVectors) {
  struct Size {
    std::uint32_t w, h, ew, eh;
  };
  for (const Size& s : {Size{800, 600, 800, 600}, Size{801, 600, 800, 599}, Size{4000, 3000, 800, 600},
                        Size{1000, 10, 800, 8}, Size{10, 1000, 8, 800}, Size{100000, 1, 800, 1}}) {
    EXPECT_EQ(visual_target_size(s.w, s.h), std::make_pair(s.ew, s.eh)) << s.w << "x" << s.h;
  }
  struct Cell {
    float x, y;
    std::uint8_t cell;
  };
  for (const Cell& c : {Cell{0, 0, 0}, Cell{-5, -5, 0}, Cell{799.9f, 0, 7}, Cell{800, 0, 7},
                        Cell{5000, 5000, 63}, Cell{100, 75, 9}, Cell{99.9f, 74.9f, 0}}) {
    EXPECT_EQ(descriptor_cell(c.x, c.y, 800, 600), c.cell) << c.x << "," << c.y;
  }
  std::array<std::uint8_t, 128> zeros{};
  for (float v : root_normalize(zeros)) EXPECT_EQ(v, 0.0f);
  std::array<std::uint8_t, 128> one_hot{};
  one_hot[17] = 255;
  const auto v = root_normalize(one_hot);
  for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(v[i], i == 17 ? 1.0f : 0.0f);
  std::array<std::uint8_t, 128> flat;
  flat.fill(9);
  float norm = 0;
  for (float x : root_normalize(flat)) norm += x * x;
  EXPECT_NEAR(norm, 1.0f, 1e-5);
}

// The short form a keypoint row is kept in memory as gives back the very floats: for every
// descriptor of a real picture, for made-up byte patterns (none, one, all alike, shared factors),
// and never for a vector root_normalize did not make.
TEST(ImageDescriptorsTest, RootVectorsComeBackBitForBitFromTheirCode) {
  const auto round_trips = [](std::span<const float> v) {
    std::array<std::uint8_t, kRootCodeBytes> code{};
    if (!root_code(v, code)) return false;
    std::array<float, 128> back{};
    root_from_code(code, back);
    return std::memcmp(back.data(), v.data(), sizeof back) == 0;
  };
  std::size_t described = 0, kept = 0;
  for (const std::string picture : {"/usr/share/doc/debian-handbook/html/en-US/images/aptitude.png",
                                    "/usr/share/backgrounds/mate/nature/Garden.jpg"}) {
    auto rows = extract_image_descriptors(picture, kQueryImageSettings);
    ASSERT_TRUE(rows) << picture;
    described += rows->size();
    for (const VisualQueryDescriptor& d : *rows) kept += round_trips(d.vector);
  }
  ASSERT_GT(described, 500u);
  EXPECT_EQ(kept, described);

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), sparse(0, 3);
  std::vector<std::array<std::uint8_t, 128>> patterns(6);
  patterns[1][17] = 255;
  patterns[2].fill(9);
  for (std::size_t i = 0; i < 128; ++i) {
    patterns[3][i] = static_cast<std::uint8_t>(2 * (i % 60));
    patterns[4][i] = static_cast<std::uint8_t>(byte(rng));
    patterns[5][i] = static_cast<std::uint8_t>(sparse(rng) == 0 ? byte(rng) : 0);
  }
  for (std::size_t p = 0; p < patterns.size(); ++p)
    EXPECT_TRUE(round_trips(root_normalize(patterns[p]))) << p;

  std::array<float, 128> other{};
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (float& x : other) x = std::abs(n(rng));
  EXPECT_FALSE(round_trips(other));
  other = root_normalize(patterns[4]);
  other[3] = -other[3];
  EXPECT_FALSE(round_trips(other));
  other[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(round_trips(other));
  std::array<std::uint8_t, kRootCodeBytes> code{};
  EXPECT_FALSE(root_code(std::span<const float>(other).first(64), code));
}

// Decoding divides each value through reciprocals and mends the quotient; it must still give the
// very floats of the two divisions. Every byte against every sum of bytes a row can have, each
// over one of a spread of lengths about one (and lengths far from it, which divide plainly).
TEST(ImageDescriptorsTest, DecodedValuesAreTheRoundedQuotientsForEveryByteAndSum) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> around_one(0.5f, 2.0f);
  std::vector<float> lengths = {1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f), 0x1p-70f,
                                0x1p70f};
  for (int i = 0; i < 59; ++i) lengths.push_back(around_one(rng));
  std::array<std::uint8_t, kRootCodeBytes> code{};
  std::array<float, 128> back{};
  // Every vector unit this CPU has, since a CPU without the widest decodes with a narrower one.
  for (const auto unit : {RootDecodeUnit::plain, RootDecodeUnit::avx2, RootDecodeUnit::avx512}) {
    SCOPED_TRACE(static_cast<int>(unit));
    std::size_t wrong = 0, checked = 0;
    for (std::uint32_t sum = 1; sum <= 128 * 255; ++sum) {
      for (std::uint32_t b = 0; b <= std::min<std::uint32_t>(sum, 255); ++b) {
        const std::uint32_t rest = sum - b;
        if (rest > 127 * 255) continue;
        code.fill(0);
        code[0] = static_cast<std::uint8_t>(b);
        std::memset(code.data() + 1, 255, rest / 255);
        code[1 + rest / 255] = static_cast<std::uint8_t>(rest % 255);
        const float length = lengths[(sum * 7 + b) % lengths.size()];
        std::memcpy(code.data() + 128, &length, sizeof length);
        root_from_code_with(unit, code, back);
        const float expected = std::sqrt(static_cast<float>(b) / static_cast<float>(sum)) / length;
        ++checked;
        if (std::bit_cast<std::uint32_t>(back[0]) != std::bit_cast<std::uint32_t>(expected) && wrong++ < 5)
          ADD_FAILURE() << "byte " << b << " of sum " << sum << " over " << length << ": " << back[0]
                        << " instead of " << expected;
      }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(checked, 8'000'000u);
  }
}

std::vector<VisualQueryDescriptor> rows_in_cells(const std::vector<std::uint8_t>& cells) {
  std::vector<VisualQueryDescriptor> rows(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    rows[i].cell = cells[i];
    rows[i].frame_index = i;  // marks the original position
  }
  return rows;
}

TEST(ImageDescriptorsTest, SpreadSelectionKeepsTwoPerCellAndIsStable) {
  // 200 descriptors in one cell: that cell gives 2, the other 126 places come from the rest.
  const auto one_cell = select_spread_descriptors(rows_in_cells(std::vector<std::uint8_t>(200, 5)), 128);
  ASSERT_EQ(one_cell.size(), 128u);
  for (std::size_t i = 1; i < one_cell.size(); ++i)
    EXPECT_LT(one_cell[i - 1].frame_index, one_cell[i].frame_index);
  const auto again = select_spread_descriptors(rows_in_cells(std::vector<std::uint8_t>(200, 5)), 128);
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].frame_index, one_cell[i].frame_index);

  // 300 over 40 cells (cells 0..29 hold 9 or 10 each, cells 30..39 hold one each).
  std::vector<std::uint8_t> cells;
  for (int c = 0; c < 30; ++c)
    for (int k = 0; k < (c < 20 ? 10 : 9); ++k) cells.push_back(static_cast<std::uint8_t>(c));
  for (int c = 30; c < 40; ++c) cells.push_back(static_cast<std::uint8_t>(c));
  ASSERT_EQ(cells.size(), 300u);
  const auto spread = select_spread_descriptors(rows_in_cells(cells), 128);
  ASSERT_EQ(spread.size(), 128u);
  std::map<int, int> per_cell;
  for (const auto& r : spread) ++per_cell[r.cell];
  for (int c = 0; c < 40; ++c) EXPECT_GE(per_cell[c], c < 30 ? 2 : 1) << "cell " << c;
  // Few enough descriptors keep all, in order; a limit of 0 keeps all.
  EXPECT_EQ(select_spread_descriptors(rows_in_cells(std::vector<std::uint8_t>(128, 1)), 128).size(), 128u);
  EXPECT_EQ(select_spread_descriptors(rows_in_cells(std::vector<std::uint8_t>(300, 1)), 0).size(), 300u);
}

// A picture query keeps its strongest keypoints: by contrast's magnitude, equal ones by position,
// one that is not a number as none; the rows are the very rows of all keypoints, in their order.
TEST(ImageDescriptorsTest, APictureQueryKeepsItsStrongestKeypoints) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> responses;
    std::size_t limit;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      {{0.1f, 0.5f, 0.3f, 0.9f}, 2, {1, 3}},
      {{0.1f, -0.5f, 0.3f, 0.2f}, 1, {1}},    // magnitude
      {{0.2f, 0.4f, 0.4f, 0.4f}, 2, {1, 2}},  // ties by position
      {{nan, 0.01f, nan, 0.02f}, 2, {1, 3}},  // not a number: none
      {{0.3f, 0.1f, 0.2f}, 3, {0, 1, 2}},     // as many as the limit: all
      {{0.3f, 0.1f}, 10, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(strongest_positions(c.responses, c.limit), c.kept);

  // Random texture of three grains: thousands of keypoints.
  base::testing::TempDir dir;
  cv::Mat texture(600, 800, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::RNG rng(11);
  for (const int cell : {24, 8, 4}) {
    cv::Mat coarse(600 / cell + 1, 800 / cell + 1, CV_8UC3);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::resize(coarse, smooth, texture.size(), 0, 0, cv::INTER_CUBIC);
    cv::addWeighted(texture, 1.0, smooth, 1.0 / 3, 0, texture);
  }
  const std::string photo = (dir / "texture.png").string();
  ASSERT_TRUE(cv::imwrite(photo, texture));
  auto all = extract_image_descriptors(photo, kQueryImageSettings);
  auto kept = extract_image_descriptors(photo, kQueryPictureSettings);
  ASSERT_TRUE(all && kept);
  ASSERT_GT(all->size(), kQueryPictureKeypoints) << "a picture rich enough for the cap to bite";
  ASSERT_EQ(kept->size(), kQueryPictureKeypoints);
  const auto same = [](const VisualQueryDescriptor& a, const VisualQueryDescriptor& b) {
    return a.vector == b.vector && a.x == b.x && a.y == b.y && a.cell == b.cell;
  };
  std::size_t at = 0;
  for (const VisualQueryDescriptor& d : *kept) {
    while (at < all->size() && !same((*all)[at], d)) ++at;
    ASSERT_LT(at, all->size()) << "a kept row that is not one of all the rows, in order";
    ++at;
  }
}

// A smooth picture, as wallpapers are: a soft gradient under two blurred blobs. SIFT finds next
// to nothing in it; its look must still tell it from its own colour variant and its kin.
cv::Mat smooth_picture(int w, int h, cv::Scalar blob, int shift) {
  cv::Mat img(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(40 + 150 * x / w), static_cast<uchar>(90 + 60 * y / h),
                    static_cast<uchar>(200 - 120 * y / h));
  cv::circle(img, {w / 3 + shift, h / 2}, h / 4, blob, cv::FILLED);
  cv::circle(img, {2 * w / 3, h / 3 + shift}, h / 6, blob * 0.6, cv::FILLED);
  cv::GaussianBlur(img, img, {0, 0}, h / 30.0);
  return img;
}

DecodedImage decoded_of(const cv::Mat& bgr) {
  cv::Mat rgb;
  const int channels = bgr.channels();
  if (channels == 3)
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  else
    rgb = bgr;
  DecodedImage out{static_cast<std::uint32_t>(rgb.cols),
                   static_cast<std::uint32_t>(rgb.rows),
                   static_cast<std::uint32_t>(channels),
                   {}};
  out.pixels.assign(rgb.data, rgb.data + rgb.total() * channels);
  return out;
}

TEST(WholePictureTest, CopiesKeepTheLookAndKinDoNot) {
  const cv::Mat source = smooth_picture(800, 500, {240, 240, 240}, 0);
  const WholePicture look = describe_whole_picture(decoded_of(source));
  ASSERT_TRUE(look.usable());
  auto jpeg = [](const cv::Mat& m, int q) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", m, bytes, {cv::IMWRITE_JPEG_QUALITY, q});
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
  };
  auto resized = [](const cv::Mat& m, double f) {
    cv::Mat out;
    cv::resize(m, out, {}, f, f, cv::INTER_AREA);
    return out;
  };
  auto blurred = [](const cv::Mat& m) {
    cv::Mat out;
    cv::GaussianBlur(m, out, {0, 0}, 2.0);
    return out;
  };
  auto grey = [](const cv::Mat& m) {
    cv::Mat out;
    cv::cvtColor(m, out, cv::COLOR_BGR2GRAY);
    return out;
  };
  auto captioned = [](const cv::Mat& m) {
    cv::Mat out = m.clone();
    cv::rectangle(out, cv::Rect(0, out.rows * 5 / 6, out.cols, out.rows / 6), cv::Scalar(20, 20, 20),
                  cv::FILLED);
    cv::putText(out, "At the lake", {20, out.rows - 25}, cv::FONT_HERSHEY_SIMPLEX, 1.5, {255, 255, 255}, 3);
    return out;
  };
  cv::Mat warm;  // the same design in other colours: its grey levels stay, its colours do not
  cv::cvtColor(source, warm, cv::COLOR_BGR2RGB);
  struct Case {
    const char* name;
    cv::Mat copy;
    bool same;
  };
  const Case cases[] = {
      {"identical", source, true},
      {"jpeg 15", jpeg(source, 15), true},
      {"a third of the size", resized(source, 0.33), true},
      {"blurred 2 px", blurred(source), true},
      {"grey", grey(source), true},
      {"brighter", source * 1.2, true},
      {"a caption over the bottom", captioned(source), true},
      {"the blobs moved", smooth_picture(800, 500, {240, 240, 240}, 60), false},
      {"other colours", warm, false},
      {"another shape", resized(source(cv::Rect(0, 0, 500, 500)), 1.0), false},
  };
  for (const Case& c : cases) {
    const float similarity = whole_picture_similarity(look, describe_whole_picture(decoded_of(c.copy)));
    if (c.same)
      EXPECT_GE(similarity, 0.98f) << c.name;
    else
      EXPECT_LT(similarity, 0.9f) << c.name;
  }

  // One colour has no look of its own: its code would be the noise of its encoding.
  const WholePicture flat =
      describe_whole_picture(decoded_of(cv::Mat(300, 400, CV_8UC3, cv::Scalar(90, 120, 40))));
  EXPECT_FALSE(flat.usable());
  EXPECT_NE(flat.pixels_hash, 0u);
  EXPECT_EQ(whole_picture_similarity(flat, flat), 0.0f);

  // The store keeps it as floats; a vector of another length or no aspect is no look.
  const auto floats = whole_picture_floats(look);
  EXPECT_EQ(whole_picture_from_floats(floats, look.aspect, look.pixels_hash), look);
  EXPECT_FALSE(whole_picture_from_floats(std::span(floats).first(10), look.aspect, 1).usable());
  EXPECT_FALSE(whole_picture_from_floats(floats, 0.0f, 1).usable());

  // The very same pixels are known as such, even without a look; one pixel more is another picture.
  EXPECT_TRUE(same_pixels(
      flat, describe_whole_picture(decoded_of(cv::Mat(300, 400, CV_8UC3, cv::Scalar(90, 120, 40))))));
  EXPECT_FALSE(same_pixels(
      flat, describe_whole_picture(decoded_of(cv::Mat(300, 401, CV_8UC3, cv::Scalar(90, 120, 40))))));
  EXPECT_FALSE(same_pixels(look, describe_whole_picture(decoded_of(jpeg(source, 95)))));
  EXPECT_FALSE(same_pixels(WholePicture{}, WholePicture{}));
}

// A smooth picture shown inside a screen shot keeps no keypoints worth the name; the look of the
// rectangle it is framed in is its own look.
TEST(WholePictureTest, APictureFramedInsideAnotherKeepsItsLook) {
  const cv::Mat source = smooth_picture(800, 500, {240, 240, 240}, 0);
  const WholePicture look = describe_whole_picture(decoded_of(source));
  auto shown = [&](const cv::Mat& picture, cv::Scalar ground, int x, int y, int width) {
    cv::Mat screen(1000, 1600, CV_8UC3, ground);
    cv::rectangle(screen, cv::Rect(0, 0, 1600, 36), cv::Scalar(60, 60, 60), cv::FILLED);
    cv::rectangle(screen, cv::Rect(0, 36, 300, 964), cv::Scalar(250, 250, 250), cv::FILLED);
    for (int line = 0; line < 20; ++line)
      cv::putText(screen, "holiday_" + std::to_string(line) + ".jpg", {16, 70 + 40 * line},
                  cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(30, 30, 30), 1, cv::LINE_AA);
    cv::Mat small;
    cv::resize(picture, small, {width, width * picture.rows / picture.cols}, 0, 0, cv::INTER_AREA);
    small.copyTo(screen(cv::Rect(x, y, small.cols, small.rows)));
    // What a query describes: the screen brought to 800 pixels.
    cv::Mat described;
    cv::resize(screen, described, {800, 500}, 0, 0, cv::INTER_AREA);
    return described;
  };
  auto best = [&](const cv::Mat& query) {
    float out = 0;
    for (const WholePicture& framed : describe_framed_pictures(decoded_of(query)))
      out = std::max(out, whole_picture_similarity(look, framed));
    return out;
  };
  struct Case {
    const char* name;
    cv::Mat query;
    bool found;
  };
  const Case cases[] = {
      {"at 40 % on a light window", shown(source, {236, 236, 236}, 500, 50, 640), true},
      {"at 25 % on a dark window", shown(source, {40, 40, 48}, 900, 400, 400), true},
      {"at 60 % beside the panel", shown(source, {200, 210, 220}, 320, 60, 960), true},
      {"the picture alone", source, false},
      {"another picture framed",
       shown(smooth_picture(800, 500, {240, 240, 240}, 60), {236, 236, 236}, 500, 50, 640), false},
  };
  for (const Case& c : cases) {
    const float similarity = best(c.query);
    if (c.found)
      EXPECT_GE(similarity, 0.98f) << c.name;
    else
      EXPECT_LT(similarity, 0.95f) << c.name;
  }
}

TEST(ImageDescriptorsTest, ChaChaBlockMatchesTheRfcVectorAndSamplesAreSeeded) {
  // RFC 8439 2.3.2: key 00..1f, block counter 1, nonce 00:00:00:09 00:00:00:4a 00:00:00:00.
  std::array<std::uint32_t, 8> key;
  for (std::uint32_t i = 0; i < 8; ++i)
    key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  const auto block = chacha_block(key, {1, 0x09000000, 0x4a000000, 0}, 20);
  const std::array<std::uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(block, expected);

  const std::vector<std::size_t> positions{3, 8, 9, 14, 20, 21, 40, 41, 42, 50};
  const auto a = seeded_index_sample(positions, 4, 77);
  EXPECT_EQ(a, seeded_index_sample(positions, 4, 77));
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(seeded_index_sample(positions, 0, 1), positions);
  EXPECT_EQ(seeded_index_sample(positions, 10, 1), positions);
  SeededChaCha rng(5);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(rng.below(7), 7u);
}

TEST(ImageDescriptorsTest, GpuSlotsSetting) {
  struct Case {
    const char* value;
    std::size_t slots;
  };
  for (const Case& c : {Case{nullptr, 2}, Case{"", 2}, Case{"0", 1}, Case{"100", 16}, Case{" 4 ", 4},
                        Case{"+3", 3}, Case{"-3", 2}, Case{"many", 2}, Case{"99999999999999999999999", 2}}) {
    EXPECT_EQ(parse_gpu_slots(c.value), c.slots) << (c.value ? c.value : "(unset)");
  }
}

// A process told how many processors it holds keeps its pools to that many; a value that is not a
// positive number changes nothing.
TEST(VisualRunStateTest, AThreadLimitInTheEnvironmentNarrowsTheProcessors) {
  ASSERT_EQ(std::getenv("VANDRELLE_VISUAL_THREADS"), nullptr) << "the test sets it itself";
  const std::uint32_t machine = available_parallelism_or_one();
  struct Case {
    std::string value;
    std::uint32_t processors;
  };
  const std::vector<Case> cases = {
      {"1", 1},
      {std::to_string(machine), machine},
      {std::to_string(machine + 8), machine},
      {"", machine},
      {"0", machine},
      {"-2", machine},
      {"two", machine},
      {"3x", machine},
      {"99999999999999999999", machine},
      {" 2", machine},
  };
  for (const Case& c : cases) {
    ::setenv("VANDRELLE_VISUAL_THREADS", c.value.c_str(), 1);
    EXPECT_EQ(available_parallelism_or_one(), c.processors) << "'" << c.value << "'";
  }
  if (machine > 2) {
    ::setenv("VANDRELLE_VISUAL_THREADS", "2", 1);
    EXPECT_EQ(available_parallelism_or_one(), 2u);
  }
  ::unsetenv("VANDRELLE_VISUAL_THREADS");
  EXPECT_EQ(available_parallelism_or_one(), machine);
}

TEST(ImageDecodeTest, EveryExtensionDecodesAndDescribes) {
  base::testing::TempDir dir;
  const cv::Mat picture = drawn_picture(640, 400, 3);
  for (const char* ext : {"jpg", "jpeg", "png", "bmp", "tif", "tiff", "webp"})
    ASSERT_TRUE(cv::imwrite((dir / (std::string("p.") + ext)).string(), picture)) << ext;
  ASSERT_EQ(run_shell("ffmpeg -v error -y -i " + (dir / "p.png").string() + " " + (dir / "p.gif").string()),
            0);
  for (const char* ext : {"jpg", "jpeg", "png", "bmp", "tif", "tiff", "webp", "gif"}) {
    const std::string path = (dir / (std::string("p.") + ext)).string();
    auto decoded = decode_image_file(path);
    ASSERT_TRUE(decoded) << ext << ": " << decoded.error().message;
    EXPECT_EQ(decoded->width, 640u) << ext;
    EXPECT_EQ(decoded->height, 400u) << ext;
    // Lossless formats keep the pixels; the blue-green-red order of OpenCV is undone.
    if (std::string(ext) == "png" || std::string(ext) == "bmp" || std::string(ext) == "tif") {
      const cv::Vec3b bgr = picture.at<cv::Vec3b>(200, 300);
      const std::uint8_t* rgb = &decoded->pixels[(200 * 640 + 300) * 3];
      EXPECT_EQ(rgb[0], bgr[2]);
      EXPECT_EQ(rgb[1], bgr[1]);
      EXPECT_EQ(rgb[2], bgr[0]);
    }
    auto index = extract_image_descriptors(path, kIndexImageSettings);
    ASSERT_TRUE(index) << index.error().message;
    EXPECT_GT(index->size(), 10u) << ext;
    EXPECT_LE(index->size(), 128u) << ext;
    auto query = extract_image_descriptors(path, kQueryImageSettings);
    ASSERT_TRUE(query);
    EXPECT_GE(query->size(), index->size());
    // SIFT describes only the keypoints an indexed picture keeps: they must be the rows the
    // spread choice takes from all of the picture's rows.
    if (std::string(ext) == "png") {
      ASSERT_GT(query->size(), 128u);
      const auto chosen = select_spread_descriptors(*query, 128);
      ASSERT_EQ(chosen.size(), index->size());
      for (std::size_t i = 0; i < chosen.size(); ++i) {
        EXPECT_EQ(chosen[i].vector, (*index)[i].vector) << "row " << i;
        EXPECT_EQ(chosen[i].cell, (*index)[i].cell) << "row " << i;
      }
    }
  }
  // Refusals: an unknown extension, a truncated file, a header claiming a huge picture.
  std::ofstream((dir / "notes.heic").string()) << "x";
  auto unknown = extract_image_descriptors((dir / "notes.heic").string(), kIndexImageSettings);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, MediaFailure::unsupported);
  EXPECT_TRUE(unknown.error().message.starts_with("open image " + (dir / "notes.heic").string()))
      << unknown.error().message;
  std::string bmp(54, '\0');
  bmp[0] = 'B', bmp[1] = 'M';
  bmp[10] = 54, bmp[14] = 40, bmp[28] = 24;
  for (int i = 0; i < 4; ++i) bmp[18 + i] = bmp[22 + i] = i == 3 ? 0x7f : '\xff';  // 2^31 - 1 each way
  std::ofstream((dir / "huge.bmp").string(), std::ios::binary) << bmp;
  auto huge = decode_image_file((dir / "huge.bmp").string());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, MediaFailure::invalid_data);
  EXPECT_NE(huge.error().message.find("too large"), std::string::npos);
  std::ofstream((dir / "cut.png").string(), std::ios::binary) << "\x89PNG\r\n";
  auto cut = decode_image_file((dir / "cut.png").string());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, MediaFailure::invalid_data);
  auto missing = decode_image_file((dir / "missing.jpg").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, MediaFailure::file_system);
}

TEST(ImageDecodeTest, TransparentPixelsShowANeutralGrey) {
  // Opaque red on the left, fully transparent black on the right, half-transparent black between:
  // the transparent part reads grey whatever colour its pixels hold, in every format with alpha,
  // and the half-transparent part darker (PNG's decoder blends in linear light, the others not).
  base::testing::TempDir dir;
  cv::Mat rgba(40, 60, CV_8UC4, cv::Scalar(0, 0, 255, 255));
  rgba(cv::Rect(40, 0, 20, 40)).setTo(cv::Scalar(0, 0, 0, 0));
  rgba(cv::Rect(20, 0, 20, 40)).setTo(cv::Scalar(0, 0, 0, 128));
  for (const char* ext : {"png", "webp", "tif"}) {
    const std::string path = (dir / (std::string("a.") + ext)).string();
    std::vector<int> params;
    if (std::string(ext) == "webp") params = {cv::IMWRITE_WEBP_QUALITY, 101};  // lossless
    ASSERT_TRUE(cv::imwrite(path, rgba, params)) << ext;
    auto decoded = decode_image_file(path);
    ASSERT_TRUE(decoded) << ext << ": " << decoded.error().message;
    ASSERT_EQ(decoded->channels, 3u) << ext;
    auto at = [&](int x, int c) { return int(decoded->pixels[(20 * 60 + x) * 3 + c]); };
    EXPECT_EQ(std::vector<int>({at(5, 0), at(5, 1), at(5, 2)}), std::vector<int>({255, 0, 0})) << ext;
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(at(50, c), 128) << ext;
      EXPECT_GE(at(30, c), 60) << ext;
      EXPECT_LE(at(30, c), 100) << ext;
    }
  }
}

// A triangle filter worked out per output sample in double precision: the resize may differ from
// it by rounding only, whether it runs on one thread or on all.
std::vector<std::uint8_t> triangle_by_sample(const DecodedImage& in, std::uint32_t w, std::uint32_t h) {
  auto weights = [](std::uint32_t n_in, std::uint32_t n_out, std::uint32_t o) {
    const double ratio = double(n_in) / n_out, scale = std::max(1.0, ratio), centre = (o + 0.5) * ratio;
    std::vector<std::pair<std::uint32_t, double>> taps;
    double sum = 0;
    for (std::uint32_t i = 0; i < n_in; ++i) {
      const double wt = std::max(0.0, 1.0 - std::abs((i + 0.5 - centre) / scale));
      if (wt > 0) taps.push_back({i, wt}), sum += wt;
    }
    if (taps.empty())
      return std::vector<std::pair<std::uint32_t, double>>{
          {std::min<std::uint32_t>(std::uint32_t(centre), n_in - 1), 1.0}};
    for (auto& t : taps) t.second /= sum;
    return taps;
  };
  const std::uint32_t c = in.channels;
  std::vector<std::vector<std::pair<std::uint32_t, double>>> across, down;
  for (std::uint32_t x = 0; x < w; ++x) across.push_back(weights(in.width, w, x));
  for (std::uint32_t y = 0; y < h; ++y) down.push_back(weights(in.height, h, y));
  std::vector<std::uint8_t> out(std::size_t(w) * h * c);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t ch = 0; ch < c; ++ch) {
        double v = 0;
        for (const auto& [sy, wy] : down[y])
          for (const auto& [sx, wx] : across[x])
            v += wy * wx * in.pixels[(std::size_t(sy) * in.width + sx) * c + ch];
        out[(std::size_t(y) * w + x) * c + ch] =
            static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
  return out;
}

TEST(ImageDecodeTest, ResizeFollowsTheTriangleFilterOnOneThreadOrAll) {
  struct Case {
    std::uint32_t w, h, c, to_w, to_h;
  };
  const Case cases[] = {
      {1280, 960, 3, 800, 600}, {640, 480, 1, 800, 600}, {37, 23, 3, 11, 50}, {1, 1, 3, 2, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{}x{}x{} to {}x{}", k.w, k.h, k.c, k.to_w, k.to_h));
    cv::Mat picture = drawn_picture(static_cast<int>(k.w), static_cast<int>(k.h), 7);
    if (k.c == 1) cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
    DecodedImage in{k.w, k.h, k.c,
                    std::vector<std::uint8_t>(picture.data, picture.data + picture.total() * k.c)};
    const DecodedImage alone = resize_triangle(in, k.to_w, k.to_h);
    ASSERT_EQ(alone.width, k.to_w);
    ASSERT_EQ(alone.height, k.to_h);
    ASSERT_EQ(alone.channels, k.c);
    EXPECT_EQ(resize_triangle(in, k.to_w, k.to_h, /*spread_over_cores=*/true).pixels, alone.pixels);
    const std::vector<std::uint8_t> expected = triangle_by_sample(in, k.to_w, k.to_h);
    ASSERT_EQ(alone.pixels.size(), expected.size());
    std::size_t off = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
      off += std::abs(int(alone.pixels[i]) - int(expected[i])) > 1;
    EXPECT_EQ(off, 0u) << "samples more than one level away from the filter";
  }
}

// ---- ffmpeg output and its parsers ----

TEST(FfmpegParseTest, DurationsShowinfoTimesAndGaps) {
  struct Dur {
    const char* text;
    std::optional<std::uint64_t> ms;
  };
  for (const Dur& d : {Dur{"  Duration: 00:00:10.00, start: 0.000000", 10000},
                       Dur{"Duration: N/A, bitrate\n  Duration: 01:02:03.456, start", 3723456},
                       Dur{"Duration: +2:00:00.5,", 7200500}, Dur{"Duration: 00:60:00.00,", std::nullopt},
                       Dur{"Duration: 00:00:60.00,", std::nullopt},
                       Dur{"Duration: 00:00:00.00,", std::nullopt}, Dur{"no duration here", std::nullopt}}) {
    EXPECT_EQ(parse_ffmpeg_duration(d.text), d.ms) << d.text;
  }
  const std::string showinfo =
      "[Parsed_showinfo_1 @ 0x1] config in time_base: 1/12800, frame_rate: 25/1\n"
      "[Parsed_showinfo_1 @ 0x1] n:   0 pts:      0 pts_time:0       duration:512\n"
      "[Parsed_showinfo_1 @ 0x1] n:   1 pts: 115200 pts_time:9       duration:512\n"
      "[Parsed_showinfo_1 @ 0x1] n:   2 pts:  bogus pts_time:9.5     duration:512\n"
      "[Parsed_showinfo_1 @ 0x1] n:   3 pts:  nan   pts_time:nope\n";
  EXPECT_EQ(read_showinfo_times(showinfo, 0), (std::vector<std::uint64_t>{0, 9000, 9500}));
  EXPECT_EQ(read_showinfo_times(showinfo, 2000), (std::vector<std::uint64_t>{2000, 11000, 11500}));
  EXPECT_EQ(read_showinfo_times(showinfo, -4000), (std::vector<std::uint64_t>{0, 5000, 5500}));

  struct Slots {
    std::uint64_t span, slots;
  };
  for (const Slots& s : {Slots{4001, 2}, Slots{4800, 2}, Slots{5000, 3}, Slots{12000, 6}, Slots{9000, 5}})
    EXPECT_EQ(gap_slots(s.span), s.slots) << s.span;
  struct Gaps {
    std::vector<std::uint64_t> iframes;
    std::uint64_t duration;
    std::vector<FrameGap> gaps;
    bool first;
  };
  for (const Gaps& g : {Gaps{{0}, 3000, {}, false}, Gaps{{0, 9000}, 10000, {{0, 9000, 5}}, false},
                        Gaps{{}, 12000, {{0, 12000, 6}}, true}, Gaps{{0, 4000}, 8000, {}, false},
                        Gaps{{6000}, 6000, {{0, 6000, 3}}, true}}) {
    VideoIframeProbe probe{g.iframes, {}, g.duration, false};
    build_frame_gaps(probe);
    EXPECT_EQ(probe.gaps, g.gaps);
    EXPECT_EQ(probe.select_first_frame, g.first);
  }
  EXPECT_EQ(join_select_terms({}), "0");
  EXPECT_EQ(join_select_terms({"a"}), "a");
  EXPECT_EQ(join_select_terms({"a", "b", "c"}), "(a+(b+c))");
  EXPECT_EQ(format_ffmpeg_time_select({0, 9000, 5}, 0),
            "gt(max(0\\,min(4\\,floor((t+0.000-0.000+0.000001)*5/"
            "9.000)))\\,max(0\\,min(4\\,floor((ld(0)-0.000+0.000001)*"
            "5/9.000))))");
  EXPECT_EQ(ms_to_seconds_text(0), "0.000");
  EXPECT_EQ(ms_to_seconds_text(12345), "12.345");
}

TEST(FfmpegRunnerTest, OutputChecksCapsAndOptions) {
  EXPECT_EQ(check_ffmpeg_output({"", "", 1 << 8}).error().message, "FFmpeg failed: ");
  const std::string long_err = std::string(5000, 'a') + "\xC3\xA9" + std::string(3999, 'z');
  const auto failed = check_ffmpeg_output({"", long_err, 256});
  EXPECT_EQ(failed.error().message, "FFmpeg failed: \xC3\xA9" + std::string(3999, 'z'));
  EXPECT_EQ(failed.error().kind, MediaFailure::invalid_data);
  EXPECT_EQ(*check_ffmpeg_output({"out", "err \xFF", 0}), "err \xEF\xBF\xBD");

  // The capture cap: 16 MiB kept, one byte more fails after the stream ends.
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1], extra] {
      const std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      }
      if (extra) {
        EXPECT_EQ(::write(fd, "y", 1), 1);
      }
      ::close(fd);
    });
    auto read = read_ffmpeg_output_capped(fds[0]);
    writer.join();
    if (extra) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "FFmpeg output exceeded capture limit");
    } else {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->size(), kFfmpegCaptureLimit);
    }
  }

  EXPECT_TRUE(ffmpeg_help_has_option("", "  -fps_mode[:<stream_spec>]  set framerate mode\n", "-fps_mode"));
  EXPECT_TRUE(ffmpeg_help_has_option("-vsync  <int>  video sync\n", "", "-vsync"));
  EXPECT_FALSE(ffmpeg_help_has_option("-vsyncx\n uses -vsync inside\n", "", "-vsync"));

  struct Limit {
    std::optional<std::uint64_t> setting;
    std::size_t processors, limit;
  };
  const Limit limits[] = {{std::nullopt, 12, 12},  {0, 12, 12},         {500, 12, 64}, {3, 12, 3},
                          {std::nullopt, 100, 64}, {std::nullopt, 0, 1}};
  for (const Limit& l : limits) {
    EXPECT_EQ(ffmpeg_slot_limit_for(l.setting, l.processors), l.limit);
  }
  EXPECT_EQ(*ffmpeg_sync_option(), FfmpegSyncOption::fps_mode);  // Debian's ffmpeg 5.1
}

TEST(FfmpegRunnerTest, UsableCandidatesAndTheLoginShellProbe) {
  base::testing::TempDir dir;
  const std::string real = *ffmpeg_path();
  ASSERT_TRUE(ffmpeg_usable(real));
  std::ofstream(dir / "broken") << "#!/bin/sh\nexit 3\n";
  std::ofstream(dir / "slow") << "#!/bin/sh\nsleep 30\n";
  ::chmod((dir / "broken").c_str(), 0755);
  ::chmod((dir / "slow").c_str(), 0755);
  EXPECT_FALSE(ffmpeg_usable(""));
  EXPECT_FALSE(ffmpeg_usable("ffmpeg"));  // relative
  EXPECT_FALSE(ffmpeg_usable(dir.path().string()));
  EXPECT_FALSE(ffmpeg_usable((dir / "broken").string()));
  const auto started = Clock::now();
  EXPECT_FALSE(ffmpeg_usable((dir / "slow").string()));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  // A shell that prints a non-path line first, then the real one: only the first non-empty line
  // counts, so it fails; one printing the real path with blanks around it passes.
  std::ofstream(dir / "alias_sh") << "#!/bin/sh\necho\necho 'alias ffmpeg=x'\necho " << real << "\n";
  std::ofstream(dir / "good_sh") << "#!/bin/sh\necho '   " << real << "  '\n";
  ::chmod((dir / "alias_sh").c_str(), 0755);
  ::chmod((dir / "good_sh").c_str(), 0755);
  EXPECT_EQ(find_ffmpeg_with_login_shell({(dir / "alias_sh").string()}, std::nullopt), std::nullopt);
  EXPECT_EQ(find_ffmpeg_with_login_shell(
                {(dir / "missing_sh").string(), (dir / "alias_sh").string(), (dir / "good_sh").string()},
                std::nullopt),
            real);
}

// The sync-option probe's answer is kept for the process, but a probe that ran out of time is
// asked again: here an ffmpeg of the test's own hangs on its first help request only.
TEST(FfmpegRunnerTest, AProbeThatRanOutOfTimeIsAskedAgain) {
  base::testing::TempDir dir;
  const fs::path fake = dir / "ffmpeg", marker = dir / "slow-once";
  std::ofstream(fake) << "#!/bin/sh\nfor a; do [ \"$a\" = -version ] && exit 0; done\n"
                      << "if [ ! -e " << marker << " ]; then : > " << marker << "; exec sleep 30; fi\n"
                      << "echo ' -fps_mode <string>  set framerate mode'\n";
  ::chmod(fake.c_str(), 0755);
  ::setenv("VANDRELLE_FFMPEG_PATH", fake.c_str(), 1);
  if (ffmpeg_path() != fake.string()) GTEST_SKIP() << "ffmpeg was found before: run this test alone";
  const auto first = ffmpeg_sync_option();
  if (!fs::exists(marker)) GTEST_SKIP() << "the probe ran before: run this test alone";
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "Cannot determine FFmpeg video sync option support: visual search timed out");
  const auto again = ffmpeg_sync_option();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, FfmpegSyncOption::fps_mode);
}

TEST(FfmpegRunnerTest, TheGateCancelsWaitersPromptly) {
  // Hold every slot, then let four waiters see their query cancelled.
  const std::size_t limit = ffmpeg_slot_limit();
  for (std::size_t i = 0; i < limit; ++i) ASSERT_TRUE(acquire_ffmpeg_slot(false, 0, nullptr));
  VisualQueryLimits limits;
  std::vector<std::thread> waiters;
  std::atomic<int> cancelled{0};
  std::atomic<std::int64_t> worst_ms{0};
  std::atomic<std::int64_t> cancel_at{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto got = acquire_ffmpeg_slot(false, 0, &limits);
      const auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
      if (!got && got.error().message == "visual search cancelled") ++cancelled;
      std::int64_t seen = worst_ms.load();
      while (now - cancel_at.load() > seen && !worst_ms.compare_exchange_weak(seen, now - cancel_at.load())) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  cancel_at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  limits.cancel->store(true);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(cancelled.load(), 4);
  EXPECT_LT(worst_ms.load(), 1000);  // about 50 ms; generous for a loaded machine
  // A deadline in the past times out; a moved generation cancels index work.
  VisualQueryLimits late;
  late.deadline = Clock::now();
  EXPECT_EQ(acquire_ffmpeg_slot(false, 0, &late).error().message, "visual search timed out");
  EXPECT_EQ(
      acquire_ffmpeg_slot(true, visual_run_state().index_generation.load() + 1, nullptr).error().message,
      "visual indexing cancelled");
  for (std::size_t i = 0; i < limit; ++i) release_ffmpeg_slot();
  EXPECT_TRUE(acquire_ffmpeg_slot(false, 0, nullptr));
  release_ffmpeg_slot();
}

TEST(FfmpegRunnerTest, ChildrenRunWithTheRealUsersIdentityWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The elevation's record of the person behind sudo, set before anything reads it.
  ::setenv("VANDRELLE_REAL_UID", "65534", 1);
  ::setenv("VANDRELLE_REAL_GID", "65534", 1);
  ::setenv("VANDRELLE_REAL_USER", "nobody", 1);
  ::unsetenv("SUDO_UID");
  ::unsetenv("PKEXEC_UID");
  const auto identity = child_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->uid, 65534u);
  // Whatever program stands where ffmpeg is looked for runs with that identity, not as root.
  platform::Command command = ffmpeg_program();
  command.program = "/usr/bin/id";
  command.args = {"-u"};
  auto run = run_ffmpeg_for_search(command, VisualQueryLimits{});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, "65534\n");
  command.args = {"-G"};
  run = run_ffmpeg_for_index(command, false, 0);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes.find("0 "), std::string::npos) << run->stdout_bytes;
  EXPECT_NE(run->stdout_bytes, "0\n");
}

// The search order as root with a real user behind the elevation: the user's ~/bin before
// ~/.local/bin, a broken program skipped, then the user's login shell, run as that user.
TEST(FfmpegRunnerTest, LocatorOrderForTheRealUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (creates a test user)";
  const std::string user = "vdvisual";
  const fs::path home = "/home/" + user;
  run_shell("userdel -r " + user + " >/dev/null 2>&1");
  ASSERT_TRUE(base::testing::ensure_system_user(user, "-m -s /bin/bash"));
  struct Cleanup {
    std::string user;
    ~Cleanup() { run_shell("userdel -r " + user + " >/dev/null 2>&1"); }
  } cleanup{user};
  struct passwd* pw = ::getpwnam(user.c_str());
  ASSERT_TRUE(pw);
  const std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
  ::setenv("VANDRELLE_REAL_UID", uid.c_str(), 1);
  ::setenv("VANDRELLE_REAL_GID", gid.c_str(), 1);
  ::setenv("VANDRELLE_REAL_USER", user.c_str(), 1);
  ::setenv("VANDRELLE_REAL_HOME", home.c_str(), 1);
  ::unsetenv("SUDO_UID");
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("VANDRELLE_FFMPEG_PATH");
  // No ffmpeg on the daemon's own PATH, nor in the shells it would ask without a user.
  base::testing::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  ::setenv("SHELL", "/nonexistent", 1);
  const std::string real = "/usr/bin/ffmpeg";
  ASSERT_TRUE(fs::exists(real));
  auto as_user = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p; };
  for (const char* sub : {"bin", ".local", ".local/bin", "tools"}) {
    fs::create_directories(home / sub);
    as_user(home / sub);
  }
  std::ofstream(home / "bin" / "ffmpeg") << "#!/bin/sh\nexit 1\n";
  ::chmod((home / "bin" / "ffmpeg").c_str(), 0755);
  fs::create_symlink(real, home / ".local/bin/ffmpeg");
  EXPECT_EQ(find_ffmpeg(), (home / ".local/bin/ffmpeg").string());  // the broken ~/bin one is passed over
  fs::remove(home / "bin" / "ffmpeg");
  fs::create_symlink(real, home / "bin" / "ffmpeg");
  EXPECT_EQ(find_ffmpeg(), (home / "bin" / "ffmpeg").string());
  // Neither: the user's login shell names one of the user's own folders.
  fs::remove(home / "bin" / "ffmpeg");
  fs::remove(home / ".local/bin/ffmpeg");
  fs::create_symlink(real, home / "tools" / "ffmpeg");
  std::ofstream(home / ".bash_profile") << "export PATH=\"$HOME/tools:$PATH\"\n";
  as_user(home / ".bash_profile");
  EXPECT_EQ(find_ffmpeg_with_login_shell({"/bin/bash"}, platform::resolve_real_user()),
            (home / "tools/ffmpeg").string());
  EXPECT_EQ(find_ffmpeg(), (home / "tools/ffmpeg").string());
  // A shell that prints what the user's profile says runs as the user, not as root.
  std::ofstream(home / ".bash_profile") << "id -u > \"$HOME/who\"\n";
  (void)find_ffmpeg_with_login_shell({"/bin/bash"}, platform::resolve_real_user());
  EXPECT_EQ(testing_read(home / "who"), uid + "\n");
}

// ---- videos ----

// A 10 s test video with key frames at 0 and 9 s only.
std::string make_video(const base::testing::TempDir& dir, const std::string& name, const std::string& keys,
                       int seconds = 10) {
  const std::string path = (dir / name).string();
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t " +
                          std::to_string(seconds) +
                          " -c:v libx264 -pix_fmt yuv420p -g 100000 -keyint_min 100000 -sc_threshold 0 "
                          "-force_key_frames " +
                          keys + " " + path;
  EXPECT_EQ(run_shell(cmd), 0) << cmd;
  return path;
}

TEST(VideoFramesTest, ProbeFindsKeyFramesGapsAndFrameBatches) {
  base::testing::TempDir dir;
  // Frames go to a folder of their own under the temporary folder; point that at this test's own folder so
  // the check below sees only what this batch left, not the frames of other tests running at the same time.
  base::testing::TempDir tmp;
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  struct RestoreTmpdir {
    const char* old;
    std::string saved;
    ~RestoreTmpdir() { old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{old_tmpdir, saved_tmpdir};
  const std::string video = make_video(dir, "clip.mp4", "0,9");
  const std::uint64_t g = begin_visual_run();
  auto probe = probe_video_iframes(video, true, g);
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(probe->iframe_times_ms, (std::vector<std::uint64_t>{0, 9000}));
  EXPECT_EQ(probe->duration_ms, 10000u);
  EXPECT_EQ(probe->gaps, (std::vector<FrameGap>{{0, 9000, 5}}));
  EXPECT_FALSE(probe->select_first_frame);

  auto batch = index_video_frame_batch(video, *probe, true, 0, 0, g);
  ASSERT_TRUE(batch) << batch.error().message;
  // Key frames 0 and 9000 and one frame in each later fifth of the gap.
  EXPECT_GE(batch->frame_count, 5u);
  EXPECT_LE(batch->frame_count, 7u);
  EXPECT_TRUE(batch->done);
  EXPECT_FALSE(batch->rows.empty());
  std::uint64_t last = 0, last_id = 0;
  for (const auto& row : batch->rows) {
    EXPECT_GE(row.timestamp_ms, last);
    EXPECT_GE(row.frame_id, last_id);
    last = row.timestamp_ms;
    last_id = row.frame_id;
  }
  EXPECT_EQ(last, 9000u);
  EXPECT_EQ(last_id, batch->frame_count - 1);
  // Nothing is left in the temporary folder.
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".jpg");
  // Key frames at most 4 s apart leave nothing to pick between them: the key frames alone come
  // out, each with its own time.
  const std::string dense = make_video(dir, "dense.mp4", "0,3,6,9");
  auto dense_probe = probe_video_iframes(dense, true, g);
  ASSERT_TRUE(dense_probe) << dense_probe.error().message;
  EXPECT_TRUE(dense_probe->gaps.empty());
  fs::create_directories(dir / "dense-frames");
  auto frames = extract_video_frames(dense, (dir / "dense-frames").string(), *dense_probe, true, 0, true, g);
  ASSERT_TRUE(frames) << frames.error().message;
  std::vector<std::uint64_t> times;
  for (const auto& f : *frames) times.push_back(f.timestamp_ms);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 3000, 6000, 9000}));
  // A moved generation ends the work with the cancellation text.
  visual_run_state().indexing = true;
  ASSERT_TRUE(request_visual_stop());
  visual_run_state().indexing = false;
  auto stopped = index_video_frame_batch(video, *probe, true, 0, 0, g);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "visual indexing cancelled");
  EXPECT_FALSE(request_visual_stop());  // idle: nothing moves
}

TEST(VideoFramesTest, PreviewsOfImagesAndVideoFrames) {
  struct Thumb {
    std::uint32_t w, h, tw, th;
  };
  for (const Thumb& t : {Thumb{100, 50, 360, 180}, Thumb{4000, 3000, 320, 240}, Thumb{1, 10000, 1, 240}})
    EXPECT_EQ(thumbnail_size(t.w, t.h), std::make_pair(t.tw, t.th));
  base::testing::TempDir dir;
  ASSERT_TRUE(cv::imwrite((dir / "p.png").string(), drawn_picture(100, 50, 1)));
  auto jpeg = encode_jpeg((dir / "p.png").string());
  ASSERT_TRUE(jpeg);
  const cv::Mat back =
      cv::imdecode(std::vector<std::uint8_t>(jpeg->bytes.begin(), jpeg->bytes.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(back.cols, 360);
  EXPECT_EQ(back.rows, 180);
  const std::string video = make_video(dir, "v.mp4", "0", 3);
  VisualQueryLimits limits;
  auto frame = make_visual_preview(video, true, 0, limits);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->mime, "image/jpeg");
  EXPECT_EQ(
      cv::imdecode(std::vector<std::uint8_t>(frame->bytes.begin(), frame->bytes.end()), cv::IMREAD_COLOR)
          .cols,
      320);
  EXPECT_FALSE(make_visual_preview(video, true, 60000, limits));  // beyond the end
  EXPECT_FALSE(make_visual_preview((dir / "p.heic").string(), false, 0, limits));
  limits.cancel->store(true);
  EXPECT_FALSE(make_visual_preview((dir / "p.png").string(), false, 0, limits));
}

// ---- query cache ----

TEST(QueryCacheTest, NamesTypesAndPurge) {
  struct Name {
    std::string in, out;
  };
  for (const Name& n :
       {Name{"holiday clip 2024.MOV", "holiday_clip_2024.MOV"}, Name{"\xC3\x89t\xC3\xA9.png", "_t_.png"},
        Name{"", "query.bin"}, Name{"../../etc/passwd", ".._.._etc_passwd"},
        Name{std::string(120, 'a'), std::string(96, 'a')}}) {
    EXPECT_EQ(sanitize_query_file_name(n.in), n.out) << n.in;
  }
  struct Type {
    const char* name;
    const char* type;
  };
  for (const Type& t :
       {Type{"a.JPG", "image/jpeg"}, Type{"b.m4v", "video/mp4"}, Type{"c.mkv", "video/x-matroska"},
        Type{".png", "application/octet-stream"}, Type{"noext", "application/octet-stream"},
        Type{"x.MOV", "video/quicktime"}, Type{"dir.png/file", "application/octet-stream"}}) {
    EXPECT_EQ(media_type_for_name(t.name), t.type) << t.name;
  }
  base::testing::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    const char* name;
    std::chrono::milliseconds age;
    bool kept;
  };
  const Entry entries[] = {{"exact", std::chrono::milliseconds(1800000), true},
                           {"older", std::chrono::milliseconds(1800001), false},
                           {"future", std::chrono::milliseconds(-60000), true},
                           {"fresh", std::chrono::milliseconds(1000), true}};
  for (const Entry& e : entries) {
    std::ofstream(dir / e.name) << "q";
    fs::last_write_time(dir / e.name, now - e.age);
  }
  fs::create_directory(dir / "sub");
  fs::last_write_time(dir / "sub", now - std::chrono::hours(5));
  purge_query_cache(dir.path(), now);
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir / e.name), e.kept) << e.name;
  EXPECT_TRUE(fs::exists(dir / "sub"));
  EXPECT_EQ(count_query_cache_files(dir.path()), 4u);
  EXPECT_EQ(count_query_cache_files(dir / "missing"), 0u);
}

}  // namespace
}  // namespace vandrelle::com::visual_media
