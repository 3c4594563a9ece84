// `TerminableWriter`: an output stream with one more step, `terminate`, that completes the file
// (the file writer syncs its data; the footer writer appends the footer first). A writer must not
// be written to after `terminate`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "textrix/common/io_error.hpp"

namespace textrix {

class TerminableWriter {
 public:
  virtual ~TerminableWriter() = default;

  // Writes a prefix of `data` and returns how many bytes were accepted. 0 for a non-empty
  // `data` means the sink can take nothing more.
  virtual std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> data) = 0;
  virtual std::expected<void, IoError> flush() = 0;
  // Completes the file. Errors are returned and leave the file incomplete.
  virtual std::expected<void, IoError> terminate() = 0;

  // Loops over `write` until every byte is taken; an Interrupted error is retried, and a write
  // that accepts nothing fails with WriteZero "failed to write whole buffer".
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> data);
};

}  // namespace textrix
