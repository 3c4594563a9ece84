// `FileHandle`: the shared, thread-safe reader of one file's bytes. The directory layer provides
// the implementations (memory maps, in-memory files); `make_bytes_handle` serves an `OwnedBytes`.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"

namespace textrix {

class FileHandle {
 public:
  virtual ~FileHandle() = default;

  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual std::string debug() const = 0;

  // Bytes [from, to) of the file. Must be callable from any thread concurrently. The range is the
  // caller's to check (FileSlice does); implementations answer an InvalidInput error for a range
  // beyond the file rather than reading outside it.
  virtual std::expected<OwnedBytes, IoError> read_bytes(std::uint64_t from, std::uint64_t to) const = 0;

  // The asynchronous variant with the same result. The default completes at once with
  // `read_bytes`; a handle backed by slow storage may override it.
  virtual std::future<std::expected<OwnedBytes, IoError>> read_bytes_async(std::uint64_t from,
                                                                           std::uint64_t to) const;
};

// A handle serving the bytes of `bytes` (reads are zero-copy slices).
std::shared_ptr<const FileHandle> make_bytes_handle(OwnedBytes bytes);

}  // namespace textrix
