// Engine versions and the refusal to read an index written in a format this engine cannot read.
#pragma once

#include <cstdint>
#include <string>

namespace textrix {

// The version written in every file footer. Only `index_format_version` decides readability.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t index_format_version = 0;

  // "Version { major: 0, minor: 27, patch: 0, index_format_version: 7 }"
  std::string debug() const;
  friend bool operator==(const Version&, const Version&) = default;
};

// The version of this engine: 0.27.0, index format 7.
const Version& engine_version();
inline constexpr std::uint32_t kFormatOldestReadable = 4;
inline constexpr std::uint32_t kFormatWritten = 7;

struct FormatIncompatibility {
  enum class Variant { IndexFormatMismatch, CompressionFormatMismatch };
  Variant variant = Variant::IndexFormatMismatch;
  Version library_version;     // IndexFormatMismatch
  Version index_version;       // IndexFormatMismatch
  std::string library_format;  // CompressionFormatMismatch, e.g. "lz4"
  std::string index_format;    // CompressionFormatMismatch

  static FormatIncompatibility index_format_mismatch(Version library, Version index);
  static FormatIncompatibility compression_format_mismatch(std::string library, std::string index);

  // "Library version: 7, index version: 3. Change textrix to a version compatible with index
  // format 3 (e.g. 0.13.x) and rebuild your project." or the compression counterpart.
  std::string display() const;
  std::string debug() const;
};

}  // namespace textrix
