#include "core/com/content/content_index.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "textrix/content_tokenizer/content_analyzer.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/search/index_reader.hpp"

namespace vandrelle::com::content {

namespace fs = std::filesystem;

namespace {

constexpr int kRemoveAttempts = 20;
constexpr std::chrono::milliseconds kRemovePause{100};

// The analyzer's name and the version of its tokens, as the marker file holds them.
std::string tokens_mark(int version) { return fmt::format("{} {}\n", kContentAnalyzer, version); }

// The version of the tokens an index in `dir` was written with: the marker's, 1 when there is none
// (indexes written before the marker existed), 0 when it holds anything else.
int tokens_version_of(const fs::path& dir) {
  std::ifstream in(dir / kTokensVersionFile, std::ios::binary);
  if (!in) return 1;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int v = 1; v <= textrix::content_tokenizer::kContentTokensVersion; ++v)
    if (text == tokens_mark(v)) return v;
  return 0;
}

// Records that the index in `dir` holds the tokens of this build. A marker that cannot be written
// costs a rebuild at the next start, nothing now.
void mark_tokens_version(const fs::path& dir) {
  const std::string path = (dir / kTokensVersionFile).string();
  const std::string text = tokens_mark(textrix::content_tokenizer::kContentTokensVersion);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  bool ok = fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd) ok = fd.reset() == 0 && ok;
  if (!ok) base::log(base::LogLevel::error, "content", fmt::format("Failed to write {}", path));
}

// Progress and notice lines go to standard output, failures the daemon survives to standard error.
void line_err(const std::string& text) { base::log(base::LogLevel::error, "content", text); }
void line_out(const std::string& text) { base::log(base::LogLevel::info, "content", text); }

// "./index" counts as absent when it cannot be examined or listed, or lists nothing.
bool looks_absent(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec) || ec) return true;
  fs::directory_iterator it(dir, ec);
  if (ec) return true;
  return it == fs::directory_iterator();
}

std::expected<void, ContentError> backup_dir(const fs::path& dir) {
  std::error_code ec;
  (void)fs::symlink_status(dir, ec);
  if (ec) return {};
  const fs::path target = backup_path_for(dir, std::time(nullptr));
  fs::rename(dir, target, ec);
  if (ec)
    return content_failure(ContentFailure::index_folder,
                           fmt::format("Failed to backup content index directory: {}", ec.message()));
  return {};
}

// Removes an outdated index, or moves it aside when it will not go.
std::expected<void, ContentError> discard_outdated(const fs::path& dir, const std::string& analyzer,
                                                   std::string_view expected, bool fast_keys) {
  line_out(fmt::format(
      "Content index is outdated (tokenizer {}, expected {}; fast key fields: {}), rebuilding the "
      "content index",
      analyzer, expected, fast_keys ? "true" : "false"));
  std::error_code last;
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return {};
    last = ec;
    std::this_thread::sleep_for(kRemovePause);
  }
  line_err(
      fmt::format("Failed to remove outdated content index: {}; moving it aside instead", last.message()));
  return backup_dir(dir);
}

std::expected<textrix::Index, ContentError> create_index(const fs::path& dir) {
  std::error_code ec;
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  // Owner-only: the index holds the text of every indexed document.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return content_failure(ContentFailure::index_folder, "create_dir_all failed");
  if (!fs::is_directory(dir, ec))
    return content_failure(ContentFailure::index_folder, "create_dir_all failed");
  auto created = textrix::Index::create_in_dir(dir, content_schema());
  if (!created)
    return content_failure(ContentFailure::engine,
                           fmt::format("create index failed: {}", created.error().display()));
  mark_tokens_version(dir);
  return std::move(*created);
}

// What decides whether an opened index is kept.
struct SchemaCheck {
  std::optional<std::string> analyzer;
  bool keys_present = false;
  bool keys_fast = false;
};

