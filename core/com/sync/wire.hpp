// The request bodies of the sync peer routes that the shared wire records do not cover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// What a run reads of a peer's hello: the roots are skipped.
struct SyncHelloResponse {
  std::string device_id;
  std::uint64_t protocol_version = 0;
  std::string server_name;
  std::vector<std::string> capabilities;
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

// --- Chunk bytes without Base64.
//
// The JSON bodies carry chunk bytes in Base64: a third more bytes on the wire, and an encoding and
// a decoding of every byte, with the whole body held in memory on both sides. Peers that say
// "binary-chunks" among the capabilities of their hello also take and give the bytes as they are:
// - chunks/push with "Content-Type: application/octet-stream" and the root in the query
//   (?root_id=...): the body is a series of parts, each a head line
//   "<content_hash> <size> <offset> <length>\n" and then `length` bytes of the file whose whole
//   content has that hash and size. One body may carry parts of several files (small files go
//   many to a request). The receiver writes each part as it arrives.
// - chunks/pull with "Accept: application/octet-stream": when the chunks served make one run of
//   bytes, the reply is those bytes (that content type, "x-vandrelle-chunk-offset" naming where
//   they start); otherwise, and from a peer that does not know the form, the JSON reply.
// A peer of an earlier version sees only JSON: its hello does not name the capability (so no
// binary push goes to it) and it answers a pull in JSON whatever the Accept header says.
inline constexpr std::string_view kBinaryChunksCapability = "binary-chunks";
inline constexpr std::string_view kBinaryChunksType = "application/octet-stream";
inline constexpr std::string_view kChunkOffsetHeader = "x-vandrelle-chunk-offset";
// The longest head line of a part (64 hex digits and three numbers), its newline included.
inline constexpr std::size_t kMaxChunkPartHead = 64 + 3 * 21 + 1;

struct ChunkPartHead {
  std::string content_hash;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ChunkPartHead&) const = default;
};
// The head line of a part, its newline included.
std::string chunk_part_head(const ChunkPartHead& head);
// A head line without its newline: the hash (64 hexadecimal digits) and three unsigned decimal
// numbers, one space between them; none for anything else.
std::optional<ChunkPartHead> parse_chunk_part_head(std::string_view line);

json::Status read_json(json::Reader& r, RecordPullRequest& out);
json::Status read_json(json::Reader& r, RecordPushRequest& out);
json::Status read_json(json::Reader& r, ChunkPushRequest& out);
json::Status read_json(json::Reader& r, ChunkManifestResponse& out);
json::Status read_json(json::Reader& r, RecordPullResponse& out);
json::Status read_json(json::Reader& r, RecordPushResponse& out);
json::Status read_json(json::Reader& r, ChunkPullResponse& out);
json::Status read_json(json::Reader& r, SyncHelloResponse& out);

}  // namespace vandrelle::com::sync
