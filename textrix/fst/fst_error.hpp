// Failures of the finite-state transducer: malformed bytes found when opening or walking a map,
// and keys given out of order to the builder.
#pragma once

#include <cstdint>
#include <string>

namespace textrix::fst {

class FstError {
 public:
  enum class Code {
    kTooShort,      // fewer bytes than the smallest map (32)
    kVersion,       // format version other than 1 or 2
    kFormat,        // bad root address or trailer
    kCorruptNode,   // a node that does not decode inside the bytes
    kOutOfOrder,    // builder: key not above the previous key
    kDuplicateKey,  // builder: key equal to the previous key
  };

  static FstError too_short(std::uint64_t size);
  static FstError version(std::uint64_t expected, std::uint64_t got);
  static FstError format(std::uint64_t size);
  static FstError corrupt_node(std::uint64_t address);
  static FstError out_of_order(std::string previous, std::string got);
  static FstError duplicate_key(std::string key);

  Code code() const { return code_; }
  // Whether the error comes from bad bytes (as opposed to a builder misuse).
  bool is_corruption() const { return code_ <= Code::kCorruptNode; }
  // English sentence.
  const std::string& message() const { return message_; }
  // Debug form used inside engine messages, e.g. `Fst(Version { expected: 2, got: 7 })`.
  const std::string& debug() const { return debug_; }

 private:
  FstError(Code code, std::string message, std::string debug)
      : code_(code), message_(std::move(message)), debug_(std::move(debug)) {}
  Code code_;
  std::string message_;
  std::string debug_;
};

}  // namespace textrix::fst
