#include "core/daemon/embedded_files.hpp"

#include <algorithm>
#include <string>

namespace vandrelle::daemon {

extern const EmbeddedFile kEmbeddedStatic[];
extern const std::size_t kEmbeddedStatic_count;
extern const EmbeddedFile kEmbeddedResources[];
extern const std::size_t kEmbeddedResources_count;

namespace {

std::optional<EmbeddedFile> find(std::span<const EmbeddedFile> table, std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  const auto it = std::lower_bound(table.begin(), table.end(), wanted,
                                   [](const EmbeddedFile& f, const std::string& p) { return f.path < p; });
  if (it == table.end() || it->path != wanted) return std::nullopt;
  return *it;
}

}  // namespace

std::span<const EmbeddedFile> embedded_static_assets() { return {kEmbeddedStatic, kEmbeddedStatic_count}; }

std::optional<EmbeddedFile> embedded_static_asset(std::string_view path) {
  return find(embedded_static_assets(), path);
}

std::optional<EmbeddedFile> embedded_resource_file(std::string_view path) {
  return find({kEmbeddedResources, kEmbeddedResources_count}, path);
}

}  // namespace vandrelle::daemon
