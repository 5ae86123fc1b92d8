#pragma once

// This library sits below sorbix_common, so it carries its own stop for
// broken caller contracts (the same behaviour as sorbix::panic).

#include <cstdio>
#include <cstdlib>

namespace sorbix::bitpacker::detail {

[[noreturn]] inline void contract_failure(const char* message) noexcept {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace sorbix::bitpacker::detail
