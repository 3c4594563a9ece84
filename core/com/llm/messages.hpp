// Every fixed text of the language-model routes, byte for byte: error replies, stream events and
// the file extraction route's messages. Tests compare replies against these constants.
#pragma once

#include <string_view>

namespace vandrelle::com::llm::msg {

// Shared by every route that reads a JSON body.
inline constexpr std::string_view kInvalidJsonPayload = "Invalid JSON payload";

// POST /api/llm_config.
inline constexpr std::string_view kFailedToSaveLlmConfig = "Failed to save llm config: ";

// POST /api/llm_chat, before the provider is called.
inline constexpr std::string_view kMessagesRequired = "messages is required";
inline constexpr std::string_view kNoProvider = "No provider available. Please configure LLM profile first.";
inline constexpr std::string_view kUnsupportedProvider = "Unsupported provider: ";
inline constexpr std::string_view kModelRequired = "Model is required";
inline constexpr std::string_view kApiTokenRequired = "API token is required for this provider";
inline constexpr std::string_view kFailedToBuildClient = "Failed to build llm http client";

// POST /api/llm_chat, the provider's side.
inline constexpr std::string_view kUpstreamRequestFailed = "LLM upstream request failed: ";
inline constexpr std::string_view kUpstreamError = "LLM upstream error ";
inline constexpr std::string_view kUpstreamErrorBodyUnreadable = "Failed to read upstream error body";
inline constexpr std::string_view kInvalidUpstreamJson = "Invalid upstream JSON response: ";
inline constexpr std::string_view kUpstreamStreamError = "Upstream stream error: ";

// Content types.
inline constexpr std::string_view kNdjsonContentType = "application/x-ndjson; charset=utf-8";

// POST /api/file_extract_text.
inline constexpr std::string_view kPathRequired = "path is required";
inline constexpr std::string_view kFileDoesNotExist = "file does not exist";
inline constexpr std::string_view kFailedToReadMetadata = "failed to read metadata: ";
inline constexpr std::string_view kPathIsDirectory = "path points to a directory";
inline constexpr std::string_view kFailedToReadImage = "failed to read image file: ";
inline constexpr std::string_view kPathIsWorkingFile = "path is one of the backend's own working files";
inline constexpr std::string_view kVideoMessage =
    "Video direct understanding is not supported in phase 1. Only metadata is available.";
inline constexpr std::string_view kImageTooLarge = "Image file is too large (>15MB)";
inline constexpr std::string_view kUnsupportedFile =
    "Unsupported file type for text extraction or empty file content.";

}  // namespace vandrelle::com::llm::msg
