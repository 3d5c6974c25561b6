// MQTTClient against a private mosquitto broker, a fake broker and nothing at all.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <syslog.h>

#include <cstdlib>
#include <mqtt/exception.h>

#include "MQTTClient.h"
#include "support/LogCapture.h"
#include "support/MQTTRecorder.h"
#include "support/Mosquitto.h"

using namespace std::chrono_literals;
using test::FakeBroker;
using test::Mosquitto;
using test::MQTTRecorder;

namespace {

bool connectTo(MQTTClient& c, MQTTRecorder& r, const std::string& url)
{
    c.setUrl(url);
    EXPECT_TRUE(c.connect());
    return r.waitFor("connected");
}

} // namespace

TEST(MQTTClient, PublishesSubscribesAndReceivesThroughMosquitto)
{
    Mosquitto broker;
    MQTTRecorder r;
    MQTTClient c(&r);
    // The default URL form has no scheme.
    ASSERT_TRUE(connectTo(c, r, broker.address()));
    EXPECT_TRUE(c.isConnected());

    // A retained message published before the subscription arrives flagged as retained.
    ASSERT_TRUE(broker.publish("t/kept", "old", 1, true));

    ASSERT_TRUE(c.subscribe("t/#", 2));
    ASSERT_TRUE(r.waitFor("subscribed t/#"));
    ASSERT_TRUE(r.waitFor("received t/kept qos=1 retained=1 old"));

    auto watcher = broker.subscribe("t/#");
    const std::string binary("a\0b\0", 4);
    struct Case {
        int qos;
        bool retained;
        std::string topic;
        std::string payload;
    } cases[] = {
        {0, false, "t/q0", "zero"},
        {1, false, "t/q1", binary},
        {2, false, "t/q2", "two"},
        {1, true, "t/kept", "new"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.topic);
        r.clear();
        ASSERT_TRUE(c.publish(k.topic, k.payload, k.qos, k.retained));
        const std::string sent = r.waitForPrefix("sent ");
        ASSERT_FALSE(sent.empty());
        const std::string id = sent.substr(5);
        if (k.qos > 0) {
            EXPECT_NE(id, "0");
            EXPECT_TRUE(r.waitFor("delivered " + id));
        }
        // Our own subscription sees it; a message with a subscriber is never "retained" on
        // live delivery.
        ASSERT_TRUE(r.waitForTopic(k.topic));
        auto got = r.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, k.payload);
        EXPECT_EQ(got[0].qos, k.qos);
        EXPECT_FALSE(got[0].retained);
        EXPECT_EQ(r.countPrefix("delivered "), k.qos > 0 ? 1u : 0u);
    }
    EXPECT_TRUE(watcher->waitFor("t/q2 two", 30000));

    r.clear();
    ASSERT_TRUE(c.unsubscribe("t/#"));
    EXPECT_TRUE(r.waitFor("unsubscribed t/#"));
    ASSERT_TRUE(c.wait(-1));
}

TEST(MQTTClient, RequestsBeforeTheFirstConnectFailWithoutListenerCall)
{
    MQTTRecorder r;
    MQTTClient c(&r);
    c.setLogEnabled(true);
    LogCapture log;

    EXPECT_FALSE(c.wait(0));
    EXPECT_FALSE(c.isConnected());
    EXPECT_FALSE(c.publish("a/b", "x", 1, true));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[MQTTClient] Publishing message.",
                                  "[MQTTClient] Topic     = a/b",
                                  "[MQTTClient] QoS       = 1",
                                  "[MQTTClient] Retained  = yes",
                                  "[MQTTClient] Data      = 'x'",
                                  "[MQTTClient] Client not connected.",
                              }));
    EXPECT_EQ(log.lines().back().priority, LOG_ERR);
    EXPECT_EQ(log.lines().front().priority, LOG_DEBUG);

    log.clear();
    EXPECT_FALSE(c.subscribe("a/#", 1));
    EXPECT_FALSE(c.unsubscribe("a/#"));
    EXPECT_FALSE(c.disconnect(0));
    EXPECT_EQ(log.count("[MQTTClient] Client not connected."), 3u);
    EXPECT_TRUE(log.contains("[MQTTClient] Subscribing to 'a/#' (qos=1)"));
    EXPECT_TRUE(log.contains("[MQTTClient] Unsubscribing from 'a/#'"));
    EXPECT_TRUE(log.contains("[MQTTClient] Disconnecting from ''"));
    EXPECT_FALSE(c.wait(0));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(r.events().empty());
}

