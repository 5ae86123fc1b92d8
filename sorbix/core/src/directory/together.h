#pragma once
// The directory's batches of blocking work (syncs, deletes, releases of
// mappings) run their pieces through the process's pool of helpers: the
// calling thread and the pool's idle workers take pieces in turn.

#include "sorbix/common/work_pool.h"

namespace sorbix::directory::detail {

using sorbix::run_together;

}  // namespace sorbix::directory::detail
