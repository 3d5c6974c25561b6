// MQTTClient against a private mosquitto broker, a fake broker and nothing at all.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <syslog.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <mqtt/exception.h>

#include "MQTTClient.h"
#include "support/LogCapture.h"
#include "support/MQTTRecorder.h"
#include "support/Mosquitto.h"
#include "support/Sync.h"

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

// TCP_NODELAY of a socket: 0 or 1, -1 when it is no TCP socket.
int noDelay(int fd)
{
    int on = 0;
    socklen_t len = sizeof on;
    return fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 ? (on != 0) : -1;
}

ino_t inodeOf(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Inodes of every TCP socket of this process that has TCP_NODELAY on.
std::set<ino_t> noDelaySockets()
{
    std::set<ino_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && noDelay(fd) == 1)
            out.insert(st.st_ino);
    }
    return out;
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

TEST(MQTTClient, BurstsGoOutWholeAndWhatCannotGoOutIsLogged)
{
    // The broker settings the README names: mosquitto's defaults drop QoS 1 messages of a
    // burst beyond a queue of 1000.
    Mosquitto::Options o;
    o.extraConfig = "max_inflight_messages 1000\nmax_queued_messages 10000";
    Mosquitto broker(o);
    MQTTRecorder r;
    MQTTClient c(&r);
    ASSERT_TRUE(connectTo(c, r, broker.address()));
    ASSERT_TRUE(c.subscribe("burst/#", 1));
    ASSERT_TRUE(r.waitFor("subscribed burst/#"));

    // Far more than the library's default of 100 waiting messages, from one tight loop.
    LogCapture log;
    constexpr int burst = 5000;
    int taken = 0;
    for (int i = 0; i < burst; ++i)
        taken += c.publish("burst/" + std::to_string(i), "x", 1, false) ? 1 : 0;
    EXPECT_EQ(taken, burst);
    EXPECT_TRUE(testsync::waitUntil([&] { return r.received().size() >= burst; }, 60s));
    EXPECT_EQ(r.received().size(), static_cast<size_t>(burst));

    // Topics no broker takes are refused before they cost the connection; the refusal is
    // logged at error level, with the switch off, naming the topic but never the payload.
    const std::string longest = "burst/" + std::string(65535 - 6, 'l');
    struct Case {
        std::string topic;
        std::string reason;
    } refused[] = {
        {"", "empty topic"},
        {longest + "l", "topic longer than 65535 bytes"},
        {"burst/+", "wildcard in topic"},
        {"burst/#", "wildcard in topic"},
        {std::string("burst/a\0b", 9), "NUL in topic"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.reason);
        log.clear();
        EXPECT_FALSE(c.publish(k.topic, "secret-payload", 1, false));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].priority, LOG_ERR);
        // A NUL ends the topic in the line.
        EXPECT_EQ(log.messages()[0], "[MQTTClient] Message to '" + std::string(MQTTClient::shortTopic(k.topic).c_str()) +
                                         "' not published: " + k.reason);
        EXPECT_EQ(log.messages()[0].find("secret-payload"), std::string::npos);
    }
    // A topic is cut for the log on a character boundary and marked with its length.
    EXPECT_EQ(MQTTClient::shortTopic(longest + "l"), longest.substr(0, 256) + "...(cut, 65536 bytes)");
    EXPECT_EQ(MQTTClient::shortTopic(std::string(255, 'a') + "\xC3\xA9"), std::string(255, 'a') + "...(cut, 257 bytes)");
    EXPECT_EQ(MQTTClient::shortTopic("a/b"), "a/b");

    // The longest allowed topic goes through, and the connection stayed up all along.
    r.clear();
    EXPECT_TRUE(c.publish(longest, "y", 1, false));
    EXPECT_TRUE(r.waitForTopic(longest));
    EXPECT_EQ(r.count("disconnected"), 0u);
    EXPECT_TRUE(c.isConnected());
}