SchemaCheck check_schema(const textrix::Schema& schema) {
  SchemaCheck check;
  if (auto body = schema.find_exact("body")) {
    const textrix::FieldType& type = schema.get_field_entry(*body).type;
    if (type.kind() == textrix::FieldTypeKind::Str) {
      if (auto name = type.indexing_tokenizer()) check.analyzer = std::string(*name);
    }
  }
  check.keys_present = true;
  check.keys_fast = true;
  for (const char* key : {"drive_idx", "inode", "modified_time"}) {
    auto field = schema.find_exact(key);
    if (!field) {
      check.keys_present = false;
      check.keys_fast = false;
      continue;
    }
    if (!schema.get_field_entry(*field).type.is_fast()) check.keys_fast = false;
  }
  return check;
}

// Opens the index in `dir` when it is usable and current; none when a new one must be made (the
// old one has been moved aside or removed by then).
std::expected<std::optional<textrix::Index>, ContentError> open_existing(const fs::path& dir) {
  std::optional<std::expected<textrix::Index, textrix::TextrixError>> holder(
      textrix::Index::open_in_dir(dir));
  auto& opened = *holder;
  if (!opened) {
    line_err(fmt::format("Failed to open content index: {}", opened.error().display()));
    if (auto moved = backup_dir(dir); !moved) return std::unexpected(moved.error());
    return std::optional<textrix::Index>();
  }
  const SchemaCheck check = check_schema(opened->schema());
  if (!check.keys_present || !check.analyzer) {
    if (auto moved = backup_dir(dir); !moved) return std::unexpected(moved.error());
    return std::optional<textrix::Index>();
  }
  // The same analyzer with other tokens (an older build's) holds terms and positions that this
  // build's queries do not find: such an index is rebuilt as one written by another analyzer.
  std::string analyzer = *check.analyzer;
  std::string expected(kContentAnalyzer);
  if (analyzer == kContentAnalyzer && check.keys_fast) {
    const int version = tokens_version_of(dir);
    if (version == textrix::content_tokenizer::kContentTokensVersion)
      return std::optional<textrix::Index>(std::move(*opened));
    analyzer = fmt::format("{} version {}", analyzer, version);
    expected = fmt::format("{} version {}", expected, textrix::content_tokenizer::kContentTokensVersion);
  }
  // The engine's handle must let go of the folder before it can be removed.
  holder.reset();
  if (auto gone = discard_outdated(dir, analyzer, expected, check.keys_fast); !gone)
    return std::unexpected(gone.error());
  return std::optional<textrix::Index>();
}

std::optional<std::uint64_t> first_u64(const textrix::columnar::Column<std::uint64_t>& column,
                                       std::uint32_t doc) {
  return column.first(doc);
}

}  // namespace

textrix::Schema content_schema() {
  textrix::SchemaBuilder builder;
  textrix::TextFieldIndexing indexing;
  indexing.tokenizer = std::string(kContentAnalyzer);
  indexing.record = textrix::RecordOption::WithFreqsAndPositions;
  indexing.fieldnorms = true;
  textrix::TextOptions text;
  text.set_indexing_options(indexing);
  text.stored = true;
  builder.add_field(textrix::FieldEntry::new_text("body", text));
  const textrix::NumericOptions key{/*indexed=*/true, /*fieldnorms=*/true, /*fast=*/true, /*stored=*/true,
                                    /*coerce=*/false};
  builder.add_field(textrix::FieldEntry::new_u64("drive_idx", key));
  builder.add_field(textrix::FieldEntry::new_u64("inode", key));
  builder.add_field(textrix::FieldEntry::new_u64("modified_time", key));
  return std::move(builder).build();
}

fs::path backup_path_for(const fs::path& dir, std::time_t when) {
  std::string base = dir.filename().string();
  if (base.empty() || base == "." || base == "..") base = "index";
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  const fs::path first = dir.parent_path() / fmt::format("{}.bak.{}", base, stamp);
  // A second backup within the same second must not stop start-up on a name clash.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(first, ec))) return first;
  for (int n = 2;; ++n) {
    fs::path next = dir.parent_path() / fmt::format("{}.bak.{}-{}", base, stamp, n);
    if (!fs::exists(fs::symlink_status(next, ec))) return next;
  }
}

