/*
 * Produces signed release folders, ZIP archives and a local HTTPS process for the update tests.
 * Keys from make_key_pair go into publish, which hashes the package, names that digest in a
 * manifest and signs exactly those manifest bytes. StandIn serves such a folder from a child
 * process that lives as long as the object, and service() turns the child's port into the
 * addresses the update code takes. make_key_pair comes first, since publish needs its keys and it
 * is the step that initialises libsodium.
 */
#include "core/com/update/tests/update_fixture.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "core/platform/command.hpp"

namespace vandrelle::com::update::testing {

namespace fs = std::filesystem;

std::string KeyPair::public_base64() const {
  // The macro counts the closing NUL: 32 key bytes become 44 base64 characters, so the array holds
  // 45.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, public_key.data(), public_key.size(), sodium_base64_VARIANT_ORIGINAL);
  return text;
}

KeyPair make_key_pair() {
  // sodium_init answers 1 when the library is already initialised, so making several key pairs in
  // one process is fine; -1 is the failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  KeyPair keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  return keys;
}

std::string sign(const KeyPair& keys, std::string_view text) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       keys.secret_key.data());
  char out[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, signature, sizeof signature, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each of the 32 digest bytes plus the closing NUL: 65 characters.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close gives up the archive's own reference to the buffer. This extra one keeps the
  // finished bytes readable afterwards and is dropped by zip_source_free below.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
  for (const auto& entry : entries) {
    zip_int64_t index;
    if (entry.name.ends_with('/')) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the data with the caller: libzip reads it only during zip_close, so
      // `entries` must stay unchanged until then.
      zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      // With ZIP_FL_OVERWRITE a repeated file name replaces the earlier entry. A repeated folder
      // name is added without that flag and ends in the exception below.
      index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (index < 0) throw std::runtime_error("zip add " + entry.name + ": " + zip_strerror(archive));
    // A symbolic link, for instance, is a Unix value of 0120777 << 16 = 0xA1FF0000, with the
    // link's target as the entry's data.
    if (entry.attributes)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, entry.attributes->first,
                                       entry.attributes->second);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

// The four signature bytes and 18 zeros make the 22-byte end record: no entries, no directory, no
// comment.
std::string empty_zip() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ServiceFolder::publish(const KeyPair& keys, const std::string& version, const std::string& package_name,
                            const std::string& package) const {
  // Version and package name go into the JSON unescaped, so they must not contain quotes or
  // backslashes. The signature covers the manifest's final newline too.
  const std::string manifest = "{\"version\": \"" + version + "\", \"sha256\": {\"" + package_name +
                               "\": \"" + sha256_hex(package) + "\"}}\n";
  write_bytes(root / "vandrelle_version.json", manifest);
  write_bytes(root / "vandrelle_version.json.sig", sign(keys, manifest) + "\n");
  write_bytes(root / "download" / package_name, package);
}

StandIn::StandIn(const fs::path& root, bool trusted) {
  const std::string pki = VANDRELLE_UPDATE_TEST_PKI;
  const std::string name = trusted ? "server" : "untrusted";
  platform::Command command("/usr/bin/python3", {VANDRELLE_UPDATE_STAND_IN, root.string(),
                                                 pki + "/" + name + ".crt", pki + "/" + name + ".key"});
  command.out = platform::Stdio::pipe;
  auto child = platform::start_command(command);
  if (!child) throw std::runtime_error("stand-in: " + child.error().message);
  pid_ = child->pid;
  std::string line;
  char c = 0;
  while (::read(child->stdout_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(child->stdout_fd);
  // The child's first output line is its port, so the constructor waits until that line has
  // arrived; without a number std::stoi throws.
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

// Waiting after the signal reaps the child, so no zombie process remains.
StandIn::~StandIn() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

UpdateService StandIn::service() const {
  const std::string origin = "https://127.0.0.1:" + std::to_string(port_);
  UpdateService service{origin + "/vandrelle_version.json", origin + "/download",
                        std::string(VANDRELLE_UPDATE_TEST_PKI) + "/ca.crt"};
  service.manifest_timeout = std::chrono::seconds(20);
  return service;
}

UpdateService unreachable_service() {
  // Bound and closed again: nothing listens there a moment later.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  const std::string origin = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  return {origin + "/vandrelle_version.json", origin + "/download",
          std::string(VANDRELLE_UPDATE_TEST_PKI) + "/ca.crt"};
}

}  // namespace vandrelle::com::update::testing
