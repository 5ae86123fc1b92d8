/*
 * Builds the error values and renders them as text in two forms: display() gives a message to
 * read, debug() gives the kind name with its data, strings quoted and escaped. Static factories
 * set a kind together with the data that belongs to it, and the rendering methods switch on the
 * kind and read that data without null checks, so this pairing must hold. SorbixError sits on top:
 * it keeps its data in one shared, constant payload, reads it back through typed accessors, and
 * builds its own text from that of the nested errors.
 */
#include "sorbix/common/error.h"

#include <variant>

#include <fmt/core.h>

namespace sorbix {

// Passes the native path string to debug_quote, so control characters or undecodable bytes in a
// file name show up as escapes.
std::string debug_path(const std::filesystem::path& path) { return debug_quote(path.native()); }

// An absent value and an empty one stay distinguishable: nullopt gives None, an empty string gives
// Some("").
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + debug_quote(*text) + ")";
}

namespace {

// Moves the error into shared, constant storage, so that holders copy a pointer and not the error
// itself.
SharedIoError share(io::IoError error) { return std::make_shared<const io::IoError>(std::move(error)); }

// Returns a reference into the path, without a copy, so the result must not outlive the argument.
const std::string& path_text(const std::filesystem::path& path) { return path.native(); }

}  // namespace

// ---- Incompatibility ----

Incompatibility Incompatibility::compressor_mismatch(std::string engine_compression, std::string found_compression) {
  // Only the two compression strings are filled in for this kind. The version fields keep their
  // defaults, and neither display() nor debug() reads them for it.
  Incompatibility e;
  e.kind_ = Kind::CompressorMismatch;
  e.engine_compression_ = std::move(engine_compression);
  e.found_compression_ = std::move(found_compression);
  return e;
}

Incompatibility Incompatibility::format_version_mismatch(Version engine_version, Version found_version) {
  // Mirror image of the compressor case: the versions are set and the compression strings are left
  // alone.
  Incompatibility e;
  e.kind_ = Kind::FormatVersionMismatch;
  e.engine_version_ = engine_version;
  e.found_version_ = found_version;
  return e;
}

std::string Incompatibility::display() const {
  switch (kind_) {
    case Kind::CompressorMismatch:
      // The found compression is passed twice, first as the state of the index and then as the
      // feature to switch to, because the library has to be rebuilt to match the index.
      return fmt::format(
          "Library was compiled with {} compression, index was compressed with {}. Change the feature flag to {} "
          "and rebuild the library",
          debug_quote(engine_compression_), debug_quote(found_compression_), debug_quote(found_compression_));
    case Kind::FormatVersionMismatch:
      // The found version supplies both the required format and the example release. With engine
      // format 7 and an index of format 6 written by 0.22, the text asks for a version compatible
      // with index format 6 (e.g. 0.22.x).
      return fmt::format(
          "Library version: {}, index version: {}. Change sorbix to a version compatible with index format {} "
          "(e.g. {}.{}.x) and rebuild your project.",
          engine_version_.index_format_version, found_version_.index_format_version,
          found_version_.index_format_version, found_version_.major, found_version_.minor);
  }
  // The switch has no default, so compilers that warn about unhandled enumerators can point out a
  // newly added kind. A value outside the enumeration ends up here and gives empty text.
  return {};
}

std::string Incompatibility::debug() const {
  switch (kind_) {
    case Kind::CompressorMismatch:
      return fmt::format("CompressorMismatch {{ engine_compression: {}, found_compression: {} }}",
                         debug_quote(engine_compression_), debug_quote(found_compression_));
    case Kind::FormatVersionMismatch:
      return fmt::format("FormatVersionMismatch {{ engine_version: {}, found_version: {} }}",
                         engine_version_.debug(), found_version_.debug());
  }
  return {};
}

// ---- Path I/O errors ----

