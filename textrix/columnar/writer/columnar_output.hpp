// `ColumnarOutput`: the writing state of one columnar file (format in
// textrix/columnar/reader/columnar_reader.hpp). Columns are written one after another between
// `begin_column` and `end_column`, in strictly increasing key order (name, then type code);
// `finish` appends the column dictionary and the footer.
//
// A key not above the previous one is a caller error that stops the process ("Keys should be
// increasing. ({} > {})"). Write errors of the sink are returned unchanged; the file is then
// partial and the caller discards it. One thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/columnar/reader/column_type.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/sstable/sstable_writer.hpp"

namespace textrix::columnar {

// Where a columnar file goes: a stream that takes every byte or reports why not.
class ColumnarSink {
 public:
  virtual ~ColumnarSink() = default;
  // Takes all of `bytes`; a sink that accepts nothing fails with WriteZero.
  virtual std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, IoError> flush() = 0;
};

// A sink into a byte vector (tests, tools, in-memory segments).
class VecSink final : public ColumnarSink {
 public:
  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class ColumnarOutput {
 public:
  explicit ColumnarOutput(ColumnarSink& sink) : sink_(&sink), dictionary_(SSTableValueKind::kByteRange) {}

  void begin_column(std::string_view name, ColumnValueType type);
  // Appends column bytes through the counter.
  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes);
  // Records the column's key with its byte range.
  void end_column();
  // Dictionary, u64 dictionary length, u32 num_docs, u32 version 2, u32 magic; then flush.
  std::expected<void, IoError> finish(std::uint32_t num_docs);

  // Bytes of the columns area written so far.
  std::uint64_t offset() const { return offset_; }

 private:
  ColumnarSink* sink_;
  SSTableWriter dictionary_;
  std::string key_;
  std::uint64_t start_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace textrix::columnar
