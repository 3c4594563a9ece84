#include "core/daemon/default_files.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "core/daemon/embedded_files.hpp"
#include "core/daemon/program_version.hpp"
#include "core/platform/real_user.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/rules.hpp"
#include "core/settings_records/share_config.hpp"
#include "core/settings_records/share_password.hpp"

namespace vandrelle::daemon {

namespace fs = std::filesystem;

namespace {

// "Missing" is anything that cannot be examined, following symbolic links.
bool missing(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0;
}

// Settings and keys are the owner's alone; the certificate and the resource texts are public
// (any local program may check the certificate or show the licence), but writable by the owner only.
constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kOwnerOnlyFolder = 0700;
constexpr mode_t kPublicFolder = 0755;
constexpr mode_t kPublic = 0644;

void narrow_folder(const fs::path& path, mode_t allowed);

std::expected<void, StepError> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  base::AtomicWriteOptions options;
  options.new_file_mode = mode;
  options.force_mode = mode;
  if (auto written = base::write_file_atomic(path, bytes, options); !written)
    return step_failure(StepFailure::file_system, written.error().message());
  return {};
}

// The certificate's folder: others may reach the certificate, only the owner may change the folder
// (whatever the creation mask); the key in it is the owner's alone.
std::expected<void, StepError> create_certs_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec)
    return step_failure(StepFailure::file_system,
                        fmt::format("could not create {}: {}", path.string(), ec.message()));
  narrow_folder(path, kPublicFolder);
  return {};
}

// Folders and files the desktop user works with belong to them even when the daemon runs as root
// (the desktop program, running as the user, reads and rewrites them).
std::expected<void, StepError> create_user_folder(const fs::path& path, mode_t allowed) {
  if (auto made = platform::create_dir_all_for_real_user(path); !made)
    return step_failure(StepFailure::file_system,
                        fmt::format("could not create {}: {}", path.string(), made.error().message));
  // Whatever the creation mask: settings owner-only, pages and texts readable by all.
  narrow_folder(path, allowed);
  return {};
}

std::expected<void, StepError> hand_to_user(const fs::path& path) {
  if (auto done = platform::chown_to_real_user(path); !done)
    return step_failure(StepFailure::file_system, fmt::format("could not hand {} to the user: {}",
                                                              path.string(), done.error().message));
  return {};
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::expected<std::pair<std::string, std::string>, StepError> make_self_signed_pair() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return step_failure(StepFailure::file_system, "could not generate a TLS key");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (::getrandom(serial, sizeof serial, 0) != sizeof serial)
    return step_failure(StepFailure::file_system, "could not read random bytes");
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1")) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return step_failure(StepFailure::file_system, "could not sign the TLS certificate");
  BioPtr cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes the PKCS #8 form.
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return step_failure(StepFailure::file_system, "could not encode the TLS pair");
  }
  return std::pair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

std::string read_text(const fs::path& path, bool& exists, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in) || !missing(path);
  ok = static_cast<bool>(in);
  std::stringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Takes away what `allowed` does not hold from a regular file (links are left alone: their target
// may be anybody's).
void narrow_file(const fs::path& path, mode_t allowed) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~allowed) != 0) (void)::chmod(path.c_str(), mode & allowed);
}

// The same for a folder itself (a link is left alone).
void narrow_folder(const fs::path& path, mode_t allowed) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~allowed) != 0) (void)::chmod(path.c_str(), mode & allowed);
}

void narrow_folder_files(const fs::path& folder, mode_t allowed) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    narrow_file(it->path(), allowed);
}

}  // namespace

void tidy_work_folders() {
  for (const std::string_view folder :
       {settings::work_paths::kConfigFolder, settings::work_paths::kCertsFolder,
        settings::work_paths::kResourcesFolder}) {
    base::remove_atomic_temp_files(folder);
  }
  // The settings and the key are the owner's, and so is the folder of the settings, however it was
  // made (an installer, an older version, the person by hand); nobody else changes the certificate's.
  narrow_folder(settings::work_paths::kConfigFolder, kOwnerOnlyFolder);
  narrow_folder(settings::work_paths::kCertsFolder, kPublicFolder);
  narrow_folder(settings::work_paths::kResourcesFolder, kPublicFolder);
  narrow_folder_files(settings::work_paths::kConfigFolder, kOwnerOnly);
  narrow_file(settings::work_paths::kKeyPath, kOwnerOnly);
  narrow_file(settings::work_paths::kCertPath, kPublic);
  narrow_folder_files(settings::work_paths::kResourcesFolder, kPublic);
}

