// The settings bundle with a large annotations file: bundle_bench ROOT PINS.
//
// Walks ROOT into a name index, pins the first PINS files found under it, and in a temporary
// working folder times (best of 3): the export (collect and write the reply), reading the
// reply's "backend" text with the bundle reader beside nlohmann::json::parse of the same text,
// and the import (file and state snapshots, backup, apply, annotation rebuild against the index).
// Prints one figure per line: "name value".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/com/search_annotations/annotation_state.hpp"
#include "core/ntfs_cache/drive_walk.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/bundle_import.hpp"
#include "core/settings_records/settings_bundle.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Keeps the fastest of the runs: times of 12, 9 and 10 ms give 9. Whatever f assigns to captured
// variables stays from the last run, which the later steps of main rely on.
template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, ms_since(t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandrelle;
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: bundle_bench ROOT PINS\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::size_t pins = std::stoul(argv[2]);

  ntfs_cache::CoreData core;
  std::shared_mutex lock;
  // The index_build_ms figure covers the walk, adding the drive and building the views.
  auto t0 = Clock::now();
  auto scan = ntfs_cache::scan_drive(root, [](std::string_view) {});
  if (!scan) {
    std::fprintf(stderr, "walk failed\n");
    return 1;
  }
  core.add_drive(std::move(*scan), root, "local", true);
  core.build_views();
  std::printf("index_build_ms %.1f\n", ms_since(t0));

  // The process id keeps benches running side by side in separate folders, and the removal clears
  // leftovers under the same name.
  const fs::path work = fs::temp_directory_path() / ("vandrelle-bundle-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "config");
  settings::Config config = settings::first_start_config("bench-pass");
  if (!settings::save_config_file(work / settings::work_paths::kConfigPath, config,
                                  settings::ConfigLayout::kIndented))
    return 1;
  settings_records::SearchAnnotationsFile notes = settings_records::default_search_annotations_file();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Tested before each push, so PINS is an upper bound and 0 pins nothing. A tree with fewer
    // regular files yields fewer pins, hence the printed count.
    if (notes.entries.size() >= pins) break;
    if (entry.is_regular_file()) notes.entries.push_back({entry.path().string(), true, std::nullopt});
  }
  if (!settings_records::write_search_annotations_file(notes, work)) return 1;
  std::printf("pinned_entries %zu\n", notes.entries.size());

  settings_records::SettingsHome home;
  home.root = work;
  home.loaded_config = config;
  home.states = settings_records::open_settings_states(work);

  std::string reply;
  std::printf("export_ms %.1f\n", best_ms(3, [&] {
                reply = settings_records::write_bundle_export_response(
                    settings_records::collect_backend_bundle(home, true));
              }));
  std::printf("export_bytes %zu\n", reply.size());
  // Cuts the backend value out of the reply text without parsing it. This needs "backend" to be
  // the last member and the reply to end right at its closing brace: {"a":1,"backend":{"b":2}}
  // leaves {"b":2}} after the prefix, and dropping one character gives {"b":2}.
  const std::string prefix = R"("backend":)";
  const std::string backend = reply.substr(reply.find(prefix) + prefix.size(), std::string::npos);
  const std::string backend_text = backend.substr(0, backend.size() - 1);

  settings_records::SettingsBackendBundle bundle;
  std::printf("bundle_read_ms %.1f\n", best_ms(3, [&] {
                // Each run needs its own reader over the text. Moving the result into bundle is
                // timed too, and the import below uses that bundle.
                json::Reader r(backend_text);
                auto read = settings_records::read_settings_backend_bundle(r);
                if (read) bundle = std::move(*read);
              }));
  std::printf("nlohmann_parse_ms %.1f\n", best_ms(3, [&] {
                auto tree = nlohmann::json::parse(backend_text);
                // Looking at the tree uses the parse result. Its destruction at the end of the
                // lambda falls within the measured time.
                if (tree.empty()) std::printf("empty\n");
              }));

  com::search_annotations::AnnotationStore store(work);
  double rebuild_ms = 0;
  // Handed to the import as its annotation step, so this time is also contained in import_ms. Each
  // call overwrites rebuild_ms, so the figure printed later belongs to the last rebuild and not to
  // the fastest import.
  const auto rebuild = [&]() -> std::expected<void, settings_records::Error> {
    const auto r0 = Clock::now();
    auto loaded = store.load(core, lock);
    rebuild_ms = ms_since(r0);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return {};
  };
  bool ok = true;
  std::printf("import_ms %.1f\n", best_ms(3, [&] {
                // After one failure the short circuit skips the remaining imports, which then take
                // almost no time, so import_ms is meaningful only when the program exits with 0.
                ok = ok && settings_records::import_backend_bundle(bundle, home, rebuild).has_value();
              }));
  std::printf("annotation_rebuild_ms %.1f\n", rebuild_ms);
  // Counts the keys held by the store after the last load, to be compared with pinned_entries.
  std::printf("resolved_pins %zu\n", store.current()->pinned_keys.size());
  fs::remove_all(work);
  return ok ? 0 : 1;
}
