#include "sorbix/directory/lock.h"

namespace sorbix::directory {

// Never destroyed: a reader's watcher thread is detached and may still be
// reloading (and taking the meta lock) while the process runs its exit
// handlers, which would otherwise free these under it.
const Lock& index_writer_lock() {
  static const Lock* const lock = new Lock{".sorbix-writer.lock", false};
  return *lock;
}

const Lock& meta_lock() {
  static const Lock* const lock = new Lock{".sorbix-meta.lock", true};
  return *lock;
}

}  // namespace sorbix::directory
