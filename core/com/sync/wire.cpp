/*
 * Reads the JSON messages that sync peers exchange and handles the sizes and heads of chunk
 * transfers. Each read_json lists the fields of one message and whether they may be absent; lists
 * of records, patches and infos go through small adapters to the shared readers. chunk_batch_end
 * splits a file's chunks into requests that respect the transfer limits. The chunk part head is a
 * line of plain text, and its writer and parser must keep the same field order.
 */
#include "core/com/sync/wire.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace vandrelle::com::sync {

namespace {

// Turns the list or error of the shared reader into the status json::custom works with. `out` is
// assigned only when the whole list was read. The next two do the same for their types.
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

// The value must still be consumed, or the reader would not stand at the next key. The int is only
// there because json::custom needs a target.
json::Status skip_roots(json::Reader& r, int&) { return r.skip_value(); }

}  // namespace

// Only the limit may be left out; it then keeps the default of the request type.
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

// Every field may be absent, so a peer that sends fewer of them is still understood, with the
// defaults of the type in their place.
json::Status read_json(json::Reader& r, SyncHelloResponse& out) {
  int roots = 0;
  return json::read_record(
      r, "SyncHelloResponse",
      {json::defaulted("device_id", out.device_id), json::defaulted("protocol_version", out.protocol_version),
       json::defaulted("server_name", out.server_name),
       json::custom<skip_roots>("roots", json::Presence::kDefaulted, roots),
       json::defaulted("capabilities", out.capabilities)});
}

// Returns the index after the last chunk of the batch that starts at `at`. With sizes 4, 4, 4 and
// a limit of 10 it takes two chunks, as the third would make 12. At the end of the list it returns
// `at` itself, an empty batch.
std::size_t chunk_batch_end(const std::vector<records::ChunkInfo>& chunks, std::size_t at,
                            std::uint64_t max_bytes) {
  // A caller can ask for less than the transfer limit, not for more.
  max_bytes = std::min(max_bytes, kMaxTransferBytes);
  std::size_t end = at;
  std::uint64_t bytes = 0;
  while (end < chunks.size() && end - at < kMaxPullOffsets) {
    // The first chunk is taken even if it alone is over the limit; otherwise a caller looping over
    // batches would never get past it.
    if (end > at && bytes + chunks[end].size > max_bytes) break;
    bytes += chunks[end].size;
    ++end;
  }
  return end;
}

// Room for a full transfer as base64, which writes every 3 bytes, or part of them, as 4
// characters: 4 bytes need 8. The extra 1 MiB is for the JSON around it.
std::size_t sync_transfer_body_limit() {
  return static_cast<std::size_t>((kMaxTransferBytes + 2) / 3 * 4) + (std::size_t{1} << 20);
}

// Ends in a newline, which the parser does not accept: the line has to be cut off before it is
// passed on.
std::string chunk_part_head(const ChunkPartHead& head) {
  return fmt::format("{} {} {} {}\n", head.content_hash, head.size, head.offset, head.length);
}

std::optional<ChunkPartHead> parse_chunk_part_head(std::string_view line) {
  ChunkPartHead head;
  const std::size_t space = line.find(' ');
  // Also covers a line without a space, as npos is not 64 either. The hash must be exactly 64 hex
  // digits, in upper or lower case.
  if (space != 64) return std::nullopt;
  head.content_hash = std::string(line.substr(0, space));
  for (char c : head.content_hash)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  line.remove_prefix(space + 1);
  // The same order as in chunk_part_head; changing one without the other would swap numbers
  // silently.
  for (std::uint64_t* field : {&head.size, &head.offset, &head.length}) {
    // Digits only (no sign, no leading space), then one space or the end for the last number.
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line.front()))) return std::nullopt;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), *field);
    // The first character is a digit, so what fails here is a number too large for 64 bits.
    if (error != std::errc()) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    // The last number takes no space after it. A trailing space or a fifth field is left over and
    // refused below.
    if (field != &head.length) {
      if (!line.starts_with(' ')) return std::nullopt;
      line.remove_prefix(1);
    }
  }
  if (!line.empty()) return std::nullopt;
  return head;
}

}  // namespace vandrelle::com::sync
