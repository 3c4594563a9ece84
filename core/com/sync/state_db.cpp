/*
 * Keeps the state of folder sync in one SQLite file: entries with their versions and generations,
 * per-link progress, conflicts, and named counters in `meta`. SyncDb opens the file, creates the
 * schema and runs each query through a Stmt, which borrows a prepared statement from the
 * connection's own store and gives it back when it goes out of scope. Rows become records through
 * read_entry, which relies on the one column order all full-entry queries share. Deleted files
 * stay as tombstone rows until the pruning at the end removes them, and that depends on what the
 * links have acknowledged. The work root must be set before load_config or SyncDb::open is used,
 * as both build their paths from it.
 */
#include "core/com/sync/state_db.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include <sqlite3.h>

#include "base/atomic_file.hpp"
#include "core/com/sync/text.hpp"
#include "core/com/sync/wire.hpp"
#include "core/platform/real_user.hpp"
#include "core/settings/work_paths.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::sync {

namespace {

// SQLite integers are signed 64-bit, so this is the largest unsigned value that can be stored
// without turning negative.
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// One hour in nanoseconds, the unit in which prune_tombstones compares `updated_at`.
constexpr std::uint64_t kTombstoneKeepNanos = std::uint64_t{3600} * 1'000'000'000;

// Guards root_value(). Both live inside functions so that they are constructed at first use,
// whatever the order in which other files' globals are initialised.
std::mutex& root_mu() {
  static std::mutex mu;
  return mu;
}
std::filesystem::path& root_value() {
  static std::filesystem::path root;
  return root;
}

// Run at every open, hence IF NOT EXISTS throughout: a column changed here does not reach a table
// that already exists. A path has one row per root, live or tombstone, so a new state replaces the
// old one. AUTOINCREMENT never hands out a conflict id twice, so an id held since before a delete
// cannot come to mean another conflict.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS entries (
  root_id TEXT NOT NULL, rel_path TEXT NOT NULL, kind INTEGER NOT NULL, deleted INTEGER NOT NULL,
  size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, content_hash TEXT NOT NULL, manifest_hash TEXT NOT NULL,
  version_json TEXT NOT NULL, origin_device TEXT NOT NULL, origin_counter INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, generation INTEGER NOT NULL, PRIMARY KEY (root_id, rel_path));
CREATE INDEX IF NOT EXISTS idx_sync_entries_generation ON entries(root_id, generation);
CREATE INDEX IF NOT EXISTS idx_sync_entries_content ON entries(root_id, content_hash);
CREATE TABLE IF NOT EXISTS peer_state (link_id TEXT PRIMARY KEY, local_acked_generation INTEGER NOT NULL,
  remote_seen_generation INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS conflicts (id INTEGER PRIMARY KEY AUTOINCREMENT, link_id TEXT NOT NULL,
  root_id TEXT NOT NULL, rel_path TEXT NOT NULL, conflict_path TEXT NOT NULL, remote_device TEXT NOT NULL,
  reason TEXT NOT NULL, created_at INTEGER NOT NULL, resolved INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_resolved_id ON conflicts(resolved, id DESC);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_link_resolved_id ON conflicts(link_id, resolved, id DESC);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_identity ON conflicts(link_id, root_id, rel_path, conflict_path, reason, resolved);
)sql";

// The order is a contract: read_entry reads these as columns 0 to 12 and upsert_entry binds them
// as parameters 1 to 13. A new column must be added in all three places.
constexpr const char* kEntryColumns =
    "root_id, rel_path, kind, deleted, size, mtime_ns, content_hash, manifest_hash, version_json, "
    "origin_device, origin_counter, updated_at, generation";

}  // namespace

// The prepared statements of one connection, by SQL text. SyncDb holds it through a pointer, so
// its address stays the same when the SyncDb is moved.
struct SyncDb::Statements {
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    // True while a Stmt is using the statement. A second Stmt with the same text must not reset
    // it, or the outer loop would lose its place.
    bool in_use = false;
  };
  sqlite3* db = nullptr;
  // An unordered_map keeps its elements where they are when it grows, so a Stmt can hold a pointer
  // to its Kept while other texts are added. Nothing is evicted before the connection closes, so
  // values belong in bound parameters and not in the text.
  std::unordered_map<std::string, Kept> kept;
  ~Statements() {
    for (auto& [sql, k] : kept) sqlite3_finalize(k.statement);
  }
};

