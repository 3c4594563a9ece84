// Content indexing against a real daemon: a generated folder of text, DOCX and PDF files is indexed
// at start-up by the saved rules, files changed on disk reach the index through the live updates,
// and the documents in "./index" (read by the test with the engine itself) are compared with what
// the rules select on disk.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_fixture.hpp"
#include "base/testing/wait.hpp"
#include "core/com/content/content_index.hpp"
#include "core/com/content_search/peer_reply.hpp"
#include "core/extract/tests/fixtures.hpp"
#include "core/ntfs_cache/file_info.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"
#include "textrix/src/search/index_reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;

// (inode, modified ticks) of an indexed or selected file.
using DocSet = std::set<std::pair<std::uint64_t, std::uint64_t>>;

const char* const kRule =
    R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",)"
    R"("sort_asc":true,"start":0,"end":0,"kind":0})";

std::string rules_json(const std::string& rules) {
  return R"({"rules":[)" + rules +
         R"(],"ext_handler_map":[{"ext":"txt","handler":"text_handler"},{"ext":"docx","handler":"docx_handler"},)"
         R"({"ext":"pdf","handler":"pdf_handler"}]})";
}

// What the rules select on disk: every .txt, .docx and .pdf file below `root`.
DocSet selected_on_disk(const fs::path& root) {
  DocSet out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const std::string ext = it->path().extension().string();
    if (ext != ".txt" && ext != ".docx" && ext != ".pdf") continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.insert({st.st_ino, vandrelle::ntfs_cache::ticks_from_unix(
                               st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec))});
  }
  return out;
}

// The documents of the index as committed now; none while it cannot be read (a commit in flight).
std::optional<DocSet> indexed_docs(const fs::path& dir) {
  auto index = textrix::Index::open_in_dir(dir);
  if (!index) return std::nullopt;
  textrix::IndexReaderOptions options;
  options.reload_mode = textrix::ReloadMode::Manual;
  auto reader = textrix::IndexReader::open(*index, options);
  if (!reader) return std::nullopt;
  DocSet out;
  for (const auto& doc : vandrelle::com::content::read_indexed_docs(reader->searcher())) {
    if (doc.drive != 0) return std::nullopt;
    if (!out.insert({doc.inode, doc.modified}).second) return std::nullopt;  // two documents of one file
  }
  return out;
}

// Every stored body text of the index, concatenated.
std::string indexed_bodies(const fs::path& dir) {
  auto index = textrix::Index::open_in_dir(dir);
  if (!index) return {};
  textrix::IndexReaderOptions options;
  options.reload_mode = textrix::ReloadMode::Manual;
  auto reader = textrix::IndexReader::open(*index, options);
  if (!reader) return {};
  const textrix::Searcher searcher = reader->searcher();
  const auto body = index->schema().find_exact("body");
  std::string out;
  for (std::uint32_t s = 0; s < searcher.segment_readers().size(); ++s) {
    for (std::uint32_t d : searcher.segment_readers()[s]->doc_ids_alive()) {
      auto doc = searcher.doc(textrix::DocAddress{s, d});
      if (!doc) continue;
      if (auto text = doc->get_first(*body)) out += std::string(text->as_str()) + "\n";
    }
  }
  return out;
}

class ContentProcessTest : public LoggedInDaemonTest {
 protected:
  void SetUp() override {
    make_folder("content");
    docs_ = dir_ / "drive" / "docs";
    fs::create_directories(docs_);
    for (int i = 0; i < 6; ++i)
      std::ofstream(docs_ / ("note" + std::to_string(i) + ".txt")) << "common word" << i << " text\n";
    vandrelle::extract::testing::write_zip(
        docs_ / "letter.docx",
        {{"[Content_Types].xml", "<Types/>"},
         {"word/document.xml",
          R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
          R"(<w:body><w:p><w:r><w:t>zebradoc words</w:t></w:r></w:p></w:body></w:document>)"}});
    vandrelle::extract::testing::write_pdf(docs_ / "paper.pdf", {"BT /F1 12 Tf 72 700 Td (pdfword) Tj ET"});
    std::ofstream(docs_ / "blob.bin") << "not selected";
    std::ofstream(dir_ / "config" / "rules.json") << rules_json(kRule);

    write_config([](vandrelle::settings::Config& config) { config.max_batch = 4; });
  }
  std::string status() { return post("/api/content_status").body; }
  // Waits (bounded) until the run is over and `searchable_files` is `count`.
  ::testing::AssertionResult wait_searchable(long count,
                                             std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually(
        "the indexing run to end with " + std::to_string(count) + " searchable files",
        [&] {
          const std::string body = status();
          return body.find(R"("indexing":false)") != std::string::npos &&
                 json_number(body, "searchable_files") == count;
        },
        limit);
  }
  // Waits (bounded) until the index holds exactly what the rules select on disk.
  ::testing::AssertionResult wait_index_matches_disk(std::chrono::seconds limit, DocSet* last = nullptr) {
    return eventually(
        "the index to hold exactly the files the rules select on disk",
        [&] {
          auto docs = indexed_docs(dir_ / "index");
          if (docs && *docs == selected_on_disk(dir_ / "drive")) return true;
          if (docs && last) *last = *docs;
          return false;
        },
        limit, std::chrono::milliseconds(200));
  }

