// jsoncheck-needs: vandrelle_core_records
// The request and reply records of the HTTP API and of the calls between instances, under their
// record names, so a body can be checked from the shell exactly as a route reads it.
#include <string>

#include "core/records/bookmark_records.hpp"
#include "core/records/fulltext_chat.hpp"
#include "core/records/handler_replies.hpp"
#include "core/records/icon_records.hpp"
#include "core/records/search_request.hpp"
#include "core/records/space_map_records.hpp"
#include "core/records/sync_wire.hpp"
#include "tools/jsoncheck/registry.hpp"

namespace {

namespace r = vandrelle::records;
namespace json = vandrelle::json;
using jsoncheck::check_record;
using jsoncheck::Registrar;

// A "modified" time bound: printed as the number it reads as.
std::expected<std::string, std::string> check_modified(std::string_view text, json::Writer::Style) {
  // Written by hand because the value is a bare number or string rather than a record with its own
  // reader and writer. The style parameter is unnamed because a single number has no layout to
  // choose.
  json::Reader reader(text);
  auto v = r::read_modified_value(reader);
  if (!v) return std::unexpected(v.error().message());
  // The end of the text can be checked only once the value has been consumed. An error here wins
  // over the value already read, so the whole input has to be good, as it does for the records.
  if (auto s = reader.finish(); !s) return std::unexpected(s.error().message());
  return std::to_string(*v);
}

// The constructor's side effect is the whole use of these objects: it adds an entry to the map
// before main looks one up. The map is created inside registry() on first use, so the order in
// which source files are initialised doesn't matter. Names must be unique across all registering
// files, since emplace keeps the first entry and silently drops a later one of the same name.
const Registrar kSearchReqJson("SearchReqJson", "name-search request (POST /api/search, /api/quick_launcher)",
                               check_record<r::SearchReqJson>);
// check_record is instantiated for each type named here, so a type must be both readable and
// writable as JSON or this file doesn't compile.
const Registrar kWildcardParam("WildcardParam", "wildcard options of a name search",
                               check_record<r::WildcardParam>);
// Checked as a text of its own: the input is this object alone, without a request around it.
const Registrar kDriveScopeJson("DriveScopeJson", "drives a search covers", check_record<r::DriveScopeJson>);
const Registrar kInlineIconRequest("InlineIconRequest", "inline icon size of a search",
                                   check_record<r::InlineIconRequest>);
const Registrar kContentSearchReqJson("ContentSearchReqJson",
                                      "content-search request as the space map reads it",
                                      check_record<r::ContentSearchReqJson>);
const Registrar kSpaceMapRequest("SpaceMapRequest", "space-map request (POST /api/search_space_map)",
                                 check_record<r::SpaceMapRequest>);
const Registrar kSpaceMapParent("SpaceMapParent", "folder address of the space map",
                                check_record<r::SpaceMapParent>);
const Registrar kReset("Reset", "search cache reset (POST /api/search_cache/reset)", check_record<r::Reset>);
// Takes the hand-written check instead of the template; it fits because an entry holds a plain
// function pointer of that signature. Lookup is by exact spelling, so "Modified" would be unknown.
const Registrar kModified("modified", "a modified time bound, number or decimal string", check_modified);
const Registrar kRemoteServerToken("RemoteServerToken", "token record of a remote login",
                                   check_record<r::RemoteServerToken>);
const Registrar kEntryRecord("EntryRecord", "sync file state", check_record<r::EntryRecord>);
const Registrar kChunkInfo("ChunkInfo", "sync chunk description", check_record<r::ChunkInfo>);
// The text to check carries the bytes as Base64, not raw.
const Registrar kChunkPatch("ChunkPatch", "sync chunk bytes (Base64 on the wire)",
                            check_record<r::ChunkPatch>);
const Registrar kChunkPullRequest("ChunkPullRequest", "sync chunk pull request",
                                  check_record<r::ChunkPullRequest>);
// Covers a single element. The check reads the entire input as one record, so a full reply must be
// split and its elements passed one at a time.
const Registrar kIconResult("IconResult", "icon of one path (peer /api/icons_vec reply element)",
                            check_record<r::IconResult>);
const Registrar kToken("Token", "one token of a pre-tokenized text", check_record<r::Token>);
const Registrar kPreTokenizedString("PreTokenizedString", "stored pre-tokenized text",
                                    check_record<r::PreTokenizedString>);
// Likewise one message, not the body that carries the conversation.
const Registrar kChatMessage("ChatMessage", "one message of POST /api/llm_chat",
                             check_record<r::ChatMessage>);
const Registrar kOpenRequest("OpenRequest", "bookmark open request (POST /api/bookmarks/open)",
                             check_record<r::OpenRequest>);
// The parts of a bookmark cache file are checked separately: this entry takes one bookmark, and
// the next two take the profile and a source file's fingerprint.
const Registrar kBookmarkItem("BookmarkItem", "one bookmark of a cache file", check_record<r::BookmarkItem>);
const Registrar kBookmarkSource("BookmarkSource", "browser profile of a cache file",
                                check_record<r::BookmarkSource>);
const Registrar kFingerprintEntry("FingerprintEntry", "source file fingerprint of a cache file",
                                  check_record<r::FingerprintEntry>);

}  // namespace
