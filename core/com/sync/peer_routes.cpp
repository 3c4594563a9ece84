#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/memory_release.hpp"
#include "base/text_case.hpp"
#include "core/com/sync/apply.hpp"
#include "core/com/sync/arrival.hpp"
#include "core/com/sync/routes.hpp"
#include "core/com/sync/service.hpp"
#include "core/com/sync/wire.hpp"
#include "core/com/sync/work_dir.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/http/multipart.hpp"

namespace vandrelle::com::sync {

namespace {

constexpr std::string_view kLogTarget = "vandrelle_core::com::sync";
// How long a records pull waits for the scan it started; a longer scan goes on alone, well inside
// the puller's 30-second limit for the request.
constexpr auto kPullScanWait = std::chrono::seconds(10);
// The chunk requests that hand freed memory back to the system when they end (see below).
constexpr std::uint64_t kReleaseAfterBytes = std::uint64_t{1} << 20;

const settings_records::SyncRoot* find_enabled_root(const settings_records::SyncConfig& config,
                                                    std::string_view root_id) {
  for (const auto& root : config.roots)
    if (root.root_id == root_id && root.enabled) return &root;
  return nullptr;
}

// The bytes a binary push writes at once, and the pieces a binary pull reply is read in: a
// file's bytes go through one buffer of this size, whatever the length of the part.
constexpr std::size_t kPushPieceBytes = 256u << 10;

// True when the request's "Accept" names the binary chunk form.
bool accepts_binary_chunks(const http::HttpRequest& request) {
  const auto accept = request.headers.get("accept");
  if (!accept) return false;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    item = item.substr(0, item.find(';'));
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (base::ascii_lower(item) == kBinaryChunksType) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

void not_found(http::HttpReply& reply) {
  reply.status = 404;
  reply.headers.set("content-type", "text/plain; charset=utf-8");
  reply.write("Not found");
}

}  // namespace

std::size_t sync_push_body_limit() { return sync_transfer_body_limit(); }

http::Handler sync_hello_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    const auto config = load_config();
    json::Writer w;
    w.begin_object();
    w.member("device_id", config.device_id);
    w.member("protocol_version", std::uint64_t{1});
    w.member("server_name", inputs.server_name ? inputs.server_name() : std::string());
    w.key("roots");
    w.begin_array();
    for (const auto& root : config.roots) {
      if (!root.enabled) continue;
      w.begin_object();
      w.member("root_id", root.root_id);
      w.member("name", root.name);
      w.member("path", root.path);
      w.member("enabled", true);
      w.end_object();
    }
    w.end_array();
    w.key("capabilities");
    w.begin_array();
    for (std::string_view cap :
         {std::string_view("sqlite-state"), std::string_view("blake3"), std::string_view("fixed-chunks"),
          std::string_view("keep-both-conflicts"), kBinaryChunksCapability})
      w.string(cap);
    w.end_array();
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler sync_records_pull_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    static constexpr http::Refusal kInvalid{http::RefusalStyle::json_error, "Invalid record pull request"};
    auto body = http::read_json_body<RecordPullRequest>(context, kInvalid);
    if (!body) return;
    const auto config = load_config();
    const auto* root = find_enabled_root(config, body->root_id);
    if (!root) return http::render_bad_request(context.reply, "Unknown root");
    scan_before_pull(config, *root, body->after_generation, kPullScanWait);
    std::expected<std::vector<EntryRecord>, SyncError> page = std::unexpected(SyncError{});
    {
      auto db = SyncDb::open();
      page = db ? db->entries_after_generation(body->root_id, body->after_generation, body->limit)
                : std::unexpected(db.error());
    }
    if (!page)
      return http::render_bad_request(context.reply, "Failed to list records: " + page.error().message);
    std::uint64_t latest = body->after_generation;
    if (auto db = SyncDb::open()) {
      if (auto g = db->read_root_generation(body->root_id)) latest = *g;
    }
    // The puller asks for the next page only after a full one (as many records as asked for).
    if (!page->empty() && page->size() >= std::min<std::uint64_t>(body->limit, kMaxPullRecords))
      note_full_pull_page(body->root_id, page->back().generation);
    json::Writer w;
    w.begin_object();
    w.member("root_id", body->root_id);
    w.member("latest_generation", latest);
    records::write_entry_records_field(w, *page);
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
    // A puller reads a tree's records page after page; each page's rows and text are freed here,
    // as after a records push.
    page = std::unexpected(SyncError{});
    base::release_free_memory();
  };
}

