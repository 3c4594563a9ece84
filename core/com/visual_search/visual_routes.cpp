/*
 * Builds the HTTP handlers that report and stop visual indexing and that read, save and try out
 * its rules. The status handler copies counters from the run state and the vision store into one
 * plain struct, which two functions without shared state turn into a message and JSON. The save
 * and count handlers share one parser that has already sent the 400 reply when it yields nothing,
 * so they simply return then. Both look up the core data in the route state: a save succeeds
 * without it, a count replies 500.
 */
#include "core/com/visual_search/visual_routes.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/com/visual_media/ffmpeg.hpp"
#include "core/com/visual_media/query_cache.hpp"
#include "core/com/visual_media/run_state.hpp"
#include "core/com/visual_search/index_run.hpp"
#include "core/com/visual_search/selection.hpp"
#include "core/com/visual_search/vision_store.hpp"
#include "core/com/visual_search/visual_rules.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/http/state_key.hpp"
#include "core/records/handler_replies.hpp"
#include "core/settings/work_paths.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::visual_search {

namespace vm = visual_media;

// The order of the tests decides the text. Indexing at 3 of 10 files gives "Visual indexing:
// 3/10", but a requested stop wins over progress, and a total of 0 means the candidates are still
// being gathered. A cancel flag without indexing has no effect here.
std::string visual_status_message(const VisualStatusInputs& in) {
  if (in.indexing && in.cancel_requested) return "Visual indexing is stopping.";
  if (in.indexing && in.total > 0) return fmt::format("Visual indexing: {}/{}", in.current, in.total);
  if (in.indexing) return "Visual indexing is preparing candidate files.";
  if (!in.ffmpeg_available)
    return "Visual image search is available. Video visual search requires ffmpeg; install ffmpeg and make "
           "sure it "
           "is available in PATH.";
  return "Visual search backend is available. Video frame extraction uses ffmpeg when video files are "
         "indexed or "
         "queried.";
}

// The message comes from the same inputs as the numbers, so one reply cannot contradict itself.
// "enabled" is a constant, not a state.
std::string visual_status_json(const VisualStatusInputs& in) {
  json::Writer w;
  w.begin_object();
  w.key("enabled");
  w.boolean(true);
  w.key("indexing");
  w.boolean(in.indexing);
  w.key("rules");
  w.number(in.rules);
  w.key("query_cache_files");
  w.number(in.query_cache_files);
  w.key("ready_files");
  w.number(in.ready_files);
  w.key("descriptor_rows");
  w.number(in.descriptor_rows);
  w.key("current_file_count");
  w.number(in.current);
  w.key("total_file_count");
  w.number(in.total);
  w.key("start_time");
  w.number(in.start_time);
  w.key("message");
  w.string(visual_status_message(in));
  w.key("cancel_requested");
  w.boolean(in.cancel_requested);
  w.key("ffmpeg_available");
  w.boolean(in.ffmpeg_available);
  w.end_object();
  return std::move(w).take();
}

// A failure to create the folders is ignored, so the status is still answered.
http::Handler visual_status_handler() {
  return [](http::RequestContext& context) {
    (void)create_visual_dirs();
    const auto cache = visual_path(settings::work_paths::kVisualQueryCacheFolder);
    // Purging comes before counting, so the reported number is what the purge leaves behind.
    vm::purge_query_cache(cache);
    VisualStatusInputs in;
    in.query_cache_files = vm::count_query_cache_files(cache);
    in.rules = read_visual_rules().rules.size();
    const vm::VisualRunState& run = vm::visual_run_state();
    const VisionStoreState& store = vision_store_state();
    // Each value is loaded on its own without a common lock, so a reply may pair a current count
    // with a total from a slightly different moment.
    in.indexing = run.indexing.load();
    in.ready_files = store.ready_files.load();
    in.descriptor_rows = store.descriptor_rows.load();
    in.current = run.progress_current.load();
    in.total = run.progress_total.load();
    in.start_time = run.progress_start_time.load();
    // A stop shows as two generations that differ, for example 5 requested against 4 active.
    // Outside a run a difference means nothing, hence the test of `indexing` first, which must
    // already be loaded.
    in.cancel_requested = in.indexing && run.index_generation.load() != run.active_generation.load();
    in.ffmpeg_available = vm::ffmpeg_path().has_value();
    http::reply_json(context.reply, visual_status_json(in));
  };
}

http::Handler visual_index_stop_handler() {
  return [](http::RequestContext& context) {
    // Having nothing to stop is an ordinary answer, "idle", not an error.
    http::reply_json(context.reply,
                     vm::request_visual_stop() ? R"({"status":"stopping"})" : R"({"status":"idle"})");
  };
}

http::Handler visual_rules_get_handler() {
  return [](http::RequestContext& context) {
    // A rules file that does not parse still gets a normal reply, holding the fallback rules; the
    // `trusted` flag is not passed on to the client.
    http::reply_json(context.reply, visual_rules_reply_text(read_visual_rules()));
  };
}

namespace {

// The rules a save or a count posts, or none once a 400 reply says why.
std::optional<VisualRules> posted_visual_rules(http::RequestContext& context) {
  constexpr std::string_view kInvalid = "Invalid visual rules: ";
  // The content type is checked before the body is looked at, so a wrong type is reported as such
  // and not as a parse error.
  if (!http::has_json_content_type(context.request)) {
    http::render_json_error(context.reply, 400,
                            std::string(kInvalid) + "Expected request with `Content-Type: application/json`");
    return std::nullopt;
  }
  auto parsed = settings_records::read_visual_rules_request(http::json_body_text(context.request));
  if (!parsed) {
    http::render_json_error(context.reply, 400, std::string(kInvalid) + parsed.error().message());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

http::Handler visual_rules_write_handler() {
  return [](http::RequestContext& context) {
    auto parsed = posted_visual_rules(context);
    if (!parsed) return;
    // Saving comes before the pass is started, so the pass never starts for rules that failed to
    // reach the disk.
    if (auto saved = save_visual_rules(*parsed); !saved) {
      http::render_store_failure(context.reply, saved.error().is_no_space(), 500, saved.error().to_string());
      return;
    }
    // The state, the pointer in it and its data may each be absent. No pass starts then, yet the
    // reply is still success, because the rules are saved.
    auto shared = context.states.get(http::kCoreDataState);
    if (shared && *shared && (*shared)->data)
      spawn_visual_full_pass({&(*shared)->lock, (*shared)->data.get()}, "visual rule reindex error: ");
    http::reply_json(context.reply, R"({"status":"success"})");
  };
}

http::Handler visual_rules_matches_handler() {
  return [](http::RequestContext& context) {
    auto parsed = posted_visual_rules(context);
    if (!parsed) return;
    auto shared = context.states.get(http::kCoreDataState);
    if (!shared || !*shared || !(*shared)->data) {
      http::render_json_error(context.reply, 500, "Visual index is unavailable");
      return;
    }
    // The selection of the index run itself: a type the index cannot read (no image or video
    // extension it knows) counts no file, whatever the profile lists.
    const CoreRef core{&(*shared)->lock, (*shared)->data.get()};
    // The posted rules are normalized just as a save would do it, so the counts fit what saving
    // them would select. `core` holds plain pointers into `shared`, which has to stay in scope
    // until the counting is done.
    const auto counts = records::count_rule_matches(
        normalize_visual_rules(std::move(*parsed)),
        [&](const VisualRules& some) { return select_visual_index_files(core, some).candidates.size(); });
    http::reply_json(context.reply, records::write_rule_match_counts(counts));
  };
}

}  // namespace vandrelle::com::visual_search
