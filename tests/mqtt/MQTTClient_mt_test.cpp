// MQTTClient under concurrency: owners that reconnect from the library's threads while the
// broker comes and goes, and requests racing with the replacement of the library client.

#include <gtest/gtest.h>

#include <fstream>
#include <mqtt/exception.h>

#include "MQTTClient.h"
#include "support/MQTTRecorder.h"
#include "support/Mosquitto.h"
#include "support/Sync.h"

using namespace std::chrono_literals;
using test::Mosquitto;
using test::MQTTRecorder;

// The Paho libraries are not instrumented. ThreadSanitizer cannot see their atomic
// reference counts (a token they release after our last copy of it looks like a race with
// that copy), and it reports a lock-order cycle between them: async_client::set_callback
// takes the C++ client's lock and then the C library's global lock, while the receiving
// thread holds the global lock when it removes a finished token under the client's lock. The
// first happens only on a new client before it has any token, so the cycle cannot close.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libpaho-mqttpp3.so\n"
           "race:libpaho-mqtt3as.so\n"
           "deadlock:libpaho-mqtt3as.so\n"
           "deadlock:libpaho-mqttpp3.so\n";
}

namespace {

int threadCount()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

} // namespace

// Both owners in the system pause 2000 ms on the library's thread after a loss or a failed
// attempt and call connect() again, which replaces the library client whose notification
// is still running.
TEST(MQTTClientMt, ReconnectingOwnerSurvivesBrokerRestarts)
{
    Mosquitto broker;
    MQTTRecorder r;
    {
        MQTTClient c(&r);
        r.reconnect(&c, 2000);
        c.setUrl(broker.address());
        c.connect();
        ASSERT_TRUE(r.waitFor("connected", 20s));
        // A round trip first, so that the library's threads are all there when counted.
        ASSERT_TRUE(c.subscribe("soak", 1));
        ASSERT_TRUE(c.publish("soak", "start", 1, false));
        ASSERT_TRUE(r.waitFor("received soak qos=1 retained=0 start", 20s));
        const int threadsAtStart = threadCount();

        const int rounds = 4;
        for (int i = 0; i < rounds; ++i) {
            SCOPED_TRACE(i);
            broker.kill();
            ASSERT_TRUE(r.waitFor("disconnected", 30s, static_cast<size_t>(i + 1)));
            // Down across one failed attempt in odd rounds, back at once in even ones.
            if (i % 2) {
                ASSERT_TRUE(r.waitForPrefix("connectFailed", 30s) != "");
            }
            broker.start();
            ASSERT_TRUE(r.waitFor("connected", 40s, static_cast<size_t>(i + 2)));
            ASSERT_TRUE(c.subscribe("soak", 1));
            ASSERT_TRUE(c.publish("soak", std::to_string(i), 1, false));
            ASSERT_TRUE(r.waitFor("received soak qos=1 retained=0 " + std::to_string(i), 20s));
        }
        // The attempt threads destroy the replaced library clients and end.
        EXPECT_TRUE(testsync::waitUntil([&] { return threadCount() <= threadsAtStart + 1; }))
            << threadCount() << " threads, " << threadsAtStart << " at the start";
        EXPECT_TRUE(testsync::waitUntil([&] { return c.persistenceSize() == 0; })) << c.persistenceSize();
        r.stopReconnecting();
    }
    EXPECT_EQ(r.inside(), 0);
}

// connect() from one thread while others send requests and look at the last token.
TEST(MQTTClientMt, RequestsRaceWithReplacedLibraryClients)
{
    Mosquitto broker;
    MQTTRecorder r;
    MQTTClient c(&r);
    c.setUrl(broker.address());
    std::atomic<bool> stop{false};
    auto worker = [&](int n) {
        int i = 0;
        while (!stop) {
            const int k = i++;
            c.publish("race/" + std::to_string(n), std::to_string(k), k % 3, false);
            c.subscribe("race/#", 1);
            (void)c.isConnected();
            try {
                (void)c.wait(0);
            } catch (const mqtt::exception&) {
            }
            std::this_thread::sleep_for(2ms);
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    for (int i = 0; i < 15; ++i) {
        c.connect();
        std::this_thread::sleep_for(60ms);
    }
    // Each attempt replaces the library client only once the replaced one has been quiet for a
    // moment, and the requests keep it busy: under a sanitizer on a busy machine the fifteen
    // can take a minute.
    const bool attemptsDone = testsync::waitUntil([&] { return c.pendingAttempts() == 0; }, 180s);
    stop = true;
    a.join();
    b.join();
    ASSERT_TRUE(attemptsDone) << c.pendingAttempts() << " attempts still pending";
    // The current library client is the last one. It connects; a subscription it completes
    // comes after its connected notification, which the library delivers first on the same
    // thread.
    ASSERT_TRUE(testsync::waitUntil([&] { return c.isConnected(); }, 60s));
    ASSERT_TRUE(c.subscribe("race/last", 1));
    ASSERT_TRUE(r.waitFor("subscribed race/last", 60s));
    // Every replaced library client is gone: nothing of theirs reaches the owner any more,
    // and the last one stays connected.
    r.clear();
    ASSERT_TRUE(c.subscribe("race/done", 2));
    ASSERT_TRUE(r.waitFor("subscribed race/done"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.count("disconnected"), 0u);
    EXPECT_EQ(r.count("connected"), 0u);
    EXPECT_TRUE(c.isConnected());
}
