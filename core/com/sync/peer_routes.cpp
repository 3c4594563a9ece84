#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/memory_release.hpp"
#include "core/com/sync/apply.hpp"
#include "core/com/sync/routes.hpp"
#include "core/com/sync/service.hpp"
#include "core/com/sync/wire.hpp"
#include "core/com/sync/work_dir.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"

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
    for (const char* cap : {"sqlite-state", "blake3", "fixed-chunks", "keep-both-conflicts"}) w.string(cap);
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
    std::vector<records::ChunkPatch> patches;
    // The reply holds every chunk in memory: a request is served for its first offsets only, and
    // for no more file bytes than one transfer carries (the first chunk always goes).
    const std::size_t count = std::min(body->offsets.size(), kMaxPullOffsets);
    std::uint64_t served = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t offset = body->offsets[i];
      struct stat fst {};
      if (::fstat(fd->get(), &fst) != 0) continue;
      const auto length = static_cast<std::uint64_t>(fst.st_size);
      if (offset >= length) continue;
      const std::uint64_t size = std::min(length - offset, chunk);
      if (!patches.empty() && served + size > kMaxTransferBytes) break;
      auto bytes = read_range_fd(fd->get(), offset, static_cast<std::uint32_t>(size));
      if (!bytes)
        return http::render_bad_request(context.reply, "Failed to read chunk: " + bytes.error().message);
      served += size;
      patches.push_back({offset, std::move(*bytes)});
    }
    json::Writer w;
    w.begin_object();
    records::write_chunk_patches_field(w, patches);
    w.end_object();
    patches.clear();
    http::reply_json(context.reply, std::move(w).take());
    if (served >= kReleaseAfterBytes) base::release_free_memory();  // as after a chunk push
  };
}

http::Handler sync_chunks_push_handler(SyncRouteInputs inputs) {
  return [inputs = std::move(inputs)](http::RequestContext& context) {
    if (!inputs.check_token(context.request)) return http::render_unauthorized(context.reply);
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
    auto fd = dir->open_file(*cache, O_RDWR | O_CREAT, 0666);
    if (!fd)
      return http::render_bad_request(context.reply, "Failed to open cache file: " + fd.error().message);
    // A peer's announced size must fit: the cache file would otherwise fill the disk.
    struct stat fst {};
    struct statvfs vfs {};
    if (::fstat(fd->get(), &fst) == 0 && ::fstatvfs(fd->get(), &vfs) == 0) {
      const std::uint64_t free_bytes = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
      const auto have = static_cast<std::uint64_t>(fst.st_size);
      if (body->size > have && body->size - have > free_bytes)
        return http::render_bad_request(context.reply,
                                        fmt::format("Not enough free space for {} bytes", body->size));
    }
    if (::ftruncate(fd->get(), static_cast<off_t>(body->size)) != 0)
      return http::render_bad_request(context.reply, "Failed to resize cache file: " + os_error(errno));
    for (const records::ChunkPatch& patch : body->chunks) {
      if (patch.offset > body->size || patch.data.size() > body->size - patch.offset)
        return http::render_bad_request(context.reply, "Chunk range exceeds file size");
      std::size_t done = 0;
      while (done < patch.data.size()) {
        const ssize_t n = ::pwrite(fd->get(), patch.data.data() + done, patch.data.size() - done,
                                   static_cast<off_t>(patch.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
          return http::render_bad_request(context.reply, "Failed to write cache file: " + os_error(errno));
        done += static_cast<std::size_t>(n);
      }
    }
    // The body (Base64 and decoded) is megabytes freed at once on a server worker: handed back as
    // the transfers go, so a long upload does not leave every worker's arena full (rate limited;
    // a small file's body is not worth the walk over every arena).
    std::uint64_t received = 0;
    for (const records::ChunkPatch& patch : body->chunks) received += patch.data.size();
    body.reset();
    if (received >= kReleaseAfterBytes) base::release_free_memory();
    context.reply.status = 200;
    context.reply.write("");
  };
}

}  // namespace vandrelle::com::sync
