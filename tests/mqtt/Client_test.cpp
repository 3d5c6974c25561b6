// MQTT::Client against a private mosquitto broker, with mosquitto_sub/mosquitto_pub and a
// second client as outside peers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "Client.h"
#include "support/LogCapture.h"
#include "support/Mosquitto.h"
#include "support/Sync.h"

using namespace std::chrono_literals;
using MQTT::Client;
using nlohmann::json;
using test::Mosquitto;
using testsync::msSince;
using testsync::waitUntil;

namespace {

struct Options {
    bool logSubscriptions = false;
    bool logReceived = false;
    bool logPublished = false;
    bool logPayload = false;
    bool logfmt = false;
    // Two clients of one process would share the default id (the process id) and throw
    // each other off the broker.
    std::string clientId;
};

void configure(Client& c, const std::string& url, const Options& o = {})
{
    MQTT::Config cfg = c.getConfig();
    cfg.setUrl(url);
    cfg.setLogSubscriptions(o.logSubscriptions);
    cfg.setLogReceived(o.logReceived);
    cfg.setLogPublished(o.logPublished);
    cfg.setLogPayload(o.logPayload);
    cfg.setLogfmt(o.logfmt);
    cfg.setClientId(o.clientId);
    c.setConfig(cfg);
}

// Counts the `ready` emissions of a client.
struct ReadyCounter {
    explicit ReadyCounter(Client& c) { c.ready.connect([this] { ++count; }); }
    bool waitFor(int n, testsync::Ms timeout = 30s) const
    {
        return waitUntil([&] { return count.load() >= n; }, timeout);
    }
    std::atomic<int> count{0};
};

// Starts the client against the broker and waits for the end of its subscriptions thread.
void startAndWait(Client& c, ReadyCounter& r, Mosquitto& broker, Options o = {})
{
    if (o.clientId.empty())
        o.clientId = c.getLogName() + "-" + std::to_string(getpid());
    configure(c, broker.address(), o);
    const int before = r.count.load();
    c.start();
    ASSERT_TRUE(r.waitFor(before + 1)) << "no ready";
}

size_t connectsSeen(const Mosquitto& broker)
{
    const std::string text = broker.logText();
    size_t n = 0;
    for (size_t at = text.find("New client connected"); at != std::string::npos;
         at = text.find("New client connected", at + 1))
        ++n;
    return n;
}

// The messages that follow the '-d' debug line of mosquitto_sub for each received PUBLISH.
struct Seen {
    std::string line;    // "<topic> <payload>"
    std::string header;  // "Client ... received PUBLISH (d0, q1, r0, m1, '<topic>', ... (n bytes))"
};

std::vector<Seen> published(const test::Process& sub)
{
    std::vector<Seen> out;
    const auto lines = sub.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("received PUBLISH") == std::string::npos)
            continue;
        // Acknowledgement lines may come between the header and the message.
        size_t j = i + 1;
        while (j < lines.size() && lines[j].rfind("Client ", 0) == 0)
            ++j;
        if (j < lines.size())
            out.push_back({lines[j], lines[i]});
    }
    return out;
}

bool waitPublished(const test::Process& sub, size_t n, testsync::Ms timeout = 30s)
{
    return waitUntil([&] { return published(sub).size() >= n; }, timeout);
}

std::string qosOf(const Seen& s)
{
    const size_t at = s.header.find(", q");
    return at == std::string::npos ? "" : s.header.substr(at + 3, 1);
}

bool retainedFlag(const Seen& s)
{
    return s.header.find(", r1,") != std::string::npos;
}

} // namespace

// ---- helpers without a broker ----

