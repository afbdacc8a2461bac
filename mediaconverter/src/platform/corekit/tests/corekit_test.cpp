#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cm_auto_ptr.h"
#include "cm_clock.h"
#include "cm_data_block.h"
#include "cm_memory_pool.h"
#include "cm_text_formator.h"
#include "cm_thread.h"
#include "cm_timer.h"
#include "cm_trace.h"

namespace {

using namespace std::chrono_literals;

// Runs a callable as an event and counts its destruction.
template <class F>
class FnEvent : public ICmEvent {
public:
    FnEvent(F f, std::atomic<int>* destroyed = nullptr) : f_(std::move(f)), destroyed_(destroyed) {}
    ~FnEvent() override {
        if (destroyed_) ++*destroyed_;
    }
    int Fire() override {
        f_();
        return 0;
    }

private:
    F f_;
    std::atomic<int>* destroyed_;
};
template <class F>
ICmEvent* MakeEvent(F f, std::atomic<int>* destroyed = nullptr) {
    return new FnEvent<F>(std::move(f), destroyed);
}

struct ThreadDeleter {
    void operator()(ACmThread* t) const {
        if (t) t->Destory(0);
    }
};
using ThreadPtr = std::unique_ptr<ACmThread, ThreadDeleter>;

ThreadPtr StartThread(const char* name = "test_worker") {
    ACmThread* raw = nullptr;
    EXPECT_EQ(CreateUserTaskThread(name, &raw, 1, 1, -1), 0);
    return ThreadPtr(raw);
}

// Blocks until the thread has run every event posted so far.
void Flush(ACmThread* thread) {
    std::promise<void> done;
    thread->GetEventQueue()->PostEvent(MakeEvent([&] { done.set_value(); }), 1);
    done.get_future().wait();
}

TEST(TextFormator, NeverWritesPastItsBuffer) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    char guard = 'G';
    CCmTextFormator text(buffer, 8);
    text << "abcdef" << 12345 << "tail";
    EXPECT_EQ(text.tell(), 7);
    EXPECT_STREQ(buffer, "abcdef1");
    EXPECT_TRUE(text.truncated());
    EXPECT_EQ(buffer[8], 'x');
    EXPECT_EQ(guard, 'G');
}

TEST(TextFormator, FormatsEachKind) {
    char buffer[256];
    CCmTextFormator text(buffer, sizeof buffer);
    const char* none = nullptr;
    text << "a=" << -5 << " b=" << 4294967295u << " c=" << static_cast<int64_t>(-9000000000LL)
         << " d=" << static_cast<uint8_t>(200) << " e=" << true << " f=" << 0.5
         << " g=" << reinterpret_cast<const void*>(0xabcdef) << " h=" << none << " i=" << std::string("s");
    EXPECT_STREQ(buffer, "a=-5 b=4294967295 c=-9000000000 d=200 e=1 f=0.5 g=0xabcdef h=(null) i=s");
    EXPECT_EQ(text.tell(), static_cast<int>(std::strlen(buffer)));
}

TEST(TaskThread, RunsEventsInPostingOrderOnOneThread) {
    ThreadPtr thread = StartThread();
    std::vector<int> order;
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 1000; ++i) {
        thread->GetEventQueue()->PostEvent(MakeEvent([&, i] {
                                               order.push_back(i);
                                               ran_on.push_back(std::this_thread::get_id());
                                           }),
                                           1);
    }
    Flush(thread.get());
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
    for (auto id : ran_on) EXPECT_EQ(id, ran_on.front());
    EXPECT_NE(ran_on.front(), std::this_thread::get_id());
}

