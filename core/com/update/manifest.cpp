/*
 * Fetches the update manifest and its detached signature, and reads the manifest only after the
 * signature has been verified over its exact bytes. The resulting Manifest carries the version and
 * the package digests, which package_digest looks up by name.
 */
#include "core/com/update/manifest.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "core/com/update/fetch.hpp"
#include "core/com/update/messages.hpp"
#include "core/com/update/version.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::update {

namespace {

// Manifests and signatures are a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// The manifest as parsed, before its values are checked. Without "sha256" the map stays empty, and
// package_digest then fails for every package.
struct ManifestJson {
  std::string version;
  std::map<std::string, std::string> sha256;
};

json::Status read_json(json::Reader& r, ManifestJson& out) {
  return json::read_record(r, "UpdateManifestJson",
                           {json::required("version", out.version), json::defaulted("sha256", out.sha256)});
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Lower case only: a digest written with "AB" instead of "ab" is refused.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

UpdateError invalid(std::string reason) { return {std::string(msg::kManifestInvalid), std::move(reason)}; }

// One small GET of the manifest's family into memory.
std::expected<std::string, UpdateError> get_small(const UpdateService& service, const std::string& url,
                                                  std::string_view status_message) {
  // The stamped address is also the one named in the error messages.
  const std::string address = detail::with_timestamp(url);
  detail::FetchOptions options;
  options.ca_file = service.ca_file;
  options.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
  options.connect_timeout = service.connect_timeout;
  options.total_timeout = service.manifest_timeout;
  options.max_bytes = kMaxManifestBytes;
  std::string body;
  // This sink accepts every piece, so a failure here is never Kind::sink; the size is held down by
  // max_bytes, 1,048,576 bytes.
  auto fetched = detail::https_get(address, options, [&body](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!fetched) {
    if (fetched.error().kind == detail::FetchFailure::Kind::http_status)
      return std::unexpected(
          UpdateError{fmt::format(fmt::runtime(status_message), address), fetched.error().reason});
    if (fetched.error().kind == detail::FetchFailure::Kind::too_large)
      return std::unexpected(invalid("larger than " + std::to_string(kMaxManifestBytes) + " bytes"));
    return std::unexpected(
        UpdateError{fmt::format(fmt::runtime(msg::kRequestFailed), address), fetched.error().reason});
  }
  return body;
}

}  // namespace

std::expected<Manifest, UpdateError> read_signed_manifest(std::string text, std::string signature,
                                                          const SigningKey& key) {
  // White space around the signature, such as a final line feed, is dropped. The manifest text
  // must stay untouched, because one changed byte would break the verification.
  const std::string line = trim(signature);
  unsigned char raw[crypto_sign_BYTES];
  std::size_t length = 0;
  // The order matters: verification reads all of `raw`, so the decoded length must be confirmed
  // first. A signature is 64 bytes, which is 88 Base64 characters with padding. sodium_init
  // answers 1 when already initialised, so only a negative value is a failure.
  if (sodium_init() < 0 ||
      sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != sizeof raw ||
      crypto_sign_verify_detached(raw, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  key.data()) != 0)
    return std::unexpected(UpdateError{std::string(msg::kSignatureInvalid), {}});
  // Only signed bytes are read from here on.
  auto parsed = json::parse<ManifestJson>(text);
  if (!parsed) return std::unexpected(invalid(parsed.error().message()));
  Manifest manifest;
  // Trimmed before the checks, so they judge the same string that is stored.
  manifest.version = trim(parsed->version);
  if (manifest.version.empty()) return std::unexpected(UpdateError{std::string(msg::kManifestNoVersion), {}});
  // The version becomes a folder name and is compared with the running one: it must be both.
  if (!usable_as_folder_name(manifest.version))
    return std::unexpected(invalid("version is not a folder name"));
  // Parsed only to prove that it can be; the manifest keeps the text form.
  if (auto read = parse_version(manifest.version); !read)
    return std::unexpected(invalid(std::move(read.error().message)));
  // One malformed digest refuses the whole manifest, even if it belongs to a package this
  // installation does not use.
  for (auto& [name, digest] : parsed->sha256) {
    if (!is_hex_digest(digest))
      return std::unexpected(invalid("digest of " + name + " is not 64 hex digits"));
    manifest.sha256.emplace(name, digest);
  }
  // Moved only after parsing is done. Text and trimmed signature are kept as a pair that still
  // verifies together.
  manifest.text = std::move(text);
  manifest.signature = line;
  return manifest;
}

std::expected<Manifest, UpdateError> fetch_update_manifest(const UpdateService& service,
                                                           const SigningKey& key) {
  // The two requests are separate, so a manifest replaced between them arrives with a signature
  // that does not match, and the result is kSignatureInvalid.
  auto text = get_small(service, service.manifest_url, msg::kManifestHttpError);
  if (!text) return std::unexpected(text.error());
  auto signature =
      get_small(service, service.manifest_url + std::string(msg::kSignatureSuffix), msg::kSignatureHttpError);
  if (!signature) return std::unexpected(signature.error());
  return read_signed_manifest(std::move(*text), std::move(*signature), key);
}

std::expected<std::string, UpdateError> package_digest(const Manifest& manifest,
                                                       std::string_view package_name) {
  // The name must match exactly. A package without a digest is an error, so the caller never gets
  // an empty digest to compare with.
  const auto found = manifest.sha256.find(std::string(package_name));
  if (found == manifest.sha256.end())
    return std::unexpected(UpdateError{fmt::format(fmt::runtime(msg::kNoDigest), package_name), {}});
  return found->second;
}

}  // namespace vandrelle::com::update
