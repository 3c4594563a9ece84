// `TextrixError`: the one error value of the full-text engine. Every fallible engine operation
// returns `std::expected<T, TextrixError>` (alias `TextrixResult<T>`). The display texts are part
// of the contract: the content indexing logs them and shows some to the user.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "textrix/common/aggregation_error.hpp"
#include "textrix/common/data_corruption.hpp"
#include "textrix/common/deserialize_error.hpp"
#include "textrix/common/directory_errors.hpp"
#include "textrix/common/format_incompatibility.hpp"
#include "textrix/common/io_error.hpp"

namespace textrix {

class TextrixError {
 public:
  // The 21 kinds, in their fixed order.
  enum class Kind {
    AggregationError,             // display: the aggregation failure's own text
    OpenDirectoryError,           // "Failed to open the directory: '{debug}'"
    OpenReadError,                // "Failed to open file for read: '{debug}'"
    OpenWriteError,               // "Failed to open file for write: '{debug}'"
    IndexAlreadyExists,           // "Index already exists"
    LockFailure,                  // "Failed to acquire Lockfile: {lock debug}. {Some(\"t\")|None}"
    IoError,                      // "An IO error occurred: '{display}'"
    DataCorruption,               // "Data corrupted: '{debug}'"
    Poisoned,                     // "A thread holding the locked panicked and poisoned the lock"
    FieldNotFound,                // "The field does not exist: '{}'"
    InvalidArgument,              // "An invalid argument was passed: '{}'"
    ErrorInThread,                // "An error occurred in a thread: '{}'"
    IndexBuilderMissingArgument,  // "Missing required index builder argument when open/create index: '{}'"
    SchemaError,                  // "Schema error: '{}'"
    SystemError,                  // "System error.'{}'"
    IncompatibleIndex,            // the incompatibility's display alone
    InternalError,                // "Internal error: '{}'"
    DeserializeError,             // "Deserialize error: {display}"
    MissingPlugin,                // "Missing required segment plugin(s) for extension(s): {}. ..."
    ConflictingPlugins,           // "Conflicting segment plugins claim the same extension(s): {}. ..."
    UnexpectedPlugin,             // "Segment plugin(s) for extension(s) {} were registered on ..."
  };

  // Factories, one per kind.
  static TextrixError aggregation(AggregationError e);
  static TextrixError open_directory(OpenDirectoryError e);
  static TextrixError open_read(OpenReadError e);
  static TextrixError open_write(OpenWriteError e);
  static TextrixError index_already_exists();
  static TextrixError lock_failure(LockAcquireError e, std::optional<std::string> text = std::nullopt);
  static TextrixError io(IoError e);
  static TextrixError data_corruption(DataCorruption e);
  static TextrixError poisoned();
  static TextrixError field_not_found(std::string field_name);
  static TextrixError invalid_argument(std::string text);
  static TextrixError error_in_thread(std::string text);
  static TextrixError index_builder_missing_argument(std::string argument_name);
  static TextrixError schema_error(std::string text);
  static TextrixError system_error(std::string text);
  static TextrixError incompatible_index(FormatIncompatibility e);
  static TextrixError internal_error(std::string text);
  static TextrixError deserialize(DeserializeError e);
  static TextrixError missing_plugin(std::string extensions);
  static TextrixError conflicting_plugins(std::string extensions);
  static TextrixError unexpected_plugin(std::string extensions);

  // Shorthand for a corruption report: `DataCorruption` with an optional file.
  static TextrixError corruption(std::string comment,
                                 std::optional<std::filesystem::path> filepath = std::nullopt);

  Kind kind() const { return kind_; }
  static std::string_view kind_name(Kind kind);

  // User-facing text (table above).
  std::string display() const;
  // Debug form: `Kind`, `Kind(payload debug, ...)`.
  std::string debug() const;
  // The display text of the nested value for the three open-error kinds and for an aggregation
  // failure that wraps a date-histogram parse failure; nothing for every other kind.
  std::optional<std::string> cause() const;

  // Payload accessors; each answers nullptr when the error is of another kind.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const OpenDirectoryError* open_directory_error() const {
    return std::get_if<OpenDirectoryError>(&payload_);
  }
  const OpenReadError* open_read_error() const { return std::get_if<OpenReadError>(&payload_); }
  const OpenWriteError* open_write_error() const { return std::get_if<OpenWriteError>(&payload_); }
  const LockAcquireError* lock_error() const { return std::get_if<LockAcquireError>(&payload_); }
  const DataCorruption* data_corruption_value() const { return std::get_if<DataCorruption>(&payload_); }
  const FormatIncompatibility* incompatibility() const {
    return std::get_if<FormatIncompatibility>(&payload_);
  }
  const DeserializeError* deserialize_error() const { return std::get_if<DeserializeError>(&payload_); }
  const AggregationError* aggregation_error() const { return std::get_if<AggregationError>(&payload_); }
  // The text of text-carrying kinds (and the optional text of LockFailure), else empty.
  const std::string& text() const { return text_; }
  bool has_lock_text() const { return has_text_; }

 private:
  using Payload =
      std::variant<std::monostate, AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError,
                   LockAcquireError, IoError, DataCorruption, FormatIncompatibility, DeserializeError>;
  TextrixError(Kind kind, Payload payload, std::string text = {}, bool has_text = false)
      : kind_(kind), payload_(std::move(payload)), text_(std::move(text)), has_text_(has_text) {}

  Kind kind_;
  Payload payload_;
  std::string text_;
  bool has_text_ = false;  // LockFailure: whether the optional text is present
};

template <class T>
using TextrixResult = std::expected<T, TextrixError>;

// `std::unexpected(TextrixError::...)` without spelling the type at every return.
inline std::unexpected<TextrixError> fail(TextrixError e) { return std::unexpected(std::move(e)); }

}  // namespace textrix