TEST(MQTTClientTopics, MatchAndRemoveTopicPart)
{
    struct Match {
        const char* topic;
        const char* filter;
        bool match;
    } matches[] = {
        {"a/b/c", "a/+/c", true}, {"a/b/c", "a/#", true}, {"a", "a/#", true},  {"x", "#", true},
        {"a/b", "a/+/#", true},   {"a/b", "a/b", true},   {"a/b", "a/+/c", false}, {"ab", "a/#", false},
        {"a/b/c", "a/+", false},  {"a/b", "a/c", false},  {"a//b", "a/+/b", true}, {"", "+", true},
        {"a/b", "+/+/+", false},  {"a/b/c", "#/c", false},
    };
    for (const auto& m : matches)
        EXPECT_EQ(Client::topicMatch(m.topic, m.filter), m.match) << m.topic << " " << m.filter;

    struct Remove {
        const char* topic;
        const char* part;
        const char* result;
    } removes[] = {
        {"a/b/card/read", "a/b", "card/read"}, {"a/b//c", "a/b", "c"},   {"c", "", "c"},
        {"x/a/b/y", "a/b", "x/y"},             {"", "a", ""},            {"q/r", "zz", "q/r"},
        {"a/b", "a/b", ""},                    {"//x//y", "x", "y"},
    };
    for (const auto& r : removes)
        EXPECT_EQ(Client::removeTopicPart(r.topic, r.part), r.result) << r.topic << " " << r.part;
}

TEST(MQTTClientTopics, RpcTopicGrammarAndEnvelopes)
{
    Client c("a/b", "T");
    struct Case {
        const char* topic;
        const char* issuer;
        const char* name;
        const char* id;
    } requests[] = {
        {"a/b/x/y/request/12345", "", "x/y", "12345"},
        {"a/b/x/y/request/s1/12345", "s1", "x/y", "12345"},
        {"a/b/x/request/s1/", "s1", "x", ""},
        {"a/b/x/request/s1/2/3", "s1", "x", "2/3"},
        {"a/b/x/y/request/", "", "", ""},
        {"a/b/x/y/request//12345", "", "", ""},
        {"a/bc/x/request/1", "", "", ""},        // the base is whole levels
        {"z/a/b/x/request/1", "", "", ""},
        {"a/b/x/y/response/1", "", "", ""},
        {"a/b/request/1", "", "", ""},
    };
    for (const auto& k : requests) {
        auto d = c.parseRpcTopicRequest(k.topic);
        EXPECT_EQ(d.issuer, k.issuer) << k.topic;
        EXPECT_EQ(d.name, k.name) << k.topic;
        EXPECT_EQ(d.id, k.id) << k.topic;
    }
    Client empty("", "T");
    auto d = empty.parseRpcTopicRequest("x/y/request/12345");
    EXPECT_EQ(d.name, "x/y");
    EXPECT_EQ(d.id, "12345");

    auto r = c.parseRpcTopicResponse("a/b/x/y/response/12345");
    EXPECT_EQ(r.name, "a/b/x/y");
    EXPECT_EQ(r.id, "12345");
    EXPECT_TRUE(r.issuer.empty());
    // The issuer form is not split: its id holds a '/' and never equals a pending id.
    EXPECT_EQ(c.parseRpcTopicResponse("t/response/s1/12345").id, "s1/12345");
    EXPECT_TRUE(c.parseRpcTopicResponse("t/request/1").id.empty());

    EXPECT_EQ(Client::makeRpcCompleted(nullptr), R"({"completed":true})");
    EXPECT_EQ(Client::makeRpcCompleted(5), R"({"completed":true,"data":5})");
    EXPECT_EQ(Client::makeRpcCompleted(json::object()), R"({"completed":true})");
    EXPECT_EQ(Client::makeRpcCompleted(json::array()), R"({"completed":true})");
    EXPECT_EQ(Client::makeRpcCompleted(""), R"({"completed":true,"data":""})");
    EXPECT_EQ(Client::makeRpcCompleted(false), R"({"completed":true,"data":false})");
    EXPECT_EQ(Client::makeRpcCompleted("é"), "{\"completed\":true,\"data\":\"é\"}");
    EXPECT_EQ(Client::makeRpcFailed(json{{"description", "x"}}, nullptr),
              R"({"completed":false,"error":{"description":"x"}})");
    EXPECT_EQ(Client::makeRpcFailed(json{{"c", 1}}, 7), R"({"completed":false,"data":7,"error":{"c":1}})");

    LogCapture cap;
    auto m = c.makeErrorMessage("Unknown topic", "a/b/q");
    EXPECT_EQ(m.topic, "error");
    EXPECT_EQ(m.payload, R"({"command":"a/b/q","error":"Unknown topic"})");
    EXPECT_EQ(m.retained, MQTT::NoRetain);
    EXPECT_EQ(m.qos, MQTT::AtMostOnce);
    EXPECT_TRUE(cap.contains("[T::Client] Handling of topic 'a/b/q' failed: \"Unknown topic\""));
    // Bytes that are not UTF-8 (an exception text, say) still give an answer.
    auto bad = c.makeErrorMessage(std::string("x\xff"), "t");
    EXPECT_EQ(bad.payload, "{\"command\":\"t\",\"error\":\"x\xEF\xBF\xBD\"}");
}

