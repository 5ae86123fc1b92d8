#pragma once

// The unit of indexing: one document with the opstamp the index writer gave
// it. The segment writer indexes operations in the order it receives them.

#include "sorbix/index/index_meta.h"
#include "sorbix/schema/document.h"

namespace sorbix::indexer {

using index::Opstamp;

struct AddOperation {
  Opstamp opstamp = 0;
  schema::Document document;
};

}  // namespace sorbix::indexer
