#pragma once
// The engine's error as the program's error: the engine's own display text
// is kept unchanged (callers and people read it), the SorbixError itself is
// the typed cause, and a sub-error with a text of its own becomes the root of
// the chain.

#include <expected>
#include <utility>

#include "sorbix/common/error.h"
#include "threadseek/base/error.h"

namespace threadseek {

inline Error from_engine_error(const sorbix::SorbixError& error) {
  std::string display = error.display();
  if (auto cause = error.cause_display(); cause && *cause != display) {
    return Error::with_cause(error, std::move(*cause)).context(std::move(display));
  }
  return Error::with_cause(error, std::move(display));
}

// A Result of the engine as a Result of the program.
template <class T>
Result<T> from_engine(sorbix::Result<T> result) {
  if (!result) return std::unexpected(from_engine_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace threadseek
