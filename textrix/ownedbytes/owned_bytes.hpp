// `OwnedBytes`: an immutable byte range that keeps its storage alive through a shared owner.
// Cloning, slicing and splitting copy no bytes; they adjust the range and share the owner, whose
// storage lives until the last clone is dropped (from whichever thread). Safe to share across
// threads; one value must not be mutated (`advance`) by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "textrix/common/io_error.hpp"

namespace textrix {

class OwnedBytes {
 public:
  // The empty buffer (over a static empty slice).
  OwnedBytes() = default;
  static OwnedBytes empty() { return {}; }

  // Takes ownership of a heap vector / string and covers all of it.
  explicit OwnedBytes(std::vector<std::uint8_t> bytes);
  static OwnedBytes from_string(std::string_view text);
  // Covers `bytes`, which `owner` keeps alive (a memory map, a buffer of the directory layer).
  OwnedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : data_(bytes.data()), len_(bytes.size()), owner_(std::move(owner)) {}

  std::span<const std::uint8_t> as_slice() const { return {data_, len_}; }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t len() const { return len_; }
  std::size_t size() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // A clone over bytes [from, to) of this buffer. The range must lie inside (checked; a
  // violation stops the program -- use `try_slice` for ranges read from a file).
  OwnedBytes slice(std::size_t from, std::size_t to) const;
  // The first n bytes and the rest, sharing the owner. n > len() stops the program ("mid > len").
  std::pair<OwnedBytes, OwnedBytes> split(std::size_t n) const;
  // Drops the first n bytes in place. n > len() stops the program ("mid > len").
  void advance(std::size_t n);

  // Checked forms for lengths and offsets that come from file data: a bad range is an
  // InvalidData error with the message "mid > len" (split/advance) or naming the range (slice).
  std::expected<OwnedBytes, IoError> try_slice(std::size_t from, std::size_t to) const;
  std::expected<std::pair<OwnedBytes, OwnedBytes>, IoError> try_split(std::size_t n) const;
  std::expected<void, IoError> try_advance(std::size_t n);

  // Little-endian fixed-width reads at the front, advancing past them. Errors: UnexpectedEof
  // "failed to fill whole buffer" when too few bytes remain (the buffer is then unchanged).
  std::expected<std::uint8_t, IoError> read_u8();
  std::expected<std::uint32_t, IoError> read_u32();
  std::expected<std::uint64_t, IoError> read_u64();

  // "OwnedBytes([1, 2, 3], len=3)": at most the first 10 bytes, then the length.
  std::string debug() const;

  friend bool operator==(const OwnedBytes& a, const OwnedBytes& b) {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::shared_ptr<const void> owner_;  // null only for the empty buffer
};

}  // namespace textrix
