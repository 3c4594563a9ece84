// Test support for the update feature: a signing key pair, signed manifests, ZIP packages made on
// the spot, and the stand-in update service (python3's HTTPS server over a folder) on 127.0.0.1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/com/update/update_context.hpp"

namespace vandrelle::com::update::testing {

struct KeyPair {
  SigningKey public_key{};
  std::array<unsigned char, 64> secret_key{};
  std::string public_base64() const;
};
KeyPair make_key_pair();
// Base64 of the detached signature of `text`.
std::string sign(const KeyPair& keys, std::string_view text);
std::string sha256_hex(std::string_view bytes);

struct ZipEntry {
  std::string name;
  std::string data;
  // External attributes as (system, value): ZIP_OPSYS_UNIX with mode << 16, ZIP_OPSYS_DOS, ...
  std::optional<std::pair<std::uint8_t, std::uint32_t>> attributes;
};
std::string make_zip(const std::vector<ZipEntry>& entries);
// An archive with no entries (only the end record).
std::string empty_zip();

void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);

// The update service's folder: "vandrelle_version.json", its ".sig" and "download/{package}".
struct ServiceFolder {
  std::filesystem::path root;
  // Publishes `version` with `package` under `package_name`, signed by `keys`.
  void publish(const KeyPair& keys, const std::string& version, const std::string& package_name,
               const std::string& package) const;
};

// python3's HTTPS server over `root`, with the build's test certificate (or the untrusted one).
class StandIn {
 public:
  StandIn(const std::filesystem::path& root, bool trusted = true);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  std::uint16_t port() const { return port_; }
  UpdateService service() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A service on a port where nothing listens.
UpdateService unreachable_service();

}  // namespace vandrelle::com::update::testing
