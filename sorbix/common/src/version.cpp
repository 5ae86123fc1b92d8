/*
 * Provides the engine's version, paired with the index format version as one shared constant, and
 * its debug text.
 */
#include "sorbix/common/version.h"

#include <fmt/core.h>

namespace sorbix {

const Version& engine_version() noexcept {
  static const Version version{0, 22, 1, kIndexFormatVersion};
  return version;
}

std::string Version::debug() const {
  return fmt::format("Version {{ major: {}, minor: {}, patch: {}, index_format_version: {} }}", major, minor, patch,
                     index_format_version);
}

}  // namespace sorbix
