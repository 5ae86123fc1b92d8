#pragma once
// The program's one error value: a message plus the chain of context texts
// that were added while the error travelled outwards ("reading {}",
// "acquiring {} lock on {}", ...). The innermost error may carry a typed cause
// that callers can test for, such as the busy index lock.

#include <any>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sorbix/common/io_error.h"

namespace threadseek {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error whose root is a typed cause; `message` is the cause's text.
  template <class Cause>
  static Error with_cause(Cause cause, std::string message) {
    Error error(std::move(message));
    error.cause_ = std::move(cause);
    return error;
  }

  // Wraps the error in an outer context text, which becomes its message.
  Error& context(std::string text) & {
    chain_.push_back(std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    chain_.push_back(std::move(text));
    return std::move(*this);
  }

  // The outermost text.
  const std::string& message() const { return chain_.back(); }

  // Every text, outermost first, root cause last.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }

  // Every text joined by ": ", outermost first: the form log lines and the
  // final error report show.
  std::string chain_text() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += *it;
    }
    return out;
  }

  // The typed cause, when it is a `Cause`.
  template <class Cause>
  const Cause* cause() const {
    return std::any_cast<Cause>(&cause_);
  }
  template <class Cause>
  bool is() const {
    return cause<Cause>() != nullptr;
  }

 private:
  std::vector<std::string> chain_;  // root first, outermost last
  std::any cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// An I/O error as the root of a chain: its display text ("No such file or
// directory (os error 2)") is the message and the IoError itself the typed
// cause, so callers can test its kind or OS code.
inline Error io_error(sorbix::io::IoError error) {
  std::string text = error.display();
  return Error::with_cause(std::move(error), std::move(text));
}
inline Error os_error(int errnum) { return io_error(sorbix::io::IoError::from_errno(errnum)); }
inline Error os_error(std::error_code code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return os_error(code.value());
  }
  return Error(code.message());
}

// True when the root of `error` is the OS error `errnum` (EPIPE, ENOENT, ...).
inline bool is_os_error(const Error& error, int errnum) {
  const auto* io = error.cause<sorbix::io::IoError>();
  return io != nullptr && io->os_code() == errnum;
}

}  // namespace threadseek
