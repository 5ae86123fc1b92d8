#pragma once
// Low-level I/O error: a kind plus a fixed text, optionally carrying the OS
// error code it came from. Readers of engine bytes report damage through it
// (kind InvalidData or UnexpectedEof and a short fixed text); file access
// reports the OS error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorbix::io {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  Unsupported,
  OutOfMemory,
  // A write accepted no byte of a non-empty buffer.
  WriteZero,
  Other,
};

// The kind's name as written in debug forms ("InvalidData", "NotFound", ...).
std::string_view error_kind_name(ErrorKind kind) noexcept;

// The kind an errno value belongs to (ENOENT -> NotFound, EACCES/EPERM ->
// PermissionDenied, ...; anything unmapped -> Other).
ErrorKind error_kind_from_errno(int errnum) noexcept;

class IoError {
 public:
  IoError(ErrorKind kind, std::string message);

  // An OS error: the kind mapped from errnum, the message the system text
  // for it ("No such file or directory").
  static IoError from_errno(int errnum);

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  std::optional<int> os_code() const noexcept { return os_code_; }

  // The text shown to people: the message, and for OS errors the code as in
  // "No such file or directory (os error 2)".
  std::string display() const;
  // Debug form: `Custom { kind: InvalidData, error: "text" }` or
  // `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<int> os_code_;
};

template <class T>
using Result = std::expected<T, IoError>;
using Status = Result<void>;

inline std::unexpected<IoError> make_error(ErrorKind kind, std::string message) {
  return std::unexpected<IoError>(std::in_place, kind, std::move(message));
}
inline std::unexpected<IoError> invalid_data(std::string message) {
  return make_error(ErrorKind::InvalidData, std::move(message));
}
inline std::unexpected<IoError> invalid_input(std::string message) {
  return make_error(ErrorKind::InvalidInput, std::move(message));
}
inline std::unexpected<IoError> unexpected_eof(std::string message) {
  return make_error(ErrorKind::UnexpectedEof, std::move(message));
}
// The text every fixed-size read uses when the input is too short.
inline constexpr std::string_view kFailedToFillWholeBuffer = "failed to fill whole buffer";
inline std::unexpected<IoError> fill_buffer_eof() {
  return unexpected_eof(std::string(kFailedToFillWholeBuffer));
}

}  // namespace sorbix::io
