#include "core/com/duplicate/duplicate_routes.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"
#include "core/com/duplicate/messages.hpp"
#include "core/http/json_body.hpp"

namespace vandrelle::com::duplicate {
namespace {

constexpr http::Refusal kInvalid{http::RefusalStyle::json_error, msg::kInvalidRequest};

void refuse(http::HttpReply& reply, std::uint16_t status, std::string_view text) {
  http::refuse(reply, http::Refusal{http::RefusalStyle::json_error, text}, status);
}

DuplicateState& state_of(const DuplicateRouteInputs& in) {
  return in.state ? *in.state : process_duplicate_state();
}

// Unicode White_Space.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// True when the text holds nothing but white space (or nothing).
bool is_blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t len = base::valid_utf8_sequence_length(text, at);
    if (len == 0) return false;
    char32_t cp = static_cast<unsigned char>(text[at]);
    if (len > 1) {
      cp &= 0xFFu >> (len + 1);
      for (std::size_t i = 1; i < len; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    if (!is_white_space(cp)) return false;
    at += len;
  }
  return true;
}

void write_group(json::Writer& w, const DuplicateGroup& g) {
  w.begin_object();
  w.member("group_id", g.group_id);
  w.member("size", g.size);
  w.member("count", g.count);
  w.member("sample_path", g.sample_path);
  w.member("sample_server", g.sample_server);
  w.key("files");
  w.begin_array();
  for (const DuplicateFile& f : g.files) {
    w.begin_object();
    w.member("server_name", f.server_name);
    w.member("drive_index", static_cast<std::uint64_t>(f.drive_index));
    w.member("file_id", static_cast<std::uint64_t>(f.file_id));
    w.member("name", f.name);
    w.member("full_path", f.full_path);
    w.member("size", f.size);
    w.member("modified", f.modified);
    w.end_object();
  }
  w.end_array();
  // Last, after the members clients already read: the group rests on sampled blocks.
  w.member("probable", g.probable);
  w.end_object();
}

}  // namespace

json::Status read_json(json::Reader& r, DuplicateSearchReqJson& out) {
  return json::read_record(
      r, "DuplicateSearchReqJson",
      {json::required("filter", out.filter), json::optional("head_bytes", out.head_bytes),
       json::optional("fast_mode", out.fast_mode), json::optional("sample_blocks", out.sample_blocks),
       json::optional("sample_threshold", out.sample_threshold), json::required("start", out.start),
       json::required("end", out.end)});
}

json::Status read_json(json::Reader& r, DuplicatePageReqJson& out) {
  return json::read_record(r, "DuplicatePageReqJson",
                           {json::required("start", out.start), json::required("end", out.end)});
}

json::Status read_json(json::Reader& r, DuplicateClearReqJson& out) {
  return json::read_record(r, "DuplicateClearReqJson", {json::optional("group_ids", out.group_ids)});
}

DuplicateJobParams job_params_of(const DuplicateSearchReqJson& request) {
  DuplicateJobParams p;
  p.head_bytes = std::max<std::uint64_t>(request.head_bytes.value_or(4096), 1);
  p.fast_mode = request.fast_mode.value_or(true);
  const std::uint16_t blocks = request.sample_blocks.value_or(0);
  p.sample_blocks = blocks == 0 ? 9 : std::min<std::uint16_t>(blocks, 64);
  const std::uint64_t threshold = request.sample_threshold.value_or(0);
  p.sample_threshold = threshold == 0 ? 1048576 : threshold;
  return p;
}

void normalize_duplicate_filter(records::SearchReqJson& filter) {
  if (is_blank(filter.search_content)) filter.search_content.assign(1, '*');
  filter.sort_by = "size";
  filter.sort_asc = false;
  filter.kind = 2;
  filter.start = 0;
  filter.end = 0;
}

std::string write_duplicate_page(const DuplicateResultsPage& page) {
  json::Writer w;
  w.begin_object();
  w.member("total_groups", page.total_groups);
  w.member("total_files", page.total_files);
  w.member("start", page.start);
  w.member("end", page.end);
  w.member("data_len", static_cast<std::uint64_t>(page.groups.size()));
  w.key("data");
  w.begin_array();
  for (const DuplicateGroup& g : page.groups) write_group(w, g);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

std::string write_duplicate_clear(std::uint64_t total_groups, std::uint64_t total_files) {
  json::Writer w;
  w.begin_object();
  w.member("total_groups", total_groups);
  w.member("total_files", total_files);
  w.end_object();
  return std::move(w).take();
}

http::Handler duplicate_search_handler(DuplicateRouteInputs inputs) {
  return [in = std::move(inputs)](http::RequestContext& context) {
    auto request = http::read_json_body<DuplicateSearchReqJson>(context, kInvalid);
    if (!request) return;
    DuplicateState& state = state_of(in);
    {
      std::shared_lock lock(state.lock);
      if (!state.groups.empty()) return refuse(context.reply, 409, msg::kResultsExist);
    }
    bool expected = false;
    if (!state.running.compare_exchange_strong(expected, true))
      return refuse(context.reply, 409, msg::kSearchRunning);
    const auto give_up = [&](std::uint16_t status, std::string_view text) {
      state.running = false;
      state.percent = 0;
      refuse(context.reply, status, text);
    };
    normalize_duplicate_filter(request->filter);
    const DuplicateJobParams params = job_params_of(*request);
    if (request->start > request->end) return give_up(400, msg::kInvalidRange);
    auto shared = context.states.get(http::kCoreDataState);
    if (!shared || !*shared || !(*shared)->data) return give_up(500, msg::kInvalidRequest);
    {
      std::shared_lock lock((*shared)->lock);
      if (in.scope_check && !in.scope_check(request->filter, *(*shared)->data))
        return give_up(400, msg::kInvalidDriveScope);
    }
    state.percent = 0;
    begin_duplicate_phase(state, DuplicatePhase::listing, 0, 0);
    DuplicateJobInputs job{std::move(request->filter), params, *shared, &state, in.peers, in.as_real_user};
    if (in.start) {
      in.start(std::move(job));
    } else {
      start_duplicate_job(std::move(job));
    }
    http::reply_json(context.reply, msg::kStartedReply);
    context.reply.status = 202;
  };
}

http::Handler duplicate_progress_handler(DuplicateRouteInputs inputs) {
  return [in = std::move(inputs)](http::RequestContext& context) {
    const DuplicateState& state = state_of(in);
    json::Writer w;
    w.begin_object();
    w.member("progress", state.percent.load());
    w.member("is_running", state.running.load());
    // Members the page reads beside the percent; other readers skip them.
    w.member("phase", duplicate_phase_name(state.phase.load()));
    w.member("files_done", state.phase_files_done.load());
    w.member("files_total", state.phase_files_total.load());
    w.member("bytes_done", state.phase_bytes_done.load());
    w.member("bytes_total", state.phase_bytes_total.load());
    w.member("searched", state.searched.load());
    w.end_object();
    http::reply_json(context.reply, w.str());
  };
}

http::Handler duplicate_page_handler(DuplicateRouteInputs inputs) {
  return [in = std::move(inputs)](http::RequestContext& context) {
    auto request = http::read_json_body<DuplicatePageReqJson>(context, kInvalid);
    if (!request) return;
    if (request->start > request->end) return refuse(context.reply, 400, msg::kInvalidRange);
    const DuplicateState& state = state_of(in);
    std::shared_lock lock(state.lock);
    http::reply_json(context.reply,
                     write_duplicate_page(duplicate_results_page(state, request->start, request->end)));
  };
}

http::Handler duplicate_clear_handler(DuplicateRouteInputs inputs) {
  return [in = std::move(inputs)](http::RequestContext& context) {
    auto request = http::read_json_body<DuplicateClearReqJson>(context, kInvalid);
    if (!request) return;
    DuplicateState& state = state_of(in);
    std::unique_lock lock(state.lock);
    if (!request->group_ids || request->group_ids->empty()) {
      state.groups.clear();
      state.total_files = 0;
    } else {
      const std::set<std::string> ids(request->group_ids->begin(), request->group_ids->end());
      const auto removed = std::remove_if(state.groups.begin(), state.groups.end(),
                                          [&](const DuplicateGroup& g) { return ids.contains(g.group_id); });
      if (removed != state.groups.end()) {
        state.groups.erase(removed, state.groups.end());
        state.total_files = 0;
        for (const auto& g : state.groups) state.total_files += g.count;
      }
    }
    if (state.groups.empty()) state.percent = 0;
    http::reply_json(context.reply, write_duplicate_clear(state.groups.size(), state.total_files));
  };
}

}  // namespace vandrelle::com::duplicate
