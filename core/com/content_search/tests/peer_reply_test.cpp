// The peer reply reader and writer against messages built here word by word, without the
// serialisation library, so a layout slip on either side shows as a byte difference.
#include "core/com/content_search/peer_reply.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace vandrelle::com::content_search {
namespace {

using records::ContentSearchItemJson;

// ---- a one-segment message, word by word ----

std::uint64_t struct_pointer(std::int32_t offset, std::uint16_t data_words, std::uint16_t pointers) {
  return static_cast<std::uint32_t>(offset << 2) | std::uint64_t{data_words} << 32 |
         std::uint64_t{pointers} << 48;
}
// Element sizes: 2 = bytes, 7 = composite.
std::uint64_t list_pointer(std::int32_t offset, std::uint32_t element_size, std::uint32_t count) {
  return static_cast<std::uint32_t>(offset << 2 | 1) | std::uint64_t{count << 3 | element_size} << 32;
}

// What a test puts into one item; a pointer is either text (bytes without the closing NUL), a raw
// pointer word pointing nowhere useful, or null.
struct Pointer {
  std::optional<std::string> text;
  bool nul = true;                   // write the closing NUL
  std::optional<std::uint64_t> raw;  // written as is instead of a text
};
struct Item {
  std::array<Pointer, 4> pointers;
  std::vector<std::uint64_t> data = {0, 0, 0};
};

std::uint64_t tags_and_score(std::uint16_t snippet_tag, std::uint16_t score_tag, std::optional<float> score) {
  return std::uint64_t{snippet_tag} | std::uint64_t{score_tag} << 16 |
         std::uint64_t{score ? std::bit_cast<std::uint32_t>(*score) : 0u} << 32;
}

// The framed message: root at word 0, the items list right after it, the texts after the items
// in item order -- the order a writer that sets the fields in turn produces.
std::vector<std::uint8_t> message(const std::vector<Item>& items, std::uint16_t data_words = 3,
                                  std::uint16_t pointer_count = 4) {
  const std::uint32_t per_item = data_words + pointer_count;
  std::vector<std::uint64_t> w = {
      struct_pointer(0, 0, 1), list_pointer(0, 7, static_cast<std::uint32_t>(items.size()) * per_item),
      struct_pointer(static_cast<std::int32_t>(items.size()), data_words, pointer_count)};
  const std::size_t first = w.size();
  w.resize(first + items.size() * per_item, 0);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t at = first + i * per_item;
    for (std::size_t d = 0; d < data_words && d < items[i].data.size(); ++d) w[at + d] = items[i].data[d];
    for (std::size_t p = 0; p < pointer_count; ++p) {
      const Pointer& ptr = items[i].pointers[p];
      const std::size_t slot = at + data_words + p;
      if (ptr.raw) {
        w[slot] = *ptr.raw;
      } else if (ptr.text) {
        std::string bytes = *ptr.text;
        if (ptr.nul) bytes.push_back('\0');
        const std::size_t target = w.size();
        w[slot] = list_pointer(static_cast<std::int32_t>(target - slot - 1), 2,
                               static_cast<std::uint32_t>(bytes.size()));
        w.resize(target + (bytes.size() + 7) / 8, 0);
        std::memcpy(&w[target], bytes.data(), bytes.size());
      }
    }
  }
  std::vector<std::uint8_t> out(8 + w.size() * 8);
  const std::uint32_t frame[2] = {0, static_cast<std::uint32_t>(w.size())};
  std::memcpy(out.data(), frame, 8);
  std::memcpy(out.data() + 8, w.data(), w.size() * 8);
  return out;
}

Item item(std::string server, std::string name, std::string path, std::uint64_t size, std::uint64_t modified,
          std::optional<std::string> snippet, std::optional<float> score) {
  Item it;
  it.pointers[0].text = std::move(server);
  it.pointers[1].text = std::move(name);
  it.pointers[2].text = std::move(path);
  if (snippet) it.pointers[3].text = std::move(snippet);
  it.data = {size, modified, tags_and_score(snippet ? 1 : 0, score ? 1 : 0, score)};
  return it;
}

ContentSearchItemJson row(std::string server, std::string name, std::string path, std::uint64_t size,
                          std::uint64_t modified, std::optional<std::string> snippet,
                          std::optional<float> score) {
  ContentSearchItemJson r;
  r.server_name = std::move(server);
  r.name = std::move(name);
  r.full_path = std::move(path);
  r.size = size;
  r.modified = modified;
  r.snippet = std::move(snippet);
  r.score = score;
  return r;
}