  fs::path docs_;
};

TEST_F(ContentProcessTest, IndexesFollowsChangesAndSkipsOnRestart) {
  start("first");
  ASSERT_TRUE(wait_searchable(8)) << status() << read_text(daemon_.output);
  EXPECT_NE(status().find(R"("message":"Content rules update completed successfully.")"), std::string::npos);
  const std::string log = read_text(daemon_.output);
  EXPECT_NE(log.find("#Target number of searchable files: 8"), std::string::npos) << log;
  EXPECT_NE(log.find("Content scanning progress: 8/8 (100.0%)"), std::string::npos) << log;

  // The index and its files are the owner's only: they hold the text of every document.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "index" / "meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_TRUE(wait_index_matches_disk(std::chrono::seconds(30)));
  // Each handler's text is in the index: plain text, the DOCX body and the PDF page.
  const std::string bodies = indexed_bodies(dir_ / "index");
  for (const char* word : {"common word3 text", "zebradoc words", "pdfword"})
    EXPECT_NE(bodies.find(word), std::string::npos) << word << " in " << bodies;

  // A new file is searchable within a couple of seconds; removing it takes it out again.
  std::ofstream(docs_ / "new.txt") << "zebra";
  EXPECT_TRUE(wait_searchable(9, std::chrono::seconds(10))) << status();
  fs::remove(docs_ / "new.txt");
  EXPECT_TRUE(wait_searchable(8, std::chrono::seconds(10))) << status();
  // A rename in place to an extension without a handler takes the document out.
  fs::rename(docs_ / "note0.txt", docs_ / "note0.bin");
  EXPECT_TRUE(wait_searchable(7, std::chrono::seconds(10))) << status();
  // An edit replaces the document with the new version.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(docs_ / "note1.txt") << "edited text";
  EXPECT_TRUE(wait_index_matches_disk(std::chrono::seconds(10)));

  // After a restart nothing is extracted again: every target is counted skipped at once.
  stop();
  start("second");
  ASSERT_TRUE(wait_searchable(7)) << status();
  const std::string again = read_text(daemon_.output);
  EXPECT_NE(again.find("Content scanning progress: 7/7 (100.0%)"), std::string::npos) << again;
  EXPECT_EQ(again.find("Content scanning progress: 4/7"), std::string::npos) << again;

  // The routes' refusals and answers.
  const auto bad = post("/api/write_rules", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find(R"({"error":"Invalid content rules: )"), std::string::npos) << bad.body;
  EXPECT_EQ(post("/api/write_rules", rules_json(kRule), "text/plain").status, 400);
  EXPECT_EQ(post("/api/content_index_stop").body, R"({"status":"idle"})");
  const auto rules = fetch(url("/api/get_rules"), "GET", "", {"Authorization: " + token_});
  EXPECT_EQ(rules.status, 200);
  EXPECT_NE(rules.body.find(R"("ext_handler_profiles":[{"name":"Default")"), std::string::npos) << rules.body;
  EXPECT_EQ(fetch(url("/api/content_status"), "POST").status, 401);

  // Rules that select nothing empty the index; the original rules bring it back.
  const auto none = post("/api/write_rules", rules_json(""));
  EXPECT_EQ(none.body, R"({"message":"Successfully.","status":"success"})");
  EXPECT_TRUE(wait_searchable(0)) << status();
  EXPECT_NE(status().find("No files need to be processed."), std::string::npos);
  EXPECT_EQ(post("/api/write_rules", rules_json(kRule)).status, 200);
  EXPECT_TRUE(wait_searchable(7)) << status();
  EXPECT_TRUE(wait_index_matches_disk(std::chrono::seconds(30)));
}

// After a burst of creates, edits, renames and deletes, the index holds exactly what the rules
// select on disk.
// What a peer answers another instance's content search: the daemon's internal route gives a
// reply message that the reader of the asking side turns back into the peer's row, and that the
// schema tool reads with the schema beside the reader.
TEST_F(ContentProcessTest, PeerRouteAnswersRowsTheReplyReaderTakes) {
  start("peer");
  ASSERT_TRUE(wait_searchable(8)) << status() << read_text(daemon_.output);
  const std::string request =
      R"({"mode":"regular","search_content":"zebradoc","sort_by":"score","sort_asc":false,"snippet":true,)"
      R"("start":0,"end":9})";
  const auto reply =
      fetch(url("/api/content_search_data_internal"), "POST", request,
            {"Authorization: " + token_, "Content-Type: application/json", "server_name: laptop"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto rows = vandrelle::com::content_search::read_peer_content_reply(
      std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.server_name, "laptop");
  EXPECT_EQ(row.name, "letter.docx");
  EXPECT_EQ(row.full_path, (docs_ / "letter.docx").string());
  ASSERT_TRUE(row.snippet);
  EXPECT_NE(row.snippet->find("zebradoc"), std::string::npos) << *row.snippet;
  EXPECT_TRUE(row.score);

  const fs::path bytes = dir_ / "reply.bin";
  std::ofstream(bytes, std::ios::binary) << reply.body;
  const std::string decoded = dir_ / "decoded.txt";
  ASSERT_EQ(
      std::system(("capnp decode --short -I/usr/include " + std::string(VANDRELLE_CONTENT_HIT_LIST_SCHEMA) +
                   " ContentHitList < " + bytes.string() + " > " + decoded)
                      .c_str()),
      0);
  const std::string text = read_text(decoded);
  EXPECT_NE(text.find("serverName = \"laptop\", name = \"letter.docx\""), std::string::npos) << text;

  // Without a login token the route is refused before it runs.
  EXPECT_EQ(
      fetch(url("/api/content_search_data_internal"), "POST", request, {"Content-Type: application/json"})
          .status,
      401);
}

TEST_F(ContentProcessTest, BurstOfChangesEndsInLineWithTheDisk) {
  start("burst");
  ASSERT_TRUE(wait_searchable(8)) << status();
  const unsigned seed = 20261218;
  std::mt19937 rng(seed);
  const char* exts[] = {".txt", ".txt", ".txt", ".bin"};
  std::vector<fs::path> live;
  for (int i = 0; i < 2000; ++i) {
    const unsigned pick = rng() % 10;
    if (live.empty() || pick < 4) {
      fs::path p = docs_ / ("burst" + std::to_string(i) + exts[rng() % 4]);
      std::ofstream(p) << "burst " << i;
      live.push_back(p);
    } else {
      const std::size_t at = rng() % live.size();
      if (pick < 6) {
        std::ofstream(live[at], std::ios::app) << " edit " << i;
      } else if (pick < 8) {
        fs::path to = docs_ / ("moved" + std::to_string(i) + exts[rng() % 4]);
        fs::rename(live[at], to);
        live[at] = to;
      } else {
        fs::remove(live[at]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  }
  DocSet last;
  EXPECT_TRUE(wait_index_matches_disk(std::chrono::seconds(90), &last))
      << "seed " << seed << ": index holds " << last.size() << ", disk "
      << selected_on_disk(dir_ / "drive").size();
}

// An index planted with another analyzer is rebuilt with the known line; a corrupt meta file is
// moved aside.
TEST_F(ContentProcessTest, OutdatedAndCorruptIndexesAreReplaced) {
  {
    textrix::SchemaBuilder builder;
    textrix::TextOptions text;
    text.set_indexing_options(textrix::TextFieldIndexing{});
    text.stored = true;
    builder.add_field(textrix::FieldEntry::new_text("body", text));
    const textrix::NumericOptions key{true, true, true, true, false};
    for (const char* name : {"drive_idx", "inode", "modified_time"})
      builder.add_field(textrix::FieldEntry::new_u64(name, key));
    ASSERT_TRUE(textrix::Index::create_in_dir(dir_ / "index", std::move(builder).build()).has_value());
  }
  start("outdated");
  ASSERT_TRUE(wait_searchable(8)) << status();
  EXPECT_NE(
      read_text(daemon_.output)
          .find("Content index is outdated (tokenizer default, expected vdzh2_lowercase; fast key fields: "
                "true), rebuilding the content index"),
      std::string::npos)
      << read_text(daemon_.output);
  stop();

  std::ofstream(dir_ / "index" / "meta.json", std::ios::trunc) << "{not json";
  start("corrupt");
  ASSERT_TRUE(wait_searchable(8)) << status();
  EXPECT_NE(read_text(daemon_.output).find("Failed to open content index: "), std::string::npos);
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(dir_))
    if (entry.path().filename().string().starts_with("index.bak.")) ++backups;
  EXPECT_EQ(backups, 1);
}

}  // namespace
