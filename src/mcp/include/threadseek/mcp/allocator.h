#pragma once
// The allocator policy of the long-running server: what its indexing passes
// free goes back to the system instead of staying with the process.

namespace threadseek {

// Gives the memory freed by a pass (the writer's arenas and tables, the
// parsed logs of its threads) back to the system. The allocator keeps freed
// memory for reuse, per thread that freed it: a long-running process that
// indexed would otherwise hold its largest pass's memory for its whole run.
void release_freed_memory() noexcept;

// Sets the allocator up for a process that indexes and then runs on for long
// (the MCP server), so that what a pass frees can go back to the system:
// without it each indexing thread's heap keeps megabytes of free memory at
// its top, which release_freed_memory cannot give back. Process-wide; call it
// before the first pass.
void prepare_allocator_for_long_run() noexcept;

}  // namespace threadseek
