// Hashing duplicate candidates that lie on drives mounted from peers: the peer that holds a file
// reads it, this instance only learns its digest. One exchange carries one batch of one server's
// files (POST "/api/duplicate_hash_internal"), as unpacked Cap'n Proto messages with the standard
// stream framing.
//
// Request layout (sizes in 64-bit words, data offsets in bytes; bytes no field covers are 0):
//   HashRequest (root)   data 3, ptrs 1   0-1 phase (u16: 1 full, anything else head)
//                                         2 bit 0 fast_mode, 4-7 head_bytes (u32),
//                                         8-9 sample_blocks (u16), 16-23 sample_threshold (u64)
//                                         ptr 0 drives: List(HashRequestDrive), by position
//   HashRequestDrive     data 1, ptrs 1   0 drive position (u8); ptr 0 files: List(HashRequestFile)
//   HashRequestFile      data 3, ptrs 0   0-3 slot (u32), 8-15 size, 16-23 modified (u64)
// Reply layout:
//   HashReply (root)     data 1, ptrs 1   0-1 phase (u16); ptr 0 drives: List(HashReplyDrive)
//   HashReplyDrive       data 1, ptrs 1   0 drive (u8); ptr 0 files: List(HashReplyFile)
//   HashReplyFile        data 2, ptrs 0   0-3 slot (u32), 4-5 status (u16), 8-15 digest (u64)
// The same layouts as a schema are in duplicate_hash.capnp beside this file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/com/duplicate/duplicate_job.hpp"
#include "core/http/router.hpp"

namespace vandrelle::com::duplicate {

// The reader limits of both messages: 64 MiB of traversal and a nesting depth of 64.
inline constexpr std::uint64_t kHashTraversalWords = 8'388'608;
inline constexpr int kHashNestingLimit = 64;

// Why a hash message could not be written or read, or why an exchange with a peer failed. The
// message is for the log: a failed batch only makes its remote files leave the job.
struct PeerHashError {
  enum class Kind : std::uint8_t {
    unencodable,  // a value does not fit the message (head_bytes past 32 bits)
    malformed,    // the bytes are not a message of the expected shape
    exchange,     // the peer could not be asked (not logged in, transport, another status)
  };
  Kind kind = Kind::malformed;
  std::string message;
  bool operator==(const PeerHashError&) const = default;
};

// The request for one batch (drive positions ascending, files in candidate order). head_bytes
// travels as 32 bits (the routes cap it below 2^32).
std::expected<std::vector<std::uint8_t>, PeerHashError> encode_hash_request(bool full,
                                                                            const DuplicateJobParams& params,
                                                                            const RemoteBatch& batch);

// A request as the peer reads it, parameters already brought into range: head_bytes 0 → 1,
// sample_blocks 0 → 9 and above 64 → 64, sample_threshold 0 → 1 MiB. A drive element whose files
// do not read keeps an empty file list and is answered with no files.
struct HashRequestDrive {
  std::uint8_t drive = 0;
  std::vector<RemoteFile> files;
};
struct HashRequestData {
  bool full = false;
  DuplicateJobParams params;
  std::vector<HashRequestDrive> drives;
};
std::expected<HashRequestData, PeerHashError> decode_hash_request(std::span<const std::uint8_t> bytes);

// The reply: one drive element per request drive, one file element per request file, in order.
struct HashReplyDrive {
  std::uint8_t drive = 0;
  std::vector<std::pair<std::uint32_t, HashOutcome>> files;  // slot, outcome
};
std::expected<std::vector<std::uint8_t>, PeerHashError> encode_hash_reply(
    bool full, std::span<const HashReplyDrive> drives);

// Records a peer's reply in `outcomes` under this instance's (drive, slot): the position p of a
// drive element names drives.drives[p] (elements past the server's drives are skipped); a status
// other than 0, 1, 2 or 4 is read as 3; only status 0 keeps its digest. Outcomes recorded before an
// error stay; the caller fails the whole batch then.
std::expected<void, PeerHashError> merge_hash_reply(std::span<const std::uint8_t> bytes,
                                                    const ServerDrives& drives, OutcomeMap& outcomes);

// Sends one request body to a logged-in server and answers the reply body of a 2xx reply, or why
// the exchange failed (not logged in, transport, another status).
using HashExchange = std::function<std::expected<std::vector<std::uint8_t>, PeerHashError>(
    const std::string& server, std::vector<std::uint8_t> body)>;

// The job's PeerHasher over `send`: encode, exchange, merge; any failure fails the batch.
PeerHasher peer_hasher(HashExchange send);

struct HashRouteInputs {
  bool as_real_user = true;  // a root daemon opens files with the real user's rights
  // How many requests hash at the same time; the others wait their turn.
  unsigned max_running = 2;
};

// POST "/api/duplicate_hash_internal" (route state: the name index). 400 "Invalid request" for a
// body that is not a request; 500 "Serialize failed" when the reply cannot be written. The files
// are checked against the index and their paths resolved under its read lock, then hashed with
// the lock released, on all cores.
http::Handler duplicate_hash_internal_handler(HashRouteInputs inputs = {});

}  // namespace vandrelle::com::duplicate