http::Handler sync_records_push_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    static constexpr http::Refusal kInvalid{http::RefusalStyle::json_error, "Invalid record push request"};
    auto body = http::read_json_body<RecordPushRequest>(context, kInvalid);
    if (!body) return;
    const auto config = load_config();
    const auto* found = find_enabled_root(config, body->root_id);
    if (!found) return http::render_bad_request(context.reply, "Unknown root");
    const settings_records::SyncRoot root = *found;
    note_peer_activity(root.root_id);
    const auto lock = sync_root_lock(root.root_id);
    std::lock_guard guard(*lock);
    auto db = SyncDb::open();
    if (!db) return http::render_bad_request(context.reply, "Failed to open sync db: " + db.error().message);
    auto dir = RootDir::open(root.path);
    if (!dir)
      return http::render_bad_request(context.reply, "Failed to apply record: " + dir.error().message);
    const std::string link_id = "incoming-" + body->source_device;
    std::uint64_t applied = 0, conflicts = 0, acked = 0;
    // The page's pushed contents are checked ahead, several at once, instead of one by one as
    // their records come.
    std::set<std::string> pushed;
    std::vector<std::pair<std::string, std::string>> files;  // path, content hash
    for (const EntryRecord& record : body->records)
      if (!record.deleted && record.kind == EntryKind::kFile) {
        pushed.insert(record.content_hash);
        files.emplace_back(normalize_rel_path(record.rel_path), record.content_hash);
      }
    const std::set<std::string> verified = verify_incoming_files(*dir, pushed, 4);
    ApplyContext ctx{
        *db,
        *dir,
        root,
        link_id,
        config.device_id,
        chunk_bytes(config.chunk_size_mb),
        [&](const EntryRecord& rec) { return stage_incoming_file(*db, *dir, root.root_id, rec, &verified); }};
    WriteBatch batch(*db);
    for (EntryRecord& record : body->records) {
      const std::uint64_t generation = record.generation;
      batch.begin();
      auto outcome = apply_record(ctx, std::move(record));
      batch.wrote();
      if (!outcome) {
        batch.flush();
        if (auto rescan = scan_sync_root(config, root); !rescan) {
          base::log(
              base::LogLevel::warning, kLogTarget,
              fmt::format("sync recovery scan failed for {}: {}", root.root_id, rescan.error().message));
          ensure_sync_worker();
          for (const auto& link : load_config().links)
            if (link.enabled) schedule_sync_link(link.link_id);
        }
        return http::render_bad_request(context.reply, "Failed to apply record: " + outcome.error().message);
      }
      acked = std::max(acked, generation);
      applied += outcome->applied ? 1 : 0;
      conflicts += outcome->conflict ? 1 : 0;
    }
    batch.flush();
    // A content pushed for a record that needed none (this side held it already) would stay in the
    // cache for good: it goes once its path holds it.
    for (const auto& [rel, hash] : files) {
      auto cache = incoming_cache_rel(hash);
      if (!cache) continue;
      auto st = dir->lstat(*cache);
      if (!st || !*st) continue;
      auto entry = db->load_entry(root.root_id, rel);
      if (entry && *entry && !(*entry)->deleted && (*entry)->content_hash == hash) (void)dir->unlink(*cache);
    }
    // The contents an earlier run of a peer sent and never installed (it failed between the
    // contents and the records, or a file changed while it was sent) are of no use any more; the
    // run now pushing began after them.
    if (const std::uint64_t began = peer_run_starts(root.root_id).latest; began > 0)
      remove_partial_uploads(*dir, began);
    auto renames = detect_sync_rename(*db, link_id, root, config.device_id);
    if (!renames)
      return http::render_bad_request(context.reply,
                                      "Failed to record path conflicts: " + renames.error().message);
    conflicts += *renames;
    if (conflicts > 0) (void)scan_sync_root(config, root);
    json::Writer w;
    w.begin_object();
    w.member("applied", applied);
    w.member("acked_generation", acked);
    w.member("conflicts", conflicts);
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
    // A page's records, its statements and its moves churn a few megabytes that would otherwise
    // wait in the allocator for seconds, page after page, while the run goes on.
    body.reset();
    base::release_free_memory();
  };
}