TEST(MQTTClientTopics, RegistriesKeepTheFirstHandlerAndReportMisses)
{
    Client c("a/b", "T");
    EXPECT_TRUE(c.subscribeCommand("t", [](const MQTT::Message&) {}, true));
    EXPECT_TRUE(c.subscribeCommand("t", [](const MQTT::Message&) { FAIL(); }, true));
    EXPECT_TRUE(c.handleReceivedCommandInternal({"a/b/t", "", MQTT::NoRetain, MQTT::AtMostOnce}));
    EXPECT_TRUE(c.unsubscribeCommand("t", true));
    EXPECT_FALSE(c.unsubscribeCommand("t", true));
    EXPECT_FALSE(c.handleReceivedCommandInternal({"a/b/t", "", MQTT::NoRetain, MQTT::AtMostOnce}));
    // The base is matched on whole levels at the front, as for RPC requests.
    std::string seen;
    c.subscribeCommand("c/x", [&](const MQTT::Message& m) { seen = m.topic; }, true);
    for (const char* other : {"a/bc/x", "z/a/b/c/x", "a/b/a/bc/x"})
        EXPECT_FALSE(c.handleReceivedCommandInternal({other, "", MQTT::NoRetain, MQTT::AtMostOnce})) << other;
    EXPECT_TRUE(c.handleReceivedCommandInternal({"a/b//c/x", "", MQTT::NoRetain, MQTT::AtMostOnce}));
    EXPECT_EQ(seen, "c/x");
    EXPECT_FALSE(c.unsubscribeRpc("nope"));
    EXPECT_TRUE(c.subscribeRpc("r", [](const std::string&, const std::string&, const std::string&) {
        return std::string();
    }));
    EXPECT_TRUE(c.unsubscribeRpc("r"));
    EXPECT_TRUE(c.unsubscribeExpectedRpc("nope"));
    EXPECT_TRUE(c.unsubscribeExpectedResponse("nope"));
    // Not connected: the message cannot go anywhere, and the caller is told so.
    EXPECT_FALSE(c.publish({"x", "y", MQTT::NoRetain, MQTT::AtMostOnce}, true));
}

// ---- lifecycle ----

