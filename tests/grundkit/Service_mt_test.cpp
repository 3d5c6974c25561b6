/*
 * These tests drive the life of a service (run, stop, waitStop) and of the message queue built on
 * it, and compare the logged lines, handler results and object counts with exact expectations. A
 * sender copies a payload into the queue, and the service thread takes messages out one at a time
 * and passes each to the onMessage overload for its type. Many tests park that thread in a handler
 * on a semaphore, so that the queue can be filled to a known state before it goes on. The order of
 * stop, release and waitStop decides which messages are still handled.
 */
#include "MsgService.h"
#include "Semaphore.h"
#include "Service.h"
#include "Signal.h"
#include "Thread.h"
#include "support/LogCapture.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <chrono>
#include <memory>
#include <syslog.h>
#include <thread>
#include <vector>

namespace {

using namespace testsync;

// A plain service whose task loops until stopped, or stops itself when asked to.
class Loop : public Grundkit::Service {
public:
    explicit Loop(const std::string& name, bool stopItself = false)
        : Service(name)
        , m_stopItself(stopItself)
    {
    }
    std::atomic<int> starts { 0 }, stops { 0 };
    std::atomic<bool> taskEnded { false };

protected:
    void onStart() override
    {
        ++starts;
        // This form of log formats its arguments; the std::string form used in onStop logs the
        // text as it is, so its %d must appear unchanged in the expected lines.
        log(Log::Info, "onStart %d", starts.load());
    }
    void task() override
    {
        taskEnded = false;
        if (m_stopItself)
            stop();
        // Polls the state, so a stop() from any thread ends the loop after about a millisecond.
        while (isRunning())
            Thread::sleep(1);
        taskEnded = true;
    }
    void onStop() override
    {
        ++stops;
        log(Log::Info, std::string("onStop %d"));
    }

private:
    bool m_stopItself;
};

TEST(Service, RunOnCallingThread)
{
    LogCapture cap;
    {
        // The inner scope destroys the service before the log is compared, because the last
        // expected line comes from its destruction.
        Loop svc("Sync", true);
        EXPECT_EQ(svc.state(), 0);
        svc.stop(); // idle: nothing
        svc.waitStop();
        // Returns only once the task has ended and the service is stopped, so no waitStop is
        // needed. In this mode "Service stopped" is logged before onStop; in the threaded mode it
        // comes after, from waitStop.
        svc.run(true);
        EXPECT_TRUE(svc.isStopped());
        EXPECT_FALSE(svc.isRunning());
        EXPECT_EQ(svc.stops.load(), 1);
    }
    std::vector<std::string> want = {
        "[Sync] Initializing service...",
        "[Sync] Running service...",
        "[Sync] onStart 1",
        "[Sync] Stopping service...",
        "[Sync] Service stopped",
        "[Sync] onStop %d",
        "[Sync] Service terminated. Bye!",
    };
    EXPECT_EQ(cap.messages(), want);
    for (const auto& l : cap.lines())
        EXPECT_EQ(l.priority, LOG_INFO);
}

TEST(Service, NameIsNeverReadAsFormat)
{
    LogCapture cap;
    {
        // A name full of conversions: had the prefix been used as part of a format, %s and %d
        // would take arguments that were meant for the message or do not exist.
        Loop svc("100%s %d");
        svc.log(Log::Warning, "n=%d", 7);
        svc.log(Log::Info, std::string("%n"));
    }
    std::vector<std::string> want = {
        "[100%s %d] Initializing service...",
        "[100%s %d] n=7",
        "[100%s %d] %n",
        "[100%s %d] Service terminated. Bye!",
    };
    EXPECT_EQ(cap.messages(), want);
    EXPECT_EQ(cap.lines().at(1).priority, LOG_WARNING);
}

TEST(Service, ThreadedLifecycle)
{
    LogCapture cap;
    {
        Loop svc("");
        svc.run(false);
        svc.run(false); // running: starts nothing
        // The count goes up before its line is logged: wait for the line.
        ASSERT_TRUE(cap.waitFor("[] onStart 1"));
        EXPECT_TRUE(svc.isRunning());
        svc.stop();
        // State 2 is "stopping", as opposed to 0 for idle. It is set by stop() itself, before the
        // thread has noticed.
        EXPECT_EQ(svc.state(), 2);
        ASSERT_TRUE(waitUntil([&] { return svc.stops.load() == 1; }));
        std::this_thread::sleep_for(Ms(20));
        EXPECT_EQ(svc.state(), 2); // thread has ended, still stopping until waitStop
        svc.stop();
        svc.run(false); // stopping: starts nothing
        svc.waitStop();
        EXPECT_TRUE(svc.isStopped());
        // Still 1 after three calls of run(false): those made while running and while stopping
        // started nothing.
        EXPECT_EQ(svc.starts.load(), 1);

        // A stopped service runs again.
        svc.run(false);
        ASSERT_TRUE(cap.waitFor("[] onStart 2"));
        svc.stop();
        svc.waitStop();
        EXPECT_TRUE(svc.taskEnded.load());
    }
    std::vector<std::string> want = {
        "[] Initializing service...",
        "[] Running service in new thread...",
        "[] Thread started",
        "[] onStart 1",
        "[] Stopping service...",
        "[] onStop %d",
        "[] Service stopped",
        "[] Running service in new thread...",
        "[] Thread started",
        "[] onStart 2",
        "[] Stopping service...",
        "[] onStop %d",
        "[] Service stopped",
        "[] Service terminated. Bye!",
    };
    EXPECT_EQ(cap.messages(), want);
}

TEST(Service, ThreadThatCannotBeCreatedLeavesTheServiceStopped)
{
    FailThreadCreation noThreads;
    // Where the failure cannot be forced, the thread would really start and the checks below would
    // mean nothing.
    if (!noThreads.works())
        GTEST_SKIP() << "thread creation does not fail here";
    LogCapture cap;
    Loop svc("Nope");
    svc.run(false);
    // Put back before the checks, as the second run further down needs a real thread.
    noThreads.restore();
    EXPECT_TRUE(svc.isStopped());
    EXPECT_EQ(svc.starts.load(), 0);
    auto lines = cap.lines();
    // Construction, the attempt to run and the failure give one line each, so the error is the
    // third.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(LogCapture::stripPrefix(lines[2].text), "[Nope] Failed to create service thread");
    EXPECT_EQ(lines[2].priority, LOG_ERR);
    // It can be run again once threads can be made.
    svc.run(false);
    ASSERT_TRUE(waitUntil([&] { return svc.starts.load() == 1; }));
    svc.stop();
    svc.waitStop();
}

// The card manager stops itself from its own thread; waiting there must neither join nor
// free the thread that is doing the waiting.
class SelfStopping : public Grundkit::Service {
public:
    SelfStopping()
        : Service("Self")
    {
    }
    std::atomic<int> runs { 0 };

protected:
    void task() override
    {
        ++runs;
        stop();
        // Called on the service thread itself, so it completes the change to stopped without
        // joining. The thread is still alive on return and is left for a later waitStop or run.
        waitStop();
    }
};

TEST(Service, StopAndWaitStopOnTheServiceThread)
{
    LogCapture cap;
    {
        SelfStopping svc;
        svc.run(false);
        ASSERT_TRUE(waitUntil([&] { return svc.isStopped(); }));
        // The state can change before the line is logged, so being stopped is not enough to count
        // lines.
        ASSERT_TRUE(cap.waitFor("[Self] Service stopped"));
        svc.waitStop(); // already stopped: only waits for the thread to end
        EXPECT_EQ(cap.count("[Self] Service stopped"), 1u);
        svc.run(false);
        // Both are needed: runs reaches 2 while the task is still going, and isStopped alone does
        // not show that the second run took place.
        ASSERT_TRUE(waitUntil([&] { return svc.runs.load() == 2 && svc.isStopped(); }));
        svc.waitStop();
    }
    EXPECT_EQ(cap.count("[Self] Service stopped"), 2u);
    EXPECT_EQ(cap.count("[Self] Service terminated. Bye!"), 1u);
}

// ---- message services ----

struct Payload {
    // Number of Payload objects alive. The declared copy constructor means there is no implicit
    // move, so every transfer is a counted copy and a message that is lost or freed shows in the
    // balance.
    static std::atomic<int> live;
    int value = 0;
    explicit Payload(int v = 0)
        : value(v)
    {
        ++live;
    }
    Payload(const Payload& o)
        : value(o.value)
    {
        ++live;
    }
    ~Payload() { --live; }
};
std::atomic<int> Payload::live { 0 };

struct Request {
    int value;
    // Shared, because the copy of the request in the queue and the waiting client must reach the
    // same signal, whichever lets go of it first.
    std::shared_ptr<Signal<int>> reply;
};

class Worker : public MsgService<Worker> {
public:
    // The queue holds 100 messages; the test for a full queue relies on that number.
    Worker(const std::string& name = "W", int32_t waitTime = 100)
        : MsgService<Worker>(name, 100, waitTime)
    {
    }
    ~Worker() override
    {
        // Must happen here and not in a base destructor: by then the members and overrides that
        // the service thread uses would already be gone.
        stop();
        waitStop();
    }
    using MsgService<Worker>::run;
    using MsgService<Worker>::stop;
    using MsgService<Worker>::waitStop;
    using MsgService<Worker>::isRunning;
    using MsgService<Worker>::isStopped;
    using MsgService<Worker>::state;

