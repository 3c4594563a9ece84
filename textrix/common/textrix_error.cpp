/*
 * Builds error values and turns them into text. Each factory fixes a kind together with the
 * payload or text that belongs to it; display(), debug() and cause() later switch on that kind and
 * take the matching alternative out of the variant with std::get. That pairing is the rule that
 * holds the class together: a kind stored with a different alternative would make std::get throw
 * std::bad_variant_access while the error is being printed. Kinds without a structured payload
 * hold std::monostate and, where they carry a message, keep it in text_.
 */
#include "textrix/common/textrix_error.hpp"

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"

namespace textrix {

TextrixError TextrixError::aggregation(AggregationError e) { return {Kind::AggregationError, std::move(e)}; }
TextrixError TextrixError::open_directory(OpenDirectoryError e) {
  return {Kind::OpenDirectoryError, std::move(e)};
}
TextrixError TextrixError::open_read(OpenReadError e) { return {Kind::OpenReadError, std::move(e)}; }
TextrixError TextrixError::open_write(OpenWriteError e) { return {Kind::OpenWriteError, std::move(e)}; }
TextrixError TextrixError::index_already_exists() { return {Kind::IndexAlreadyExists, std::monostate{}}; }
// An absent text and a given empty string both leave text_ empty, so the flag records which it
// was: the first prints as None, the second as Some(...).
TextrixError TextrixError::lock_failure(LockAcquireError e, std::optional<std::string> text) {
  const bool has = text.has_value();
  return {Kind::LockFailure, std::move(e), has ? std::move(*text) : std::string(), has};
}
TextrixError TextrixError::io(IoError e) { return {Kind::IoError, std::move(e)}; }
TextrixError TextrixError::data_corruption(DataCorruption e) { return {Kind::DataCorruption, std::move(e)}; }
TextrixError TextrixError::poisoned() { return {Kind::Poisoned, std::monostate{}}; }
// The text kinds leave has_text_ at its default of false even though text_ is set, so
// has_lock_text() says something about LockFailure alone.
TextrixError TextrixError::field_not_found(std::string t) {
  return {Kind::FieldNotFound, std::monostate{}, std::move(t)};
}
TextrixError TextrixError::invalid_argument(std::string t) {
  return {Kind::InvalidArgument, std::monostate{}, std::move(t)};
}
TextrixError TextrixError::error_in_thread(std::string t) {
  return {Kind::ErrorInThread, std::monostate{}, std::move(t)};
}
TextrixError TextrixError::index_builder_missing_argument(std::string t) {
  return {Kind::IndexBuilderMissingArgument, std::monostate{}, std::move(t)};
}
TextrixError TextrixError::schema_error(std::string t) {
  return {Kind::SchemaError, std::monostate{}, std::move(t)};
}
TextrixError TextrixError::system_error(std::string t) {
  return {Kind::SystemError, std::monostate{}, std::move(t)};
}
TextrixError TextrixError::incompatible_index(FormatIncompatibility e) {
  return {Kind::IncompatibleIndex, std::move(e)};
}
TextrixError TextrixError::internal_error(std::string t) {
  return {Kind::InternalError, std::monostate{}, std::move(t)};
}
TextrixError TextrixError::deserialize(DeserializeError e) { return {Kind::DeserializeError, std::move(e)}; }
TextrixError TextrixError::missing_plugin(std::string t) {
  return {Kind::MissingPlugin, std::monostate{}, std::move(t)};
}
TextrixError TextrixError::conflicting_plugins(std::string t) {
  return {Kind::ConflictingPlugins, std::monostate{}, std::move(t)};
}
TextrixError TextrixError::unexpected_plugin(std::string t) {
  return {Kind::UnexpectedPlugin, std::monostate{}, std::move(t)};
}

// Goes through data_corruption(), so the result cannot be told from one built with that factory.
// The DataCorruption fields are filled path first, the reverse of the parameter order here.
TextrixError TextrixError::corruption(std::string comment, std::optional<std::filesystem::path> filepath) {
  return data_corruption(DataCorruption{std::move(filepath), std::move(comment)});
}

std::string_view TextrixError::kind_name(Kind kind) {
  // Indexed by the numeric value of Kind, so the entries must stay in the order of the enum:
  // LockFailure has the value 5 and reads the sixth name. A kind inserted there without its name
  // here shifts every later name, and one added at the end reads past the array. The returned view
  // points at string literals and stays valid for the whole run.
  static constexpr std::string_view kNames[] = {"AggregationError",
                                                "OpenDirectoryError",
                                                "OpenReadError",
                                                "OpenWriteError",
                                                "IndexAlreadyExists",
                                                "LockFailure",
                                                "IoError",
                                                "DataCorruption",
                                                "Poisoned",
                                                "FieldNotFound",
                                                "InvalidArgument",
                                                "ErrorInThread",
                                                "IndexBuilderMissingArgument",
                                                "SchemaError",
                                                "SystemError",
                                                "IncompatibleIndex",
                                                "InternalError",
                                                "DeserializeError",
                                                "MissingPlugin",
                                                "ConflictingPlugins",
                                                "UnexpectedPlugin"};
  return kNames[static_cast<int>(kind)];
}

namespace {

// Keeps presence apart from content for LockFailure, the one kind whose text is optional; the
// quoting applies only to a text that is present.
std::string optional_text_debug(bool has, const std::string& text) {
  return has ? fmt::format("Some({})", debug_quote(text)) : std::string("None");
}

}  // namespace

std::string TextrixError::display() const {
  // There is no default label, so a compiler that warns about unhandled enum values can point out
  // a kind added without a text. Whether a payload appears in its debug or its display form
  // differs from case to case and is part of the fixed wording.
  switch (kind_) {
    case Kind::AggregationError:
      // The aggregation failure speaks for itself, with no prefix; IncompatibleIndex below does
      // the same.
      return std::get<AggregationError>(payload_).display();
    case Kind::OpenDirectoryError:
      return fmt::format("Failed to open the directory: '{}'",
                         std::get<OpenDirectoryError>(payload_).debug());
    case Kind::OpenReadError:
      return fmt::format("Failed to open file for read: '{}'", std::get<OpenReadError>(payload_).debug());
    case Kind::OpenWriteError:
      return fmt::format("Failed to open file for write: '{}'", std::get<OpenWriteError>(payload_).debug());
    case Kind::IndexAlreadyExists:
      return "Index already exists";
    case Kind::LockFailure:
      // With a lock error whose debug form is X and no text, this gives "Failed to acquire
      // Lockfile: X. None".
      return fmt::format("Failed to acquire Lockfile: {}. {}", std::get<LockAcquireError>(payload_).debug(),
                         optional_text_debug(has_text_, text_));
    case Kind::IoError:
      return fmt::format("An IO error occurred: '{}'", std::get<IoError>(payload_).display());
    case Kind::DataCorruption:
      return fmt::format("Data corrupted: '{}'", std::get<DataCorruption>(payload_).debug());
    case Kind::Poisoned:
      return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound:
      // The stored text goes in as an argument, never as the format string, so braces inside a
      // field name are printed as they are.
      return fmt::format("The field does not exist: '{}'", text_);
    case Kind::InvalidArgument:
      return fmt::format("An invalid argument was passed: '{}'", text_);
    case Kind::ErrorInThread:
      return fmt::format("An error occurred in a thread: '{}'", text_);
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("Missing required index builder argument when open/create index: '{}'", text_);
    case Kind::SchemaError:
      return fmt::format("Schema error: '{}'", text_);
    case Kind::SystemError:
      return fmt::format("System error.'{}'", text_);
    case Kind::IncompatibleIndex:
      return std::get<FormatIncompatibility>(payload_).display();
    case Kind::InternalError:
      return fmt::format("Internal error: '{}'", text_);
    case Kind::DeserializeError:
      return fmt::format("Deserialize error: {}", std::get<DeserializeError>(payload_).display());
    case Kind::MissingPlugin:
      return fmt::format(
          "Missing required segment plugin(s) for extension(s): {}. Re-register via Index::register_plugin "
          "before "
          "writing, merging, or garbage collecting.",
          text_);
    case Kind::ConflictingPlugins:
      return fmt::format(
          "Conflicting segment plugins claim the same extension(s): {}. Each extension must be owned by "
          "exactly one "
          "registered plugin.",
          text_);
    case Kind::UnexpectedPlugin:
      return fmt::format(
          "Segment plugin(s) for extension(s) {} were registered on a non-empty index whose existing "
          "segments do "
          "not contain them. The plugin set is fixed once an index has segments; create a new index to "
          "change it.",
          text_);
  }
  // Reached only if kind_ holds a value outside the enum, since every listed kind returns above;
  // without it such a value would run off the end of a non-void function.
  return {};
}

std::string TextrixError::debug() const {
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    // These two kinds carry neither payload nor text, so the bare name is printed without
    // parentheses.
    case Kind::IndexAlreadyExists:
    case Kind::Poisoned:
      return std::string(name);
    case Kind::LockFailure:
      return fmt::format("{}({}, {})", name, std::get<LockAcquireError>(payload_).debug(),
                         optional_text_debug(has_text_, text_));
    case Kind::AggregationError:
      return fmt::format("{}({})", name, std::get<AggregationError>(payload_).debug());
    case Kind::OpenDirectoryError:
      return fmt::format("{}({})", name, std::get<OpenDirectoryError>(payload_).debug());
    case Kind::OpenReadError:
      return fmt::format("{}({})", name, std::get<OpenReadError>(payload_).debug());
    case Kind::OpenWriteError:
      return fmt::format("{}({})", name, std::get<OpenWriteError>(payload_).debug());
    case Kind::IoError:
      return fmt::format("{}({})", name, std::get<IoError>(payload_).debug());
    case Kind::DataCorruption:
      return fmt::format("{}({})", name, std::get<DataCorruption>(payload_).debug());
    case Kind::IncompatibleIndex:
      return fmt::format("{}({})", name, std::get<FormatIncompatibility>(payload_).debug());
    case Kind::DeserializeError:
      return fmt::format("{}({})", name, std::get<DeserializeError>(payload_).debug());
    // Takes the kinds that have only a text, such as FieldNotFound. A new kind with a structured
    // payload needs its own case above, otherwise it would land here and print its empty text_ in
    // place of the payload.
    default:
      return fmt::format("{}({})", name, debug_quote(text_));
  }
}

// Complements display() for the open errors: there the nested value is embedded in its debug form,
// here it is given in its display form. The result is an owned string, so it may outlive the
// error.
std::optional<std::string> TextrixError::cause() const {
  switch (kind_) {
    case Kind::OpenDirectoryError:
      return std::get<OpenDirectoryError>(payload_).display();
    case Kind::OpenReadError:
      return std::get<OpenReadError>(payload_).display();
    case Kind::OpenWriteError:
      return std::get<OpenWriteError>(payload_).display();
    case Kind::AggregationError:
      // The nested cause comes as a pointer that is null when the aggregation failure wraps
      // nothing, hence the test before display() is called on it.
      if (const auto* p = std::get<AggregationError>(payload_).cause()) return p->display();
      return std::nullopt;
    // IoError, DataCorruption, LockFailure and others hold a payload too but report no cause;
    // callers reach those values through the payload accessors.
    default:
      return std::nullopt;
  }
}

}  // namespace textrix
