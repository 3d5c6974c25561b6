#include "Timer.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsync;

// Records what a timer does: expiry times (ms since the recorder was made), the order of
// slots and callback, and the thread they ran on.
struct Recorder {
    SteadyClock::time_point t0 = SteadyClock::now();
    std::mutex mutex;
    std::vector<double> fired;
    std::vector<std::string> events;
    std::set<std::thread::id> threads;
    std::atomic<int> timeouts { 0 }, stops { 0 }, inside { 0 }, maxInside { 0 };

    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
        threads.insert(std::this_thread::get_id());
        if (e == "timeout")
            fired.push_back(msSince(t0));
    }
    std::vector<double> firedAt()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return fired;
    }
    std::vector<std::string> eventList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    void attach(Timer& t)
    {
        t.timeout.connect([this] {
            int now = ++inside;
            if (now > maxInside)
                maxInside = now;
            add("timeout");
            ++timeouts;
            --inside;
        });
        t.stopped.connect([this] {
            add("stopped");
            ++stops;
        });
    }
    static void callback(void* arg) { static_cast<Recorder*>(arg)->add("callback"); }
};

TEST(Timer, SingleShotFiresOnceThenStops)
{
    Recorder r;
    Timer t(Timer::SingleShot, &Recorder::callback, &r);
    r.attach(t);
    EXPECT_EQ(t.type(), Timer::SingleShot);
    r.t0 = SteadyClock::now();
    t.start(50);
    EXPECT_TRUE(t.running());
    EXPECT_EQ(t.interval(), 50);
    ASSERT_TRUE(waitUntil([&] { return r.stops.load() == 1; }));
    EXPECT_FALSE(t.running());
    auto at = r.firedAt();
    ASSERT_EQ(at.size(), 1u);
    EXPECT_GE(at[0], 49.0);
    EXPECT_LT(at[0], 10000.0);
    EXPECT_EQ(r.eventList(), (std::vector<std::string> { "timeout", "callback", "stopped" }));
    EXPECT_EQ(r.threads.count(std::this_thread::get_id()), 0u);
}

TEST(Timer, PeriodCountsFromTheEndOfTheSlots)
{
    Recorder r;
    Timer t(Timer::Periodic);
    r.attach(t);
    t.timeout.connect([] { std::this_thread::sleep_for(Ms(30)); });
    r.t0 = SteadyClock::now();
    t.start(60);
    ASSERT_TRUE(waitUntil([&] { return r.timeouts.load() >= 4; }));
    t.stop();
    ASSERT_TRUE(waitUntil([&] { return r.stops.load() == 1; }));
    auto at = r.firedAt();
    ASSERT_GE(at.size(), 4u);
    EXPECT_GE(at[0], 59.0);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 60.0 + 30.0 - 2.0) << i;
    std::this_thread::sleep_for(Ms(100));
    EXPECT_EQ(r.stops.load(), 1);
    EXPECT_EQ(r.firedAt().size(), at.size());
    EXPECT_FALSE(t.running());
}

TEST(Timer, RestartCountsTheNewTimeFromNow)
{
    // A restart of a running timer replaces its count with a new one from the restart on:
    // "shorter" fails a count kept from the first start (it would fire 100 ms early) and a
    // restart that never wakes the wait; "longer" fails a first count left running.
    struct Case {
        const char* name;
        int32_t first;
        int pause; // time let pass before the restart; an overrun only widens the gap
        int32_t then;
    } cases[] = {
        { "shorter", 60000, 100, 200 },
        { "longer", 300, 0, 600 },
    };
    for (auto type : { Timer::SingleShot, Timer::Periodic }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (type == Timer::SingleShot ? " single-shot" : " periodic"));
            Recorder r;
            Timer t(type);
            r.attach(t);
            const auto before = SteadyClock::now();
            t.start(c.first);
            std::this_thread::sleep_for(Ms(c.pause));
            {
                std::lock_guard<std::mutex> lock(r.mutex);
                r.t0 = SteadyClock::now();
            }
            t.start(c.then);
            // Whether the restart came before the first count could end is up to the
            // scheduler; only then may no expiry come before the new count's end.
            const bool restartedInTime = msSince(before) + 2.0 < c.first;
            ASSERT_TRUE(waitUntil([&] {
                auto at = r.firedAt();
                return !at.empty() && at.back() >= c.then - 1.0;
            }));
            t.stop();
            ASSERT_TRUE(waitUntil([&] { return r.stops.load() >= 1; }));
            auto at = r.firedAt();
            if (restartedInTime) {
                ASSERT_FALSE(at.empty());
                EXPECT_GE(at.front(), c.then - 1.0);
                if (type == Timer::SingleShot) {
                    EXPECT_EQ(at.size(), 1u);
                    EXPECT_EQ(r.stops.load(), 1);
                }
            }
        }
    }
}

