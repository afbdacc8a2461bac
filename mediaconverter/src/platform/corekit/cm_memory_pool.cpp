#include "cm_memory_pool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

constexpr int kSmallestShift = 6;  // 64 bytes
constexpr int kLargestShift = 16;  // 64 KiB
constexpr int kClasses = kLargestShift - kSmallestShift + 1;
constexpr size_t kKeptBytesPerClass = 512 * 1024;
// In front of every pooled block: the cache it returns to. 16 bytes keep the block aligned
// as malloc aligns.
constexpr size_t kHeaderBytes = 16;

struct FreeEntry {
    FreeEntry* next;
};

struct ThreadCache;

struct alignas(16) BlockHeader {
    ThreadCache* owner;
};
static_assert(sizeof(BlockHeader) <= kHeaderBytes);

size_t KeepCount(int index) {
    const size_t keep = kKeptBytesPerClass >> (index + kSmallestShift);
    return keep < 16 ? 16 : keep;
}

// The free lists of one thread. The local lists are touched only by the owning thread; other
// threads push onto the returned lists (lock-free: many push, only the owner takes, and it
// takes the whole list at once, so a popped entry is never read by a pusher).
struct ThreadCache {
    struct Local {
        FreeEntry* head = nullptr;
        size_t count = 0;
    };
    alignas(64) Local local[kClasses];
    // Bounded on its own, so that a returning thread reads nothing the owner writes on every call.
    struct alignas(64) Returned {
        std::atomic<FreeEntry*> head{nullptr};
        std::atomic<size_t> count{0};
    };
    Returned returned[kClasses];
    ThreadCache* nextOrphan = nullptr;
};

// Caches of threads that have ended, kept for the next thread: blocks still out return to
// them, so they are never freed.
std::mutex g_orphanLock;
ThreadCache* g_orphans = nullptr;

ThreadCache* AdoptOrNewCache() {
    {
        std::lock_guard lock(g_orphanLock);
        if (ThreadCache* cache = g_orphans) {
            g_orphans = cache->nextOrphan;
            cache->nextOrphan = nullptr;
            return cache;
        }
    }
    return new (std::nothrow) ThreadCache;
}

void FreeList(FreeEntry* entry) {
    while (entry) {
        FreeEntry* next = entry->next;
        std::free(reinterpret_cast<char*>(entry) - kHeaderBytes);
        entry = next;
    }
}

// Owns the calling thread's cache for the thread's life; at its end the local lists go back to
// the general allocator and the cache becomes an orphan.
struct CacheHolder {
    ThreadCache* cache = nullptr;
    bool ended = false;
    ~CacheHolder() {
        ended = true;
        if (!cache) return;
        for (int i = 0; i < kClasses; ++i) {
            FreeList(cache->local[i].head);
            cache->local[i] = {};
        }
        std::lock_guard lock(g_orphanLock);
        cache->nextOrphan = g_orphans;
        g_orphans = cache;
        cache = nullptr;
    }
};

thread_local CacheHolder t_holder;

ThreadCache* CurrentCache() {
    if (t_holder.cache) return t_holder.cache;
    if (t_holder.ended) return nullptr;  // a late allocation while the thread ends
    t_holder.cache = AdoptOrNewCache();
    return t_holder.cache;
}

int ClassOf(size_t size) {
    if (size > (size_t{1} << kLargestShift)) return -1;
    int shift = kSmallestShift;
    while ((size_t{1} << shift) < size) ++shift;
    return shift - kSmallestShift;
}

void* WithHeader(void* raw, ThreadCache* owner) {
    static_cast<BlockHeader*>(raw)->owner = owner;
    return static_cast<char*>(raw) + kHeaderBytes;
}

}  // namespace

void* CmPoolAllocate(size_t size) noexcept {
    const int index = ClassOf(size);
    if (index < 0) return std::malloc(size);
    ThreadCache* cache = CurrentCache();
    if (cache) {
        ThreadCache::Local& local = cache->local[index];
        if (!local.head) {
            // Take back, in one step, everything other threads returned.
            ThreadCache::Returned& returned = cache->returned[index];
            if (returned.head.load(std::memory_order_relaxed)) {
                local.head = returned.head.exchange(nullptr, std::memory_order_acquire);
                local.count = returned.count.exchange(0, std::memory_order_relaxed);
            }
        }
        if (FreeEntry* entry = local.head) {
            local.head = entry->next;
            if (local.count) --local.count;
            return entry;
        }
    }
    void* raw = std::malloc(kHeaderBytes + (size_t{1} << (index + kSmallestShift)));
    return raw ? WithHeader(raw, cache) : nullptr;
}

void CmPoolFree(void* memory, size_t size) noexcept {
    if (!memory) return;
    const int index = ClassOf(size);
    if (index < 0) {
        std::free(memory);
        return;
    }
    char* raw = static_cast<char*>(memory) - kHeaderBytes;
    ThreadCache* owner = reinterpret_cast<BlockHeader*>(raw)->owner;
    const size_t keep = KeepCount(index);
    auto* entry = static_cast<FreeEntry*>(memory);
    if (owner && owner == t_holder.cache) {
        ThreadCache::Local& local = owner->local[index];
        if (local.count < keep) {
            entry->next = local.head;
            local.head = entry;
            ++local.count;
            return;
        }
    } else if (owner) {
        ThreadCache::Returned& returned = owner->returned[index];
        // The count is a bound, not an exact figure: the owner may be taking the list meanwhile.
        if (returned.count.load(std::memory_order_relaxed) < keep) {
            returned.count.fetch_add(1, std::memory_order_relaxed);
            FreeEntry* head = returned.head.load(std::memory_order_relaxed);
            do {
                entry->next = head;
            } while (!returned.head.compare_exchange_weak(head, entry, std::memory_order_release,
                                                          std::memory_order_relaxed));
            return;
        }
    }
    std::free(raw);
}
