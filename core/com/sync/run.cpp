#include "core/com/sync/run.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/memory_release.hpp"
#include "base/text_case.hpp"
#include "core/com/sync/parallel.hpp"
#include "core/com/sync/service.hpp"
#include "core/com/sync/text.hpp"
#include "core/com/sync/wire.hpp"
#include "core/peer/peer_client.hpp"
#include "core/peer/registry.hpp"
#include "core/peer/remote_login.hpp"

namespace vandrelle::com::sync {

namespace {

constexpr std::string_view kLogTarget = "vandrelle_core::com::sync";
constexpr std::uint64_t kPage = 500;
// A run goes on with the next page while the pages come full, and ends after this many in each
// direction all the same (a peer that keeps changing its root would otherwise hold it for good).
constexpr int kMaxPages = 400;
// Content requests in flight at once (a small file's request mostly waits on the round trip), the
// file bytes one chunk request carries at most, and the file bytes of all requests in flight.
constexpr std::size_t kTransfers = 16;
constexpr std::uint64_t kRequestBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kBytesInFlight = std::uint64_t{48} << 20;
// A binary push carries at least this many file bytes when there are so many to send (below it a
// request costs more in round trips than it gains in transfers at once), and at most this many
// parts (files of a few bytes each).
constexpr std::uint64_t kSmallestRequest = std::uint64_t{256} << 10;
constexpr std::size_t kMostParts = 512;

// File bytes held by the requests in flight, within kBytesInFlight; a request larger than what is
// left waits until the others give theirs back.
class ByteBudget {
 public:
  void take(std::uint64_t bytes) {
    std::unique_lock lock(mu_);
    bytes = std::min(bytes, kBytesInFlight);
    freed_.wait(lock, [&] { return used_ + bytes <= kBytesInFlight; });
    used_ += bytes;
  }
  void give(std::uint64_t bytes) {
    {
      std::lock_guard lock(mu_);
      used_ -= std::min(bytes, kBytesInFlight);
    }
    freed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

struct Peer {
  std::string name;
  std::size_t max_body = 0;
  // The peer takes and gives chunk bytes as they are (its hello names the capability); else they
  // go in Base64 inside JSON.
  bool binary = false;
};

// A content moves through several buffers (file bytes, Base64, the request), each megabytes large
// and freed at once, on many threads: the allocator keeps such pages for reuse in every thread's
// arena, and a first sync of a gigabyte left the daemon hundreds of megabytes larger. Handing them
// back as the transfers go keeps the run's memory near what is in flight (the release is rate
// limited, a few times a second at most).
// A small file's few kilobytes leave nothing worth a release (which walks every arena).
constexpr std::uint64_t kReleaseAfterBytes = std::uint64_t{1} << 20;
void release_transfer_memory(std::uint64_t moved_bytes) {
  if (moved_bytes >= kReleaseAfterBytes) base::release_free_memory();
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A request to the peer with this side's token for it; "Remote server not connected" without one.
std::expected<peer::PeerRequest, SyncError> peer_request(const Peer& peer, std::string method,
                                                         const std::string& path) {
  auto registry = sync_registry();
  if (!registry) return sync_failure(SyncFailure::peer, "Remote server not connected");
  auto request = peer::request_to_peer(*registry, peer.name, std::move(method), path);
  if (!request) return sync_failure(SyncFailure::peer, "Remote server not connected");
  request->total_limit = std::chrono::seconds(30);
  return std::move(*request);
}

// A reply's status: one outside 200..299 becomes the code's error.
std::expected<void, SyncError> check_status(const Peer& peer, int status, std::string_view body,
                                            std::string_view code) {
  // A peer that restarted with new login keys refuses the old token: the keeper logs in again at
  // its next pass (and the login schedules the links), instead of after its next liveness test.
  if (status == 401)
    if (auto registry = sync_registry()) registry->token_refused(peer.name);
  if (status < 200 || status > 299)
    return sync_failure(SyncFailure::peer, remote_request_error(status, body, code));
  return {};
}

std::expected<std::string, SyncError> send(const Peer& peer, peer::PeerRequest request,
                                           std::string_view code) {
  auto reply = peer::exchange(std::move(request), peer.max_body);
  if (!reply) return sync_failure(SyncFailure::peer, std::move(reply.error().message));
  if (auto ok = check_status(peer, reply->status, reply->body, code); !ok) return std::unexpected(ok.error());
  return std::move(reply->body);
}

// One request to the peer; a status outside 200..299 becomes the code's error.
std::expected<std::string, SyncError> call(const Peer& peer, std::string method, const std::string& path,
                                           std::optional<std::string> body, std::string_view code) {
  auto request = peer_request(peer, std::move(method), path);
  if (!request) return std::unexpected(request.error());
  if (body) {
    request->headers.emplace_back("content-type", "application/json");
    request->body = std::move(body);
  }
  return send(peer, std::move(*request), code);
}

std::optional<std::string_view> header_value(const peer::HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (base::ascii_lower(key) == name) return value;
  return std::nullopt;
}

bool is_binary_reply(const peer::HeaderList& headers) {
  const auto type = header_value(headers, "content-type");
  return type && base::ascii_lower(type->substr(0, type->find(';'))) == kBinaryChunksType;
}

template <class T>
std::expected<T, SyncError> call_json(const Peer& peer, std::string method, const std::string& path,
                                      std::optional<std::string> body, std::string_view code) {
  auto text = call(peer, std::move(method), path, std::move(body), code);
  if (!text) return std::unexpected(text.error());
  auto parsed = json::parse<T>(*text);
  if (!parsed) return sync_failure(SyncFailure::peer, parsed.error().message());
  return std::move(*parsed);
}

std::expected<void, SyncError> write_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The chunks [at, end) of the manifest `chunks` of the peer's `rel`, written into `fd` at their
// offsets. The bytes come as they are where the peer gives them so (written as they arrive, never
// held whole), else in Base64 inside JSON. What the peer no longer has (its file shrank) is left
// out; the hash check of the whole file catches it.
std::expected<void, SyncError> pull_chunks(const Peer& peer, const std::string& remote_root_id,
                                           const std::string& rel,
                                           const std::vector<records::ChunkInfo>& chunks, std::size_t at,
                                           std::size_t end, int fd) {
  constexpr std::string_view kCode = "remote_chunk_pull_failed";
  json::Writer w;
  w.begin_object();
  w.member("root_id", remote_root_id);
  w.member("rel_path", rel);
  w.key("offsets");
  w.begin_array();
  for (std::size_t i = at; i < end; ++i) w.number(chunks[i].offset);
  w.end_array();
  w.end_object();
  auto request = peer_request(peer, "POST", "/api/sync/chunks/pull");
  if (!request) return std::unexpected(request.error());
  request->headers.emplace_back("content-type", "application/json");
  request->headers.emplace_back("accept", fmt::format("{}, application/json", kBinaryChunksType));
  request->body = std::move(w).take();
  auto started = peer::PeerExchange::start(std::move(*request));
  if (!started) return sync_failure(SyncFailure::peer, std::move(started.error().message));
  peer::PeerExchange& x = **started;
  const bool ok_status = x.status() >= 200 && x.status() <= 299;
  if (ok_status && is_binary_reply(x.headers())) {
    const std::uint64_t first = chunks[at].offset;
    std::uint64_t longest = 0;
    for (std::size_t i = at; i < end; ++i) longest += chunks[i].size;
    const auto named = header_value(x.headers(), kChunkOffsetHeader);
    if (!named || *named != std::to_string(first))
      return sync_failure(SyncFailure::peer, fmt::format("{}: the reply starts at another offset", kCode));
    std::uint64_t got = 0;
    for (;;) {
      auto piece = x.next_chunk();
      if (!piece) return sync_failure(SyncFailure::peer, std::move(piece.error().message));
      if (!*piece) break;
      if ((*piece)->size() > longest - got)
        return sync_failure(SyncFailure::peer, fmt::format("{}: the reply is longer than asked for", kCode));
      if (auto written = write_at(fd, (*piece)->data(), (*piece)->size(), first + got); !written)
        return written;
      got += (*piece)->size();
    }
    release_transfer_memory(got);
    return {};
  }
  std::string body;
  for (;;) {
    auto piece = x.next_chunk();
    if (!piece) return sync_failure(SyncFailure::peer, std::move(piece.error().message));
    if (!*piece) break;
    if (body.size() + (*piece)->size() > peer.max_body)
      return sync_failure(SyncFailure::peer, fmt::format("{}: the reply is too large", kCode));
    body += **piece;
  }
  if (auto checked = check_status(peer, x.status(), body, kCode); !checked) return checked;
  auto parsed = json::parse<ChunkPullResponse>(body);
  if (!parsed) return sync_failure(SyncFailure::peer, parsed.error().message());
  body = std::string();
  std::uint64_t got_bytes = 0;
  for (const records::ChunkPatch& patch : parsed->chunks) got_bytes += patch.data.size();
  for (const records::ChunkPatch& patch : parsed->chunks)
    if (auto written = write_at(fd, patch.data.data(), patch.data.size(), patch.offset); !written)
      return written;
  parsed->chunks.clear();
  release_transfer_memory(got_bytes);
  return {};
}

// True when the peer's hello names the binary chunk form. A peer that does not answer it (or that
// answers without it) gets JSON; the requests after it then say why the peer is not reached.
bool takes_binary_chunks(const Peer& peer) {
  auto hello =
      call_json<SyncHelloResponse>(peer, "POST", "/api/sync/hello", std::nullopt, "remote_hello_failed");
  return hello && std::find(hello->capabilities.begin(), hello->capabilities.end(),
                            kBinaryChunksCapability) != hello->capabilities.end();
}

// The peer's current content of `rel` in a temporary file of the root; none when it is no longer
// the record's (the peer's file changed since it stored the record).
std::expected<std::optional<Staged>, SyncError> pull_remote_file(const Peer& peer,
                                                                 const std::string& remote_root_id,
                                                                 const std::string& rel,
                                                                 const std::string& content_hash,
                                                                 const RootDir& root) {
  auto manifest =
      call_json<ChunkManifestResponse>(peer, "GET",
                                       fmt::format("/api/sync/chunks/manifest?root_id={}&rel_path={}",
                                                   form_encode(remote_root_id), form_encode(rel)),
                                       std::nullopt, "remote_manifest_failed");
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->content_hash != content_hash) return std::nullopt;
  const std::string tmp = sync_tmp_rel(rel, "download");
  auto fd = root.open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(fd.error());
  const auto fail = [&](std::unexpected<SyncError> error) -> std::expected<std::optional<Staged>, SyncError> {
    (void)root.unlink(tmp);
    return error;
  };
  if (::ftruncate(fd->get(), static_cast<off_t>(manifest->size)) != 0) return fail(os_failure(errno));
  for (std::size_t at = 0, end = 0; at < manifest->chunks.size(); at = end) {
    end = chunk_batch_end(manifest->chunks, at, kRequestBytes);
    if (auto got = pull_chunks(peer, remote_root_id, rel, manifest->chunks, at, end, fd->get()); !got)
      return fail(std::unexpected(std::move(got.error())));
  }
  if (fd->reset() != 0) return fail(os_failure(errno));
  auto hash = file_content_hash(root, tmp);
  if (!hash) return fail(std::unexpected(std::move(hash.error())));
  if (*hash != manifest->content_hash)
    return fail(sync_failure(SyncFailure::unsettled, "Downloaded file hash mismatch"));
  return Staged{tmp, {}};
}

// The contents of a page's local files in Base64 inside JSON, for a peer that takes no other
// form: every file in chunks, several requests in flight, each with at most kMaxPullOffsets
// chunks and kRequestBytes of the file. The chunk list comes from the file's length. Answers one
// error text per file whose content did not get there, in page order ("" for the others).
std::vector<std::string> push_contents_as_json(const Peer& peer, const std::string& link_id,
                                               const std::string& remote_root_id, const RootDir& root,
                                               const std::vector<const EntryRecord*>& files,
                                               const std::vector<std::optional<std::uint64_t>>& sizes,
                                               std::uint64_t chunk) {
  struct Unit {
    std::size_t file;
    std::uint64_t from, to;  // byte range; empty for an empty file
  };
  std::vector<Unit> units;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!sizes[i]) continue;  // gone since the scan: its record goes alone
    const std::uint64_t size = *sizes[i];
    if (size == 0) units.push_back({i, 0, 0});
    const std::uint64_t step = std::max<std::uint64_t>(chunk, kRequestBytes / chunk * chunk);
    for (std::uint64_t at = 0; at < size;) {
      // Whole chunks, at most kMaxPullOffsets of them, within kRequestBytes (one chunk at least).
      const std::uint64_t span = std::min({step, chunk * kMaxPullOffsets, size - at});
      units.push_back({i, at, at + span});
      at += span;
    }
  }
  std::mutex mu;
  std::vector<std::string> errors(files.size());
  ByteBudget budget;
  run_in_parallel(units.size(), kTransfers, [&](std::size_t u) {
    const Unit& unit = units[u];
    const EntryRecord& entry = *files[unit.file];
    {
      std::lock_guard lock(mu);
      if (!errors[unit.file].empty()) return;  // an earlier part of the file failed
    }
    set_current_path(link_id, entry.rel_path);
    const auto failed = [&](std::string error) {
      std::lock_guard lock(mu);
      if (errors[unit.file].empty()) errors[unit.file] = std::move(error);
    };
    auto fd = root.open_file(entry.rel_path, O_RDONLY);
    if (!fd) return failed(std::move(fd.error().message));
    budget.take(unit.to - unit.from);
    const auto give_back = [&, bytes = unit.to - unit.from](void*) { budget.give(bytes); };
    std::unique_ptr<void, decltype(give_back)> held(&budget, give_back);
    std::vector<records::ChunkPatch> patches;
    for (std::uint64_t at = unit.from; at < unit.to; at += chunk) {
      const auto length = static_cast<std::uint32_t>(std::min(chunk, unit.to - at));
      auto bytes = read_range_fd(fd->get(), at, length);
      if (!bytes) return failed(std::move(bytes.error().message));
      patches.push_back({at, std::move(*bytes)});
    }
    json::Writer w;
    w.begin_object();
    w.member("root_id", remote_root_id);
    w.member("rel_path", entry.rel_path);
    w.member("content_hash", entry.content_hash);
    w.member("size", *sizes[unit.file]);
    w.member("chunk_size", chunk);
    records::write_chunk_patches_field(w, patches);
    w.end_object();
    patches.clear();
    auto sent = call(peer, "POST", "/api/sync/chunks/push", std::move(w).take(), "remote_chunk_push_failed");
    if (!sent) failed(std::move(sent.error().message));
    release_transfer_memory(unit.to - unit.from);
  });
  return errors;
}

// The contents of a page's local files as they are, for a peer that takes them so: small files go
// many to a request, large ones in parts, several requests in flight, each body read from the
// files while it is sent (no request holds its bytes). Answers as push_contents_as_json.
std::vector<std::string> push_contents_as_binary(const Peer& peer, const std::string& link_id,
                                                 const std::string& remote_root_id, const RootDir& root,
                                                 const std::vector<const EntryRecord*>& files,
                                                 const std::vector<std::optional<std::uint64_t>>& sizes) {
  struct Part {
    std::size_t file;
    std::uint64_t from, length;
  };
  struct Request {
    std::vector<Part> parts;
    std::uint64_t bytes = 0;
  };
  // Requests of about a share of the page each, so that a page of small files keeps every transfer
  // busy too, and within kRequestBytes so that one request never waits long on its peer.
  std::uint64_t total = 0;
  for (const auto& size : sizes) total += size.value_or(0);
  const std::uint64_t target = std::clamp<std::uint64_t>(total / kTransfers, kSmallestRequest, kRequestBytes);
  std::vector<Request> requests(1);
  const auto add = [&](Part part) {
    if (!requests.back().parts.empty() &&
        (requests.back().bytes + part.length > target || requests.back().parts.size() >= kMostParts))
      requests.emplace_back();
    requests.back().parts.push_back(part);
    requests.back().bytes += part.length;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!sizes[i]) continue;  // gone since the scan: its record goes alone
    if (*sizes[i] == 0) add({i, 0, 0});
    for (std::uint64_t at = 0; at < *sizes[i]; at += target) add({i, at, std::min(target, *sizes[i] - at)});
  }
  if (requests.back().parts.empty()) requests.pop_back();
  std::mutex mu;
  std::vector<std::string> errors(files.size());
  const std::string path = "/api/sync/chunks/push?root_id=" + form_encode(remote_root_id);
  run_in_parallel(requests.size(), kTransfers, [&](std::size_t r) {
    const Request& out = requests[r];
    set_current_path(link_id, files[out.parts.front().file]->rel_path);
    // The body, made as it is sent: each part's head line, then its bytes read from the file.
    struct Body {
      std::size_t part = 0;
      std::string head;
      std::size_t head_at = 0;
      std::uint64_t done = 0;  // bytes of the part's range sent
      std::size_t open_file = SIZE_MAX;
      base::UniqueFd fd;
    };
    auto body = std::make_shared<Body>();
    std::uint64_t length = 0;
    for (const Part& part : out.parts)
      length += chunk_part_head({files[part.file]->content_hash, *sizes[part.file], part.from, part.length})
                    .size() +
                part.length;
    const auto source = [&, body](char* data,
                                  std::size_t size) -> std::expected<std::size_t, http::BodyError> {
      std::size_t n = 0;
      while (n < size && body->part < out.parts.size()) {
        const Part& part = out.parts[body->part];
        const EntryRecord& entry = *files[part.file];
        if (body->head_at == 0 && body->head.empty())
          body->head = chunk_part_head({entry.content_hash, *sizes[part.file], part.from, part.length});
        if (body->head_at < body->head.size()) {
          const std::size_t take = std::min(size - n, body->head.size() - body->head_at);
          std::memcpy(data + n, body->head.data() + body->head_at, take);
          body->head_at += take;
          n += take;
          continue;
        }
        if (body->done == part.length) {
          ++body->part;
          body->head.clear();
          body->head_at = 0;
          body->done = 0;
          continue;
        }
        if (body->open_file != part.file) {
          auto fd = root.open_file(entry.rel_path, O_RDONLY);
          if (!fd) return http::body_failure(http::BodyError::Kind::read, std::move(fd.error().message));
          body->fd = std::move(*fd);
          body->open_file = part.file;
        }
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - n, part.length - body->done));
        const ssize_t got =
            ::pread(body->fd.get(), data + n, want, static_cast<off_t>(part.from + body->done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return http::body_failure(http::BodyError::Kind::read, os_error(errno));
        if (got == 0)
          return http::body_failure(http::BodyError::Kind::read, "the file shrank while it was sent");
        body->done += static_cast<std::uint64_t>(got);
        n += static_cast<std::size_t>(got);
      }
      return n;
    };
    std::expected<std::string, SyncError> sent = std::unexpected(SyncError{});
    if (auto request = peer_request(peer, "POST", path); !request) {
      sent = std::unexpected(request.error());
    } else {
      request->headers.emplace_back("content-type", std::string(kBinaryChunksType));
      request->body_source = source;
      request->body_length = length;
      request->body_restart = [body] {
        *body = Body{};
        return true;
      };
      sent = send(peer, std::move(*request), "remote_chunk_push_failed");
    }
    if (sent) return;
    std::lock_guard lock(mu);
    for (const Part& part : out.parts)
      if (errors[part.file].empty()) errors[part.file] = sent.error().message;
  });
  return errors;
}

// The contents of a page's local files sent to the peer's incoming cache, in the form the peer
// takes. The chunk hashes are not sent: the peer checks the whole content against the record's
// hash when it installs it. Answers one error text per file whose content did not get there, in
// page order ("" for the others).
std::vector<std::string> push_page_contents(const Peer& peer, const std::string& link_id,
                                            const std::string& remote_root_id, const RootDir& root,
                                            const std::vector<const EntryRecord*>& files,
                                            std::uint64_t chunk) {
  // The lengths as they are now: a file gone since the scan has its record go alone.
  std::vector<std::optional<std::uint64_t>> sizes(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    if (auto st = root.lstat(files[i]->rel_path); st && *st && S_ISREG((*st)->st_mode))
      sizes[i] = static_cast<std::uint64_t>((*st)->st_size);
  if (peer.binary) return push_contents_as_binary(peer, link_id, remote_root_id, root, files, sizes);
  return push_contents_as_json(peer, link_id, remote_root_id, root, files, sizes, chunk);
}

// The contents of a pulled page's files that this side will install, fetched ahead, several at
// once, into temporary files; the records are then applied in order and take them from here.
class Prefetch {
 public:
  Prefetch(const RootDir& root) : root_(root) {}
  ~Prefetch() {
    for (auto& [key, got] : got_)
      if (got && *got) (void)root_.unlink((*got)->tmp_rel);
  }
  void fetch(const Peer& peer, const std::string& remote_root_id, SyncDb& db, const std::string& root_id,
             const std::vector<EntryRecord>& records) {
    std::vector<const EntryRecord*> wanted;
    for (const EntryRecord& r : records) {
      if (r.deleted || r.kind != EntryKind::kFile) continue;
      const std::string rel = normalize_rel_path(r.rel_path);
      auto local = db.load_entry(root_id, rel);
      if (local && *local && !(*local)->deleted && (*local)->content_hash == r.content_hash &&
          (*local)->size == r.size)
        continue;  // the same content is here already
      if (held_here(db, root_id, r)) continue;
      if (got_.contains(key(r))) continue;
      got_[key(r)] = std::unexpected(SyncError{});
      wanted.push_back(&r);
    }
    std::mutex mu;
    run_in_parallel(wanted.size(), kTransfers, [&](std::size_t i) {
      auto got = pull_remote_file(peer, remote_root_id, normalize_rel_path(wanted[i]->rel_path),
                                  wanted[i]->content_hash, root_);
      std::lock_guard lock(mu);
      got_[key(*wanted[i])] = std::move(got);
    });
  }
  // The prefetched content of `record`, taken over by the caller; none when there is none.
  std::optional<std::expected<std::optional<Staged>, SyncError>> take(const EntryRecord& record) {
    const auto it = got_.find(key(record));
    if (it == got_.end()) return std::nullopt;
    auto out = std::move(it->second);
    got_.erase(it);
    return out;
  }

 private:
  // The content is in this root already: in the incoming cache (the peer's own run pushed it), or
  // in a live file of the same size and hashes (a file the peer renamed).
  bool held_here(SyncDb& db, const std::string& root_id, const EntryRecord& r) const {
    if (auto cache = incoming_cache_rel(r.content_hash))
      if (auto st = root_.lstat(*cache); st && *st && static_cast<std::uint64_t>((*st)->st_size) == r.size)
        return true;
    auto copies = db.live_copies(root_id, r.size, r.content_hash, r.manifest_hash);
    return copies && !copies->empty();
  }
  static std::pair<std::string, std::string> key(const EntryRecord& r) {
    return {normalize_rel_path(r.rel_path), r.content_hash};
  }
  const RootDir& root_;
  std::map<std::pair<std::string, std::string>, std::expected<std::optional<Staged>, SyncError>> got_;
};

// The words of an HTTP status, for a reply whose body says nothing a person can read.
std::string_view status_words(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// A refused reply's body as a short reason for the run's state: an HTML page (a proxy's or a web
// server's error page) by its title, else by the status's words; any other text by its first line,
// cut to a length that fits a status line.
std::string plain_reason(int status, std::string_view body) {
  constexpr std::size_t kLongest = 200;
  if (body.starts_with('<')) {
    const std::string low = base::ascii_lower(body);
    std::string title;
    if (const std::size_t open = low.find("<title"); open != std::string::npos) {
      const std::size_t start = low.find('>', open);
      const std::size_t end = low.find("</title", open);
      if (start != std::string::npos && end != std::string::npos && start < end)
        for (char c : body.substr(start + 1, end - start - 1)) {
          if (std::isspace(static_cast<unsigned char>(c))) {
            if (!title.empty() && title.back() != ' ') title.push_back(' ');
          } else {
            title.push_back(c);
          }
        }
    }
    while (!title.empty() && title.back() == ' ') title.pop_back();
    if (!title.empty() && title.size() <= kLongest && title.find('<') == std::string::npos) return title;
    return std::string(status_words(status));
  }
  std::string_view line = body.substr(0, body.find_first_of("\r\n"));
  if (line.size() <= kLongest) return std::string(line);
  std::size_t cut = kLongest;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return std::string(line.substr(0, cut)) + "...";
}

}  // namespace

std::string remote_request_error(int status, std::string_view body, std::string_view code) {
  std::string message;
  // The reply's "error" member when it is a non-blank string, else the whole body trimmed.
  {
    json::Reader reader(body);
    std::optional<std::string> error;
    bool ok = static_cast<bool>(reader.begin_object("a JSON object"));
    while (ok) {
      auto key = reader.next_key();
      if (!key || !*key) break;
      if (!reader.colon()) break;
      if (**key == "error" && reader.peek() == json::Kind::kString) {
        auto text = reader.read_string();
        if (text) error = std::move(*text);
      } else if (!reader.skip_value()) {
        break;
      }
    }
    if (error && !trim_unicode(*error).empty()) message = *error;
  }
  if (message.empty()) message = plain_reason(status, trim_unicode(body));
  std::string out = fmt::format("{}: HTTP {}", code, status);
  if (!message.empty()) out += ": " + message;
  return out;
}

std::expected<SyncRunStats, SyncError> sync_link_records(const std::string& link_id) {
  const auto config = load_config();
  const settings_records::SyncLink* link = nullptr;
  for (const auto& l : config.links)
    if (l.link_id == link_id && l.enabled) {
      link = &l;
      break;
    }
  if (!link) return sync_failure(SyncFailure::request, "Sync link not found");
  const settings_records::SyncRoot* root = nullptr;
  for (const auto& r : config.roots)
    if (r.root_id == link->local_root_id && r.enabled) {
      root = &r;
      break;
    }
  if (!root) return sync_failure(SyncFailure::request, "Local sync root not found");
  auto registry = sync_registry();
  if (!registry || !registry->token(link->remote_device))
    return sync_failure(SyncFailure::peer, "Remote server not connected");
  const std::uint64_t chunk = chunk_bytes(config.chunk_size_mb);
  Peer peer{link->remote_device, sync_transfer_body_limit()};
  const std::uint64_t run_started_secs = unix_now_secs();
  SyncRunStats stats;
  // What this run took over from the peer as it stands there: those files go back in the push
  // pages (with new generations of this side) without their content, which the peer holds.
  std::set<std::tuple<std::string, std::string, std::string>> as_received;

  // The run's changes to the root and a peer's records push into it take turns: the scan and the
  // applying of each pulled page hold the root's lock, the transfers in between do not, so that a
  // peer's pushes are not held up for a whole run.
  const auto lock = sync_root_lock(root->root_id);
  auto db = SyncDb::open();
  if (!db) return std::unexpected(db.error());
  const auto pull_page = [&](std::uint64_t after) {
    json::Writer w;
    w.begin_object();
    w.member("root_id", link->remote_root_id);
    w.member("after_generation", after);
    w.member("limit", kPage);
    w.end_object();
    return call_json<RecordPullResponse>(peer, "POST", "/api/sync/records/pull", std::move(w).take(),
                                         "remote_record_pull_failed");
  };
  // The first page is asked for while this side scans: the peer scans its own folder before it
  // answers, and the two scans then take the time of one.
  auto first_state = db->load_peer_state(link->link_id);
  if (!first_state) return std::unexpected(first_state.error());
  std::optional<std::expected<RecordPullResponse, SyncError>> first_page;
  {
    std::jthread ahead([&] {
      peer.binary = takes_binary_chunks(peer);
      first_page = pull_page(first_state->remote_seen_generation);
    });
    std::lock_guard guard(*lock);
    auto scanned = scan_sync_root(config, *root);
    if (!scanned) return std::unexpected(scanned.error());
    stats.scanned += *scanned;
  }
  auto dir = RootDir::open(root->path);
  if (!dir) return std::unexpected(dir.error());
  struct FileContent {
    std::uint64_t size;
    std::string content_hash, manifest_hash;
  };
  std::vector<FileContent> received_files;  // of the page being applied
  for (int pages = 0; pages < kMaxPages; ++pages) {
    auto state = db->load_peer_state(link->link_id);
    if (!state) return std::unexpected(state.error());
    // Only this run moves the link's state on, so the first page asked for ahead is the one.
    auto page = pages == 0 ? std::move(*first_page) : pull_page(state->remote_seen_generation);
    if (!page) return std::unexpected(page.error());
    Prefetch prefetch(*dir);
    prefetch.fetch(peer, link->remote_root_id, *db, root->root_id, page->records);
    std::optional<std::uint64_t> seen;
    WriteBatch batch(*db);
    ApplyContext ctx{*db,
                     *dir,
                     *root,
                     link->link_id,
                     config.device_id,
                     chunk,
                     [&](const EntryRecord& rec) -> std::expected<std::optional<Staged>, SyncError> {
                       if (auto ahead = prefetch.take(rec)) return std::move(*ahead);
                       // Content that is here already is taken from here, its hash checked.
                       if (auto here = stage_incoming_file(*db, *dir, root->root_id, rec)) return here;
                       // No other writer of the database waits on a download.
                       batch.flush();
                       return pull_remote_file(peer, link->remote_root_id, rec.rel_path, rec.content_hash,
                                               *dir);
                     }};
    std::lock_guard guard(*lock);
    for (EntryRecord& record : page->records) {
      seen = std::max(seen.value_or(state->remote_seen_generation), record.generation);
      set_current_path(link_id, record.rel_path);
      as_received.emplace(normalize_rel_path(record.rel_path), record.content_hash,
                          version_json(record.version));
      const bool tombstone = record.deleted;
      FileContent content{record.size, record.content_hash, record.manifest_hash};
      const bool file = !record.deleted && record.kind == EntryKind::kFile && record.size > 0;
      batch.begin();
      auto outcome = apply_record(ctx, std::move(record));
      batch.wrote();
      if (!outcome) return std::unexpected(outcome.error());
      stats.pulled += outcome->applied ? 1 : 0;
      stats.conflicts += outcome->conflict ? 1 : 0;
      if (outcome->applied && tombstone) ++stats.received_deleted;
      if (outcome->applied && file) received_files.push_back(content);
    }
    batch.flush();
    // A received file whose content a tombstone holds was moved (its deletion is in the page or
    // in one before it).
    for (const FileContent& f : received_files)
      if (auto moved = db->has_file_tombstone(root->root_id, f.size, f.content_hash, f.manifest_hash);
          moved && *moved)
        ++stats.received_moved;
    received_files.clear();
    if (auto s = db->save_peer_state(link->link_id, std::nullopt, seen ? *seen : page->latest_generation); !s)
      return std::unexpected(s.error());
    if (page->records.size() < kPage) break;
  }
  if (auto renames = detect_sync_rename(*db, link->link_id, *root, config.device_id); !renames) {
    return std::unexpected(renames.error());
  } else {
    stats.conflicts += *renames;
  }

  // The pages go out one after the other; the contents of the next page travel while the peer
  // applies the records of the one before (a page's contents always before its records).
  struct OutPage {
    std::vector<EntryRecord> entries;
    std::uint64_t largest = 0;
    std::vector<std::string> upload_errors;
    // Files sent without their content (indexes into `entries`): this side holds a tombstone of
    // the same content, so the file was moved here and the peer installs it from its own copy.
    std::vector<std::size_t> moved;
  };
  const auto send_contents = [&](OutPage& page, const std::vector<const EntryRecord*>& files) {
    const std::vector<std::string> failed =
        push_page_contents(peer, link_id, link->remote_root_id, *dir, files, chunk);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (failed[i].empty()) continue;
      base::log(base::LogLevel::warning, kLogTarget,
                fmt::format("sync chunk upload failed for {}: {}", files[i]->rel_path, failed[i]));
      page.upload_errors.push_back(files[i]->rel_path + ": " + failed[i]);
    }
  };
  const auto next_page = [&](std::uint64_t after) -> std::expected<OutPage, SyncError> {
    auto local = db->entries_after_generation(root->root_id, after, kPage);
    if (!local) return std::unexpected(local.error());
    OutPage page{std::move(*local), after, {}, {}};
    std::vector<const EntryRecord*> files;
    for (std::size_t i = 0; i < page.entries.size(); ++i) {
      const EntryRecord& entry = page.entries[i];
      page.largest = std::max(page.largest, entry.generation);
      if (entry.deleted || entry.kind != EntryKind::kFile) continue;
      if (as_received.contains({entry.rel_path, entry.content_hash, version_json(entry.version)})) continue;
      // A renamed folder of a thousand files must not send a thousand contents the peer holds.
      auto moved = db->has_file_tombstone(root->root_id, entry.size, entry.content_hash, entry.manifest_hash);
      if (moved && *moved && entry.size > 0) {
        page.moved.push_back(i);
        continue;
      }
      files.push_back(&entry);
    }
    send_contents(page, files);
    return page;
  };
  const auto push_body = [&](const OutPage& out) {
    json::Writer w;
    w.begin_object();
    w.member("root_id", link->remote_root_id);
    records::write_entry_records_field(w, out.entries);
    w.member("source_device", config.device_id);
    w.end_object();
    return std::move(w).take();
  };
  bool pushed_any = false;
  auto acked = db->load_peer_state(link->link_id);
  if (!acked) return std::unexpected(acked.error());
  auto page = next_page(acked->local_acked_generation);
  for (int pages = 0; pages < kMaxPages && page && !page->entries.empty(); ++pages) {
    pushed_any = true;
    const std::size_t moved_in_page = page->moved.size();
    std::expected<RecordPushResponse, SyncError> reply = std::unexpected(SyncError{});
    std::expected<OutPage, SyncError> following = OutPage{};
    {
      std::jthread records([&, body = push_body(*page)]() mutable {
        reply = call_json<RecordPushResponse>(peer, "POST", "/api/sync/records/push", std::move(body),
                                              "remote_record_push_failed");
      });
      if (page->entries.size() == kPage && pages + 1 < kMaxPages) following = next_page(page->largest);
    }
    // The peer did not hold a moved file's content after all (it had deleted its copy, or the
    // file was moved before it ever reached the peer): the contents go now, and the page again.
    // The records it applied before the missing one are equal now and change nothing.
    if (!reply && !page->moved.empty() &&
        reply.error().message.find("incoming cache missing for ") != std::string::npos) {
      std::vector<const EntryRecord*> files;
      for (std::size_t i : page->moved) files.push_back(&page->entries[i]);
      page->moved.clear();
      send_contents(*page, files);
      reply = call_json<RecordPushResponse>(peer, "POST", "/api/sync/records/push", push_body(*page),
                                            "remote_record_push_failed");
    }
    if (!reply) {
      if (!page->upload_errors.empty())
        return sync_failure(reply.error().cause,
                            fmt::format("{}; first chunk upload error: {}", reply.error().message,
                                        page->upload_errors.front()));
      return std::unexpected(reply.error());
    }
    if (auto s = db->save_peer_state(link->link_id, std::max(page->largest, reply->acked_generation),
                                     std::nullopt);
        !s)
      return std::unexpected(s.error());
    stats.conflicts += reply->conflicts;
    stats.pushed += reply->applied;
    stats.sent_moved += moved_in_page;
    for (const EntryRecord& entry : page->entries)
      if (entry.deleted &&
          !as_received.contains({entry.rel_path, entry.content_hash, version_json(entry.version)}))
        ++stats.sent_deleted;
    page = std::move(following);
  }
  if (!page) return std::unexpected(page.error());
  if (pushed_any) {
    auto renames = detect_sync_rename(*db, link->link_id, *root, config.device_id);
    if (!renames) return std::unexpected(renames.error());
    stats.conflicts += *renames;
  }
  if (auto s = db->prune_tombstones(config); !s) return std::unexpected(s.error());
  // A move is one file more and one fewer; it is not also a deletion.
  stats.received_deleted -= std::min(stats.received_deleted, stats.received_moved);
  stats.sent_deleted -= std::min(stats.sent_deleted, stats.sent_moved);
  if (stats.conflicts > 0)
    if (auto rows = db->list_conflicts(link->link_id, false))
      for (const SyncConflictRow& row : *rows)
        if (row.created_at >= run_started_secs && stats.conflict_copies.size() < SyncRunStats::kListedCopies)
          stats.conflict_copies.push_back(row.conflict_path);
  return stats;
}

}  // namespace vandrelle::com::sync