std::string initial_account_password(bool& generated) {
  if (const char* env = std::getenv("VANDRELLE_INITIAL_PASSWORD"); env && *env) {
    generated = false;
    return env;
  }
  generated = true;
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char random[20];
  std::size_t filled = 0;
  while (filled < sizeof random) {
    const ssize_t n = ::getrandom(random + filled, sizeof random - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  std::string password;
  for (const unsigned char byte : random) password.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
  return password;
}

std::expected<void, StepError> ensure_tls_pair(const fs::path& cert, const fs::path& key) {
  if (!missing(cert) && !missing(key)) return {};
  // The two files must belong together, so a lone survivor of an old pair is replaced as well.
  if (auto made = create_certs_folder(cert.parent_path()); !made) return made;
  auto pair = make_self_signed_pair();
  if (!pair) return std::unexpected(pair.error());
  if (auto written = write_new_file(key, pair->second, kOwnerOnly); !written) return written;
  return write_new_file(cert, pair->first, kPublic);
}

std::expected<void, StepError> unpack_static_assets(const fs::path& folder) {
  for (const EmbeddedFile& file : embedded_static_assets()) {
    const fs::path target = folder / file.path;
    if (auto made = create_user_folder(target.parent_path(), kPublicFolder); !made) return made;
    if (auto written = write_new_file(target, file.bytes, kPublic); !written) return written;
    if (auto handed = hand_to_user(target); !handed) return handed;
  }
  const fs::path version = folder / settings::work_paths::kBundleVersionName;
  if (auto written = write_new_file(version, kProgramVersion, kPublic); !written) return written;
  if (auto handed = hand_to_user(version); !handed) return handed;
  // Whatever root made below it (a folder left from an interrupted start) goes to the user too.
  if (::geteuid() == 0) {
    if (const auto user = platform::real_user_for_path(folder)) {
      if (auto handed = platform::chown_root_owned_tree(folder, user->uid, user->gid); !handed)
        return step_failure(StepFailure::file_system, fmt::format("could not hand {} to the user: {}",
                                                                  folder.string(), handed.error().message));
    }
  }
  return {};
}

std::expected<void, StepError> install_static_assets(const fs::path& static_dir) {
  std::error_code ec;
  if (!missing(static_dir) && !fs::is_directory(static_dir, ec)) {
    return step_failure(StepFailure::file_system, "path 'static' exists but is not a directory");
  }
  if (missing(static_dir)) {
    if (auto made = create_user_folder(static_dir, kPublicFolder); !made) return made;
    return unpack_static_assets(static_dir);
  }
  bool exists = false, ok = false;
  const std::string recorded = read_text(static_dir / settings::work_paths::kBundleVersionName, exists, ok);
  if (exists && !ok)
    return step_failure(
        StepFailure::file_system,
        fmt::format("could not read {}", (static_dir / settings::work_paths::kBundleVersionName).string()));
  if (ok && trim(recorded) == kProgramVersion) return {};

  const auto millis = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  fs::path backup = static_dir;
  backup += ".__bak__" + std::to_string(millis);
  for (int n = 1; !missing(backup); ++n) {
    backup = static_dir;
    backup += ".__bak__" + std::to_string(millis) + "_" + std::to_string(n);
  }
  base::log(base::LogLevel::notice, "daemon",
            fmt::format("updating static assets from version {} to {}", ok ? trim(recorded) : "unknown",
                        kProgramVersion));
  fs::rename(static_dir, backup, ec);
  if (ec)
    return step_failure(StepFailure::file_system,
                        fmt::format("could not move {} aside: {}", static_dir.string(), ec.message()));
  auto built = create_user_folder(static_dir, kPublicFolder);
  if (built) built = unpack_static_assets(static_dir);
  if (!built) {
    fs::remove_all(static_dir, ec);
    fs::rename(backup, static_dir, ec);
    if (ec)
      return step_failure(StepFailure::file_system,
                          fmt::format("static assets update failed: {}; rollback failed: {}",
                                      built.error().message, ec.message()));
    return built;
  }
  fs::remove_all(backup, ec);
  if (ec)
    base::log(base::LogLevel::warning, "daemon",
              fmt::format("failed to remove static backup {}: {}", backup.string(), ec.message()));
  return {};
}

std::expected<void, StepError> ensure_desktop_default_files() {
  if (auto made = create_user_folder(settings::work_paths::kConfigFolder, kOwnerOnlyFolder); !made)
    return made;
  if (auto made = create_user_folder(settings::work_paths::kResourcesFolder, kPublicFolder); !made)
    return made;
  if (missing(settings::work_paths::kConfigPath)) {
    // No password is made up here: nobody would be told it. The account has none until the person
    // at the desktop sets one on the first-start page; a password given to the installation is
    // stored as its hash.
    std::string stored;
    if (const char* given = std::getenv("VANDRELLE_INITIAL_PASSWORD"); given && *given) {
      auto hashed = settings_records::hash_share_password(given);
      if (!hashed) return step_failure(StepFailure::settings, hashed.error().to_string());
      stored = std::move(*hashed);
    }
    auto installed = settings::install_first_start_config(settings::work_paths::kConfigPath, stored);
    if (!installed) return step_failure(StepFailure::settings, installed.error().to_string());
    if (auto handed = hand_to_user(settings::work_paths::kConfigPath); !handed) return handed;
  }
  return {};
}

std::expected<void, StepError> install_default_files() {
  if (auto made = create_user_folder(settings::work_paths::kConfigFolder, kOwnerOnlyFolder); !made)
    return made;
  if (auto made = create_user_folder(settings::work_paths::kResourcesFolder, kPublicFolder); !made)
    return made;
  tidy_work_folders();
  if (auto tls = ensure_tls_pair(settings::work_paths::kCertPath, settings::work_paths::kKeyPath); !tls)
    return tls;
  if (auto assets = install_static_assets(settings::work_paths::kStaticFolder); !assets) return assets;
  for (const char* name : {"agreement.txt", "license.txt"}) {
    const fs::path target = fs::path(settings::work_paths::kResourcesFolder) / name;
    if (!missing(target)) continue;
    const auto file = embedded_resource_file(name);
    if (!file)
      return step_failure(StepFailure::file_system, fmt::format("embedded resource missing: {}", name));
    if (auto written = write_new_file(target, file->bytes, kPublic); !written) return written;
  }
  if (missing(settings::work_paths::kConfigPath)) {
    bool generated = false;
    const std::string password = initial_account_password(generated);
    // Only the hash is stored; a generated password is shown once, on the terminal (standard
    // output, which never reaches the native log), and cannot be read back from any file.
    auto hashed = settings_records::hash_share_password(password);
    if (!hashed) return step_failure(StepFailure::settings, hashed.error().to_string());
    auto installed = settings::install_first_start_config(settings::work_paths::kConfigPath, *hashed);
    if (!installed) return step_failure(StepFailure::settings, installed.error().to_string());
    if (auto handed = hand_to_user(settings::work_paths::kConfigPath); !handed) return handed;
    if (*installed && generated) {
      std::printf(
          "First start: the account \"root\" was created with the password %s\n"
          "It is shown only this once; %s keeps only its hash. Change it on the settings page.\n",
          password.c_str(), fs::absolute(settings::work_paths::kConfigPath).c_str());
      std::fflush(stdout);
    }
  }
  if (missing(settings::work_paths::kShareConfigPath)) {
    const std::string text = settings_records::write_share_config(settings_records::default_share_config());
    if (auto written = write_new_file(settings::work_paths::kShareConfigPath, text, kOwnerOnly); !written)
      return written;
    if (auto handed = hand_to_user(settings::work_paths::kShareConfigPath); !handed) return handed;
  }
  if (missing(settings::work_paths::kRulesPath)) {
    const std::string text =
        settings_records::write_rules_ext_handler_pretty(settings_records::default_rules_ext_handler());
    if (auto written = write_new_file(settings::work_paths::kRulesPath, text, kOwnerOnly); !written)
      return written;
    if (auto handed = hand_to_user(settings::work_paths::kRulesPath); !handed) return handed;
  }
  return {};
}

}  // namespace vandrelle::daemon