TEST(MQTTClient, StartStopAndSetConfigLifecycle)
{
    Mosquitto broker;
    LogCapture cap;
    // A '%' in the log name stays text.
    Client c("a/b", "M%s%n");
    ReadyCounter ready(c);
    configure(c, broker.address());
    c.start();
    ASSERT_TRUE(ready.waitFor(1));
    const std::string p = "[M%s%n::Client] ";
    EXPECT_TRUE(cap.contains(p + "Starting..."));
    EXPECT_TRUE(cap.contains(p + "Connecting to broker:" + broker.address() + " with clientId: " +
                             std::to_string(getpid()) + ")."));
    EXPECT_TRUE(cap.contains(p + "Started!"));
    EXPECT_TRUE(cap.contains(p + "Connected to broker: '" + broker.address() + "'"));
    EXPECT_TRUE(c.waitConnected(30000));
    EXPECT_FALSE(c.waitConnected(0));
    EXPECT_TRUE(c.isRunning());
    EXPECT_TRUE(c.isConnected());

    // A second start does nothing at all.
    cap.clear();
    c.start();
    EXPECT_TRUE(cap.messages().empty());

    // Equal settings under another log name: no reconnect.
    MQTT::Config same("a/b", "Other");
    same.setUrl(broker.address());
    const size_t connects = connectsSeen(broker);
    EXPECT_TRUE(c.setConfig(same));
    EXPECT_FALSE(cap.contains(p + "Stopping..."));

    // Other settings reconnect a running client; every restart reports its disconnect once,
    // before the new connection is up.
    std::atomic<int> lost{0};
    c.disconnected.connect([&] { ++lost; });
    MQTT::Config other = same;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        cap.clear();
        other.setKeepAlive(30 + i);
        EXPECT_TRUE(c.setConfig(other));
        EXPECT_TRUE(cap.contains(p + "Stopping..."));
        ASSERT_TRUE(ready.waitFor(1 + i));
        EXPECT_EQ(cap.count(p + "Disconnected from broker."), 1u);
        EXPECT_EQ(lost.load(), i);
        EXPECT_TRUE(waitUntil([&] { return connectsSeen(broker) == connects + i; }));
    }

    // stop: 200 ms pause, then the flag goes before the disconnect; nothing reconnects.
    cap.clear();
    const auto t0 = testsync::SteadyClock::now();
    c.stop();
    EXPECT_GE(msSince(t0), 199.0);
    EXPECT_FALSE(c.isRunning());
    EXPECT_TRUE(cap.contains(p + "Stopping..."));
    EXPECT_TRUE(cap.contains(p + "Stopped!"));
    EXPECT_TRUE(cap.waitFor(p + "Disconnected from broker."));
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(connectsSeen(broker), connects + 3);
    cap.clear();
    c.stop();
    c.restart();
    EXPECT_TRUE(cap.messages().empty());

    // A running client at its end: the disconnect the broker sees as clean is reported as a
    // disconnect, not as an error.
    cap.clear();
    {
        Client last("a/b", "L");
        ReadyCounter lastReady(last);
        startAndWait(last, lastReady, broker);
    }
    EXPECT_EQ(cap.count("[L::Client] Disconnected from broker."), 1u);
    EXPECT_EQ(cap.count("[MQTTClient] Disconnect failed."), 0u);
}