std::expected<ContentIndex, ContentError> open_content_index(const fs::path& dir) {
  auto analyzer = textrix::content_tokenizer::ContentAnalyzer::create();
  if (!analyzer)
    return content_failure(ContentFailure::engine,
                           fmt::format("create index failed: {}", analyzer.error().message));

  std::optional<textrix::Index> index;
  if (!looks_absent(dir)) {
    // A start after a crash: the temporary files of interrupted writes are never read again.
    if (const std::size_t left = textrix::MmapDirectory::remove_leftover_temp_files(dir); left != 0)
      base::log(base::LogLevel::notice, "content",
                fmt::format("Removed {} temporary file{} an interrupted write left in the content index",
                            left, left == 1 ? "" : "s"));
    auto kept = open_existing(dir);
    if (!kept) return std::unexpected(kept.error());
    index = std::move(*kept);
  }
  if (!index) {
    auto created = create_index(dir);
    if (!created) return std::unexpected(created.error());
    index = std::move(*created);
  }
  // The registry is shared by every copy of the handle, so registering on a copy reaches them all.
  textrix::TokenizerManager tokenizers = index->tokenizers();
  tokenizers.register_analyzer(std::string(kContentAnalyzer), std::move(*analyzer));

  const textrix::Schema& schema = index->schema();
  ContentIndex handle{*index, {}, {}, {}, {}};
  const std::pair<const char*, textrix::Field*> fields[] = {{"body", &handle.body},
                                                            {"drive_idx", &handle.drive_idx},
                                                            {"inode", &handle.inode},
                                                            {"modified_time", &handle.modified_time}};
  for (const auto& [name, out] : fields) {
    auto id = schema.find_exact(name);
    if (!id) return content_failure(ContentFailure::schema, fmt::format("missing {} field", name));
    *out = *id;
  }
  return handle;
}

std::vector<IndexedDoc> read_indexed_docs(const textrix::Searcher& searcher) {
  std::vector<IndexedDoc> docs;
  for (const auto& reader : searcher.segment_readers()) {
    const auto& fast = reader->fast_fields();
    auto drive = fast.u64("drive_idx");
    auto inode = fast.u64("inode");
    auto modified = fast.u64("modified_time");
    if (!drive || !inode || !modified) continue;
    for (std::uint32_t doc = 0; doc < reader->max_doc(); ++doc) {
      if (reader->is_deleted(doc)) continue;
      auto d = first_u64(*drive, doc);
      auto i = first_u64(*inode, doc);
      if (!d || !i) continue;
      docs.push_back({*d, *i, first_u64(*modified, doc).value_or(0)});
    }
  }
  return docs;
}

std::expected<void, ContentError> load_content_index_entries(ContentShared& shared, CoreRef core,
                                                             const ContentIndex& index,
                                                             const WriterInbox::RunSender& writer) {
  std::unique_lock indexed(shared.indexed_mu);
  shared.indexed_files.clear();
  textrix::IndexReaderOptions options;
  options.reload_mode = textrix::ReloadMode::Manual;
  auto reader = textrix::IndexReader::open(index.index, options);
  if (!reader)
    return content_failure(ContentFailure::engine,
                           fmt::format("Failed to get index reader: {}", reader.error().display()));
  const std::vector<IndexedDoc> docs = read_indexed_docs(reader->searcher());
  std::vector<ContentDocOp> removals;
  {
    std::shared_lock lock(*core.lock);
    const ntfs_cache::CoreData& data = *core.data;
    for (const IndexedDoc& doc : docs) {
      if (doc.drive > 255) continue;
      const auto drive = static_cast<std::uint8_t>(doc.drive);
      bool current = false;
      if (drive < data.drive_count()) {
        if (auto slot = data.inode_indexes[drive].slot_of(doc.inode)) {
          const auto& slots = data.slots[drive];
          current = *slot < slots.size() && slots[*slot].is_live() && slots[*slot].modified == doc.modified;
        }
      }
      if (current) {
        shared.indexed_files[{drive, doc.inode}] = doc.modified;
      } else {
        removals.push_back({std::string(), doc.inode, doc.modified, kOpDelete, drive});
      }
    }
  }
  // A closed channel loses only these deletions; the first run sends them again.
  if (!removals.empty()) writer.send(Documents{std::move(removals), 0});
  return {};
}

}  // namespace vandrelle::com::content