TEST(MQTTClient, DefaultsAndSettingsReadBack)
{
    MQTTClient c(nullptr);
    EXPECT_EQ(c.clientId(), "vorn_mqtt_client");
    EXPECT_EQ(c.url(), "");
    EXPECT_EQ(c.username(), "");
    EXPECT_EQ(c.password(), "");
    c.setUsername("u");
    c.setPassword("p");
    c.setUrl("tcp://x:1");
    c.setClientId("id");
    EXPECT_EQ(c.username(), "u");
    EXPECT_EQ(c.password(), "p");
    EXPECT_EQ(c.url(), "tcp://x:1");
    EXPECT_EQ(c.clientId(), "id");
}

// Refusals by a real broker and by a fake one that answers with the code it is given.
TEST(MQTTClient, ConnectFailureReasons)
{
    Mosquitto::Options o;
    o.mode = Mosquitto::Mode::Password;
    o.users = {{"alice", "secret"}};
    Mosquitto broker(o);
    {
        MQTTRecorder r;
        MQTTClient c(&r);
        c.setUsername("alice");
        c.setPassword("wrong");
        c.setUrl(broker.address());
        c.connect();
        // mosquitto answers a bad password with CONNACK 5 on MQTT 3.1.1.
        EXPECT_EQ(r.waitForPrefix("connectFailed"), "connectFailed Not authorized");
        c.setPassword("secret");
        ASSERT_TRUE(connectTo(c, r, broker.address()));
    }
    struct Case {
        int code;
        const char* reason;
    } cases[] = {
        {1, "Unacceptable protocol version"},
        {2, "Identifier rejected"},
        {3, "Service unavailable"},
        {4, "Bad user name or password"},
        {7, "Unknown reason"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        FakeBroker fake(FakeBroker::Mode::Connack, k.code);
        MQTTRecorder r;
        MQTTClient c(&r);
        c.setUrl(fake.address());
        c.connect();
        EXPECT_EQ(r.waitForPrefix("connectFailed"), std::string("connectFailed ") + k.reason);
        // The failed token raises the library's exception.
        EXPECT_THROW(c.wait(-1), mqtt::exception);
        EXPECT_EQ(r.count("connected"), 0u);
    }
}

TEST(MQTTClient, SilentBrokerTimesOutAfterTheConnectTimeout)
{
    FakeBroker fake(FakeBroker::Mode::Silent);
    MQTTRecorder r;
    MQTTClient c(&r);
    c.setUrl(fake.address());
    auto start = std::chrono::steady_clock::now();
    c.connect();
    EXPECT_EQ(r.waitForPrefix("connectFailed", 30s), "connectFailed Connection timeout");
    auto took = std::chrono::steady_clock::now() - start;
    // The library tries MQTT 3.1.1 and then 3.1, each with its own 5 s time-out.
    EXPECT_GE(took, 4500ms);
    EXPECT_GE(fake.connects(), 1u);
}

TEST(MQTTClient, DisconnectAndBrokerLossReportDisconnected)
{
    Mosquitto broker;
    MQTTRecorder r;
    MQTTClient c(&r);
    ASSERT_TRUE(connectTo(c, r, broker.url()));
    ASSERT_TRUE(c.disconnect(0));
    EXPECT_TRUE(r.waitFor("disconnected"));
    EXPECT_FALSE(c.isConnected());
    // Afterwards requests go to the library, which refuses them while disconnected.
    LogCapture log;
    c.setLogEnabled(true);
    EXPECT_FALSE(c.publish("a", "b", 0, false));
    EXPECT_FALSE(log.contains("[MQTTClient] Client not connected."));
    c.setLogEnabled(false);

    r.clear();
    ASSERT_TRUE(connectTo(c, r, broker.url()));
    broker.kill();
    EXPECT_TRUE(r.waitFor("disconnected", 30s));
    EXPECT_FALSE(c.isConnected());
}

TEST(MQTTClient, ReconnectUsesTheNewUrlAndClientId)
{
    Mosquitto first, second;
    MQTTRecorder r;
    MQTTClient c(&r);
    c.setClientId("first-id");
    ASSERT_TRUE(connectTo(c, r, first.address()));
    r.clear();
    c.setClientId("second-id");
    ASSERT_TRUE(connectTo(c, r, second.address()));
    auto seen = [](Mosquitto& b, const std::string& id) {
        return b.logText().find(" as " + id + " ") != std::string::npos;
    };
    EXPECT_TRUE(seen(first, "first-id"));
    EXPECT_TRUE(seen(second, "second-id"));
    EXPECT_FALSE(seen(second, "first-id"));
    // The abandoned connection's end is not reported as a loss.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.count("disconnected"), 0u);
    ASSERT_TRUE(c.subscribe("x", 0));
    EXPECT_TRUE(r.waitFor("subscribed x"));
}

TEST(MQTTClient, RefusedUriIsReportedAsConnectFailureAndRetryGoesOn)
{
    Mosquitto broker;
    MQTTRecorder r;
    MQTTClient c(&r);
    c.setLogEnabled(true);
    LogCapture log;
    c.setUrl("bogus://127.0.0.1:1");
    EXPECT_TRUE(c.connect());
    EXPECT_EQ(r.waitForPrefix("connectFailed"), "connectFailed Unknown reason");
    bool found = false;
    for (const auto& m : log.messages())
        found |= m.rfind("[MQTTClient] [ERROR] MQTT error [", 0) == 0;
    EXPECT_TRUE(found);
    // The owner's retry finds a usable URL.
    ASSERT_TRUE(connectTo(c, r, broker.address()));
}

TEST(MQTTClient, LogSwitchOffWritesNoClientLines)
{
    Mosquitto broker;
    LogCapture log;
    {
        MQTTRecorder r;
        MQTTClient c(&r);
        EXPECT_FALSE(c.publish("a", "b", 0, false));
        ASSERT_TRUE(connectTo(c, r, broker.address()));
        c.subscribe("a", 1);
        c.publish("a", "b", 1, false);
        ASSERT_TRUE(r.waitForPrefix("received a ") != "");
        c.disconnect(0);
        ASSERT_TRUE(r.waitFor("disconnected"));
        c.setUrl("bogus://x");
        c.connect();
        ASSERT_TRUE(r.waitForPrefix("connectFailed") != "");
    }
    for (const auto& m : log.messages())
        EXPECT_EQ(m.find("[MQTTClient] "), std::string::npos) << m;

    // And with it on, the notifications are logged.
    log.clear();
    MQTTRecorder r;
    MQTTClient c(&r);
    c.setLogEnabled(true);
    ASSERT_TRUE(connectTo(c, r, broker.address()));
    EXPECT_EQ(log.count("[MQTTClient] Connecting to '" + broker.address() + "'"), 1u);
    bool connectedLine = false;
    for (const auto& m : log.messages())
        connectedLine |= m.rfind("[MQTTClient] Connected (cause=", 0) == 0;
    EXPECT_TRUE(connectedLine);
}

TEST(MQTTClient, WaitOnTheLastToken)
{
    Mosquitto broker;
    MQTTRecorder r;
    MQTTClient c(&r);
    EXPECT_FALSE(c.wait(0));
    ASSERT_TRUE(connectTo(c, r, broker.address()));
    ASSERT_TRUE(c.subscribe("w", 1));
    ASSERT_TRUE(r.waitFor("subscribed w"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.wait(-1));
    EXPECT_TRUE(c.wait(0));
    EXPECT_TRUE(c.wait(100));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(MQTTClient, TlsChecksTheCertificateAndTheHostName)
{
    struct Case {
        bool otherName;
        bool checkServer;
        bool connects;
    } cases[] = {
        {false, true, true},
        {true, true, false},   // trusted CA, but made out for another host
        {true, false, true},   // checking switched off
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.otherName) + std::to_string(k.checkServer));
        Mosquitto::Options o;
        o.mode = Mosquitto::Mode::Tls;
        o.otherNameCert = k.otherName;
        Mosquitto broker(o);
        MQTTRecorder r;
        MQTTClient c(&r);
        c.setTrustStore(broker.caFile());
        c.setEnableServerCertAuth(k.checkServer);
        c.setUrl(broker.url());
        c.connect();
        const std::string first = r.waitForPrefix("conn", 20s);
        if (k.connects)
            EXPECT_EQ(first, "connected");
        else
            EXPECT_EQ(first.rfind("connectFailed ", 0), 0u) << first;
    }
}

// The will: a client process holding a connection is killed; mosquitto publishes its will.
TEST(MQTTClientWill, PublishedWhenTheClientProcessIsKilled)
{
    if (const char* port = std::getenv("VORN_WILL_CHILD_ADDRESS")) {
        // Child side: connect with a will and wait to be killed.
        MQTTRecorder r;
        MQTTClient c(&r);
        c.setWill("will/topic", "gone", 1, false);
        c.setUrl(port);
        c.connect();
        if (!r.waitFor("connected", 20s))
            std::_Exit(3);
        std::printf("CHILD CONNECTED\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(120s);
        std::_Exit(4);
    }
    Mosquitto broker;
    auto sub = broker.subscribe("will/#");
    test::Process::Options o;
    o.captureStdout = true;
    o.env["VORN_WILL_CHILD_ADDRESS"] = broker.address();
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    test::Process child({self, "--gtest_filter=MQTTClientWill.*"}, o);
    ASSERT_TRUE(child.waitFor("CHILD CONNECTED", 30000));
    EXPECT_FALSE(sub->waitFor("will/topic gone", 300));
    child.kill(SIGKILL);
    EXPECT_TRUE(sub->waitFor("will/topic gone", 30000));
}