    void onMessage(Payload p)
    {
        // Counts handlers in progress; a maximum of 1 shows that no two ever overlapped.
        int now = ++inHandler;
        if (now > maxInHandler)
            maxInHandler = now;
        if (std::this_thread::get_id() != serviceThread)
            wrongThread = true;
        // Negative values are commands to the handler and the others plain data. All of them are
        // recorded below except -6, whose exception leaves before that point.
        if (p.value == -1) // block until released
            gate.Wait(-1);
        if (p.value == -2) { // queue another one from inside a handler
            EXPECT_TRUE(sendMsg(Payload(-3)));
        }
        if (p.value == -4)
            setWaitTime(0);
        if (p.value == -5)
            stop();
        if (p.value == -6)
            throw std::runtime_error("handler failed");
        {
            // The test thread reads the list while the service thread is still adding to it.
            std::lock_guard<std::mutex> lock(mutex);
            handled.push_back(p.value);
        }
        --inHandler;
    }

    void onMessage(Request r) { r.reply->emit(r.value * 2); }

    std::vector<int> handledValues()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return handled;
    }

    std::atomic<int> idles { 0 };
    Semaphore gate { "", 0, 1 };
    std::atomic<bool> wrongThread { false };
    std::atomic<int> maxInHandler { 0 };

protected:
    // Set on the service thread before its first message, and read only in handlers on that
    // thread, so it needs no lock.
    void onStart() override { serviceThread = std::this_thread::get_id(); }
    void onIdle() override { ++idles; }

private:
    std::mutex mutex;
    std::vector<int> handled;
    std::atomic<int> inHandler { 0 };
    std::thread::id serviceThread;
};

