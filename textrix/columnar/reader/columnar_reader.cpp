/*
 * Opens a columnar file from its end and finds columns through ranges of dictionary keys. Opening
 * checks the footer, then splits what precedes it into the columns area and the dictionary. The
 * lookups differ in the prefix they hand to one shared scan, which turns each matching dictionary
 * entry into a slice of the columns area. Column bytes are not read here, only located.
 */
#include "textrix/columnar/reader/columnar_reader.hpp"

#include <fmt/format.h>

#include "textrix/sstable/sstable_dictionary.hpp"

namespace textrix::columnar {
namespace {

IoError invalid(std::string message) { return IoError::custom(IoErrorKind::InvalidData, std::move(message)); }

// Little-endian: the bytes 02 71 77 42 give 0x42777102. The caller must ensure that `at + bytes`
// lies within the span and that `bytes` is at most 8, since neither is checked.
std::uint64_t le(std::span<const std::uint8_t> d, std::size_t at, unsigned bytes) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= std::uint64_t{d[at + i]} << (8 * i);
  return v;
}

// The exclusive upper bound of a prefix range: drop trailing 0xFF bytes, then raise the last
// byte; a prefix of 0xFF bytes only has no upper bound.
KeyBound prefix_upper_bound(std::string prefix) {
  while (!prefix.empty() && static_cast<std::uint8_t>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return KeyBound::unbounded();
  // The last byte is below 0xFF after the loop, so adding one cannot wrap. The prefix `a`, 0x00
  // gets the bound `a`, 0x01, and `a`, 0xFF gets `b`.
  prefix.back() = static_cast<char>(static_cast<std::uint8_t>(prefix.back()) + 1);
  return KeyBound::excluded(prefix);
}

}  // namespace

// Appends without clearing, so a reused buffer must be emptied by the caller. Name `a` with type
// Str adds the bytes 61 00 04.
void push_column_key(std::string_view name, ColumnValueType type, std::string& key) {
  key.append(name);
  key.push_back('\0');
  key.push_back(static_cast<char>(column_type_code(type)));
}

std::expected<ColumnarReader, IoError> ColumnarReader::open(const FileSlice& file) {
  if (file.len() < kColumnarFooterBytes)
    return std::unexpected(invalid("Columnar file shorter than its footer"));
  const auto [body, footer_slice] = file.split_from_end(kColumnarFooterBytes);
  auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(footer.error());
  const auto f = footer->as_slice();
  const std::uint64_t dictionary_len = le(f, 0, 8);
  const auto num_docs = static_cast<std::uint32_t>(le(f, 8, 4));
  const auto version = static_cast<std::uint32_t>(le(f, 12, 4));
  const auto magic = static_cast<std::uint32_t>(le(f, 16, 4));
  // Tested before the dictionary length is used, so a file of another kind is reported as such and
  // not as one with a bad length.
  if (magic != kColumnarMagic || (version != 1 && version != 2))
    return std::unexpected(invalid("Invalid data"));
  if (dictionary_len > body.len()) {
    return std::unexpected(invalid(fmt::format(
        "Columnar dictionary length {} exceeds the {} bytes before the footer", dictionary_len, body.len())));
  }
  // The split needs the length check above. In a 1000-byte file with a dictionary length of 80,
  // the body has 980 bytes: columns take 0..900 and the dictionary 900..980.
  const auto [columns, dictionary_slice] = body.split_from_end(dictionary_len);
  auto dictionary = SSTableDictionary::open(dictionary_slice, SSTableValueKind::kByteRange);
  if (!dictionary) return std::unexpected(dictionary.error());
  ColumnarReader reader;
  reader.dictionary_ = std::make_shared<const SSTableDictionary>(std::move(*dictionary));
  reader.columns_ = columns;
  reader.format_version_ = version;
  reader.num_docs_ = num_docs;
  return reader;
}

// An empty prefix selects the whole dictionary. The first failing entry ends the scan with an
// error and drops the entries gathered so far. Without names, each entry's name stays empty, which
// spares a string copy per column.
std::expected<std::vector<ColumnEntry>, IoError> ColumnarReader::scan(std::string prefix,
                                                                      bool with_names) const {
  KeyBound lower = prefix.empty() ? KeyBound::unbounded() : KeyBound::included(prefix);
  KeyBound upper = prefix.empty() ? KeyBound::unbounded() : prefix_upper_bound(prefix);
  auto stream = dictionary_->stream_range(std::move(lower), std::move(upper));
  if (!stream) return std::unexpected(stream.error());
  std::vector<ColumnEntry> out;
  while (true) {
    auto has = stream->advance();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    const std::string_view key = stream->key();
    // A key is at least the separator and the code; anything shorter has no name to speak of.
    if (key.size() < 2) return std::unexpected(invalid("Empty column name."));
    const auto code = static_cast<std::uint8_t>(key.back());
    const auto type = column_type_from_code(code);
    if (!type) return std::unexpected(invalid(fmt::format("Unknown column code `{}`", code)));
    const SSTableValue range = stream->value();
    // Together the two tests also bound the start, since start <= end <= area length. An empty
    // range passes and gives a handle of zero bytes.
    if (range.start > range.end || range.end > columns_.len()) {
      return std::unexpected(invalid(fmt::format("Column range {}..{} lies outside the {}-byte columns area",
                                                 range.start, range.end, columns_.len())));
    }
    ColumnEntry entry;
    // Cuts the separator and the type code, the last two bytes of the key.
    if (with_names) entry.name.assign(key.substr(0, key.size() - 2));
    entry.handle = ColumnHandle{columns_.slice(range.start, range.end), format_version_, *type};
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::vector<ColumnEntry>, IoError> ColumnarReader::list_columns() const {
  return scan({}, true);
}

namespace {

std::expected<std::vector<ColumnHandle>, IoError> handles_of(
    std::expected<std::vector<ColumnEntry>, IoError> entries) {
  if (!entries) return std::unexpected(entries.error());
  std::vector<ColumnHandle> handles;
  handles.reserve(entries->size());
  for (auto& e : *entries) handles.push_back(std::move(e.handle));
  return handles;
}

}  // namespace

std::expected<std::vector<ColumnHandle>, IoError> ColumnarReader::read_columns(std::string_view name) const {
  // The separator ends the name inside the prefix, so looking up `ab` does not match the keys of
  // `abc`.
  return handles_of(scan(std::string(name) + '\0', false));
}

std::expected<std::vector<ColumnHandle>, IoError> ColumnarReader::read_subpath_columns(
    std::string_view path) const {
  // The prefix covers sub-fields at every depth: path `a` matches both `a`, 0x01, `b` and `a`,
  // 0x01, `b`, 0x01, `c`.
  return handles_of(scan(std::string(path) + '\x01', false));
}

}  // namespace textrix::columnar
