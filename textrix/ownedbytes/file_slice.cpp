/*
 * Implements byte ranges over a shared file handle, plus a handle that serves an in-memory buffer.
 * The slicing methods end in checked_slice(), which validates relative offsets and turns them into
 * absolute ones; slice() turns its errors into a panic. Slices only carry offsets and a shared
 * handle, and bytes are fetched when a read method passes absolute offsets to that handle.
 */
#include "textrix/ownedbytes/file_slice.hpp"

#include <fmt/format.h>

#include "textrix/common/panic.hpp"

namespace textrix {
namespace {

// Serves an in-memory buffer as a file.
class BytesHandle final : public FileHandle {
 public:
  explicit BytesHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.len(); }
  std::string debug() const override { return bytes_.debug(); }
  std::expected<OwnedBytes, IoError> read_bytes(std::uint64_t from, std::uint64_t to) const override {
    auto r = bytes_.try_slice(from, to);
    // try_slice() reports InvalidData, but a handle must answer InvalidInput for a range beyond
    // the file, so the kind is replaced and the message kept.
    if (!r) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, r.error().message()));
    return r;
  }

 private:
  OwnedBytes bytes_;
};

// The value is set before the promise goes out of scope, so the future finds it ready instead of a
// broken-promise error.
template <class T>
std::future<T> ready_future(T value) {
  std::promise<T> p;
  p.set_value(std::move(value));
  return p.get_future();
}

}  // namespace

// The read runs on the calling thread and finishes before the future is returned, so a slow handle
// blocks its caller here.
std::future<std::expected<OwnedBytes, IoError>> FileHandle::read_bytes_async(std::uint64_t from,
                                                                             std::uint64_t to) const {
  return ready_future(read_bytes(from, to));
}

std::shared_ptr<const FileHandle> make_bytes_handle(OwnedBytes bytes) {
  return std::make_shared<const BytesHandle>(std::move(bytes));
}

// Uses a real handle over an empty buffer, so the read methods and debug() can dereference handle_
// without a null test.
FileSlice::FileSlice() : handle_(make_bytes_handle(OwnedBytes())) {}

// end_ asks the member handle_, since the parameter has been moved from by then. This relies on
// handle_ being declared before end_.
FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle)
    : handle_(std::move(handle)), start_(0), end_(handle_->len()) {}

FileSlice::FileSlice(OwnedBytes bytes) : FileSlice(make_bytes_handle(std::move(bytes))) {}

// Example: on the slice 10..20, checked_slice(3, 8) gives 13..18, and checked_slice(12, 15) fails
// the start check because the length is 10. The second half of that check catches a slice whose
// end lies below its start: its length counts as 0, so from = 0 passes the first half.
std::expected<FileSlice, IoError> FileSlice::checked_slice(std::uint64_t from, std::uint64_t to) const {
  const char* violation = nullptr;
  // The three checks in the order the range arithmetic meets them; `from`/`to` are added to
  // `start_` only after the comparisons so that huge values cannot wrap around.
  if (from > len() || start_ + from > end_) {
    violation = "assertion failed: start <= orig_range.end";
  } else if (to < from) {
    violation = "assertion failed: end >= start";
  } else if (to > len()) {
    violation = "assertion failed: end <= orig_range.end";
  }
  if (violation != nullptr) return std::unexpected(IoError::custom(IoErrorKind::InvalidData, violation));
  return FileSlice(handle_, start_ + from, start_ + to);
}

FileSlice FileSlice::slice(std::uint64_t from, std::uint64_t to) const {
  auto r = checked_slice(from, to);
  if (!r) panic(r.error().message());
  return *std::move(r);
}

FileSlice FileSlice::slice_from(std::uint64_t from) const { return slice(from, len() < from ? from : len()); }

FileSlice FileSlice::slice_to(std::uint64_t to) const { return slice(0, to); }

FileSlice FileSlice::slice_from_end(std::uint64_t n) const {
  // Must come before the subtraction, which is unsigned and would wrap. With length 10, n = 3
  // gives slice(7, 10).
  if (n > len()) panic("assertion failed: start <= orig_range.end");
  return slice(len() - n, len());
}

// left_len may equal the length, which leaves the right part empty.
std::pair<FileSlice, FileSlice> FileSlice::split(std::uint64_t left_len) const {
  return {slice_to(left_len), slice_from(left_len)};
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(std::uint64_t right_len) const {
  if (right_len > len()) panic("assertion failed: start <= orig_range.end");
  return split(len() - right_len);
}

std::expected<OwnedBytes, IoError> FileSlice::read_bytes() const { return handle_->read_bytes(start_, end_); }

std::expected<OwnedBytes, IoError> FileSlice::read_bytes_slice(std::uint64_t from, std::uint64_t to) const {
  if (to > len()) {
    return std::unexpected(IoError::custom(
        IoErrorKind::InvalidInput,
        fmt::format("end of requested range exceeds the fileslice length ({} > {})", to, len())));
  }
  if (from > to) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "assertion failed: end >= start"));
  }
  // Here from <= to <= len(), so the absolute range stays inside this slice.
  return handle_->read_bytes(start_ + from, start_ + to);
}

std::future<std::expected<OwnedBytes, IoError>> FileSlice::read_bytes_slice_async(std::uint64_t from,
                                                                                  std::uint64_t to) const {
  if (to > len() || from > to) {
    // The refusal travels through the future, so callers handle errors in one place. The template
    // argument is spelled out because deduction would pick std::unexpected as the value type.
    return ready_future<std::expected<OwnedBytes, IoError>>(
        std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "`to` exceeds the fileslice length")));
  }
  return handle_->read_bytes_async(start_ + from, start_ + to);
}

std::string FileSlice::debug() const {
  return fmt::format("FileSlice({}, {}..{})", handle_->debug(), start_, end_);
}

TextrixResult<OwnedBytes> read_slice_or_error(const FileSlice& slice) {
  auto r = slice.read_bytes();
  if (!r) return fail(TextrixError::io(r.error()));
  return *std::move(r);
}

}  // namespace textrix
