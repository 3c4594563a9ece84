// Shared fixtures of the store tests: stores written from byte strings into a RamDirectory (no
// engine footer, so a file's bytes are the store's bytes) and read back.
#pragma once

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/src/directory/ram_directory.hpp"
#include "textrix/src/store/store_reader.hpp"
#include "textrix/src/store/store_writer.hpp"

namespace textrix::test {

// The span borrows the string's memory without copying it, so the string has to outlive each use
// of the span.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Tests fill this by position, as {compressor, block_bytes, dedicated_thread}, so reordering the
// fields would change or break those initializers.
struct WriteOptions {
  StoreCompressor compressor = StoreCompressor::Lz4;
  std::size_t block_bytes = 16384;
  bool dedicated_thread = false;
  std::size_t piece_bytes = kDefaultPieceBytes;
};

// The ASSERT macros return from this helper alone: after a failure here the calling test still
// runs on.
inline void write_store(const Directory& dir, const std::string& name, const std::vector<std::string>& docs,
                        WriteOptions options = {}) {
  auto writer = StoreWriter::create(dir.create_writer(name).value(), options.compressor, options.block_bytes,
                                    options.dedicated_thread, options.piece_bytes);
  ASSERT_TRUE(writer);
  for (const auto& doc : docs) ASSERT_TRUE(writer->append_document_bytes(bytes_of(doc)));
  auto closed = std::move(*writer).close();
  ASSERT_TRUE(closed) << closed.error().display();
}

inline StoreReader open_store(const Directory& dir, const std::string& name, std::size_t cache_blocks = 0) {
  auto reader = StoreReader::open(dir.open_slice(name).value(), cache_blocks);
  EXPECT_TRUE(reader) << reader.error().display();
  return *std::move(reader);
}

inline std::vector<BlockCheckpoint> checkpoints_of(const StoreReader& reader) {
  std::vector<BlockCheckpoint> out;
  LayerCursor cursor = reader.block_checkpoints();
  while (auto cp = cursor.next()) out.push_back(*cp);
  return out;
}

// An item that fails to read is recorded as a test failure and left out, so the result can be
// shorter than the store.
inline std::vector<std::string> read_all(const StoreReader& reader, const AliveBitSet* alive = nullptr) {
  std::vector<std::string> out;
  auto it = reader.raw_documents(alive);
  while (auto item = it.next()) {
    EXPECT_TRUE(*item) << item->error().display();
    if (*item) out.emplace_back((*item)->as_string_view());
  }
  return out;
}

// `n` documents "doc-<i>-" padded with random letters to 10..`max_len` bytes.
inline std::vector<std::string> random_docs(std::size_t n, std::uint64_t seed, std::size_t max_len = 200) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> docs;
  for (std::size_t i = 0; i < n; ++i) {
    std::string d = "doc-" + std::to_string(i) + "-";
    // With the default max_len of 200, rng() % 191 gives 0..190 and the length is 10..200. max_len
    // must be at least 10, as 9 would make the modulus zero. A prefix longer than len is kept
    // whole.
    const std::size_t len = 10 + rng() % (max_len - 9);
    while (d.size() < len) d.push_back(static_cast<char>('a' + rng() % 26));
    docs.push_back(std::move(d));
  }
  return docs;
}

// `n` documents of exactly `len` bytes.
inline std::vector<std::string> fixed_docs(std::size_t n, std::size_t len) {
  std::vector<std::string> docs;
  for (std::size_t i = 0; i < n; ++i) {
    std::string d = std::to_string(i);
    // resize pads or cuts: with len 5, document 12 becomes "12xxx". The documents stay distinct as
    // long as len has room for the digits of each index.
    d.resize(len, 'x');
    docs.push_back(std::move(d));
  }
  return docs;
}

}  // namespace textrix::test
