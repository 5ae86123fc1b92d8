#include "sorbix/directory/lock.h"

namespace sorbix::directory {

// The descriptors are never destroyed: a thread still running while the
// process exits (the meta-file watcher's reload) may take a lock after
// static destruction has begun.
const Lock& index_writer_lock() {
  static const Lock* const lock = new Lock{".sorbix-writer.lock", false};
  return *lock;
}

const Lock& meta_lock() {
  static const Lock* const lock = new Lock{".sorbix-meta.lock", true};
  return *lock;
}

}  // namespace sorbix::directory