namespace detail {

// The message template comes from the case descriptor, and this function offers it a fixed set of
// named values. Null io or incompatibility pointers become empty strings, so one call serves cases
// with and without that data.
std::string path_io_display(const PathIoCase& c, const std::filesystem::path& path, const io::IoError* io,
                            const Incompatibility* incompatibility) {
  const std::string io_text = io ? io->display() : std::string();
  const std::string io_debug = io ? io->debug() : std::string();
  const std::string incompatibility_text = incompatibility ? incompatibility->display() : std::string();
  // fmt::runtime is needed because the template is not known at compile time. A template naming an
  // argument that is not in this list therefore fails when the error is displayed, not when it is
  // built; arguments the template does not use are ignored.
  return fmt::format(fmt::runtime(c.display), fmt::arg("path", path_text(path)), fmt::arg("path_debug", debug_path(path)),
                     fmt::arg("io", io_text), fmt::arg("io_debug", io_debug),
                     fmt::arg("incompatibility", incompatibility_text));
}

// The payload tag decides which arguments are read. The pointers are dereferenced directly, so io
// must be set for Io and IoAndPath, and incompatibility for Incompatibility; the other tags ignore
// both.
std::string path_io_debug(const PathIoCase& c, const std::filesystem::path& path, const io::IoError* io,
                          const Incompatibility* incompatibility) {
  switch (c.payload) {
    case PathIoPayload::None: return std::string(c.name);
    case PathIoPayload::Path: return fmt::format("{}({})", c.name, debug_path(path));
    case PathIoPayload::Io: return fmt::format("{}({})", c.name, io->debug());
    case PathIoPayload::IoAndPath:
      // The label of the path comes from the descriptor, so cases can name the field differently.
      // A path_field of "filepath" yields Name { io_error: ..., filepath: "..." }.
      return fmt::format("{} {{ io_error: {}, {}: {} }}", c.name, io->debug(), c.path_field, debug_path(path));
    case PathIoPayload::Incompatibility: return fmt::format("{}({})", c.name, incompatibility->debug());
  }
  return {};
}

}  // namespace detail

// ---- DataCorruption ----

DataCorruption::DataCorruption(std::optional<std::filesystem::path> filepath, std::string detail)
    : filepath_(std::move(filepath)), detail_(std::move(detail)) {}

// Leaves the path empty, which makes display() drop its file part and debug() print None.
DataCorruption DataCorruption::comment_only(std::string detail) {
  return DataCorruption(std::nullopt, std::move(detail));
}

DataCorruption DataCorruption::in_file(std::filesystem::path filepath, std::string detail) {
  return DataCorruption(std::move(filepath), std::move(detail));
}

std::string DataCorruption::display() const {
  std::string out = "Data corruption";
  // The path keeps its own quotes inside the backticks. For path /idx/a and detail bad footer the
  // result is: Data corruption (in file `"/idx/a"`): bad footer.
  if (filepath_) out += fmt::format(" (in file `{}`)", debug_path(*filepath_));
  out += fmt::format(": {}.", detail_);
  return out;
}

std::string DataCorruption::debug() const {
  const std::string path = filepath_ ? "Some(" + debug_path(*filepath_) + ")" : std::string("None");
  // Here the detail is quoted and escaped, while display() inserts it verbatim and adds the final
  // full stop itself.
  return fmt::format("DataCorruption {{ filepath: {}, detail: {} }}", path, debug_quote(detail_));
}

// ---- FacetParseError ----

std::string FacetParseError::display() const { return fmt::format("Failed to parse the facet string: '{}'", text); }

// ---- ValueType / DeserializeError ----

