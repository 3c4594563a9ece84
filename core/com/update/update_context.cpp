/*
 * Works out which package fits this installation and where it comes from, and looks after the
 * signing key file and the update folder. Build constants and environment variables feed
 * build_update_service and update_package_name; nothing is cached, so each call reads its sources
 * again. The key and folder functions open without following a final link and then check or change
 * the open descriptor, so what they inspect is what they use. update_folder merely joins paths, so
 * a version taken from a request has to pass usable_as_folder_name first.
 */
#include "core/com/update/update_context.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/com/update/messages.hpp"
#include "core/http/text_codec.hpp"

#ifndef VANDRELLE_UPDATE_MANIFEST_URL
#error "the build names the update service's manifest address"
#endif

namespace vandrelle::com::update {

namespace fs = std::filesystem;

namespace {

// Unlike std::isspace, this does not depend on the locale and takes negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

fs::path launch_directory() {
  if (const char* value = std::getenv("VANDRELLE_LAUNCH_CWD");
      value != nullptr && base::is_valid_utf8(value)) {
    std::error_code ec;
    if (fs::is_directory(value, ec)) return value;
  }
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

// " Desktop " selects desktop, as case and outer blanks do not count. An unknown word is ignored,
// and then the mere presence of VANDRELLE_EMBEDDED_DESKTOP decides, even with an empty value.
PackageFlavor package_flavor() {
  if (const char* value = std::getenv("VANDRELLE_PACKAGE_FLAVOR");
      value != nullptr && base::is_valid_utf8(value)) {
    const std::string_view word = trim(value);
    if (base::ascii_iequals(word, msg::kFlavorDesktop)) return PackageFlavor::desktop;
    if (base::ascii_iequals(word, msg::kFlavorServer)) return PackageFlavor::server;
  }
  return std::getenv("VANDRELLE_EMBEDDED_DESKTOP") != nullptr ? PackageFlavor::desktop
                                                              : PackageFlavor::server;
}

// "https://host:port" of an address: everything before the first "/" after "://".
std::string_view origin_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  return url.substr(0, url.find('/', scheme + 3));
}

}  // namespace

std::string_view flavor_text(PackageFlavor flavor) {
  return flavor == PackageFlavor::desktop ? msg::kFlavorDesktop : msg::kFlavorServer;
}

std::string_view kind_text(PackageKind kind) {
  return kind == PackageKind::appimage ? msg::kKindAppImage : msg::kKindStandard;
}

UpdateService build_update_service() {
  UpdateService service{VANDRELLE_UPDATE_MANIFEST_URL, VANDRELLE_UPDATE_DOWNLOAD_URL,
                        VANDRELLE_UPDATE_TEST_CA};
  // Only a build that trusts a test CA takes another origin, and that origin must still be https
  // (with the test CA, nothing on the internet verifies anyway).
  if (!service.ca_file.empty()) {
    if (const char* origin = std::getenv("VANDRELLE_UPDATE_TEST_ORIGIN");
        origin != nullptr && std::string_view(origin).starts_with("https://")) {
      const auto rebase = [origin](const std::string& url) {
        return std::string(origin) + url.substr(origin_of(url).size());
      };
      service.manifest_url = rebase(service.manifest_url);
      service.download_url = rebase(service.download_url);
    }
  }
  return service;
}

UpdateContext update_package_name(const UpdateService& service) {
  UpdateContext context;
  context.install_root = launch_directory();
  context.flavor = package_flavor();
  std::error_code ec;
  context.kind = fs::is_regular_file(context.install_root / "Vandrelle.AppImage", ec) ? PackageKind::appimage
                                                                                      : PackageKind::standard;
  // Flavor and kind vary independently; a server AppImage gives
  // "Vandrelle-server-linux-x86_64-appimage.zip".
  context.package_name = fmt::format("Vandrelle-{}-linux-x86_64{}.zip", flavor_text(context.flavor),
                                     context.kind == PackageKind::appimage ? "-appimage" : "");
  context.package_url = service.download_url + "/" + context.package_name;
  return context;
}

std::expected<SigningKey, UpdateError> load_signing_key(const fs::path& path) {
  const UpdateError missing{fmt::format(fmt::runtime(msg::kSigningKeyMissing), path_text(path)), {}};
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  // The size limit also bounds the buffer allocated below, whatever file the path names.
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 4096)
    return std::unexpected(missing);
  if (::geteuid() == 0 && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    UpdateError refused = missing;
    refused.reason = "key file is not owned by root or may be written by others";
    return std::unexpected(refused);
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  // An empty file passes this test with 0 bytes read, and is refused below because it decodes to
  // no key.
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return std::unexpected(missing);
  const std::string_view line = trim(text);
  SigningKey key{};
  std::size_t length = 0;
  // Exactly 32 decoded bytes are accepted: more do not fit the array and make the call fail, fewer
  // show in `length`. The null end pointer makes unread characters behind the key an error.
  if (sodium_base642bin(key.data(), key.size(), line.data(), line.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != key.size())
    return std::unexpected(missing);
  return key;
}

void install_default_signing_key(const fs::path& path) {
  const std::string_view key = VANDRELLE_UPDATE_SIGNING_KEY;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present and is left
  // alone.
  if (key.empty() || fs::exists(fs::symlink_status(path, ec))) return;
  fs::create_directories(path.parent_path(), ec);
  // O_EXCL keeps a file that another process creates after the check above; the open then fails
  // and that file stays.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return;
  const std::string line = std::string(key) + "\n";
  // A partly written key would count as present on the next start and never be replaced, so it is
  // removed.
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    fd.reset();
    fs::remove(path, ec);
  }
}

fs::path update_folder(const UpdateContext& context, std::string_view version) {
  return context.install_root / msg::kUpdateFolder / fs::path(std::string(version));
}

// A slash matters twice: "../x" leaves the update folder, and joining "/etc" to a path would
// discard the install root altogether.
bool usable_as_folder_name(std::string_view version) {
  return !version.empty() && version != "." && version != ".." &&
         version.find('/') == std::string_view::npos && version.find('\0') == std::string_view::npos;
}

std::expected<fs::path, UpdateError> ensure_update_root(const UpdateContext& context) {
  const fs::path root = context.install_root / msg::kUpdateFolder;
  // EEXIST also covers a file or a link of that name; the open below refuses both.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(UpdateError{fmt::format(fmt::runtime(msg::kCreateStagingFailed), path_text(root)),
                                       std::strerror(errno)});
  // An existing folder is narrowed too: a wider one left from an older version, or one a user made
  // to plant files in, must not stay writable by others.
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Ownership changes before the mode, since an earlier owner could otherwise widen the mode
  // again. Without root, a folder that belongs to another user fails at fchmod.
  if (!fd.valid() || (::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0) || ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(UpdateError{fmt::format(fmt::runtime(msg::kCreateStagingFailed), path_text(root)),
                                       std::strerror(errno)});
  return root;
}

std::string path_text(const fs::path& path) { return http::utf8_lossy(path.native()); }

}  // namespace vandrelle::com::update
