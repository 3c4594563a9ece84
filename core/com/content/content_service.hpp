// Content indexing as the daemon runs it: the shared objects, the index and its shared reader, the
// index writer task, the follower of the change bus and the indexing runs, started in the order
// that lets each find what it needs, and the routes that show and steer them.
//
//   options.changes = &bus;   // the bus the live index publishes on
//   auto content = ContentService::start(core, rules_state, options);   // fatal error: stop start-up
//
// Routes (all behind the login token):
//   POST /api/content_status         content_status_handler
//   GET  /api/write_rules_progress   write_rules_progress_handler
//   POST /api/content_index_stop     content_index_stop_handler
//   GET  /api/get_rules              get_rules_handler
//   POST /api/write_rules            write_rules_handler   (route state "data_transmit")
//   POST /api/content_rules/matches  content_rules_matches_handler   (route state "core_data")
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/com/content/content_index.hpp"
#include "core/com/content/content_run.hpp"
#include "core/com/content/content_state.hpp"
#include "core/com/content/index_writer_task.hpp"
#include "core/http/router.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/change_bus/change_bus.hpp"
#include "core/settings_records/content_rules.hpp"

namespace vandrelle::com::content {

// The most decompressed bytes of stored texts the index's reader keeps (see content_service.cpp).
inline constexpr std::size_t kStoreCacheBytes = std::size_t{32} << 20;

struct ContentServiceOptions {
  std::filesystem::path root;  // the working folder: "./index" and "config/rules.json" below it
  std::uint64_t max_batch = 1;
  Extractor extract;  // default: extract_office_text
  WriterTaskOptions writer;
  // The change bus followed for live updates (it must outlive the service); none: no live updates.
  ntfs_cache::ChangeBus* changes = nullptr;
};

class ContentService {
 public:
  // Joins the change bus, opens the index (rebuilding or moving it aside as needed), starts the
  // writer task, loads what is indexed, reads the rules and spawns the first run. The error is the
  // message that stops the daemon's start-up.
  static std::expected<std::shared_ptr<ContentService>, ContentError> start(
      CoreRef core, std::shared_ptr<settings_records::ContentRulesState> rules,
      ContentServiceOptions options);
  ~ContentService();

  ContentShared& shared() { return shared_; }
  const ContentIndex& index() const { return *index_; }
  const textrix::IndexReader& reader() const { return *reader_; }
  settings_records::ContentRulesState& rules() { return *rules_; }
  RunContext run_context() const;

 private:
  ContentService() = default;
  ContentShared shared_;
  CoreRef core_;
  std::shared_ptr<settings_records::ContentRulesState> rules_;
  ContentServiceOptions options_;
  std::optional<ContentIndex> index_;
  std::optional<textrix::IndexReader> reader_;
  std::shared_ptr<WriterInbox> inbox_;
  WriterInbox::RunSender run_sender_;
  ntfs_cache::ChangeBus::Subscription changes_;
  std::unique_ptr<ContentIndexWriterTask> writer_;
  std::thread first_run_;
};

http::Handler content_status_handler(std::shared_ptr<ContentService> service);
http::Handler write_rules_progress_handler(std::shared_ptr<ContentService> service);
http::Handler content_index_stop_handler(std::shared_ptr<ContentService> service);
http::Handler get_rules_handler(std::shared_ptr<ContentService> service);
http::Handler write_rules_handler();
// The files the posted rules (saved or not) select, each rule alone and all together, as the next
// run would select them: {"rules": [counts], "total": count}.
http::Handler content_rules_matches_handler();

// The JSON replies, for tests.
std::string content_status_json(const ContentProgress& progress, std::size_t searchable_files);
std::string write_rules_progress_json(const ContentProgress& progress);

}  // namespace vandrelle::com::content