TEST(TaskThread, StopRunsWhatWasPostedThenRefusesNewEvents) {
    ThreadPtr thread = StartThread();
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    // The first event holds the thread so that the rest are still queued when Stop comes.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    thread->GetEventQueue()->PostEvent(MakeEvent([&] { released.wait(); }, &destroyed), 1);
    for (int i = 0; i < 500; ++i) thread->GetEventQueue()->PostEvent(MakeEvent([&] { ++ran; }, &destroyed), 1);
    EXPECT_EQ(thread->GetEventQueue()->GetPendingNum(), 501u);  // the running one is not finished
    EXPECT_EQ(thread->Stop(0), 0);
    EXPECT_EQ(thread->GetEventQueue()->PostEvent(MakeEvent([&] { ++ran; }, &destroyed), 1), -1);
    EXPECT_EQ(thread->GetEventQueue()->GetPendingNum(), 501u);  // nor is a refused one pending
    release.set_value();
    EXPECT_EQ(thread->Join(), 0);
    EXPECT_EQ(thread->GetEventQueue()->GetPendingNum(), 0u);
    EXPECT_EQ(ran.load(), 500);
    EXPECT_EQ(destroyed.load(), 502);  // every event destroyed, the refused one too
}

TEST(TaskThread, JoinOnItselfFails) {
    ThreadPtr thread = StartThread();
    std::promise<int> result;
    thread->GetEventQueue()->PostEvent(MakeEvent([&] { result.set_value(thread->Join()); }), 1);
    EXPECT_EQ(result.get_future().get(), -1);
}

TEST(TaskThread, ExceptionInAnEventDoesNotEndTheThread) {
    set_external_trace_mask(-1);
    ThreadPtr thread = StartThread();
    std::atomic<bool> after{false};
    thread->GetEventQueue()->PostEvent(MakeEvent([] { throw std::runtime_error("boom"); }), 1);
    thread->GetEventQueue()->PostEvent(MakeEvent([&] { after = true; }), 1);
    Flush(thread.get());
    EXPECT_TRUE(after.load());
    set_external_trace_mask(1);
}

// A deferred post may wait for the worker's nap to end, but is never left behind: whether the
// worker is busy, napping, or asleep after a long idle spell, and whatever the sample's size.
TEST(TaskThread, DeferredPostsRunWhetherTheWorkerNapsOrSleeps) {
    ThreadPtr thread = StartThread();
    struct Case {
        const char* name;
        std::chrono::milliseconds idleBefore;  // 0: right after other work, while it naps
        size_t bytes;
    } cases[] = {
        {"napping, small", 0ms, 100},
        {"napping, large", 0ms, 1u << 20},
        {"asleep, small", 200ms, 100},
        {"asleep, large", 200ms, 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flush(thread.get());
        std::this_thread::sleep_for(c.idleBefore);
        std::promise<void> ran;
        ASSERT_EQ(thread->GetEventQueue()->PostDeferredEvent(MakeEvent([&] { ran.set_value(); }), c.bytes), 0);
        EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    }
}

// Host threads posting at once, deferred and urgent mixed, some while the worker naps: every
// event runs once, each thread's in its order, and the pending count comes back to zero.
TEST(TaskThread, ManyPostersMixingDeferredAndUrgentPostsLoseNothing) {
    ThreadPtr thread = StartThread();
    constexpr int kPosters = 4, kEvents = 20000;
    std::vector<std::vector<int>> seen(kPosters);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEvents; ++i) {
                ICmEvent* event = MakeEvent([&, p, i] { seen[p].push_back(i); });
                ICmEventQueue* queue = thread->GetEventQueue();
                ASSERT_EQ(i % 7 == 0 ? queue->PostEvent(event, 1) : queue->PostDeferredEvent(event, 1024), 0);
                if (i % 1000 == 0) std::this_thread::sleep_for(2ms);  // let the worker doze off
            }
        });
    }
    for (std::thread& t : posters) t.join();
    Flush(thread.get());
    for (int p = 0; p < kPosters; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEvents)) << p;
        for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[p][i], i) << p;
    }
    // The flush's own event is counted done just after it has run.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (thread->GetEventQueue()->GetPendingNum() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(thread->GetEventQueue()->GetPendingNum(), 0u);
}

