/*
 * Packs many sub-files into one body and finds them again through a table at its end. While bytes
 * stream through, the writer notes only where each sub-file starts; closing it writes the table
 * and the table's length and ends the underlying writer, so it has to come last. Opening works
 * backwards from the length in the last four bytes to the table, and rebuilds each byte range from
 * neighbouring starts.
 */
#include "textrix/src/directory/composite_file.hpp"

#include "textrix/common/panic.hpp"
#include "textrix/common/vint.hpp"

namespace textrix {
namespace {

IoError short_buffer() { return IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

}  // namespace

CompositeFileWriter& CompositeFileWriter::start_sub_file_at(std::uint32_t field, std::uint64_t index) {
  const SubFileKey key{field, index};
  for (const auto& [k, start] : offsets_) {
    if (k == key) panic("assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
  // The current position is both the start of this sub-file and the end of the one before. Two
  // starts with no write between them leave the first one empty.
  offsets_.emplace_back(key, writer_.bytes_written());
  return *this;
}

std::expected<void, IoError> CompositeFileWriter::write_sub_file(std::uint32_t field,
                                                                 std::span<const std::uint8_t> bytes) {
  start_sub_file(field);
  return writer_.write(bytes);
}

std::expected<void, IoError> CompositeFileWriter::close() {
  const std::uint64_t table_start = writer_.bytes_written();
  std::vector<std::uint8_t> table;
  append_vint(offsets_.size(), table);
  std::uint64_t previous = 0;
  for (const auto& [key, start] : offsets_) {
    // Starts are stored as differences, which keeps the numbers short: 0, 100 and 250 become 0,
    // 100 and 150. They cannot be negative, since the written count only grows.
    append_vint(start - previous, table);
    for (int k = 0; k < 4; ++k) table.push_back(static_cast<std::uint8_t>(key.field >> (8 * k)));
    append_vint(key.index, table);
    previous = start;
  }
  if (auto r = writer_.write(table); !r) return r;
  // Measured before the length itself is written, so the four length bytes are not counted; open
  // relies on this.
  const auto table_len = static_cast<std::uint32_t>(writer_.bytes_written() - table_start);
  std::uint8_t len_bytes[4];
  for (int k = 0; k < 4; ++k) len_bytes[k] = static_cast<std::uint8_t>(table_len >> (8 * k));
  if (auto r = writer_.write(std::span<const std::uint8_t>(len_bytes, 4)); !r) return r;
  return writer_.terminate();
}

CompositeFile CompositeFile::empty() { return CompositeFile(); }

std::expected<CompositeFile, IoError> CompositeFile::open(const FileSlice& body) {
  const std::uint64_t len = body.len();
  if (len < 4) return std::unexpected(short_buffer());
  auto len_bytes = body.read_bytes_slice(len - 4, len);
  if (!len_bytes) return std::unexpected(len_bytes.error());
  std::uint32_t table_len = 0;
  for (int k = 0; k < 4; ++k) table_len |= static_cast<std::uint32_t>((*len_bytes)[k]) << (8 * k);
  // Must come before the subtraction below, which would wrap otherwise. In a body of 10 bytes, a
  // table length of 6 is accepted and 7 is refused.
  if (table_len > len - 4) return std::unexpected(short_buffer());
  const std::uint64_t table_start = len - 4 - table_len;
  auto table = body.read_bytes_slice(table_start, len - 4);
  if (!table) return std::unexpected(table.error());

  std::span<const std::uint8_t> cursor = table->as_slice();
  auto count = read_vint_u64(cursor);
  if (!count) return std::unexpected(count.error());
  std::vector<std::pair<SubFileKey, std::uint64_t>> entries;
  std::uint64_t start = 0;
  // The count comes from the file: entries are read while the table lasts, never reserved ahead.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto delta = read_vint_u64(cursor);
    if (!delta) return std::unexpected(delta.error());
    if (cursor.size() < 4) return std::unexpected(short_buffer());
    std::uint32_t field = 0;
    for (int k = 0; k < 4; ++k) field |= static_cast<std::uint32_t>(cursor[k]) << (8 * k);
    cursor = cursor.subspan(4);
    auto index = read_vint_u64(cursor);
    if (!index) return std::unexpected(index.error());
    // start never exceeds table_start, so this subtraction cannot wrap, whereas adding a huge
    // delta first could. With the table at 250 and start at 100, a delta of 150 passes and 151 is
    // refused.
    if (*delta > table_start - start) {
      return std::unexpected(
          IoError::custom(IoErrorKind::InvalidData, "composite file table has an offset past the table"));
    }
    start += *delta;
    entries.emplace_back(SubFileKey{field, *index}, start);
  }

  CompositeFile out;
  out.data_ = body.slice_to(table_start);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The end comes from the next entry in file order, so the entries are gathered in a vector
    // first; the map sorts by key and would lose that order.
    const std::uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    out.ranges_[entries[i].first] = {entries[i].second, end};  // a repeated key: the later wins
  }
  return out;
}

TextrixResult<std::shared_ptr<const CompositeFile>> CompositeFile::open_or_error(const FileSlice& body) {
  auto r = open(body);
  if (!r) return fail(TextrixError::io(r.error()));
  return std::make_shared<const CompositeFile>(*std::move(r));
}

std::optional<FileSlice> CompositeFile::open_sub_file(std::uint32_t field, std::uint64_t index) const {
  auto it = ranges_.find(SubFileKey{field, index});
  if (it == ranges_.end()) return std::nullopt;
  return data_.slice(it->second.first, it->second.second);
}

std::map<std::uint32_t, std::uint64_t> CompositeFile::space_usage_by_field() const {
  std::map<std::uint32_t, std::uint64_t> out;
  for (const auto& [key, range] : ranges_) out[key.field] += range.second - range.first;
  return out;
}

}  // namespace textrix
