// Files the executable carries: the web interface (stored gzip-compressed, paths ending in ".gz")
// and two resource texts ("agreement.txt", "license.txt"). Tables are generated at build time and
// sorted by path in byte order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vandrelle::daemon {

struct EmbeddedFile {
  std::string_view path;  // relative, "/" separated
  std::string_view bytes;
};

// Lookups turn every "\" of the asked path into "/" and answer the entry with exactly that path.
std::optional<EmbeddedFile> embedded_resource_file(std::string_view path);
std::optional<EmbeddedFile> embedded_static_asset(std::string_view path);
// Every web-interface entry, in path order.
std::span<const EmbeddedFile> embedded_static_assets();

}  // namespace vandrelle::daemon
