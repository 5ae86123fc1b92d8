/*
 * Represents I/O failures and renders them as text. Errors made from an errno value also keep that
 * number, and its presence decides which form display() and debug() use.
 */
#include "sorbix/common/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "sorbix/common/error.h"

namespace sorbix::io {

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Other: return "Other";
  }
  return "Other";
}

// Groups system codes into portable kinds, so EACCES and EPERM both become PermissionDenied. Codes
// not listed become Other, but from_errno still keeps the number.
ErrorKind error_kind_from_errno(int errnum) noexcept {
  switch (errnum) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EAGAIN: return ErrorKind::WouldBlock;  // EWOULDBLOCK is the same value on Linux
    case EINVAL: return ErrorKind::InvalidInput;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
  }
}

IoError::IoError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

IoError IoError::from_errno(int errnum) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The text is copied into the error's own string here, which matters because it may point into
  // buf, a local array.
  IoError error(error_kind_from_errno(errnum), text);
  error.os_code_ = errnum;
  return error;
}

std::string IoError::display() const {
  // On Linux, code 2 reads: No such file or directory (os error 2).
  if (os_code_) return fmt::format("{} (os error {})", message_, *os_code_);
  return message_;
}

std::string IoError::debug() const {
  if (os_code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_, error_kind_name(kind_),
                       debug_quote(message_));
  }
  // Without a system code the error prints as Custom, with its kind and quoted message.
  return fmt::format("Custom {{ kind: {}, error: {} }}", error_kind_name(kind_), debug_quote(message_));
}

}  // namespace sorbix::io
