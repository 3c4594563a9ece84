/*
 * Turns a list of paths into one outcome per path by grouping paths under cache keys, answering
 * what it can from the cache and waiting on fetches for the rest. A key that misses gets an entry
 * in the in-flight table, and a request that finds an entry already there waits on it instead of
 * fetching again. Local keys are fetched one by one, while new keys for a peer go out together in
 * one POST. A fetch ends by removing its table entry and waking the waiters through the shared
 * Lookup. The cache, the table and the environment are process-wide, each behind its own mutex.
 */
#include "core/com/icon/icon_lookup.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <span>
#include <thread>

#include <boost/beast/http/status.hpp>
#include <glib.h>
#include <sys/stat.h>

#include "base/utf8.hpp"
#include "core/com/icon/icon_images.hpp"
#include "core/com/icon/icon_wire.hpp"
#include "core/com/icon/toolkit_worker.hpp"
#include "core/http/request_paths.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::icon {

namespace {

// Waiters on a Lookup have no timeout of their own, so this limit handed to the post is what
// bounds a wait on a slow peer.
constexpr auto kPeerTimeLimit = std::chrono::milliseconds(800);

// The one lookup of a key in flight: empty until its fetch publishes, then the outcome. `closed`
// says the fetch ended without publishing.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<IconOutcome> value;  // GUARDED_BY(mu)
  bool closed = false;               // GUARDED_BY(mu)