std::string_view value_type_name(ValueType type) noexcept {
  // The views refer to string literals, so they stay valid for the whole run and callers may keep
  // them.
  switch (type) {
    case ValueType::Null: return "Null";
    case ValueType::String: return "String";
    case ValueType::U64: return "U64";
    case ValueType::I64: return "I64";
    case ValueType::F64: return "F64";
    case ValueType::DateTime: return "DateTime";
    case ValueType::Facet: return "Facet";
    case ValueType::Bytes: return "Bytes";
    case ValueType::IpAddr: return "IpAddr";
    case ValueType::Bool: return "Bool";
    case ValueType::PreTokStr: return "PreTokStr";
    case ValueType::Array: return "Array";
    case ValueType::Object: return "Object";
    case ValueType::JSONObject: return "JSONObject";
  }
  // Reached only for a value outside the listed enumerators. A name is still returned, because the
  // function is noexcept and its result goes straight into messages.
  return "Null";
}

// The offending type is stored in expected_, the field that type_mismatch also uses. actual_ is
// not set, so it carries no meaning for this kind.
DeserializeError DeserializeError::unsupported_type(ValueType type) {
  DeserializeError e;
  e.kind_ = Kind::UnsupportedType;
  e.expected_ = type;
  return e;
}

// Both arguments have the same type, so swapping them compiles silently and reverses the message:
// the first is the type asked for, the second the one found.
DeserializeError DeserializeError::type_mismatch(ValueType expected, ValueType actual) {
  DeserializeError e;
  e.kind_ = Kind::TypeMismatch;
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

// The I/O error is moved into shared storage. This is the one kind whose rendering dereferences
// io_, so that pointer has to be set here.
DeserializeError DeserializeError::corrupted_value(io::IoError error) {
  DeserializeError e;
  e.kind_ = Kind::CorruptedValue;
  e.io_ = share(std::move(error));
  return e;
}

DeserializeError DeserializeError::custom(std::string text) {
  DeserializeError e;
  e.kind_ = Kind::Custom;
  e.text_ = std::move(text);
  return e;
}

std::string DeserializeError::display() const {
  switch (kind_) {
    case Kind::UnsupportedType:
      return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                         value_type_name(expected_));
    case Kind::TypeMismatch:
      return fmt::format("Type Mismatch: Expected {} but found {}", value_type_name(expected_),
                         value_type_name(actual_));
    case Kind::CorruptedValue: return fmt::format("The value could not be read: {}", io_->display());
    // Custom text is returned without a prefix or quotes, so it has to read as a complete message
    // on its own; debug() wraps and quotes it.
    case Kind::Custom: return text_;
  }
  return {};
}

std::string DeserializeError::debug() const {
  switch (kind_) {
    case Kind::UnsupportedType: return fmt::format("UnsupportedType({})", value_type_name(expected_));
    case Kind::TypeMismatch:
      return fmt::format("TypeMismatch {{ expected: {}, actual: {} }}", value_type_name(expected_),
                         value_type_name(actual_));
    case Kind::CorruptedValue: return fmt::format("CorruptedValue({})", io_->debug());
    case Kind::Custom: return fmt::format("Custom({})", debug_quote(text_));
  }
  return {};
}

// ---- DateHistogramParseError / AggregationError ----

namespace {

// Gives debug() the bare enumerator name. An unknown value falls back to the first name, whereas
// display() below returns empty text for it.
std::string_view date_histogram_kind_name(DateHistogramParseError::Kind kind) {
  using K = DateHistogramParseError::Kind;
  switch (kind) {
    case K::UnitNotRecognized: return "UnitNotRecognized";
    case K::NumberMissing: return "NumberMissing";
    case K::UnitMissing: return "UnitMissing";
    case K::InvalidOffset: return "InvalidOffset";
    case K::OutOfBounds: return "OutOfBounds";
  }
  return "UnitNotRecognized";
}

}  // namespace

std::string DateHistogramParseError::display() const {
  using K = DateHistogramParseError::Kind;
  // Quoted once ahead of the switch because each message ends with the passed string in this form.
  const std::string quoted = debug_quote(text_);
  switch (kind_) {
    case K::UnitNotRecognized: return "Unit not recognized in passed String " + quoted;
    case K::NumberMissing: return "Number not found in passed String " + quoted;
    case K::UnitMissing: return "Unit not found in passed String " + quoted;
    case K::InvalidOffset: return "passed offset is invalid " + quoted;
    case K::OutOfBounds: return "passed value is out of bounds: " + quoted;
  }
  return {};
}

