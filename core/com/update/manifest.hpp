// The update manifest: "vandrelle_version.json" names the latest version and the SHA-256 digest of
// each package, and "vandrelle_version.json.sig" beside it holds its detached Ed25519 signature
// (base64, one line). Nothing in a manifest is read before its signature verifies with the pinned
// key, and a package counts only when its bytes match the signed digest.
//
//   {"version": "2.38.0", "sha256": {"Vandrelle-desktop-linux-x86_64.zip": "<64 hex digits>"}}
//
// The array form ["2.38.0"] reads too (it names no digest, so it can announce but not deliver).
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "core/com/update/update_context.hpp"
#include "core/com/update/update_error.hpp"

namespace vandrelle::com::update {

struct Manifest {
  std::string version;                        // trimmed, non-empty, usable as a folder name, parses
  std::map<std::string, std::string> sha256;  // package name -> lower-case hex digest
  std::string text;                           // the signed bytes, as received
  std::string signature;                      // the signature line, as received
};

// Checks `signature` (base64 of 64 bytes, white space around it ignored) over `text` with `key`,
// then reads the manifest. Errors: "vandrelle_version.json signature does not verify", "invalid
// vandrelle_version.json format", "vandrelle_version.json does not contain a version".
std::expected<Manifest, UpdateError> read_signed_manifest(std::string text, std::string signature,
                                                          const SigningKey& key);

// GET the manifest and its signature (each with "?ts=", "Cache-Control" and "Pragma" "no-cache"),
// then read_signed_manifest. Transport errors: "request failed: {address}", "manifest request
// returned error: {address}", "signature request returned error: {address}".
std::expected<Manifest, UpdateError> fetch_update_manifest(const UpdateService& service,
                                                           const SigningKey& key);

// The manifest's digest for `package_name`, or "vandrelle_version.json names no SHA-256 digest for {}".
std::expected<std::string, UpdateError> package_digest(const Manifest& manifest,
                                                       std::string_view package_name);

}  // namespace vandrelle::com::update
