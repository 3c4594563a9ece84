#include "core/com/visual_media/whole_picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/com/visual_media/image_decode.hpp"

namespace vandrelle::com::visual_media {

namespace {

constexpr int kGreySide = 16;
constexpr int kColourSide = 8;
// Below this spread of the averaged grey levels (standard deviation over the boxes, in grey
// levels) a picture is one colour for every purpose here: JPEG's blocks and a PNG's dither would
// decide its code.
constexpr double kMinSpread = 1.5;
constexpr float kMaxAspectRatio = 1.1f;
// A picture whose colour differences stay this close to grey on average (in grey levels) counts
// as grey: its colours are not compared.
constexpr double kMinColour = 3.0;
// Colours agree when the squared distance of the two colour codes is at most this share of their
// summed squared lengths, and no box's colour moved by more than kMaxColourShift grey levels (both
// differences together): a re-encoded copy keeps its boxes' mean colours within a few levels,
// another colouring of one design (a warm and a cold variant, a purple glow added to a green one)
// moves them all or some by far more.
constexpr double kColourAgreement = 0.1;
constexpr int kMaxColourShift = 20;
constexpr double kMinColourScale = 0.7;

struct Channels {
  float y = 0, b = 0, r = 0;  // grey, blue less grey, red less grey
};

Channels pixel(const DecodedImage& image, std::size_t i) {
  if (image.channels < 3) return {static_cast<float>(image.pixels[i * image.channels]), 0, 0};
  const std::uint8_t* p = &image.pixels[i * image.channels];
  const float y = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
  return {y, p[2] - y, p[0] - y};
}

// Means over side x side boxes; a side shorter than the grid repeats its pixels.
std::vector<Channels> box_means(const DecodedImage& image, int side) {
  std::vector<Channels> out(static_cast<std::size_t>(side * side));
  const std::uint64_t w = image.width, h = image.height;
  for (int by = 0; by < side; ++by) {
    const std::uint64_t y0 = h * by / side, y1 = std::max(y0 + 1, h * (by + 1) / side);
    for (int bx = 0; bx < side; ++bx) {
      const std::uint64_t x0 = w * bx / side, x1 = std::max(x0 + 1, w * (bx + 1) / side);
      double sy = 0, sb = 0, sr = 0;
      for (std::uint64_t y = y0; y < y1; ++y)
        for (std::uint64_t x = x0; x < x1; ++x) {
          const Channels c = pixel(image, y * w + x);
          sy += c.y, sb += c.b, sr += c.r;
        }
      const double n = static_cast<double>((y1 - y0) * (x1 - x0));
      out[by * side + bx] = {static_cast<float>(sy / n), static_cast<float>(sb / n),
                             static_cast<float>(sr / n)};
    }
  }
  return out;
}

// A 64-bit hash of the size and the bytes, eight bytes a step (a picture of 800 x 600 in colour
// is 1.4 MB: a byte at a time cost more than its look); 0 is kept for "no picture".
std::uint64_t hash_pixels(const DecodedImage& image) {
  auto mix = [](std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
  };
  std::uint64_t h = mix(0x243F6A8885A308D3ull, (std::uint64_t{image.width} << 32) | image.height);
  h = mix(h, image.channels);
  const std::size_t n = image.pixels.size(), whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, image.pixels.data() + i, 8);
    h = mix(h, word);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, image.pixels.data() + whole, n - whole);
  h = mix(mix(h, tail), n);
  return h == 0 ? 1 : h;
}

}  // namespace

