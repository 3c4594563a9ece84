// A ZIP archive opened for reading (libzip), with the entry caps of limits.hpp.
//
// Entry names compare as exact bytes, case-sensitively; entries are visited in the archive's own
// order. One object per call and thread: nothing is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/extract/extract.hpp"

struct zip;

namespace vandrelle::extract {

class ZipArchive {
 public:
  // Errors: the file cannot be opened or is not a ZIP archive (libzip's text).
  static std::expected<ZipArchive, Error> open(std::string_view path);

  // The entry's bytes; nullopt when no entry has that name. Errors: reading or inflating failed,
  // or the entry inflates to more than kMaxZipEntryBytes.
  std::expected<std::optional<std::string>, Error> read(std::string_view name) const;
  // As read(), with a missing entry an error too and the bytes required to be UTF-8.
  std::expected<std::string, Error> read_utf8(std::string_view name) const;
  // Every entry name in archive order. Errors: an entry's header cannot be read.
  std::expected<std::vector<std::string>, Error> names() const;
  // The entry's declared uncompressed size, or nullopt when absent.
  std::optional<std::uint64_t> declared_size(std::string_view name) const;

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Closer> archive_;
};

}  // namespace vandrelle::extract
