#include "core/records/paged_reply.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vandrelle::records {
namespace {

SearchResultItem plain_row(std::string name) {
  SearchResultItem row;
  row.server_name = "local";
  row.folder = false;
  row.name = name;
  row.full_path = "/home/u/" + name;
  row.size = 12;
  row.modified = 133485408000000000;
  return row;
}

std::string row_text(const SearchResultItem& row) {
  json::Writer w;
  write_search_result_row(w, row);
  return std::move(w).take();
}

std::string content_row_text(const ContentSearchItemJson& row) {
  json::Writer w;
  write_content_search_row(w, row);
  return std::move(w).take();
}

TEST(PagedReplyTest, EmptyPageHasNoIcons) {
  ResultPage<SearchResultItem> page;
  page.total = 0;
  page.start = 0;
  page.end = 0;
  EXPECT_EQ(write_search_page_response(page), R"({"total":0,"start":0,"end":0,"data_len":0,"data":[]})");
}

TEST(PagedReplyTest, IconsStayInStepWithRows) {
  ResultPage<SearchResultItem> page;
  page.total = 120;
  page.start = 100;
  page.end = 102;
  page.data_len = 3;
  page.data = {plain_row("a"), plain_row("b"), plain_row("c")};
  const InlineIcon icon{"iVBORw==", 32, 32, "png"};
  page.icons = std::vector<std::optional<InlineIcon>>{icon, std::nullopt, icon};
  const std::string text = write_search_page_response(page);
  EXPECT_TRUE(
      text.starts_with(R"({"total":120,"start":100,"end":102,"data_len":3,"data":[{"server_name":"local",)"))
      << text;
  const std::string icon_text = R"({"data":"iVBORw==","width":32,"height":32,"format":"png"})";
  EXPECT_TRUE(text.ends_with(R"(],"icons":[)" + icon_text + ",null," + icon_text + "]}")) << text;
}

TEST(PagedReplyTest, RowMembersAppearOnlyWhenSet) {
  struct Case {
    const char* name;
    SearchResultItem row;
    std::string tail;  // what follows "modified"
  };
  const std::string head =
      R"({"server_name":"local","folder":false,"name":"a","full_path":"/home/u/a","size":12,)"
      R"("modified":133485408000000000)";
  SearchResultItem flags = plain_row("a");
  flags.is_local = false;
  flags.pinned = true;
  SearchResultItem grouped = plain_row("a");
  grouped.group = GroupMeta{"g1", "Work", "#ff0000"};
  SearchResultItem empty_hl = plain_row("a");
  empty_hl.hl = ResultHighlight{};
  SearchResultItem path_hl = plain_row("a");
  path_hl.hl = ResultHighlight{.name = {}, .full_path = {8, 9}};
  SearchResultItem both_hl = plain_row("a");
  both_hl.hl = ResultHighlight{.name = {0, 1}, .full_path = {8, 9}};
  const Case cases[] = {
      {"six members", plain_row("a"), "}"},
      {"false flag still written", flags, R"(,"is_local":false,"pinned":true})"},
      {"group", grouped, R"(,"group":{"id":"g1","name":"Work","color":"#ff0000"}})"},
      {"empty highlight", empty_hl, R"(,"hl":{}})"},
      {"path highlight only", path_hl, R"(,"hl":{"full_path":[8,9]}})"},
      {"both highlights", both_hl, R"(,"hl":{"name":[0,1],"full_path":[8,9]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(row_text(c.row), head + c.tail) << c.name;
}

TEST(PagedReplyTest, StringsAreEscapedOnlyWhereNeeded) {
  SearchResultItem row = plain_row("q\"b\\t\tc\x01/é");
  row.full_path = "/";
  EXPECT_EQ(row_text(row),
            R"({"server_name":"local","folder":false,"name":"q\"b\\t\tc\u0001/é","full_path":"/","size":12,)"
            R"("modified":133485408000000000})");
}

TEST(PagedReplyTest, ContentRowsAlwaysCarrySnippetAndScore) {
  ContentSearchItemJson row;
  row.server_name = "s";
  row.name = "n";
  row.full_path = "/n";
  row.size = 1;
  row.modified = 2;
  const std::string head = R"({"server_name":"s","name":"n","full_path":"/n","size":1,"modified":2,)";
  EXPECT_EQ(content_row_text(row), head + R"("snippet":null,"score":null})");

  struct Case {
    float score;
    const char* text;
  };
  const Case scores[] = {{2.0f, "2.0"},
                         {0.1f, "0.1"},
                         {1.5e20f, "1.5e20"},
                         {std::numeric_limits<float>::quiet_NaN(), "null"},
                         {std::numeric_limits<float>::infinity(), "null"},
                         {-0.25f, "-0.25"}};
  for (const auto& c : scores) {
    row.score = c.score;
    EXPECT_EQ(content_row_text(row), head + R"("snippet":null,"score":)" + c.text + "}") << c.text;
  }

  row.score = 3.5f;
  row.modified_raw = "2024-01-01";
  row.snippet = "…match…";
  row.pinned = false;
  row.group = GroupMeta{"1", "g", "c"};
  EXPECT_EQ(
      content_row_text(row),
      R"({"server_name":"s","name":"n","full_path":"/n","size":1,"modified":2,"modified_raw":"2024-01-01",)"
      R"("snippet":"…match…","score":3.5,"pinned":false,"group":{"id":"1","name":"g","color":"c"}})");

  ResultPage<ContentSearchItemJson> page;
  page.total = 1;
  page.data_len = 1;
  page.data = {row};
  EXPECT_EQ(write_content_search_page(page),
            R"({"total":1,"start":0,"end":0,"data_len":1,"data":[)" + content_row_text(row) + "]}");
  page.icons.emplace();
  page.warnings = {"cut \"x\""};
  EXPECT_EQ(write_content_search_page(page), R"({"total":1,"start":0,"end":0,"data_len":1,"data":[)" +
                                                 content_row_text(row) +
                                                 R"(],"icons":[],"warnings":["cut \"x\""]})");
}

TEST(PagedReplyTest, NullableMemberWriters) {
  json::Writer w;
  w.begin_object();
  write_group_field(w, std::nullopt);
  write_highlight_field(w, std::optional<ResultHighlight>());
  w.end_object();
  EXPECT_EQ(w.str(), R"({"group":null,"hl":null})");
}

}  // namespace
}  // namespace vandrelle::records