namespace {

// One prepared statement, binds by position from 1: the connection's kept one for its text (reset
// and unbound when done), or one of its own while the kept one is in use further up the stack.
class Stmt {
 public:
  // Three outcomes: the kept statement is free and gets borrowed, it is in use and a private one
  // is prepared, or preparing fails. After a failure `st_` stays null, so callers check ok() (or
  // go through run) before they step.
  Stmt(SyncDb::Statements& statements, const char* sql) : db_(statements.db) {
    auto [at, added] = statements.kept.try_emplace(sql);
    if (!at->second.in_use) {
      // Only a new text is prepared here. An entry found in the map has a usable statement
      // already, since those that failed were erased, and `rc_` keeps its initial SQLITE_OK.
      if (added)
        rc_ = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &at->second.statement, nullptr);
      if (rc_ == SQLITE_OK && at->second.statement) {
        kept_ = &at->second;
        kept_->in_use = true;
        st_ = kept_->statement;
        return;
      }
      // A text that did not prepare is not kept: the next use tries again.
      sqlite3_finalize(at->second.statement);
      statements.kept.erase(at);
      return;
    }
    rc_ = sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr);
  }
  // Runs on every return path, early errors included. The reset ends the statement's read: a kept
  // SELECT left half-stepped would hold its snapshot of the database open and keep the WAL from
  // being fully checkpointed.
  ~Stmt() {
    if (!kept_) {
      sqlite3_finalize(st_);
      return;
    }
    sqlite3_reset(st_);
    // A reset alone leaves the bound values in place, so they would hold their memory and show
    // through in a later use that binds fewer parameters.
    sqlite3_clear_bindings(st_);
    kept_->in_use = false;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  std::string error() const { return sqlite3_errmsg(db_); }
  Stmt& bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so temporaries such as the result of
    // version_json or a joined key may be passed.
    sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Values above the signed range are stored as the largest signed one. Stored and compared values
  // go through the same clamp, so an equality test on a size still matches.
  Stmt& bind_u(int i, std::uint64_t v) {
    sqlite3_bind_int64(st_, i, static_cast<sqlite3_int64>(std::min(v, kMaxSigned)));
    return *this;
  }
  Stmt& bind_i(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }
  // The unsigned counterpart of bind_u: a negative number in the table reads as 0 and does not
  // wrap to a huge value.
  std::uint64_t u(int col) const {
    const sqlite3_int64 v = sqlite3_column_int64(st_, col);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  std::int64_t i(int col) const { return sqlite3_column_int64(st_, col); }
  // Points into SQLite's own buffer, without a copy. The column is fetched as text before its byte
  // count is asked for, as SQLite requires, and NULL gives an empty view.
  std::string_view view(int col) const {  // until the next step
    const auto* p = sqlite3_column_text(st_, col);
    return p ? std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col))
             : std::string_view();
  }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  SyncDb::Statements::Kept* kept_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Takes the connection's latest error text, so it must be called before another SQLite call on
// that connection replaces it. In a `return fail(...)` the text is copied before the local Stmt is
// reset.
std::unexpected<SyncError> fail(sqlite3* db) { return database_failure(sqlite3_errmsg(db)); }

// The inverse of kind_code: 1 is a file, 2 a folder, 3 a symlink, 4 anything else. An unknown
// number reads as a file. The queries below that say `kind = 1` depend on this numbering.
EntryKind kind_of(std::int64_t stored) {
  switch (stored) {
    case 2:
      return EntryKind::kDir;
    case 3:
      return EntryKind::kSymlink;
    case 4:
      return EntryKind::kOther;
    default:
      return EntryKind::kFile;
  }
}
// Stores the enumerator's position plus one, so reordering EntryKind would change the meaning of
// rows already on disk.
std::int64_t kind_code(EntryKind kind) { return static_cast<std::int64_t>(kind) + 1; }