std::string DateHistogramParseError::debug() const {
  // One format fits all kinds, since each carries just the text: NumberMissing with the input day
  // gives NumberMissing("day").
  return fmt::format("{}({})", date_histogram_kind_name(kind_), debug_quote(text_));
}

std::string AggregationError::display() const {
  switch (kind_) {
    case Kind::InternalError: return "InternalError: " + debug_quote(text_);
    case Kind::InvalidRequest: return "InvalidRequest: " + debug_quote(text_);
    // The nested error is rendered with debug(), so its kind name appears in the message.
    // SorbixError::cause_display() supplies the readable sentence for the same error.
    // date_histogram_ must be set for this kind.
    case Kind::DateHistogramParseError: return "Date histogram parse error: " + date_histogram_->debug();
    case Kind::MemoryExceeded:
      // limit_ and current_ serve two kinds with different units. Here they are byte amounts and
      // go through ByteCount.
      return fmt::format("Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
                         ByteCount{limit_}.display(), ByteCount{current_}.display());
    case Kind::BucketLimitExceeded:
      // The same two fields are plain bucket counts here and are printed as bare numbers, so a
      // limit of 10 with 12 buckets reads Limit: 10, Current: 12.
      return fmt::format("Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}", limit_,
                         current_);
  }
  return {};
}

std::string AggregationError::debug() const {
  switch (kind_) {
    case Kind::InternalError: return fmt::format("InternalError({})", debug_quote(text_));
    case Kind::InvalidRequest: return fmt::format("InvalidRequest({})", debug_quote(text_));
    case Kind::DateHistogramParseError: return fmt::format("DateHistogramParseError({})", date_histogram_->debug());
    case Kind::MemoryExceeded:
      // The amounts use the ByteCount display form in debug output too, so both forms show the
      // same figures.
      return fmt::format("MemoryExceeded {{ limit: {}, current: {} }}", ByteCount{limit_}.display(),
                         ByteCount{current_}.display());
    case Kind::BucketLimitExceeded:
      return fmt::format("BucketLimitExceeded {{ limit: {}, current: {} }}", limit_, current_);
  }
  return {};
}

// ---- SorbixError ----

std::string_view sorbix_error_kind_name(SorbixErrorKind kind) noexcept {
  // These names double as the prefix of SorbixError::debug(), so changing one changes that output
  // as well.
  switch (kind) {
    case SorbixErrorKind::AggregationError: return "AggregationError";
    case SorbixErrorKind::OpenDirectoryError: return "OpenDirectoryError";
    case SorbixErrorKind::OpenReadError: return "OpenReadError";
    case SorbixErrorKind::OpenWriteError: return "OpenWriteError";
    case SorbixErrorKind::IndexAlreadyExists: return "IndexAlreadyExists";
    case SorbixErrorKind::LockFailure: return "LockFailure";
    case SorbixErrorKind::IoError: return "IoError";
    case SorbixErrorKind::DataCorruption: return "DataCorruption";
    case SorbixErrorKind::Poisoned: return "Poisoned";
    case SorbixErrorKind::FieldNotFound: return "FieldNotFound";
    case SorbixErrorKind::InvalidArgument: return "InvalidArgument";
    case SorbixErrorKind::ErrorInThread: return "ErrorInThread";
    case SorbixErrorKind::IndexBuilderMissingArgument: return "IndexBuilderMissingArgument";
    case SorbixErrorKind::SchemaError: return "SchemaError";
    case SorbixErrorKind::SystemError: return "SystemError";
    case SorbixErrorKind::IncompatibleIndex: return "IncompatibleIndex";
    case SorbixErrorKind::InternalError: return "InternalError";
    case SorbixErrorKind::DeserializeError: return "DeserializeError";
  }
  return "InternalError";
}

