// Must not compile: SORBIX_TRY over a result that carries a value would
// destroy the value at the end of its own statement (a lock taken this way
// is released at once). Compiled by the test sorbix_common_try_refuses_a_value,
// which passes when the compiler stops with SORBIX_TRY's own message.
#include <expected>
#include <string>

#include "sorbix/common/try.h"

namespace {

std::expected<int, std::string> number() { return 1; }

std::expected<void, std::string> drops_the_number() {
  SORBIX_TRY(number());
  return {};
}

}  // namespace

int main() { return drops_the_number() ? 0 : 1; }
