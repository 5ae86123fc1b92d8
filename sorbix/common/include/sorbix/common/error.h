#pragma once
// SorbixError: the one error type of the engine. Every message is fixed text
// that reaches people through the program's error chain, so the texts below
// are exact. Sub-errors (directory, file, lock, incompatibility, corruption,
// deserialisation, aggregation) appear inside messages in debug form; their
// own display texts are the error chain's causes.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/byte_count.h"
#include "sorbix/common/debug_quote.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/version.h"

namespace sorbix {

using SharedIoError = std::shared_ptr<const io::IoError>;

std::string debug_path(const std::filesystem::path& path);
// Some("text") / None.
std::string debug_optional(const std::optional<std::string>& text);

// ---------------------------------------------------------------------------

class Incompatibility {
 public:
  enum class Kind : std::uint8_t { CompressorMismatch, FormatVersionMismatch };

  static Incompatibility compressor_mismatch(std::string engine_compression, std::string found_compression);
  static Incompatibility format_version_mismatch(Version engine_version, Version found_version);

  Kind kind() const noexcept { return kind_; }
  const std::string& engine_compression() const noexcept { return engine_compression_; }
  const std::string& found_compression() const noexcept { return found_compression_; }
  const Version& engine_version() const noexcept { return engine_version_; }
  const Version& found_version() const noexcept { return found_version_; }

  // Two sentences joined by ". ".
  std::string display() const;
  std::string debug() const;

 private:
  Kind kind_ = Kind::CompressorMismatch;
  std::string engine_compression_;
  std::string found_compression_;
  Version engine_version_;
  Version found_version_;
};

// ---------------------------------------------------------------------------
// The path I/O errors (opening a folder, opening a file to read or to write,
// deleting a file, taking a lock file) share one shape: a case, the path it
// concerns, and the I/O error behind it, shared. Each error type is that
// shape plus a table of its cases; the table holds the case's debug name, its
// payload and its display text, so the texts live in one place per type.

namespace detail {

enum class PathIoPayload : std::uint8_t {
  None,             // debug "Name"
  Path,             // debug "Name(<path debug>)"
  Io,               // debug "Name(<io debug>)"
  IoAndPath,        // debug "Name { io_error: <io debug>, <path_field>: <path debug> }"
  Incompatibility,  // debug "Name(<incompatibility debug>)"
};

// One case of a path I/O error. `display` is a format text with the named
// fields {path} (the path as text), {path_debug}, {io} (the I/O error's
// text), {io_debug} and {incompatibility} (its text).
struct PathIoCase {
  std::string_view name;
  PathIoPayload payload;
  std::string_view display;
  std::string_view path_field = {};
};

std::string path_io_display(const PathIoCase& c, const std::filesystem::path& path, const io::IoError* io,
                            const Incompatibility* incompatibility);
std::string path_io_debug(const PathIoCase& c, const std::filesystem::path& path, const io::IoError* io,
                          const Incompatibility* incompatibility);

}  // namespace detail

// `Cases` names the error's `Kind` enumeration and holds `kCases`, one
// PathIoCase per Kind value in its order.
template <class Cases>
class PathIoError {
 public:
  using Kind = typename Cases::Kind;

  Kind kind() const noexcept { return kind_; }
  // Empty for the cases without a path.
  const std::filesystem::path& path() const noexcept { return path_; }
  // Set for the cases with an I/O error.
  const io::IoError* io_error() const noexcept { return io_.get(); }

  std::string display() const { return detail::path_io_display(entry(), path_, io_.get(), incompatibility_.get()); }
  std::string debug() const { return detail::path_io_debug(entry(), path_, io_.get(), incompatibility_.get()); }

 protected:
  PathIoError(Kind kind, std::filesystem::path path, std::optional<io::IoError> io = std::nullopt)
      : kind_(kind), path_(std::move(path)) {
    if (io) io_ = std::make_shared<const io::IoError>(std::move(*io));
  }

  const detail::PathIoCase& entry() const noexcept { return Cases::kCases[static_cast<std::size_t>(kind_)]; }