// Holds the data of one error. The alternatives are told apart by type alone, and std::string is
// shared by seven kinds, so kind_ is needed to know what a text means. The leading monostate lets
// make_payload create an empty Payload without requiring a default constructor from the error
// types.
struct SorbixError::Payload {
  std::variant<std::monostate, AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError, LockFailure,
               SharedIoError, DataCorruption, std::string, Incompatibility, DeserializeError>
      value;
};

namespace {

// Fills the payload while it is still mutable, then hands it out as a pointer to const, so it
// cannot be changed through the error that holds it. The type of the argument selects the variant
// alternative, so it should be exactly one of those listed in Payload.
template <class T>
std::shared_ptr<const SorbixError::Payload> make_payload(T value) {
  auto payload = std::make_shared<SorbixError::Payload>();
  payload->value = std::move(value);
  return payload;
}

}  // namespace

// Delegates to the io() factory, so an error converted from a plain IoError has the same kind and
// payload as one built by name.
SorbixError::SorbixError(io::IoError error) : SorbixError(io(std::move(error))) {}

SorbixError SorbixError::aggregation(AggregationError error) {
  return SorbixError(Kind::AggregationError, make_payload(std::move(error)));
}
SorbixError SorbixError::open_directory(OpenDirectoryError error) {
  return SorbixError(Kind::OpenDirectoryError, make_payload(std::move(error)));
}
SorbixError SorbixError::open_read(OpenReadError error) {
  return SorbixError(Kind::OpenReadError, make_payload(std::move(error)));
}
SorbixError SorbixError::open_write(OpenWriteError error) {
  return SorbixError(Kind::OpenWriteError, make_payload(std::move(error)));
}
// Nothing beyond the kind is needed, so the payload is null. The accessors then return null, and
// display() and debug() must not dereference them for this kind.
SorbixError SorbixError::index_already_exists() { return SorbixError(Kind::IndexAlreadyExists, nullptr); }
// The explanation is optional and stays so in the payload; display() words the message differently
// depending on whether it is there.
SorbixError SorbixError::lock_failure(LockError error, std::optional<std::string> explanation) {
  return SorbixError(Kind::LockFailure, make_payload(LockFailure{std::move(error), std::move(explanation)}));
}
// Wraps the error and forwards to the overload below, so the payload holds a SharedIoError
// whichever way the error arrived.
SorbixError SorbixError::io(io::IoError error) { return io(share(std::move(error))); }
// Takes an error that is already shared and keeps pointing to the same object. The pointer must
// not be null, because display() and debug() dereference it.
SorbixError SorbixError::io(SharedIoError error) { return SorbixError(Kind::IoError, make_payload(std::move(error))); }
SorbixError SorbixError::data_corruption(DataCorruption corruption) {
  return SorbixError(Kind::DataCorruption, make_payload(std::move(corruption)));
}
// Shortcut for corruption that cannot be tied to a file: the resulting DataCorruption has no path.
SorbixError SorbixError::data_corruption_comment(std::string detail) {
  return data_corruption(DataCorruption::comment_only(std::move(detail)));
}
SorbixError SorbixError::poisoned() { return SorbixError(Kind::Poisoned, nullptr); }
// From here on, several factories store a plain string. Only the kind separates them, so a wrong
// Kind would compile and merely produce the wrong message.
SorbixError SorbixError::field_not_found(std::string field_name) {
  return SorbixError(Kind::FieldNotFound, make_payload(std::move(field_name)));
}
SorbixError SorbixError::invalid_argument(std::string text) {
  return SorbixError(Kind::InvalidArgument, make_payload(std::move(text)));
}
SorbixError SorbixError::error_in_thread(std::string text) {
  return SorbixError(Kind::ErrorInThread, make_payload(std::move(text)));
}
SorbixError SorbixError::index_builder_missing_argument(std::string argument_name) {
  return SorbixError(Kind::IndexBuilderMissingArgument, make_payload(std::move(argument_name)));
}
SorbixError SorbixError::schema_error(std::string text) {
  return SorbixError(Kind::SchemaError, make_payload(std::move(text)));
}
SorbixError SorbixError::system_error(std::string text) {
  return SorbixError(Kind::SystemError, make_payload(std::move(text)));
}
SorbixError SorbixError::incompatible_index(Incompatibility incompatibility) {
  return SorbixError(Kind::IncompatibleIndex, make_payload(std::move(incompatibility)));
}
SorbixError SorbixError::internal_error(std::string text) {
  return SorbixError(Kind::InternalError, make_payload(std::move(text)));
}
SorbixError SorbixError::deserialize(DeserializeError error) {
  return SorbixError(Kind::DeserializeError, make_payload(std::move(error)));
}

