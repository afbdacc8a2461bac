#include "cm_thread.h"

#include <pthread.h>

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

int TaskLoop::Post(ICmEvent* event) {
    if (!event) return -1;
    postsInFlight_.fetch_add(1, std::memory_order_seq_cst);
    if (stopping_.load(std::memory_order_seq_cst)) {
        postsInFlight_.fetch_sub(1, std::memory_order_seq_cst);
        event->OnDestorySelf();
        return -1;
    }
    posted_.fetch_add(1, std::memory_order_relaxed);
    events_.Push(event);
    postsInFlight_.fetch_sub(1, std::memory_order_seq_cst);
    // Only a sleeping worker needs the lock and a wake-up; a busy one finds the event itself.
    if (sleeping_.load(std::memory_order_seq_cst)) Wake();
    return 0;
}

void TaskLoop::Wake() {
    std::lock_guard lock(mutex_);
    wake_.notify_one();
}

bool TaskLoop::AddTimer(const std::shared_ptr<TimerState>& state, uint64_t generation, Clock::time_point due) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    timers_.push(TimerEntry{due, ++timerSequence_, state, generation});
    wake_.notify_one();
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
    done_.store(done_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

void TaskLoop::Run() {
    // Spinning a little before sleeping spares the posting threads a wake-up call when
    // samples arrive close together.
    constexpr auto kSpin = std::chrono::microseconds(50);
    for (;;) {
        // One due timer, then one event: a busy queue cannot starve the timers, nor a timer
        // that fires back to back starve the queue.
        bool fired = false;
        {
            std::unique_lock lock(mutex_);
            if (!timers_.empty() && timers_.top().due <= Clock::now()) {
                TimerEntry entry = timers_.top();
                timers_.pop();
                lock.unlock();
                FireTimer(std::move(entry));
                fired = true;
            }
        }
        if (RunOneEvent() || fired) continue;

        auto spinUntil = Clock::now() + kSpin;
        bool found = false;
        while (Clock::now() < spinUntil) {
            if (RunOneEvent()) {
                found = true;
                break;
            }
            std::this_thread::yield();
        }
        if (found) continue;

        std::unique_lock lock(mutex_);
        sleeping_.store(true, std::memory_order_seq_cst);
        if (!events_.Empty() || postsInFlight_.load(std::memory_order_seq_cst) != 0) {
            sleeping_.store(false, std::memory_order_relaxed);
            continue;
        }
        if (stopping_.load(std::memory_order_seq_cst)) {
            sleeping_.store(false, std::memory_order_relaxed);
            break;
        }
        if (timers_.empty())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, timers_.top().due);
        sleeping_.store(false, std::memory_order_relaxed);
    }
    // Timers still pending on a stopped thread never fire.
    std::lock_guard lock(mutex_);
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
