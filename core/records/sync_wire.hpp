// What the folder-sync routes carry between two instances: file states (`EntryRecord`), chunk
// descriptions (`ChunkInfo`), chunk bytes (`ChunkPatch`) and the offsets of a chunk pull. Both
// ends read and write the same bytes, so the writers fix every detail: members in declaration
// order, version vectors sorted by the bytes of their device identifiers, chunk bytes as
// canonical padded standard Base64.
//
// Readers take each record as an object (unknown members skipped, duplicates refused, the first
// missing member in declaration order reported) or as an array of all its members. A failed list
// yields nothing. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/util/json/json.hpp"

namespace vandrelle::records {

enum class EntryKind : std::uint8_t { kFile = 0, kDir = 1, kSymlink = 2, kOther = 3 };
std::string_view entry_kind_name(EntryKind kind);

struct EntryRecord {
  std::string root_id;
  std::string rel_path;
  EntryKind kind = EntryKind::kFile;
  bool deleted = false;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::string content_hash;
  std::string manifest_hash;
  // Device identifier -> counter; std::map keeps the byte order the writer needs.
  std::map<std::string, std::uint64_t> version;
  std::string origin_device;
  std::uint64_t origin_counter = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t generation = 0;

  bool operator==(const EntryRecord&) const = default;
};

struct ChunkInfo {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::string hash;

  bool operator==(const ChunkInfo&) const = default;
};

// `data` holds the chunk's bytes; on the wire they are Base64. A text that is not the canonical
// form fails to read with "invalid value: string of N characters, expected canonical padded
// base64" (the text itself is not quoted: it may run to megabytes).
struct ChunkPatch {
  std::uint64_t offset = 0;
  std::string data;

  bool operator==(const ChunkPatch&) const = default;
};

struct ChunkPullRequest {
  std::string root_id;
  std::string rel_path;
  std::vector<std::uint64_t> offsets;

  bool operator==(const ChunkPullRequest&) const = default;
};

// --- List readers: the value must be an array ("a sequence").
json::Result<std::vector<EntryRecord>> read_entry_records(json::Reader& r);
json::Result<std::vector<ChunkInfo>> read_chunk_infos(json::Reader& r);
json::Result<std::vector<ChunkPatch>> read_chunk_patches(json::Reader& r);
json::Result<std::vector<std::uint64_t>> read_chunk_offsets(json::Reader& r);

json::Status read_json(json::Reader& r, EntryKind& out);
json::Status read_json(json::Reader& r, EntryRecord& out);
json::Status read_json(json::Reader& r, ChunkInfo& out);
json::Status read_json(json::Reader& r, ChunkPatch& out);
json::Status read_json(json::Reader& r, ChunkPullRequest& out);

// --- Member writers into an open object: "records" and "chunks"; an empty list is [].
void write_entry_records_field(json::Writer& w, const std::vector<EntryRecord>& records);
void write_chunk_patches_field(json::Writer& w, const std::vector<ChunkPatch>& chunks);

void write_json(json::Writer& w, EntryKind v);
void write_json(json::Writer& w, const EntryRecord& v);
void write_json(json::Writer& w, const ChunkInfo& v);
void write_json(json::Writer& w, const ChunkPatch& v);
void write_json(json::Writer& w, const ChunkPullRequest& v);

}  // namespace vandrelle::records