WholePicture describe_whole_picture(const DecodedImage& image) {
  WholePicture out;
  if (image.width == 0 || image.height == 0 || image.channels == 0 ||
      image.pixels.size() < std::size_t{image.width} * image.height * image.channels)
    return out;
  out.pixels_hash = hash_pixels(image);
  const std::vector<Channels> grey = box_means(image, kGreySide);
  double mean = 0;
  for (const Channels& c : grey) mean += c.y;
  mean /= static_cast<double>(grey.size());
  double energy = 0;
  for (const Channels& c : grey) energy += (c.y - mean) * (c.y - mean);
  if (std::sqrt(energy / static_cast<double>(grey.size())) < kMinSpread) return out;
  const double norm = std::sqrt(energy);
  for (std::size_t i = 0; i < kWholeGreyCells; ++i)
    out.grey[i] = static_cast<std::int8_t>(std::lround((grey[i].y - mean) / norm * 127.0));
  const std::vector<Channels> colour = box_means(image, kColourSide);
  for (std::size_t i = 0; i < colour.size(); ++i) {
    out.colour[i] = static_cast<std::int8_t>(std::lround(std::clamp(colour[i].b / 2.0, -127.0, 127.0)));
    out.colour[colour.size() + i] =
        static_cast<std::int8_t>(std::lround(std::clamp(colour[i].r / 2.0, -127.0, 127.0)));
  }
  out.aspect = static_cast<float>(image.width) / static_cast<float>(image.height);
  return out;
}

namespace {

// A frame's edge: neighbouring pixels this far apart in grey levels. A picture in a viewer stands
// out from the window's even ground by far more; a soft shadow or a picture's own gradient by less.
constexpr float kFrameStep = 16.0f;
// A side is framed where at least this share of its pixels step (a picture's own border colour
// meets the ground's in places).
constexpr double kFrameCover = 0.8;
// A framed picture covers at least this share of each side of the whole (and of its area), and
// at most this share of its area (larger is the whole picture again, with a border).
constexpr double kMinFramedSide = 0.1;
constexpr double kMinFramedArea = 0.02;
constexpr double kMaxFramedArea = 0.9;
// The longest edges of each direction that are tried as sides.
constexpr std::size_t kFrameEdges = 48;

struct Segment {
  int at = 0;              // the boundary: between pixel at - 1 and pixel at
  int first = 0, end = 0;  // the run along it
};

// Counts of stepping pixels along each boundary, summed along the run so that any stretch of a
// boundary is counted in one subtraction.
struct EdgeCounts {
  int boundaries = 0, length = 0;
  std::vector<int> sums;  // boundaries x (length + 1)
  int count(int at, int first, int end) const {
    const std::size_t row = static_cast<std::size_t>(at) * static_cast<std::size_t>(length + 1);
    return sums[row + static_cast<std::size_t>(end)] - sums[row + static_cast<std::size_t>(first)];
  }
  bool framed(int at, int first, int end) const {
    return end > first && count(at, first, end) >= kFrameCover * (end - first);
  }
};

// `vertical`: boundaries between columns (runs along y); else between rows (runs along x).
EdgeCounts edge_counts(const std::vector<float>& grey, int w, int h, bool vertical) {
  EdgeCounts e;
  e.boundaries = vertical ? w : h;
  e.length = vertical ? h : w;
  e.sums.assign(static_cast<std::size_t>(e.boundaries) * static_cast<std::size_t>(e.length + 1), 0);
  for (int at = 1; at < e.boundaries; ++at) {
    int* row = &e.sums[static_cast<std::size_t>(at) * static_cast<std::size_t>(e.length + 1)];
    for (int i = 0; i < e.length; ++i) {
      const std::size_t p =
          vertical ? static_cast<std::size_t>(i) * w + at : static_cast<std::size_t>(at) * w + i;
      const std::size_t q = vertical ? p - 1 : p - static_cast<std::size_t>(w);
      row[i + 1] = row[i] + (std::abs(grey[p] - grey[q]) >= kFrameStep ? 1 : 0);
    }
  }
  return e;
}

// The longest runs of stepping pixels along each boundary (gaps of a few pixels bridged), at least
// `least` long, longest first.
std::vector<Segment> long_edges(const EdgeCounts& e, int least) {
  constexpr int kGap = 3;
  std::vector<Segment> out;
  for (int at = 1; at < e.boundaries; ++at) {
    int start = -1, last = -1;
    for (int i = 0; i <= e.length; ++i) {
      const bool step = i < e.length && e.count(at, i, i + 1) == 1;
      if (step) {
        if (start < 0 || i - last > kGap) {
          if (start >= 0 && last + 1 - start >= least) out.push_back({at, start, last + 1});
          start = i;
        }
        last = i;
      }
    }
    if (start >= 0 && last + 1 - start >= least) out.push_back({at, start, last + 1});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Segment& a, const Segment& b) { return a.end - a.first > b.end - b.first; });
  if (out.size() > kFrameEdges) out.resize(kFrameEdges);
  return out;
}