// Valid only for a statement that selected kEntryColumns and whose last step gave SQLITE_ROW.
EntryRecord read_entry(const Stmt& s) {
  EntryRecord e;
  e.root_id = s.text(0);
  e.rel_path = s.text(1);
  e.kind = kind_of(s.i(2));
  e.deleted = s.i(3) != 0;
  e.size = s.u(4);
  e.mtime_ns = s.u(5);
  e.content_hash = s.text(6);
  e.manifest_hash = s.text(7);
  e.version = parse_version_json(s.text(8));
  e.origin_device = s.text(9);
  e.origin_counter = s.u(10);
  e.updated_at = s.u(11);
  e.generation = s.u(12);
  return e;
}

// Steps to the end and reads each row as an entry. An error partway drops the rows read so far, so
// a caller never takes a cut-off list for the whole one.
std::expected<std::vector<EntryRecord>, SyncError> collect(sqlite3* db, Stmt& s) {
  std::vector<EntryRecord> out;
  for (;;) {
    const int rc = s.step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return fail(db);
    out.push_back(read_entry(s));
  }
}

// For statements whose rows nobody reads. It checks ok() itself, which is why callers may bind
// without checking first: binding to a null statement only returns an error code.
std::expected<void, SyncError> run(sqlite3* db, Stmt& s) {
  if (!s.ok()) return fail(db);
  const int rc = s.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(db);
  return {};
}

}  // namespace

void set_sync_work_root(std::filesystem::path root) {
  std::lock_guard lock(root_mu());
  root_value() = std::move(root);
}

// Returns a copy made under the lock, so a caller's path is not affected by a later
// set_sync_work_root.
std::filesystem::path sync_work_root() {
  std::lock_guard lock(root_mu());
  return root_value();
}

settings_records::SyncConfig load_config() {
  settings_records::SyncConfig config = settings_records::load_sync_config(sync_work_root());
  // A root daemon makes the file at the first load; like the rest of the working folder it is the
  // user's.
  (void)platform::chown_to_real_user(sync_work_root() / settings::work_paths::kSyncConfigPath);
  return config;
}

// The setting is held to 1 to 64 MiB and then turned into bytes: 0 gives 1,048,576, 4 gives
// 4,194,304 and 100 gives 67,108,864. The result is never 0, so it can be divided by.
std::uint64_t chunk_bytes(std::uint32_t chunk_size_mb) {
  return std::uint64_t{std::clamp<std::uint32_t>(chunk_size_mb, 1, 64)} << 20;
}

std::string version_json(const VersionMap& version) {
  json::Writer w;
  w.begin_object();
  for (const auto& [device, counter] : version) w.member(device, counter);
  w.end_object();
  return std::move(w).take();
}

// All or nothing: on malformed text the counters read so far are dropped and the map is empty. The
// caller cannot tell that from a version that really has no counters.
VersionMap parse_version_json(std::string_view text) {
  json::Reader r(text);
  VersionMap out;
  if (!r.begin_object(json::msg::kExpectMap)) return {};
  for (;;) {
    auto key = r.next_key();
    if (!key) return {};
    if (!*key) break;
    if (!r.colon()) return {};
    auto counter = r.read_int<std::uint64_t>();
    if (!counter) return {};
    out[std::move(**key)] = *counter;
  }
  if (!r.end_object() || !r.finish()) return {};
  return out;
}

// The steps depend on their order: the folder must exist before the file, the file gets its mode
// before SQLite writes to it, and the owner is set last because the journal files only appear once
// the database is in use. A failed change of owner does not fail the open.
std::expected<SyncDb, SyncError> SyncDb::open() {
  const std::filesystem::path config = sync_work_root() / "config";
  if (auto made = base::make_private_folders(config); !made)
    return std::unexpected(
        SyncError{SyncFailure::file_system, made.error().message(), made.error().errno_value()});
  // Owner-only from the first write: SQLite would make it 0644 less the mask (and its journals
  // take the database file's mode).
  if (auto made = base::ensure_private_file(config / "sync.sqlite"); !made)
    return std::unexpected(
        SyncError{SyncFailure::file_system, made.error().message(), made.error().errno_value()});
  auto db = open_at(config / "sync.sqlite");
  // The database and its journal files belong to the user, as the rest of the working folder.
  if (db)
    for (const char* name : {"sync.sqlite", "sync.sqlite-wal", "sync.sqlite-shm"})
      (void)platform::chown_to_real_user(config / name);
  return db;
}

