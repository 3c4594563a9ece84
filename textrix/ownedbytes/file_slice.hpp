// `FileSlice`: a byte range [start, end) of a shared `FileHandle`. Slicing copies nothing. Ranges
// given to the slicing operations are relative to this slice; a range outside it is a programming
// error that stops the program with a fixed message ("assertion failed: ..."). Ranges derived
// from file data should go through `checked_slice`, which reports the same faults as values.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "textrix/common/io_error.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/file_handle.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix {

class FileSlice {
 public:
  // An empty slice over an empty buffer.
  FileSlice();
  static FileSlice empty() { return {}; }
  // The whole file [0, len).
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  // The whole of an in-memory buffer.
  explicit FileSlice(OwnedBytes bytes);
  FileSlice(std::shared_ptr<const FileHandle> handle, std::uint64_t start, std::uint64_t end)
      : handle_(std::move(handle)), start_(start), end_(end) {}

  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return end_; }
  // end - start, and 0 when end is below start.
  std::uint64_t len() const { return end_ > start_ ? end_ - start_ : 0; }
  bool is_empty() const { return len() == 0; }
  const std::shared_ptr<const FileHandle>& handle() const { return handle_; }

  // [start + from, start + to). Stops the program on "assertion failed: start <= orig_range.end",
  // "assertion failed: end >= start" or "assertion failed: end <= orig_range.end".
  FileSlice slice(std::uint64_t from, std::uint64_t to) const;
  FileSlice slice_from(std::uint64_t from) const;   // [start + from, end)
  FileSlice slice_to(std::uint64_t to) const;       // [start, start + to)
  FileSlice slice_from_end(std::uint64_t n) const;  // [end - n, end)
  std::pair<FileSlice, FileSlice> split(std::uint64_t left_len) const;
  std::pair<FileSlice, FileSlice> split_from_end(std::uint64_t right_len) const;

  // `slice` for untrusted offsets: a violation is an InvalidData error naming the range.
  std::expected<FileSlice, IoError> checked_slice(std::uint64_t from, std::uint64_t to) const;

  // All bytes of the slice.
  std::expected<OwnedBytes, IoError> read_bytes() const;
  // Bytes [from, to) relative to the slice. A range ending past len() is refused with
  // InvalidInput "end of requested range exceeds the fileslice length ({to} > {len})".
  std::expected<OwnedBytes, IoError> read_bytes_slice(std::uint64_t from, std::uint64_t to) const;
  // Asynchronous variant; refused with "`to` exceeds the fileslice length".
  std::future<std::expected<OwnedBytes, IoError>> read_bytes_slice_async(std::uint64_t from,
                                                                         std::uint64_t to) const;

  // "FileSlice(<handle debug>, start..end)"
  std::string debug() const;

 private:
  std::shared_ptr<const FileHandle> handle_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};

// Reads a whole slice into owned bytes; a read failure becomes the `IoError` kind.
TextrixResult<OwnedBytes> read_slice_or_error(const FileSlice& slice);

}  // namespace textrix
