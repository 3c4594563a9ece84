// Text forms of the nested failure values. Display texts are user-visible and fixed; debug forms
// follow one rule: a bare variant prints its name, unnamed payloads go in parentheses, named
// fields go in "Name { field: value, ... }".
#include <fmt/format.h>

#include "textrix/common/aggregation_error.hpp"
#include "textrix/common/data_corruption.hpp"
#include "textrix/common/debug_text.hpp"
#include "textrix/common/deserialize_error.hpp"
#include "textrix/common/directory_errors.hpp"
#include "textrix/common/format_incompatibility.hpp"

namespace textrix {

// ---- OpenDirectoryError ----

OpenDirectoryError OpenDirectoryError::does_not_exist(std::filesystem::path p) {
  // Aggregate initialization in member order: variant, path, io_error. The I/O error is left at
  // its default, and neither text form reads it for this variant.
  return {Variant::DoesNotExist, std::move(p)};
}
OpenDirectoryError OpenDirectoryError::not_a_directory(std::filesystem::path p) {
  return {Variant::NotADirectory, std::move(p)};
}
OpenDirectoryError OpenDirectoryError::failed_to_create_temp_dir(IoError e) {
  // The empty braces hold the place of `path`, which comes before `io_error` in the struct; the
  // texts of this variant do not use a path.
  return {Variant::FailedToCreateTempDir, {}, std::move(e)};
}
OpenDirectoryError OpenDirectoryError::io(IoError e, std::filesystem::path directory_path) {
  // The members are filled in declaration order, path before error, which is the reverse of the
  // parameter order.
  return {Variant::IoError, std::move(directory_path), std::move(e)};
}

// Nested errors are shown through their own display form, so the whole message stays in display
// style. The path is plain text inside single quotes, except for the I/O variant.
std::string OpenDirectoryError::display() const {
  switch (variant) {
    case Variant::DoesNotExist:
      return fmt::format("Directory does not exist: '{}'.", path_plain(path));
    case Variant::NotADirectory:
      return fmt::format("Path exists but is not a directory: '{}'.", path_plain(path));
    case Variant::FailedToCreateTempDir:
      return fmt::format("Failed to create a temporary directory: '{}'.", io_error.display());
    case Variant::IoError:
      // `path_debug` brings its own double quotes, so the path appears as '"/data/idx"' here, with
      // both kinds of quote.
      return fmt::format("IoError '{}' while create directory in: '{}'.", io_error.display(),
                         path_debug(path));
  }
  // Reached only if `variant` holds a value that is no enumerator. With no default label, a
  // compiler can warn when a new variant lacks a case.
  return {};
}

std::string OpenDirectoryError::debug() const {
  switch (variant) {
    case Variant::DoesNotExist:
      return fmt::format("DoesNotExist({})", path_debug(path));
    case Variant::NotADirectory:
      return fmt::format("NotADirectory({})", path_debug(path));
    case Variant::FailedToCreateTempDir:
      return fmt::format("FailedToCreateTempDir({})", io_error.debug());
    case Variant::IoError:
      // Doubled braces are how fmt prints a literal brace; single ones would be taken as a
      // placeholder.
      return fmt::format("IoError {{ io_error: {}, directory_path: {} }}", io_error.debug(),
                         path_debug(path));
  }
  return {};
}

// ---- OpenReadError ----

OpenReadError OpenReadError::file_does_not_exist(std::filesystem::path p) {
  // Starts from a default value and sets only the fields this variant uses; the others keep their
  // defaults and are not printed.
  OpenReadError e;
  e.variant = Variant::FileDoesNotExist;
  e.filepath = std::move(p);
  return e;
}
OpenReadError OpenReadError::io(IoError err, std::filesystem::path filepath) {
  OpenReadError e;
  e.variant = Variant::IoError;
  e.io_error = std::move(err);
  e.filepath = std::move(filepath);
  return e;
}
OpenReadError OpenReadError::incompatible_index(FormatIncompatibility f) {
  OpenReadError e;
  e.variant = Variant::IncompatibleIndex;
  // The mismatch is stored whole, so both text forms can delegate to it instead of rebuilding its
  // message.
  e.incompatibility = std::move(f);
  return e;
}

std::string OpenReadError::display() const {
  switch (variant) {
    case Variant::FileDoesNotExist:
      // No quotes in the format string, because `path_debug` already puts the path in double
      // quotes.
      return fmt::format("Files does not exist: {}", path_debug(filepath));
    case Variant::IoError:
      return fmt::format("IoError: '{}' happened while opening the following file for Read: {}.",
                         io_error.display(), path_plain(filepath));
    case Variant::IncompatibleIndex:
      // Display nests display and debug nests debug; mixing them would put field dumps into
      // user-visible text.
      return fmt::format("Index version unsupported: {}", incompatibility.display());
  }
  return {};
}

std::string OpenReadError::debug() const {
  switch (variant) {
    case Variant::FileDoesNotExist:
      return fmt::format("FileDoesNotExist({})", path_debug(filepath));
    case Variant::IoError:
      return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error.debug(), path_debug(filepath));
    case Variant::IncompatibleIndex:
      return fmt::format("IncompatibleIndex({})", incompatibility.debug());
  }
  return {};
}