http::Handler sync_chunks_manifest_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    const std::string root_id = context.request.query_param("root_id").value_or("");
    const std::string rel_path = context.request.query_param("rel_path").value_or("");
    const auto config = load_config();
    auto resolved = resolve_sync_path(config, root_id, rel_path);
    if (!resolved) return http::render_bad_request(context.reply, resolved.error().message);
    auto dir = RootDir::open(resolved->root.path);
    if (!dir) return not_found(context.reply);
    auto st = dir->lstat(resolved->rel);
    if (!st)
      return http::render_bad_request(context.reply, "Failed to build manifest: " + st.error().message);
    if (!*st) return not_found(context.reply);
    const std::uint64_t chunk = chunk_bytes(config.chunk_size_mb);
    auto fd =
        resolved->rel.empty()
            ? std::expected<base::UniqueFd, SyncError>(sync_failure(SyncFailure::request, "Is a directory"))
            : dir->open_file(resolved->rel, O_RDONLY);
    std::expected<FileDigest, SyncError> digest = std::unexpected(SyncError{});
    if (!fd) {
      digest = std::unexpected(fd.error());
    } else if (struct stat fst{}; ::fstat(fd->get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
      digest = os_failure(S_ISDIR(fst.st_mode) ? EISDIR : EINVAL);
    } else {
      digest = digest_fd(fd->get(), chunk);
    }
    if (!digest)
      return http::render_bad_request(context.reply, "Failed to build manifest: " + digest.error().message);
    json::Writer w;
    w.begin_object();
    w.member("root_id", root_id);
    w.member("rel_path", rel_path);
    w.member("size", digest->size);
    w.member("chunk_size", static_cast<std::uint64_t>(chunk));
    w.member("content_hash", digest->content_hash);
    w.key("chunks");
    w.begin_array();
    for (const ChunkInfo& c : digest->chunks) records::write_json(w, c);
    w.end_array();
    w.end_object();
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler sync_chunks_pull_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    static constexpr http::Refusal kInvalid{http::RefusalStyle::json_error, "Invalid chunk pull request"};
    auto body = http::read_json_body<records::ChunkPullRequest>(context, kInvalid);
    if (!body) return;
    const auto config = load_config();
    auto resolved = resolve_sync_path(config, body->root_id, body->rel_path);
    if (!resolved) return http::render_bad_request(context.reply, resolved.error().message);
    auto dir = RootDir::open(resolved->root.path);
    if (!dir) return not_found(context.reply);
    auto st = dir->lstat(resolved->rel);
    if (!st) return http::render_bad_request(context.reply, "Failed to read chunk: " + st.error().message);
    if (!*st) return not_found(context.reply);
    const std::uint64_t chunk = chunk_bytes(config.chunk_size_mb);
    auto fd = dir->open_file(resolved->rel, O_RDONLY);
    if (!fd) return http::render_bad_request(context.reply, "Failed to read chunk: " + fd.error().message);
    // The chunks served: the first offsets only, and no more file bytes than one transfer
    // carries (the first chunk always goes).
    struct Served {
      std::uint64_t offset, size;
    };
    std::vector<Served> served;
    const std::size_t count = std::min(body->offsets.size(), kMaxPullOffsets);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t offset = body->offsets[i];
      struct stat fst {};
      if (::fstat(fd->get(), &fst) != 0) continue;
      const auto length = static_cast<std::uint64_t>(fst.st_size);
      if (offset >= length) continue;
      const std::uint64_t size = std::min(length - offset, chunk);
      if (!served.empty() && total + size > kMaxTransferBytes) break;
      total += size;
      served.push_back({offset, size});
    }
    // A puller that takes the bytes as they are gets one run of them straight from the file (the
    // transport streams it); a file that shrinks meanwhile ends the reply short, and the
    // puller's hash check catches it.
    bool one_run = !served.empty();
    for (std::size_t i = 1; i < served.size(); ++i)
      one_run = one_run && served[i].offset == served[i - 1].offset + served[i - 1].size;
    if (one_run && accepts_binary_chunks(context.request) &&
        ::lseek(fd->get(), static_cast<off_t>(served.front().offset), SEEK_SET) >= 0) {
      context.reply.status = 200;
      context.reply.headers.set("content-type", std::string(kBinaryChunksType));
      context.reply.headers.set(std::string(kChunkOffsetHeader), std::to_string(served.front().offset));
      context.reply.set_file_body(fd->release(), total, kPushPieceBytes);
      return;
    }
    std::vector<records::ChunkPatch> patches;
    for (const Served& part : served) {
      auto bytes = read_range_fd(fd->get(), part.offset, static_cast<std::uint32_t>(part.size));
      if (!bytes)
        return http::render_bad_request(context.reply, "Failed to read chunk: " + bytes.error().message);
      patches.push_back({part.offset, std::move(*bytes)});
    }
    json::Writer w;
    w.begin_object();
    records::write_chunk_patches_field(w, patches);
    w.end_object();
    patches.clear();
    http::reply_json(context.reply, std::move(w).take());
    if (total >= kReleaseAfterBytes) base::release_free_memory();  // as after a chunk push
  };
}