TEST(MQTTClient, LogfmtFormAndEscapedMaskedPayloads)
{
    Mosquitto broker;
    LogCapture cap;
    Client c("a/b", "T");
    ReadyCounter ready(c);
    std::atomic<int> got{0};
    c.subscribeCommand("in", [&](const MQTT::Message&) { ++got; }, true);
    Options o;
    o.logfmt = o.logReceived = o.logPublished = o.logPayload = true;
    startAndWait(c, ready, broker, o);
    EXPECT_TRUE(cap.contains("lib=grundkit module=mqtt class=Client client=\"T\" message=\"Starting...\""));
    // Payloads are shown as compact JSON with the values of secret-named members masked.
    ASSERT_TRUE(broker.publish("a/b/in", "{\"q\": \"x\\ny\\\\\", \"Password\": \"pw-1\"}", 0));
    ASSERT_TRUE(waitUntil([&] { return got.load() == 1; }));
    EXPECT_TRUE(cap.contains(R"(lib=grundkit module=mqtt class=Client client="T" method=received topic=a/b/in )"
                             R"(qos=1 retained=false payload="{\"Password\":\"********\",\"q\":\"x\\ny\\\\\"}")"));
    c.publish({"out", R"({"token":"t0k","v":1})", MQTT::Retain, MQTT::AtLeastOnce}, true);
    EXPECT_TRUE(cap.contains(R"(lib=grundkit module=mqtt class=Client client="T" method=publish topic=out qos=0 )"
                             R"(retained=true payload="{\"token\":\"********\",\"v\":1}")"));

    // Bracket form: the QoS numbers are the enumeration's, not MQTT's.
    o.logfmt = false;
    configure(c, broker.address(), o);
    ASSERT_TRUE(ready.waitFor(2));
    cap.clear();
    auto sub = broker.subscribe("a/b/one", {"-q", "2"});
    EXPECT_TRUE(c.publish({"one", R"(["p1",{"keys":["00AA"]}])", MQTT::NoRetain, MQTT::AtLeastOnce}, true));
    // Text that is not JSON is not shown: nothing in it can be told apart from a secret.
    ASSERT_TRUE(broker.publish("a/b/in", "raw", 0));
    ASSERT_TRUE(waitUntil([&] { return got.load() == 2; }));
    EXPECT_TRUE(cap.contains(R"([T::Client] Publishing message (qos=0): one : ["p1",{"keys":"********"}])"));
    EXPECT_TRUE(cap.contains("[T::Client] New message received (qos=1): a/b/in : <3 bytes, not shown>"));
    ASSERT_TRUE(waitPublished(*sub, 1));
    auto seen = published(*sub);
    EXPECT_EQ(seen[0].line, R"(a/b/one ["p1",{"keys":["00AA"]}])");
    EXPECT_EQ(qosOf(seen[0]), "1");
    c.stop();
}

// ---- subscriptions, reconnect, dispatch ----

TEST(MQTTClient, SubscribesEverythingInOrderAndAgainAfterTheBrokerReturns)
{
    Mosquitto broker;
    LogCapture cap;
    Log::setLevel(Log::Debug);
    Client c("a/b", "T");
    ReadyCounter ready(c);
    std::vector<std::string> seen;
    std::mutex seenMutex;
    auto record = [&](const MQTT::Message& m) {
        std::lock_guard<std::mutex> g(seenMutex);
        seen.push_back(m.topic + " " + std::to_string(m.qos));
    };
    c.subscribeCommand("ext/t", record, false);
    c.subscribeCommand("cmd", record, true);
    c.subscribeRpc("x/y", [](const std::string&, const std::string&, const std::string&) {
        return Client::makeRpcCompleted(nullptr);
    });
    c.subscribeExpectedRpc("other/svc");
    c.subscribeExpectedResponse("resp/t");
    Options o;
    o.logSubscriptions = true;
    startAndWait(c, ready, broker, o);

    std::vector<std::string> order;
    for (const auto& m : cap.messages())
        if (m.find("[T::Client] Subscribing to ") == 0)
            order.push_back(m);
    EXPECT_EQ(order, (std::vector<std::string>{
                         "[T::Client] Subscribing to external command 'ext/t'...",
                         "[T::Client] Subscribing to command 'a/b/cmd'...",
                         "[T::Client] Subscribing to rpc 'a/b/x/y/request/+'...",
                         "[T::Client] Subscribing to rpc 'a/b/x/y/request/+/+'...",
                         "[T::Client] Subscribing to expected rpc 'other/svc'...",
                         "[T::Client] Subscribing to expected response 'resp/t'...",
                     }));
    EXPECT_TRUE(cap.contains("[T::Client] Subscriptions thread started!"));
    EXPECT_TRUE(cap.contains("[T::Client] Subscriptions thread ended!"));
    EXPECT_TRUE(cap.waitFor("[T::Client] Subscribed to topic 'resp/t'."));

    // Subscribed at MQTT QoS 0: a QoS 2 publication arrives at 0 (the enumeration's 1).
    ASSERT_TRUE(broker.publish("ext/t", "x", 2));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(seenMutex);
        return !seen.empty();
    }));
    EXPECT_EQ(seen[0], "ext/t 1");   // AtMostOnce

    // The broker dies; a command registered meanwhile is subscribed after the reconnect.
    broker.kill();
    ASSERT_TRUE(cap.waitFor("[T::Client] Disconnected from broker."));
    EXPECT_FALSE(c.subscribeCommand("late", record, true));   // nowhere to subscribe now
    const auto t0 = testsync::SteadyClock::now();
    broker.start();
    ASSERT_TRUE(ready.waitFor(2, 30s));
    // The retry pauses 2 s on the callback thread; a failed attempt adds another 2 s. Well
    // short of any back-off or keep-alive time that would stand in for a retry.
    EXPECT_LT(msSince(t0), 12000.0);
    // Ready means the subscriptions went out; the broker takes the publication below from
    // another connection, so wait for its acknowledgement first.
    ASSERT_TRUE(cap.waitFor("[T::Client] Subscribed to topic 'a/b/late'.", 30s));
    ASSERT_TRUE(broker.publish("a/b/late", "y", 1));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(seenMutex);
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen[1], "late 1");
    c.stop();
    Log::setLevel(Log::Info);
}

