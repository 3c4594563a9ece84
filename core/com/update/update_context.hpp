// What every update step shares: where the program is installed, which package fits it, where the
// maker's update service is, and the key that the service's manifests must be signed with.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/com/update/update_error.hpp"

namespace vandrelle::com::update {

enum class PackageFlavor : std::uint8_t { desktop, server };
enum class PackageKind : std::uint8_t { standard, appimage };

std::string_view flavor_text(PackageFlavor flavor);  // "desktop", "server"
std::string_view kind_text(PackageKind kind);        // "standard", "appimage"

struct UpdateContext {
  std::filesystem::path install_root;  // the launch folder
  std::string package_name;            // "Vandrelle-desktop-linux-x86_64.zip"
  std::string package_url;             // download base + "/" + package name
  PackageFlavor flavor = PackageFlavor::desktop;
  PackageKind kind = PackageKind::standard;
};

// The maker's update service. The addresses are fixed when the program is built; a test build may
// also name a CA of its own (trusted instead of the system's roots) and lets the environment
// variable VANDRELLE_UPDATE_TEST_ORIGIN ("https://127.0.0.1:PORT") replace the addresses' origin,
// so tests reach a stand-in on a port they choose. A release build has neither.
struct UpdateService {
  std::string manifest_url;  // https, path "/vandrelle_version.json"
  std::string download_url;  // https, path "/download"
  std::string ca_file;       // empty: the system's roots
  // A manifest is small: a service that has not sent it in half a minute is not going to.
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds manifest_timeout{30};
  // A package of a few hundred MiB over a slow line still arrives; a stalled one ends.
  std::chrono::seconds package_timeout{1800};
};
UpdateService build_update_service();

// The context of this installation, from VANDRELLE_LAUNCH_CWD (when it names a folder, else the
// current folder, else "."), VANDRELLE_PACKAGE_FLAVOR / VANDRELLE_EMBEDDED_DESKTOP and whether the
// install root holds a regular file "Vandrelle.AppImage". Reads no network and cannot fail.
UpdateContext update_package_name(const UpdateService& service);

// The public Ed25519 key that signs the manifests: one base64 line in `path` (normally
// "config/update_signing_key", relative to the working folder). When this process runs as root a
// file that root does not own, or that group or others may write, is ignored: whoever can change
// the key can make the daemon run their code as root.
using SigningKey = std::array<unsigned char, 32>;
std::expected<SigningKey, UpdateError> load_signing_key(const std::filesystem::path& path);

// Writes the key the program was built with into `path` (0644) when the file is missing and the
// build names one; installs therefore start with the maker's key and the file stays the setting.
void install_default_signing_key(const std::filesystem::path& path);

// The folder ".update/{version}" of the install root.
std::filesystem::path update_folder(const UpdateContext& context, std::string_view version);

// True when `version` can be one folder name (no "/", no NUL, not "." or "..", not empty).
bool usable_as_folder_name(std::string_view version);

// Creates ".update" (0700; owned by root when this process is root, whatever the umask) and
// answers its path.
std::expected<std::filesystem::path, UpdateError> ensure_update_root(const UpdateContext& context);

// Text of a path with bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace vandrelle::com::update
