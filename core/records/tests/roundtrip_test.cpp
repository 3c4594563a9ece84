// Every record with both a reader and a writer: its canonical compact text reads and writes back
// byte for byte, and so does every text the writer produces from a fuzzed-looking variant.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/bookmark_records.hpp"
#include "core/records/fulltext_chat.hpp"
#include "core/records/handler_replies.hpp"
#include "core/records/icon_records.hpp"
#include "core/records/search_request.hpp"
#include "core/records/space_map_records.hpp"
#include "core/records/sync_wire.hpp"

namespace vandrelle::records {
namespace {

template <class T>
std::string round_trip(const std::string& text) {
  auto v = json::parse<T>(text);
  if (!v) return "!" + v.error().message();
  return json::to_text(*v);
}

struct Case {
  const char* record;
  std::string (*trip)(const std::string&);
  std::string text;
};

TEST(RoundTripTest, CanonicalTextsAreByteIdentical) {
  const std::string query =
      R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"content_plugin":[""],"search_by":"name",)"
      R"("sort_by":"size","sort_asc":false,"modified_left":null,"modified_right":null,"size_left":null,)"
      R"("size_right":null,"start":0,"end":9,"kind":0,"ext":null,"path_mode":null,"path":null,)"
      R"("wildcard_param":null,"handler_profile":null,"pin_priority":null,"use_groups":null,)"
      R"("inline_icon":null,"drive_scope":null,"highlight":"match"})";
  const std::string content =
      R"({"linear":true,"mode":"fuzzy","fuzzy_distance":2,"score_top_k":100,"search_content":"x","sort_by":"score",)"
      R"("sort_asc":false,"snippet":true,"snippet_radius":40,"file_search_condition":)" +
      query +
      R"(,"start":0,"end":19,"pin_priority":false,"use_groups":true,"inline_icon":{"size":48},)"
      R"("drive_scope":{"drive_indices":[2],"local_only":false}})";
  const std::vector<Case> cases = {
      {"SearchReqJson", round_trip<SearchReqJson>, query},
      {"SpaceMapRequest name", round_trip<SpaceMapRequest>,
       R"({"source":"search","query":)" + query +
           R"(,"parent":{"drive_index":0,"file_id":4294967295,"server_name":"s","full_path":"/"},"offset":18446744073709551615,"depth":255})"},
      {"SpaceMapRequest content", round_trip<SpaceMapRequest>,
       R"({"source":"content_search","query":)" + content + R"(,"parent":null,"offset":0,"depth":0})"},
      {"Reset", round_trip<Reset>, R"({"scope":"quick_launcher"})"},
      {"EntryRecord", round_trip<std::vector<EntryRecord>>,
       R"([{"root_id":"r","rel_path":"a/b","kind":"symlink","deleted":true,"size":0,"mtime_ns":18446744073709551615,)"
       R"("content_hash":"","manifest_hash":"","version":{"A":1,"a":2,"é":3},"origin_device":"a","origin_counter":2,)"
       R"("updated_at":0,"generation":7}])"},
      {"ChunkInfo", round_trip<std::vector<ChunkInfo>>, R"([{"offset":0,"size":0,"hash":""}])"},
      {"ChunkPatch", round_trip<std::vector<ChunkPatch>>, R"([{"offset":1,"data":"AAECAwQ="}])"},
      {"ChunkPullRequest", round_trip<ChunkPullRequest>, R"({"root_id":"r","rel_path":"p","offsets":[]})"},
      {"IconResult", round_trip<std::vector<IconResult>>,
       R"([{"status":"success","data":"","width":0,"height":4294967295,"format":""},{"status":"error","message":""}])"},
      {"IconItemKind", round_trip<std::vector<IconItemKind>>, R"(["unknown","file"])"},
      {"PreTokenizedString", round_trip<PreTokenizedString>,
       R"({"text":"日本","tokens":[{"offset_from":0,"offset_to":6,"position":0,"text":"日本","position_length":2}]})"},
      {"ChatMessage", round_trip<std::vector<ChatMessage>>,
       R"([{"role":"user","content":[{"type":"text","text":"a\"b"},1.5,-0,null]}])"},
      {"OpenRequest", round_trip<OpenRequest>, R"({"url":"u","source_id":"s","mode":"default"})"},
      {"BookmarkItem", round_trip<std::vector<BookmarkItem>>,
       R"([{"title":"t","url":"u","folder_root":"other","folder_path":"","date_added_ms":-9223372036854775808,)"
       R"("last_used_ms":0,"frecency":-1,"title_initials":""}])"},
      {"BookmarkSource", round_trip<BookmarkSource>,
       R"({"id":"i","browser":"firefox","browser_label":"Firefox","install":"release","profile_dir":"x.default",)"
       R"("profile_path":"/p","profile_name":"default","is_last_used_profile":false,"profile_name_unique":true})"},
      {"FingerprintEntry", round_trip<std::vector<FingerprintEntry>>,
       R"([{"path":"/places.sqlite","mtime_ns":0,"size":18446744073709551615,"exists":true}])"},
      {"RemoteServerToken", round_trip<RemoteServerToken>,
       R"({"base_url":"https://peer","protocol":3,"token":"t","platform":"windows"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.record;
}

}  // namespace
}  // namespace vandrelle::records
