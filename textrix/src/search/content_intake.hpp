// Content document intake: turns one batch of text-extraction results into index operations. For
// every file the deletion of its previous documents is queued first (so it takes the smaller
// opstamp), then, for a file to be indexed, one new document is added. Entries are handled in
// parallel; each holds the writer's lock for reading while it is handled, so whoever takes the
// lock exclusively (a commit) waits until no entry is in flight.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/index/index_writer.hpp"

namespace textrix {

struct ExtractionEntry {
  std::string text;
  std::uint64_t inode = 0;
  std::uint64_t modified = 0;
  std::uint8_t action = 0;  // 1: index (replace the file's document); 2: remove; other: nothing
  std::uint8_t drive = 0;
};

inline constexpr std::uint8_t kIntakeIndex = 1;
inline constexpr std::uint8_t kIntakeRemove = 2;

// The content schema's field ids.
struct ContentFields {
  Field drive_idx;
  Field inode;
  Field modified_time;
  Field body;
};

// The writer and the lock that guards it (read: adds and deletes; write: commit).
struct LockedIndexWriter {
  std::shared_mutex mu;
  std::unique_ptr<IndexWriter> writer;  // GUARDED_BY(mu)
};

// The delete of one file's documents: `drive_idx` and `inode` both match.
std::unique_ptr<Query> file_documents_query(const ContentFields& fields, std::uint8_t drive,
                                            std::uint64_t inode);

// Handles a batch. Only the last entry per (drive, inode) counts (a batch may name a file twice;
// handled in parallel, two entries of one file would race and could leave two documents). An add
// is skipped when its delete could not be queued (else the old document would stay beside the
// new). Errors: InternalError "add document failed" when a file to index was not added (its delete
// or its add refused by the writer; the other entries are still handled).
TextrixResult<void> add_indexed_documents(std::span<const ExtractionEntry> entries, LockedIndexWriter& writer,
                                          const ContentFields& fields);

}  // namespace textrix