TEST(MQTTClient, DispatchAnswersUnclaimedAndFailedMessagesOnTheErrorTopic)
{
    Mosquitto broker;
    Client c("a/b", "T");
    ReadyCounter ready(c);
    std::string internalTopic;
    std::atomic<int> calls{0};
    c.subscribeCommand("cmd/#", [&](const MQTT::Message& m) {
        internalTopic = m.topic;
        ++calls;
    }, true);
    c.subscribeCommand("ext/std", [](const MQTT::Message&) { throw std::runtime_error("boom"); }, false);
    c.subscribeCommand("ext/other", [](const MQTT::Message&) { throw 42; }, false);
    c.subscribeRpc("x/y", [](const std::string&, const std::string&, const std::string&) {
        return Client::makeRpcCompleted(nullptr);
    });
    c.subscribeExpectedResponse("resp/t");   // subscribed, but no call waits there
    startAndWait(c, ready, broker);
    auto errors = broker.subscribe("a/b/error", {"-q", "2"});

    ASSERT_TRUE(broker.publish("a/b/cmd/x", "p"));
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    EXPECT_EQ(internalTopic, "cmd/x");

    struct Case {
        const char* topic;
        const char* error;
    } cases[] = {
        {"resp/t", "Unknown topic"},
        {"a/b/x/y/request/", "Unknown topic"},
        {"a/b/x/y/request//12345", "Unknown topic"},
        {"ext/std", "boom"},
        {"ext/other", "Unknown exception"},
    };
    size_t n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.topic);
        ASSERT_TRUE(broker.publish(k.topic, "p", 1));
        ASSERT_TRUE(waitPublished(*errors, ++n));
        auto seen = published(*errors);
        ASSERT_EQ(seen.size(), n);
        const json expected = {{"command", k.topic}, {"error", k.error}};
        EXPECT_EQ(seen.back().line, "a/b/error " + expected.dump());
        EXPECT_EQ(qosOf(seen.back()), "0");
        EXPECT_FALSE(retainedFlag(seen.back()));
    }
    // Exactly one answer each: a last unclaimed message is answered after any second answer.
    const std::string marker = "a/b/x/y/request//54321";
    const json markerAnswer = {{"command", marker}, {"error", "Unknown topic"}};
    ASSERT_TRUE(broker.publish(marker, "p", 1));
    ASSERT_TRUE(waitUntil([&] {
        auto seen = published(*errors);
        return !seen.empty() && seen.back().line == "a/b/error " + markerAnswer.dump();
    }));
    EXPECT_EQ(published(*errors).size(), n + 1);
    c.stop();
}

TEST(MQTTClient, EmptyBaseUsesTopicsAsTheyAre)
{
    Mosquitto broker;
    Client c("", "T");
    ReadyCounter ready(c);
    std::string topic;
    std::atomic<int> calls{0};
    c.subscribeCommand("x/status", [&](const MQTT::Message& m) {
        topic = m.topic;
        ++calls;
    }, true);
    c.subscribeRpc("x/y", [](const std::string&, const std::string& p, const std::string&) {
        return Client::makeRpcCompleted(json::parse(p));
    });
    startAndWait(c, ready, broker);
    auto sub = broker.subscribe("#");
    ASSERT_TRUE(broker.publish("x/status", "s"));
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    EXPECT_EQ(topic, "x/status");
    ASSERT_TRUE(broker.publish("x/y/request/12345", "\"v\""));
    EXPECT_TRUE(sub->waitFor(R"(x/y/response/12345 {"completed":true,"data":"v"})", 30000));
    c.stop();
}

