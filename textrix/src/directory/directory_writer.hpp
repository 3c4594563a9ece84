// `DirectoryWriter`: the buffered stream returned by `Directory::create_writer`: an 8,192-byte
// buffer in front of a `TerminableWriter`. The file is complete only after `terminate`; a writer
// destroyed without it leaves the bytes flushed so far, no footer and no durability promise.
// Owned by one thread at a time; movable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/src/directory/terminable_writer.hpp"

namespace textrix {

inline constexpr std::size_t kDirectoryWriterBufferBytes = 8192;

class DirectoryWriter {
 public:
  explicit DirectoryWriter(std::unique_ptr<TerminableWriter> inner);
  DirectoryWriter(DirectoryWriter&&) noexcept = default;
  DirectoryWriter& operator=(DirectoryWriter&&) noexcept = default;
  // Flushes the buffer on a best-effort basis (errors are lost; call flush/terminate to see them).
  ~DirectoryWriter();

  // Buffers `data`, passing full buffers (and large writes) straight to the inner writer.
  std::expected<void, IoError> write(std::span<const std::uint8_t> data);
  std::expected<void, IoError> write(std::string_view text) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Empties the buffer into the inner writer and flushes it.
  std::expected<void, IoError> flush();
  // Empties the buffer, flushes and terminates the inner writer.
  std::expected<void, IoError> terminate();

  // Bytes accepted by `write` so far (buffered or not).
  std::uint64_t bytes_written() const { return written_; }

  // Takes the inner writer out; the buffer must be empty (true right after creation). Used by the
  // managed directory to slip the footer writer in between.
  std::unique_ptr<TerminableWriter> into_inner();

 private:
  std::expected<void, IoError> drain();

  std::unique_ptr<TerminableWriter> inner_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
  bool terminated_ = false;
};

}  // namespace textrix