// The boundary within a few pixels of `near` that is framed best over [first, end), or -1.
int framed_boundary(const EdgeCounts& e, int near, int first, int end) {
  int best = -1, best_count = 0;
  for (int at = std::max(1, near - 2); at <= std::min(e.boundaries - 1, near + 2); ++at) {
    const int c = e.count(at, first, end);
    if (c > best_count && e.framed(at, first, end)) best = at, best_count = c;
  }
  return best;
}

DecodedImage cut(const DecodedImage& image, int x0, int y0, int x1, int y1) {
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(x1 - x0);
  out.height = static_cast<std::uint32_t>(y1 - y0);
  out.channels = image.channels;
  out.pixels.resize(std::size_t{out.width} * out.height * out.channels);
  const std::size_t row = std::size_t{out.width} * out.channels;
  for (int y = y0; y < y1; ++y)
    std::memcpy(&out.pixels[static_cast<std::size_t>(y - y0) * row],
                &image.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x0)) *
                              image.channels],
                row);
  return out;
}

}  // namespace

std::vector<WholePicture> describe_framed_pictures(const DecodedImage& image) {
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  if (w < 16 || h < 16 || image.channels == 0 ||
      image.pixels.size() < std::size_t{image.width} * image.height * image.channels)
    return {};
  std::vector<float> grey(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = pixel(image, i).y;
  const EdgeCounts columns = edge_counts(grey, w, h, true), rows = edge_counts(grey, w, h, false);
  const int min_w = std::max(8, static_cast<int>(kMinFramedSide * w));
  const int min_h = std::max(8, static_cast<int>(kMinFramedSide * h));
  const std::vector<Segment> sides = long_edges(columns, min_h);
  struct Frame {
    int x0, y0, x1, y1;
    long area() const { return static_cast<long>(x1 - x0) * (y1 - y0); }
  };
  std::vector<Frame> frames;
  const double whole = static_cast<double>(w) * h;
  for (std::size_t i = 0; i < sides.size(); ++i)
    for (std::size_t j = 0; j < sides.size(); ++j) {
      const Segment& left = sides[i];
      const Segment& right = sides[j];
      if (right.at - left.at < min_w) continue;
      const int first = std::max(left.first, right.first), end = std::min(left.end, right.end);
      if (end - first < min_h) continue;
      // The top and the bottom where the two sides' common run begins and ends.
      const int top = framed_boundary(rows, first, left.at, right.at);
      const int bottom = framed_boundary(rows, end, left.at, right.at);
      if (top < 0 || bottom < 0 || bottom - top < min_h) continue;
      if (!columns.framed(left.at, top, bottom) || !columns.framed(right.at, top, bottom)) continue;
      const Frame f{left.at, top, right.at, bottom};
      const double share = static_cast<double>(f.area()) / whole;
      if (share < kMinFramedArea || share > kMaxFramedArea) continue;
      const bool known = std::any_of(frames.begin(), frames.end(), [&](const Frame& g) {
        return std::abs(g.x0 - f.x0) <= 3 && std::abs(g.x1 - f.x1) <= 3 && std::abs(g.y0 - f.y0) <= 3 &&
               std::abs(g.y1 - f.y1) <= 3;
      });
      if (!known) frames.push_back(f);
    }
  std::stable_sort(frames.begin(), frames.end(),
                   [](const Frame& a, const Frame& b) { return a.area() > b.area(); });
  std::vector<WholePicture> out;
  for (const Frame& f : frames) {
    if (out.size() == kMaxFramedPictures) break;
    // One pixel in from each side: resizing blends the frame's edge into it.
    WholePicture look = describe_whole_picture(cut(image, f.x0 + 1, f.y0 + 1, f.x1 - 1, f.y1 - 1));
    if (!look.usable()) continue;
    out.push_back(look);
  }
  return out;
}

namespace {

// A band of rows of both grids: the picture less what a caption bar covers.
struct Band {
  int grey_first, grey_end;      // rows of the 16 x 16 grid
  int colour_first, colour_end;  // rows of the 8 x 8 grid
};
// The whole picture; without its bottom sixth (a caption bar over the bottom) and without its top
// sixth (a title over the top). A caption covers a sixth of the height or less, so the rows kept
// are those it leaves whole.
constexpr Band kBands[] = {{0, 16, 0, 8}, {0, 13, 0, 6}, {3, 16, 2, 8}};

// Sums over one row of both grey codes, from which any band's cosine follows: a search compares
// the query with every indexed picture, three bands each, so a row is read once.
struct RowSums {
  std::int64_t a = 0, b = 0, aa = 0, bb = 0, ab = 0;
};

std::array<RowSums, kGreySide> grey_rows(const WholePicture& a, const WholePicture& b) {
  std::array<RowSums, kGreySide> rows{};
  for (int r = 0; r < kGreySide; ++r) {
    std::int32_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int c = 0; c < kGreySide; ++c) {
      const std::int32_t x = a.grey[r * kGreySide + c], y = b.grey[r * kGreySide + c];
      sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
    }
    rows[r] = {sa, sb, saa, sbb, sab};
  }
  return rows;
}

// The cosine of the two grey codes over the band's rows, each less its own mean there.
float grey_similarity(const std::array<RowSums, kGreySide>& rows, const Band& band) {
  RowSums t;
  for (int r = band.grey_first; r < band.grey_end; ++r) {
    t.a += rows[r].a, t.b += rows[r].b, t.aa += rows[r].aa, t.bb += rows[r].bb, t.ab += rows[r].ab;
  }
  const double n = static_cast<double>((band.grey_end - band.grey_first) * kGreySide);
  const double dot = static_cast<double>(t.ab) - static_cast<double>(t.a) * static_cast<double>(t.b) / n;
  const double na = static_cast<double>(t.aa) - static_cast<double>(t.a) * static_cast<double>(t.a) / n;
  const double nb = static_cast<double>(t.bb) - static_cast<double>(t.b) * static_cast<double>(t.b) / n;
  // A band nearly even on either side says nothing (the codes' steps would decide).
  if (!(na > n) || !(nb > n)) return 0;
  return static_cast<float>(dot / std::sqrt(na * nb));
}

// Mean squared colour difference from grey, in grey levels, of each row of the 8 x 8 grid.
std::array<std::int32_t, kColourSide> colour_rows(const WholePicture& w) {
  constexpr std::size_t half = kWholeColourCells / 2;
  std::array<std::int32_t, kColourSide> rows{};
  for (int r = 0; r < kColourSide; ++r)
    for (int c = 0; c < kColourSide; ++c) {
      const std::size_t i = static_cast<std::size_t>(r * kColourSide + c);
      rows[r] += 4 * (w.colour[i] * w.colour[i] + w.colour[half + i] * w.colour[half + i]);
    }
  return rows;
}

bool colours_agree(const WholePicture& a, const WholePicture& b, const Band& band) {
  constexpr std::size_t half = kWholeColourCells / 2;
  const std::size_t first = static_cast<std::size_t>(band.colour_first) * kColourSide;
  const std::size_t end = static_cast<std::size_t>(band.colour_end) * kColourSide;
  const auto ra = colour_rows(a), rb = colour_rows(b);
  double ea = 0, eb = 0;
  for (int r = band.colour_first; r < band.colour_end; ++r) ea += ra[r], eb += rb[r];
  const double cells = 2.0 * static_cast<double>(end - first);
  // A grey picture (or a grey copy) has no colours to compare.
  if (ea / cells < kMinColour * kMinColour || eb / cells < kMinColour * kMinColour) return true;
  // A brighter or more saturated copy scales its colours: they are compared after the scale
  // that brings b's nearest to a's, within the range a person's edit gives.
  double ab = 0, bb = 0;
  for (std::size_t i = first; i < end; ++i)
    for (const std::size_t at : {i, half + i}) {
      ab += static_cast<double>(a.colour[at]) * b.colour[at];
      bb += static_cast<double>(b.colour[at]) * b.colour[at];
    }
  const double scale = std::clamp(bb > 0 ? ab / bb : 1.0, kMinColourScale, 1.0 / kMinColourScale);
  double apart = 0, lengths = 0;
  for (std::size_t i = first; i < end; ++i) {
    const double db = a.colour[i] - scale * b.colour[i], dr = a.colour[half + i] - scale * b.colour[half + i];
    if (2 * (std::abs(db) + std::abs(dr)) > kMaxColourShift) return false;  // the codes hold half levels
    apart += db * db + dr * dr;
    for (const std::size_t at : {i, half + i})
      lengths +=
          static_cast<double>(a.colour[at]) * a.colour[at] + scale * scale * b.colour[at] * b.colour[at];
  }
  return apart <= kColourAgreement * lengths;
}

}  // namespace

