#include "sorbix/directory/lock.h"

namespace sorbix::directory {

const Lock& index_writer_lock() {
  static const Lock lock{".sorbix-writer.lock", false};
  return lock;
}

const Lock& meta_lock() {
  static const Lock lock{".sorbix-meta.lock", true};
  return lock;
}

}  // namespace sorbix::directory