int checkIdsInFreshProcess()
{
    // The first message made takes id 1 and the second takes 2, with a clone between them using up
    // none; that is why the next free id is 3. This holds only if nothing in the process has made
    // a message before.
    BaseMessage first("");
    std::unique_ptr<BaseMessage> copy(first.clone());
    Message<Payload, Worker> second("n", Payload(1), nullptr);
    std::unique_ptr<BaseMessage> copy2(second.clone());
    bool ok = first.id() == 1 && copy->id() == 1 && second.id() == 2 && copy2->id() == 2 && copy2->name() == "n"
        && BaseMessage::getUniqueId() == 3;
    return ok ? 0 : 1;
}

TEST(MessageIds, FirstIsOneAndClonesKeepIt)
{
    // A fresh process, so that no message was made before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "threadsafe" style starts the test program anew for the child, so its id counter is
    // untouched by other tests, and the exit code carries the result back.
    EXPECT_EXIT(std::exit(checkIdsInFreshProcess()), ::testing::ExitedWithCode(0), "");
}

TEST(MsgService, HandlersRunOnTheServiceThreadInQueueOrder)
{
    Worker w;
    w.run(false);
    std::vector<int> want;
    std::vector<std::thread> senders;
    ASSERT_TRUE(w.sendMsg(Payload(-1))); // holds the loop while the others queue up
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(w.sendMsg(Payload(i)));
        want.push_back(i);
    }
    ASSERT_TRUE(w.sendMsg(Payload(-2))); // sends -3 from inside its handler
    w.gate.Post(1);
    // The 60 numbered messages plus -1, -2 and -3. The last is queued from inside a handler, so
    // sendMsg must not need a lock that the loop holds while handling.
    ASSERT_TRUE(waitUntil([&] { return w.handledValues().size() == 63; }));
    want.insert(want.begin(), -1);
    want.push_back(-2);
    // Sent while -2 was being handled, so it joins at the back and comes after everything else.
    want.push_back(-3);
    EXPECT_EQ(w.handledValues(), want);
    EXPECT_FALSE(w.wrongThread.load());
    EXPECT_EQ(w.maxInHandler.load(), 1);
}

