/*
 * Pins the text and structure of the library's error values by building each one through a
 * factory, a constructor or a conversion and comparing what it reports with literal strings. An
 * I/O error is the innermost layer; path, lock, deserialize and aggregation errors may carry it or
 * another payload, and SorbixError wraps those, so the expected strings nest the same way. Display
 * text is meant for messages and debug text shows the variant and its fields, but many engine
 * messages embed the debug form of what they wrap, so a change to an inner debug form also changes
 * outer display text. The tests share no mutable state and need no order. The last two cover the
 * byte counts and versions that those messages print.
 */
#include "sorbix/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace sorbix {
namespace {

// Builds the same error on each call, with a kind and a text but no errno behind it. Two results
// compare equal, which the payload checks below rely on when they compare a stored error with a
// fresh one.
io::IoError custom_io() { return io::IoError(io::ErrorKind::InvalidData, "Reach end of buffer while reading VInt"); }

TEST(IoErrorTest, DisplayAndDebugForms) {
  // The kind is derived from the errno value, while the code itself is kept for os_code() and for
  // both texts. The literals below therefore fix the number 2 as well as the system's wording for
  // it.
  const io::IoError os = io::IoError::from_errno(ENOENT);
  EXPECT_EQ(os.kind(), io::ErrorKind::NotFound);
  EXPECT_EQ(os.os_code(), ENOENT);
  EXPECT_EQ(os.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");

  const io::IoError custom = custom_io();
  // An error made from a kind and a text has no system code, so os_code() is empty rather than 0,
  // and the display form has no "(os error N)" suffix.
  EXPECT_EQ(custom.os_code(), std::nullopt);
  EXPECT_EQ(custom.display(), "Reach end of buffer while reading VInt");
  EXPECT_EQ(custom.debug(), "Custom { kind: InvalidData, error: \"Reach end of buffer while reading VInt\" }");
  // Formatting through fmt must give the display form, not the debug form, because messages are
  // built with "{}".
  EXPECT_EQ(fmt::format("{}", custom), custom.display());

  EXPECT_EQ(io::IoError::from_errno(EACCES).kind(), io::ErrorKind::PermissionDenied);
  EXPECT_EQ(io::IoError::from_errno(EEXIST).kind(), io::ErrorKind::AlreadyExists);
  // On Linux EWOULDBLOCK and EAGAIN are the same number, so this line settles the kind for both.
  EXPECT_EQ(io::IoError::from_errno(EWOULDBLOCK).kind(), io::ErrorKind::WouldBlock);
}

TEST(DebugQuoteTest, Escapes) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  // Each of the five special characters becomes a backslash pair. The input has 8 characters, so
  // the result has 8 + 5 = 13, plus the two enclosing quotes.
  EXPECT_EQ(debug_quote("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  EXPECT_EQ(debug_quote(std::string("\0\x1b", 2)), "\"\\0\\u{1b}\"");
  // A single quote needs no escape inside double quotes, and UTF-8 text beyond ASCII passes
  // through as it is.
  EXPECT_EQ(debug_quote("it's é"), "\"it's é\"");
}

// One row of the display table. The rows are filled by position, so the order of these fields must
// match the order in the braces; name serves just to identify a failing row.
struct TextCase {
  const char* name;
  SorbixError error;
  std::string display;
  SorbixErrorKind kind;
};

TEST(SorbixErrorTest, DisplayTexts) {
  const Version engine = engine_version();
  // The fields are major, minor, patch and index format. The mismatch message takes "index
  // version: 3" from the last one and "0.19.x" from the first two, leaving the patch number out;
  // the "6" comes from the engine's own version.
  const Version found{0, 19, 0, 3};
  // Rows differ in how the wrapped error is embedded. Open errors appear in debug form, as in
  // 'DoesNotExist("/x/idx")', while I/O and deserialize errors appear in display form. A busy lock
  // prints its optional text as Some("...") or None, but a lock I/O error prints its display text
  // and adds ". " and the extra text just when there is one. The initializer list copies its
  // elements into the vector, so SorbixError has to stay copyable.
  const std::vector<TextCase> cases = {
      {"aggregation internal", SorbixError::aggregation(AggregationError::internal_error("boom")),
       "InternalError: \"boom\"", SorbixErrorKind::AggregationError},
      {"aggregation invalid request", SorbixError::aggregation(AggregationError::invalid_request("bad")),
       "InvalidRequest: \"bad\"", SorbixErrorKind::AggregationError},
      {"aggregation date histogram",
       SorbixError::aggregation(AggregationError::date_histogram_parse_error(
           DateHistogramParseError(DateHistogramParseError::Kind::UnitNotRecognized, "3x"))),
       "Date histogram parse error: UnitNotRecognized(\"3x\")", SorbixErrorKind::AggregationError},
      {"aggregation memory",
       SorbixError::aggregation(AggregationError::memory_exceeded(ByteCount{1'000}, ByteCount{1'500})),
       "Aborting aggregation because memory limit was exceeded. Limit: 1.00 KB, Current: 1.50 KB",
       SorbixErrorKind::AggregationError},
      {"aggregation buckets", SorbixError::aggregation(AggregationError::bucket_limit_exceeded(10, 11)),
       "Aborting aggregation because bucket limit was exceeded. Limit: 10, Current: 11",
       SorbixErrorKind::AggregationError},
      {"open directory", SorbixError::open_directory(OpenDirectoryError::does_not_exist("/x/idx")),
       "Failed to open the directory: 'DoesNotExist(\"/x/idx\")'", SorbixErrorKind::OpenDirectoryError},
      {"open read", SorbixError::open_read(OpenReadError::file_does_not_exist("meta.json")),
       "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'", SorbixErrorKind::OpenReadError},
      {"open write io", SorbixError::open_write(OpenWriteError::io(custom_io(), "a.idx")),
       "Failed to open file for write: 'IoError { io_error: Custom { kind: InvalidData, error: \"Reach end of "
       "buffer while reading VInt\" }, filepath: \"a.idx\" }'",
       SorbixErrorKind::OpenWriteError},
      {"index exists", SorbixError::index_already_exists(), "Index already exists",
       SorbixErrorKind::IndexAlreadyExists},
      {"lock busy with text", SorbixError::lock_failure(LockError::busy(), "Another writer holds it"),
       "Failed to acquire Lockfile: LockBusy. Some(\"Another writer holds it\")", SorbixErrorKind::LockFailure},
      {"lock busy without text", SorbixError::lock_failure(LockError::busy(), std::nullopt),
       "Failed to acquire Lockfile: LockBusy. None", SorbixErrorKind::LockFailure},
      {"lock io", SorbixError::lock_failure(LockError::io(io::IoError::from_errno(EACCES)), std::nullopt),
       "Failed to acquire Lockfile: Permission denied (os error 13)", SorbixErrorKind::LockFailure},
      {"lock io with text",
       SorbixError::lock_failure(LockError::io(io::IoError::from_errno(EROFS)), "Failed to acquire index lock."),
       "Failed to acquire Lockfile: Read-only file system (os error 30). Failed to acquire index lock.",
       SorbixErrorKind::LockFailure},
      {"io os", SorbixError(io::IoError::from_errno(ENOENT)),
       "An IO error occurred: 'No such file or directory (os error 2)'", SorbixErrorKind::IoError},
      {"io custom", SorbixError::io(custom_io()), "An IO error occurred: 'Reach end of buffer while reading VInt'",
       SorbixErrorKind::IoError},
      {"corruption without path", SorbixError::data_corruption_comment("bad footer"),
       "Data corrupted: 'Data corruption: bad footer.'", SorbixErrorKind::DataCorruption},
      {"corruption with path", SorbixError::data_corruption(DataCorruption::in_file("seg.pos", "bad footer")),
       "Data corrupted: 'Data corruption (in file `\"seg.pos\"`): bad footer.'", SorbixErrorKind::DataCorruption},
      {"poisoned", SorbixError::poisoned(), "A thread holding the locked panicked and poisoned the lock",
       SorbixErrorKind::Poisoned},
      {"field not found", SorbixError::field_not_found("body"), "The field does not exist: 'body'",
       SorbixErrorKind::FieldNotFound},
      {"invalid argument", SorbixError::invalid_argument("n=0"), "An invalid argument was passed: 'n=0'",
       SorbixErrorKind::InvalidArgument},
      {"error in thread", SorbixError::error_in_thread("merge"), "An error occurred in a thread: 'merge'",
       SorbixErrorKind::ErrorInThread},
      {"builder argument", SorbixError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'",
       SorbixErrorKind::IndexBuilderMissingArgument},
      {"schema", SorbixError::schema_error("dup"), "Schema error: 'dup'", SorbixErrorKind::SchemaError},
      {"system", SorbixError::system_error("pool"), "System error.'pool'", SorbixErrorKind::SystemError},
      {"format mismatch", SorbixError::incompatible_index(Incompatibility::format_version_mismatch(engine, found)),
       "Library version: 6, index version: 3. Change sorbix to a version compatible with index format 3 (e.g. "
       "0.19.x) and rebuild your project.",
       SorbixErrorKind::IncompatibleIndex},
      {"compressor mismatch", SorbixError::incompatible_index(Incompatibility::compressor_mismatch("lz4", "zstd")),
       "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". Change the feature "
       "flag to \"zstd\" and rebuild the library",
       SorbixErrorKind::IncompatibleIndex},
      {"internal", SorbixError::internal_error("oops"), "Internal error: 'oops'", SorbixErrorKind::InternalError},
      {"deserialize unsupported", SorbixError::deserialize(DeserializeError::unsupported_type(ValueType::Facet)),
       "Deserialize error: Unsupported Type: Facet cannot be deserialized from the given visitor",
       SorbixErrorKind::DeserializeError},
      {"deserialize mismatch",
       SorbixError::deserialize(DeserializeError::type_mismatch(ValueType::U64, ValueType::JSONObject)),
       "Deserialize error: Type Mismatch: Expected U64 but found JSONObject", SorbixErrorKind::DeserializeError},
      {"deserialize corrupted", SorbixError::deserialize(DeserializeError::corrupted_value(custom_io())),
       "Deserialize error: The value could not be read: Reach end of buffer while reading VInt",
       SorbixErrorKind::DeserializeError},
      {"deserialize custom", SorbixError::deserialize(DeserializeError::custom("odd")), "Deserialize error: odd",
       SorbixErrorKind::DeserializeError},
  };
  for (const TextCase& c : cases) {
    // Adds the row name to each failure in this pass; the line number alone would be the same for
    // the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    // Checked apart from the text, since a factory could produce the right message and still store
    // the wrong variant, which would mislead callers that branch on the kind.
    EXPECT_EQ(c.error.kind(), c.kind);
  }
}

// Here the inner errors are displayed on their own, which gives full sentences instead of the
// variant names seen when an open error is embedded in an engine error.
TEST(SorbixErrorTest, SubErrorDisplayTexts) {
  struct Case {
    // Holds an owned string, so the temporary error it was taken from may be gone by the time the
    // loop compares the two.
    std::string got;
    std::string want;
  };
  // Format 5 is one the engine can read, yet the mismatch message is still produced: the factory
  // describes the two versions it is given and leaves the decision about compatibility to its
  // caller.
  const Version found{0, 21, 0, 5};
  // Quoting is not uniform and the literals keep it that way. Some paths stand in plain single
  // quotes, such as '/a b', where the space is left alone. A missing file for reading is printed
  // in debug quotes, and a directory I/O error has both, as '"/d"'. The date-histogram messages
  // put the offending text in debug quotes. Code that matches on these messages would notice a
  // change from one style to another.
  const Case cases[] = {
      {OpenDirectoryError::does_not_exist("/a b").display(), "Directory does not exist: '/a b'."},
      {OpenDirectoryError::not_a_directory("/f").display(), "Path exists but is not a directory: '/f'."},
      {OpenDirectoryError::failed_to_create_temp_dir(io::IoError::from_errno(ENOSPC)).display(),
       "Failed to create a temporary directory: 'No space left on device (os error 28)'."},
      {OpenDirectoryError::io(custom_io(), "/d").display(),
       "IoError 'Custom { kind: InvalidData, error: \"Reach end of buffer while reading VInt\" }' while create "
       "directory in: '\"/d\"'."},
      {OpenReadError::file_does_not_exist("/m.json").display(), "Files does not exist: \"/m.json\""},
      {OpenReadError::io(custom_io(), "/m.json").display(),
       "IoError: 'Custom { kind: InvalidData, error: \"Reach end of buffer while reading VInt\" }' happened while "
       "opening the following file for Read: /m.json."},
      {OpenReadError::incompatible_index(Incompatibility::format_version_mismatch(engine_version(), found)).display(),
       "Index version unsupported: Library version: 6, index version: 5. Change sorbix to a version compatible "
       "with index format 5 (e.g. 0.21.x) and rebuild your project."},
      {OpenWriteError::file_already_exists("/w").display(), "File already exists: '/w'"},
      {OpenWriteError::io(custom_io(), "/w").display(),
       "IoError 'Custom { kind: InvalidData, error: \"Reach end of buffer while reading VInt\" }' while opening "
       "file for write: '/w'."},
      {LockError::busy().debug(), "LockBusy"},
      {FacetParseError{"a/b"}.display(), "Failed to parse the facet string: 'a/b'"},
      {DateHistogramParseError(DateHistogramParseError::Kind::UnitNotRecognized, "3q").display(),
       "Unit not recognized in passed String \"3q\""},
      {DateHistogramParseError(DateHistogramParseError::Kind::NumberMissing, "d").display(),
       "Number not found in passed String \"d\""},
      {DateHistogramParseError(DateHistogramParseError::Kind::UnitMissing, "3").display(),
       "Unit not found in passed String \"3\""},
      {DateHistogramParseError(DateHistogramParseError::Kind::InvalidOffset, "+x").display(),
       "passed offset is invalid \"+x\""},
      {DateHistogramParseError(DateHistogramParseError::Kind::OutOfBounds, "9e99").display(),
       "passed value is out of bounds: \"9e99\""},
      {DeleteError::file_does_not_exist("seg.idx").display(), "File does not exist: 'seg.idx'."},
      {DeleteError::io(io::IoError::from_errno(EACCES), "seg.idx").display(),
       "The following IO error happened while deleting file 'seg.idx': 'Permission denied (os error 13)'."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SorbixErrorTest, DebugForms) {
  // Debug strings follow three shapes: a bare name for a variant without data, Name(value) for
  // positional data, and Name { field: value } for named fields.
  struct Case {
    SorbixError error;
    std::string want;
  };
  // Nested values are printed in their own debug form, so text is quoted and escaped at the point
  // where it is stored: r"q becomes "r\"q". Byte counts are the exception and keep their readable
  // form, so a limit of 2'000'000 shows as 2.00 MB without quotes, whereas bucket limits stay
  // plain numbers such as 65000.
  const Case cases[] = {
      {SorbixError::index_already_exists(), "IndexAlreadyExists"},
      {SorbixError::poisoned(), "Poisoned"},
      {SorbixError::aggregation(AggregationError::internal_error("i")), "AggregationError(InternalError(\"i\"))"},
      {SorbixError::aggregation(AggregationError::invalid_request("r\"q")),
       "AggregationError(InvalidRequest(\"r\\\"q\"))"},
      {SorbixError::aggregation(AggregationError::date_histogram_parse_error(
           DateHistogramParseError(DateHistogramParseError::Kind::InvalidOffset, "+x"))),
       "AggregationError(DateHistogramParseError(InvalidOffset(\"+x\")))"},
      {SorbixError::aggregation(AggregationError::memory_exceeded(ByteCount{2'000'000}, ByteCount{2'500'000})),
       "AggregationError(MemoryExceeded { limit: 2.00 MB, current: 2.50 MB })"},
      {SorbixError::aggregation(AggregationError::bucket_limit_exceeded(65'000, 65'001)),
       "AggregationError(BucketLimitExceeded { limit: 65000, current: 65001 })"},
      {SorbixError::field_not_found("t\"x"), "FieldNotFound(\"t\\\"x\")"},
      {SorbixError::io(custom_io()),
       "IoError(Custom { kind: InvalidData, error: \"Reach end of buffer while reading VInt\" })"},
      {SorbixError::lock_failure(LockError::busy(), "held"), "LockFailure(LockBusy, Some(\"held\"))"},
      {SorbixError::data_corruption(DataCorruption::in_file("p", "d")),
       "DataCorruption(DataCorruption { filepath: Some(\"p\"), detail: \"d\" })"},
      {SorbixError::open_directory(OpenDirectoryError::io(custom_io(), "/d")),
       "OpenDirectoryError(IoError { io_error: Custom { kind: InvalidData, error: \"Reach end of buffer while "
       "reading VInt\" }, directory_path: \"/d\" })"},
      {SorbixError::incompatible_index(Incompatibility::format_version_mismatch(engine_version(), {0, 1, 2, 3})),
       "IncompatibleIndex(FormatVersionMismatch { engine_version: Version { major: 0, minor: 22, patch: 1, "
       "index_format_version: 6 }, found_version: Version { major: 0, minor: 1, patch: 2, index_format_version: "
       "3 } })"},
      {SorbixError::deserialize(DeserializeError::type_mismatch(ValueType::Bool, ValueType::Null)),
       "DeserializeError(TypeMismatch { expected: Bool, actual: Null })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.want);

  // The date-histogram parse error's own debug form, every variant.
  using K = DateHistogramParseError::Kind;
  // The text is "t" in each pair, so the rows differ just in the variant name.
  const std::pair<K, const char*> parse_cases[] = {
      {K::UnitNotRecognized, "UnitNotRecognized(\"t\")"},
      {K::NumberMissing, "NumberMissing(\"t\")"},
      {K::UnitMissing, "UnitMissing(\"t\")"},
      {K::InvalidOffset, "InvalidOffset(\"t\")"},
      {K::OutOfBounds, "OutOfBounds(\"t\")"},
  };
  for (const auto& [kind, want] : parse_cases) EXPECT_EQ(DateHistogramParseError(kind, "t").debug(), want);
}

TEST(SorbixErrorTest, VariantNumbersAndNames) {
  // The eighteen variants keep their numbers 0 to 17 in declaration order.
  const char* const names[] = {"AggregationError",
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
                               "DeserializeError"};
  // The cast is valid only while the enumerators run from 0 without gaps. The index is printed as
  // int because a std::uint8_t would be streamed as a character.
  for (std::uint8_t n = 0; n < std::size(names); ++n) {
    EXPECT_EQ(sorbix_error_kind_name(static_cast<SorbixErrorKind>(n)), names[n]) << int(n);
  }
  // These two lines tie enumerators to numbers, where the loop ties numbers to names. If the names
  // were looked up by number, the loop would still pass after an enumerator was inserted in the
  // middle, but DeserializeError would then no longer be 17.
  EXPECT_EQ(static_cast<int>(SorbixErrorKind::Poisoned), 8);
  EXPECT_EQ(static_cast<int>(SorbixErrorKind::DeserializeError), 17);
}

TEST(SorbixErrorTest, PathIoErrorDebugFormsAndPayloads) {
  // Every case of every path I/O error in debug form (the form they take
  // inside an engine error's message).
  struct Case {
    const char* name;
    std::string debug;
    std::string want;
  };
  // The expected strings below are assembled from this one, so they check how each wrapper
  // surrounds an I/O error. The literal form of the I/O error itself is fixed in the first test.
  const std::string io_debug = custom_io().debug();
  // Kept as a named object because its payload is reached through a pointer in separate statements
  // after the table. A pointer taken from a temporary could not be relied on past the end of its
  // expression.
  const OpenReadError incompatible =
      OpenReadError::incompatible_index(Incompatibility::compressor_mismatch("lz4", "zstd"));
  const Case cases[] = {
      {"dir missing", OpenDirectoryError::does_not_exist("/x").debug(), "DoesNotExist(\"/x\")"},
      {"dir not a dir", OpenDirectoryError::not_a_directory("/x").debug(), "NotADirectory(\"/x\")"},
      {"dir temp", OpenDirectoryError::failed_to_create_temp_dir(custom_io()).debug(),
       "FailedToCreateTempDir(" + io_debug + ")"},
      {"dir io", OpenDirectoryError::io(custom_io(), "/x").debug(),
       "IoError { io_error: " + io_debug + ", directory_path: \"/x\" }"},
      {"read missing", OpenReadError::file_does_not_exist("a\"b").debug(), "FileDoesNotExist(\"a\\\"b\")"},
      {"read io", OpenReadError::io(custom_io(), "r").debug(), "IoError { io_error: " + io_debug + ", filepath: \"r\" }"},
      {"read incompatible", incompatible.debug(),
       "IncompatibleIndex(CompressorMismatch { engine_compression: \"lz4\", found_compression: \"zstd\" })"},
      {"write exists", OpenWriteError::file_already_exists("w").debug(), "FileAlreadyExists(\"w\")"},
      {"write io", OpenWriteError::io(custom_io(), "w").debug(), "IoError { io_error: " + io_debug + ", filepath: \"w\" }"},
      {"delete missing", DeleteError::file_does_not_exist("d").debug(), "FileDoesNotExist(\"d\")"},
      {"delete io", DeleteError::io(custom_io(), "d").debug(), "IoError { io_error: " + io_debug + ", filepath: \"d\" }"},
      {"lock busy", LockError::busy().debug(), "LockBusy"},
      {"lock io", LockError::io(custom_io()).debug(), "IoError(" + io_debug + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.debug, c.want);
  }
  EXPECT_EQ(OpenReadError::io(custom_io(), "r").path(), "r");
  // The pointer is dereferenced in the same expression that creates the error, so the temporary is
  // still alive. The comparison is by value, against a second, separately built error.
  EXPECT_EQ(*OpenReadError::io(custom_io(), "r").io_error(), custom_io());
  // A payload accessor called on a variant without that payload returns null instead of failing,
  // so callers must test the pointer before using it.
  EXPECT_EQ(OpenReadError::file_does_not_exist("r").io_error(), nullptr);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer and must not run if
  // it is null.
  ASSERT_NE(incompatible.incompatibility(), nullptr);
  EXPECT_EQ(incompatible.incompatibility()->found_compression(), "zstd");
  EXPECT_EQ(OpenReadError::file_does_not_exist("r").incompatibility(), nullptr);
  EXPECT_EQ(DeleteError::io(custom_io(), "d").kind(), DeleteError::Kind::IoError);
  // A lock error carrying an I/O failure does not count as busy, so code that waits for another
  // holder can tell the two apart.
  EXPECT_FALSE(LockError::io(custom_io()).is_busy());
  EXPECT_EQ(*LockError::io(custom_io()).io_error(), custom_io());
}

TEST(SorbixErrorTest, CausesAndPayloads) {
  const auto dir = SorbixError::open_directory(OpenDirectoryError::not_a_directory("/f"));
  // The cause is the inner error in display form, while the outer message embeds its debug form.
  // For this value the message holds NotADirectory("/f") and the cause is the full sentence.
  EXPECT_EQ(dir.cause_display(), "Path exists but is not a directory: '/f'.");
  ASSERT_NE(dir.open_directory_error(), nullptr);
  EXPECT_EQ(dir.open_directory_error()->path(), "/f");
  // Each accessor answers for its own variant only: an engine error about a directory has no
  // direct I/O payload.
  EXPECT_EQ(dir.io_error(), nullptr);

  EXPECT_EQ(SorbixError::open_read(OpenReadError::file_does_not_exist("m")).cause_display(),
            "Files does not exist: \"m\"");
  EXPECT_EQ(SorbixError::open_write(OpenWriteError::file_already_exists("w")).cause_display(),
            "File already exists: 'w'");
  // An engine I/O error reports no cause, because its own message already contains the display
  // text of the I/O error it holds.
  EXPECT_EQ(SorbixError::io(custom_io()).cause_display(), std::nullopt);

  // An aggregation error holding a date-histogram parse error gives it as
  // the cause; the other aggregation errors have none.
  const auto hist = SorbixError::aggregation(AggregationError::date_histogram_parse_error(
      DateHistogramParseError(DateHistogramParseError::Kind::OutOfBounds, "x")));
  // The message names the variant, OutOfBounds("x"), and the cause on the next line explains it in
  // words, so printing both does not repeat the same text.
  EXPECT_EQ(hist.display(), "Date histogram parse error: OutOfBounds(\"x\")");
  EXPECT_EQ(hist.cause_display(), "passed value is out of bounds: \"x\"");
  ASSERT_NE(hist.aggregation_error(), nullptr);
  EXPECT_EQ(hist.aggregation_error()->kind(), AggregationError::Kind::DateHistogramParseError);
  ASSERT_NE(hist.aggregation_error()->date_histogram_error(), nullptr);
  EXPECT_EQ(hist.aggregation_error()->date_histogram_error()->text(), "x");
  EXPECT_EQ(SorbixError::aggregation(AggregationError::internal_error("x")).cause_display(), std::nullopt);
  EXPECT_EQ(SorbixError::aggregation(AggregationError::bucket_limit_exceeded(1, 2)).cause_display(), std::nullopt);
  const auto memory = SorbixError::aggregation(AggregationError::memory_exceeded(ByteCount{5}, ByteCount{7}));
  // The accessors return the raw numbers, 5 and 7 bytes; units and rounding come in only when the
  // message is formatted.
  EXPECT_EQ(memory.aggregation_error()->limit(), 5u);
  EXPECT_EQ(memory.aggregation_error()->current(), 7u);
  EXPECT_EQ(memory.aggregation_error()->date_histogram_error(), nullptr);
  // A variant that carries no data gives an empty cause and, on the next line, a null payload.
  EXPECT_EQ(SorbixError::poisoned().cause_display(), std::nullopt);
  EXPECT_EQ(SorbixError::poisoned().aggregation_error(), nullptr);

  const auto lock = SorbixError::lock_failure(LockError::busy(), std::nullopt);
  ASSERT_NE(lock.lock_failure(), nullptr);
  // The lock payload is a struct that keeps the lock error beside the optional text, so the error
  // can be inspected even when no text was given.
  EXPECT_TRUE(lock.lock_failure()->error.is_busy());

  const auto io = SorbixError::io(custom_io());
  ASSERT_NE(io.io_error(), nullptr);
  EXPECT_EQ(*io.io_error(), custom_io());
  EXPECT_EQ(io.shared_io_error().use_count(), 2);  // the error's handle and this copy
  // text() is null for an I/O error even though its message has words in it; it returns just the
  // string stored by variants such as SchemaError, without the prefix and quotes that display()
  // adds.
  EXPECT_EQ(io.text(), nullptr);
  EXPECT_EQ(*SorbixError::schema_error("s").text(), "s");
}

TEST(SorbixErrorTest, ToSorbixLiftsIoResults) {
  io::Result<int> ok = 5;
  // A success passes through with its value unchanged; only the error side is converted.
  EXPECT_EQ(*to_sorbix(ok), 5);
  io::Result<int> bad = io::invalid_data("Invalid data");
  auto lifted = to_sorbix(bad);
  // Stops the test if a value came back, since error() may be called only on a result that holds
  // an error.
  ASSERT_FALSE(lifted);
  EXPECT_EQ(lifted.error().kind(), SorbixErrorKind::IoError);
  EXPECT_EQ(lifted.error().display(), "An IO error occurred: 'Invalid data'");
  // Empty braces give the success state of a status, which has no value to carry over, so this
  // covers lifting a result without a payload.
  io::Status status = {};
  EXPECT_TRUE(to_sorbix(status));
  // The implicit conversion lets an I/O failure be returned as an engine one.
  auto f = []() -> Result<int> { return std::unexpected(io::IoError(io::ErrorKind::Other, "x")); };
  // The lambda's return type is the engine result while it returns an unexpected I/O error, so
  // this compiles only as long as the conversion to SorbixError stays implicit.
  EXPECT_EQ(f().error().kind(), SorbixErrorKind::IoError);
  // invalid_data() gives a wrapper that turns into a failed result, as in the assignment to bad
  // above; error() takes the plain I/O error out of it.
  const SorbixError named = SorbixError::from_io_error(io::invalid_data("Invalid data").error());
  EXPECT_EQ(named.kind(), SorbixErrorKind::IoError);
  EXPECT_EQ(named.display(), "An IO error occurred: 'Invalid data'");
  EXPECT_EQ(named.shared_io_error().use_count(), 2);  // a new handle of its own, and this copy
}

TEST(SorbixErrorTest, FromDisplayIsASystemErrorWithTheText) {
  // A value with its own display text, and one that is only formattable.
  const auto from_sub = SorbixError::from_display(FacetParseError{"a"});
  // The original type is not kept: whatever is passed in, only its text survives, under the system
  // error kind.
  EXPECT_EQ(from_sub.kind(), SorbixErrorKind::SystemError);
  EXPECT_EQ(*from_sub.text(), "Failed to parse the facet string: 'a'");
  // The stored text goes between single quotes without escaping, so text that itself ends in a
  // quote yields two in a row, as in 'a''.
  EXPECT_EQ(from_sub.display(), "System error.'Failed to parse the facet string: 'a''");
  EXPECT_EQ(SorbixError::from_display(42).display(), "System error.'42'");
  EXPECT_EQ(SorbixError::from_display(std::string("pool")).display(), "System error.'pool'");
  // Even an engine error is flattened this way. Its FieldNotFound kind is lost and its whole
  // message becomes the text, so an error whose kind still matters should not take this route.
  EXPECT_EQ(SorbixError::from_display(SorbixError::field_not_found("f")).display(),
            "System error.'The field does not exist: 'f''");
}

TEST(ByteCountTest, DisplayTable) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  };
  // Units step by 1000, not 1024, and values below 1000 print as whole bytes without decimals. The
  // unit is chosen before rounding: 999'999 is still below a million, so it becomes 999.999 KB and
  // rounds to "1000.00 KB" rather than moving up to MB. PB is the largest unit, so the maximum
  // 64-bit value, about 1.8446744e19, divides by 1e15 to 18446.74 PB.
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1'000, "1.00 KB"},
      {1'500, "1.50 KB"},
      {999'999, "1000.00 KB"},
      {1'000'000, "1.00 MB"},
      {2'500'000'000ULL, "2.50 GB"},
      {999'999'999'999'999ULL, "1000.00 TB"},
      {1'000'000'000'000'000ULL, "1.00 PB"},
      {~0ULL, "18446.74 PB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ByteCount{c.bytes}.display(), c.want) << c.bytes;
}

TEST(VersionTest, EngineVersionAndReadableFormats) {
  const Version& v = engine_version();
  EXPECT_EQ(v, (Version{0, 22, 1, 6}));
  // Equal addresses show that calls share one object, so holding a reference to the result, as v
  // does, is fine.
  EXPECT_EQ(&v, &engine_version());
  // Formats 4, 5 and 6 are readable: the engine's own and the two before it. The bounds matter on
  // both sides, since 3 is refused as too old and 7 as newer than the engine.
  for (std::uint32_t f = 0; f < 10; ++f) EXPECT_EQ(is_readable_index_format(f), f >= 4 && f <= 6) << f;
}

}  // namespace
}  // namespace sorbix
