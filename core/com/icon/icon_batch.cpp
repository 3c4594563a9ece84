#include "core/com/icon/icon_batch.hpp"

#include <algorithm>
#include <future>
#include <mutex>

#include "core/com/icon/icon_images.hpp"
#include "core/com/icon/icon_lookup.hpp"
#include "core/com/icon/png_codec.hpp"
#include "core/com/icon/toolkit_worker.hpp"

namespace vandrelle::com::icon {

namespace {

struct ServerGroup {
  std::string server;
  std::vector<std::string> paths;
  std::vector<IconItemKind> kinds;
  std::vector<std::size_t> positions;
};

std::vector<IconOutcome> resolve_group(const ServerGroup& g, std::uint32_t size) {
  std::vector<IconOutcome> outcomes = resolve_icons(g.paths, g.kinds, g.server, size);
  run_gtk_icon_fallback(g.server, outcomes, size);
  return outcomes;
}

}  // namespace

records::IconResult to_icon_result(const IconOutcome& outcome) {
  if (const auto* image = std::get_if<IconImage>(&outcome))
    return records::IconSuccess{image->data, image->width, image->height, image->format};
  return records::IconError{std::get<IconFailure>(outcome).message};
}

IconOutcome from_icon_result(const records::IconResult& result) {
  if (const auto* s = std::get_if<records::IconSuccess>(&result))
    return IconImage{s->data, s->format, s->width, s->height};
  return IconFailure{std::get<records::IconError>(result).message};
}

void run_gtk_icon_fallback(const std::string& server_name, std::vector<IconOutcome>& outcomes,
                           std::uint32_t size) {
  if (std::all_of(outcomes.begin(), outcomes.end(), is_image)) return;
  const std::uint32_t s = clamp_icon_size(size);
  const IconKey key = IconKey::for_type(server_name, IconType::kFallback, {}, s, 2);
  std::shared_ptr<const IconImage> placeholder;
  {
    LockedIconCache& c = icon_cache();
    std::lock_guard lock(c.mutex);
    placeholder = c.cache.get(key, IconCache::Clock::now());
  }
  if (!placeholder) {
    const auto env = icon_environment();
    IconOutcome made = IconFailure{""};
    if (env->local_fetch) {
      made = env->local_fetch(no_icon_placeholder(), s);
    } else {
      MainThreadAnswer answer = request_main_thread_icon(no_icon_placeholder(), s);
      if (auto* pixels = std::get_if<IconPixels>(&answer)) made = encode_icon_png(*pixels);
    }
    if (!is_image(made)) return;
    placeholder = std::make_shared<const IconImage>(std::get<IconImage>(made));
    LockedIconCache& c = icon_cache();
    std::lock_guard lock(c.mutex);
    c.cache.put(key, *placeholder, IconCache::Clock::now());
  }
  for (IconOutcome& o : outcomes)
    if (!is_image(o)) o = *placeholder;
}

std::vector<std::optional<IconImage>> fetch_icons_batch(std::vector<BatchItem> items, std::uint32_t size) {
  std::vector<std::optional<IconImage>> out(items.size());
  if (items.empty()) return out;
  std::vector<ServerGroup> groups;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const ServerGroup& g) { return g.server == items[i].server_name; });
    if (it == groups.end()) it = groups.insert(groups.end(), ServerGroup{items[i].server_name, {}, {}, {}});
    it->paths.push_back(std::move(items[i].path));
    it->kinds.push_back(items[i].kind);
    it->positions.push_back(i);
  }
  // Every server at once: a slow peer delays the page by its own time limit, not by the sum.
  std::vector<std::future<std::vector<IconOutcome>>> running;
  for (std::size_t g = 1; g < groups.size(); ++g)
    running.push_back(std::async(std::launch::async, resolve_group, std::cref(groups[g]), size));
  std::vector<std::vector<IconOutcome>> results;
  results.push_back(resolve_group(groups[0], size));
  for (auto& f : running) results.push_back(f.get());
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (std::size_t k = 0; k < groups[g].positions.size() && k < results[g].size(); ++k)
      if (auto* image = std::get_if<IconImage>(&results[g][k]))
        out[groups[g].positions[k]] = std::move(*image);
  return out;
}

std::optional<std::vector<std::optional<records::InlineIcon>>> attach_inline_icons(
    const std::vector<records::SearchResultItem>& rows,
    const std::optional<records::InlineIconRequest>& inline_icon) {
  if (!inline_icon) return std::nullopt;
  std::vector<BatchItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows)
    items.push_back(
        {row.server_name, row.full_path, row.folder ? IconItemKind::kDirectory : IconItemKind::kFile});
  std::vector<std::optional<records::InlineIcon>> icons;
  icons.reserve(rows.size());
  for (auto& icon : fetch_icons_batch(std::move(items), inline_icon->size)) {
    if (!icon) {
      icons.emplace_back();
    } else {
      icons.push_back(
          records::InlineIcon{std::move(icon->data), icon->width, icon->height, std::move(icon->format)});
    }
  }
  return icons;
}

}  // namespace vandrelle::com::icon
