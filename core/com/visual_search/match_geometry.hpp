// Whether the votes of one match lie the way a real copy's points do. A picture that shows
// another (cut, scaled, turned, recompressed) carries its keypoints onto the other's by one
// similarity (scale, turn and shift); descriptors that merely look alike (the same letter in two
// screenshots, a texture's grain) land anywhere. The check finds the similarity that most of the
// matched point pairs agree on (random pairs, best-matching first, then a least-squares fit on the
// agreeing ones) and keeps the pairs it carries within a few pixels. A picture photographed from
// the side bends its far points out of any similarity: a similarity that already holds enough
// pairs is then widened to an affine view and to a perspective one (least squares on the agreeing
// pairs, mirrored or overstretched views refused), each kept only when it gathers more pairs.
// Deterministic: the same pairs give the same answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vandrelle::com::visual_search {

// One vote as a pair of points: the query keypoint and the stored one, both in their grey
// image's pixels, with how alike their descriptors are (1 - cosine distance).
struct PointPair {
  float query_x = 0;
  float query_y = 0;
  float target_x = 0;
  float target_y = 0;
  float similarity = 0;
};

// Fewer agreeing pairs than this are what chance gives an unrelated picture.
inline constexpr std::size_t kMinConsistentPairs = 8;
// A smooth picture or a flat icon keeps a dozen keypoints or two, and a cut, a slanted view or a
// small copy inside a screen shot leaves it five to seven that agree: too few for the floor above,
// though nearly all of the picture's votes agree. Look-alikes that agree by chance do so among
// many votes that do not (5 of 100, 7 of 60), and kin of one design (two document icons of one
// theme share their page's corners) in 5 of 7. So fewer points, down to kMinFewConsistentPairs,
// count when they are at least kFewConsistentShare of the distinct query points that voted for
// the picture.
inline constexpr std::size_t kMinFewConsistentPairs = 5;
inline constexpr double kFewConsistentShare = 0.75;

// The positions (ascending) of the pairs that agree on the best similarity; empty when fewer than
// kMinConsistentPairs distinct points agree (or, among few votes, by the rule above). Pairs that
// repeat a point already counted (a keypoint with several orientations) agree with it but do not
// count twice.
std::vector<std::size_t> consistent_pairs(std::span<const PointPair> pairs);

}  // namespace vandrelle::com::visual_search
