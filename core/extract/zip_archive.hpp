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
struct zip_file;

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
  // Opens the entry for reading in pieces instead of holding it whole (the largest parts, a Word
  // body or a worksheet, can inflate to many times the file); nullopt when absent. The reader
  // borrows the archive and keeps the same cap as read().
  class EntryReader;
  std::expected<std::optional<EntryReader>, Error> open_entry(std::string_view name) const;
  // The entry's declared uncompressed size, or nullopt when absent.
  std::optional<std::uint64_t> declared_size(std::string_view name) const;

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Closer> archive_;
};

class ZipArchive::EntryReader {
 public:
  // Up to `capacity` bytes into `buffer`: the count (0 at the end), or an error (the entry cannot
  // be inflated, or inflates beyond kMaxZipEntryBytes).
  std::expected<std::size_t, Error> read(char* buffer, std::size_t capacity);

 private:
  friend class ZipArchive;
  struct Closer {
    void operator()(zip_file* file) const;
  };
  EntryReader(zip_file* file, std::string name) : file_(file), name_(std::move(name)) {}
  std::unique_ptr<zip_file, Closer> file_;
  std::string name_;
  std::size_t total_ = 0;
};

}  // namespace vandrelle::extract
