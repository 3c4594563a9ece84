/*
 * Converts index operation batches to Cap'n Proto messages and back, and computes the digest that
 * ties a message to its callback headers. The sender goes through encode_change_batches, which
 * halves a batch until the pieces fit the size limit; the receiver takes each piece through
 * decode_change_batch. Decoding checks form only: operation kinds, UTF-8 names and id lengths.
 * Whether a drive, slot or parent exists is left to translate_batch. No state is kept between
 * calls.
 */
#include "core/com/remote_disk/change_batch.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <openssl/evp.h>

#include "base/utf8.hpp"
#include "core/com/remote_disk/change_batch.capnp.h"

namespace vandrelle::com::remote_disk {

namespace {

// Counted in 8-byte words, so 256 MiB. Cap'n Proto charges data each time it is reached through a
// pointer, which bounds the work a small message with overlapping pointers can cause.
constexpr std::uint64_t kTraversalLimitWords = 33'554'432;
constexpr unsigned kNestingLimit = 64;

// The slot as a 64-bit little-endian number followed by eight zero bytes.
std::array<kj::byte, 16> slot_id(std::uint32_t slot) {
  std::array<kj::byte, 16> out{};
  // Widened first because the loop shifts by up to 56 bits, which is undefined on a 32-bit value.
  const std::uint64_t wide = slot;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<kj::byte>(wide >> (8 * i));
  return out;
}

// Inverse of slot_id: bytes 2c 01 00 00 at the front give 0x2c + 0x01 * 256 = 300. An id field the
// sender left unset reads as empty and gives none.
std::optional<std::uint32_t> slot_of(capnp::Data::Reader id) {
  if (id.size() != 16) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(id[i]) << (8 * i);
  return v;
}

}  // namespace

// Groups and operations keep their order, which matters because a later operation may name a slot
// that an earlier one creates.
std::string encode_change_batch(const std::vector<OpBatch>& groups) {
  capnp::MallocMessageBuilder message;
  auto drives = message.initRoot<ChangeBatch>().initDrives(static_cast<unsigned>(groups.size()));
  for (unsigned g = 0; g < groups.size(); ++g) {
    const auto& [ops, drive] = groups[g];
    drives[g].setDrive(drive);
    auto events = drives[g].initEvents(static_cast<unsigned>(ops.size()));
    for (unsigned i = 0; i < ops.size(); ++i) {
      const auto& op = ops[i];
      auto e = events[i];
      e.setKind(ntfs_cache::index_op_kind_byte(op.kind));
      e.setIsDir(op.is_dir != 0);
      // Only 1 travels as true here, while any non-zero is_dir does; the decoder gives back 0 or 1
      // for both.
      e.setExecutable(op.executable == 1);
      e.setSize(op.size);
      e.setMtime(op.modified);
      // Text::Reader needs a zero byte just past the given length, which std::string's data()
      // guarantees.
      e.setPath(capnp::Text::Reader(op.name.data(), op.name.size()));
      const auto entry = slot_id(op.slot);
      const auto parent = slot_id(op.parent);
      e.setEntryId(capnp::Data::Reader(entry.data(), entry.size()));
      e.setParentId(capnp::Data::Reader(parent.data(), parent.size()));
    }
  }
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

namespace {

std::size_t operation_count(const std::vector<OpBatch>& groups) {
  std::size_t n = 0;
  for (const auto& group : groups) n += group.first.size();
  return n;
}

// Encodes `groups` whole when the message fits, else the first half of the operations and then
// the second, each half cut the same way: a group cut in two becomes two groups of its drive.
void encode_within(const std::vector<OpBatch>& groups, std::size_t max_bytes, std::vector<std::string>& out) {
  std::string body = encode_change_batch(groups);
  const std::size_t count = operation_count(groups);
  // A single operation goes out even when too large: halving it would leave everything in the
  // second half and recurse without end.
  if (body.size() <= max_bytes || count <= 1) {
    out.push_back(std::move(body));
    return;
  }
  std::vector<OpBatch> first, second;
  // For groups of 2 and 5 operations, left starts at 3: the first half takes 2 and 1, the second
  // the remaining 4.
  std::size_t left = count / 2;
  for (const auto& [ops, drive] : groups) {
    const std::size_t take = std::min(left, ops.size());
    if (take > 0) first.push_back({{ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(take)}, drive});
    if (take < ops.size())
      second.push_back({{ops.begin() + static_cast<std::ptrdiff_t>(take), ops.end()}, drive});
    left -= take;
  }
  // First half before second, so the messages stand in the order the operations must be applied.
  encode_within(first, max_bytes, out);
  encode_within(second, max_bytes, out);
}

}  // namespace

std::vector<std::string> encode_change_batches(const std::vector<OpBatch>& groups, std::size_t max_bytes) {
  std::vector<std::string> out;
  encode_within(groups, max_bytes, out);
  return out;
}

std::expected<std::vector<OpBatch>, RemoteDiskError> decode_change_batch(std::string_view body) {
  try {
    if (body.empty() || body.size() % sizeof(capnp::word) != 0)
      return remote_failure(RemoteDiskFailure::bad_message, "message is not a whole number of words");
    // Copied because the reader needs word-aligned memory, which a string's bytes need not have.
    // The reader points into this array, so it must outlive the loop.
    kj::Array<capnp::word> words = kj::heapArray<capnp::word>(body.size() / sizeof(capnp::word));
    std::memcpy(words.begin(), body.data(), body.size());
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kTraversalLimitWords;
    options.nestingLimit = kNestingLimit;
    capnp::FlatArrayMessageReader reader(words.asPtr(), options);
    std::vector<OpBatch> out;
    for (auto group : reader.getRoot<ChangeBatch>().getDrives()) {
      OpBatch batch;
      batch.second = group.getDrive();
      for (auto e : group.getEvents()) {
        ntfs_cache::IndexOp op;
        const auto kind = ntfs_cache::index_op_kind_of_byte(e.getKind());
        if (!kind) return remote_failure(RemoteDiskFailure::bad_message, "unknown operation");
        op.kind = *kind;
        op.is_dir = e.getIsDir() ? 1 : 0;
        op.executable = e.getExecutable() ? 1 : 0;
        op.size = e.getSize();
        op.modified = e.getMtime();
        auto path = e.getPath();
        // Assigned by length, so a zero byte inside the name survives for translate_batch to
        // refuse.
        op.name.assign(path.cStr(), path.size());
        if (!base::is_valid_utf8(op.name))
          return remote_failure(RemoteDiskFailure::bad_message, "path is not valid UTF-8");
        auto entry = slot_of(e.getEntryId());
        auto parent = slot_of(e.getParentId());
        if (!entry || !parent)
          return remote_failure(RemoteDiskFailure::bad_message, "entry id is not 16 bytes");
        op.slot = *entry;
        op.parent = *parent;
        batch.first.push_back(std::move(op));
      }
      out.push_back(std::move(batch));
    }
    return out;
  } catch (const kj::Exception& e) {
    // Cap'n Proto checks pointers and limits lazily, as fields are read, so a malformed message
    // can throw anywhere in the loop; the groups decoded so far are discarded.
    return remote_failure(RemoteDiskFailure::bad_message, e.getDescription().cStr());
  }
}

// SHA-256 in lowercase hex, 64 characters. Both ends must feed the fields in this same order.
std::string callback_signature(std::string_view server_name, std::string_view instance_id,
                               std::string_view mount_session_id, std::string_view event_batch_id,
                               std::string_view authorization, std::string_view body) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Ends each field, so that "ab", "c" and "a", "bc" hash differently. The body comes last and
  // needs no end mark.
  const char zero = 0;
  for (std::string_view part : {server_name, instance_id, mount_session_id, event_batch_id, authorization}) {
    EVP_DigestUpdate(ctx.get(), part.data(), part.size());
    EVP_DigestUpdate(ctx.get(), &zero, 1);
  }
  EVP_DigestUpdate(ctx.get(), body.data(), body.size());
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace vandrelle::com::remote_disk