// Stop reaches a worker asleep after a long idle spell, and runs the deferred posts before it.
TEST(TaskThread, StopWakesASleepingWorkerAndRunsDeferredPostsFirst) {
    ThreadPtr thread = StartThread();
    Flush(thread.get());
    std::this_thread::sleep_for(200ms);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) thread->GetEventQueue()->PostDeferredEvent(MakeEvent([&] { ++ran; }), 10);
    thread->Stop(0);
    EXPECT_EQ(thread->Join(), 0);
    EXPECT_EQ(ran.load(), 10);
}

class RecordingSink : public CCmTimerWrapperIDSink {
public:
    void OnTimer(CCmTimerWrapperID* timer) override {
        std::lock_guard lock(mutex);
        fired_on.push_back(std::this_thread::get_id());
        last_timer = timer;
        if (on_fire) on_fire();
    }
    std::mutex mutex;
    std::vector<std::thread::id> fired_on;
    CCmTimerWrapperID* last_timer = nullptr;
    std::function<void()> on_fire;
};

TEST(Timer, FiresOnTheThreadThatScheduledIt) {
    ThreadPtr thread = StartThread();
    CCmTimerWrapperID timer;
    RecordingSink sink;
    std::promise<void> fired;
    sink.on_fire = [&] { fired.set_value(); };
    std::thread::id worker;
    thread->GetEventQueue()->PostEvent(MakeEvent([&] {
                                           worker = std::this_thread::get_id();
                                           EXPECT_EQ(CmGetCurrentTaskThread(), thread.get());
                                           timer.Schedule(&sink, CCmTimeValue(0, 20000), 1);
                                       }),
                                       1);
    ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard lock(sink.mutex);
    ASSERT_EQ(sink.fired_on.size(), 1u);
    EXPECT_EQ(sink.fired_on[0], worker);
    EXPECT_EQ(sink.last_timer, &timer);
    EXPECT_FALSE(timer.IsScheduled());
}

TEST(Timer, RepeatsCountTimesAndRearmsFromItsCallback) {
    ThreadPtr thread = StartThread();
    CCmTimerWrapperID timer;
    RecordingSink sink;
    std::promise<void> done;
    int fires = 0;
    // Like a one-shot timer that schedules itself again from its own callback.
    sink.on_fire = [&] {
        if (++fires < 3)
            timer.Schedule(&sink, CCmTimeValue(0, 1000), 1);
        else
            done.set_value();
    };
    thread->GetEventQueue()->PostEvent(MakeEvent([&] { timer.Schedule(&sink, CCmTimeValue(0, 1000), 1); }), 1);
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    Flush(thread.get());
    EXPECT_EQ(fires, 3);
}

TEST(Timer, FromAPlainThreadUsesTheManagersTimerThread) {
    CCmTimerWrapperID timer;
    RecordingSink sink;
    std::promise<void> fired;
    sink.on_fire = [&] { fired.set_value(); };
    ASSERT_EQ(timer.Schedule(&sink, CCmTimeValue(0, 1000), 1), 0);
    ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard lock(sink.mutex);
    EXPECT_NE(sink.fired_on[0], std::this_thread::get_id());
}

TEST(Timer, CancelledTimerNeverFires) {
    ThreadPtr thread = StartThread();
    CCmTimerWrapperID timer;
    RecordingSink sink;
    thread->GetEventQueue()->PostEvent(MakeEvent([&] { timer.Schedule(&sink, CCmTimeValue(0, 30000), 1); }), 1);
    Flush(thread.get());
    timer.Cancel(false);
    std::this_thread::sleep_for(60ms);
    Flush(thread.get());
    std::lock_guard lock(sink.mutex);
    EXPECT_TRUE(sink.fired_on.empty());
}

