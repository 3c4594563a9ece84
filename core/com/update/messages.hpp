// Every text the update feature answers or writes, byte for byte. "{}" marks a placeholder.
#pragma once

#include <array>
#include <string_view>

namespace vandrelle::com::update::msg {

// Files and folders.
inline constexpr std::string_view kManifestName = "vandrelle_version.json";
inline constexpr std::string_view kSignatureSuffix = ".sig";
// The same name stands in kUserDataNames below, which refuses a package that ships its own
// top-level ".update"; a rename has to change both.
inline constexpr std::string_view kUpdateFolder = ".update";
inline constexpr std::string_view kPackageFile = "package.zip";
inline constexpr std::string_view kStagingFolder = "staging";
inline constexpr std::string_view kBackupFolder = "backup";
inline constexpr std::string_view kScriptFile = "apply_update.sh";
inline constexpr std::string_view kApplyLockFile = "apply.lock";
// Written by the script after a successful installation; the restarted daemon removes the backup
// and this mark once it serves.
inline constexpr std::string_view kInstalledMark = "installed";

// Manifest (status route: shown in "error"; other routes: in the placeholder of their outer text).
inline constexpr std::string_view kRequestFailed = "request failed: {}";
// The placeholder takes the address of the manifest request, while kSignatureHttpError takes that
// of the signature request, so the two failures can be told apart.
inline constexpr std::string_view kManifestHttpError = "manifest request returned error: {}";
inline constexpr std::string_view kManifestInvalid = "invalid vandrelle_version.json format";
inline constexpr std::string_view kManifestNoVersion = "vandrelle_version.json does not contain a version";
inline constexpr std::string_view kSignatureHttpError = "signature request returned error: {}";
inline constexpr std::string_view kSignatureInvalid = "vandrelle_version.json signature does not verify";
// context_test.cpp spells this sentence out in full, with the key's path in the placeholder, so a
// new wording has to be made there as well.
inline constexpr std::string_view kSigningKeyMissing =
    "update signing key is missing or unusable: {} (no update is checked, downloaded or applied without it)";
inline constexpr std::string_view kNoDigest = "vandrelle_version.json names no SHA-256 digest for {}";

// Download and staging.
inline constexpr std::string_view kAlreadyUpToDate = "Vandrelle is already up to date";
// An outer text whose placeholder takes a whole inner message, as in "Failed to fetch update
// manifest: invalid vandrelle_version.json format".
inline constexpr std::string_view kFetchManifestFailed = "Failed to fetch update manifest: {}";
inline constexpr std::string_view kDownloadFailed = "Failed to download update package: {}";
inline constexpr std::string_view kFetchPackageFailed = "Failed to fetch update package: {}";
inline constexpr std::string_view kBackupStillKept =
    "The previous update's backup is still kept in {}; restart the program to finish that update first";
inline constexpr std::string_view kCleanFailed = "failed to clean update dir: {}";
inline constexpr std::string_view kCreateStagingFailed = "failed to create staging dir: {}";
// The placeholder takes the address with its time stamp; the fetch failure's own reason travels
// beside the message.
inline constexpr std::string_view kDownloadHttpError = "download request returned error: {}";
// Chosen when a status from 200 to 399 had arrived before the transfer broke. The cause goes into
// the error's reason.
inline constexpr std::string_view kReadPackageFailed = "failed to read update package";
// Covers each step that puts the download on disk: open, write, fsync and close. The system's
// error text goes into the reason.
inline constexpr std::string_view kWritePackageFailed = "failed to write package: {}";
inline constexpr std::string_view kDigestMismatch =
    "update package does not match the SHA-256 digest of vandrelle_version.json";
// The placeholder takes the limit, not the size received: the default of 2ull << 30 reads as
// 2147483648 bytes.
inline constexpr std::string_view kPackageTooLarge = "update package is larger than {} bytes";
// Stands for a failed read in sha256_file as well as for a failed open; the reason tells them
// apart.
inline constexpr std::string_view kOpenPackageFailed = "failed to open update package: {}";
// When zip_open itself fails, the reason holds libzip's error code.
inline constexpr std::string_view kOpenZipFailed = "failed to open zip archive";
// The index counts from 0. Used both when an entry's name cannot be read and when its data cannot
// be opened.
inline constexpr std::string_view kReadEntryFailed = "failed to read zip entry at index {}";
// The refused name is not part of the text; it goes into the reason unchanged.
inline constexpr std::string_view kInvalidEntryPath = "zip entry contains invalid path";
// The name passes through http::utf8_lossy first, since an archive may hold names that are not
// valid UTF-8.
inline constexpr std::string_view kEntryNotPlain = "zip entry is neither a file nor a folder: {}";
// Takes only the trimmed top-level name: an entry " config/a.json" is reported as "config".
inline constexpr std::string_view kEntryReserved = "update package may not replace user data: {}";
// The placeholder takes the limit; a package with exactly that many entries still passes.
inline constexpr std::string_view kTooManyEntries = "update package has more than {} entries";
// The limit applies to the sum over all entries, not to one file; the default 8ull << 30 reads as
// 8589934592.
inline constexpr std::string_view kUnpackedTooLarge = "update package unpacks to more than {} bytes";
inline constexpr std::string_view kCreateDirFailed = "failed to create dir: {}";
inline constexpr std::string_view kCreateFileFailed = "failed to create file: {}";
// Shared by three failures of one entry: reading it from the archive, writing it out and closing
// the finished file.
inline constexpr std::string_view kExtractFailed = "failed to extract: {}";
// Used when the staging folder cannot be opened; an error while its entries are being read carries
// the bare system text instead.
inline constexpr std::string_view kReadStagingFailed = "failed to read staging dir: {}";
inline constexpr std::string_view kNoTopLevelEntries =
    "update package does not contain any top-level entries";

// Apply.
inline constexpr std::string_view kNotDownloaded =
    "Update package is not downloaded yet, please download it first";
inline constexpr std::string_view kInspectStagingFailed = "Failed to inspect update staging directory: {}";
inline constexpr std::string_view kStagingEmpty = "Update staging directory is empty";
inline constexpr std::string_view kBuildScriptFailed = "Failed to build update script: {}";
inline constexpr std::string_view kWriteScriptFailed = "Failed to write update script: {}";
inline constexpr std::string_view kStartScriptFailed = "Failed to start update script: {}";
inline constexpr std::string_view kRestartTargetMissing = "restart target does not exist: {}";
inline constexpr std::string_view kScriptWriteFailed = "failed to write script: {}";
inline constexpr std::string_view kScriptChmodFailed = "failed to chmod script: {}";
inline constexpr std::string_view kSpawnFailed = "failed to spawn shell: {}";
inline constexpr std::string_view kOlderThanRunning = "Update {} is older than the running version {}";
inline constexpr std::string_view kApplyInProgress = "An update is already being applied";
inline constexpr std::string_view kDownloadInProgress = "An update is already being downloaded or applied";
inline constexpr std::string_view kStagedPackageChanged =
    "Failed to verify the downloaded update package: {}";

// Reply words.
inline constexpr std::string_view kDownloaded = "downloaded";
// context_test.cpp expects this word and the next one from flavor_text.
inline constexpr std::string_view kFlavorDesktop = "desktop";
inline constexpr std::string_view kFlavorServer = "server";
inline constexpr std::string_view kKindStandard = "standard";
inline constexpr std::string_view kKindAppImage = "appimage";

// The program files an installation may hold; every one present is replaced or removed by an update.
inline constexpr std::array<std::string_view, 4> kProgramNames = {"Vandrelle", "Vandrelle.exe",
                                                                  "Vandrelle.app", "Vandrelle.AppImage"};
// Top-level names of the install root that hold the user's data, not the program: a package that
// names one is refused, or the settings and the index would move into the backup and be removed.
inline constexpr std::array<std::string_view, 5> kUserDataNames = {"config", "index", "certs", "backups",
                                                                   ".update"};

}  // namespace vandrelle::com::update::msg