// Two rows from two drives of the peer: one with a snippet and a score, one with neither.
std::vector<ContentSearchItemJson> two_drive_rows() {
  return {row("laptop", "notes.txt", "/home/a/notes.txt", 1234, 133'000'000'000'000'000,
              "a <span class=\"content-hit\">tax</span> form", 2.5f),
          row("laptop", "büro.odt", "/mnt/data/büro.odt", 0, 0, std::nullopt, std::nullopt)};
}
std::vector<Item> two_drive_items() {
  return {item("laptop", "notes.txt", "/home/a/notes.txt", 1234, 133'000'000'000'000'000,
               "a <span class=\"content-hit\">tax</span> form", 2.5f),
          item("laptop", "büro.odt", "/mnt/data/büro.odt", 0, 0, std::nullopt, std::nullopt)};
}

void expect_rows(const std::vector<ContentSearchItemJson>& got,
                 const std::vector<ContentSearchItemJson>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].server_name, want[i].server_name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].full_path, want[i].full_path);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].modified, want[i].modified);
    EXPECT_EQ(got[i].modified_raw, std::to_string(want[i].modified));
    EXPECT_EQ(got[i].snippet, want[i].snippet);
    EXPECT_EQ(got[i].score, want[i].score);
    EXPECT_FALSE(got[i].is_local || got[i].pinned || got[i].group);
  }
}

TEST(PeerReplyTest, WriterBytesAreTheLayoutAndReadBack) {
  const auto rows = two_drive_rows();
  const auto bytes = encode_content_hit_list(rows);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, message(two_drive_items()));
  const auto read = read_peer_content_reply(*bytes);
  ASSERT_TRUE(read) << read.error().message;
  expect_rows(*read, rows);

  const auto empty = encode_content_hit_list({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, message({}));
}

// The schema file beside the reader names the same layout: the schema tool reads our bytes.
TEST(PeerReplyTest, SchemaToolDecodesTheWriterBytes) {
  const auto bytes = encode_content_hit_list(two_drive_rows());
  ASSERT_TRUE(bytes);
  const auto dir = std::filesystem::path(testing::TempDir()) / "peer_reply_decode";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "reply.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  const std::string command = std::string("capnp decode --short -I/usr/include ") +
                              VANDRELLE_CONTENT_HIT_LIST_SCHEMA + " ContentHitList < " +
                              (dir / "reply.bin").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << command;
  EXPECT_EQ(text,
            "(items = [(serverName = \"laptop\", name = \"notes.txt\", fullPath = \"/home/a/notes.txt\", "
            "size = 1234, modified = 133000000000000000, snippet = (text = \"a <span "
            "class=\\\"content-hit\\\">tax</span> form\"), score = (value = 2.5)), (serverName = \"laptop\", "
            "name = \"büro.odt\", fullPath = \"/mnt/data/büro.odt\", size = 0, modified = 0, "
            "snippet = (none = void), score = (none = void))])\n");
}

TEST(PeerReplyTest, ShortStructsReadAsZeroAndEmpty) {
  // No items at all, and a null items pointer.
  EXPECT_TRUE(read_peer_content_reply(message({}))->empty());
  std::vector<std::uint8_t> null_items = message({});
  std::memset(null_items.data() + 16, 0, 8);  // the root's pointer 0
  EXPECT_TRUE(read_peer_content_reply(null_items)->empty());

  // Two data words: size and modified, neither snippet nor score; the largest modified value.
  Item two_words;
  two_words.pointers[1].text = "a.txt";
  two_words.data = {7, UINT64_MAX};
  auto read = read_peer_content_reply(message({two_words}, 2, 4));
  ASSERT_TRUE(read) << read.error().message;
  expect_rows(*read, {row("", "a.txt", "", 7, UINT64_MAX, std::nullopt, std::nullopt)});
  EXPECT_EQ((*read)[0].modified_raw, "18446744073709551615");

  // No data section and only one pointer: everything zero or empty.
  Item bare;
  bare.pointers[0].text = "srv";
  read = read_peer_content_reply(message({bare}, 0, 1));
  ASSERT_TRUE(read) << read.error().message;
  expect_rows(*read, {row("srv", "", "", 0, 0, std::nullopt, std::nullopt)});

  // A tagged snippet with a null pointer is an empty snippet.
  Item null_snippet = item("s", "n", "/n", 1, 2, std::nullopt, std::nullopt);
  null_snippet.data[2] = tags_and_score(1, 0, std::nullopt);
  read = read_peer_content_reply(message({null_snippet}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)[0].snippet, "");
}

