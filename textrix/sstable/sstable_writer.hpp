// Writes a sorted-string table (version 3): framed blocks of delta-coded keys with their values,
// a u32 0 end marker, the block index and the 20-byte footer (u64 LE index_start, u64 LE
// key_count, u32 LE version). See doc/sstable_format.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/sstable/sstable_index_builder.hpp"
#include "textrix/sstable/sstable_types.hpp"

namespace textrix {

// Builds the table in memory; not thread-safe. Writing to memory cannot fail, so only broken
// caller contracts stop it (programming errors that end the process):
//   - a key not strictly above the previous one: "Keys should be increasing. ({} > {})";
//   - in a byte-range table, a range that does not start where the previous one ended.
class SSTableWriter {
 public:
  explicit SSTableWriter(SSTableValueKind kind = SSTableValueKind::kUnit);

  // Adds the next key (unit tables; the value of other kinds is ignored here).
  void insert(std::string_view key) { insert(key, SSTableValue{}); }
  // Adds the next key with its value (byte-range tables use start and end).
  void insert(std::string_view key, const SSTableValue& value);

  std::uint64_t key_count() const { return key_count_; }
  // Bytes produced so far (those handed out by `take_written` included).
  std::uint64_t bytes_written() const { return taken_ + out_.size(); }

  // Appends the bytes produced so far to `dest` and forgets them: a large table can go to its file
  // block by block instead of staying in memory until `finish`.
  void take_written(std::vector<std::uint8_t>& dest);

  // Writes the last block, the end marker, the index and the footer; returns the table bytes not
  // yet taken. The writer must not be used afterwards.
  std::vector<std::uint8_t> finish();

 private:
  void flush_block();
  void write_u32(std::uint32_t v);
  void write_u64(std::uint64_t v);

  SSTableValueKind kind_;
  std::vector<std::uint8_t> out_;
  std::uint64_t taken_ = 0;  // bytes handed out by take_written
  std::string last_key_;
  std::vector<std::uint8_t> keys_;
  std::vector<std::uint64_t> boundaries_;  // byte ranges of the pending block: b0, b1, ... bn
  std::optional<std::uint64_t> last_end_;  // end of the table's previous range
  std::uint64_t key_count_ = 0;
  std::uint64_t block_first_ord_ = 0;
  SSTableIndexBuilder index_;
};

}  // namespace textrix