// ---- OpenWriteError ----

OpenWriteError OpenWriteError::file_already_exists(std::filesystem::path p) {
  // The I/O error keeps its default here; only the `IoError` variant prints it.
  return {Variant::FileAlreadyExists, std::move(p)};
}
OpenWriteError OpenWriteError::io(IoError e, std::filesystem::path filepath) {
  return {Variant::IoError, std::move(filepath), std::move(e)};
}

std::string OpenWriteError::display() const {
  switch (variant) {
    case Variant::FileAlreadyExists:
      return fmt::format("File already exists: '{}'", path_plain(filepath));
    case Variant::IoError:
      // Unlike the directory error's I/O text, this one prints the path in plain form, so only the
      // single quotes surround it.
      return fmt::format("IoError '{}' while opening file for write: '{}'.", io_error.display(),
                         path_plain(filepath));
  }
  return {};
}

std::string OpenWriteError::debug() const {
  switch (variant) {
    case Variant::FileAlreadyExists:
      return fmt::format("FileAlreadyExists({})", path_debug(filepath));
    case Variant::IoError:
      // Both payloads are named fields, hence the braces; the single path of the variant above
      // goes in parentheses.
      return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error.debug(), path_debug(filepath));
  }
  return {};
}

// ---- DeleteFailure, LockAcquireError ----

DeleteFailure DeleteFailure::file_does_not_exist(std::filesystem::path p) {
  // Callers tell a missing file from other failures by this variant, not by looking into an I/O
  // error, which stays at its default.
  return {Variant::FileDoesNotExist, std::move(p)};
}
DeleteFailure DeleteFailure::io(IoError e, std::filesystem::path filepath) {
  return {Variant::IoError, std::move(filepath), std::move(e)};
}

std::string DeleteFailure::debug() const {
  // With two variants one test is enough. A third variant would fall into the `IoError` text below
  // unless it gets a branch of its own.
  if (variant == Variant::FileDoesNotExist) return fmt::format("FileDoesNotExist({})", path_debug(filepath));
  return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_error.debug(), path_debug(filepath));
}

std::string LockAcquireError::debug() const {
  if (variant == Variant::LockBusy) return "LockBusy";
  // The error is the only payload and is unnamed in the text, so it goes in parentheses, without
  // the field names that `DeleteFailure` prints.
  return fmt::format("IoError({})", io_error.debug());
}

// ---- Version, FormatIncompatibility ----

std::string Version::debug() const {
  // This form is also embedded in the debug text of a format mismatch, once for the library and
  // once for the index.
  return fmt::format("Version {{ major: {}, minor: {}, patch: {}, index_format_version: {} }}", major, minor,
                     patch, index_format_version);
}

const Version& engine_version() {
  // A function-local static is built once by the first caller; others wait for it.
  static const Version v{0, 27, 0, kFormatWritten};
  // The reference stays valid until static destruction at program exit, so callers may hold on to
  // it without copying.
  return v;
}

// Both arguments have the same type, so swapping them compiles without complaint and would make
// the message advise the wrong version. The library comes first, the index second.
FormatIncompatibility FormatIncompatibility::index_format_mismatch(Version library, Version index) {
  FormatIncompatibility f;
  f.variant = Variant::IndexFormatMismatch;
  f.library_version = library;
  f.index_version = index;
  return f;
}

// Uses its own pair of string fields; the two `Version` fields stay at their defaults. The order
// is again library first, then index.
FormatIncompatibility FormatIncompatibility::compression_format_mismatch(std::string library,
                                                                         std::string index) {
  FormatIncompatibility f;
  f.variant = Variant::CompressionFormatMismatch;
  f.library_format = std::move(library);
  f.index_format = std::move(index);
  return f;
}