namespace {

// A request body read through its source, with room to look at a part's head line before its
// bytes. A body held in memory (a request made without the transport) is read the same way.
class BodyReader {
 public:
  explicit BodyReader(const http::HttpRequest& request)
      : source_(request.body_source ? request.body_source : http::string_body_source(request.body)) {}

  // The next line (without its newline), at most `longest` bytes with it; none at the end of the
  // body, an error text for a line that does not end in time or a body that broke.
  std::expected<std::optional<std::string>, std::string> line(std::size_t longest) {
    for (;;) {
      const std::size_t newline = held_.find('\n', at_);
      if (newline != std::string::npos && newline - at_ < longest) {
        std::string out = held_.substr(at_, newline - at_);
        at_ = newline + 1;
        return out;
      }
      if (held_.size() - at_ >= longest) return std::unexpected(std::string("part head too long"));
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more == 0) {
        if (at_ == held_.size()) return std::nullopt;
        return std::unexpected(std::string("body ended within a part head"));
      }
    }
  }
  // Up to `size` body bytes into `data` (what is held first); 0 at the end of the body.
  std::expected<std::size_t, std::string> read(char* data, std::size_t size) {
    if (at_ < held_.size()) {
      const std::size_t n = std::min(size, held_.size() - at_);
      std::memcpy(data, held_.data() + at_, n);
      at_ += n;
      return n;
    }
    auto got = source_(data, size);
    if (!got) return std::unexpected(std::move(got.error().message));
    return *got;
  }

 private:
  std::expected<std::size_t, std::string> fill() {
    held_.erase(0, at_);
    at_ = 0;
    const std::size_t had = held_.size();
    held_.resize(had + kMaxChunkPartHead);
    auto got = source_(held_.data() + had, kMaxChunkPartHead);
    held_.resize(had + (got ? *got : 0));
    if (!got) return std::unexpected(std::move(got.error().message));
    return *got;
  }

  http::RequestBodySource source_;
  std::string held_;
  std::size_t at_ = 0;
};