std::expected<SyncDb, SyncError> SyncDb::open_at(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, and the statement store has none either,
  // so one SyncDb must not be used by two threads at once. Separate SyncDb objects on the same
  // file are fine. With the URI flag a name that starts with `file:` is read as a URI.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // Wrapped before the result is checked: SQLite usually hands out a connection even when opening
  // fails, and that one has to be closed too. The destructor does it after the message has been
  // copied.
  SyncDb db(raw);
  if (rc != SQLITE_OK) return database_failure(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  // Set before the first statement, so that the journal switch and the schema also wait up to five
  // seconds for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(raw, 5000);
  // In WAL mode readers and a writer do not block each other. With NORMAL a power cut may lose the
  // last commits, but does not damage the database.
  if (auto s = db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !s)
    return std::unexpected(s.error());
  if (auto s = db.exec(kSchema); !s) return std::unexpected(s.error());
  return db;
}

SyncDb::SyncDb(sqlite3* db) : db_(db), statements_(std::make_unique<Statements>()) { statements_->db = db; }
// Leaves `other` with null pointers, which its destructor accepts: closing a null connection does
// nothing.
SyncDb::SyncDb(SyncDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}
SyncDb& SyncDb::operator=(SyncDb&& other) noexcept {
  if (this != &other) {
    // The old statements are finalized before their connection is closed, the same order as in the
    // destructor.
    statements_.reset();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}
SyncDb::~SyncDb() {
  statements_.reset();  // its statements go before the connection
  sqlite3_close_v2(db_);
}

// Runs one or more statements given as text, without parameters. Outside a transaction each of
// them commits on its own, so a failure in the third leaves the first two done.
std::expected<void, SyncError> SyncDb::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return database_failure(std::move(text));
  }
  return {};
}

// A link without a row is not an error: it answers a default PeerState, as for a link that has
// never synced.
std::expected<PeerState, SyncError> SyncDb::load_peer_state(const std::string& link_id) {
  Stmt s(*statements_,
         "SELECT local_acked_generation, remote_seen_generation FROM peer_state WHERE link_id = ?1");
  if (!s.ok()) return fail(db_);
  s.bind(1, link_id);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return PeerState{s.u(0), s.u(1)};
  if (rc == SQLITE_DONE) return PeerState{};
  return fail(db_);
}

std::expected<void, SyncError> SyncDb::save_peer_state(const std::string& link_id,
                                                       std::optional<std::uint64_t> local_acked,
                                                       std::optional<std::uint64_t> remote_seen) {
  // One statement keeps the larger value, so two tasks saving at once never lower a value.
  Stmt s(
      *statements_,
      "INSERT INTO peer_state (link_id, local_acked_generation, remote_seen_generation) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(link_id) DO UPDATE SET "
      "local_acked_generation = max(local_acked_generation, excluded.local_acked_generation), "
      "remote_seen_generation = max(remote_seen_generation, excluded.remote_seen_generation)");
  // A value not given is bound as 0, which max() ignores. With 40 and 7 stored, saving only
  // `remote_seen` 9 leaves 40 and 9. Progress therefore cannot be set back through this method;
  // removing the row, as prune_dead_state does, is what starts it over.
  s.bind(1, link_id).bind_u(2, local_acked.value_or(0)).bind_u(3, remote_seen.value_or(0));
  return run(db_, s);
}

std::expected<std::uint64_t, SyncError> SyncDb::read_root_generation(const std::string& root_id) {
  Stmt s(*statements_, "SELECT value FROM meta WHERE key = ?1");
  if (!s.ok()) return fail(db_);
  // prune_dead_state finds these keys by the same prefix and its length of 16 characters, so the
  // two must change together.
  s.bind(1, "root-generation:" + root_id);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return s.u(0);
  if (rc == SQLITE_DONE) return std::uint64_t{0};
  return fail(db_);
}

// Adds one and reads the result in a single statement, so two connections cannot get the same
// number. A key not seen before starts at 1, which leaves 0 to mean "none yet" in
// read_root_generation.
std::expected<std::uint64_t, SyncError> SyncDb::next_counter(const std::string& key) {
  Stmt s(*statements_,
         "INSERT INTO meta (key, value) VALUES (?1, 1) ON CONFLICT(key) DO UPDATE SET value = value + 1 "
         "RETURNING value");
  if (!s.ok()) return fail(db_);
  s.bind(1, key);
  if (s.step() != SQLITE_ROW) return fail(db_);
  const std::uint64_t value = s.u(0);
  // The value is read before this step, as the row is gone after it. The step completes the
  // statement, and outside a transaction that is where the commit happens and can fail, so a
  // number is only handed out once it is stored.
  if (s.step() != SQLITE_DONE) return fail(db_);
  return value;
}