TEST(MQTTClient, EachClientSetsNoDelayOnItsOwnConnectionAtEveryConnect)
{
    Mosquitto broker;   // Nagle on, as mosquitto comes
    // A connection of this process to the same broker, made before the clients connect: it
    // is not theirs and keeps its options.
    const int decoy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(broker.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(decoy, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    // Two clients of one process connecting at the same time, one by the bare address, one by
    // URL: each finds its own connection.
    LogCapture log;
    MQTTRecorder ra, rb;
    MQTTClient a(&ra), b(&rb);
    a.setClientId("nd-a");
    b.setClientId("nd-b");
    a.setUrl(broker.address());
    b.setUrl(broker.url());
    ra.reconnect(&a, 100);
    rb.reconnect(&b, 100);
    a.connect();
    b.connect();
    auto check = [&](size_t connects, std::set<ino_t>& seen) {
        ASSERT_TRUE(ra.waitFor("connected", 20s, connects));
        ASSERT_TRUE(rb.waitFor("connected", 20s, connects));
        const ino_t ia = inodeOf(a.connectionSocket());
        const ino_t ib = inodeOf(b.connectionSocket());
        ASSERT_NE(ia, 0u);
        ASSERT_NE(ib, 0u);
        EXPECT_NE(ia, ib);
        // Nagle is off on the two live connections and on no other socket of the process.
        EXPECT_EQ(noDelaySockets(), (std::set<ino_t>{ia, ib}));
        EXPECT_EQ(noDelay(decoy), 0);
        // A reconnect is a new connection; the old descriptors are gone.
        EXPECT_EQ(seen.count(ia) + seen.count(ib), 0u);
        seen.insert({ia, ib});
    };
    std::set<ino_t> seen;
    check(1, seen);

    // The broker goes and comes back: both reconnect, and the options follow.
    broker.kill();
    EXPECT_TRUE(ra.waitFor("disconnected", 30s));
    EXPECT_TRUE(rb.waitFor("disconnected", 30s));
    EXPECT_EQ(a.connectionSocket(), -1);
    broker.start();
    check(2, seen);

    // And the exchanges still work on the connection with its options.
    ASSERT_TRUE(b.subscribe("nd/#", 2));
    ASSERT_TRUE(rb.waitFor("subscribed nd/#"));
    ASSERT_TRUE(a.publish("nd/x", "1", 2, false));
    EXPECT_TRUE(rb.waitFor("received nd/x qos=2 retained=0 1"));
    ra.stopReconnecting();
    rb.stopReconnecting();
    close(decoy);
    for (const auto& m : log.messages())
        EXPECT_EQ(m.find("was not found among the process's sockets"), std::string::npos) << m;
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
                                  "[MQTTClient] Data      = '<hidden>'",
                                  "[MQTTClient] Client not connected.",
                                  // Whatever the switch: a message that did not go out.
                                  "[MQTTClient] Message to 'a/b' not published: Client not connected.",
                              }));
    EXPECT_EQ(log.lines().back().priority, LOG_ERR);
    EXPECT_EQ(log.lines().front().priority, LOG_DEBUG);

    // With payloads switched on: compact JSON, secret-named members masked.
    log.clear();
    c.setLogPayload(true);
    EXPECT_FALSE(c.publish("a/b", R"({"pwd": "pw", "n": [1, {"SecretKey": "00AA"}]})", 1, true));
    EXPECT_TRUE(log.contains(R"([MQTTClient] Data      = '{"n":[1,{"SecretKey":"********"}],"pwd":"********"}')"));
    c.setLogPayload(false);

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
    // The library's own text of the failure it saw, not a refusal code of the broker.
    EXPECT_EQ(r.waitForPrefix("connectFailed", 30s), "connectFailed TCP connect timeout");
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
    // Only the publish that could not go out leaves its line.
    for (const auto& m : log.messages()) {
        if (m != "[MQTTClient] Message to 'a' not published: Client not connected.") {
            EXPECT_EQ(m.find("[MQTTClient] "), std::string::npos) << m;
        }
    }
    EXPECT_EQ(log.count("[MQTTClient] Message to 'a' not published: Client not connected."), 1u);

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
        if (k.connects) {
            EXPECT_EQ(first, "connected");
            // Over TLS too, the client's own connection has Nagle off.
            EXPECT_EQ(noDelay(c.connectionSocket()), 1);
        } else {
            EXPECT_EQ(first.rfind("connectFailed ", 0), 0u) << first;
        }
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