std::string FormatIncompatibility::display() const {
  // The advice is built from the index's version, because the existing index decides which library
  // can read it. An index written by major 0, minor 22 yields "(e.g. 0.22.x)". Its format number
  // is printed twice: once as the finding and once as the target.
  if (variant == Variant::IndexFormatMismatch) {
    return fmt::format(
        "Library version: {}, index version: {}. Change textrix to a version compatible with index format {} "
        "(e.g. {}.{}.x) and rebuild your project.",
        library_version.index_format_version, index_version.index_format_version,
        index_version.index_format_version, index_version.major, index_version.minor);
  }
  // Every variant other than `IndexFormatMismatch` ends here. The index's format appears twice, as
  // what was found and as the feature to switch to.
  return fmt::format(
      "Library was compiled with {} compression, index was compressed with {}. Change the feature flag to {} "
      "and rebuild the library",
      debug_quote(library_format), debug_quote(index_format), debug_quote(index_format));
}

std::string FormatIncompatibility::debug() const {
  if (variant == Variant::IndexFormatMismatch) {
    return fmt::format("IndexFormatMismatch {{ library_version: {}, index_version: {} }}",
                       library_version.debug(), index_version.debug());
  }
  // The compression names are free strings, so they are quoted and escaped; the versions above
  // print as nested structures instead.
  return fmt::format("CompressionFormatMismatch {{ library_format: {}, index_format: {} }}",
                     debug_quote(library_format), debug_quote(index_format));
}

// ---- DataCorruption ----

std::string DataCorruption::debug() const {
  // The file part appears only when the path is known: the comment "bad footer" without a path
  // gives "Data corruption: bad footer." The final period is added here, so comments are best
  // passed without one.
  std::string out = "Data corruption";
  if (filepath) out += fmt::format(" (in file `{}`)", path_debug(*filepath));
  out += ": ";
  out += comment;
  out += '.';
  return out;
}

// ---- DeserializeError ----

std::string_view value_type_name(ValueTypeName t) {
  // Indexed by the enumerator's value, so the order must match `ValueTypeName` exactly. A type
  // inserted in the enum needs its name at the same position here, or every later type prints
  // under a wrong name.
  static constexpr std::string_view kNames[] = {"Null",      "String", "U64",    "I64",       "F64",
                                                "DateTime",  "Facet",  "Bytes",  "IpAddr",    "Bool",
                                                "PreTokStr", "Array",  "Object", "JSONObject"};
  // Precondition: `t` is one of the declared enumerators. The view points at a string literal and
  // stays valid for the whole run.
  return kNames[static_cast<int>(t)];
}

DeserializeError DeserializeError::unsupported_type(ValueTypeName t) {
  DeserializeError e;
  e.variant = Variant::UnsupportedType;
  // The unsupported type travels in `expected`; there is no separate field for it, and `actual`
  // stays `Null` unread.
  e.expected = t;
  return e;
}
// Two arguments of the same type: the first is what the reader asked for, the second what the data
// held. Swapped, they still compile but reverse the message.
DeserializeError DeserializeError::type_mismatch(ValueTypeName expected, ValueTypeName actual) {
  DeserializeError e;
  e.variant = Variant::TypeMismatch;
  e.expected = expected;
  e.actual = actual;
  return e;
}
DeserializeError DeserializeError::corrupted_value(IoError err) {
  DeserializeError e;
  e.variant = Variant::CorruptedValue;
  // The I/O error is kept as a value rather than as text, so display and debug can each render it
  // in their own form.
  e.io_error = std::move(err);
  return e;
}
DeserializeError DeserializeError::custom(std::string text) {
  DeserializeError e;
  e.variant = Variant::Custom;
  e.text = std::move(text);
  return e;
}
DeserializeError DeserializeError::unsupported_version(std::uint32_t found, std::uint32_t max_supported) {
  DeserializeError e;
  e.variant = Variant::UnsupportedVersion;
  e.found_version = found;
  // The version read from the data comes first and the supported maximum second, in the factory
  // and in both texts.
  e.max_version = max_supported;
  return e;
}

