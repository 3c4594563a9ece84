// The content index: "./index" under the daemon's working folder, one document per file of the
// name index, keyed by (drive_idx, inode) and stamped with the indexed version's modification
// value, the extracted text in `body` (analyzer "vdzh2_lowercase").
//
// open_content_index runs once at start-up before any other content task: it opens the folder,
// creates it when absent or unreadable, moves an unusable index aside ("index.bak.<time>") and
// rebuilds an outdated one (another analyzer, tokens of another version of the analyzer, or key
// fields that are not fast), printing the lines users know. The folder is created 0700 and the engine writes
// its files 0600: the index holds the text of every indexed document.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/com/content/content_error.hpp"
#include "core/com/content/content_state.hpp"
#include "core/com/content/rule_select.hpp"
#include "textrix/src/index/index.hpp"
#include "textrix/src/search/searcher.hpp"

namespace vandrelle::com::content {

inline constexpr std::string_view kContentIndexDir = "./index";
inline constexpr std::string_view kContentAnalyzer = "vdzh2_lowercase";
// Beside the engine's files in the index folder: "vdzh2_lowercase 2" and a line feed, the
// analyzer and the version of its tokens the index holds. An index without it holds version 1.
inline constexpr std::string_view kTokensVersionFile = "tokenizer_version";

struct ContentIndex {
  textrix::Index index;
  textrix::Field body;
  textrix::Field drive_idx;
  textrix::Field inode;
  textrix::Field modified_time;
};

// The schema of a new content index: body, drive_idx, inode, modified_time (ids 0 to 3).
textrix::Schema content_schema();

// Opens or creates the index in `dir` and registers the analyzer. The error's message stops
// start-up ("create index failed: ...", "Failed to backup content index directory: ...").
std::expected<ContentIndex, ContentError> open_content_index(const std::filesystem::path& dir);

// The backup name of `dir` for the local time `when` ("index.bak.20250102030405"), with "-2",
// "-3", ... added when a folder of that name exists already.
std::filesystem::path backup_path_for(const std::filesystem::path& dir, std::time_t when);

// Fills `shared.indexed_files` with the documents whose file is still current in the name index
// and sends one Documents message deleting the others. The error stops start-up.
std::expected<void, ContentError> load_content_index_entries(ContentShared& shared, CoreRef core,
                                                             const ContentIndex& index,
                                                             const WriterInbox::RunSender& writer);

// (drive, inode, modified) of every live document of a searcher, in segment order. A segment
// without the three fast key columns gives nothing; a missing modification value reads as 0.
struct IndexedDoc {
  std::uint64_t drive = 0;
  std::uint64_t inode = 0;
  std::uint64_t modified = 0;
};
std::vector<IndexedDoc> read_indexed_docs(const textrix::Searcher& searcher);

}  // namespace vandrelle::com::content
