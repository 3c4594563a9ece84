/*
 * Builds each error as a code plus two texts formatted up front: an English sentence for message()
 * and a struct-like form for debug(). Doubled braces in the patterns are fmt escapes that print
 * one brace.
 */
#include "textrix/fst/fst_error.hpp"

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"

namespace textrix::fst {

// The debug text has the same shape as that of format(), so only the code and the sentence tell
// the two apart.
FstError FstError::too_short(std::uint64_t size) {
  return {Code::kTooShort, fmt::format("FST data is too short ({} bytes, at least 32 needed)", size),
          fmt::format("Fst(Format {{ size: {} }})", size)};
}

// The sentence names `got` first, the reverse of the parameters: version(2, 7) reads "FST format
// version 7 is not supported (expected 2)".
FstError FstError::version(std::uint64_t expected, std::uint64_t got) {
  return {Code::kVersion, fmt::format("FST format version {} is not supported (expected {})", got, expected),
          fmt::format("Fst(Version {{ expected: {}, got: {} }})", expected, got)};
}

FstError FstError::format(std::uint64_t size) {
  return {Code::kFormat, fmt::format("FST data of {} bytes has an invalid root address", size),
          fmt::format("Fst(Format {{ size: {} }})", size)};
}

FstError FstError::corrupt_node(std::uint64_t address) {
  return {Code::kCorruptNode, fmt::format("FST node at address {} is corrupted", address),
          fmt::format("Fst(CorruptNode {{ address: {} }})", address)};
}

FstError FstError::out_of_order(std::string previous, std::string got) {
  return {
      Code::kOutOfOrder,
      fmt::format("FST keys out of order: {} after {}", debug_quote(got), debug_quote(previous)),
      fmt::format("Fst(OutOfOrder {{ previous: {}, got: {} }})", debug_quote(previous), debug_quote(got))};
}

FstError FstError::duplicate_key(std::string key) {
  return {Code::kDuplicateKey, fmt::format("FST key inserted twice: {}", debug_quote(key)),
          fmt::format("Fst(DuplicateKey {{ got: {} }})", debug_quote(key))};
}

}  // namespace textrix::fst