namespace {

// Answers null both when there is no payload and when it holds another type. This lets callers
// probe an error of any kind and test the pointer, without looking at the kind first.
template <class T>
const T* get(const std::shared_ptr<const SorbixError::Payload>& payload) noexcept {
  return payload ? std::get_if<T>(&payload->value) : nullptr;
}

}  // namespace

// The returned pointers lead into the shared payload and own nothing, so they are valid only while
// something still holds that payload.
const AggregationError* SorbixError::aggregation_error() const noexcept { return get<AggregationError>(payload_); }
const OpenDirectoryError* SorbixError::open_directory_error() const noexcept {
  return get<OpenDirectoryError>(payload_);
}
const OpenReadError* SorbixError::open_read_error() const noexcept { return get<OpenReadError>(payload_); }
const OpenWriteError* SorbixError::open_write_error() const noexcept { return get<OpenWriteError>(payload_); }
const LockFailure* SorbixError::lock_failure() const noexcept { return get<LockFailure>(payload_); }
// Needs two steps, because the payload stores a shared pointer and not the error: first find the
// pointer, then unwrap it.
const io::IoError* SorbixError::io_error() const noexcept {
  const SharedIoError* shared = get<SharedIoError>(payload_);
  return shared ? shared->get() : nullptr;
}
// Returns a further owner of the error, so the caller can keep it after this SorbixError is gone,
// unlike the raw pointer from io_error().
SharedIoError SorbixError::shared_io_error() const noexcept {
  const SharedIoError* shared = get<SharedIoError>(payload_);
  return shared ? *shared : nullptr;
}
const DataCorruption* SorbixError::data_corruption() const noexcept { return get<DataCorruption>(payload_); }
const Incompatibility* SorbixError::incompatibility() const noexcept { return get<Incompatibility>(payload_); }
const DeserializeError* SorbixError::deserialize_error() const noexcept { return get<DeserializeError>(payload_); }
// Non-null for each kind that carries a plain string, so a result here does not tell which of them
// it is.
const std::string* SorbixError::text() const noexcept { return get<std::string>(payload_); }