TEST(Timer, ZeroFiresAtOnceAndNegativeWaitsForARestart)
{
    Recorder r;
    Timer t(Timer::SingleShot);
    r.attach(t);
    t.start(0);
    ASSERT_TRUE(waitUntil([&] { return r.stops.load() == 1; }));
    EXPECT_LT(r.firedAt().at(0), 5000.0);

    t.start(-1);
    std::this_thread::sleep_for(Ms(100));
    EXPECT_EQ(r.timeouts.load(), 1);
    EXPECT_TRUE(t.running());
    r.t0 = SteadyClock::now();
    t.start(40);
    ASSERT_TRUE(waitUntil([&] { return r.stops.load() == 2; }));
    EXPECT_GE(r.firedAt().at(1), 39.0);
}

TEST(Timer, RearmAndStopFromSlots)
{
    // A single-shot timeout slot that starts it again gets a second expiry.
    {
        Recorder r;
        Timer t(Timer::SingleShot);
        r.attach(t);
        std::atomic<int> rearms { 0 };
        t.timeout.connect([&] {
            if (rearms++ == 0)
                t.start(30);
        });
        t.start(20);
        ASSERT_TRUE(waitUntil([&] { return r.stops.load() == 1; }));
        auto at = r.firedAt();
        ASSERT_EQ(at.size(), 2u);
        EXPECT_GE(at[1] - at[0], 29.0);
        EXPECT_EQ(t.interval(), 30);
    }
    // stop from a timeout slot: that expiry's callback still runs, then the run ends.
    {
        Recorder r;
        Timer t(Timer::Periodic, &Recorder::callback, &r);
        r.attach(t);
        t.timeout.connect([&] { t.stop(); });
        t.start(10);
        ASSERT_TRUE(waitUntil([&] { return r.stops.load() == 1; }));
        std::this_thread::sleep_for(Ms(50));
        EXPECT_EQ(r.eventList(), (std::vector<std::string> { "timeout", "callback", "stopped" }));
    }
    // start from a stopped slot begins the next run.
    {
        Recorder r;
        Timer t(Timer::SingleShot);
        r.attach(t);
        std::atomic<int> runs { 0 };
        t.stopped.connect([&] {
            if (++runs < 3)
                t.start(5);
        });
        t.start(5);
        ASSERT_TRUE(waitUntil([&] { return r.stops.load() == 3; }));
        std::this_thread::sleep_for(Ms(50));
        EXPECT_EQ(r.timeouts.load(), 3);
        EXPECT_EQ(r.stops.load(), 3);
        EXPECT_FALSE(t.running());
    }
}

TEST(Timer, StopWhenIdleAndNotify)
{
    Recorder r;
    Timer t(Timer::Periodic, &Recorder::callback, &r);
    r.attach(t);
    Signal<>& s = t.stop();
    EXPECT_EQ(&s, &t.stopped);
    EXPECT_FALSE(t.stopped.semaphore().Try());
    t.notify();
    EXPECT_FALSE(t.running());
    EXPECT_EQ(r.eventList(), (std::vector<std::string> { "timeout", "callback" }));
    EXPECT_EQ(r.threads, (std::set<std::thread::id> { std::this_thread::get_id() }));
    std::this_thread::sleep_for(Ms(30));
    EXPECT_EQ(r.stops.load(), 0);
}

