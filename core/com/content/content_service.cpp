#include "core/com/content/content_service.hpp"

#include <mutex>

#include "core/com/content/live_updates.hpp"

namespace vandrelle::com::content {

std::expected<std::shared_ptr<ContentService>, ContentError> ContentService::start(
    CoreRef core, std::shared_ptr<settings_records::ContentRulesState> rules, ContentServiceOptions options) {
  std::shared_ptr<ContentService> service(new ContentService());
  service->core_ = core;
  service->rules_ = std::move(rules);
  if (!options.extract) options.extract = default_extractor();
  options.writer.chunk_size = std::max<std::uint64_t>(options.max_batch, 1);
  service->options_ = options;

  // The bus first: changes that arrive while the index opens wait in the writer's live channel.
  service->inbox_ = WriterInbox::make();
  service->run_sender_ = service->inbox_->run_sender();
  if (options.changes != nullptr) {
    LiveContext live{&service->shared_, core, service->rules_.get(), service->inbox_->live_sender(),
                     options.extract};
    service->changes_ = follow_changes(*options.changes, std::move(live));
  }

  auto opened = open_content_index(options.root.empty() ? std::filesystem::path(kContentIndexDir)
                                                        : options.root / "index");
  if (!opened) return std::unexpected(opened.error());
  service->index_ = std::move(*opened);
  textrix::IndexReaderOptions reader_options;
  reader_options.reload_mode = textrix::ReloadMode::Manual;
  // The stored texts' decompressed blocks, for snippets and previews: one cache for all the
  // segments, bounded in bytes. 32 MiB holds the blocks of the last thousand or so rows shown
  // (a block is 16-64 KiB), so paging back and running a search again read no block twice.
  reader_options.store_cache_bytes = kStoreCacheBytes;
  auto reader = textrix::IndexReader::open(service->index_->index, reader_options);
  if (!reader)
    return content_failure(ContentFailure::engine, "Failed to get index reader: " + reader.error().display());
  service->reader_ = std::move(*reader);
  service->shared_.progress.start_time.store(now_micros());
  service->writer_ = std::make_unique<ContentIndexWriterTask>(
      service->shared_, *service->index_, *service->reader_, service->inbox_, options.writer);
  if (auto loaded =
          load_content_index_entries(service->shared_, core, *service->index_, service->run_sender_);
      !loaded)
    return std::unexpected(loaded.error());
  settings_records::read_content_rules(*service->rules_, options.root);
  service->first_run_ = spawn_content_indexing(service->run_context());
  return service;
}

RunContext ContentService::run_context() const {
  RunContext context;
  context.shared = const_cast<ContentShared*>(&shared_);
  context.core = core_;
  context.rules = rules_.get();
  context.root = options_.root;
  context.writer = run_sender_;
  context.max_batch = options_.max_batch;
  context.extract = options_.extract;
  return context;
}

ContentService::~ContentService() {
  if (first_run_.joinable()) first_run_.join();
  // What the bus queued for content is handled before the writer stops taking documents.
  changes_.end();
  run_sender_.reset();
  if (writer_) writer_->join();
}

}  // namespace vandrelle::com::content
