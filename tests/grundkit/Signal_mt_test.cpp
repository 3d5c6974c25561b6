/*
 * Checks Signal, which calls its connected slots in id order under a mutex and posts a semaphore
 * for an emission. The first tests run on one thread and cover ids, posting, argument passing and
 * throwing slots. The last one adds threads and depends on two promises: slot effects are visible
 * to whoever gets the semaphore, and connect() waits while an emission runs.
 */
#include "Signal.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using testsync::takeAll;

TEST(Signal, IdsOrderAndDisconnect)
{
    Signal<int> sig;
    // Connecting and disconnecting work through a const reference, so a class can expose its
    // signal as const and still accept slots.
    const Signal<int>& constRef = sig;
    std::vector<int> calls;
    auto slot = [&](int tag) { return [&calls, tag](int) { calls.push_back(tag); }; };
    EXPECT_EQ(constRef.connect(slot(1)), 1);
    EXPECT_EQ(constRef.connect(slot(2)), 2);
    constRef.disconnect_all();
    sig.emit(0);
    EXPECT_TRUE(calls.empty());
    // An emission without slots still posts. Taking the count here also drains it, so the later
    // check sees just the second emission.
    EXPECT_EQ(takeAll(sig.semaphore()), 1);

    // Ids keep counting after disconnect_all and fix the calling order.
    EXPECT_EQ(sig.connect(slot(3)), 3);
    EXPECT_EQ(sig.connect(slot(4)), 4);
    EXPECT_EQ(sig.connect(slot(5)), 5);
    // Removing the same id twice, or one never issued, has no effect on the other slots.
    sig.disconnect(4);
    sig.disconnect(4);
    sig.disconnect(99);
    sig.emit(0);
    EXPECT_EQ(calls, (std::vector<int> { 3, 5 }));
    EXPECT_EQ(takeAll(sig.semaphore()), 1);
}

TEST(Signal, EveryEmissionPostsOnceAndCountsPileUp)
{
    Signal<> sig;
    sig.emit();
    sig.emit();
    EXPECT_TRUE(sig.semaphore().Wait(0));
    EXPECT_TRUE(sig.semaphore().Wait(0));
    // The two posts are used up, and a zero time-out returns false instead of blocking.
    EXPECT_FALSE(sig.semaphore().Wait(0));
}

struct Counter {
    int hits = 0;
    std::string last;
    void onText(const std::string& s)
    {
        ++hits;
        last = s;
    }
};

TEST(Signal, ArgumentsByValueAndByReference)
{
    Signal<std::string> byValue;
    std::vector<std::string> seen;
    // This slot changes its own copy, so the next one still receives "x".
    byValue.connect([&](std::string s) {
        s += "!";
        seen.push_back(s);
    });
    byValue.connect([&](std::string s) { seen.push_back(s); });
    byValue.emit("x");
    EXPECT_EQ(seen, (std::vector<std::string> { "x!", "x" }));

    Signal<int&> byRef;
    byRef.connect([](int& v) { ++v; });
    byRef.connect([](int& v) { v *= 10; });
    int v = 1;
    // With a reference the slots share one variable and order matters: 1 becomes 2, then 20. The
    // reverse order would give 11.
    byRef.emit(v);
    EXPECT_EQ(v, 20);

    Signal<const std::string&> member;
    Counter c;
    EXPECT_EQ(member.connect_member(&c, &Counter::onText), 1);
    member.emit("hello");
    EXPECT_EQ(c.hits, 1);
    EXPECT_EQ(c.last, "hello");
}

TEST(Signal, ThrowingSlots)
{
    struct Case {
        const char* what;
        std::function<void(int)> bad;
        bool stdException;
    } cases[] = {
        { "runtime_error", [](int) { throw std::runtime_error("slot failed"); }, true },
        { "empty slot", std::function<void(int)>(), true },
        { "not a std::exception", [](int) { throw 42; }, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Signal<int> sig;
        std::vector<int> calls;
        sig.connect([&](int) { calls.push_back(1); });
        sig.connect(c.bad);
        sig.connect([&](int) { calls.push_back(3); });
        // Standard exceptions are replaced by a plain std::exception and the semaphore is still
        // posted. Anything else, like the int here, passes through unchanged without a post.
        if (c.stdException) {
            try {
                sig.emit(0);
                ADD_FAILURE() << "emit did not throw";
            } catch (const std::exception& e) {
                // A plain std::exception: the slot's own message stays behind.
                EXPECT_TRUE(typeid(e) == typeid(std::exception));
            }
            EXPECT_EQ(takeAll(sig.semaphore()), 1);
        } else {
            EXPECT_THROW(sig.emit(0), int);
            EXPECT_EQ(takeAll(sig.semaphore()), 0);
        }
        // The slot behind the throwing one is not called.
        EXPECT_EQ(calls, (std::vector<int> { 1 }));
        // The mutex was released on the way out.
        EXPECT_EQ(sig.connect([](int) { }), 4);
    }
}

// A waiter that succeeds on the semaphore sees everything the slots stored; connects from
// other threads wait for a running emission.
TEST(Signal, SlotEffectsVisibleToWaiterAcrossThreads)
{
    for (int round = 0; round < 200; ++round) {
        // The emitter thread holds its own reference, so the signal outlives emit() whichever side
        // finishes first.
        auto reply = std::make_shared<Signal<int>>();
        int result = 0;
        std::string text;
        reply->connect([&](int v) {
            result = v;
            text = "value " + std::to_string(v);
        });
        std::thread emitter([reply, round] { reply->emit(round + 1); });
        // The values are read before join(), so the semaphore alone must order the plain,
        // non-atomic writes before these reads.
        ASSERT_TRUE(reply->semaphore().Wait(-1));
        EXPECT_EQ(result, round + 1);
        EXPECT_EQ(text, "value " + std::to_string(round + 1));
        emitter.join();
    }

    Signal<> sig;
    std::atomic<bool> inSlot { false };
    Semaphore release("", 0, 1);
    sig.connect([&] {
        inSlot = true;
        release.Wait(-1);
    });
    std::thread emitter([&] { sig.emit(); });
    // The connector may start only once the slot is running, because only then is an emission sure
    // to be in progress.
    while (!inSlot.load())
        std::this_thread::yield();
    std::atomic<bool> connected { false };
    std::thread connector([&] {
        sig.connect([] { });
        connected = true;
    });
    // Gives the connector time to reach connect(), where it has to block.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(connected.load());
    // Must come before the joins: the emitter is parked in the slot, and the connector waits for
    // the emitter.
    release.Post(1);
    emitter.join();
    connector.join();
    EXPECT_TRUE(connected.load());
}

} // namespace