TEST(Timer, FunctionConstructorConnectsSlotOne)
{
    std::atomic<int> t1 { 0 }, s1 { 0 };
    Timer both(Timer::SingleShot, [&] { ++t1; }, [&] { ++s1; });
    EXPECT_EQ(both.timeout.connect([] { }), 2);
    EXPECT_EQ(both.stopped.connect([] { }), 2);
    Timer none(Timer::SingleShot, std::function<void()>(), std::function<void()>());
    EXPECT_EQ(none.timeout.connect([] { }), 1);
    both.start(1);
    ASSERT_TRUE(waitUntil([&] { return s1.load() == 1; }));
    EXPECT_EQ(t1.load(), 1);
}

TEST(Timer, DestructorWaitsForTheThread)
{
    std::atomic<bool> inCallback { false };
    std::atomic<int> calls { 0 };
    std::atomic<int> stops { 0 };
    struct Ctx {
        std::atomic<bool>* in;
        std::atomic<int>* calls;
    } ctx { &inCallback, &calls };
    {
        Timer t(
            Timer::Periodic,
            [](void* a) {
                auto* c = static_cast<Ctx*>(a);
                *c->in = true;
                ++*c->calls;
                std::this_thread::sleep_for(Ms(80));
                *c->in = false;
            },
            &ctx);
        t.stopped.connect([&] { ++stops; });
        t.start(1);
        ASSERT_TRUE(waitUntil([&] { return inCallback.load(); }));
    }
    EXPECT_FALSE(inCallback.load());
    EXPECT_EQ(stops.load(), 1);
    int n = calls.load();
    std::this_thread::sleep_for(Ms(50));
    EXPECT_EQ(calls.load(), n);
}

// The dispenser restarts its status timer with stop() and start() back to back: there must
// never be two threads ticking, and the new period counts from the last start.
TEST(Timer, StopThenStartLeavesExactlyOneTicker)
{
    Recorder r;
    Timer t(Timer::Periodic);
    r.attach(t);
    t.start(5);
    for (int i = 0; i < 40; ++i) {
        t.stop();
        t.start(5);
        if (i % 3 == 0)
            std::this_thread::sleep_for(Ms(i % 7));
    }
    t.stop();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.fired.clear();
        r.threads.clear();
        r.t0 = SteadyClock::now();
    }
    t.start(50);
    ASSERT_TRUE(waitUntil([&] { return r.firedAt().size() >= 6; }));
    EXPECT_TRUE(t.running());
    t.stop();
    ASSERT_TRUE(waitUntil([&] { return !t.running(); }));
    auto at = r.firedAt();
    // An expiry of the 5 ms runs may still have been under way at the last start; every
    // other one belongs to the new run: 50 ms periods from the last start, one ticker.
    size_t first = !at.empty() && at[0] < 49.0 ? 1 : 0;
    ASSERT_GT(at.size(), first);
    EXPECT_GE(at[first], 49.0);
    for (size_t i = first + 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 49.0) << i;
    EXPECT_EQ(r.maxInside.load(), 1);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_EQ(r.threads.size(), 1u);
    }
}

TEST(Timer, ThreadThatCannotBeCreated)
{
    FailThreadCreation noThreads;
    if (!noThreads.works())
        GTEST_SKIP() << "thread creation does not fail here";
    Recorder r;
    Timer t(Timer::SingleShot);
    r.attach(t);
    EXPECT_THROW(t.start(10), std::system_error);
    noThreads.restore();
    // Counts as running, without a thread, until stopped; nothing fires.
    EXPECT_TRUE(t.running());
    std::this_thread::sleep_for(Ms(50));
    EXPECT_EQ(r.timeouts.load(), 0);
    t.stop();
    EXPECT_FALSE(t.running());
    t.start(10);
    ASSERT_TRUE(waitUntil([&] { return r.stops.load() == 1; }));
    EXPECT_EQ(r.timeouts.load(), 1);
}

} // namespace
