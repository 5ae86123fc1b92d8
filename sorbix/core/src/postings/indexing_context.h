#pragma once

// The in-memory indexing state of a segment being built: one arena holding
// every term key, recorder and occurrence byte list, the term map, and the
// JSON path ids that JSON term keys carry.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sorbix/stacker/arena_hashmap.h"
#include "sorbix/stacker/memory_arena.h"

namespace sorbix::postings {

struct IndexingContext {
  stacker::MemoryArena arena;
  // Term key -> recorder.
  stacker::SharedArenaHashMap term_index;
  // JSON path text -> unordered path id (the id stored in JSON term keys).
  std::unordered_map<std::string, std::uint32_t> path_to_unordered_id;

  // The id of a JSON path, given in order of first use.
  std::uint32_t get_or_allocate_unordered_path_id(std::string_view path) {
    auto it = path_to_unordered_id.find(std::string(path));
    if (it != path_to_unordered_id.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(path_to_unordered_id.size());
    path_to_unordered_id.emplace(std::string(path), id);
    return id;
  }

  std::size_t mem_usage() const noexcept { return arena.mem_usage() + term_index.mem_usage(); }
};

// The position state of one field of the current document: the values of a
// field follow each other with a gap of one position.
struct IndexingPosition {
  std::uint32_t num_tokens = 0;
  std::uint32_t end_position = 0;
};

}  // namespace sorbix::postings