float whole_picture_similarity(const WholePicture& a, const WholePicture& b) {
  if (!a.usable() || !b.usable()) return 0;
  const float ratio = a.aspect > b.aspect ? a.aspect / b.aspect : b.aspect / a.aspect;
  if (!(ratio <= kMaxAspectRatio)) return 0;
  // The grey bands first (one pass over the codes), the colours only for a band that would raise
  // the answer.
  const auto rows = grey_rows(a, b);
  float best = 0;
  for (const Band& band : kBands) {
    const float similarity = grey_similarity(rows, band);
    if (similarity > best && colours_agree(a, b, band)) best = similarity;
  }
  return best;
}

std::array<float, kWholePictureDims> whole_picture_floats(const WholePicture& w) {
  std::array<float, kWholePictureDims> out{};
  for (std::size_t i = 0; i < kWholeGreyCells; ++i) out[i] = static_cast<float>(w.grey[i]);
  for (std::size_t i = 0; i < kWholeColourCells; ++i)
    out[kWholeGreyCells + i] = static_cast<float>(w.colour[i]);
  return out;
}

bool same_pixels(const WholePicture& a, const WholePicture& b) {
  return a.pixels_hash != 0 && a.pixels_hash == b.pixels_hash;
}

WholePicture whole_picture_from_floats(std::span<const float> values, float aspect,
                                       std::uint64_t pixels_hash) {
  WholePicture out;
  out.pixels_hash = pixels_hash;
  if (values.size() != kWholePictureDims || !(aspect > 0)) return out;
  auto byte = [](float v) { return static_cast<std::int8_t>(std::lround(std::clamp(v, -127.0f, 127.0f))); };
  for (std::size_t i = 0; i < kWholeGreyCells; ++i) out.grey[i] = byte(values[i]);
  for (std::size_t i = 0; i < kWholeColourCells; ++i) out.colour[i] = byte(values[kWholeGreyCells + i]);
  out.aspect = aspect;
  return out;
}

}  // namespace vandrelle::com::visual_media
