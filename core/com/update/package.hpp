// The update package: fetching it (hashed while it arrives), unpacking it into the staging folder,
// and listing what was staged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/com/update/update_context.hpp"
#include "core/com/update/update_error.hpp"

namespace vandrelle::com::update {

// Caps on what a package may hold; far above a real package, far below what would fill a disk.
struct PackageLimits {
  std::uint64_t max_download_bytes = 2ull << 30;
  std::uint64_t max_entries = 100000;
  std::uint64_t max_unpacked_bytes = 8ull << 30;
};

// GET `url` + "?ts=..." into `target` (created 0600, or truncated), hashing the bytes in the same
// pass; answers the lower-case hex SHA-256 of what was written. Errors: "request failed: {}",
// "download request returned error: {}", "failed to read update package", "failed to write package:
// {}", "update package is larger than {} bytes".
std::expected<std::string, UpdateError> download_update_package(const std::string& url,
                                                                const UpdateService& service,
                                                                const std::filesystem::path& target,
                                                                const PackageLimits& limits = {});

// The same into memory, for handing the package to the browser.
struct PackageBytes {
  std::string bytes;
  std::string sha256;
};
std::expected<PackageBytes, UpdateError> fetch_update_package(const std::string& url,
                                                              const UpdateService& service,
                                                              const PackageLimits& limits = {});

// Lower-case hex SHA-256 of a file's bytes.
std::expected<std::string, UpdateError> sha256_file(const std::filesystem::path& path);

// Unpacks the ZIP file `zip` into `target`. Refused: a name with NUL, an absolute name, one whose
// ".." climbs above `target` ("zip entry contains invalid path"), a top-level name that is user
// data ("config", "index", "certs", "backups", ".update"), a symbolic link, device or other special
// entry, more entries or more unpacked bytes than `limits`. File modes are masked with 0777 (no
// setuid, setgid or sticky bit). The first failure stops; entries unpacked before it remain.
std::expected<void, UpdateError> extract_update_package(const std::filesystem::path& zip,
                                                        const std::filesystem::path& target,
                                                        const PackageLimits& limits = {});

// The top-level names of `staging`, as UTF-8 text trimmed of white space, empty ones dropped,
// sorted by bytes, without duplicates.
std::expected<std::vector<std::string>, UpdateError> list_staged_entries(
    const std::filesystem::path& staging);

}  // namespace vandrelle::com::update
