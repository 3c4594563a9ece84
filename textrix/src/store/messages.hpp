// The texts of the document store that callers and users see, in one place. Placeholders ("{}")
// are filled with fmt.
#pragma once

#include <string_view>

namespace textrix::store_messages {

// Compressor names.
inline constexpr std::string_view kCompressorNone = "none";
inline constexpr std::string_view kCompressorLz4 = "lz4";
inline constexpr std::string_view kZstdUnsupported =
    "unsupported variant `zstd`, please enable textrix's `zstd-compression` feature";
// The given text, then the accepted names each in back-quotes joined by " or ".
inline constexpr std::string_view kUnknownCompressor = "unknown variant `{}`, expected {}";

// Writer and its compressor thread.
inline constexpr std::string_view kCompressorThreadName = "docstore-compressor-thread";
inline constexpr std::string_view kThreadAlreadyJoined = "Thread already joined.";
inline constexpr std::string_view kThreadPanicked = "Compressing thread panicked.";
inline constexpr std::string_view kUnidentifiedError = "Unidentified error.";

// Reader.
inline constexpr std::string_view kFileTooSmall =
    "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).";
inline constexpr std::string_view kInvalidVersion = "Invalid doc store version {}";
inline constexpr std::string_view kUnknownCompressorId = "unknown compressor id {}";
inline constexpr std::string_view kNotCompletelyDecompressed =
    "doc store block not completely decompressed, data corruption";
inline constexpr std::string_view kWrongBlock = "Attempted to read doc from wrong block";
inline constexpr std::string_view kFailedToFillBuffer = "failed to fill whole buffer";
inline constexpr std::string_view kLookupFailed = "Failed to lookup Doc #{}.";
inline constexpr std::string_view kIteratorNoCheckpoint =
    "the current checkpoint in the doc store iterator is none, this should never happen";
inline constexpr std::string_view kIteratorBlockError = "error when reading block in doc store";

// Merge and re-sort.
inline constexpr std::string_view kLogTarget = "textrix::store::plugin";
inline constexpr std::string_view kMissingDocOnMerge =
    "unexpected missing document in docstore on merge, doc address {}";
inline constexpr std::string_view kPhaseMerge = "write-storable-fields";
inline constexpr std::string_view kPhaseNonTrivial = "non-trivial-doc-id-mapping";
inline constexpr std::string_view kPhaseTrivial = "trivial-doc-id-mapping";
inline constexpr std::string_view kPhaseResort = "resort-docstore";

// The skip index builder's contract on checkpoints it is given.
inline constexpr std::string_view kCheckpointNotFollowing =
    "assertion failed: checkpoint.follows(prev_checkpoint)";

}  // namespace textrix::store_messages
