/*
 * These tests pin down the counting and timing rules of Semaphore, Thread and Mutex by running
 * them against real threads, signals and clocks. Timing is checked with a lower bound about a
 * millisecond short of the requested wait and, where given, a generous upper bound, so a loaded
 * machine does not fail them. Results cross threads through plain variables that are read only
 * after the writing thread has been joined, while atomics serve for looking in while it still
 * runs.
 */
#include "Mutex.h"
#include "Semaphore.h"
#include "Thread.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <thread>

namespace {

using namespace testsync;

TEST(Semaphore, CountsAndMaximum)
{
    // The start count is cut to the maximum: 5 asked for with a maximum of 2 leaves 2 to take.
    Semaphore capped("", 5, 2);
    EXPECT_EQ(capped.GetMaxCount(), 2u);
    EXPECT_EQ(capped.GetName(), "");
    EXPECT_EQ(takeAll(capped), 2);

    Semaphore s("named", 0, 1);
    EXPECT_EQ(s.GetName(), "named");
    EXPECT_TRUE(s.Post(0)); // 0 counts as 1
    EXPECT_EQ(takeAll(s), 1);
    EXPECT_TRUE(s.Post(3)); // the maximum is not enforced
    EXPECT_EQ(takeAll(s), 3);

    auto t0 = SteadyClock::now();
    EXPECT_FALSE(s.Wait(0));
    EXPECT_LT(msSince(t0), 2000.0);
}

TEST(Semaphore, DeadlineCarriesNanosecondsIntoSeconds)
{
    // Each row adds ms to sec/nsec. In the first, 1500 ms is 1 s plus 500000000 ns; 800000000 +
    // 500000000 passes one second, so 10 + 1 + 1 = 12 with 300000000 ns left. The 499999999 row
    // stops one short of the carry, and INT32_MAX shows that the conversion must not overflow 32
    // bits.
    struct Case {
        time_t sec;
        long nsec;
        int32_t ms;
        time_t wantSec;
        long wantNsec;
    } cases[] = {
        { 10, 800000000, 1500, 12, 300000000 },
        { 10, 0, 1, 10, 1000000 },
        { 10, 500000000, 500, 11, 0 },
        { 10, 499999999, 500, 10, 999999999 },
        { 0, 999999999, 1, 1, 999999 },
        { 7, 0, INT32_MAX, 7 + 2147483, 647000000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        struct timespec now { c.sec, c.nsec };
        struct timespec d = Semaphore::deadline(now, c.ms);
        EXPECT_EQ(d.tv_sec, c.wantSec);
        EXPECT_EQ(d.tv_nsec, c.wantNsec);
    }
    // Deadlines are taken on the monotonic clock: stepping the wall clock does not touch them.
    EXPECT_EQ(Semaphore::waitClock, CLOCK_MONOTONIC);
}

TEST(Semaphore, TimedAndUnlimitedWaits)
{
    Semaphore s("", 0, 1);
    auto t0 = SteadyClock::now();
    EXPECT_FALSE(s.Wait(150));
    double waited = msSince(t0);
    EXPECT_GE(waited, 149.0);
    EXPECT_LT(waited, 2000.0);

    // Neither -1 (no limit) nor a long limit may return before the post, and both must then report
    // success.
    for (int32_t ms : { -1, 10000 }) {
        SCOPED_TRACE(ms);
        std::atomic<bool> done { false };
        bool result = false;
        std::thread waiter([&] {
            result = s.Wait(ms);
            done = true;
        });
        std::this_thread::sleep_for(Ms(50));
        EXPECT_FALSE(done.load());
        t0 = SteadyClock::now();
        s.Post(1);
        waiter.join();
        EXPECT_TRUE(result);
        EXPECT_LT(msSince(t0), 10000.0);
    }
}

void onSignal(int) { }

// Keeps interrupting a waiting thread with a signal until it reports back.
template <typename F>
void interruptUntilDone(std::thread& t, std::atomic<bool>& done, F&& afterTimeout)
{
    // Signals are repeated because one that lands before the thread has entered its wait
    // interrupts nothing. The 30 s cap keeps a wait that never ends from hanging the test.
    auto t0 = SteadyClock::now();
    while (!done.load() && msSince(t0) < 30000.0) {
        pthread_kill(t.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(Ms(20));
    }
    if (!done.load())
        afterTimeout();
    // Joining comes last, since pthread_kill needs a thread that has not been joined yet.
    t.join();
}

TEST(Semaphore, SignalsEndUnlimitedWaitsButNotTimedOnes)
{
    struct sigaction sa {};
    sa.sa_handler = onSignal; // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    Semaphore s("", 0, 1);
    {
        std::atomic<bool> done { false };
        bool result = true;
        std::thread waiter([&] {
            result = s.Wait(-1);
            done = true;
        });
        // If no signal ends the wait, the fallback post frees the thread; result is then true and
        // the check below fails instead of the join blocking.
        interruptUntilDone(waiter, done, [&] { s.Post(1); });
        EXPECT_FALSE(result);
        EXPECT_FALSE(s.Try());
    }
    {
        std::atomic<bool> done { false };
        bool result = true;
        double waited = 0;
        std::thread waiter([&] {
            auto t0 = SteadyClock::now();
            result = s.Wait(400);
            waited = msSince(t0);
            done = true;
        });
        interruptUntilDone(waiter, done, [] { });
        EXPECT_FALSE(result);
        // With a signal about every 20 ms the wait is interrupted many times, yet must still last
        // its full 400 ms.
        EXPECT_GE(waited, 399.0);
    }
    // The handler is process-wide, so the previous one is put back for later tests.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(Thread, RunJoinDetachAndRunAgain)
{
    struct Body {
        Semaphore release { "", 0, 1 };
        std::atomic<int> runs { 0 };
        static void fn(void* arg)
        {
            auto* b = static_cast<Body*>(arg);
            ++b->runs;
            // Holds the thread inside fn until the test posts, which makes running() predictable.
            b->release.Wait(-1);
        }
    } body;

    Thread never(&Body::fn, &body);
    EXPECT_FALSE(never.join());
    EXPECT_FALSE(never.detach());
    EXPECT_FALSE(never.running());

    Thread t(&Body::fn, &body);
    ASSERT_TRUE(t.run(nullptr));
    EXPECT_TRUE(t.running());
    EXPECT_FALSE(t.run(nullptr)); // still running: starts nothing
    body.release.Post(1);
    EXPECT_TRUE(t.join());
    EXPECT_FALSE(t.running());
    EXPECT_FALSE(t.join());
    EXPECT_FALSE(t.detach());
    EXPECT_EQ(body.runs.load(), 1);

    ASSERT_TRUE(t.run(nullptr)); // a finished, joined thread runs again
    body.release.Post(1);
    EXPECT_TRUE(t.join());
    EXPECT_EQ(body.runs.load(), 2);
}

TEST(Thread, TaskJoinOnItselfAndArgument)
{
    struct Own : Thread {
        // Starts at -1 so that a task that never ran differs from a refused join (0) and a granted
        // one (1).
        std::atomic<int> joinedSelf { -1 };
        void* seen = nullptr;
        int task(void* arg) override
        {
            seen = arg;
            joinedSelf = join() ? 1 : 0;
            return 0;
        }
    } t;
    int value = 0;
    ASSERT_TRUE(t.run(&value));
    EXPECT_TRUE(t.join());
    EXPECT_EQ(t.joinedSelf.load(), 0);
    EXPECT_EQ(t.seen, &value);

    // A stored argument wins over the one given to run.
    int stored = 0;
    struct Capture {
        static void fn(void* arg) { *static_cast<int*>(arg) = 42; }
    };
    Thread f(&Capture::fn, &stored);
    ASSERT_TRUE(f.run(&value));
    EXPECT_TRUE(f.join());
    EXPECT_EQ(stored, 42);
    EXPECT_EQ(value, 0);
}

TEST(Thread, TerminateAndSleep)
{
    Thread t;
    // terminate() leaves one request and terminated() uses it up: the first check after it is
    // true, the next false.
    EXPECT_FALSE(t.terminated(0));
    EXPECT_TRUE(t.terminate());
    EXPECT_TRUE(t.terminated(0));
    EXPECT_FALSE(t.terminated(0));
    auto t0 = SteadyClock::now();
    EXPECT_FALSE(t.terminated(60));
    EXPECT_GE(msSince(t0), 59.0);

    t0 = SteadyClock::now();
    Thread::sleep(50);
    EXPECT_GE(msSince(t0), 49.0);
    EXPECT_TRUE(Thread::yield());
}

TEST(Mutex, LockAndTrylockAcrossThreads)
{
    Mutex m;
    EXPECT_TRUE(m.lock());
    bool other = true;
    // Tried from another thread, because what the owner itself would get depends on the kind of
    // mutex.
    std::thread([&] { other = m.trylock(); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(m.unlock());
    std::thread([&] {
        other = m.trylock();
        if (other)
            m.unlock();
    }).join();
    EXPECT_TRUE(other);
}

} // namespace
