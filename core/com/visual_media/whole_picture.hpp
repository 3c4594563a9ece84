// A picture's look as a whole: its grey levels averaged over a coarse grid, with the average
// colours of a coarser one. An identical copy, a re-encoded one (JPEG, another format), a scaled,
// greyed, brightened or slightly blurred copy all keep that look, whatever keypoints the picture
// has: a smooth wallpaper, a glass on a plain ground or a planet give SIFT too few points for any
// geometry to agree on, and their look still tells them apart. It does not survive a crop, a turn
// or the picture shown inside another one: those are the keypoints' work. A caption bar over the
// bottom or the top is allowed for: the look is also compared without those rows.
//
// The code: the grey image averaged over 16 x 16 boxes (the aspect ratio kept aside), less its
// mean and scaled to unit length, so brightness and contrast do not count; and the two colour
// differences (blue and red less grey) averaged over 8 x 8 boxes, in grey levels, so that two
// versions of one design in other colours are not one picture. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vandrelle::image {
struct DecodedImage;
}  // namespace vandrelle::image

namespace vandrelle::com::visual_media {

using DecodedImage = image::DecodedImage;

inline constexpr std::size_t kWholeGreyCells = 16 * 16;
inline constexpr std::size_t kWholeColourCells = 2 * 8 * 8;
inline constexpr std::size_t kWholePictureDims = kWholeGreyCells + kWholeColourCells;

struct WholePicture {
  std::array<std::int8_t, kWholeGreyCells> grey{};      // the unit vector times 127, rounded
  std::array<std::int8_t, kWholeColourCells> colour{};  // half grey levels, clamped to ±127
  float aspect = 0;                                     // width / height; 0 when there is no code
  // A hash of the described pixels and their size, never 0 for a picture: the very same picture
  // (the same file under another name) is found by it even when it has no look of its own.
  std::uint64_t pixels_hash = 0;
  // False for a picture too even to have a look of its own (one colour, or nearly so): its code
  // would be the noise of its encoding.
  bool usable() const { return aspect > 0; }
  bool operator==(const WholePicture&) const = default;
};

// `image` holds one grey or three RGB channels.
WholePicture describe_whole_picture(const DecodedImage& image);

// The pictures shown inside a picture (an image viewer's canvas in a screen shot, a photograph
// laid on a page), each with its own look: the rectangles framed on all four sides by straight
// edges against what surrounds them, the largest first, at most kMaxFramedPictures. A picture
// shown small inside another keeps too few keypoints of its own when it is smooth, and its look
// is then the one thing that finds it. Neither the whole picture nor a sliver of it is among them.
inline constexpr std::size_t kMaxFramedPictures = 8;
std::vector<WholePicture> describe_framed_pictures(const DecodedImage& image);

// How alike two looks are: the cosine of their grey codes in [-1, 1], over the whole picture or,
// when that is higher, without its bottom or its top sixth (where a caption bar goes); a band
// counts only where both are grey or their colours agree (a grey copy of a picture is still that
// picture). 0 when either has no look or their aspect ratios differ by more than a tenth (no copy
// that keeps the whole picture changes its shape).
float whole_picture_similarity(const WholePicture& a, const WholePicture& b);

// True when both describe the very same pixels.
bool same_pixels(const WholePicture& a, const WholePicture& b);

// The code as the floats the store keeps (grey, then colour), and back (a vector of another
// length, or an aspect that is not positive, gives no code; the hash is kept either way).
std::array<float, kWholePictureDims> whole_picture_floats(const WholePicture& w);
WholePicture whole_picture_from_floats(std::span<const float> values, float aspect,
                                       std::uint64_t pixels_hash);

}  // namespace vandrelle::com::visual_media
