// The fixed texts of the column value codecs, in one place so that tests can compare them byte
// for byte and readers never spell a message twice.
#pragma once

#include <string_view>

namespace textrix::columnar::messages {

// Opening a u64 values block whose first byte is not 0, 1 or 2 (or that has no byte at all).
inline constexpr std::string_view kFailedToReadCodecType = "Failed to read codec type";
// A statistics block with a gcd of 0 (every normalised value would be a division by zero).
inline constexpr std::string_view kGcdOfZero = "GCD of 0 is forbidden";
// A fixed-size field (a width byte, the compact-space footer) that the bytes do not cover.
inline constexpr std::string_view kFailedToFillWholeBuffer = "failed to fill whole buffer";
// The codec choice found no candidate that can store the column.
inline constexpr std::string_view kNoApplicableCodec = "No available applicable codec.";
// A compact-space value without a code while writing (cannot happen for a space built from the
// column's own values).
inline constexpr std::string_view kNoCompactCode = "Could not convert value to compact_space. This is a bug.";
// The column's maximum has no code, or the space needs more than 32 bits of codes.
inline constexpr std::string_view kMaxNotInCompactSpace = "could not convert max value to compact space";
inline constexpr std::string_view kAmplitudeTooWide = "assertion failed: amplitude_bits <= 32";
// Caller's contract: the two lists of a batch read must have the same length.
inline constexpr std::string_view kBatchLengthMismatch = "assertion failed: indexes.len() == output.len()";

// Our own texts for corrupt blocks where no fixed text exists; every one is an InvalidData error.
inline constexpr std::string_view kInvalidBitWidth =
    "Corrupted column values: bit width must be at most 56 or exactly 64";
inline constexpr std::string_view kCorruptBlockwiseFooter =
    "Corrupted column values: blockwise-linear metadata length exceeds the block";
inline constexpr std::string_view kCorruptBlockOffset =
    "Corrupted column values: blockwise-linear block starts beyond its data";
inline constexpr std::string_view kCorruptCompactFooter =
    "Corrupted column values: compact-space footer exceeds the block";
inline constexpr std::string_view kCorruptCompactSpace =
    "Corrupted column values: compact-space ranges are empty or out of order";
inline constexpr std::string_view kCorruptCompactCode =
    "Corrupted column values: compact code outside the value ranges";
// A u128 values block whose codec code is not 1: "Unknown code `{code}.`" with the code's number.
// Finishing a compact space from blanks that overlap or touch (a broken builder invariant).
inline constexpr std::string_view kOverlappingRanges = "overlapping or adjacent ranges detected";

}  // namespace textrix::columnar::messages
