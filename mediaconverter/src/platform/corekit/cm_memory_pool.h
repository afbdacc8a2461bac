#ifndef COREKIT_CM_MEMORY_POOL_H
#define COREKIT_CM_MEMORY_POOL_H

#include <cstddef>

// Recycles the small allocations that cross threads with every sample: the data block and
// the event that a host thread allocates and the worker thread frees. With the general
// allocator such a free from another thread contends with the next allocation, which costs
// the host's media thread microseconds; here both take a free-list entry under a lock held
// for a few instructions. Sizes above the largest class go to the general allocator.
void* CmPoolAllocate(size_t size) noexcept;
// size must be the size given to CmPoolAllocate.
void CmPoolFree(void* memory, size_t size) noexcept;

#endif
