// The request bodies of the sync peer routes that the shared wire records do not cover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/records/sync_wire.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::sync {

struct RecordPullRequest {
  std::string root_id;
  std::uint64_t after_generation = 0;
  std::uint64_t limit = 500;
};
struct RecordPushRequest {
  std::string root_id;
  std::vector<records::EntryRecord> records;
  std::string source_device;
};
struct ChunkPushRequest {
  std::string root_id;
  std::string rel_path;
  std::string content_hash;
  std::uint64_t size = 0;
  std::uint32_t chunk_size = 0;
  std::vector<records::ChunkPatch> chunks;
};
struct ChunkManifestResponse {
  std::string root_id, rel_path;
  std::uint64_t size = 0;
  std::uint32_t chunk_size = 0;
  std::string content_hash;
  std::vector<records::ChunkInfo> chunks;
};
struct RecordPullResponse {
  std::string root_id;
  std::uint64_t latest_generation = 0;
  std::vector<records::EntryRecord> records;
};
struct RecordPushResponse {
  std::uint64_t applied = 0, acked_generation = 0, conflicts = 0;
};
struct ChunkPullResponse {
  std::vector<records::ChunkPatch> chunks;
};

// A records pull answers at most this many records, whatever its limit.
inline constexpr std::uint64_t kMaxPullRecords = 2000;

// Chunk pulls are served for at most this many offsets per request, and pushes carry at most as many.
inline constexpr std::size_t kMaxPullOffsets = 8;
// The file bytes one chunk push or pull carries at most: the largest chunk size a device may be set
// to. Both sides cut their batches by it, so two devices set to different chunk sizes still fit
// each other's body limits.
inline constexpr std::uint64_t kMaxTransferBytes = std::uint64_t{64} << 20;

// The end of the batch of `chunks` that starts at `at`: at most kMaxPullOffsets chunks and at most
// `max_bytes` of file bytes (no more than kMaxTransferBytes), and always at least one chunk.
std::size_t chunk_batch_end(const std::vector<records::ChunkInfo>& chunks, std::size_t at,
                            std::uint64_t max_bytes = kMaxTransferBytes);

// The body limit of records/push and chunks/push, and the reply limit of a chunk pull: one
// transfer in Base64 and room for the rest of the message.
std::size_t sync_transfer_body_limit();

json::Status read_json(json::Reader& r, RecordPullRequest& out);
json::Status read_json(json::Reader& r, RecordPushRequest& out);
json::Status read_json(json::Reader& r, ChunkPushRequest& out);
json::Status read_json(json::Reader& r, ChunkManifestResponse& out);
json::Status read_json(json::Reader& r, RecordPullResponse& out);
json::Status read_json(json::Reader& r, RecordPushResponse& out);
json::Status read_json(json::Reader& r, ChunkPullResponse& out);

}  // namespace vandrelle::com::sync
