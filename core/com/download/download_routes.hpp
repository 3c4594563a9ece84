// GET "/api/download/{**path}": one file of the machine, with ranges and conditional requests.
// POST "/api/folder_preview": the first entries of a folder, folders first.
//
// When the daemon runs as root both act with the rights of the real user behind the elevation: a
// file or folder that user may not read is not served. Nothing in the daemon's working folder
// (settings, keys, certificates, web pages, indexes, the program) is served, whoever asks and by
// whatever link (platform/work_folder.hpp): 403.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/router.hpp"
#include "core/platform/work_folder.hpp"

namespace vandrelle::com::download {

struct FileRouteOptions {
  // The folder whose files are never served (none: every file the user may read is).
  platform::WorkFolder work_folder;
};

// The daemon's working folder: its current directory.
FileRouteOptions daemon_file_route_options();

http::Handler download_handler(FileRouteOptions options);
http::Handler folder_preview_handler(FileRouteOptions options);

struct PreviewEntry {
  std::string name;  // as listed (bytes)
  bool is_dir = false;
  std::uint64_t order = 0;  // listing position
};

// Keeps the first `limit` entries in preview order (folders first, then by the lower-cased name
// byte for byte, then listing order) without sorting the rest: a folder of a million names costs a
// bounded heap, not a full sort.
class TopEntries {
 public:
  explicit TopEntries(std::size_t limit) : limit_(limit) {}
  // Copies the name only when the entry is kept.
  void offer(std::string_view name, bool is_dir, std::uint64_t order);
  void offer(const PreviewEntry& entry) { offer(entry.name, entry.is_dir, entry.order); }
  std::size_t seen() const { return seen_; }
  // The kept entries in preview order.
  std::vector<PreviewEntry> take_sorted() &&;

 private:
  struct Keyed {
    PreviewEntry entry;
    std::string key;  // lower-cased name
  };
  static bool before(const Keyed& a, const Keyed& b);
  std::size_t limit_;
  std::size_t seen_ = 0;
  std::vector<Keyed> heap_;  // max-heap by `before`: the worst kept entry on top
};

// The full Unicode lower case of a name; invalid UTF-8 is read lossily first.
std::string lower_name(std::string_view name);

}  // namespace vandrelle::com::download
