// The routes of content indexing: progress, stop and the rules.
#include <mutex>
#include <optional>

#include "core/com/content/content_service.hpp"
#include "core/com/content/rule_select.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/records/handler_replies.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/rules.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::content {

namespace {

constexpr std::string_view kInvalidRules = "Invalid content rules: ";
constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";

// Writes the rules as "config/rules.json" (indented). Another failure than a full disk is left
// alone, as the rules in memory are in force until the next start either way; on a full disk the
// rules would be lost at the next start without a word, so the request is refused instead.
std::expected<void, settings_records::Error> save_content_rules(
    const settings_records::RulesExtHandler& rules, const std::filesystem::path& root) {
  return settings_records::detail::write_settings_file(
      root / settings::work_paths::kRulesPath,
      settings_records::write_rules_ext_handler_pretty(settings_records::normalize_content_rules(rules)),
      settings_records::detail::FileMode::kOrdinary,
      /*create_parents=*/true);
}

}  // namespace

std::string content_status_json(const ContentProgress& p, std::size_t searchable_files) {
  json::Writer w;
  w.begin_object();
  w.key("cancel_requested");
  w.boolean(p.cancel_requested);
  w.key("current_file_count");
  w.number(p.current_file_count);
  w.key("indexing");
  w.boolean(p.is_running);
  w.key("message");
  w.string(p.message);
  w.key("searchable_files");
  w.number(static_cast<std::uint64_t>(searchable_files));
  w.key("start_time");
  w.number(p.start_time);
  w.key("total_file_count");
  w.number(p.total_file_count);
  w.end_object();
  return std::move(w).take();
}

std::string write_rules_progress_json(const ContentProgress& p) {
  json::Writer w;
  w.begin_object();
  w.key("is_running");
  w.boolean(p.is_running);
  w.key("cancel_requested");
  w.boolean(p.cancel_requested);
  w.key("current_file_count");
  w.number(p.current_file_count);
  w.key("total_file_count");
  w.number(p.total_file_count);
  w.key("message");
  w.string(p.message);
  w.key("start_time");
  w.number(p.start_time);
  w.end_object();
  return std::move(w).take();
}

http::Handler content_status_handler(std::shared_ptr<ContentService> service) {
  return [service](http::RequestContext& context) {
    const std::size_t count = service->shared().indexed_count();
    http::reply_json(context.reply, content_status_json(service->shared().progress.snapshot(), count));
  };
}

http::Handler write_rules_progress_handler(std::shared_ptr<ContentService> service) {
  return [service](http::RequestContext& context) {
    http::reply_json(context.reply, write_rules_progress_json(service->shared().progress.snapshot()));
  };
}

http::Handler content_index_stop_handler(std::shared_ptr<ContentService> service) {
  return [service](http::RequestContext& context) {
    const bool accepted = service->shared().progress.request_stop();
    http::reply_json(context.reply, accepted ? R"({"status":"stopping"})" : R"({"status":"idle"})");
  };
}

http::Handler get_rules_handler(std::shared_ptr<ContentService> service) {
  return [service](http::RequestContext& context) {
    const settings_records::RulesExtHandler rules =
        settings_records::normalize_content_rules(service->rules().snapshot());
    http::reply_json(context.reply, settings_records::write_rules_ext_handler(rules));
  };
}

namespace {

// The rules a save or a count posts, or none once a 400 reply says why.
std::optional<settings_records::RulesExtHandler> posted_content_rules(http::RequestContext& context) {
  if (!http::has_json_content_type(context.request)) {
    http::render_json_error(context.reply, 400, std::string(kInvalidRules) + std::string(kNotJson));
    return std::nullopt;
  }
  auto parsed = json::parse<settings_records::RulesExtHandler>(http::json_body_text(context.request));
  if (!parsed) {
    http::render_json_error(context.reply, 400, std::string(kInvalidRules) + parsed.error().message());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

http::Handler content_rules_matches_handler() {
  return [](http::RequestContext& context) {
    auto parsed = posted_content_rules(context);
    if (!parsed) return;
    auto core = context.states.get(http::kCoreDataState);
    if (!core || !*core || !(*core)->data) {
      http::render_json_error(context.reply, 500, "content index is not available");
      return;
    }
    const CoreRef ref{&(*core)->lock, (*core)->data.get()};
    const auto counts =
        records::count_rule_matches(settings_records::normalize_content_rules(std::move(*parsed)),
                                    [&](const settings_records::RulesExtHandler& some) {
                                      return content_name_prefilter(some, ref).size();
                                    });
    http::reply_json(context.reply, records::write_rule_match_counts(counts));
  };
}

http::Handler write_rules_handler() {
  return [](http::RequestContext& context) {
    std::shared_ptr<ContentService> service = context.states.get(http::kDataTransmitState).value_or(nullptr);
    if (!service) {
      http::render_json_error(context.reply, 500, "content index is not available");
      return;
    }
    auto parsed = posted_content_rules(context);
    if (!parsed) return;
    settings_records::RulesExtHandler rules = settings_records::normalize_content_rules(std::move(*parsed));

    ContentShared& shared = service->shared();
    RunContext run = service->run_context();
    std::lock_guard run_lock(shared.run_lock);
    // Stored before anything changes: a full disk leaves the rules, the file and the index as they were.
    if (auto saved = save_content_rules(rules, run.root); !saved && saved.error().is_no_space())
      return http::render_store_failure(context.reply, true, 500, saved.error().to_string());
    const std::uint64_t g = shared.progress.begin_run();
    clear_content_search_cache(shared);
    const settings_records::RulesExtHandler previous = service->rules().snapshot();
    const bool changed = !(previous == rules);
    service->rules().replace(std::move(rules));
    create_content_worker_pool(shared);
    settings_records::read_content_rules(service->rules(), run.root);
    ForcedSet forced;
    run_in_pool(current_worker_pool(shared), [&] {
      collect_content_targets(run);
      if (changed) forced = collect_changed_handler_keys(previous, run);
    });
    if (!shared.progress.still(g)) {
      shared.progress.mark_stopped();
      clear_content_search_cache(shared);
      release_content_worker_pool(shared);
      http::reply_json(context.reply, R"({"status":"cancelled"})");
      return;
    }
    const bool completed = index_content_files(run, forced, g);
    const bool stopped = !completed || !shared.progress.still(g);
    if (stopped) {
      shared.progress.mark_stopped();
      clear_content_search_cache(shared);
    }
    clear_content_search_cache(shared);
    // A stopped run is not a success, and a writer that is gone has lost the documents: say so.
    if (!completed && !shared.progress.still(g)) {
      http::reply_json(context.reply, R"({"status":"cancelled"})");
    } else if (!completed) {
      http::render_json_error(context.reply, 500, "content index writer is not running");
    } else {
      http::reply_json(context.reply, R"({"message":"Successfully.","status":"success"})");
    }
  };
}

}  // namespace vandrelle::com::content