// One page of changes, tombstones included, oldest first. The last row's generation is the start
// of the next call: with rows 11, 12 and 15 and a limit of 2, a call after 10 gives 11 and 12, and
// a call after 12 gives 15. Rows of a root must not share a generation, or a page could end
// between them and the second would be skipped.
std::expected<std::vector<EntryRecord>, SyncError> SyncDb::entries_after_generation(
    const std::string& root_id, std::uint64_t generation, std::uint64_t limit) {
  const std::string sql =
      std::string("SELECT ") + kEntryColumns +
      " FROM entries WHERE root_id = ?1 AND generation > ?2 ORDER BY generation ASC LIMIT ?3";
  Stmt s(*statements_, sql.c_str());
  if (!s.ok()) return fail(db_);
  s.bind(1, root_id).bind_u(2, generation).bind_u(3, std::min<std::uint64_t>(limit, kMaxPullRecords));
  return collect(db_, s);
}

std::expected<std::vector<EntryRecord>, SyncError> SyncDb::root_entries(const std::string& root_id) {
  const std::string sql = std::string("SELECT ") + kEntryColumns + " FROM entries WHERE root_id = ?1";
  Stmt s(*statements_, sql.c_str());
  if (!s.ok()) return fail(db_);
  s.bind(1, root_id);
  return collect(db_, s);
}

// Walks the root row by row without building full records, tombstones included. `each` runs while
// the query is still open, so it sees rows before the walk is known to succeed: after an error it
// may have had only part of them.
std::expected<void, SyncError> SyncDb::each_entry_mark(
    const std::string& root_id, const std::function<void(std::string, EntryMark)>& each) {
  Stmt s(*statements_,
         "SELECT rel_path, kind, deleted, size, mtime_ns, updated_at, content_hash, manifest_hash FROM "
         "entries WHERE root_id = ?1");
  if (!s.ok()) return fail(db_);
  s.bind(1, root_id);
  // Copies a hash into the mark's fixed 64-byte array, or refuses one that is longer. The size
  // therefore fits in the one byte it is stored in.
  const auto hold = [](std::string_view text, std::array<char, 64>& to, std::uint8_t& size) {
    if (text.size() > to.size()) return false;
    std::copy(text.begin(), text.end(), to.begin());
    size = static_cast<std::uint8_t>(text.size());
    return true;
  };
  for (;;) {
    const int rc = s.step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return fail(db_);
    EntryMark m;
    m.kind = kind_of(s.i(1));
    m.deleted = s.i(2) != 0;
    m.size = s.u(3);
    m.mtime_ns = s.u(4);
    m.updated_at = s.u(5);
    // When the first hash does not fit the second is not even tried, so the hash fields of an
    // `odd` mark must not be used; load_entry gives the full values.
    m.odd = !hold(s.view(6), m.content, m.content_size) || !hold(s.view(7), m.manifest, m.manifest_size);
    each(s.text(0), m);
  }
}

// An empty optional means there is no row; a tombstone does come back, with `deleted` set.
std::expected<std::optional<EntryRecord>, SyncError> SyncDb::load_entry(const std::string& root_id,
                                                                        std::string_view rel) {
  const std::string sql =
      std::string("SELECT ") + kEntryColumns + " FROM entries WHERE root_id = ?1 AND rel_path = ?2";
  Stmt s(*statements_, sql.c_str());
  if (!s.ok()) return fail(db_);
  s.bind(1, root_id).bind(2, rel);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return std::optional<EntryRecord>(read_entry(s));
  if (rc == SQLITE_DONE) return std::optional<EntryRecord>();
  return fail(db_);
}