std::string DeserializeError::display() const {
  switch (variant) {
    case Variant::UnsupportedType:
      return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                         value_type_name(expected));
    case Variant::TypeMismatch:
      return fmt::format("Type Mismatch: Expected {} but found {}", value_type_name(expected),
                         value_type_name(actual));
    case Variant::CorruptedValue:
      return fmt::format("The value could not be read: {}", io_error.display());
    case Variant::Custom:
      // The caller's text is the whole message, with no prefix; the debug form wraps and quotes it
      // instead.
      return text;
    case Variant::UnsupportedVersion:
      return fmt::format("Version {}, Max version supported: {}", found_version, max_version);
  }
  return {};
}

std::string DeserializeError::debug() const {
  switch (variant) {
    case Variant::UnsupportedType:
      return fmt::format("UnsupportedType({})", value_type_name(expected));
    case Variant::TypeMismatch:
      return fmt::format("TypeMismatch {{ expected: {}, actual: {} }}", value_type_name(expected),
                         value_type_name(actual));
    case Variant::CorruptedValue:
      return fmt::format("CorruptedValue({})", io_error.debug());
    case Variant::Custom:
      return fmt::format("Custom({})", debug_quote(text));
    case Variant::UnsupportedVersion:
      // Two unnamed payloads, so parentheses with a comma: found 9 with a maximum of 2 prints
      // "UnsupportedVersion(9, 2)".
      return fmt::format("UnsupportedVersion({}, {})", found_version, max_version);
  }
  return {};
}

// ---- AggregationError ----

namespace {

// Returns views of string literals, so nothing is allocated and nothing can dangle. A value
// outside the enum gives an empty name.
std::string_view parse_variant_name(DateHistogramParseError::Variant v) {
  using V = DateHistogramParseError::Variant;
  switch (v) {
    case V::UnitNotRecognized:
      return "UnitNotRecognized";
    case V::NumberMissing:
      return "NumberMissing";
    case V::UnitMissing:
      return "UnitMissing";
    case V::InvalidOffset:
      return "InvalidOffset";
    case V::OutOfBounds:
      return "OutOfBounds";
  }
  return {};
}

}  // namespace

// The offending text is appended raw at the end of each message, also when it is empty, which
// leaves the message ending in a blank.
std::string DateHistogramParseError::display() const {
  switch (variant) {
    case Variant::UnitNotRecognized:
      return "Unit not recognized in passed String " + text;
    case Variant::NumberMissing:
      return "Number not found in passed String " + text;
    case Variant::UnitMissing:
      return "Unit not found in passed String " + text;
    case Variant::InvalidOffset:
      return "passed offset is invalid " + text;
    case Variant::OutOfBounds:
      return "passed value is out of bounds: " + text;
  }
  return {};
}

std::string DateHistogramParseError::debug() const {
  // All variants carry the same single payload, so one format serves them all and only the name
  // varies. Quoting makes an empty text visible as "".
  return fmt::format("{}({})", parse_variant_name(variant), debug_quote(text));
}

AggregationError AggregationError::internal_error(std::string text) {
  AggregationError e;
  e.variant = Variant::InternalError;
  // `text` is shared with `InvalidRequest`; only `variant` tells the two apart.
  e.text = std::move(text);
  return e;
}
AggregationError AggregationError::invalid_request(std::string text) {
  AggregationError e;
  e.variant = Variant::InvalidRequest;
  e.text = std::move(text);
  return e;
}
AggregationError AggregationError::date_histogram_parse(DateHistogramParseError p) {
  AggregationError e;
  // The enumerator and the struct share a name; the scoped enum keeps them apart, so the
  // `Variant::` prefix is needed here.
  e.variant = Variant::DateHistogramParseError;
  e.parse_error = std::move(p);
  return e;
}
// `limit` and `current` are also used by the bucket variant, where they count buckets instead of
// bytes, so read `variant` before interpreting them.
AggregationError AggregationError::memory_exceeded(std::uint64_t limit_bytes, std::uint64_t current_bytes) {
  AggregationError e;
  e.variant = Variant::MemoryExceeded;
  e.limit = limit_bytes;
  e.current = current_bytes;
  return e;
}
AggregationError AggregationError::bucket_limit_exceeded(std::uint32_t limit, std::uint32_t current) {
  AggregationError e;
  e.variant = Variant::BucketLimitExceeded;
  // The 32-bit counts widen into the shared 64-bit fields without loss.
  e.limit = limit;
  e.current = current;
  return e;
}

}  // namespace textrix
