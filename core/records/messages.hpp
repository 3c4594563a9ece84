// Every fixed text of the API records, byte for byte. The reader's generic messages ("missing
// field", "invalid type", ...) come from core/util/json/messages.hpp; these are the texts and type
// names that only the records themselves use.
#pragma once

#include <string_view>

namespace vandrelle::records::msg {

// --- Record names as the readers write them after "struct " in type and length messages.
inline constexpr std::string_view kSearchReqJson = "SearchReqJson";
inline constexpr std::string_view kWildcardParam = "WildcardParam";
inline constexpr std::string_view kDriveScopeJson = "DriveScopeJson";
inline constexpr std::string_view kInlineIconRequest = "InlineIconRequest";
inline constexpr std::string_view kContentSearchReqJson = "ContentSearchReqJson";
inline constexpr std::string_view kRecordGroupMeta = "GroupMeta";
inline constexpr std::string_view kRecordEntryPersistent = "EntryPersistent";
inline constexpr std::string_view kSpaceMapRequest = "SpaceMapRequest";
inline constexpr std::string_view kSpaceMapParent = "SpaceMapParent";
inline constexpr std::string_view kReset = "Reset";
inline constexpr std::string_view kEntryRecord = "EntryRecord";
inline constexpr std::string_view kChunkInfo = "ChunkInfo";
inline constexpr std::string_view kChunkPatch = "ChunkPatch";
inline constexpr std::string_view kChunkPullRequest = "ChunkPullRequest";
inline constexpr std::string_view kToken = "Token";
inline constexpr std::string_view kPreTokenizedString = "PreTokenizedString";
inline constexpr std::string_view kChatMessage = "ChatMessage";
inline constexpr std::string_view kOpenRequest = "OpenRequest";
inline constexpr std::string_view kBookmarkItem = "BookmarkItem";
inline constexpr std::string_view kBookmarkSource = "BookmarkSource";
inline constexpr std::string_view kFingerprintEntry = "FingerprintEntry";
// The two kinds of an icon result; the record reader prefixes "struct ", which gives
// "struct variant IconResult::Success with 4 elements".
inline constexpr std::string_view kIconSuccessVariant = "variant IconResult::Success";
inline constexpr std::string_view kIconErrorVariant = "variant IconResult::Error";
inline constexpr std::string_view kExpectIconResult = "internally tagged enum IconResult";
// Desktop records whose readers live elsewhere name themselves with these in type errors.
inline constexpr std::string_view kExpectCheckpoint = "struct Checkpoint";
inline constexpr std::string_view kExpectScreenRect = "struct ScreenRect";

// --- Failures of the records' own rules.
inline constexpr std::string_view kNoSpaceMapQueryVariant =
    "data did not match any variant of untagged enum SpaceMapQuery";
inline constexpr std::string_view kModifiedNotU64String = "modified must be a valid u64 string";
inline constexpr std::string_view kModifiedNegative = "modified must be non-negative";
inline constexpr std::string_view kModifiedNotFiniteInteger = "modified must be a finite integer";
inline constexpr std::string_view kModifiedOutOfRange = "modified is out of range for u64";
inline constexpr std::string_view kExpectModified = "a u64 encoded as an integer or decimal string";
inline constexpr std::string_view kPathInvalidUtf8 = "path contains invalid UTF-8 characters";
// Chunk bytes that are not canonical padded standard Base64 (the sender always writes that form).
inline constexpr std::string_view kExpectCanonicalBase64 = "canonical padded base64";

// --- Texts the records write.
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kRemoteRequestContentType = "application/json";
inline constexpr std::string_view kJsonWriteErrorLog = "JsonContent write error";
inline constexpr std::string_view kAutostartManager = "xdg_autostart_script";
inline constexpr std::string_view kBootScriptMissing = "Linux boot script is missing";
inline constexpr std::string_view kUserAutostartMissing = "Linux user autostart entry is missing";
inline constexpr std::string_view kUpdateApplying = "applying";

}  // namespace vandrelle::records::msg