// Cancel from another thread while the timer fires: once Cancel returns, the callback is not
// running and does not run again. Many iterations with tiny intervals hit the race.
TEST(Timer, CancelRacingWithFiringIsSafe) {
    ThreadPtr thread = StartThread();
    struct CountingSink : CCmTimerWrapperIDSink {
        std::atomic<bool> inside{false};
        std::atomic<int> fires{0};
        std::atomic<bool> cancelled{false};
        std::atomic<int> after_cancel{0};
        void OnTimer(CCmTimerWrapperID*) override {
            inside = true;
            if (cancelled) ++after_cancel;
            ++fires;
            std::this_thread::yield();
            inside = false;
        }
    };
    for (int i = 0; i < 2000; ++i) {
        auto timer = std::make_unique<CCmTimerWrapperID>();
        CountingSink sink;
        thread->GetEventQueue()->PostEvent(MakeEvent([&] { timer->Schedule(&sink, CCmTimeValue(0, 0), 0); }), 1);
        Flush(thread.get());
        // Half the time cancel at once, half the time once it has fired: both sides of the race.
        while (i % 2 == 0 && sink.fires.load() == 0) std::this_thread::yield();
        timer->Cancel(false);
        EXPECT_FALSE(sink.inside.load());
        sink.cancelled = true;
        Flush(thread.get());
        EXPECT_EQ(sink.after_cancel.load(), 0);
        timer.reset();  // the timer and the sink die here; a late callback would touch freed memory
    }
}

TEST(DataBlock, CopiesAndCountsReferences) {
    const char bytes[] = "payload";
    CCmDataBlock* block = nullptr;
    ASSERT_EQ(CCmDataBlock::CreateInstance(block, sizeof bytes, bytes), 0);
    EXPECT_EQ(block->GetLength(), sizeof bytes);
    EXPECT_STREQ(reinterpret_cast<const char*>(block->GetBasePtr()), "payload");
    EXPECT_EQ(block->GetReference(), 1u);
    {
        CCmComAutoPtr<CCmDataBlock> other(block);
        EXPECT_EQ(block->GetReference(), 2u);
        std::thread t([copy = other] { EXPECT_GE(copy->GetReference(), 2u); });
        t.join();
    }
    EXPECT_EQ(block->GetReference(), 1u);
    EXPECT_EQ(block->ReleaseReference(), 0u);
    CCmDataBlock* none = reinterpret_cast<CCmDataBlock*>(1);
    EXPECT_EQ(CCmDataBlock::CreateInstance(none, 0, bytes), -1);
    EXPECT_EQ(none, nullptr);

    // Room in front, for an object that ends first: both usable, the block outlives it and frees
    // the whole allocation (the sanitizers check the bounds and the release).
    void* room = nullptr;
    ASSERT_EQ(CCmDataBlock::CreateWithRoom(block, sizeof bytes, bytes, 100, room), 0);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(room) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block->GetBasePtr()) % 16, 0u);
    EXPECT_LE(static_cast<uint8_t*>(room) + 100, reinterpret_cast<uint8_t*>(block));
    std::memset(room, 0xEE, 100);
    EXPECT_STREQ(reinterpret_cast<const char*>(block->GetBasePtr()), "payload");
    EXPECT_EQ(block->ReleaseReference(), 0u);
}

// Blocks made on producer threads and freed on a consumer, as a host's puts and the worker do,
// across producers that end and are replaced: every block keeps its bytes until it is freed.
TEST(MemoryPool, BlocksFreedOnAnotherThreadReturnIntact) {
    constexpr int kProducers = 3, kRounds = 4, kBlocks = 20000;
    const size_t sizes[] = {1, 63, 64, 65, 1000, 4096, 40000, 65536, 65537, 200000};
    struct Sent {
        uint8_t* bytes;
        size_t size;
        uint8_t fill;
    };
    for (int round = 0; round < kRounds; ++round) {
        // The later rounds with the preparing thread handing blocks to the producers meanwhile.
        const bool preparing = round >= kRounds / 2;
        if (preparing) CmPoolStartPreparing();
        std::mutex lock;
        std::vector<Sent> mailbox;
        std::atomic<int> producing{kProducers};
        std::atomic<size_t> checked{0}, damaged{0};
        std::thread consumer([&] {
            std::vector<Sent> taken;
            while (producing.load() > 0 || !taken.empty()) {
                taken.clear();
                {
                    std::lock_guard guard(lock);
                    taken.swap(mailbox);
                }
                for (const Sent& sent : taken) {
                    for (size_t i = 0; i < sent.size; i += 61) damaged += sent.bytes[i] != sent.fill;
                    CmPoolFree(sent.bytes, sent.size);
                    ++checked;
                }
                if (taken.empty()) std::this_thread::yield();
            }
        });
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kBlocks; ++i) {
                    const size_t size = sizes[(i + p) % std::size(sizes)];
                    auto* bytes = static_cast<uint8_t*>(CmPoolAllocate(size));
                    ASSERT_NE(bytes, nullptr);
                    const auto fill = static_cast<uint8_t>(i * 7 + p);
                    std::memset(bytes, fill, size);
                    if (i % 5 == 0) {  // some are freed where they were made
                        CmPoolFree(bytes, size);
                        continue;
                    }
                    std::lock_guard guard(lock);
                    mailbox.push_back({bytes, size, fill});
                }
                producing.fetch_sub(1);
            });
        }
        for (std::thread& t : producers) t.join();
        consumer.join();
        {
            std::lock_guard guard(lock);
            for (const Sent& sent : mailbox) CmPoolFree(sent.bytes, sent.size);
        }
        if (preparing) CmPoolStopPreparing();
        EXPECT_EQ(damaged.load(), 0u);
        EXPECT_GT(checked.load(), 0u);
    }
}

long PageFaultsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// A thread that runs short of blocks of a class asks the preparing thread, which makes them and
// takes their page faults: the asking thread's next blocks of the class write to pages already in
// memory. From the general allocator instead, each of these blocks is eight fresh pages.
TEST(MemoryPool, AThreadShortOfBlocksIsSentThemPreparedSoItsWritesTakeNoPageFault) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow of the bytes written is fresh memory of its own";
#endif
    constexpr size_t kSize = 30000;  // a class of 32 KiB
    constexpr int kBlocks = 8;       // what the first answer for it holds
    CmPoolStartPreparing();
    long faults = -1;
    std::thread([&] {
        void* first = CmPoolAllocate(kSize);  // none kept yet: this one asks
        ASSERT_NE(first, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<uint8_t*> blocks;
        blocks.reserve(kBlocks);
        const long before = PageFaultsOfThisThread();
        for (int i = 0; i < kBlocks; ++i) {
            auto* bytes = static_cast<uint8_t*>(CmPoolAllocate(kSize));
            ASSERT_NE(bytes, nullptr);
            std::memset(bytes, i, kSize);
            blocks.push_back(bytes);
        }
        faults = PageFaultsOfThisThread() - before;
        for (int i = 0; i < kBlocks; ++i) {
            EXPECT_EQ(blocks[i][0], i);
            EXPECT_EQ(blocks[i][kSize - 1], i);
            CmPoolFree(blocks[i], kSize);
        }
        CmPoolFree(first, kSize);
    }).join();
    CmPoolStopPreparing();
    EXPECT_LE(faults, 2) << "of " << kBlocks << " blocks of " << kSize << " bytes written";
}

