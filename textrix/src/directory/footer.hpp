// The engine footer that ends every streamed file of an index.
//
// Layout of a file with a footer (integers little-endian):
//   [0, n)          body
//   [n, n + j)      footer JSON, UTF-8, compact:
//                   {"version":{"major":0,"minor":27,"patch":0,"index_format_version":7},"crc":C}
//                   where C is the CRC-32 (the standard zlib polynomial) of the n body bytes
//   [n + j, +4)     j as u32
//   [n + j + 4, +4) magic number 1337 (bytes 39 05 00 00)
// Readers check magic, length and format version only; the CRC is not verified on read.
// See doc/footer_format.md.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "textrix/common/format_incompatibility.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/src/directory/terminable_writer.hpp"

namespace textrix {

inline constexpr std::uint32_t kFooterMagic = 1337;
// A footer JSON longer than this means the length field is garbage.
inline constexpr std::uint32_t kMaxFooterJsonBytes = 50'000;

struct Footer {
  Version version;
  std::uint32_t crc = 0;

  // A footer for the current engine version.
  static Footer for_crc(std::uint32_t crc) { return {engine_version(), crc}; }
  // The compact JSON form, keys in the fixed order.
  std::string to_json() const;
  // JSON + length + magic: the bytes appended after the body.
  std::string to_bytes() const;
  friend bool operator==(const Footer&, const Footer&) = default;
};

// CRC-32 of `data`, continuing from `crc` (start with 0).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);

// Wraps a TerminableWriter: a running CRC-32 over exactly the bytes the inner writer accepted,
// and on `terminate` the footer (not part of the CRC) followed by the inner `terminate`.
// A second `terminate` is a programming error and stops the program.
class FooterWriter final : public TerminableWriter {
 public:
  explicit FooterWriter(std::unique_ptr<TerminableWriter> inner) : inner_(std::move(inner)) {}

  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> data) override;
  std::expected<void, IoError> flush() override { return inner_->flush(); }
  std::expected<void, IoError> terminate() override;

 private:
  std::unique_ptr<TerminableWriter> inner_;
  std::uint32_t crc_ = 0;
  bool terminated_ = false;
};

// Splits a whole file into its footer and its body. Errors are I/O errors, checked in this order:
//  len < 4: UnexpectedEof "File corrupted. The file is smaller than 4 bytes (len={})."
//  len < 8: UnexpectedEof "failed to fill whole buffer"
//  magic != 1337: InvalidData "Footer magic byte mismatch. ..."
//  j > 50,000: InvalidData "Footer seems invalid as it suggests a footer len of {}. ..."
//  len < j + 8: UnexpectedEof "File corrupted. The file is smaller than it's footer bytes (len={})."
//  JSON errors: InvalidData, or UnexpectedEof for empty / cut-short JSON; the parser's message.
// The format version is not checked here (see check_footer_version).
std::expected<std::pair<Footer, FileSlice>, IoError> split_footer(const FileSlice& file);

// Parses the footer JSON alone (an object with keys in any order, unknown keys skipped, or an
// array [version, crc]); the error is the parser's.
std::expected<Footer, IoError> parse_footer_json(std::string_view json);

// Succeeds when the footer's index_format_version is within [4, 7]; otherwise
// IndexFormatMismatch{engine_version(), footer.version}. Major/minor/patch are not compared.
std::expected<void, FormatIncompatibility> check_footer_version(const Footer& footer);

}  // namespace textrix
