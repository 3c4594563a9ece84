/*
 * Reads and writes the records of file synchronisation: entries with their version vectors, chunk
 * descriptions, chunk data and pull requests. Records go through json::read_record with member
 * lists, while the version vector and the Base64 chunk data have readers of their own that plug
 * into those lists. The list readers take a bare array and rely on the per-record readers for its
 * elements. Each writer repeats the member order of its reader, so the two must be changed
 * together.
 */
#include "core/records/sync_wire.hpp"

#include <array>

#include "core/records/messages.hpp"
#include "core/records/number_text.hpp"

namespace vandrelle::records {

namespace {

// The position is the EntryKind value: reading casts the matched index to the enum and writing
// indexes with the enum. A new kind needs its name at the same position.
constexpr std::array<std::string_view, 4> kEntryKindNames = {"file", "dir", "symlink", "other"};

// A version vector: an object of counters; a repeated identifier keeps its last counter.
json::Status read_version(json::Reader& r, std::map<std::string, std::uint64_t>& out) {
  if (auto s = r.begin_object(json::msg::kExpectMap); !s) return s;
  // Counters already in `out` would otherwise mix with those read.
  out.clear();
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // Two layers are tested here: the outer result is a read failure, the inner empty value means
    // the object has no more keys.
    if (!*key) break;
    if (auto s = r.colon(); !s) return s;
    auto counter = r.read_int<std::uint64_t>();
    if (!counter) return std::unexpected(std::move(counter.error()));
    // Assignment through operator[] lets the last counter win: {"a":1,"a":5} gives 5, where
    // emplace would keep 1. Records read by read_record refuse a repeated key instead.
    out[std::move(**key)] = *counter;
  }
  return r.end_object();
}

json::Status read_chunk_data(json::Reader& r, std::string& out) {
  auto text = r.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  // Decodes into a separate value, so `out` keeps its old content when the text is refused.
  auto bytes = detail::base64_decode_canonical(*text);
  if (!bytes) {
    // The found part names the length only: chunk texts run to megabytes.
    return std::unexpected(r.fix(json::Error::invalid_value(
        "string of " + std::to_string(text->size()) + " characters", msg::kExpectCanonicalBase64)));
  }
  out = std::move(*bytes);
  return {};
}

// Turns the status and out argument style into a Result. If an element fails, the elements read
// before it are discarded with the local vector.
template <class T>
json::Result<std::vector<T>> read_list(json::Reader& r) {
  std::vector<T> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace

std::string_view entry_kind_name(EntryKind kind) { return kEntryKindNames[static_cast<std::size_t>(kind)]; }

json::Status read_json(json::Reader& r, EntryKind& out) {
  auto index = r.read_variant(kEntryKindNames);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<EntryKind>(*index);
  return {};
}

json::Status read_json(json::Reader& r, EntryRecord& out) {
  using json::required;
  // All thirteen members are required, so leaving one out fails the whole entry, even for a
  // deleted one. `version` names its reader explicitly to get the repeated key rule of
  // read_version.
  return json::read_record(
      r, msg::kEntryRecord,
      {required("root_id", out.root_id), required("rel_path", out.rel_path), required("kind", out.kind),
       required("deleted", out.deleted), required("size", out.size), required("mtime_ns", out.mtime_ns),
       required("content_hash", out.content_hash), required("manifest_hash", out.manifest_hash),
       json::custom<read_version>("version", json::Presence::kRequired, out.version),
       required("origin_device", out.origin_device), required("origin_counter", out.origin_counter),
       required("updated_at", out.updated_at), required("generation", out.generation)});
}

json::Status read_json(json::Reader& r, ChunkInfo& out) {
  return json::read_record(r, msg::kChunkInfo,
                           {json::required("offset", out.offset), json::required("size", out.size),
                            json::required("hash", out.hash)});
}

json::Status read_json(json::Reader& r, ChunkPatch& out) {
  // `data` is a std::string of raw bytes, so a plain string member would store the Base64 text
  // undecoded; read_chunk_data does the decoding.
  return json::read_record(r, msg::kChunkPatch,
                           {json::required("offset", out.offset),
                            json::custom<read_chunk_data>("data", json::Presence::kRequired, out.data)});
}

json::Status read_json(json::Reader& r, ChunkPullRequest& out) {
  return json::read_record(r, msg::kChunkPullRequest,
                           {json::required("root_id", out.root_id), json::required("rel_path", out.rel_path),
                            json::required("offsets", out.offsets)});
}

// Reads the array only, not the "records" key that write_entry_records_field puts before it; the
// reader must already stand at the value. The chunk list readers below work the same way.
json::Result<std::vector<EntryRecord>> read_entry_records(json::Reader& r) {
  return read_list<EntryRecord>(r);
}
json::Result<std::vector<ChunkInfo>> read_chunk_infos(json::Reader& r) { return read_list<ChunkInfo>(r); }
json::Result<std::vector<ChunkPatch>> read_chunk_patches(json::Reader& r) { return read_list<ChunkPatch>(r); }
json::Result<std::vector<std::uint64_t>> read_chunk_offsets(json::Reader& r) {
  return read_list<std::uint64_t>(r);
}

void write_json(json::Writer& w, EntryKind v) { w.string(entry_kind_name(v)); }

void write_json(json::Writer& w, const EntryRecord& v) {
  w.begin_object();
  w.member("root_id", v.root_id);
  w.member("rel_path", v.rel_path);
  w.member("kind", v.kind);
  w.member("deleted", v.deleted);
  w.member("size", v.size);
  w.member("mtime_ns", v.mtime_ns);
  w.member("content_hash", v.content_hash);
  w.member("manifest_hash", v.manifest_hash);
  w.key("version");
  w.begin_object();
  // A std::map iterates in key order, so equal version vectors give the same text however they
  // were filled. An empty one is written as {}.
  for (const auto& [device, counter] : v.version) w.member(device, counter);
  w.end_object();
  w.member("origin_device", v.origin_device);
  w.member("origin_counter", v.origin_counter);
  w.member("updated_at", v.updated_at);
  w.member("generation", v.generation);
  w.end_object();
}

void write_json(json::Writer& w, const ChunkInfo& v) {
  w.begin_object();
  w.member("offset", v.offset);
  w.member("size", v.size);
  w.member("hash", v.hash);
  w.end_object();
}

void write_json(json::Writer& w, const ChunkPatch& v) {
  w.begin_object();
  w.member("offset", v.offset);
  // The counterpart of read_chunk_data: raw bytes cannot stand in a JSON string as they are, so
  // they go out as Base64.
  w.member("data", detail::base64_encode(v.data));
  w.end_object();
}

void write_json(json::Writer& w, const ChunkPullRequest& v) {
  w.begin_object();
  w.member("root_id", v.root_id);
  w.member("rel_path", v.rel_path);
  w.member("offsets", v.offsets);
  w.end_object();
}

void write_entry_records_field(json::Writer& w, const std::vector<EntryRecord>& records) {
  w.member("records", records);
}

// Writes the "chunks" key and the array into the object the caller has open; an empty list still
// writes the key.
void write_chunk_patches_field(json::Writer& w, const std::vector<ChunkPatch>& chunks) {
  w.member("chunks", chunks);
}

}  // namespace vandrelle::records