  Kind kind_;
  std::filesystem::path path_;
  SharedIoError io_;
  std::shared_ptr<const Incompatibility> incompatibility_;
};

struct OpenDirectoryErrorCases {
  enum class Kind : std::uint8_t { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
  static constexpr detail::PathIoCase kCases[] = {
      {"DoesNotExist", detail::PathIoPayload::Path, "Directory does not exist: '{path}'."},
      {"NotADirectory", detail::PathIoPayload::Path, "Path exists but is not a directory: '{path}'."},
      {"FailedToCreateTempDir", detail::PathIoPayload::Io, "Failed to create a temporary directory: '{io}'."},
      {"IoError", detail::PathIoPayload::IoAndPath, "IoError '{io_debug}' while create directory in: '{path_debug}'.",
       "directory_path"},
  };
};

// Opening a folder as an index directory.
class OpenDirectoryError : public PathIoError<OpenDirectoryErrorCases> {
 public:
  static OpenDirectoryError does_not_exist(std::filesystem::path path) { return {Kind::DoesNotExist, std::move(path)}; }
  static OpenDirectoryError not_a_directory(std::filesystem::path path) {
    return {Kind::NotADirectory, std::move(path)};
  }
  static OpenDirectoryError failed_to_create_temp_dir(io::IoError error) {
    return {Kind::FailedToCreateTempDir, {}, std::move(error)};
  }
  static OpenDirectoryError io(io::IoError error, std::filesystem::path directory_path) {
    return {Kind::IoError, std::move(directory_path), std::move(error)};
  }

 private:
  using PathIoError::PathIoError;
};

struct OpenReadErrorCases {
  enum class Kind : std::uint8_t { FileDoesNotExist, IoError, IncompatibleIndex };
  static constexpr detail::PathIoCase kCases[] = {
      {"FileDoesNotExist", detail::PathIoPayload::Path, "Files does not exist: {path_debug}"},
      {"IoError", detail::PathIoPayload::IoAndPath,
       "IoError: '{io_debug}' happened while opening the following file for Read: {path}.", "filepath"},
      {"IncompatibleIndex", detail::PathIoPayload::Incompatibility, "Index version unsupported: {incompatibility}"},
  };
};

// Opening a file for reading.
class OpenReadError : public PathIoError<OpenReadErrorCases> {
 public:
  static OpenReadError file_does_not_exist(std::filesystem::path path) {
    return {Kind::FileDoesNotExist, std::move(path)};
  }
  static OpenReadError io(io::IoError error, std::filesystem::path filepath) {
    return {Kind::IoError, std::move(filepath), std::move(error)};
  }
  static OpenReadError incompatible_index(Incompatibility incompatibility) {
    OpenReadError e{Kind::IncompatibleIndex, {}};
    e.incompatibility_ = std::make_shared<const Incompatibility>(std::move(incompatibility));
    return e;
  }

  const Incompatibility* incompatibility() const noexcept { return incompatibility_.get(); }

 private:
  using PathIoError::PathIoError;
};

struct OpenWriteErrorCases {
  enum class Kind : std::uint8_t { FileAlreadyExists, IoError };
  static constexpr detail::PathIoCase kCases[] = {
      {"FileAlreadyExists", detail::PathIoPayload::Path, "File already exists: '{path}'"},
      {"IoError", detail::PathIoPayload::IoAndPath, "IoError '{io_debug}' while opening file for write: '{path}'.",
       "filepath"},
  };
};

// Creating a file for writing.
class OpenWriteError : public PathIoError<OpenWriteErrorCases> {
 public:
  static OpenWriteError file_already_exists(std::filesystem::path path) {
    return {Kind::FileAlreadyExists, std::move(path)};
  }
  static OpenWriteError io(io::IoError error, std::filesystem::path filepath) {
    return {Kind::IoError, std::move(filepath), std::move(error)};
  }

 private:
  using PathIoError::PathIoError;
};

struct DeleteErrorCases {
  enum class Kind : std::uint8_t { FileDoesNotExist, IoError };
  static constexpr detail::PathIoCase kCases[] = {
      {"FileDoesNotExist", detail::PathIoPayload::Path, "File does not exist: '{path}'."},
      {"IoError", detail::PathIoPayload::IoAndPath,
       "The following IO error happened while deleting file '{path}': '{io}'.", "filepath"},
  };
};

// Deleting a file of an index directory.
class DeleteError : public PathIoError<DeleteErrorCases> {
 public:
  static DeleteError file_does_not_exist(std::filesystem::path path) {
    return {Kind::FileDoesNotExist, std::move(path)};
  }
  static DeleteError io(io::IoError error, std::filesystem::path filepath) {
    return {Kind::IoError, std::move(filepath), std::move(error)};
  }