// Dereferences the accessor that matches the kind without testing it, relying on the factories to
// have stored that type. A new kind needs a factory, a name and a case in both renderers.
std::string SorbixError::display() const {
  switch (kind_) {
    case Kind::AggregationError: return aggregation_error()->display();
    case Kind::OpenDirectoryError:
      // The nested error appears in debug form inside the message. Its readable text is available
      // separately through cause_display(); the read and write cases work alike.
      return fmt::format("Failed to open the directory: '{}'", open_directory_error()->debug());
    case Kind::OpenReadError: return fmt::format("Failed to open file for read: '{}'", open_read_error()->debug());
    case Kind::OpenWriteError: return fmt::format("Failed to open file for write: '{}'", open_write_error()->debug());
    case Kind::IndexAlreadyExists: return "Index already exists";
    case Kind::LockFailure: {
      // A lock file that cannot even be opened (a read-only or unwritable
      // folder) is an I/O failure, not a busy lock: people read its system
      // text, "Read-only file system (os error 30)", not a debug form.
      const LockFailure& failure = *lock_failure();
      // This branch leaves a missing explanation out altogether.
      if (const io::IoError* io = failure.error.io_error()) {
        if (failure.explanation) return fmt::format("Failed to acquire Lockfile: {}. {}", io->display(), *failure.explanation);
        return fmt::format("Failed to acquire Lockfile: {}", io->display());
      }
      // The explanation is printed in its optional form here, so an absent one ends the message
      // with None and a present one shows as Some("...").
      return fmt::format("Failed to acquire Lockfile: {}. {}", failure.error.debug(),
                         debug_optional(failure.explanation));
    }
    case Kind::IoError: return fmt::format("An IO error occurred: '{}'", io_error()->display());
    case Kind::DataCorruption: return fmt::format("Data corrupted: '{}'", data_corruption()->display());
    case Kind::Poisoned: return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound: return fmt::format("The field does not exist: '{}'", *text());
    case Kind::InvalidArgument: return fmt::format("An invalid argument was passed: '{}'", *text());
    case Kind::ErrorInThread: return fmt::format("An error occurred in a thread: '{}'", *text());
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("Missing required index builder argument when open/create index: '{}'", *text());
    case Kind::SchemaError: return fmt::format("Schema error: '{}'", *text());
    case Kind::SystemError: return fmt::format("System error.'{}'", *text());
    // Passed on without a prefix, as the incompatibility text is already a full message that says
    // what to change.
    case Kind::IncompatibleIndex: return incompatibility()->display();
    case Kind::InternalError: return fmt::format("Internal error: '{}'", *text());
    case Kind::DeserializeError: return fmt::format("Deserialize error: {}", deserialize_error()->display());
  }
  return {};
}

std::string SorbixError::debug() const {
  // Looked up once and used as the outer name in each case, so the nested text appears inside it,
  // as in IoError(Os { code: 2, ... }).
  const std::string_view name = sorbix_error_kind_name(kind_);
  switch (kind_) {
    case Kind::IndexAlreadyExists:
    case Kind::Poisoned: return std::string(name);
    case Kind::AggregationError: return fmt::format("{}({})", name, aggregation_error()->debug());
    case Kind::OpenDirectoryError: return fmt::format("{}({})", name, open_directory_error()->debug());
    case Kind::OpenReadError: return fmt::format("{}({})", name, open_read_error()->debug());
    case Kind::OpenWriteError: return fmt::format("{}({})", name, open_write_error()->debug());
    case Kind::LockFailure:
      return fmt::format("{}({}, {})", name, lock_failure()->error.debug(),
                         debug_optional(lock_failure()->explanation));
    case Kind::IoError: return fmt::format("{}({})", name, io_error()->debug());
    case Kind::DataCorruption: return fmt::format("{}({})", name, data_corruption()->debug());
    case Kind::IncompatibleIndex: return fmt::format("{}({})", name, incompatibility()->debug());
    case Kind::DeserializeError: return fmt::format("{}({})", name, deserialize_error()->debug());
    // The string kinds share one branch since their name already tells them apart: a missing field
    // title gives FieldNotFound("title").
    case Kind::FieldNotFound:
    case Kind::InvalidArgument:
    case Kind::ErrorInThread:
    case Kind::IndexBuilderMissingArgument:
    case Kind::SchemaError:
    case Kind::SystemError:
    case Kind::InternalError: return fmt::format("{}({})", name, debug_quote(*text()));
  }
  return {};
}

// Gives the readable text of the underlying error for kinds whose display() shows it in debug
// form. An aggregation error has a cause only when it wraps a date histogram parse error. For the
// rest the result is nullopt, which includes IoError, whose display() already contains the I/O
// text.
std::optional<std::string> SorbixError::cause_display() const {
  switch (kind_) {
    case Kind::OpenDirectoryError: return open_directory_error()->display();
    case Kind::OpenReadError: return open_read_error()->display();
    case Kind::OpenWriteError: return open_write_error()->display();
    case Kind::AggregationError:
      if (const auto* parse = aggregation_error()->date_histogram_error()) return parse->display();
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace sorbix
