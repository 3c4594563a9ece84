// The routes of visual indexing (all behind the login token):
//   GET  /api/visual_status      visual_status_handler
//   POST /api/visual_index_stop  visual_index_stop_handler
//   GET  /api/visual_rules       visual_rules_get_handler
//   POST /api/visual_rules       visual_rules_write_handler (route state "core_data_arc_rwlock":
//                                a successful save starts the full pass; the reply does not wait)
//   POST /api/visual_rules/matches  visual_rules_matches_handler (route state "core_data_arc_rwlock":
//                                the files the posted rules select, saved or not, each rule alone
//                                and all together: {"rules": [counts], "total": count})
#pragma once

#include <cstdint>
#include <string>

#include "core/http/router.hpp"

namespace vandrelle::com::visual_search {

http::Handler visual_status_handler();
http::Handler visual_index_stop_handler();
http::Handler visual_rules_get_handler();
http::Handler visual_rules_write_handler();
http::Handler visual_rules_matches_handler();

// The status reply from its inputs, for tests.
struct VisualStatusInputs {
  bool indexing = false;
  std::uint64_t rules = 0;
  std::uint64_t query_cache_files = 0;
  std::uint64_t ready_files = 0;
  std::uint64_t descriptor_rows = 0;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::uint64_t start_time = 0;
  bool cancel_requested = false;
  bool ffmpeg_available = false;
};
std::string visual_status_json(const VisualStatusInputs& in);
std::string visual_status_message(const VisualStatusInputs& in);

}  // namespace vandrelle::com::visual_search
