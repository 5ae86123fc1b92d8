#pragma once
// zstd reports failures as special size_t codes; the table turns them into
// I/O errors of kind Other carrying zstd's own text.

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>

#include <string>

#include "sorbix/common/io_error.h"

namespace sorbix::sstable::detail {

inline std::unexpected<io::IoError> zstd_error(std::size_t code) {
  return io::make_error(io::ErrorKind::Other, std::string(ZSTD_getErrorName(code)));
}

}  // namespace sorbix::sstable::detail