 private:
  using PathIoError::PathIoError;
};

struct LockErrorCases {
  enum class Kind : std::uint8_t { LockBusy, IoError };
  // Only ever shown in debug form: "LockBusy" or "IoError(<io error debug>)".
  static constexpr detail::PathIoCase kCases[] = {
      {"LockBusy", detail::PathIoPayload::None, ""},
      {"IoError", detail::PathIoPayload::Io, ""},
  };
};

// Taking a directory lock file failed.
class LockError : public PathIoError<LockErrorCases> {
 public:
  static LockError busy() { return {Kind::LockBusy, {}}; }
  static LockError io(io::IoError error) { return {Kind::IoError, {}, std::move(error)}; }

  bool is_busy() const noexcept { return kind_ == Kind::LockBusy; }

 private:
  using PathIoError::PathIoError;
};

// Damaged content, with the file it was found in when known.
class DataCorruption {
 public:
  DataCorruption(std::optional<std::filesystem::path> filepath, std::string detail);
  static DataCorruption comment_only(std::string detail);
  static DataCorruption in_file(std::filesystem::path filepath, std::string detail);

  const std::optional<std::filesystem::path>& filepath() const noexcept { return filepath_; }
  const std::string& detail() const noexcept { return detail_; }

  // "Data corruption (in file `"path"`): detail." (the part in parentheses
  // only with a path).
  std::string display() const;
  std::string debug() const;

 private:
  std::optional<std::filesystem::path> filepath_;
  std::string detail_;
};

// The text form of a facet could not be parsed.
struct FacetParseError {
  std::string text;
  // "Failed to parse the facet string: '{}'".
  std::string display() const;
};

// Kinds of stored document values, in their numbering.
enum class ValueType : std::uint8_t {
  Null,
  String,
  U64,
  I64,
  F64,
  DateTime,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr,
  Array,
  Object,
  JSONObject,
};
std::string_view value_type_name(ValueType type) noexcept;

class DeserializeError {
 public:
  enum class Kind : std::uint8_t { UnsupportedType, TypeMismatch, CorruptedValue, Custom };

  static DeserializeError unsupported_type(ValueType type);
  static DeserializeError type_mismatch(ValueType expected, ValueType actual);
  // The conversion from an I/O error.
  static DeserializeError corrupted_value(io::IoError error);
  static DeserializeError custom(std::string text);

  Kind kind() const noexcept { return kind_; }
  ValueType expected() const noexcept { return expected_; }  // also the unsupported type
  ValueType actual() const noexcept { return actual_; }
  const io::IoError* io_error() const noexcept { return io_.get(); }
  const std::string& text() const noexcept { return text_; }

  std::string display() const;
  std::string debug() const;

 private:
  Kind kind_ = Kind::Custom;
  ValueType expected_ = ValueType::Null;
  ValueType actual_ = ValueType::Null;
  SharedIoError io_;
  std::string text_;
};

class DateHistogramParseError {
 public:
  enum class Kind : std::uint8_t { UnitNotRecognized, NumberMissing, UnitMissing, InvalidOffset, OutOfBounds };

  DateHistogramParseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

  std::string display() const;
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
};

class AggregationError {
 public:
  enum class Kind : std::uint8_t {
    InternalError,
    InvalidRequest,
    DateHistogramParseError,
    MemoryExceeded,
    BucketLimitExceeded
  };

  static AggregationError internal_error(std::string text) { return {Kind::InternalError, std::move(text)}; }
  static AggregationError invalid_request(std::string text) { return {Kind::InvalidRequest, std::move(text)}; }
  static AggregationError date_histogram_parse_error(sorbix::DateHistogramParseError error) {
    AggregationError e{Kind::DateHistogramParseError};
    e.date_histogram_ = std::move(error);
    return e;
  }
  static AggregationError memory_exceeded(ByteCount limit, ByteCount current) {
    return {Kind::MemoryExceeded, {}, limit.bytes, current.bytes};
  }
  static AggregationError bucket_limit_exceeded(std::uint64_t limit, std::uint64_t current) {
    return {Kind::BucketLimitExceeded, {}, limit, current};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const sorbix::DateHistogramParseError* date_histogram_error() const noexcept {
    return date_histogram_ ? &*date_histogram_ : nullptr;
  }
  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t current() const noexcept { return current_; }

  std::string display() const;
  std::string debug() const;

 private:
  AggregationError(Kind kind, std::string text = {}, std::uint64_t limit = 0, std::uint64_t current = 0)
      : kind_(kind), text_(std::move(text)), limit_(limit), current_(current) {}

  Kind kind_;
  std::string text_;
  std::optional<sorbix::DateHistogramParseError> date_histogram_;
  std::uint64_t limit_ = 0;
  std::uint64_t current_ = 0;
};

// ---------------------------------------------------------------------------

enum class SorbixErrorKind : std::uint8_t {
  AggregationError = 0,
  OpenDirectoryError = 1,
  OpenReadError = 2,
  OpenWriteError = 3,
  IndexAlreadyExists = 4,
  LockFailure = 5,
  IoError = 6,
  DataCorruption = 7,
  Poisoned = 8,
  FieldNotFound = 9,
  InvalidArgument = 10,
  ErrorInThread = 11,
  IndexBuilderMissingArgument = 12,
  SchemaError = 13,
  SystemError = 14,
  IncompatibleIndex = 15,
  InternalError = 16,
  DeserializeError = 17,
};
std::string_view sorbix_error_kind_name(SorbixErrorKind kind) noexcept;

struct LockFailure {
  LockError error;
  std::optional<std::string> explanation;
};

class SorbixError {
 public:
  using Kind = SorbixErrorKind;