// The cache file of one content opened for a push: created when missing, given the announced
// size (a size beyond the free space is refused before the file grows).
std::expected<base::UniqueFd, std::string> open_cache_file(const RootDir& dir, const std::string& cache,
                                                           std::uint64_t size) {
  // Made here or found (the earlier part of a file): a new file is hashed from its first byte.
  bool created = true;
  auto fd = dir.open_file(cache, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!fd && fd.error().os_errno == EEXIST) {
    created = false;
    fd = dir.open_file(cache, O_RDWR);
  }
  if (!fd) return std::unexpected("Failed to open cache file: " + fd.error().message);
  struct stat fst {};
  struct statvfs vfs {};
  if (::fstat(fd->get(), &fst) == 0 && ::fstatvfs(fd->get(), &vfs) == 0) {
    const std::uint64_t free_bytes = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    const auto have = static_cast<std::uint64_t>(fst.st_size);
    if (size > have && size - have > free_bytes)
      return std::unexpected(fmt::format("Not enough free space for {} bytes", size));
  }
  if (::ftruncate(fd->get(), static_cast<off_t>(size)) != 0)
    return std::unexpected("Failed to resize cache file: " + os_error(errno));
  arrival_hashes().opening(fd->get(), created);
  return std::move(*fd);
}

std::expected<void, std::string> write_all_at(int fd, const char* data, std::size_t size,
                                              std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("Failed to write cache file: " + os_error(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The binary form of a push: each part is written to its cache file as it arrives, so neither
// the body nor a whole chunk is ever held. A failure stops at the part it meets; the parts before
// it stay written.
void push_binary_chunks(http::RequestContext& context) {
  const std::string root_id = context.request.query_param("root_id").value_or("");
  const auto config = load_config();
  const auto* root = find_enabled_root(config, root_id);
  if (!root) return http::render_bad_request(context.reply, "Unknown root");
  note_peer_activity(root->root_id);
  auto dir = RootDir::open(root->path);
  if (!dir)
    return http::render_bad_request(context.reply, "Failed to create cache dir: " + dir.error().message);
  if (auto made = dir->open_dir(kIncomingDir, true); !made)
    return http::render_bad_request(context.reply, "Failed to create cache dir: " + made.error().message);
  BodyReader body(context.request);
  std::unique_ptr<char[]> piece;
  std::string open_hash;  // the content whose cache file `fd` is
  std::uint64_t open_size = 0;
  std::uint64_t received = 0;
  base::UniqueFd fd;
  for (;;) {
    auto line = body.line(kMaxChunkPartHead);
    if (!line) return http::render_bad_request(context.reply, "Invalid chunk data: " + line.error());
    if (!*line) break;
    const auto head = parse_chunk_part_head(**line);
    if (!head) return http::render_bad_request(context.reply, "Invalid chunk push request");
    auto cache = incoming_cache_rel(head->content_hash);
    if (!cache) return http::render_bad_request(context.reply, cache.error().message);
    if (!fd || head->content_hash != open_hash || head->size != open_size) {
      fd.reset();
      auto opened = open_cache_file(*dir, *cache, head->size);
      if (!opened) return http::render_bad_request(context.reply, opened.error());
      fd = std::move(*opened);
      open_hash = head->content_hash;
      open_size = head->size;
    }
    if (head->offset > head->size || head->length > head->size - head->offset)
      return http::render_bad_request(context.reply, "Chunk range exceeds file size");
    if (!piece) piece = std::make_unique_for_overwrite<char[]>(kPushPieceBytes);
    for (std::uint64_t done = 0; done < head->length;) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPushPieceBytes, head->length - done));
      auto got = body.read(piece.get(), want);
      if (!got) return http::render_bad_request(context.reply, "Invalid chunk data: " + got.error());
      if (*got == 0)
        return http::render_bad_request(context.reply, "Invalid chunk data: body ended within a part");
      if (auto written = write_all_at(fd.get(), piece.get(), *got, head->offset + done); !written)
        return http::render_bad_request(context.reply, written.error());
      arrival_hashes().wrote(fd.get(), open_hash, open_size, head->offset + done, piece.get(), *got);
      done += *got;
    }
    received += head->length;
  }
  piece.reset();
  context.reply.status = 200;
  context.reply.write("");
  if (received >= kReleaseAfterBytes) base::release_free_memory();  // as after a JSON push
}

