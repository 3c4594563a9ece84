// One libFuzzer target for every request record reader: the first byte picks the reader, the rest
// is the body. A body that reads must write a text that reads back and writes the same text
// again; anything else (a crash, a hang, a mismatch) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/bookmark_records.hpp"
#include "core/records/fulltext_chat.hpp"
#include "core/records/handler_replies.hpp"
#include "core/records/icon_records.hpp"
#include "core/records/search_request.hpp"
#include "core/records/space_map_records.hpp"
#include "core/records/sync_wire.hpp"

namespace {

using namespace vandrelle;
using namespace vandrelle::records;

template <class T>
void round_trip(std::string_view body) {
  auto first = json::parse<T>(body);
  if (!first) return;
  const std::string text = json::to_text(*first);
  auto second = json::parse<T>(text);
  if (!second || json::to_text(*second) != text) std::abort();
}

template <class Fn>
void once(std::string_view body, Fn fn) {
  json::Reader r(body);
  auto v = fn(r);
  if (v) (void)r.finish();
}

// A body's members as an enclosing record keeps them, then handed to a member reader.
json::RawMembers kept_members(std::string_view body, bool& ok) {
  json::RawMembers rest;
  json::Reader r(body);
  ok = json::read_record(r, json::RecordOptions{.name = "Body", .rest = &rest}, {}).has_value();
  return rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 20) {
    case 0:
      round_trip<SearchReqJson>(body);
      break;
    case 1:
      round_trip<SpaceMapRequest>(body);
      break;
    case 2:
      round_trip<Reset>(body);
      break;
    case 3:
      round_trip<std::vector<EntryRecord>>(body);
      break;
    case 4:
      round_trip<std::vector<ChunkInfo>>(body);
      break;
    case 5:
      round_trip<std::vector<ChunkPatch>>(body);
      break;
    case 6:
      round_trip<ChunkPullRequest>(body);
      break;
    case 7:
      round_trip<std::vector<IconResult>>(body);
      break;
    case 8:
      round_trip<std::vector<IconItemKind>>(body);
      break;
    case 9:
      round_trip<PreTokenizedString>(body);
      break;
    case 10:
      round_trip<std::vector<ChatMessage>>(body);
      break;
    case 11:
      round_trip<OpenRequest>(body);
      break;
    case 12: {
      bool ok = false;
      auto members = kept_members(body, ok);
      if (ok) (void)read_bookmark_search_request(members);
      break;
    }
    case 13:
      round_trip<std::vector<BookmarkItem>>(body);
      break;
    case 14:
      round_trip<std::vector<FingerprintEntry>>(body);
      break;
    case 15:
      round_trip<BookmarkSource>(body);
      break;
    case 16:
      once(body, [](json::Reader& r) { return read_modified_value(r); });
      break;
    case 17:
      round_trip<RemoteServerToken>(body);
      break;
    case 18: {
      bool ok = false;
      auto members = kept_members(body, ok);
      if (ok) (void)read_search_req_buffered(members);
      break;
    }
    default:
      once(body, [](json::Reader& r) { return read_platform(r); });
      break;
  }
  return 0;
}
