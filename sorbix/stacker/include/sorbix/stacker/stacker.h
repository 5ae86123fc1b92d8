#pragma once
// Everything of the indexing memory structures in one include.

#include "sorbix/stacker/arena_hashmap.h"
#include "sorbix/stacker/expull.h"
#include "sorbix/stacker/memory_arena.h"