// Replaces the whole row, with the generation exactly as given. The caller has to take a new
// generation first, or entries_after_generation will not show the change to a peer that is already
// past the old one.
std::expected<void, SyncError> SyncDb::upsert_entry(const EntryRecord& e) {
  const std::string sql =
      std::string("INSERT INTO entries (") + kEntryColumns +
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT(root_id, rel_path) DO UPDATE SET kind = excluded.kind, deleted = "
      "excluded.deleted, size = excluded.size, mtime_ns = excluded.mtime_ns, content_hash = "
      "excluded.content_hash, manifest_hash = excluded.manifest_hash, version_json = "
      "excluded.version_json, origin_device = excluded.origin_device, origin_counter = "
      "excluded.origin_counter, updated_at = excluded.updated_at, generation = "
      "excluded.generation";
  Stmt s(*statements_, sql.c_str());
  if (!s.ok()) return fail(db_);
  s.bind(1, e.root_id).bind(2, e.rel_path).bind_i(3, kind_code(e.kind)).bind_i(4, e.deleted ? 1 : 0);
  s.bind_u(5, e.size).bind_u(6, e.mtime_ns).bind(7, e.content_hash).bind(8, e.manifest_hash);
  s.bind(9, version_json(e.version)).bind(10, e.origin_device).bind_u(11, e.origin_counter);
  s.bind_u(12, e.updated_at).bind_u(13, e.generation);
  return run(db_, s);
}

// Changes neither version nor generation, so the row is not sent again. A path without a row
// counts as success and changes nothing.
std::expected<void, SyncError> SyncDb::set_entry_mtime(const std::string& root_id, std::string_view rel,
                                                       std::uint64_t mtime_ns) {
  Stmt s(*statements_, "UPDATE entries SET mtime_ns = ?3 WHERE root_id = ?1 AND rel_path = ?2");
  s.bind(1, root_id).bind(2, rel).bind_u(3, mtime_ns);
  return run(db_, s);
}

std::expected<void, SyncError> SyncDb::touch_entry(const std::string& root_id, std::string_view rel,
                                                   std::uint64_t mtime_ns, std::uint64_t updated_at) {
  Stmt s(*statements_,
         "UPDATE entries SET mtime_ns = ?3, updated_at = ?4 WHERE root_id = ?1 AND rel_path = ?2");
  s.bind(1, root_id).bind(2, rel).bind_u(3, mtime_ns).bind_u(4, updated_at);
  return run(db_, s);
}

// The live files of the root with exactly this content, the most recently changed first. Because
// the index is named, preparing fails if it does not exist, so renaming it in kSchema means
// changing this query and has_file_tombstone as well.
std::expected<std::vector<EntryRecord>, SyncError> SyncDb::live_copies(const std::string& root_id,
                                                                       std::uint64_t size,
                                                                       const std::string& content_hash,
                                                                       const std::string& manifest_hash) {
  const std::string sql =
      std::string("SELECT ") + kEntryColumns +
      // Named: for the ORDER BY the planner would take the generation index and
      // walk every row of the root, once per moved file.
      " FROM entries INDEXED BY idx_sync_entries_content WHERE root_id = ?1 AND "
      "deleted = 0 AND kind = 1 AND size = ?2 AND content_hash = ?3 AND manifest_hash = ?4 "
      "ORDER BY generation DESC";
  Stmt s(*statements_, sql.c_str());
  if (!s.ok()) return fail(db_);
  s.bind(1, root_id).bind_u(2, size).bind(3, content_hash).bind(4, manifest_hash);
  return collect(db_, s);
}

std::expected<std::vector<EntryRecord>, SyncError> SyncDb::file_tombstones(const std::string& root_id) {
  const std::string sql =
      std::string("SELECT ") + kEntryColumns +
      " FROM entries WHERE root_id = ?1 AND deleted = 1 AND kind = 1 AND content_hash != ''";
  Stmt s(*statements_, sql.c_str());
  if (!s.ok()) return fail(db_);
  s.bind(1, root_id);
  return collect(db_, s);
}

// Answers from the content index and stops at the first hit, without reading the root's tombstones
// as file_tombstones does. Note the parameter order: here the content hash is ?2 and the size ?3,
// the reverse of live_copies.
std::expected<bool, SyncError> SyncDb::has_file_tombstone(const std::string& root_id, std::uint64_t size,
                                                          const std::string& content_hash,
                                                          const std::string& manifest_hash) {
  Stmt s(*statements_,
         "SELECT 1 FROM entries INDEXED BY idx_sync_entries_content WHERE root_id = ?1 AND content_hash = ?2 "
         "AND "
         "deleted = 1 AND kind = 1 AND size = ?3 AND manifest_hash = ?4 LIMIT 1");
  if (!s.ok()) return fail(db_);
  s.bind(1, root_id).bind(2, content_hash).bind_u(3, size).bind(4, manifest_hash);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_);
}