  // The conversion from an I/O error (variant IoError).
  SorbixError(io::IoError error);  // NOLINT(google-explicit-constructor): deliberate conversion

  static SorbixError aggregation(AggregationError error);
  static SorbixError open_directory(OpenDirectoryError error);
  static SorbixError open_read(OpenReadError error);
  static SorbixError open_write(OpenWriteError error);
  static SorbixError index_already_exists();
  static SorbixError lock_failure(LockError error, std::optional<std::string> explanation);
  static SorbixError io(io::IoError error);
  static SorbixError io(SharedIoError error);
  static SorbixError data_corruption(DataCorruption corruption);
  static SorbixError data_corruption_comment(std::string detail);
  static SorbixError poisoned();
  static SorbixError field_not_found(std::string field_name);
  static SorbixError invalid_argument(std::string text);
  static SorbixError error_in_thread(std::string text);
  static SorbixError index_builder_missing_argument(std::string argument_name);
  static SorbixError schema_error(std::string text);
  static SorbixError system_error(std::string text);
  static SorbixError incompatible_index(Incompatibility incompatibility);
  static SorbixError internal_error(std::string text);
  static SorbixError deserialize(DeserializeError error);

  // The conversion from an I/O error, by name (the same as io and as the
  // conversion constructor).
  static SorbixError from_io_error(io::IoError error) { return io(std::move(error)); }

  // A SystemError carrying the value's text form: its display() when it has
  // one (the engine's sub-errors), else what "{}" formats it to.
  template <class T>
  static SorbixError from_display(const T& value) {
    if constexpr (requires {
                    { value.display() } -> std::convertible_to<std::string>;
                  }) {
      return system_error(std::string(value.display()));
    } else {
      return system_error(fmt::format("{}", value));
    }
  }

  Kind kind() const noexcept { return kind_; }

  // Payload accessors: null unless the error is of the matching variant.
  const AggregationError* aggregation_error() const noexcept;
  const OpenDirectoryError* open_directory_error() const noexcept;
  const OpenReadError* open_read_error() const noexcept;
  const OpenWriteError* open_write_error() const noexcept;
  const LockFailure* lock_failure() const noexcept;
  const io::IoError* io_error() const noexcept;
  SharedIoError shared_io_error() const noexcept;
  const DataCorruption* data_corruption() const noexcept;
  const Incompatibility* incompatibility() const noexcept;
  const DeserializeError* deserialize_error() const noexcept;
  // The text of FieldNotFound, InvalidArgument, ErrorInThread,
  // IndexBuilderMissingArgument, SchemaError, SystemError and InternalError.
  const std::string* text() const noexcept;

  std::string display() const;
  std::string debug() const;
  // The sub-error's own display text, for the variants that have a cause
  // (OpenDirectoryError, OpenReadError, OpenWriteError, and an
  // AggregationError holding a date-histogram parse error).
  std::optional<std::string> cause_display() const;

  struct Payload;

 private:
  SorbixError(Kind kind, std::shared_ptr<const Payload> payload) noexcept
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::shared_ptr<const Payload> payload_;
};

template <class T>
using Result = std::expected<T, SorbixError>;
using Status = Result<void>;

// Lifts an I/O result into an engine result (the error becomes IoError).
template <class T>
Result<T> to_sorbix(io::Result<T> result) {
  if (!result) return std::unexpected<SorbixError>(SorbixError::io(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace sorbix

// "{}" formats the display text (no format specs).
template <>
struct fmt::formatter<sorbix::io::IoError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class FormatContext>
  auto format(const sorbix::io::IoError& error, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", error.display());
  }
};

template <>
struct fmt::formatter<sorbix::SorbixError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class FormatContext>
  auto format(const sorbix::SorbixError& error, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", error.display());
  }
};