TEST(MsgService, ConcurrentSendersAndSynchronousRequests)
{
    Worker w;
    w.run(false);
    std::vector<std::thread> clients;
    std::atomic<int> good { 0 };
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                auto reply = std::make_shared<Signal<int>>();
                int result = 0;
                reply->connect([&](int v) { result = v; });
                // Values differ across all clients: client 3 with i = 7 sends 3007 and must get
                // 6014, so a reply that reached the wrong client would be noticed.
                if (!w.sendMsg(Request { t * 1000 + i, reply }))
                    continue;
                // The result is read only after the wait has succeeded, which relies on emit
                // running the connected function before it posts the semaphore.
                if (reply->semaphore().Wait(-1) && result == 2 * (t * 1000 + i))
                    ++good;
                w.sendMsg(Payload(t));
            }
        });
    }
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(good.load(), 400);
    // Each of the 4 clients also sends 100 plain payloads that nobody waits for, so these may
    // still be queued when the clients have ended.
    ASSERT_TRUE(waitUntil([&] { return w.handledValues().size() == 400; }));
    EXPECT_FALSE(w.wrongThread.load());
    EXPECT_EQ(w.maxInHandler.load(), 1);
}

TEST(MsgService, RefusesWhenNotRunningOrFull)
{
    LogCapture cap;
    Worker w("Q");
    // Removes the line from construction, so the empty log below shows that a refusal while not
    // running is silent.
    cap.clear();
    EXPECT_FALSE(w.sendMsg(Payload(1)));
    EXPECT_FALSE(w.storeMsg(Message<Payload, Worker>("", Payload(1), &w)));
    EXPECT_TRUE(cap.lines().empty());

    w.run(false);
    ASSERT_TRUE(w.sendMsg(Payload(-1)));
    ASSERT_TRUE(waitUntil([&] { return w.queued() == 0; })); // the loop holds -1 now
    cap.clear();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(w.sendMsg(Payload(i))) << i;
    // With -1 already out of the queue, 0 to 99 fill all 100 places and the next message is
    // refused, this time with one error line.
    EXPECT_FALSE(w.sendMsg(Payload(100)));
    EXPECT_EQ(w.queued(), 100u);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LogCapture::stripPrefix(lines[0].text), "[Q] Failed to store message in queue");
    EXPECT_EQ(lines[0].priority, LOG_ERR);

    w.gate.Post(1);
    // The blocked -1 and the 100 queued ones; a last value of 99 shows that the refused 100 never
    // got in.
    ASSERT_TRUE(waitUntil([&] { return w.handledValues().size() == 101; }));
    EXPECT_EQ(w.handledValues().back(), 99);

    w.stop();
    EXPECT_FALSE(w.sendMsg(Payload(1))); // stopping
    w.waitStop();
    EXPECT_FALSE(w.sendMsg(Payload(1)));
}

