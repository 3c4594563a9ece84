/*
 * Gathers small writes in a buffer and passes them to the inner writer in the order they came.
 * `terminate` drains, flushes and then terminates that writer, stopping at the first step that
 * fails. After `terminate` or `into_inner`, a further `write` panics.
 */
#include "textrix/src/directory/directory_writer.hpp"

#include <cerrno>

#include "textrix/common/panic.hpp"

namespace textrix {

std::expected<void, IoError> TerminableWriter::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = write(data);
    if (!n) {
      // The same span is sent again, so an interrupted write counts as having accepted nothing.
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    // Accepting zero bytes without an error would keep this loop running forever.
    if (*n == 0)
      return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(*n);
  }
  return {};
}

DirectoryWriter::DirectoryWriter(std::unique_ptr<TerminableWriter> inner) : inner_(std::move(inner)) {
  buffer_.reserve(kDirectoryWriterBufferBytes);
}

DirectoryWriter::~DirectoryWriter() {
  if (inner_ && !terminated_) (void)drain();
}

std::expected<void, IoError> DirectoryWriter::drain() {
  if (buffer_.empty()) return {};
  auto r = inner_->write_all(buffer_);
  // Cleared on failure too, so the destructor does not resend bytes of which some may have been
  // accepted.
  buffer_.clear();
  return r;
}

std::expected<void, IoError> DirectoryWriter::write(std::span<const std::uint8_t> data) {
  if (!inner_ || terminated_) panic("DirectoryWriter used after terminate");
  written_ += data.size();
  // With 8,000 bytes buffered, 192 more fit exactly; 193 cause a drain first.
  if (buffer_.size() + data.size() <= kDirectoryWriterBufferBytes) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }
  if (auto r = drain(); !r) return r;
  // Large writes skip the buffer rather than being copied through it.
  if (data.size() >= kDirectoryWriterBufferBytes) return inner_->write_all(data);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {};
}

std::expected<void, IoError> DirectoryWriter::flush() {
  if (auto r = drain(); !r) return r;
  return inner_->flush();
}

std::expected<void, IoError> DirectoryWriter::terminate() {
  if (!inner_ || terminated_) panic("DirectoryWriter terminated twice");
  // Set before the first step that can fail: a failed `terminate` cannot be repeated.
  terminated_ = true;
  if (auto r = drain(); !r) return r;
  if (auto r = inner_->flush(); !r) return r;
  return inner_->terminate();
}

std::unique_ptr<TerminableWriter> DirectoryWriter::into_inner() {
  if (!buffer_.empty()) panic("DirectoryWriter::into_inner with buffered bytes");
  terminated_ = true;  // the shell is spent; the destructor must not touch the moved-out writer
  return std::move(inner_);
}

}  // namespace textrix
