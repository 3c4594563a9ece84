/*
 * Streams column bytes to the sink while counting them, so that each column's byte range can go
 * into a dictionary held in memory until the footer is written.
 */
#include "textrix/columnar/writer/columnar_output.hpp"

#include "textrix/columnar/reader/columnar_reader.hpp"

namespace textrix::columnar {
namespace {

void put_le(std::uint64_t v, unsigned bytes, std::vector<std::uint8_t>& out) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

void ColumnarOutput::begin_column(std::string_view name, ColumnValueType type) {
  key_.clear();
  push_column_key(name, type, key_);
  start_ = offset_;
}

std::expected<void, IoError> ColumnarOutput::write(std::span<const std::uint8_t> bytes) {
  auto written = sink_->write(bytes);
  if (!written) return written;
  // Counted only after a successful write, so the ranges match what the sink took.
  offset_ += bytes.size();
  return {};
}

void ColumnarOutput::end_column() { dictionary_.insert(key_, SSTableValue{start_, offset_, 0}); }

std::expected<void, IoError> ColumnarOutput::finish(std::uint32_t num_docs) {
  // The dictionary is built in memory and reaches the sink in one write with the footer.
  std::vector<std::uint8_t> tail = dictionary_.finish();
  // Taken before the footer fields are appended to the same vector, or it would count their bytes
  // too.
  const std::uint64_t dictionary_len = tail.size();
  put_le(dictionary_len, 8, tail);
  put_le(num_docs, 4, tail);
  put_le(kColumnarFormatVersion, 4, tail);
  put_le(kColumnarMagic, 4, tail);
  auto written = sink_->write(tail);
  if (!written) return written;
  return sink_->flush();
}

}  // namespace textrix::columnar