TEST(MsgService, WaitTimeIsReadEveryTurn)
{
    Worker w("T", 60000);
    w.run(false);
    // Far shorter than the 60 s wait, so the loop cannot have become idle yet.
    std::this_thread::sleep_for(Ms(100));
    EXPECT_EQ(w.idles.load(), 0);
    // A message wakes the loop at once, however long its wait, so the new wait time applies from
    // the next turn.
    ASSERT_TRUE(w.sendMsg(Payload(-4))); // sets the wait time to 0: polling
    ASSERT_TRUE(waitUntil([&] { return w.idles.load() > 200; }));
    w.setWaitTime(-1);
    EXPECT_EQ(w.waitTime(), -1);
    // With no limit the loop wakes only for messages; stop from a handler ends it.
    ASSERT_TRUE(w.sendMsg(Payload(-5)));
    ASSERT_TRUE(waitUntil([&] { return w.state() == 2; }));
    w.waitStop();
    EXPECT_TRUE(w.isStopped());
}

TEST(MsgService, DestructionDropsQueuedMessagesUnhandled)
{
    ASSERT_EQ(Payload::live.load(), 0);
    std::vector<int> handled;
    {
        Worker w;
        w.run(false);
        ASSERT_TRUE(w.sendMsg(Payload(-1)));
        // An empty queue means that the loop has taken -1 and is blocked in its handler, so the
        // next five are sure to stay queued.
        ASSERT_TRUE(waitUntil([&] { return w.queued() == 0; }));
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(w.sendMsg(Payload(i)));
        // Stop comes before the release; in the other order the loop could go on to handle some of
        // the five.
        w.stop();
        w.gate.Post(1);
        // The loop ends after the running handler: the five stay queued for the destructor.
        w.waitStop();
        // Copied out, because the worker is gone by the time it is compared.
        handled = w.handledValues();
        EXPECT_EQ(w.queued(), 5u);
    }
    EXPECT_EQ(handled, (std::vector<int> { -1 }));
    // Every queued copy must have been freed together with the worker.
    EXPECT_EQ(Payload::live.load(), 0);
}

// An exception that ends the loop of a service run on the caller's thread: the service no
// longer takes messages, and the ones queued behind the failing one are dropped at once, so
// their senders are not left waiting until the service is destroyed.
TEST(MsgService, ALoopEndedByAnExceptionTakesNothingMore)
{
    ASSERT_EQ(Payload::live.load(), 0);
    {
        Worker w;
        // run(true) blocks its caller, hence the extra thread. The exception is caught inside it,
        // because one that leaves a thread function ends the whole process.
        std::thread caller([&] { EXPECT_THROW(w.run(true), std::runtime_error); });
        ASSERT_TRUE(waitUntil([&] { return w.isRunning(); }));
        ASSERT_TRUE(w.sendMsg(Payload(-1)));
        ASSERT_TRUE(waitUntil([&] { return w.queued() == 0; }));
        ASSERT_TRUE(w.sendMsg(Payload(-6)));
        // Queued behind the failing message while the loop is still blocked by -1, so it is
        // certain to be waiting when the exception strikes.
        ASSERT_TRUE(w.sendMsg(Payload(7)));
        w.gate.Post(1);
        // After the join, run has returned and its cleanup is complete, so the checks below need
        // no polling.
        caller.join();
        EXPECT_FALSE(w.isRunning());
        EXPECT_TRUE(w.isStopped());
        EXPECT_FALSE(w.sendMsg(Payload(8)));
        EXPECT_EQ(w.queued(), 0u);
        EXPECT_EQ(Payload::live.load(), 0) << "the queued message is gone before the service";
        EXPECT_EQ(w.handledValues(), (std::vector<int> { -1 }));
    }
}

} // namespace
