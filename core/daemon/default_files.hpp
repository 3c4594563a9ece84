// The files the daemon needs in its launch folder: settings folders, the installation's TLS pair,
// the web interface matching the program's version, the resource texts and the first-start
// settings. Existing files are never overwritten, except "static", which is replaced as a whole
// when its recorded version differs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/daemon/step_error.hpp"

namespace vandrelle::daemon {

// Runs every step in the working folder; the first error ends it.
std::expected<void, StepError> install_default_files();

// Removes the leftovers of interrupted settings writes (the atomic writer's temporary files, and
// only those) from "config", "certs" and "resources", and narrows the files there that are wider
// than they should be: settings and the private key to owner-only, the certificate and the
// resource texts to 0644. Run at start, after the instance lock and before anything writes.
void tidy_work_folders();

// The desktop program's share: "config" and "resources", and the first-start settings when
// missing (owner-only, belonging to the real user).
std::expected<void, StepError> ensure_desktop_default_files();

// Writes the embedded web interface below `folder` and its ".bundle_version".
std::expected<void, StepError> unpack_static_assets(const std::filesystem::path& folder);

// Creates "static" or replaces it when ".bundle_version" differs from the program's version,
// keeping a backup until the new folder is complete and restoring it on failure.
std::expected<void, StepError> install_static_assets(const std::filesystem::path& static_dir);

// Generates a self-signed certificate ("localhost", 127.0.0.1, ::1) and its private key (PKCS #8
// PEM, owner-only) when either file is missing.
std::expected<void, StepError> ensure_tls_pair(const std::filesystem::path& cert,
                                               const std::filesystem::path& key);

// The first-start account password: VANDRELLE_INITIAL_PASSWORD when set and not empty, else 20
// random characters. `generated` tells which. The settings file stores only its hash.
std::string initial_account_password(bool& generated);

}  // namespace vandrelle::daemon