std::expected<bool, SyncError> SyncDb::has_live_entries(const std::string& root_id) {
  Stmt s(*statements_, "SELECT 1 FROM entries WHERE root_id = ?1 AND deleted = 0 LIMIT 1");
  if (!s.ok()) return fail(db_);
  s.bind(1, root_id);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_);
}

// Looks at root and paths only. An open conflict recorded by another link or for another reason
// counts too, unlike the check in record_conflict.
std::expected<bool, SyncError> SyncDb::has_open_conflict(const std::string& root_id,
                                                         const std::string& rel_path,
                                                         const std::string& conflict_path) {
  Stmt s(
      *statements_,
      "SELECT 1 FROM conflicts WHERE root_id = ?1 AND rel_path = ?2 AND conflict_path = ?3 AND resolved = 0 "
      "LIMIT 1");
  if (!s.ok()) return fail(db_);
  s.bind(1, root_id).bind(2, rel_path).bind(3, conflict_path);
  const int rc = s.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_);
}

// Answers true when a row was added and false when the same conflict is already open.
// `remote_device` is not part of the comparison, and a resolved row does not count, so a conflict
// that comes back is recorded again.
std::expected<bool, SyncError> SyncDb::record_conflict(const std::string& link_id, const std::string& root_id,
                                                       const std::string& rel_path,
                                                       const std::string& conflict_path,
                                                       const std::string& remote_device,
                                                       const std::string& reason) {
  Stmt find(
      *statements_,
      "SELECT id FROM conflicts WHERE link_id = ?1 AND root_id = ?2 AND rel_path = ?3 AND conflict_path = ?4 "
      "AND reason = ?5 AND resolved = 0 LIMIT 1");
  if (!find.ok()) return fail(db_);
  find.bind(1, link_id).bind(2, root_id).bind(3, rel_path).bind(4, conflict_path).bind(5, reason);
  const int rc = find.step();
  if (rc == SQLITE_ROW) return false;
  if (rc != SQLITE_DONE) return fail(db_);
  Stmt add(
      *statements_,
      "INSERT INTO conflicts (link_id, root_id, rel_path, conflict_path, remote_device, reason, created_at, "
      "resolved) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)");
  add.bind(1, link_id).bind(2, root_id).bind(3, rel_path).bind(4, conflict_path).bind(5, remote_device);
  add.bind(6, reason).bind_u(7, unix_now_secs());
  if (auto s = run(db_, add); !s) return std::unexpected(s.error());
  return true;
}

std::expected<std::vector<SyncConflictRow>, SyncError> SyncDb::list_conflicts(
    std::optional<std::string> link_id, bool include_resolved) {
  std::string sql =
      "SELECT id, link_id, root_id, rel_path, conflict_path, remote_device, reason, created_at, resolved "
      "FROM "
      "conflicts";
  std::vector<std::string> where;
  if (link_id) where.push_back("link_id = ?1");
  if (!include_resolved) where.push_back("resolved = 0");
  // Builds one of four fixed texts; with a link and without resolved rows it ends in `WHERE
  // link_id = ?1 AND resolved = 0`. Only the link id varies, and it is bound, so the statement
  // store gains at most four entries from here.
  for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  sql += " ORDER BY id DESC LIMIT 1000";
  Stmt s(*statements_, sql.c_str());
  if (!s.ok()) return fail(db_);
  if (link_id) s.bind(1, *link_id);
  std::vector<SyncConflictRow> out;
  for (;;) {
    const int rc = s.step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return fail(db_);
    out.push_back(
        {s.i(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6), s.u(7), s.i(8) != 0});
  }
}

std::expected<void, SyncError> SyncDb::delete_conflict(std::int64_t id) {
  Stmt s(*statements_, "DELETE FROM conflicts WHERE id = ?1");
  s.bind_i(1, id);
  return run(db_, s);
}