TEST(MQTTClient, TlsUrlChecksTheServerCertificate)
{
    // MQTT::Config has no trust-store key: OpenSSL's default store is pointed at the test CA.
    setenv("SSL_CERT_FILE", test::testTls().caFile.c_str(), 1);
    for (bool otherName : {false, true}) {
        SCOPED_TRACE(otherName);
        Mosquitto::Options o;
        o.mode = Mosquitto::Mode::Tls;
        o.otherNameCert = otherName;
        Mosquitto broker(o);
        LogCapture cap;
        Client c("a/b", "T");
        std::atomic<int> failed{0};
        c.connectFailed.connect([&] { ++failed; });
        configure(c, broker.url());
        c.start();
        if (!otherName) {
            EXPECT_TRUE(c.waitConnected(20000));
        } else {
            // A certificate of the trusted CA made out for another host is refused.
            EXPECT_TRUE(waitUntil([&] { return failed.load() > 0; }, 20s));
            EXPECT_FALSE(c.isConnected());
        }
        c.stop();
    }
    unsetenv("SSL_CERT_FILE");
}

// ---- RPC ----

TEST(MQTTClientRpc, ServesRequestsWithAndWithoutIssuer)
{
    Mosquitto broker;
    Client server("a/b", "S");
    ReadyCounter ready(server);
    server.subscribeRpc("x/y", [](const std::string& name, const std::string& payload, const std::string& id) {
        if (payload == "bad")
            throw std::runtime_error("bad");
        if (payload == "odd")
            throw 42;
        return Client::makeRpcCompleted(json{{"name", name}, {"id", id}, {"n", 5}});
    });
    startAndWait(server, ready, broker);
    auto sub = broker.subscribe("a/b/x/y/response/#", {"-q", "2"});

    struct Case {
        const char* request;
        const char* payload;
        int qos;
        const char* reply;
    } cases[] = {
        {"a/b/x/y/request/12345", "go", 1,
         R"(a/b/x/y/response/12345 {"completed":true,"data":{"id":"12345","n":5,"name":"x/y"}})"},
        {"a/b/x/y/request/s1/12345", "go", 2,
         R"(a/b/x/y/response/s1/12345 {"completed":true,"data":{"id":"12345","n":5,"name":"x/y"}})"},
        {"a/b/x/y/request/777", "bad", 0, R"(a/b/x/y/response/777 {"completed":false,"error":{"description":"bad"}})"},
        // Whatever a handler throws, the caller gets an answer.
        {"a/b/x/y/request/778", "odd", 0,
         R"(a/b/x/y/response/778 {"completed":false,"error":{"description":"Unknown exception"}})"},
    };
    size_t n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        ASSERT_TRUE(broker.publish(k.request, k.payload, k.qos));
        ASSERT_TRUE(waitPublished(*sub, ++n));
        auto seen = published(*sub).back();
        EXPECT_EQ(seen.line, k.reply);
        // Answered at the QoS the request arrived with (the server subscribes at 0), not
        // retained.
        EXPECT_EQ(qosOf(seen), "0");
        EXPECT_FALSE(retainedFlag(seen));
    }
    server.stop();
}