TEST(PeerReplyTest, BadItemsRefuseTheWholeReplyButABadSnippetPointerOnlyDropsTheSnippet) {
  const auto good = item("peer", "ok.txt", "/ok.txt", 1, 2, "fine", 1.0f);
  struct Case {
    const char* what;
    Item bad;
    std::optional<std::string> error;  // none: the reply reads and the row has no snippet
  };
  std::vector<Case> cases;
  auto with = [&](const char* what, auto change, std::optional<std::string> error) {
    Item it = good;
    change(it);
    cases.push_back({what, it, std::move(error)});
  };
  with(
      "snippet tag 2", [](Item& it) { it.data[2] = tags_and_score(2, 0, std::nullopt); }, "2");
  with(
      "score tag 3", [](Item& it) { it.data[2] = tags_and_score(0, 3, std::nullopt); }, "3");
  with(
      "name not UTF-8", [](Item& it) { it.pointers[1].text = "bad\xff"; }, "name");
  with(
      "path without NUL", [](Item& it) { it.pointers[2].nul = false; }, "");
  with(
      "server name is a struct",
      [](Item& it) {
        it.pointers[0] = {std::nullopt, true, struct_pointer(0, 1, 0)};
      },
      "");
  with(
      "snippet not UTF-8", [](Item& it) { it.pointers[3].text = "\xc3"; }, "snippet");
  with(
      "snippet is a struct",
      [](Item& it) {
        it.pointers[3] = {std::nullopt, true, struct_pointer(0, 1, 0)};
      },
      std::nullopt);
  with(
      "snippet without NUL", [](Item& it) { it.pointers[3].nul = false; }, std::nullopt);
  with(
      "snippet out of bounds",
      [](Item& it) {
        it.pointers[3] = {std::nullopt, true, list_pointer(4000, 2, 9)};
      },
      std::nullopt);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_peer_content_reply(message({good, c.bad}));
    if (c.error) {
      ASSERT_FALSE(read) << "read " << read->size() << " rows";
      EXPECT_EQ(read.error().kind, ContentQueryFailure::peer_reply);
      EXPECT_NE(read.error().message.find(*c.error), std::string::npos) << read.error().message;
    } else {
      ASSERT_TRUE(read) << read.error().message;
      ASSERT_EQ(read->size(), 2u);
      EXPECT_EQ((*read)[0].snippet, "fine");
      EXPECT_FALSE((*read)[1].snippet);
      EXPECT_EQ((*read)[1].name, "ok.txt");
    }
  }
}

TEST(PeerReplyTest, BytesThatAreNotOneMessageWithinTheLimitsAreRefused) {
  const auto whole = message(two_drive_items());
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(whole.begin(), whole.begin() + n); };
  std::vector<std::uint8_t> trailing = whole;
  trailing.resize(whole.size() + 8, 0);
  std::vector<std::uint8_t> root_is_list = whole;
  const std::uint64_t list_root = list_pointer(0, 2, 8);
  std::memcpy(root_is_list.data() + 8, &list_root, 8);
  std::vector<std::uint8_t> items_are_bytes = whole;
  const std::uint64_t byte_list = list_pointer(0, 2, 8);
  std::memcpy(items_are_bytes.data() + 16, &byte_list, 8);
  // A list that claims ten million empty structs: no bytes to hold them, but reading it counts as
  // a traversal past the limit, so a small reply cannot make the reader loop for long.
  std::vector<std::uint8_t> amplified = message({});
  const std::uint64_t tag = struct_pointer(10'000'000, 0, 0);
  std::memcpy(amplified.data() + 24, &tag, 8);
  const std::string json_error = R"({"error":"unauthorized"})";

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* reason;  // a part of the error text; empty where the library words it
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"truncated", cut(whole.size() - 8), ""},
      {"not whole words", cut(whole.size() - 3), "whole number of words"},
      {"frame only", cut(8), ""},
      {"trailing bytes", trailing, "follow"},
      {"root is a list", root_is_list, "root is not a struct"},
      {"items are bytes", items_are_bytes, "not a list of structs"},
      {"past the traversal limit", amplified, "traversal limit"},
      {"a JSON error body", std::vector<std::uint8_t>(json_error.begin(), json_error.end()), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_peer_content_reply(c.bytes);
    ASSERT_FALSE(read) << read->size() << " rows";
    EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << read.error().message;
  }
}

// The fan-out's decoding: a reply that does not read (here a peer's JSON refusal) costs only that
// instance's rows, and the line names the reason without the body.
TEST(PeerReplyTest, GatheringKeepsTheRepliesThatReadAndReportsTheOthers) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::set_log_hook([&](const base::LogLine& line) {
    std::lock_guard lock(mu);
    if (line.level == base::LogLevel::error) lines.emplace_back(line.text);
  });
  const std::string refusal = R"({"error":"Invalid token","secret":"s3cr3t!!"})";
  const InstanceReply replies[] = {
      {*encode_content_hit_list(two_drive_rows()), true},
      {std::vector<std::uint8_t>(refusal.begin(), refusal.end()), false},
      {{}, false},
      {message({two_drive_items()[1]}), false},
  };
  const auto lists = gather_instance_replies(replies);
  base::reset_log_hook();
  ASSERT_EQ(lists.size(), 4u);
  expect_rows(lists[0].rows, two_drive_rows());
  EXPECT_TRUE(lists[0].is_local);
  EXPECT_TRUE(lists[1].rows.empty());
  EXPECT_TRUE(lists[2].rows.empty());
  expect_rows(lists[3].rows, {two_drive_rows()[1]});
  EXPECT_FALSE(lists[3].is_local);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("deserialize error: ")) << line;
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vandrelle::com::content_search
