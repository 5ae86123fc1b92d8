#pragma once
// The cache file's contents as the writer makes them, for the manager's save.

#include "threadseek/base/file_io.h"
#include "threadseek/index/cache_manager.h"

namespace threadseek::index_internal {

// The cache's text, out through one buffer of a fixed size, never held
// whole (a megabyte of fresh memory faulted in and unmapped again on every
// save): the file is rewritten by every pass that indexed anything.
FileContents cache_contents(const CacheMetadata& metadata);

}  // namespace threadseek::index_internal
