#pragma once
// The indexing layer's one-shot results: the updater's and the merges' tasks
// answer through them (sorbix/common/future_result.h).

#include "sorbix/common/future_result.h"

namespace sorbix::indexer {

using sorbix::FutureResult;
using sorbix::ResultSender;

}  // namespace sorbix::indexer
