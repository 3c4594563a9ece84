#include <algorithm>
#include <fstream>
#include <random>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/download/download_routes.hpp"
#include "core/com/download/file_responder.hpp"
#include "core/http/text_codec.hpp"
#include "core/settings/config.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::download {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Exchange {
  http::HttpRequest request;
  http::HttpReply reply;
  std::string body;  // the file body read out, or the written body
};

std::unique_ptr<Exchange> download(const http::Handler& handler, const std::string& path,
                                   std::vector<std::pair<std::string, std::string>> headers = {},
                                   http::Method method = http::Method::get) {
  auto ex = std::make_unique<Exchange>();
  ex->request.method = method;
  for (auto& [name, value] : headers) ex->request.headers.add(name, value);
  http::RequestContext context{ex->request, ex->reply, {}, {}};
  // The route table hands over the segments already decoded once; the page encoded the whole
  // path as one component, so one decoding leaves the path itself.
  context.params.push("path", path);
  handler(context);
  if (auto file = ex->reply.take_file_body()) {
    std::string bytes(file->size_bytes, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(file->fd.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    ex->body = bytes;
  } else {
    ex->body = ex->reply.body();
  }
  return ex;
}

std::string header(const Exchange& ex, std::string_view name) {
  return std::string(ex.reply.headers.get(name).value_or("<none>"));
}

TEST(DownloadTest, RangesAndWholeFiles) {
  TempDir dir;
  std::string big(100'000, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  write_file(dir / "big.bin", big);
  const std::string small(100, 'x');
  write_file(dir / "small.txt", small);
  const http::Handler handler = download_handler({});
  struct Case {
    std::string file, range;
    int status;
    std::string content_range;
    std::size_t first, length;
  };
  const std::vector<Case> cases = {
      {"big.bin", "", 200, "<none>", 0, 100'000},
      {"big.bin", "bytes=0-8191", 206, "bytes 0-8191/100000", 0, 8192},
      {"big.bin", "bytes=99990-", 206, "bytes 99990-99999/100000", 99'990, 10},
      {"big.bin", "bytes=-5", 206, "bytes 99995-99999/100000", 99'995, 5},
      {"big.bin", "bytes=100000-", 416, "bytes */100000", 0, 0},
      {"big.bin", "bytes=500-400", 200, "<none>", 0, 100'000},  // unreadable: ignored
      {"big.bin", "items=0-1", 200, "<none>", 0, 100'000},
      {"small.txt", "bytes=0-8191", 206, "bytes 0-99/100", 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.range);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    const auto ex = download(handler, (dir / c.file).string(), headers);
    EXPECT_EQ(ex->reply.status, c.status);
    EXPECT_EQ(header(*ex, "content-range"), c.content_range);
    const std::string& source = c.file == "big.bin" ? big : small;
    if (c.status != 416) {
      EXPECT_EQ(ex->body, source.substr(c.first, c.length));
    }
  }
  const auto bad = download(handler, (dir / "big.bin").string(), {{"Range", "bytes=0-1\x01"}});
  EXPECT_EQ(bad->reply.status, 400);
}

TEST(DownloadTest, RefusalsAndDisposition) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  write_file(dir / "notes.txt", "plain words\n");
  write_file(dir / "pack.zip", "PK\x03\x04");
  fs::create_symlink(dir / "notes.txt", dir / "link");
  write_file(dir / "100%.txt", "percent");
  const http::Handler handler = download_handler({});

  const auto folder = download(handler, (dir / "sub").string());
  EXPECT_EQ(folder->reply.status, 400);
  EXPECT_EQ(folder->body, "Path is not a file");
  EXPECT_EQ(header(*folder, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(download(handler, (dir / "missing").string())->reply.status, 404);

  const auto text = download(handler, (dir / "notes.txt").string());
  EXPECT_EQ(header(*text, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(*text, "content-disposition"), "inline");
  const auto zip = download(handler, (dir / "pack.zip").string());
  EXPECT_EQ(header(*zip, "content-type"), "application/zip");
  EXPECT_EQ(header(*zip, "content-disposition"), "attachment; filename=\"pack.zip\"");
  // A link is served as the file it names, under its own name.
  const auto link = download(handler, (dir / "link").string());
  EXPECT_EQ(link->body, "plain words\n");
  // The page encodes the path once more: "%25" arrives and decodes to "%".
  EXPECT_EQ(download(handler, (dir / "100%25.txt").string())->body, "percent");
  // Escapes that do not decode to UTF-8 are kept as received.
  EXPECT_EQ(download(handler, (dir / "%FF.txt").string())->reply.status, 404);

  // Files inside the daemon's working folder are never served, also through a link.
  fs::create_directories(dir / "work" / "config");
  write_file(dir / "work" / "config" / "config.json", "{}");
  write_file(dir / "work" / "vandrelle", "the program");
  fs::create_symlink(dir / "work" / "config" / "config.json", dir / "alias.json");
  const http::Handler guarded = download_handler({platform::WorkFolder(dir / "work")});
  EXPECT_EQ(download(guarded, (dir / "work" / "config" / "config.json").string())->reply.status, 403);
  EXPECT_EQ(download(guarded, (dir / "work" / "vandrelle").string())->reply.status, 403);
  EXPECT_EQ(download(guarded, (dir / "alias.json").string())->reply.status, 403);
  EXPECT_EQ(download(guarded, (dir / "notes.txt").string())->reply.status, 200);
}

TEST(DownloadTest, ConditionalRequests) {
  TempDir dir;
  write_file(dir / "a.txt", "alpha");
  const http::Handler handler = download_handler({});
  const std::string path = (dir / "a.txt").string();
  const auto first = download(handler, path);
  const std::string etag = header(*first, "etag");
  const std::string modified = header(*first, "last-modified");
  ASSERT_NE(etag, "<none>");
  EXPECT_EQ(download(handler, path, {{"If-None-Match", etag}})->reply.status, 304);
  EXPECT_EQ(download(handler, path, {{"If-None-Match", "\"other\""}})->reply.status, 200);
  EXPECT_EQ(download(handler, path, {{"If-Modified-Since", modified}})->reply.status, 304);
  EXPECT_EQ(download(handler, path, {{"If-Match", "\"other\""}})->reply.status, 412);
  EXPECT_EQ(download(handler, path, {{"If-Match", etag}})->reply.status, 200);
  EXPECT_EQ(download(handler, path, {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}})->reply.status,
            412);
  // A range with an outdated If-Range gets the whole file.
  const auto stale = download(handler, path, {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale->reply.status, 200);
  EXPECT_EQ(download(handler, path, {{"Range", "bytes=0-0"}, {"If-Range", etag}})->body, "a");
}

std::string encode(std::u16string_view text, const char* charset) {
  const icu::UnicodeString unicode(text.data(), static_cast<int32_t>(text.size()));
  std::string out(unicode.length() * 4 + 8, '\0');
  const int32_t n =
      unicode.extract(0, unicode.length(), out.data(), static_cast<uint32_t>(out.size()), charset);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(DownloadTest, ContentTypesAndCharsets) {
  const std::u16string chinese =
      u"这是一个用于检测字符编码的中文文本。我们在这里写了很多常用的汉字，以便检测器能够正确地识别出编码。"
      u"今天天气很好，我们一起去公园散步，看看花草树木，听听鸟儿唱歌。";
  const std::u16string french =
      u"Le café de la rue était fermé; nous sommes allés à la crêperie près de l'église. Très agréable, "
      u"même en hiver. Voilà déjà une idée précise.";
  struct Case {
    std::string name;
    std::string bytes;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"a.txt", "hello", "text/plain; charset=utf-8"},
      {"a.txt", "caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"a.txt", encode(french, "ISO-8859-1"), "text/plain; charset=windows-1252"},
      {"a.txt", encode(chinese, "GBK"), "text/plain; charset=GBK"},
      {"a.TXT", "hello", "text/plain; charset=utf-8"},
      {"a.json", "{}", "application/json; charset=utf-8"},
      {"a.png", "\x89PNG\r\n\x1A\n", "image/png"},
      {"a.unknownext", "hello", "application/octet-stream"},
      {"README", "hello", "text/plain; charset=utf-8"},
      {"README", std::string("a\0b", 3), "application/octet-stream"},
      {"blob", "%PDF-1.7", "application/octet-stream"},
      {".bashrc", "export A=1", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    EXPECT_EQ(content_type_for(c.name, c.bytes), c.type);
  }
  // A multi-byte sequence cut by the 1024-byte sample is still UTF-8.
  std::string cut(1023, 'a');
  cut += "\xC3";
  EXPECT_EQ(detect_charset(cut), "utf-8");
}

std::string preview_raw(const http::Handler& handler, std::string body, int* status) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  auto settings = std::make_shared<settings::Config>();
  settings->server_name = "box";
  context.states.put(http::kSettingsState, std::shared_ptr<const settings::Config>(settings));
  handler(context);
  *status = reply.status;
  return reply.body();
}

std::string json_text(std::string_view text) {
  json::Writer w;
  w.value(text);
  return std::move(w).take();
}

TEST(FolderPreviewTest, LimitsOrderAndTypes) {
  TempDir dir;
  for (const char* d : {"zeta", "Beta", "alpha"}) fs::create_directories(dir / "big" / d);
  for (int i = 0; i < 100; ++i) write_file(dir / "big" / ("f" + std::to_string(1000 + i)), "");
  const http::Handler handler = folder_preview_handler({});
  int status = 0;
  const std::string big =
      preview_raw(handler, "{\"path\":" + json_text((dir / "big").string()) + "}", &status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(big.find("\"total_children\":103,\"truncated\":true"), std::string::npos) << big;
  EXPECT_NE(big.find("\"children\":[{\"server_name\":\"box\",\"name\":\"alpha\""), std::string::npos) << big;
  // Folders first (by lower-cased name), then the files: "f1000" is the 4th entry and "f1076" the last.
  const auto alpha = big.find("\"alpha\""), beta = big.find("\"Beta\""), zeta = big.find("\"zeta\"");
  const auto f1000 = big.find("\"f1000\""), f1076 = big.find("\"f1076\"");
  EXPECT_TRUE(alpha < beta && beta < zeta && zeta < f1000 && f1000 < f1076) << big;
  EXPECT_EQ(big.find("\"f1077\""), std::string::npos);

  struct Case {
    std::string body;
    int status;
    std::string contains;
  };
  const std::string path = json_text((dir / "big").string());
  write_file(dir / "file.txt", "");
  fs::create_directories(dir / "small");
  for (const char* f : {"e1", "e2", "e3", "e4", "e5"}) write_file(dir / "small" / f, "");
  const std::vector<Case> cases = {
      {"{\"path\":" + path + ",\"limit\":0}", 200, "\"total_children\":103,\"truncated\":true"},
      {"{\"path\":" + path + ",\"limit\":null}", 200, "\"truncated\":true"},
      {"[" + path + ",1000]", 200, "\"total_children\":103,\"truncated\":false"},
      {"{\"path\":" + json_text((dir / "small").string() + "/") + ",\"limit\":7}", 200,
       "\"truncated\":false"},
      {"{\"path\":\"   \"}", 400, "{\"error\":\"path is required\"}"},
      {"{\"path\":" + json_text((dir / "file.txt").string()) + "}", 400,
       "{\"error\":\"path points to a file\"}"},
      {"{\"path\":" + json_text((dir / "nope").string()) + "}", 404,
       "{\"error\":\"directory does not exist\"}"},
      {"{\"limit\":3}", 400, "{\"error\":\"Invalid JSON payload\"}"},
      {"{\"path\":" + path + ",\"limit\":\"3\"}", 400, "{\"error\":\"Invalid JSON payload\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string reply = preview_raw(handler, c.body, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_NE(reply.find(c.contains), std::string::npos) << reply;
  }
  // One entry for limit 0; a trailing "/" never doubles in full_path.
  const std::string one = preview_raw(handler, "{\"path\":" + path + ",\"limit\":0}", &status);
  EXPECT_EQ(std::count(one.begin(), one.end(), '{'), 2) << one;
  const std::string small =
      preview_raw(handler, "{\"path\":" + json_text((dir / "small").string() + "/") + "}", &status);
  EXPECT_NE(small.find("\"full_path\":" + json_text((dir / "small" / "e1").string())), std::string::npos)
      << small;
  // The working folder and what lies in it are not listed.
  const http::Handler guarded = folder_preview_handler({platform::WorkFolder(dir / "big")});
  for (const fs::path& folder : {dir / "big", dir / "big" / "alpha"}) {
    EXPECT_EQ(preview_raw(guarded, "{\"path\":" + json_text(folder.string()) + "}", &status),
              "{\"error\":\"access denied\"}");
    EXPECT_EQ(status, 403);
  }
  preview_raw(guarded, "{\"path\":" + json_text((dir / "small").string()) + "}", &status);
  EXPECT_EQ(status, 200);
}

TEST(FolderPreviewTest, LinksAreNotFoldersAndCaseTiesKeepListingOrder) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "alink");
  int status = 0;
  const std::string reply =
      preview_raw(folder_preview_handler({}), "{\"path\":" + json_text(dir.path().string()) + "}", &status);
  EXPECT_NE(reply.find("\"name\":\"real\",\"full_path\":" + json_text((dir / "real").string()) +
                       ",\"is_dir\":true}"),
            std::string::npos);
  EXPECT_NE(reply.find("\"name\":\"alink\",\"full_path\":" + json_text((dir / "alink").string()) +
                       ",\"is_dir\":false}"),
            std::string::npos);
  EXPECT_LT(reply.find("\"real\""), reply.find("\"alink\""));

  // Equal lower-cased names keep the listing order; a prefix sorts first.
  TopEntries top(10);
  top.offer({"b", false, 0});
  top.offer({"A", false, 1});
  top.offer({"a", false, 2});
  top.offer({"ab", false, 3});
  top.offer({"Ä", false, 4});
  top.offer({"ä", false, 5});
  std::vector<std::string> names;
  for (const auto& e : std::move(top).take_sorted()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "ab", "b", "Ä", "ä"}));
}

TEST(FolderPreviewTest, TopEntriesMatchesAFullSort) {
  std::mt19937 rng(3);
  std::vector<PreviewEntry> all;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    std::string name;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) name.push_back("aAbB"[rng() % 4]);
    all.push_back({name, rng() % 10 == 0, i});
  }
  std::vector<PreviewEntry> sorted = all;
  std::stable_sort(sorted.begin(), sorted.end(), [](const PreviewEntry& a, const PreviewEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return lower_name(a.name) < lower_name(b.name);
  });
  TopEntries top(200);
  for (const auto& e : all) top.offer(e);
  EXPECT_EQ(top.seen(), all.size());
  const auto kept = std::move(top).take_sorted();
  ASSERT_EQ(kept.size(), 200u);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].order, sorted[i].order) << i;
}

}  // namespace
}  // namespace vandrelle::com::download
