#include "cm_memory_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>

namespace {

constexpr int kSmallestShift = 6;  // 64 bytes
constexpr int kLargestShift = 16;  // 64 KiB
constexpr int kClasses = kLargestShift - kSmallestShift + 1;
// Freed small blocks kept by one thread on each of its two lists, per class: room for the
// samples a host thread puts while the worker spends a few milliseconds on one picture.
// Bounded per class, so that blocks of a size no longer put never take the room of others;
// beyond it blocks go back to the general allocator.
constexpr size_t kKeptBytesPerClass = size_t{1} << 20;
// In front of every pooled block: the cache it returns to. 16 bytes keep the block aligned
// as malloc aligns.
constexpr size_t kHeaderBytes = 16;

// Larger blocks (a video frame, a raw picture) are mappings of their own, in classes of four
// to an octave up to 64 MiB, so that what is freed beyond the little kept goes back to the
// system at once. Taken from the general allocator they stayed in the arena of the host thread
// that allocated them: with several host threads each arena grew to the most that thread ever
// had waiting, and the process kept the sum.
constexpr int kLargeFirstShift = kLargestShift;  // the first octave: above 64 KiB
constexpr int kLargeLastShift = 26;              // the largest class: 64 MiB
constexpr int kLargeClasses = (kLargeLastShift - kLargeFirstShift) * 4;
// Freed large blocks kept for reuse: at most this much in one thread's cache, and in all.
constexpr size_t kKeptLargeBytesPerCache = size_t{8} << 20;
constexpr size_t kKeptLargeBytesInAll = size_t{32} << 20;
// A large block's bytes begin well into its page: a copy from a buffer that begins a few bytes
// into its page (as the general allocator's own mappings do) then never writes just ahead of
// where it reads modulo 4 KiB, which slows glibc's memcpy tenfold.
constexpr size_t kLargeHeaderBytes = 64;

struct FreeEntry {
    FreeEntry* next;
};

// Pushes the chain first..last onto a list other threads push onto too and its owner takes whole.
void PushChain(std::atomic<FreeEntry*>& list, FreeEntry* first, FreeEntry* last) {
    FreeEntry* head = list.load(std::memory_order_relaxed);
    do {
        last->next = head;
    } while (!list.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
}

struct ThreadCache;

struct alignas(16) BlockHeader {
    ThreadCache* owner;
};
static_assert(sizeof(BlockHeader) <= kHeaderBytes);

// Blocks of up to 2 KiB (a put of a small NAL unit or an audio frame with its event) are kept
// by count: a host putting every few microseconds while the worker spends 10-20 ms on a picture
// has thousands waiting, and each one taken from the general allocator instead costs a put its
// page faults and the allocator's lock, which the worker's frees contend for.
constexpr size_t kKeptSmallBlocks = 4096;
constexpr int kCountedShift = 11;

size_t KeepCount(int index) {
    const int shift = index + kSmallestShift;
    const size_t keep = kKeptBytesPerClass >> shift;
    if (shift <= kCountedShift && keep < kKeptSmallBlocks) return kKeptSmallBlocks;
    return keep < 16 ? 16 : keep;
}

// The free lists of one thread. The local lists are touched only by the owning thread; other
// threads push onto the returned lists (lock-free: many push, only the owner takes, and it
// takes the whole list at once, so a popped entry is never read by a pusher).
struct ThreadCache {
    struct Local {
        FreeEntry* head = nullptr;
        size_t count = 0;
        // A long list taken from the returned one asks for more blocks once it is down to this
        // many (0: only once it is empty).
        size_t askAt = 0;
    };
    alignas(64) Local local[kClasses];
    // Bounded on its own, so that a returning thread reads nothing the owner writes on every call.
    struct alignas(64) Returned {
        std::atomic<FreeEntry*> head{nullptr};
        std::atomic<size_t> count{0};
    };
    Returned returned[kClasses];
    // Large blocks: the same two lists per class, bounded by the bytes kept on both together.
    alignas(64) FreeEntry* largeLocal[kLargeClasses] = {};
    alignas(64) std::atomic<FreeEntry*> largeReturned[kLargeClasses] = {};
    std::atomic<size_t> largeKeptBytes{0};
    // Blocks of each small class this cache owns, wherever they are (a bound: blocks the owner
    // got from the general allocator count too, those given back to it are taken off), and the
    // classes it asks the preparing thread for. Written on the slow paths only.
    alignas(64) std::atomic<size_t> owned[kClasses] = {};
    std::atomic<uint32_t> wanted{0};
    ThreadCache* nextOrphan = nullptr;
    ThreadCache* nextCreated = nullptr;  // every cache ever made, for the preparing thread
};
static_assert(kClasses <= 32, "a class is a bit of ThreadCache::wanted");

std::atomic<size_t> g_largeKeptBytes{0};

// Caches of threads that have ended, kept for the next thread: blocks still out return to
// them, so they are never freed.
std::mutex g_orphanLock;
ThreadCache* g_orphans = nullptr;

// Caches are never freed, so the preparing thread may walk this list at any time.
std::atomic<ThreadCache*> g_created{nullptr};

ThreadCache* AdoptOrNewCache() {
    std::lock_guard lock(g_orphanLock);
    if (ThreadCache* cache = g_orphans) {
        g_orphans = cache->nextOrphan;
        cache->nextOrphan = nullptr;
        return cache;
    }
    auto* cache = new (std::nothrow) ThreadCache;
    if (cache) {
        cache->nextCreated = g_created.load(std::memory_order_relaxed);
        g_created.store(cache, std::memory_order_release);
    }
    return cache;
}

size_t FreeList(FreeEntry* entry) {
    size_t freed = 0;
    for (; entry; ++freed) {
        FreeEntry* next = entry->next;
        std::free(reinterpret_cast<char*>(entry) - kHeaderBytes);
        entry = next;
    }
    return freed;
}

// The large class of a block of `total` bytes with its header, or -1 past the largest
// class (such a mapping is never kept).
int LargeClassOf(size_t total) {
    if (total > (size_t{1} << kLargeLastShift)) return -1;
    int shift = kLargeFirstShift;
    while ((size_t{1} << (shift + 1)) < total) ++shift;
    const size_t quarter = size_t{1} << (shift - 2);
    const size_t steps = (total - (size_t{1} << shift) + quarter - 1) / quarter;  // 1..4
    return (shift - kLargeFirstShift) * 4 + static_cast<int>(steps) - 1;
}

size_t LargeClassBytes(int index) {
    const int shift = kLargeFirstShift + index / 4;
    return (size_t{1} << shift) + static_cast<size_t>(index % 4 + 1) * (size_t{1} << (shift - 2));
}

size_t PageRounded(size_t bytes) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void* MapBytes(size_t bytes) {
    void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return raw == MAP_FAILED ? nullptr : raw;
}

// Room for one more kept large block on the cache's budget and the process's.
bool KeepLarge(ThreadCache* cache, size_t bytes) {
    if (cache->largeKeptBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes > kKeptLargeBytesPerCache) {
        cache->largeKeptBytes.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    if (g_largeKeptBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes > kKeptLargeBytesInAll) {
        g_largeKeptBytes.fetch_sub(bytes, std::memory_order_relaxed);
        cache->largeKeptBytes.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void UnkeepLarge(ThreadCache* cache, size_t bytes) {
    cache->largeKeptBytes.fetch_sub(bytes, std::memory_order_relaxed);
    g_largeKeptBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

void UnmapLargeList(ThreadCache* cache, FreeEntry* entry, int index) {
    const size_t bytes = LargeClassBytes(index);
    while (entry) {
        FreeEntry* next = entry->next;
        munmap(reinterpret_cast<char*>(entry) - kLargeHeaderBytes, bytes);
        UnkeepLarge(cache, bytes);
        entry = next;
    }
}

// Owns the calling thread's cache for the thread's life; at its end the local lists, and the
// large blocks returned so far, go back to the system and the cache becomes an orphan.
struct CacheHolder {
    ThreadCache* cache = nullptr;
    bool ended = false;
    ~CacheHolder() {
        ended = true;
        if (!cache) return;
        for (int i = 0; i < kClasses; ++i) {
            cache->owned[i].fetch_sub(FreeList(cache->local[i].head), std::memory_order_relaxed);
            cache->local[i] = {};
        }
        for (int i = 0; i < kLargeClasses; ++i) {
            UnmapLargeList(cache, cache->largeLocal[i], i);
            cache->largeLocal[i] = nullptr;
            UnmapLargeList(cache, cache->largeReturned[i].exchange(nullptr, std::memory_order_acquire), i);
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

// The block the thread's next allocation of a class takes was last written by the thread that
// freed it: its lines are fetched for writing now, while the caller goes on with its work,
// rather than one miss after another when the next sample is copied into it. As many bytes as
// the allocation that asks (a host's samples of a stream are of like sizes), not the class's:
// the rest of the block is seldom written, and a 1 KiB sample's block in the 2 KiB class would
// otherwise ask for more lines at once than the core can have on their way, and wait for them.
constexpr size_t kPrefetchedBytes = 2048;
void PrefetchForWriting(const void* block, size_t bytes) {
    const char* line = static_cast<const char*>(block);
    const char* end = line + (bytes < kPrefetchedBytes ? bytes : kPrefetchedBytes);
    for (; line < end; line += 64) {
#if defined(__x86_64__)
        // A line asked for in the state a write needs (a plain prefetch on processors without it).
        asm volatile("prefetchw %0" : : "m"(*line));
#else
        __builtin_prefetch(line, 1, 3);
#endif
    }
}

int ClassOf(size_t size) {
    if (size > (size_t{1} << kLargestShift)) return -1;
    int shift = kSmallestShift;
    while ((size_t{1} << shift) < size) ++shift;
    return shift - kSmallestShift;
}

void* WithHeader(void* raw, ThreadCache* owner, size_t headerBytes) {
    static_cast<BlockHeader*>(raw)->owner = owner;
    return static_cast<char*>(raw) + headerBytes;
}

void* AllocateLarge(size_t size) {
    if (size > SIZE_MAX - kLargeHeaderBytes - 4096) return nullptr;
    const size_t total = size + kLargeHeaderBytes;
    const int index = LargeClassOf(total);
    if (index < 0) {
        void* raw = MapBytes(PageRounded(total));
        return raw ? WithHeader(raw, nullptr, kLargeHeaderBytes) : nullptr;
    }
    ThreadCache* cache = CurrentCache();
    if (cache) {
        FreeEntry*& local = cache->largeLocal[index];
        if (!local) local = cache->largeReturned[index].exchange(nullptr, std::memory_order_acquire);
        if (FreeEntry* entry = local) {
            local = entry->next;
            UnkeepLarge(cache, LargeClassBytes(index));
            return entry;
        }
    }
    void* raw = MapBytes(LargeClassBytes(index));
    return raw ? WithHeader(raw, cache, kLargeHeaderBytes) : nullptr;
}

void FreeLarge(void* memory, size_t size) {
    char* raw = static_cast<char*>(memory) - kLargeHeaderBytes;
    const int index = LargeClassOf(size + kLargeHeaderBytes);
    if (index < 0) {
        munmap(raw, PageRounded(size + kLargeHeaderBytes));
        return;
    }
    const size_t bytes = LargeClassBytes(index);
    ThreadCache* owner = reinterpret_cast<BlockHeader*>(raw)->owner;
    if (owner && KeepLarge(owner, bytes)) {
        auto* entry = static_cast<FreeEntry*>(memory);
        if (owner == t_holder.cache) {
            entry->next = owner->largeLocal[index];
            owner->largeLocal[index] = entry;
            return;
        }
        PushChain(owner->largeReturned[index], entry, entry);
        return;
    }
    munmap(raw, bytes);
}

// Blocks prepared off the host's thread. A thread whose list of a class runs dry takes fresh
// memory from the general allocator, and the first write to each fresh page is a page fault on
// that thread: about a microsecond mostly, on a virtual machine now and then several hundred, in
// the middle of a host's put. While a preparing thread runs, such a thread asks it for blocks of
// the class; it makes them and takes their page faults, then hands them over on the asking
// cache's returned list. Each answer doubles what the cache owns of the class (a few blocks at
// first), up to what one of its lists keeps: a host thread's first burst of puts still sends a
// few of them to the general allocator, later bursts none.
struct Preparer {
    std::mutex lifecycle;  // users and the thread's start and end
    int users = 0;
    pthread_t thread{};
    std::atomic<uint32_t> asked{0};  // bumped by every ask; the thread sleeps on it
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
};
// A preparing thread still running at the process's exit meets no destroyed object.
static_assert(std::is_trivially_destructible_v<Preparer>);
Preparer g_preparer;

// A long list is a backlog's worth of blocks: the next ones are asked for while half of it is
// left, not when it has run out.
constexpr size_t kAskEarlyBlocks = 64;

void AskForBlocks(ThreadCache* cache, int index) {
    const uint32_t bit = 1u << index;
    if (!g_preparer.running.load(std::memory_order_relaxed)) return;
    if (cache->wanted.load(std::memory_order_relaxed) & bit) return;  // asked already
    if (cache->owned[index].load(std::memory_order_relaxed) >= KeepCount(index)) return;
    cache->wanted.fetch_or(bit, std::memory_order_release);
    g_preparer.asked.fetch_add(1, std::memory_order_release);
    g_preparer.asked.notify_one();
}

size_t FirstGrant(int index) {
    const size_t blocks = (size_t{256} << 10) >> (index + kSmallestShift);  // 256 KiB
    return blocks < 4 ? 4 : blocks > 256 ? 256 : blocks;
}

void Prepare(ThreadCache* cache, int index) {
    const size_t keep = KeepCount(index);
    const size_t owned = cache->owned[index].load(std::memory_order_relaxed);
    if (owned >= keep) return;
    size_t grant = owned > FirstGrant(index) ? owned : FirstGrant(index);
    if (grant > keep - owned) grant = keep - owned;
    const size_t total = kHeaderBytes + (size_t{1} << (index + kSmallestShift));
    FreeEntry* first = nullptr;
    FreeEntry* last = nullptr;
    size_t made = 0;
    for (; made < grant; ++made) {
        auto* raw = static_cast<volatile char*>(std::malloc(total));
        if (!raw) break;
        for (size_t at = 0; at < total; at += 4096) raw[at] = 0;  // every page the block spans
        raw[total - 1] = 0;
        auto* entry = static_cast<FreeEntry*>(WithHeader(const_cast<char*>(raw), cache, kHeaderBytes));
        entry->next = first;
        first = entry;
        if (!last) last = entry;
    }
    if (!first) return;
    cache->owned[index].fetch_add(made, std::memory_order_relaxed);
    ThreadCache::Returned& returned = cache->returned[index];
    returned.count.fetch_add(made, std::memory_order_relaxed);
    PushChain(returned.head, first, last);
}

void* PrepareWhileAsked(void*) {
    pthread_setname_np(pthread_self(), "cm_pool_prepare");
    for (;;) {
        const uint32_t seen = g_preparer.asked.load(std::memory_order_acquire);
        if (g_preparer.stopping.load(std::memory_order_acquire)) return nullptr;
        for (ThreadCache* cache = g_created.load(std::memory_order_acquire); cache; cache = cache->nextCreated) {
            for (uint32_t wanted = cache->wanted.exchange(0, std::memory_order_acquire); wanted; wanted &= wanted - 1)
                Prepare(cache, __builtin_ctz(wanted));
        }
        g_preparer.asked.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace

void CmPoolStartPreparing() noexcept {
    std::lock_guard lock(g_preparer.lifecycle);
    if (g_preparer.users++ > 0) return;
    g_preparer.stopping.store(false, std::memory_order_relaxed);
    if (pthread_create(&g_preparer.thread, nullptr, PrepareWhileAsked, nullptr) == 0)
        g_preparer.running.store(true, std::memory_order_release);
}

void CmPoolStopPreparing() noexcept {
    std::lock_guard lock(g_preparer.lifecycle);
    if (g_preparer.users == 0 || --g_preparer.users > 0) return;
    if (!g_preparer.running.exchange(false, std::memory_order_acq_rel)) return;
    g_preparer.stopping.store(true, std::memory_order_release);
    g_preparer.asked.fetch_add(1, std::memory_order_release);
    g_preparer.asked.notify_all();
    pthread_join(g_preparer.thread, nullptr);
}

void* CmPoolAllocate(size_t size) noexcept {
    const int index = ClassOf(size);
    if (index < 0) return AllocateLarge(size);
    ThreadCache* cache = CurrentCache();
    if (cache) {
        ThreadCache::Local& local = cache->local[index];
        if (!local.head) {
            // Take back, in one step, everything other threads returned.
            ThreadCache::Returned& returned = cache->returned[index];
            if (returned.head.load(std::memory_order_relaxed)) {
                local.head = returned.head.exchange(nullptr, std::memory_order_acquire);
                local.count = returned.count.exchange(0, std::memory_order_relaxed);
                local.askAt = local.count >= kAskEarlyBlocks ? local.count / 2 : 0;
            }
        }
        if (FreeEntry* entry = local.head) {
            local.head = entry->next;
            if (local.count) --local.count;
            if (local.count == local.askAt && local.askAt) {
                local.askAt = 0;
                if (!cache->returned[index].head.load(std::memory_order_relaxed)) AskForBlocks(cache, index);
            }
            if (local.head) PrefetchForWriting(local.head, size);
            return entry;
        }
        AskForBlocks(cache, index);
    }
    void* raw = std::malloc(kHeaderBytes + (size_t{1} << (index + kSmallestShift)));
    if (!raw) return nullptr;
    if (cache) cache->owned[index].fetch_add(1, std::memory_order_relaxed);
    return WithHeader(raw, cache, kHeaderBytes);
}

void CmPoolFree(void* memory, size_t size) noexcept {
    if (!memory) return;
    const int index = ClassOf(size);
    if (index < 0) {
        FreeLarge(memory, size);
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
            PushChain(returned.head, entry, entry);
            return;
        }
    }
    if (owner) owner->owned[index].fetch_sub(1, std::memory_order_relaxed);
    std::free(raw);
}