// The whole body of a streamed request in `request.body`, within the route's limit; false (413
// written) past it.
bool take_whole_body(http::RequestContext& context, std::size_t limit) {
  http::HttpRequest& request = context.request;
  if (!request.body_source) return true;
  const auto too_large = [&] {
    context.reply.status = 413;
    return false;
  };
  if (auto declared = request.headers.get("content-length")) {
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (error == std::errc() && end == declared->data() + declared->size() && length > limit)
      return too_large();
  }
  std::string body;
  for (;;) {
    if (body.size() > limit) return too_large();
    const std::size_t had = body.size();
    body.resize(had + std::min<std::size_t>(limit + 1 - had, std::size_t{1} << 20));
    auto got = request.body_source(body.data() + had, body.size() - had);
    if (!got) {
      if (got.error().kind == http::BodyError::Kind::too_large) return too_large();
      body.clear();  // a broken body reads as none: the record below refuses it
      break;
    }
    body.resize(had + *got);
    if (*got == 0) break;
  }
  if (body.size() > limit) return too_large();
  request.body = std::move(body);
  request.body_source = nullptr;
  return true;
}

bool is_binary_chunks(const http::HttpRequest& request) {
  const auto type = request.headers.get("content-type");
  if (!type) return false;
  const auto media = http::parse_media_type(*type);
  return media && media->text.substr(0, media->text.find(';')) == kBinaryChunksType;
}

}  // namespace

http::Handler sync_chunks_push_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
    // The transport hands this route its body unread: a binary push is written as it arrives; a
    // JSON one is read whole first, within the limit of one transfer in Base64.
    if (is_binary_chunks(context.request)) return push_binary_chunks(context);
    if (!take_whole_body(context, sync_transfer_body_limit())) return;
    static constexpr http::Refusal kInvalid{http::RefusalStyle::json_error, "Invalid chunk push request"};
    auto body = http::read_json_body<ChunkPushRequest>(context, kInvalid);
    if (!body) return;
    const auto config = load_config();
    const auto* root = find_enabled_root(config, body->root_id);
    if (!root) return http::render_bad_request(context.reply, "Unknown root");
    note_peer_activity(root->root_id);
    auto cache = incoming_cache_rel(body->content_hash);
    if (!cache) return http::render_bad_request(context.reply, cache.error().message);
    auto dir = RootDir::open(root->path);
    if (!dir)
      return http::render_bad_request(context.reply, "Failed to create cache dir: " + dir.error().message);
    if (auto made = dir->open_dir(kIncomingDir, true); !made)
      return http::render_bad_request(context.reply, "Failed to create cache dir: " + made.error().message);
    auto fd = open_cache_file(*dir, *cache, body->size);
    if (!fd) return http::render_bad_request(context.reply, fd.error());
    for (const records::ChunkPatch& patch : body->chunks) {
      if (patch.offset > body->size || patch.data.size() > body->size - patch.offset)
        return http::render_bad_request(context.reply, "Chunk range exceeds file size");
      if (auto written = write_all_at(fd->get(), patch.data.data(), patch.data.size(), patch.offset);
          !written)
        return http::render_bad_request(context.reply, written.error());
    }
    // The body (Base64 and decoded) is megabytes freed at once on a server worker: handed back as
    // the transfers go, so a long upload does not leave every worker's arena full (rate limited;
    // a small file's body is not worth the walk over every arena).
    std::uint64_t received = 0;
    for (const records::ChunkPatch& patch : body->chunks) received += patch.data.size();
    body.reset();
    context.request.body = std::string();
    if (received >= kReleaseAfterBytes) base::release_free_memory();
    context.reply.status = 200;
    context.reply.write("");
  };
}

}  // namespace vandrelle::com::sync
