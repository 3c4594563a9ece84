/*
 * Pins the exact display and debug texts of the engine error and of the errors it wraps, along
 * with its kind and cause. Errors are built through their factories and compared with whole
 * literal strings, so a change of wording, quoting or punctuation in a nested error also shows up
 * in the texts that embed it. The first test covers the outer display, the second the nested
 * values on their own, and the third debug forms and causes.
 */
#include "textrix/common/textrix_error.hpp"

#include <gtest/gtest.h>

namespace textrix {
namespace {

// Where a wrapped error appears inside an outer text, its form varies: open and lock failures
// embed the debug form, such as FileDoesNotExist("meta.json"), while an I/O error embeds its
// display form. Incompatible-index errors show the inner text with no prefix.
TEST(TextrixErrorTest, DisplayTexts) {
  // The expected text relies on the C library's description of ENOENT and on its value being 2.
  const IoError notfound = IoError::from_errno(ENOENT);
  // The last number, 3, is the index format and is what the message reports as the index version;
  // patch 2 does not appear in it.
  const Version v3{0, 13, 2, 3};
  struct Case {
    TextrixError error;
    std::string expect;
  };
  // An absent lock detail prints as None and a present one as Some with quotes. Memory limits use
  // decimal units with two decimals: 1536 bytes is 1.536 KB, shown as 1.54 KB, and 2,000,000 bytes
  // is 2.00 MB.
  const Case cases[] = {
      {TextrixError::lock_failure(LockAcquireError::lock_busy()),
       "Failed to acquire Lockfile: LockBusy. None"},
      {TextrixError::lock_failure(LockAcquireError::lock_busy(), "held"),
       "Failed to acquire Lockfile: LockBusy. Some(\"held\")"},
      {TextrixError::open_read(OpenReadError::file_does_not_exist("meta.json")),
       "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'"},
      {TextrixError::open_write(OpenWriteError::file_already_exists("a.idx")),
       "Failed to open file for write: 'FileAlreadyExists(\"a.idx\")'"},
      {TextrixError::open_directory(OpenDirectoryError::does_not_exist("/nope")),
       "Failed to open the directory: 'DoesNotExist(\"/nope\")'"},
      {TextrixError::system_error("t"), "System error.'t'"},
      {TextrixError::corruption("c"), "Data corrupted: 'Data corruption: c.'"},
      {TextrixError::corruption("bad", ".managed.json"),
       "Data corrupted: 'Data corruption (in file `\".managed.json\"`): bad.'"},
      {TextrixError::io(notfound), "An IO error occurred: 'No such file or directory (os error 2)'"},
      {TextrixError::io(IoError::custom(IoErrorKind::InvalidData, "x")), "An IO error occurred: 'x'"},
      {TextrixError::index_already_exists(), "Index already exists"},
      {TextrixError::poisoned(), "A thread holding the locked panicked and poisoned the lock"},
      {TextrixError::field_not_found("title"), "The field does not exist: 'title'"},
      {TextrixError::invalid_argument("a"), "An invalid argument was passed: 'a'"},
      {TextrixError::error_in_thread("a"), "An error occurred in a thread: 'a'"},
      {TextrixError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'"},
      {TextrixError::schema_error("s"), "Schema error: 's'"},
      {TextrixError::internal_error("i"), "Internal error: 'i'"},
      {TextrixError::incompatible_index(FormatIncompatibility::index_format_mismatch(engine_version(), v3)),
       "Library version: 7, index version: 3. Change textrix to a version compatible with index format 3 "
       "(e.g. 0.13.x) and rebuild your project."},
      {TextrixError::incompatible_index(FormatIncompatibility::compression_format_mismatch("lz4", "zstd")),
       "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". Change the "
       "feature "
       "flag to \"zstd\" and rebuild the library"},
      {TextrixError::deserialize(DeserializeError::type_mismatch(ValueTypeName::U64, ValueTypeName::Facet)),
       "Deserialize error: Type Mismatch: Expected U64 but found Facet"},
      {TextrixError::deserialize(DeserializeError::unsupported_type(ValueTypeName::JSONObject)),
       "Deserialize error: Unsupported Type: JSONObject cannot be deserialized from the given visitor"},
      {TextrixError::deserialize(DeserializeError::unsupported_version(3, 1)),
       "Deserialize error: Version 3, Max version supported: 1"},
      {TextrixError::deserialize(DeserializeError::custom("raw")), "Deserialize error: raw"},
      {TextrixError::missing_plugin("x"),
       "Missing required segment plugin(s) for extension(s): x. Re-register via Index::register_plugin "
       "before "
       "writing, merging, or garbage collecting."},
      {TextrixError::conflicting_plugins("x"),
       "Conflicting segment plugins claim the same extension(s): x. Each extension must be owned by exactly "
       "one "
       "registered plugin."},
      {TextrixError::unexpected_plugin("x"),
       "Segment plugin(s) for extension(s) x were registered on a non-empty index whose existing segments do "
       "not "
       "contain them. The plugin set is fixed once an index has segments; create a new index to change it."},
      {TextrixError::aggregation(AggregationError::memory_exceeded(1536, 2'000'000)),
       "Aborting aggregation because memory limit was exceeded. Limit: 1.54 KB, Current: 2.00 MB"},
      {TextrixError::aggregation(AggregationError::bucket_limit_exceeded(10, 11)),
       "Aborting aggregation because bucket limit was exceeded. Limit: 10, Current: 11"},
      {TextrixError::aggregation(AggregationError::date_histogram_parse(
           {DateHistogramParseError::Variant::UnitNotRecognized, "3x"})),
       "Date histogram parse error: UnitNotRecognized(\"3x\")"},
      {TextrixError::aggregation(AggregationError::invalid_request("r")), "InvalidRequest: r"},
  };
  // The cases carry no names, so the debug form is streamed to identify a failing one. EXPECT
  // rather than ASSERT lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.expect) << c.error.debug();
}

TEST(TextrixErrorTest, NestedValueTexts) {
  // A custom error displays as its message alone, so "boom" appears in the texts below without its
  // kind; only debug forms show InvalidData.
  const IoError e = IoError::custom(IoErrorKind::InvalidData, "boom");
  EXPECT_EQ(OpenReadError::io(e, "a/b").display(),
            "IoError: 'boom' happened while opening the following file for Read: a/b.");
  // The debug form names its fields and quotes the path, unlike the display form, which prints it
  // bare.
  EXPECT_EQ(OpenReadError::io(e, "a").debug(),
            "IoError { io_error: Custom { kind: InvalidData, error: \"boom\" }, filepath: \"a\" }");
  EXPECT_EQ(OpenWriteError::io(e, "f").display(), "IoError 'boom' while opening file for write: 'f'.");
  // The directory path appears in double quotes inside the single ones here, while the write error
  // above has only the single quotes.
  EXPECT_EQ(OpenDirectoryError::io(e, "/d").display(), "IoError 'boom' while create directory in: '\"/d\"'.");
  EXPECT_EQ(OpenDirectoryError::not_a_directory("/f").display(), "Path exists but is not a directory: '/f'.");
  EXPECT_EQ(OpenDirectoryError::failed_to_create_temp_dir(e).display(),
            "Failed to create a temporary directory: 'boom'.");
  EXPECT_EQ(OpenReadError::file_does_not_exist("x").display(), "Files does not exist: \"x\"");
  EXPECT_EQ(DeleteFailure::file_does_not_exist("x").debug(), "FileDoesNotExist(\"x\")");
  // A bare kind has neither code nor message, so the nested debug text is just Kind(...).
  EXPECT_EQ(LockAcquireError::io(IoError::from_kind(IoErrorKind::PermissionDenied)).debug(),
            "IoError(Kind(PermissionDenied))");
  // The index side carries format 8, above the engine's 7; the display test uses format 3, below
  // the oldest readable format, 4. Both full versions must appear in the debug form, not just the
  // format numbers.
  EXPECT_EQ(
      OpenReadError::incompatible_index(
          FormatIncompatibility::index_format_mismatch(engine_version(), {1, 0, 0, 8}))
          .debug(),
      "IncompatibleIndex(IndexFormatMismatch { library_version: Version { major: 0, minor: 27, patch: 0, "
      "index_format_version: 7 }, index_version: Version { major: 1, minor: 0, patch: 0, "
      "index_format_version: 8 } })");
  // The wrapped I/O error contributes its display text, not its debug form.
  EXPECT_EQ(DeserializeError::corrupted_value(e).display(), "The value could not be read: boom");
  // Paired by position with parse_texts below, so both arrays must keep the same order.
  const DateHistogramParseError parse_cases[] = {{DateHistogramParseError::Variant::UnitNotRecognized, "t"},
                                                 {DateHistogramParseError::Variant::NumberMissing, "t"},
                                                 {DateHistogramParseError::Variant::UnitMissing, "t"},
                                                 {DateHistogramParseError::Variant::InvalidOffset, "t"},
                                                 {DateHistogramParseError::Variant::OutOfBounds, "t"}};
  const char* parse_texts[] = {"Unit not recognized in passed String t",
                               "Number not found in passed String t", "Unit not found in passed String t",
                               "passed offset is invalid t", "passed value is out of bounds: t"};
  // The bound is written out: a case added to the two arrays is checked only if the 5 grows too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(parse_cases[i].display(), parse_texts[i]);
}

TEST(TextrixErrorTest, DebugFormsAndCauses) {
  // Debug keeps both parts of a lock failure, printing None for the absent detail; a kind without
  // data, like Poisoned, prints as its name alone.
  EXPECT_EQ(TextrixError::lock_failure(LockAcquireError::lock_busy()).debug(), "LockFailure(LockBusy, None)");
  EXPECT_EQ(TextrixError::poisoned().debug(), "Poisoned");
  EXPECT_EQ(TextrixError::field_not_found("f").debug(), "FieldNotFound(\"f\")");
  EXPECT_EQ(TextrixError::io(IoError::from_errno(ENOENT)).debug(),
            "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");

  const auto open = TextrixError::open_read(OpenReadError::file_does_not_exist("m"));
  EXPECT_EQ(open.kind(), TextrixError::Kind::OpenReadError);
  // ASSERT stops the test here, since the next check dereferences the optional.
  ASSERT_TRUE(open.cause().has_value());
  // The cause is the inner error's own display text, without the outer "Failed to open file for
  // read" prefix.
  EXPECT_EQ(*open.cause(), "Files does not exist: \"m\"");
  EXPECT_FALSE(TextrixError::schema_error("x").cause().has_value());
  // For aggregation errors the answer depends on the inner variant: a request error holds only
  // text and has no cause, while a date histogram error wraps a parse error and has one.
  EXPECT_FALSE(TextrixError::aggregation(AggregationError::invalid_request("r")).cause().has_value());
  // Only the presence of a cause is checked, so a default parse error is enough.
  EXPECT_TRUE(TextrixError::aggregation(AggregationError::date_histogram_parse({})).cause().has_value());
  EXPECT_EQ(TextrixError::kind_name(TextrixError::Kind::UnexpectedPlugin), "UnexpectedPlugin");
}

}  // namespace
}  // namespace textrix
