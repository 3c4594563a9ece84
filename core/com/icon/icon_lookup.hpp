// Resolving icons for lists of paths on one server (this machine or a peer instance): a
// process-wide cache keyed so that ordinary files share one icon per extension and folders one per
// server, one fetch in flight per key however many requests want it, one toolkit job per new local
// key and one batched request per call to a peer.
//
// Thread rules: resolve_icons may run on any number of threads at once. The cache's mutex and the
// in-flight table's mutex are never held together; fetches run on threads of their own and finish
// (filling the cache) even when the request that started them is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/com/icon/icon_types.hpp"
#include "core/settings_records/remote_servers.hpp"

namespace vandrelle::com::icon {

using settings_records::Platform;

enum class IconType : std::uint8_t { kExtension, kNoExtension, kDirectory, kFallback };

// A path key (the icon is the file's own) or a type key (shared by every path of that type on the
// server). Keys of the two forms never compare equal.
struct IconKey {
  bool per_path = true;
  std::string server;
  std::string path;  // per_path only
  IconType type = IconType::kExtension;
  std::string extension;  // type kExtension only, lower-cased
  std::uint32_t size = 0;
  std::uint8_t kind = 2;  // type keys only

  static IconKey for_path(std::string server, std::string path, std::uint32_t size);
  static IconKey for_type(std::string server, IconType type, std::string extension, std::uint32_t size,
                          std::uint8_t kind);
  bool operator==(const IconKey&) const = default;
};

struct IconKeyHash {
  std::size_t operator()(const IconKey& key) const;
};

// Two least-recently-used maps (path keys, type keys) of `capacity` icons each; an icon lives at
// most `lifetime` after its last put, however often it is read. Not locked: icon_cache() pairs
// the process-wide instance with its mutex.
class IconCache {
 public:
  using Clock = std::chrono::steady_clock;
  IconCache(std::size_t capacity, std::chrono::seconds lifetime);

  std::shared_ptr<const IconImage> get(const IconKey& key, Clock::time_point now);
  void put(const IconKey& key, IconImage icon, Clock::time_point now);

 private:
  struct Entry {
    IconKey key;
    std::shared_ptr<const IconImage> icon;
    Clock::time_point stored;
  };
  struct Map {
    std::list<Entry> order;  // most recently used first
    std::unordered_map<IconKey, std::list<Entry>::iterator, IconKeyHash> index;
  };
  Map& map_of(const IconKey& key) { return key.per_path ? paths_ : types_; }
  void sweep(Map& map, Clock::time_point now);

  std::size_t capacity_;
  std::chrono::seconds lifetime_;
  Map paths_, types_;
};

// The process-wide cache: capacity 64 per map, lifetime 300 s. Calls hold `mutex` around get/put.
struct LockedIconCache {
  std::mutex mutex;
  IconCache cache{64, std::chrono::seconds(300)};
};
LockedIconCache& icon_cache();

// What a peer request came back with.
struct PeerPostResult {
  enum class State : std::uint8_t { kSendFailed, kBodyFailed, kComplete } state = State::kSendFailed;
  unsigned status = 0;
  std::string body;
};
// Sends POST `url` to the peer named `server` (whose pinned certificate applies) with the JSON
// body and the headers Content-Type: application/json and Authorization: `token` as stored, within
// `limit` for the whole exchange.
using PeerIconPost = std::function<PeerPostResult(
    const std::string& server, const settings_records::RemoteServerToken& login, const std::string& url,
    const std::string& body, std::chrono::milliseconds limit)>;

// What the icon service needs of the daemon. Set once before the routes serve; until then the
// local name is empty and no peer is known.
struct IconEnvironment {
  std::string local_server_name;
  // The login record kept for a peer's name (a copy), none when not logged in.
  std::function<std::optional<settings_records::RemoteServerToken>(const std::string&)> peer_login;
  // The peer client; none: every peer request fails as unsent.
  PeerIconPost post;
  // The toolkit fetch of one local path; none means fetch_local_icon. Tests may count or fake it.
  std::function<IconOutcome(const std::string& path, std::uint32_t size)> local_fetch;
};
void set_icon_environment(IconEnvironment env);
std::shared_ptr<const IconEnvironment> icon_environment();

// The icons of `paths` on `server`, one outcome per path in path order. Missing kinds count as
// unknown; `size` is clamped.
std::vector<IconOutcome> resolve_icons(const std::vector<std::string>& paths, std::vector<IconItemKind> kinds,
                                       const std::string& server, std::uint32_t size);

Platform server_platform(const std::string& server);
// Percent-decoded when that gives UTF-8; on a Windows peer "C:/a/b" becomes "C:\a\b".
std::string normalize_icon_path(std::string_view path, Platform platform);
IconKey icon_cache_key(const std::string& server, Platform platform, const std::string& path,
                       IconItemKind kind, std::uint32_t size, bool local);

bool has_per_file_icon(Platform platform, std::optional<std::string_view> ext);
bool has_shared_type_icon(std::optional<std::string_view> ext);
bool is_script_extension(std::optional<std::string_view> ext);
bool is_executable_file(const std::string& path);

}  // namespace vandrelle::com::icon
