#include "core/com/launcher/launcher_routes.hpp"

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/com/icon/icon_images.hpp"
#include "core/com/icon/png_codec.hpp"
#include "core/com/icon/toolkit_worker.hpp"
#include "core/com/launcher/menu_entries.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::launcher {

namespace {

constexpr std::uint32_t kGroupIconSize = 128;
constexpr auto kGroupIconTimeLimit = std::chrono::seconds(5);

std::mutex& launcher_groups_file_lock() {
  static std::mutex lock;
  return lock;
}

search::FairPermits& launcher_search_permits() {
  static search::FairPermits permits(2);
  return permits;
}

bool accepted(const settings_records::IconInfo& info) {
  if (info.version == 0) return false;
  const auto size = icon::decode_base64_image(info.icon_base64);
  return size && size->width >= kGroupIconSize && size->height >= kGroupIconSize;
}

void reply_error(http::HttpReply& reply, std::uint16_t status, std::string_view message) {
  http::refuse(reply, {http::RefusalStyle::json_error, message, status});
}

struct PostBody {
  std::vector<settings_records::Group> groups;
};

json::Status read_json(json::Reader& r, PostBody& out) {
  return json::read_record(r, "LauncherGroupsPostRequest", {json::required("groups", out.groups)});
}

}  // namespace

http::Handler quick_launcher_handler(search::CoreSource core, search::AnnotationSource annotations) {
  return [core = std::move(core), annotations = std::move(annotations)](http::RequestContext& context) {
    search::SearchFlavor flavor{true, &launcher_search_permits(), {}};
    // The installed programs by their menu names, also when no drive holds the application folders.
    flavor.leading_rows = [](const records::SearchReqJson& request) {
      return menu_entry_rows(request, application_folders());
    };
    search::serve_name_search(core, annotations, context, flavor);
  };
}

std::optional<std::string> fetch_icon_blocking(const std::string& path) {
  icon::no_icon_placeholder();
  // The lookup runs on a thread of its own so a hung toolkit job costs this request 5 s and no more;
  // the thread finishes on its own later.
  auto answer = std::make_shared<std::promise<icon::MainThreadAnswer>>();
  auto future = answer->get_future();
  try {
    std::thread([answer, path] {
      answer->set_value(icon::request_main_thread_icon(path, kGroupIconSize));
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (future.wait_for(kGroupIconTimeLimit) != std::future_status::ready) return std::nullopt;
  icon::MainThreadAnswer got = future.get();
  auto* pixels = std::get_if<icon::IconPixels>(&got);
  if (!pixels) return std::nullopt;
  auto square = icon::resize_icon_image(std::move(*pixels), kGroupIconSize);
  if (!square) return std::nullopt;
  icon::IconOutcome png = icon::encode_icon_png(*square);
  if (!icon::is_image(png)) return std::nullopt;
  return std::get<icon::IconImage>(std::move(png)).data;
}

bool prune_launcher_group_items(settings_records::LauncherGroupsGetResponse& record,
                                const GroupIconFetch& fetch) {
  std::set<std::string> paths;
  for (const auto& group : record.groups)
    for (const auto& item : group.items) paths.insert(item.path);
  bool changed = false;
  for (auto it = record.icons.begin(); it != record.icons.end();) {
    if (!paths.contains(it->first)) {
      it = record.icons.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (const std::string& path : paths) {
    auto entry = record.icons.find(path);
    if (entry != record.icons.end() && accepted(entry->second)) continue;
    const std::optional<std::string> text = fetch ? fetch(path) : fetch_icon_blocking(path);
    if (text) {
      const auto size = icon::decode_base64_image(*text);
      if (size && size->width >= kGroupIconSize && size->height >= kGroupIconSize) {
        record.icons[path] = settings_records::IconInfo{*text, 1};
        changed = true;
        continue;
      }
    }
    // An old icon that still decodes stays until a better one comes; one that does not decode goes.
    if (entry != record.icons.end() && !icon::decode_base64_image(entry->second.icon_base64)) {
      record.icons.erase(entry);
      changed = true;
    }
  }
  return changed;
}

http::Handler launcher_groups_get_handler(std::string file, GroupIconFetch fetch) {
  return [file = std::move(file), fetch = std::move(fetch)](http::RequestContext& context) {
    try {
      std::lock_guard lock(launcher_groups_file_lock());
      auto loaded = settings_records::load_launcher_groups(file);
      if (!loaded) return reply_error(context.reply, 500, loaded.error().message());
      settings_records::LauncherGroupsGetResponse record =
          loaded->value_or(settings_records::LauncherGroupsGetResponse{});
      if (prune_launcher_group_items(record, fetch)) {
        if (auto saved = settings_records::save_launcher_groups(file, record); !saved)
          return reply_error(context.reply, 500, saved.error().message());
      }
      http::reply_json(context.reply, json::to_text(record));
    } catch (const std::exception&) {
      context.reply.clear_body();
      reply_error(context.reply, 500, "Failed to read saved data");
    }
  };
}

http::Handler launcher_groups_post_handler(std::string file, GroupIconFetch fetch) {
  return [file = std::move(file), fetch = std::move(fetch)](http::RequestContext& context) {
    auto body =
        http::read_json_body<PostBody>(context, {http::RefusalStyle::json_error, "Invalid JSON", 400});
    if (!body) return;
    try {
      std::lock_guard lock(launcher_groups_file_lock());
      settings_records::LauncherGroupsGetResponse record;
      if (auto loaded = settings_records::load_launcher_groups(file); loaded && *loaded)
        record.icons = std::move((*loaded)->icons);
      record.groups = std::move(body->groups);
      prune_launcher_group_items(record, fetch);
      if (auto saved = settings_records::save_launcher_groups(file, record); !saved)
        return http::render_store_failure(context.reply, saved.error().is_no_space(), 500,
                                          saved.error().message());
      http::reply_json(context.reply, R"({"success":true})");
    } catch (const std::exception&) {
      context.reply.clear_body();
      reply_error(context.reply, 500, "Failed to save data");
    }
  };
}

}  // namespace vandrelle::com::launcher
