#ifndef COREKIT_CM_MEMORY_POOL_H
#define COREKIT_CM_MEMORY_POOL_H

#include <cstddef>

// Recycles the small allocations that cross threads with every sample: the data block and
// the event that a host thread allocates and the worker thread frees. Each thread keeps its
// own free lists and takes from them without a lock or an atomic operation; a block freed on
// another thread goes back to the thread that allocated it, on a list of its own that the
// owner takes whole when its local list runs dry. No thread ever waits for another, so a
// preempted worker cannot stall a host's put. Each thread keeps at most 1 MiB per
// size class on each of its two lists, or 4096 blocks of a class of 2 KiB or less. Blocks above 64 KiB are mappings of their own, recycled
// the same way but kept only up to 8 MiB per thread and 32 MiB in all; the rest is unmapped
// when freed, so the memory of a full queue goes back to the system once the queue drains.
void* CmPoolAllocate(size_t size) noexcept;
// size must be the size given to CmPoolAllocate.
void CmPoolFree(void* memory, size_t size) noexcept;

// While at least one user has started it and not stopped it, a thread of the pool's own makes
// the small blocks a thread runs short of, so that the thread's allocations take no page fault
// on fresh memory (a host's put call then never waits for one). Without it they come from the
// general allocator on the allocating thread. Stop waits for the preparing thread to end when
// the last user stops.
void CmPoolStartPreparing() noexcept;
void CmPoolStopPreparing() noexcept;

#endif