  // The value is set under the mutex so that a waiter which has just tested its condition cannot
  // go to sleep and miss the notification. Notifying after the unlock spares the woken threads
  // from blocking on a mutex still held here.
  void publish(IconOutcome outcome) {
    {
      std::lock_guard lock(mu);
      value = std::move(outcome);
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

struct PendingTable {
  std::mutex mu;
  // Entries are shared pointers because the fetch erases its entry before it publishes; the
  // waiters' own references keep the Lookup alive past that.
  std::unordered_map<IconKey, std::shared_ptr<Lookup>, IconKeyHash> lookups;  // GUARDED_BY(mu)
};

PendingTable& pending_icon_lookups() {
  static PendingTable table;
  return table;
}

std::mutex g_env_mu;
// Starts as an empty environment, never null, so readers can dereference it before
// set_icon_environment has run.
std::shared_ptr<const IconEnvironment> g_env = std::make_shared<IconEnvironment>();

// Failures are not cached, so a later request for the same key fetches again.
void store_success(const IconKey& key, const IconOutcome& outcome) {
  if (!is_image(outcome)) return;
  LockedIconCache& c = icon_cache();
  std::lock_guard lock(c.mutex);
  c.cache.put(key, std::get<IconImage>(outcome), IconCache::Clock::now());
}

void forget_pending(const IconKey& key) {
  PendingTable& table = pending_icon_lookups();
  std::lock_guard lock(table.mu);
  table.lookups.erase(key);
}

// The order every fetch finishes an item in: the cache first, then the table, then the waiters.
// A lookup for the key arriving in between finds no entry and, after a success, the cache's icon.
void finish(const IconKey& key, const std::shared_ptr<Lookup>& lookup, IconOutcome outcome) {
  // The cache takes a copy here, so this must come before the outcome is moved into publish.
  store_success(key, outcome);
  forget_pending(key);
  lookup->publish(std::move(outcome));
}

// The shared pointer keeps the image usable after the mutex is released, even if another thread
// evicts the entry.
std::shared_ptr<const IconImage> cached(const IconKey& key) {
  LockedIconCache& c = icon_cache();
  std::lock_guard lock(c.mutex);
  return c.cache.get(key, IconCache::Clock::now());
}

struct PeerItem {
  IconKey key;
  std::string path;
  IconItemKind kind;
  std::shared_ptr<Lookup> lookup;
};

// Gives text such as "404 Not Found".
std::string status_text(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

// Returns exactly one outcome per batch item, in batch order, because fetch_remote_icons pairs
// them with the items by index. A failure of the whole exchange is therefore repeated for every
// item through `all`.
std::vector<IconOutcome> peer_outcomes(const IconEnvironment& env, const std::vector<PeerItem>& batch,
                                       const std::string& server, std::uint32_t size) {
  const auto all = [&](std::string message) {
    return std::vector<IconOutcome>(batch.size(), IconFailure{std::move(message)});
  };
  std::optional<settings_records::RemoteServerToken> login;
  if (env.peer_login) login = env.peer_login(server);
  if (!login) return all("Remote server is not connected");
  IconsRequest request;
  request.size = size;
  request.raw_errors = true;  // the peer leaves its misses as errors; this side fills them
  for (const PeerItem& item : batch) {
    request.paths.push_back(item.path);
    request.item_kinds.push_back(item.kind);
  }
  if (!env.post) return all("Remote icon request failed");
  const PeerPostResult reply =
      env.post(server, *login, login->base_url + "/api/icons_vec", json::to_text(request), kPeerTimeLimit);
  // A request that was never sent has no meaningful status, so this is tested first. The status
  // comes before the body's completeness, so an error status is reported even when its body was
  // cut short.
  if (reply.state == PeerPostResult::State::kSendFailed) return all("Remote icon request failed");
  if (reply.status < 200 || reply.status > 299)
    return all("Remote icon request returned " + status_text(reply.status));
  if (reply.state != PeerPostResult::State::kComplete) return all("Invalid remote icon response");
  auto body = json::parse<IconsVecResponse>(reply.body);
  if (!body) return all("Invalid remote icon response");
  std::vector<IconOutcome> out;
  out.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // The peer's answers are matched by position. With 5 items and 3 icons returned, items 3 and 4
    // get the failure below; icons beyond the batch are ignored.
    if (i < body->icons.size()) {
      out.push_back(from_icon_result(body->icons[i]));
    } else {
      out.push_back(IconFailure{"Remote icon response was incomplete"});
    }
  }
  return out;
}

void fetch_remote_icons(std::shared_ptr<const IconEnvironment> env, std::vector<PeerItem> batch,
                        std::string server, std::uint32_t size) {
  std::vector<IconOutcome> outcomes;
  try {
    outcomes = peer_outcomes(*env, batch, server, size);
  } catch (const std::exception&) {
    // assign discards whatever was there and restores one outcome per item, which the indexing
    // below relies on; otherwise some waiters would never be woken.
    outcomes.assign(batch.size(), IconFailure{"Remote icon request failed"});
  }
  for (std::size_t i = 0; i < batch.size(); ++i)
    finish(batch[i].key, batch[i].lookup, std::move(outcomes[i]));
}

void local_icon_task(std::shared_ptr<const IconEnvironment> env, IconKey key, std::string path,
                     std::uint32_t size, std::shared_ptr<Lookup> lookup) {
  try {
    IconOutcome outcome = env->local_fetch ? env->local_fetch(path, size) : fetch_local_icon(path, size);
    finish(key, lookup, std::move(outcome));
  } catch (const std::exception&) {
    // The entry goes before the waiters are woken, so a request arriving afterwards starts a new
    // fetch instead of joining this ended one.
    forget_pending(key);
    lookup->close();
  }
}

// Runs a fetch on a thread of its own; when no thread can be made the fetch runs here, so the
// waiters still get their answer.
template <class F>
void spawn(F&& task) {
  try {
    std::thread(std::forward<F>(task)).detach();
  } catch (const std::system_error&) {
    task();
  }
}

// Blocks until the fetch publishes or closes. The value is copied rather than moved because
// several requests may be waiting on the same Lookup.
IconOutcome await_icon_lookup(const IconKey& key, Lookup& lookup) {
  std::unique_lock lock(lookup.mu);
  lookup.cv.wait(lock, [&] { return lookup.value || lookup.closed; });
  if (lookup.value) return *lookup.value;
  // The Lookup's mutex is released before cached() takes the cache's, so the two are not held
  // together. The cache is worth a look because a fetch can store its icon and still end without
  // publishing.
  lock.unlock();
  if (auto icon = cached(key)) return *icon;
  return IconFailure{"Icon fetch channel closed"};
}

// Gives none for a missing, empty or non-UTF-8 extension; g_utf8_strdown needs valid UTF-8. Its
// result is a new allocation, freed once copied.
std::optional<std::string> lower_extension(std::string_view path) {
  const auto ext = path_extension(path);
  if (!ext || ext->empty() || !base::is_valid_utf8(*ext)) return std::nullopt;
  gchar* lower = g_utf8_strdown(ext->data(), static_cast<gssize>(ext->size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

// Compares exactly, so the extension must already be lower-case and without its dot, as the lists
// are. No extension matches no list.
bool in_list(std::optional<std::string_view> ext, std::span<const std::string_view> list) {
  return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

constexpr std::string_view kWindowsOwn[] = {"exe", "com", "dll", "ocx", "cpl", "scr", "sys",
                                            "drv", "lnk", "url", "ico", "cur", "ani"};
constexpr std::string_view kMacosOwn[] = {"app",      "xpc",      "kext",      "icns",       "saver",
                                          "appex",    "bundle",   "plugin",    "action",     "service",
                                          "prefpane", "workflow", "framework", "mdimporter", "qlgenerator"};
constexpr std::string_view kLinuxOwn[] = {"desktop", "appimage", "directory"};

}  // namespace

// Type, extension and kind keep their defaults, so the same file gives equal keys whatever kind a
// request stated.
IconKey IconKey::for_path(std::string server, std::string path, std::uint32_t size) {
  IconKey k;
  k.per_path = true;
  k.server = std::move(server);
  k.path = std::move(path);
  k.size = size;
  return k;
}

IconKey IconKey::for_type(std::string server, IconType type, std::string extension, std::uint32_t size,
                          std::uint8_t kind) {
  IconKey k;
  k.per_path = false;
  k.server = std::move(server);
  k.type = type;
  // An extension passed with another type is dropped; since equality compares all fields, keeping
  // it would split one shared icon over several keys.
  k.extension = type == IconType::kExtension ? std::move(extension) : std::string();
  k.size = size;
  k.kind = kind;
  return k;
}

// Mixes in every field that IconKey's equality compares. A field added to the key can be left out
// here at the cost of collisions, but nothing may be hashed that equality ignores.
std::size_t IconKeyHash::operator()(const IconKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.server);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(k.per_path);
  mix(std::hash<std::string>{}(k.path));
  mix(static_cast<std::size_t>(k.type));
  mix(std::hash<std::string>{}(k.extension));
  mix(k.size);
  mix(k.kind);
  return h;
}

IconCache::IconCache(std::size_t capacity, std::chrono::seconds lifetime)
    : capacity_(capacity), lifetime_(lifetime) {
  // With a capacity of 0, put would call back() on an empty list.
  if (capacity == 0) std::terminate();  // "icon cache capacity must be non-zero": a programming error
}

// Walks the whole list because it is ordered by last use, not by age, so an old entry that is
// often read can sit at the front. An entry expires at exactly the lifetime: with 300 s it is
// still there at 299 s and gone at 300 s.
void IconCache::sweep(Map& map, Clock::time_point now) {
  for (auto it = map.order.begin(); it != map.order.end();) {
    if (now - it->stored >= lifetime_) {
      // The index goes first, since its key is read from the list entry that the next line
      // destroys.
      map.index.erase(it->key);
      it = map.order.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<const IconImage> IconCache::get(const IconKey& key, Clock::time_point now) {
  Map& map = map_of(key);
  sweep(map, now);
  auto found = map.index.find(key);
  if (found == map.index.end()) return nullptr;
  // splice relinks the node without copying it, so the iterator held in the index stays valid.
  // `stored` is left alone, so reading does not extend an icon's life.
  map.order.splice(map.order.begin(), map.order, found->second);
  return found->second->icon;
}

void IconCache::put(const IconKey& key, IconImage icon, Clock::time_point now) {
  Map& map = map_of(key);
  sweep(map, now);
  auto shared = std::make_shared<const IconImage>(std::move(icon));
  if (auto found = map.index.find(key); found != map.index.end()) {
    found->second->icon = std::move(shared);
    // Replacing an icon restarts its lifetime, and no eviction is needed because the map does not
    // grow.
    found->second->stored = now;
    map.order.splice(map.order.begin(), map.order, found->second);
    return;
  }
  // Runs after the sweep, so a live icon is evicted only when no expired one has made room. The
  // least recently used entry is at the back.
  if (map.order.size() >= capacity_) {
    map.index.erase(map.order.back().key);
    map.order.pop_back();
  }
  map.order.push_front(Entry{key, std::move(shared), now});
  map.index.emplace(key, map.order.begin());
}

LockedIconCache& icon_cache() {
  static LockedIconCache cache;
  return cache;
}

// Swaps in a whole new object instead of changing the current one, so a fetch already running
// keeps the environment it was started with.
void set_icon_environment(IconEnvironment env) {
  auto shared = std::make_shared<const IconEnvironment>(std::move(env));
  std::lock_guard lock(g_env_mu);
  g_env = std::move(shared);
}

std::shared_ptr<const IconEnvironment> icon_environment() {
  std::lock_guard lock(g_env_mu);
  return g_env;
}

bool has_per_file_icon(Platform platform, std::optional<std::string_view> ext) {
  switch (platform) {
    case Platform::kWindows:
      return in_list(ext, kWindowsOwn);
    case Platform::kMacos:
      return in_list(ext, kMacosOwn);
    case Platform::kLinux:
      return in_list(ext, kLinuxOwn);
    case Platform::kUnknown:
      break;
  }
  // For an unknown platform any of the three lists counts, so "exe", "app" and "desktop" files
  // each get their own icon rather than a possibly wrong shared one.
  return in_list(ext, kWindowsOwn) || in_list(ext, kMacosOwn) || in_list(ext, kLinuxOwn);
}

bool has_shared_type_icon(std::optional<std::string_view> ext) {
  static constexpr std::string_view kShared[] = {
      "c",    "h",    "md",   "js",   "ts",   "rs",   "py",   "go",   "rb",   "7z",   "gz",      "xz",
      "txt",  "log",  "pdf",  "csv",  "tsv",  "xml",  "yml",  "ini",  "cfg",  "htm",  "css",     "mjs",
      "cjs",  "tsx",  "jsx",  "cpp",  "hpp",  "php",  "sql",  "png",  "jpg",  "gif",  "bmp",     "svg",
      "tif",  "mp3",  "wav",  "ogg",  "m4a",  "mp4",  "mkv",  "avi",  "mov",  "zip",  "rar",     "tar",
      "bz2",  "doc",  "xls",  "ppt",  "odt",  "ods",  "odp",  "text", "json", "yaml", "toml",    "conf",
      "html", "java", "jpeg", "webp", "tiff", "flac", "webm", "docx", "xlsx", "pptx", "markdown"};
  return in_list(ext, kShared);
}

// Some of these, such as "py" and "js", are also in the shared list; icon_cache_key uses this one
// to except them from its shortcut.
bool is_script_extension(std::optional<std::string_view> ext) {
  static constexpr std::string_view kScripts[] = {"sh",  "py",  "rb",  "pl",   "js",   "zsh",    "run",
                                                  "php", "mjs", "cjs", "bash", "fish", "command"};
  return in_list(ext, kScripts);
}

// True when any of the owner, group or other execute bits is set, which does not mean this process
// may run the file. stat follows symbolic links, so a link is judged by its target; a failed stat
// gives false.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// The local server counts as Linux. A peer without a login record is kUnknown, which makes
// has_per_file_icon use all its lists.
Platform server_platform(const std::string& server) {
  const auto env = icon_environment();
  if (server == env->local_server_name) return Platform::kLinux;
  if (env->peer_login) {
    if (auto login = env->peer_login(server)) return login->platform;
  }
  return Platform::kUnknown;
}

std::string normalize_icon_path(std::string_view path, Platform platform) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must exist and be hexadecimal, or the '%' is kept as it stands: "a%20b" becomes
    // "a b" (2 * 16 + 0 = 32), while "100%" is unchanged. Decoding is a single pass, so "%2541"
    // gives "%41".
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      decoded += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  // Falls back to the whole path as received, not just the offending escape: "a%20%FF" stays as it
  // is.
  if (!base::is_valid_utf8(decoded)) decoded.assign(path);
  if (platform == Platform::kWindows) return http::windows_path_separators(decoded);
  return decoded;
}

// Decides which paths share an icon. Two paths with equal keys are fetched once, using the path of
// the first, so a type key is right only where the icon does not depend on the file itself.
IconKey icon_cache_key(const std::string& server, Platform platform, const std::string& path,
                       IconItemKind kind, std::uint32_t size, bool local) {
  size = clamp_icon_size(size);
  const std::optional<std::string> ext = lower_extension(path);
  const std::optional<std::string_view> ext_view = ext ? std::optional<std::string_view>(*ext) : std::nullopt;
  auto k = static_cast<std::uint8_t>(kind);
  // Only a local path can be examined. Settling the kind here lets a request that omits it share
  // the key of one that states it. A path that cannot be read, or is neither file nor folder,
  // keeps the unknown kind.
  if (local && kind == IconItemKind::kUnknown) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode))
        k = 1;
      else if (S_ISREG(st.st_mode))
        k = 0;
    }
  }
  const auto by_ext = [&] {
    return ext ? IconKey::for_type(server, IconType::kExtension, *ext, size, k)
               : IconKey::for_type(server, IconType::kNoExtension, {}, size, k);
  };
  // Tested before the kind, so a macOS folder named "Foo.app" gets its own key rather than the
  // shared folder one.
  if (has_per_file_icon(platform, ext_view)) return IconKey::for_path(server, path, size);
  if (!local) {
    if (k == 1) return IconKey::for_type(server, IconType::kDirectory, {}, size, k);
    if (k == 2) return IconKey::for_path(server, path, size);
    return by_ext();
  }
  if (k == 2) return IconKey::for_path(server, path, size);
  if (k == 1) return IconKey::for_type(server, IconType::kDirectory, {}, size, k);
  // Common document types are settled here without asking the file system for the execute bits. A
  // local "run.py" goes on to the check below: executable, it gets a path key, otherwise the
  // shared "py" key.
  if (has_shared_type_icon(ext_view) && !is_script_extension(ext_view)) return by_ext();
  if (!is_executable_file(path)) return by_ext();
  return IconKey::for_path(server, path, size);
}

// Works in order: group the paths by key, fill from the cache, join or create in-flight entries,
// start the new fetches, then wait. Blocks until every path has an outcome.
std::vector<IconOutcome> resolve_icons(const std::vector<std::string>& paths, std::vector<IconItemKind> kinds,
                                       const std::string& server, std::uint32_t size) {
  if (paths.empty()) return {};
  // Also cuts off surplus kinds, so kinds[i] is valid for every path.
  kinds.resize(paths.size(), IconItemKind::kUnknown);
  size = clamp_icon_size(size);
  const auto env = icon_environment();
  const Platform platform = server_platform(server);
  const bool local = server == env->local_server_name;

  struct Group {
    IconKey key;
    std::string path;
    IconItemKind kind;
    std::vector<std::size_t> indexes;
  };
  std::vector<Group> groups;
  std::unordered_map<IconKey, std::size_t, IconKeyHash> group_of;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string path = normalize_icon_path(paths[i], platform);
    IconKey key = icon_cache_key(server, platform, path, kinds[i], size, local);
    // A new key gets the position its group is about to take. On a Linux peer, "a.txt", "b.txt"
    // and "a.txt" of one kind form a single group with indexes 0, 1 and 2, fetched with "a.txt".
    auto [it, fresh] = group_of.try_emplace(key, groups.size());
    if (fresh) groups.push_back(Group{std::move(key), std::move(path), kinds[i], {}});
    groups[it->second].indexes.push_back(i);
  }

  std::vector<std::optional<IconOutcome>> slots(paths.size());
  // These point into `groups`, which must not grow or be reordered from here on.
  std::vector<const Group*> misses;
  for (const Group& g : groups) {
    if (auto icon = cached(g.key)) {
      for (std::size_t i : g.indexes) slots[i] = *icon;
    } else {
      misses.push_back(&g);
    }
  }

  std::vector<std::pair<const Group*, std::shared_ptr<Lookup>>> waiters;
  std::vector<PeerItem> peer_batch;
  std::vector<std::pair<const Group*, std::shared_ptr<Lookup>>> local_starts;
  {
    PendingTable& table = pending_icon_lookups();
    std::lock_guard lock(table.mu);
    for (const Group* g : misses) {
      // Finding and inserting are one step under the lock, so of several requests for a key only
      // one sees it as fresh and starts the fetch. The null pointer is replaced before the lock is
      // released.
      auto [it, fresh] = table.lookups.try_emplace(g->key, nullptr);
      if (fresh) {
        it->second = std::make_shared<Lookup>();
        if (local) {
          local_starts.emplace_back(g, it->second);
        } else {
          peer_batch.push_back(PeerItem{g->key, g->path, g->kind, it->second});
        }
      }
      waiters.emplace_back(g, it->second);
    }
  }
  // Started once the table's lock is released (the entries exist already, so a fetch that ends at
  // once still finds the entry it must remove), so a fetch that has to run on this thread cannot
  // wait for the lock held here.
  for (auto& [g, lookup] : local_starts) {
    // Everything is captured by value because the thread is detached and must not depend on this
    // call's locals.
    spawn([env, key = g->key, path = g->path, size, lookup = lookup] {
      local_icon_task(env, key, path, size, lookup);
    });
  }
  if (!peer_batch.empty()) {
    spawn([env, batch = std::move(peer_batch), server, size]() mutable {
      fetch_remote_icons(env, std::move(batch), server, size);
    });
  }
  // All fetches have been started by now, so waiting on them one after another does not make them
  // run one after another.
  for (auto& [g, lookup] : waiters) {
    IconOutcome outcome = await_icon_lookup(g->key, *lookup);
    for (std::size_t i : g->indexes) slots[i] = outcome;
  }
  std::vector<IconOutcome> out;
  out.reserve(paths.size());
  for (auto& s : slots) out.push_back(s ? std::move(*s) : IconOutcome{IconFailure{"Unknown icon error"}});
  return out;
}

}  // namespace vandrelle::com::icon
