/*
 * Implements a view of bytes whose storage is held by a shared owner. Slicing and splitting copy
 * the view and adjust its pointer and length, so the results share that owner. The try_ methods
 * return range errors as values, while slice(), split() and advance() panic on them. The
 * fixed-width reads check the length first and then consume their bytes through advance().
 */
#include "textrix/ownedbytes/owned_bytes.hpp"

#include <cstring>

#include <fmt/format.h>

#include "textrix/common/panic.hpp"

namespace textrix {
namespace {

IoError mid_beyond_len() { return IoError::custom(IoErrorKind::InvalidData, "mid > len"); }
IoError short_read() { return IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

}  // namespace

OwnedBytes::OwnedBytes(std::vector<std::uint8_t> bytes) {
  // An empty vector leaves the default state: null pointer, length 0 and no owner.
  if (bytes.empty()) return;
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // The pointer is taken after the vector has reached its final place in the shared object, and
  // before owner is moved away. The vector is const there, so it cannot reallocate and leave data_
  // dangling.
  data_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::from_string(std::string_view text) {
  return OwnedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

OwnedBytes OwnedBytes::slice(std::size_t from, std::size_t to) const {
  auto r = try_slice(from, to);
  if (!r) panic(r.error().message());
  return *std::move(r);
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(std::size_t n) const {
  if (n > len_) panic("mid > len");
  // The check above guarantees that try_split() holds a value, so it is dereferenced directly.
  return *try_split(n);
}

void OwnedBytes::advance(std::size_t n) {
  if (n > len_) panic("mid > len");
  data_ += n;
  len_ -= n;
}

std::expected<OwnedBytes, IoError> OwnedBytes::try_slice(std::size_t from, std::size_t to) const {
  // Together the two tests also bound from by the length. In a 10-byte buffer 3..7 yields 4 bytes,
  // and 10..10 is a valid empty range.
  if (from > to || to > len_) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData,
                        fmt::format("range {}..{} out of bounds for a buffer of {} bytes", from, to, len_)));
  }
  OwnedBytes out = *this;
  out.data_ = data_ + from;
  out.len_ = to - from;
  return out;
}

std::expected<std::pair<OwnedBytes, OwnedBytes>, IoError> OwnedBytes::try_split(std::size_t n) const {
  if (n > len_) return std::unexpected(mid_beyond_len());
  OwnedBytes left = *this;
  left.len_ = n;
  OwnedBytes right = *this;
  right.data_ = data_ + n;
  right.len_ = len_ - n;
  return std::pair{std::move(left), std::move(right)};
}

std::expected<void, IoError> OwnedBytes::try_advance(std::size_t n) {
  if (n > len_) return std::unexpected(mid_beyond_len());
  data_ += n;
  len_ -= n;
  return {};
}

std::expected<std::uint8_t, IoError> OwnedBytes::read_u8() {
  if (len_ < 1) return std::unexpected(short_read());
  const std::uint8_t v = data_[0];
  advance(1);
  return v;
}

// Builds the value byte by byte, independent of host byte order and alignment: 01 02 00 00 gives 1
// + 2 * 256 = 513.
std::expected<std::uint32_t, IoError> OwnedBytes::read_u32() {
  if (len_ < 4) return std::unexpected(short_read());
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(data_[k]) << (8 * k);
  advance(4);
  return v;
}

std::expected<std::uint64_t, IoError> OwnedBytes::read_u64() {
  if (len_ < 8) return std::unexpected(short_read());
  std::uint64_t v = 0;
  // The cast comes before the shift because a promoted byte is only an int, too narrow for shifts
  // up to 56.
  for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(data_[k]) << (8 * k);
  advance(8);
  return v;
}

std::string OwnedBytes::debug() const {
  std::string out = "OwnedBytes([";
  const std::size_t shown = len_ < 10 ? len_ : 10;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", data_[i]);
  }
  out += fmt::format("], len={})", len_);
  return out;
}

}  // namespace textrix
