// The reply a peer instance sends for a content search over its drives: one unpacked Cap'n Proto
// message with the standard stream framing (segment table, then segments).
//
// Layout (sizes in 64-bit words; "data" offsets in bytes of the data section, pointers counted
// from 0; bytes no field covers are 0):
//   ContentHitList (the root)   data 0 words, 1 pointer
//     pointer 0  items: a composite list of ContentHitEntry, in the peer's order
//   ContentHitEntry             data 3 words, 4 pointers
//     pointer 0  server_name (text)    data 0-7    size (u64)
//     pointer 1  name (text)           data 8-15   modified (u64, 100 ns ticks since 1601-01-01)
//     pointer 2  full_path (text)      data 16-17  snippet tag (u16): 0 none, 1 in pointer 3
//     pointer 3  snippet (text)        data 18-19  score tag (u16): 0 none, 1 at data 20-23
//                                      data 20-23  score (f32)
// The same layout as a schema is content_hit_list.capnp beside this file.
//
// Both functions are pure and thread-safe; the search runs one reader per reply, each on its own
// bytes, on blocking workers.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/com/content_search/content_search_route.hpp"
#include "core/records/paged_reply.hpp"

namespace vandrelle::com::content_search {

// The reader limits: a traversal of at most this many words (64 MiB) and this nesting depth. A
// reply past either is refused as a whole.
inline constexpr std::uint64_t kPeerReplyTraversalWords = 8'388'608;
inline constexpr int kPeerReplyNestingLimit = 64;

// The rows of one peer reply, one per item and in item order: server_name, name, full_path,
// size, modified as sent; modified_raw the decimal text of modified; snippet and score only when
// their tag is 1 (a snippet pointer that does not read as text leaves the row without a snippet);
// is_local, pinned and group absent.
//
// Errors (the whole reply is refused, no rows are kept): bytes that are not exactly one framed
// message within the limits; a root that is not a struct; items that are not a list of structs;
// server_name, name or full_path not readable as text or not UTF-8; a snippet that reads but is
// not UTF-8; a tag other than 0 or 1 (the error names the value). A null items pointer, like an
// empty list, gives no rows and no error. The error is `peer_reply`.
std::expected<std::vector<records::ContentSearchItemJson>, ContentQueryError> read_peer_content_reply(
    std::span<const std::uint8_t> bytes);

// The same reader under the name the fan-out uses for it.
inline std::expected<std::vector<records::ContentSearchItemJson>, ContentQueryError> decode_content_hit_list(
    std::span<const std::uint8_t> bytes) {
  return read_peer_content_reply(bytes);
}

// The message for `rows` in the layout above: server_name, name, full_path, size, modified, the
// snippet when present and the score when present; modified_raw, is_local, pinned and group are
// not sent. Texts are written as they are. Errors: `peer_reply` with the message facility's text.
std::expected<std::vector<std::uint8_t>, ContentQueryError> encode_content_hit_list(
    std::span<const records::ContentSearchItemJson> rows);

// The body one asked instance answered (empty when it could not be asked or did not answer).
struct InstanceReply {
  std::vector<std::uint8_t> body;
  bool is_local = false;
};

// The decoding step of a fan-out: every reply read at the same time, one list per reply in reply
// order. A reply that does not read gives an empty list and the line "deserialize error: " with
// the reason on standard error (never the body); the other lists are kept.
std::vector<GatheredRows> gather_instance_replies(std::span<const InstanceReply> replies);

}  // namespace vandrelle::com::content_search