TEST(MQTTClientRpc, CallsRepliesTimeOutsAndExpectations)
{
    Mosquitto broker;
    LogCapture cap;
    Log::setLevel(Log::Debug);
    Client server("a/b", "S");
    Client caller("c", "C");
    ReadyCounter serverReady(server), callerReady(caller);
    server.subscribeRpc("x/y", [](const std::string&, const std::string& payload, const std::string&) {
        return Client::makeRpcCompleted(payload);
    });
    // Any name below svc, so that every call below goes to a target not expected before.
    server.subscribeRpc("svc/+", [](const std::string& name, const std::string&, const std::string&) {
        return Client::makeRpcCompleted(name);
    });
    startAndWait(server, serverReady, broker);
    startAndWait(caller, callerReady, broker);
    auto errors = broker.subscribe("c/error");

    auto r = caller.rpc("a/b/x/y", "hi", 30000);
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, R"({"completed":true,"data":"hi"})");

    // Each call subscribes a new response filter and publishes at once: mosquitto handles a
    // client's packets in order, so the reply is never missed.
    for (int i = 0; i < 30; ++i) {
        auto s = caller.rpc("a/b/svc/n" + std::to_string(i), "{}", 30000);
        ASSERT_TRUE(s.first) << i;
        EXPECT_EQ(s.second, R"({"completed":true,"data":"svc/n)" + std::to_string(i) + "\"}");
    }

    // A silent target: false after the time-out, and its response filter is gone again.
    auto t0 = testsync::SteadyClock::now();
    auto silent = caller.rpc("silent/svc", "x", 2000);
    EXPECT_FALSE(silent.first);
    EXPECT_EQ(silent.second, "");
    EXPECT_GE(msSince(t0), 1999.0);
    EXPECT_LT(msSince(t0), 12000.0);
    ASSERT_TRUE(broker.publish("silent/svc/response/12345", "late", 1));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(published(*errors).empty());

    // An expected target stays expected: a late reply is claimed as an unexpected id.
    caller.subscribeExpectedRpc("quiet/svc");
    EXPECT_FALSE(caller.rpc("quiet/svc", "x", 300).first);
    ASSERT_TRUE(broker.publish("quiet/svc/response/99999", "late", 1));
    EXPECT_TRUE(cap.waitFor("[C::Client] Detected RPC response 'quiet/svc' with unexpected id '99999', ignoring..."));
    EXPECT_TRUE(caller.unsubscribeExpectedRpc("quiet/svc"));

    // Two calls to one target: the first one, which added the expectation, ends first; the
    // second still gets its reply. The test answers them itself, once both are on their way.
    auto requests = broker.subscribe("held/svc/request/+");
    auto requestId = [&](const std::string& payload) {
        const std::string prefix = "held/svc/request/", tail = " " + payload;
        const int at = requests->waitLine(
            [&](const std::string& l) {
                return l.rfind(prefix, 0) == 0 && l.size() > prefix.size() + tail.size() &&
                       l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
            },
            30000);
        if (at < 0)
            return std::string();
        const std::string line = requests->lines()[static_cast<size_t>(at)];
        return line.substr(prefix.size(), line.size() - prefix.size() - tail.size());
    };
    std::pair<bool, std::string> first, second;
    std::thread a([&] { first = caller.rpc("held/svc", "first", 60000); });
    const std::string firstId = requestId("first");
    std::thread b([&] { second = caller.rpc("held/svc", "second", 60000); });
    const std::string secondId = firstId.empty() ? "" : requestId("second");
    if (!secondId.empty()) {
        EXPECT_TRUE(broker.publish("held/svc/response/" + firstId, "one", 1));
        a.join();
        EXPECT_TRUE(broker.publish("held/svc/response/" + secondId, "two", 1));
    }
    if (a.joinable())
        a.join();
    b.join();
    ASSERT_FALSE(firstId.empty());
    ASSERT_FALSE(secondId.empty());
    EXPECT_EQ(first, std::make_pair(true, std::string("one")));
    EXPECT_EQ(second, std::make_pair(true, std::string("two")));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(published(*errors).empty());

    server.stop();
    caller.stop();
    Log::setLevel(Log::Info);
}

TEST(MQTTClientRpc, CommandTakesTheFirstMessageOnItsResponseTopic)
{
    Mosquitto broker;
    Client device("", "D");
    Client caller("c", "C");
    ReadyCounter deviceReady(device), callerReady(caller);
    device.subscribeCommand("dev/cmd", [&](const MQTT::Message& m) {
        device.publish({"dev/resp", "first:" + m.payload, MQTT::NoRetain, MQTT::AtMostOnce}, false);
        device.publish({"dev/resp", "second", MQTT::NoRetain, MQTT::AtMostOnce}, false);
    }, false);
    startAndWait(device, deviceReady, broker);
    startAndWait(caller, callerReady, broker);
    auto r = caller.command("dev/cmd", "dev/resp", "go", 30000);
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, "first:go");
    auto t0 = testsync::SteadyClock::now();
    auto none = caller.command("nobody/cmd", "nobody/resp", "go", 500);
    EXPECT_FALSE(none.first);
    EXPECT_GE(msSince(t0), 499.0);
    device.stop();
    caller.stop();
}