// Drops resolved conflicts, then for each root the tombstones that every link on it has
// acknowledged. Deleting one too early would leave a peer that has not seen it with no word of the
// deletion.
std::expected<void, SyncError> SyncDb::prune_tombstones(const settings_records::SyncConfig& config) {
  if (auto s = exec("DELETE FROM conflicts WHERE resolved = 1"); !s) return s;
  for (const auto& root : config.roots) {
    std::vector<std::string> links;
    for (const auto& link : config.links)
      if (link.local_root_id == root.root_id) links.push_back(link.link_id);
    std::uint64_t acked = 0;
    if (!links.empty()) {
      // Starts at the maximum so that the first link sets the value; the slowest link decides.
      // With links at 120 and 85, only tombstones up to generation 85 may go. Links are counted
      // whether or not they are enabled.
      acked = std::numeric_limits<std::uint64_t>::max();
      for (const auto& link : links) {
        auto state = load_peer_state(link);
        if (!state) return std::unexpected(state.error());
        acked = std::min(acked, state->local_acked_generation);
      }
      // Some link has acknowledged nothing yet, so all tombstones of this root stay.
      if (acked == 0) continue;
    }
    // An acknowledged tombstone stays a while: a peer that moved the same file elsewhere sends its
    // own tombstone of the path soon after, and only with both the divergent move is seen here too.
    Stmt s(*statements_, links.empty()
                             ? "DELETE FROM entries WHERE root_id = ?1 AND deleted = 1"
                             : "DELETE FROM entries WHERE root_id = ?1 AND deleted = 1 AND generation <= ?2 "
                               "AND updated_at <= ?3");
    s.bind(1, root.root_id);
    // The second query has no ?2 and ?3 for a root without links: nobody is waiting for its
    // tombstones, so they go at once. The min() keeps the subtraction from wrapping below zero
    // when the clock reads less than an hour.
    if (!links.empty())
      s.bind_u(2, acked).bind_u(3, now_nanos() - std::min(now_nanos(), kTombstoneKeepNanos));
    if (auto r = run(db_, s); !r) return r;
  }
  return {};
}

// Removes what belongs to links and roots no longer in `config`. The list is taken at its word:
// with an empty config, every entry, conflict and peer state is deleted, so pass only a
// configuration that was really loaded.
std::expected<void, SyncError> SyncDb::prune_dead_state(const settings_records::SyncConfig& config) {
  // Temporary tables belong to this connection and outlast the call, so they are emptied before
  // being filled again. They must exist before the inserts below can be prepared.
  if (auto s = exec("CREATE TEMP TABLE IF NOT EXISTS sync_live_links (link_id TEXT PRIMARY KEY);"
                    "CREATE TEMP TABLE IF NOT EXISTS sync_live_roots (root_id TEXT PRIMARY KEY);"
                    "DELETE FROM sync_live_links; DELETE FROM sync_live_roots;");
      !s)
    return s;
  for (const auto& link : config.links) {
    Stmt s(*statements_, "INSERT OR IGNORE INTO sync_live_links (link_id) VALUES (?1)");
    s.bind(1, link.link_id);
    if (auto r = run(db_, s); !r) return r;
  }
  for (const auto& root : config.roots) {
    Stmt s(*statements_, "INSERT OR IGNORE INTO sync_live_roots (root_id) VALUES (?1)");
    s.bind(1, root.root_id);
    if (auto r = run(db_, s); !r) return r;
  }
  // `root-generation:` is 16 characters long, so the root id starts at character 17. Counters
  // under other keys are kept.
  if (auto s =
          exec("DELETE FROM peer_state WHERE link_id NOT IN (SELECT link_id FROM sync_live_links);"
               "DELETE FROM conflicts WHERE link_id NOT IN (SELECT link_id FROM sync_live_links);"
               "DELETE FROM entries WHERE root_id NOT IN (SELECT root_id FROM sync_live_roots);"
               "DELETE FROM conflicts WHERE root_id NOT IN (SELECT root_id FROM sync_live_roots);"
               "DELETE FROM meta WHERE substr(key, 1, 16) = 'root-generation:' AND substr(key, 17) NOT IN "
               "(SELECT root_id FROM sync_live_roots);");
      !s)
    return s;
  // Comes last, so that only roots still configured are left to go through.
  return prune_tombstones(config);
}

}  // namespace vandrelle::com::sync
