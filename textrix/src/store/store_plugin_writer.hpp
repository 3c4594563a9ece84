// `StorePluginWriter`: the store writer of a new segment. A segment whose documents keep their
// order writes its "store" component directly. A segment whose documents get a new order (an
// index sorted by a field) first writes the temporary "store.temp" component, uncompressed in
// 16,000-byte blocks, and `resort_docstore` rewrites it into "store" in the new order with the
// index's settings. Owned by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/directory.hpp"
#include "textrix/src/store/doc_store_settings.hpp"
#include "textrix/src/store/store_writer.hpp"

namespace textrix {

class StorePluginWriter {
 public:
  // The component paths of one segment.
  struct Paths {
    Path store;       // "<segment>.store"
    Path temp_store;  // "<segment>.store.temp"
  };

  // A writer on `paths.store` with `settings` (`on_temp_store` false), or on `paths.temp_store`
  // with no compression, 16,000-byte blocks and the settings' thread choice (`on_temp_store`
  // true). Errors: OpenWriteError; IoError when the store writer cannot be created.
  static TextrixResult<StorePluginWriter> create(const Directory& directory, Paths paths,
                                                 DocStoreSettings settings, bool on_temp_store);

  StoreWriter& writer() { return writer_; }
  const StoreWriter& writer() const { return writer_; }
  bool on_temp_store() const { return on_temp_store_; }

  // Finishes the store and consumes the writer. With `new_to_old` (for each new document id its
  // old id) on a temporary store: closes it, rewrites every document in the new order into
  // "store" and closes that. Otherwise only closes. Errors: InternalError carrying the I/O error's
  // text when a writer cannot be closed or created; OpenWriteError / OpenReadError for the two
  // components; IoError when the temporary store cannot be opened or a write fails; the temporary
  // store's read errors unchanged (an old id beyond it is InvalidArgument).
  TextrixResult<void> resort_docstore(std::optional<std::span<const std::uint32_t>> new_to_old) &&;

 private:
  StorePluginWriter(std::unique_ptr<Directory> directory, Paths paths, DocStoreSettings settings,
                    StoreWriter writer, bool on_temp_store)
      : directory_(std::move(directory)),
        paths_(std::move(paths)),
        settings_(settings),
        writer_(std::move(writer)),
        on_temp_store_(on_temp_store) {}

  std::unique_ptr<Directory> directory_;
  Paths paths_;
  DocStoreSettings settings_;
  StoreWriter writer_;
  bool on_temp_store_;
};

}  // namespace textrix
