#include "core/com/sync/wire.hpp"

#include <algorithm>

namespace vandrelle::com::sync {

namespace {

json::Status read_records(json::Reader& r, std::vector<records::EntryRecord>& out) {
  auto list = records::read_entry_records(r);
  if (!list) return std::unexpected(std::move(list.error()));
  out = std::move(*list);
  return {};
}
json::Status read_patches(json::Reader& r, std::vector<records::ChunkPatch>& out) {
  auto list = records::read_chunk_patches(r);
  if (!list) return std::unexpected(std::move(list.error()));
  out = std::move(*list);
  return {};
}
json::Status read_infos(json::Reader& r, std::vector<records::ChunkInfo>& out) {
  auto list = records::read_chunk_infos(r);
  if (!list) return std::unexpected(std::move(list.error()));
  out = std::move(*list);
  return {};
}

}  // namespace

json::Status read_json(json::Reader& r, RecordPullRequest& out) {
  return json::read_record(
      r, "RecordPullRequest",
      {json::required("root_id", out.root_id), json::required("after_generation", out.after_generation),
       json::defaulted("limit", out.limit)});
}

json::Status read_json(json::Reader& r, RecordPushRequest& out) {
  return json::read_record(r, "RecordPushRequest",
                           {json::required("root_id", out.root_id),
                            json::custom<read_records>("records", json::Presence::kRequired, out.records),
                            json::required("source_device", out.source_device)});
}

json::Status read_json(json::Reader& r, ChunkPushRequest& out) {
  return json::read_record(r, "ChunkPushRequest",
                           {json::required("root_id", out.root_id), json::required("rel_path", out.rel_path),
                            json::required("content_hash", out.content_hash),
                            json::required("size", out.size), json::required("chunk_size", out.chunk_size),
                            json::custom<read_patches>("chunks", json::Presence::kRequired, out.chunks)});
}

json::Status read_json(json::Reader& r, ChunkManifestResponse& out) {
  return json::read_record(r, "ChunkManifestResponse",
                           {json::required("root_id", out.root_id), json::required("rel_path", out.rel_path),
                            json::required("size", out.size), json::required("chunk_size", out.chunk_size),
                            json::required("content_hash", out.content_hash),
                            json::custom<read_infos>("chunks", json::Presence::kRequired, out.chunks)});
}

json::Status read_json(json::Reader& r, RecordPullResponse& out) {
  return json::read_record(
      r, "RecordPullResponse",
      {json::required("root_id", out.root_id), json::required("latest_generation", out.latest_generation),
       json::custom<read_records>("records", json::Presence::kRequired, out.records)});
}

json::Status read_json(json::Reader& r, RecordPushResponse& out) {
  return json::read_record(
      r, "RecordPushResponse",
      {json::required("applied", out.applied), json::required("acked_generation", out.acked_generation),
       json::required("conflicts", out.conflicts)});
}

json::Status read_json(json::Reader& r, ChunkPullResponse& out) {
  return json::read_record(r, "ChunkPullResponse",
                           {json::custom<read_patches>("chunks", json::Presence::kRequired, out.chunks)});
}

std::size_t chunk_batch_end(const std::vector<records::ChunkInfo>& chunks, std::size_t at,
                            std::uint64_t max_bytes) {
  max_bytes = std::min(max_bytes, kMaxTransferBytes);
  std::size_t end = at;
  std::uint64_t bytes = 0;
  while (end < chunks.size() && end - at < kMaxPullOffsets) {
    if (end > at && bytes + chunks[end].size > max_bytes) break;
    bytes += chunks[end].size;
    ++end;
  }
  return end;
}

std::size_t sync_transfer_body_limit() {
  return static_cast<std::size_t>((kMaxTransferBytes + 2) / 3 * 4) + (std::size_t{1} << 20);
}

}  // namespace vandrelle::com::sync
