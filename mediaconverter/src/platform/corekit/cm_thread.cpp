#include "cm_thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <system_error>

#include "cm_task_loop.h"
#include "cm_text_formator.h"
#include "cm_trace.h"

namespace corekit_detail {

namespace {
thread_local TaskLoop* t_currentLoop = nullptr;
thread_local ACmThread* t_currentThread = nullptr;
}  // namespace

TaskLoop* CurrentLoop() { return t_currentLoop; }

void EventQueue::Push(ICmEvent* event) {
    Next(event).store(nullptr, std::memory_order_relaxed);
    // seq_cst pairs with the worker's check before it sleeps: either the worker sees this
    // event, or the poster sees the worker asleep and wakes it.
    ICmEvent* previous = tail_.exchange(event, std::memory_order_seq_cst);
    Next(previous).store(event, std::memory_order_release);
}

ICmEvent* EventQueue::Pop() {
    ICmEvent* head = head_;
    ICmEvent* next = Next(head).load(std::memory_order_acquire);
    if (head == &stub_) {
        if (!next) return nullptr;
        head_ = next;
        head = next;
        next = Next(next).load(std::memory_order_acquire);
    }
    if (next) {
        head_ = next;
        return head;
    }
    if (head != tail_.load(std::memory_order_acquire)) return nullptr;  // a post is half done
    // head is the last event: put the stub behind it so that head can be handed out.
    Push(&stub_);
    next = Next(head).load(std::memory_order_acquire);
    if (next) {
        head_ = next;
        return head;
    }
    return nullptr;
}

bool EventQueue::Empty() const {
    return head_ == &stub_ ? Next(const_cast<Stub*>(&stub_)).load(std::memory_order_acquire) == nullptr &&
                                 tail_.load(std::memory_order_seq_cst) == &stub_
                           : false;
}

namespace {

// The worker sleeps on its sleep state word itself: a post that finds it awake needs no lock, and
// one that wakes it makes one system call.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* WordOf(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Returns when the word no longer holds `expected`, when woken, at `due` (if given; steady_clock
// is CLOCK_MONOTONIC, the clock of an absolute futex wait), or spuriously.
void WaitWhile(std::atomic<uint32_t>& word, uint32_t expected, const Clock::time_point* due) {
    timespec deadline{};
    if (due) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count();
        deadline.tv_sec = static_cast<time_t>(ns > 0 ? ns / 1000000000 : 0);
        deadline.tv_nsec = static_cast<long>(ns > 0 ? ns % 1000000000 : 0);
    }
    syscall(SYS_futex, WordOf(word), FUTEX_WAIT_BITSET_PRIVATE, expected, due ? &deadline : nullptr, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void WakeWaiter(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, WordOf(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

int TaskLoop::Post(ICmEvent* event, bool urgent, size_t bytes) {
    if (!event) return -1;
    // Announced before the stop check: a stopping worker waits until every post that passed it
    // has run. The announcement is also the post's count: no second read-modify-write.
    const size_t announced = announced_.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (stopping_.load(std::memory_order_seq_cst)) {
        announced_.fetch_sub(1, std::memory_order_seq_cst);
        event->OnDestorySelf();
        return -1;
    }
    events_.Push(event);
    // The push and this read pair with the worker's going to sleep and its look at the queue:
    // either the worker sees the event, or the post sees it dozing.
    const uint32_t sleep = sleep_.load(std::memory_order_seq_cst);
    if (sleep == kAwake) return 0;
    if (sleep == kNapping && !urgent && bytes < kWakeBytes) {
        // Waiting, this one included.
        const size_t base = napBase_.load(std::memory_order_relaxed);
        if (announced - base < kWakeEvents || announced < base) return 0;
    }
    Wake();
    return 0;
}

void TaskLoop::Wake() {
    // Only the post that ends the doze makes the call.
    if (sleep_.exchange(kAwake, std::memory_order_seq_cst) != kAwake) WakeWaiter(sleep_);
}

bool TaskLoop::AddTimer(const std::shared_ptr<TimerState>& state, uint64_t generation, Clock::time_point due) {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    timers_.push(TimerEntry{due, ++timerSequence_, state, generation});
    return true;
}

void TaskLoop::RequestStop() {
    stopping_.store(true, std::memory_order_seq_cst);
    Wake();
}

void TaskLoop::FireTimer(TimerEntry entry) {
    TimerState& state = *entry.state;
    std::unique_lock lock(state.mutex);
    if (entry.generation != state.generation || !state.sink) return;  // cancelled or rescheduled
    bool last = state.remaining == 1;
    if (state.remaining > 1) --state.remaining;
    if (last) state.scheduled = false;
    CCmTimerWrapperIDSink* sink = state.sink;
    CCmTimerWrapperID* owner = state.owner;
    state.runningOn = std::this_thread::get_id();
    lock.unlock();

    sink->OnTimer(owner);

    lock.lock();
    state.runningOn = std::thread::id{};
    state.idle.notify_all();
    // Re-arm unless the callback (or another thread) cancelled or rescheduled meanwhile.
    if (!last && entry.generation == state.generation)
        AddTimer(entry.state, entry.generation, entry.due + state.interval);
}

bool TaskLoop::RunOneEvent() {
    ICmEvent* event = events_.Pop();
    if (!event) return false;
    try {
        event->Fire();
    } catch (...) {
        // Nothing may leave the thread; the event's work is lost, the thread goes on.
        if (get_external_trace_mask() >= TRACE_LEVEL_ERROR) {
            static const char text[] = "task thread: an event ended with an exception";
            util_adapter_trace(TRACE_LEVEL_ERROR, "corekit", text, sizeof text - 1);
        }
    }
    event->OnDestorySelf();
    // Only this thread writes it: no read-modify-write needed.
    done_.store(done_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return true;
}

bool TaskLoop::Drained() const {
    // Refused posts take their announcement back, so every post counted and not yet run is
    // queued or on its way; one announced after this read saw the stop and refuses.
    return announced_.load(std::memory_order_seq_cst) == done_.load(std::memory_order_relaxed) && events_.Empty();
}

void TaskLoop::Doze(SleepState how) {
    Clock::time_point due{};
    bool timed = false;
    if (how == kNapping) {
        due = Clock::now() + kNap;
        timed = true;
    }
    if (!timers_.empty() && (!timed || timers_.top().due < due)) {
        due = timers_.top().due;
        timed = true;
    }
    napBase_.store(done_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    sleep_.store(how, std::memory_order_seq_cst);
    if (events_.Empty() && !stopping_.load(std::memory_order_seq_cst)) WaitWhile(sleep_, how, timed ? &due : nullptr);
    sleep_.store(kAwake, std::memory_order_seq_cst);
}

void TaskLoop::Run() {
    // Starts as if long idle: the first post wakes the thread.
    int idleNaps = kNapsBeforeSleep;
    for (;;) {
        // One due timer, then one event: a busy queue cannot starve the timers, nor a timer
        // that fires back to back starve the queue.
        bool fired = false;
        if (!timers_.empty() && timers_.top().due <= Clock::now()) {
            TimerEntry entry = timers_.top();
            timers_.pop();
            FireTimer(std::move(entry));
            fired = true;
        }
        if (RunOneEvent()) {
            idleNaps = 0;
            continue;
        }
        if (fired) continue;
        if (!events_.Empty()) {
            // A post is between its push and its link, which follows at once.
            std::this_thread::yield();
            continue;
        }
        if (stopping_.load(std::memory_order_seq_cst)) {
            if (Drained()) break;
            std::this_thread::yield();  // a post that passed the stop check is still on its way
            continue;
        }
        // No spinning: a poster finds the worker napping and leaves it be, so a short nap costs
        // the posts nothing and the worker one timed wait.
        if (idleNaps < kNapsBeforeSleep) {
            Doze(kNapping);
            ++idleNaps;
        } else {
            Doze(kSleeping);
        }
    }
    // Timers still pending on a stopped thread never fire.
    while (!timers_.empty()) timers_.pop();
}

namespace {

class CCmTaskThread final : public ACmThread, private ICmEventQueue {
public:
    explicit CCmTaskThread(const char* name) : name_(name ? name : "") {}

    bool Start() {
        try {
            thread_ = std::thread([this] { Main(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    int Stop(int) override {
        loop_.RequestStop();
        return 0;
    }

    int Join() override {
        if (std::this_thread::get_id() == thread_.get_id()) return -1;
        if (thread_.joinable()) thread_.join();
        return 0;
    }

    int Destory(int) override {
        if (thread_.joinable()) {
            if (std::this_thread::get_id() == thread_.get_id()) return -1;
            Stop(0);
            thread_.join();
        }
        delete this;
        return 0;
    }

    ICmEventQueue* GetEventQueue() override { return this; }
    const char* GetName() const override { return name_.c_str(); }

    int PostEvent(ICmEvent* event, int) override { return loop_.Post(event); }
    int PostDeferredEvent(ICmEvent* event, size_t bytes) override { return loop_.Post(event, false, bytes); }
    size_t GetPendingNum() const override { return loop_.Pending(); }

private:
    void Main() {
        // The kernel keeps 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        t_currentLoop = &loop_;
        t_currentThread = this;
        loop_.Run();
        t_currentLoop = nullptr;
        t_currentThread = nullptr;
    }

    std::string name_;
    TaskLoop loop_;
    std::thread thread_;
};

}  // namespace

ACmThread* CurrentThread() { return t_currentThread; }

}  // namespace corekit_detail

int CreateUserTaskThread(const char* name, ACmThread** out, int, int, int) {
    if (!out) return -1;
    *out = nullptr;
    auto* thread = new (std::nothrow) corekit_detail::CCmTaskThread(name);
    if (!thread) return -1;
    if (!thread->Start()) {
        delete thread;
        return -1;
    }
    *out = thread;
    return 0;
}

ACmThread* CmGetCurrentTaskThread() { return corekit_detail::CurrentThread(); }

CCmThreadManager* CCmThreadManager::Instance() {
    static CCmThreadManager instance;
    return &instance;
}

ACmThread* CCmThreadManager::TimerThread() {
    static std::once_flag once;
    std::call_once(once, [this] { CreateUserTaskThread("cm_timer", &timerThread_); });
    return timerThread_;
}

CCmThreadManager::~CCmThreadManager() {
    if (timerThread_) timerThread_->Destory(0);
}