size_t ResidentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (statm) {
        if (std::fscanf(statm, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Frames made on host threads and freed on the worker, the host threads taking turns at a full
// queue, each keeping its newest frame waiting: what the pool keeps of the freed ones is bounded,
// the rest leaves the process. (Taken from the general allocator, each thread's arena kept the
// most that thread ever had waiting, and the process the sum.)
TEST(MemoryPool, LargeBlocksFreedBeyondWhatIsKeptLeaveTheProcess) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "resident memory holds ThreadSanitizer's shadow of every block ever written, freed or not";
#endif
    constexpr int kThreads = 4;
    constexpr size_t kQueueBytes = size_t{32} << 20;
    const size_t sizes[] = {65537, 300000, 1 << 20, 3110400, 180000};
    using Queue = std::vector<std::pair<uint8_t*, size_t>>;
    const size_t before = ResidentBytes();
    std::vector<std::promise<Queue>> filled(kThreads);
    std::promise<void> end;
    std::shared_future<void> ended = end.get_future().share();
    std::vector<std::thread> hosts;
    std::vector<std::pair<uint8_t*, size_t>> newest;
    for (int t = 0; t < kThreads; ++t) {
        // The hosts live side by side, as a meeting's do; each fills the queue in its turn.
        hosts.emplace_back([&, t] {
            Queue queue;
            for (size_t made = 0, i = 0; made < kQueueBytes; ++i) {
                const size_t size = sizes[i % std::size(sizes)];
                auto* bytes = static_cast<uint8_t*>(CmPoolAllocate(size));
                if (!bytes) break;
                std::memset(bytes, static_cast<int>(i), size);
                queue.emplace_back(bytes, size);
                made += size;
            }
            filled[t].set_value(std::move(queue));
            ended.wait();
        });
        Queue queue = filled[t].get_future().get();
        ASSERT_FALSE(queue.empty());
        newest.push_back(queue.back());
        queue.pop_back();
        for (const auto& [bytes, size] : queue) {
            EXPECT_EQ(bytes[size - 1], bytes[0]);
            CmPoolFree(bytes, size);
        }
    }
    // The pool keeps at most 32 MiB of freed large blocks in all.
    size_t waiting = 0;
    for (const auto& block : newest) waiting += block.second;
    EXPECT_LT(ResidentBytes(), before + waiting + (40u << 20))
        << "after " << kThreads << " x " << kQueueBytes << " bytes";
    for (const auto& [bytes, size] : newest) CmPoolFree(bytes, size);
    end.set_value();
    for (std::thread& host : hosts) host.join();
}

TEST(Clocks, AreMonotonicMicroseconds) {
    uint64_t a = tick_policy::now();
    uint64_t la = low_tick_policy::now();
    std::this_thread::sleep_for(20ms);
    uint64_t b = tick_policy::now();
    uint64_t lb = low_tick_policy::now();
    EXPECT_GE(b - a, 19000u);
    EXPECT_LT(b - a, 5000000u);
    EXPECT_GE(lb - la, 10000u);
}

// The reused reading is never ahead of the tick clock, at most a millisecond behind a reading
// taken before it, and moves on: in quick succession, and across pauses longer than its reuse.
TEST(Clocks, RecentMillisecondsFollowTheTickClock) {
    for (const auto pause : {0us, 50us, 300us, 2000us}) {
        SCOPED_TRACE(pause.count());
        const uint32_t first = cm_recent_now_ms();
        for (int i = 0; i < 2000; ++i) {
            const uint32_t before = cm_now_ms<tick_policy>();
            const uint32_t recent = cm_recent_now_ms();
            const uint32_t after = cm_now_ms<tick_policy>();
            ASSERT_LE(static_cast<int32_t>(recent - after), 0) << i;
            ASSERT_LE(static_cast<int32_t>(before - recent), 1) << i;
            if (pause.count() != 0 && i % 100 == 0) std::this_thread::sleep_for(pause);
        }
        if (pause >= 300us) {
            EXPECT_GT(static_cast<int32_t>(cm_recent_now_ms() - first), 0);
        }
    }
}

struct CapturedLine {
    int level;
    std::string module;
    std::string text;
};

void Capture(void* ctx, int level, const char* module, const char* text, int length) {
    static_cast<std::vector<CapturedLine>*>(ctx)->push_back(
        {level, module ? module : "(none)", std::string(text, length)});
}

TEST(Trace, SinkReceivesLinesAndCanBeReset) {
    std::vector<CapturedLine> lines;
    set_util_adapter_trace_sink(Capture, &lines);
    util_adapter_trace(TRACE_LEVEL_WARNING, "Mod", "hello world", 5);
    util_adapter_trace(TRACE_LEVEL_ERROR, nullptr, "x", 1);
    set_util_adapter_trace_sink(nullptr, nullptr);
    util_adapter_trace(TRACE_LEVEL_ERROR, "Mod", "to stderr", 9);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].module, "Mod");
    EXPECT_EQ(lines[0].text, "hello");
    EXPECT_EQ(lines[1].module, "(none)");
    EXPECT_EQ(get_external_trace_mask(), 1);
}

}  // namespace
