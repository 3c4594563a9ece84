// The language-model routes of the local API.
//
//   GET  /api/llm_config         get_llm_config_handler     token   state llm_config
//   POST /api/llm_config         update_llm_config_handler  token   state llm_config
//   POST /api/llm_chat           llm_chat_handler           token   state llm_config
//   POST /api/file_extract_text  file_extract_text_handler  token   forwarded by "x-proxy"
//
// Refusals are {"error": text} with the texts of messages.hpp. Provider tokens are never part of
// a reply: both settings routes give every "api_token" as "", and a posted profile with a blank
// token keeps its stored one only while it still points at the same provider kind and address.
//
// The chat relays one turn to the provider of the resolved profile: a whole JSON object
// {"content","provider","raw"} or, streamed, "application/x-ndjson" lines pulled from the provider
// at the reader's pace (stream_relay.hpp). Handlers are thread-safe; the settings state's lock is
// held only to copy or swap the record, never while a provider is called.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/http/router.hpp"
#include "core/platform/work_folder.hpp"

namespace vandrelle::com::llm {

// Body limits: a chat carries one picture of up to 15 MiB as a base64 data URL (20,971,520
// characters) besides its text; every other JSON body is small.
inline constexpr std::size_t kChatBodyLimitBytes = 22u << 20;
inline constexpr std::size_t kJsonBodyLimitBytes = 65536;

struct LlmRouteInputs {
  // The working folder that holds "config/llm_config.json"; empty: the current directory.
  std::filesystem::path root;
};

http::Handler get_llm_config_handler();
http::Handler update_llm_config_handler(LlmRouteInputs inputs);
http::Handler llm_chat_handler();

// What the file route refuses to read besides what the real user may not read: the daemon's own
// working files, whose contents (provider tokens, the token signing key, the TLS key, the log) no
// chat needs. Paths are compared after symbolic links are resolved, and the opened file again.
struct FileExtractInputs {
  // Nothing in it is read (platform/work_folder.hpp): 403.
  platform::WorkFolder work_folder;
  // Further folders whose files (at any depth) are answered 403; resolved once when the handler
  // is made.
  std::vector<std::filesystem::path> refused_folders;
};
// The refusals of a daemon running in `root` (its working folder; empty: the current directory):
// that folder, and ".update" in the real user's home, where older versions kept their updates.
FileExtractInputs daemon_file_extract_inputs(const std::filesystem::path& root = {});
http::Handler file_extract_text_handler(FileExtractInputs inputs);

}  // namespace vandrelle::com::llm
