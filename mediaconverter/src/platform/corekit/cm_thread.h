#ifndef COREKIT_CM_THREAD_H
#define COREKIT_CM_THREAD_H

#include <atomic>
#include <cstddef>
#include <new>

#include "cm_memory_pool.h"

namespace corekit_detail {
class EventQueue;
}

// A unit of work for a task thread. The queue that accepted it runs Fire on its thread,
// then OnDestorySelf, which deletes it.
class ICmEvent {
public:
    explicit ICmEvent(ICmEvent* origin = nullptr) : origin_(origin) {}
    virtual ~ICmEvent() = default;
    virtual int Fire() = 0;
    virtual void OnDestorySelf() { delete this; }

    // Events are made on one thread and freed on another, one per sample: they come from
    // the recycling pool.
    static void* operator new(size_t size) {
        void* memory = CmPoolAllocate(size);
        if (!memory) throw std::bad_alloc();
        return memory;
    }
    static void* operator new(size_t size, const std::nothrow_t&) noexcept { return CmPoolAllocate(size); }
    static void operator delete(void* memory, size_t size) noexcept { CmPoolFree(memory, size); }

protected:
    ICmEvent* origin_;

private:
    friend class corekit_detail::EventQueue;
    // Link of the task thread's lock-free queue: posting costs no allocation and no lock.
    std::atomic<ICmEvent*> queueNext_{nullptr};
};

class ICmEventQueue {
public:
    // Takes ownership of the event whatever the result: 0 when queued, -1 when the thread no
    // longer accepts work (the event is then destroyed at once, without running).
    // Events run in posting order; priority is accepted for compatibility and not used.
    virtual int PostEvent(ICmEvent* event, int priority = 1) = 0;
    // As PostEvent, for work that may wait a few milliseconds (a media sample of `bytes` bytes): a
    // thread idle for a moment finds it when its nap ends, instead of the caller waking it, unless
    // the sample is large or many such events wait. Most posts then make no system call.
    virtual int PostDeferredEvent(ICmEvent* event, size_t bytes) = 0;
    // Events posted and not yet finished.
    virtual size_t GetPendingNum() const = 0;

protected:
    virtual ~ICmEventQueue() = default;
};

// A named thread that runs the events of its queue, one at a time, and serves the timers
// scheduled on it.
class ACmThread {
public:
    virtual ~ACmThread() = default;
    // Stops accepting events; the thread runs what was posted before and then ends.
    virtual int Stop(int timeoutMs = 0) = 0;
    // Waits for the thread to end: 0 on success, -1 when called on the thread itself.
    virtual int Join() = 0;
    // Stops and joins when still needed, then deletes the thread object.
    virtual int Destory(int reason = 0) = 0;
    virtual ICmEventQueue* GetEventQueue() = 0;
    virtual const char* GetName() const = 0;
};

// Creates and starts a task thread; 0 on success, -1 when no thread could be started.
// type, flags and priority are accepted for compatibility and not used.
int CreateUserTaskThread(const char* name, ACmThread** out, int type = 1, int flags = 1, int priority = -1);

// The task thread the caller runs on, or null outside task threads.
ACmThread* CmGetCurrentTaskThread();

// Process-wide thread services: owns the timer thread that serves timers scheduled from
// threads that are not task threads.
class CCmThreadManager {
public:
    static CCmThreadManager* Instance();
    ACmThread* TimerThread();
    ~CCmThreadManager();

private:
    CCmThreadManager() = default;
    ACmThread* timerThread_ = nullptr;
};

#endif
