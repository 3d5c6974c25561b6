// The MQTT service against a real mosquitto broker: connection, will, subscriptions and
// reconnection, dispatch of plain and remote-call commands through the handlers, and the
// manager's events as messages. A Paho client (MQTTClient) plays the integrator.
#include "ipc/mqtt/MQTTService.h"

#include "Log.h"
#include "MQTTClient.h"
#include "Utils.h"
#include "support/LogCapture.h"
#include "support/MQTTRecorder.h"
#include "support/ManagerTesting.h"
#include "support/Mosquitto.h"
#include "support/NfcTesting.h"
#include "support/Sync.h"

#include "cards/Cards.h"
#include "nfc/NFCReader.h"
#include "nfc/NFCTag.h"
#include "rfid/CardReaderFactory.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

using nlohmann::json;
using namespace ManagerTesting;
using IPC::MQTT::Service;

namespace {

// Prefix of the service's log lines. Several checks compare whole lines or line starts, so it has
// to match exactly, blank included.
const std::string M = "[MQTT] ";
const std::string DesfireUid = "04A1B2C3D4E5F6";

// Gives bases such as "test/<pid>/1/rfid", then ".../2/rfid". Tests that move the service need a
// second base that cannot collide with the first, and the process id keeps parallel runs apart.
std::string uniqueBase()
{
    static std::atomic<int> n{0};
    return "test/" + Utils::getProcessId() + "/" + std::to_string(++n) + "/rfid";
}

// The integrator's side: a Paho client subscribed to everything under the base and to the
// board manager's topic, recording what arrives.
class Peer {
public:
    // Returns only after the broker has confirmed the connection and the subscriptions, so nothing
    // published after construction is missed. With an explicit client id it merely connects: that
    // form exists to take over another client's id.
    Peer(const test::Mosquitto& broker, const std::string& base, const std::string& clientId = "")
        : m_base(base)
    {
        m_client.setUrl(broker.address());
        // A broker drops the older of two connections with the same client id, so generated ids
        // combine the process id with a counter shared by all peers.
        m_client.setClientId(clientId.empty() ? "peer_" + Utils::getProcessId() + "_" + std::to_string(++s_n) : clientId);
        m_client.connect();
        EXPECT_TRUE(m_rec.waitFor("connected"));
        if (clientId.empty()) {
            // An empty base subscribes to everything. Otherwise "#" below the base also brings
            // back the peer's own requests, which callers have to filter out.
            subscribe(base.empty() ? "#" : base + "/#");
            subscribe("vorn/pellarin-lpc/#");
        }
    }
    ~Peer() { m_client.disconnect(0); }

    void subscribe(const std::string& filter)
    {
        m_client.subscribe(filter, 0);
        EXPECT_TRUE(m_rec.waitFor("subscribed " + filter));
    }
    // Sent with QoS 0 and without the retain flag; a request sent while the service is
    // disconnected is therefore lost, not delivered later.
    void send(const std::string& relative, const std::string& payload)
    {
        m_client.publish(Utils::combinePath(m_base, relative), payload, 0, false);
    }
    // The n-th message (from 1) on the relative topic; "" after the time-out.
    std::string waitMessage(const std::string& relative, size_t n = 1, int timeoutMs = 10000)
    {
        const std::string topic = Utils::combinePath(m_base, relative);
        std::string payload;
        // Polls every 2 ms and counts from the first recorded message each time, so n is relative
        // to the last clear(). A message with an empty payload cannot be told from a time-out.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            size_t seen = 0;
            for (const auto& r : m_rec.received())
                if (r.topic == topic && ++seen == n)
                    return r.payload;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return "";
    }
    // What has arrived so far on the relative topic, in order of arrival and without waiting;
    // callers that need a message to be there use waitMessage first.
    std::vector<test::MQTTRecorder::Received> on(const std::string& relative) const
    {
        std::vector<test::MQTTRecorder::Received> out;
        for (const auto& r : m_rec.received())
            if (r.topic == Utils::combinePath(m_base, relative))
                out.push_back(r);
        return out;
    }
    // Counts all topics, including the peer's own requests, so the value serves as a start index
    // into recorder().received().
    size_t count() const { return m_rec.received().size(); }
    void clear() { m_rec.clear(); }
    test::MQTTRecorder& recorder() { return m_rec; }
    MQTTClient& client() { return m_client; }

private:
    static inline std::atomic<int> s_n{0};
    std::string m_base;
    // Declared before the client, which holds a pointer to it: the recorder is built first and
    // destroyed last, so late callbacks still find it.
    test::MQTTRecorder m_rec;
    MQTTClient m_client{&m_rec};
};

// "extra" is laid over last, so it can add a user name or password and would also win over the URL
// and the base.
IPC::MQTT::Config section(const test::Mosquitto& broker, const std::string& base, const json& extra = json::object())
{
    IPC::MQTT::Config c(json{{"url", broker.address()}, {"base", base}});
    c.fromJson(extra);
    return c;
}

// A manager that is never run: info and status answer directly, every waiting request ends
// at once with 104. Deterministic for the handlers' paths.
struct IdleManager
{
    // Must stay above the manager, whose configuration is built from this path during member
    // initialisation.
    std::string firmware = tempDir();
    RFID::Manager manager{RFID::Config(scriptedSection(firmware)), std::make_shared<NFC::Reader>()};
};

class ServiceTest : public ::testing::Test {
protected:
    // Many expectations look for log lines, so the level is set again before each test, whatever
    // an earlier one left behind.
    void SetUp() override { Log::setLevel(Log::Debug); }

    // Fixture members outlive the locals of a test body, so the service is gone before its broker
    // and the log capture are.
    LogCapture log;
    test::Mosquitto broker;
    std::string base = uniqueBase();
};

} // namespace

TEST_F(ServiceTest, ConnectsSubscribesAndPublishesTheRetainedStatus)
{
    // The manager is declared before the service, which works on it by reference, and so is
    // destroyed after it. The same order is kept in the other tests.
    IdleManager idle;
    Service service(section(broker, base, {{"password", ""}}), idle.manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    // The client id is "kestrion_" plus the process id. The takeover test below depends on exactly
    // this form.
    EXPECT_TRUE(log.contains(M + "Connecting to MQTT broker " + broker.address() + " (clientId=kestrion_" +
                             Utils::getProcessId() + ")."));
    EXPECT_TRUE(log.waitFor(M + "Connected to MQTT Broker"));
    // The two handler tables decide the subscriptions: a plain entry gives "<base>/<command>", a
    // remote-call entry adds "/request/+", where "+" stands for the caller's id.
    for (const auto& entry : Service::MessageHandlers)
        EXPECT_TRUE(log.waitFor(M + "Subscribed to : " + base + "/" + entry.first)) << entry.first;
    for (const auto& entry : Service::RpcMessageHandlers)
        EXPECT_TRUE(log.waitFor(M + "Subscribed to : " + base + "/" + entry.first + "/request/+")) << entry.first;
    // Pins the size of both tables; adding or removing a command has to be reflected here.
    EXPECT_EQ(Service::MessageHandlers.size(), 15u);
    EXPECT_EQ(Service::RpcMessageHandlers.size(), 13u);

    // A late subscriber gets the retained status.
    Peer peer(broker, base);
    EXPECT_EQ(peer.waitMessage("status"),
              R"({"device":{"active":false,"error":null,"sams":[],"slots":[],"state":0},"service":true})");
    // The broker sets the retain flag when it delivers a stored message to a new subscription, so
    // this tells a stored status from one published just now.
    EXPECT_TRUE(peer.on("status").at(0).retained);
}

TEST_F(ServiceTest, WillOnLossThenReconnectionRenewsSubscriptionsAndStatus)
{
    IdleManager idle;
    Service service(section(broker, base), idle.manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    Peer peer(broker, base);
    ASSERT_NE(peer.waitMessage("status"), "");
    // Both records are emptied so that the waits below can be met only by the will and by the new
    // connection, not by the first status or the first subscriptions.
    peer.clear();
    log.clear();

    {
        // Another client taking the service's client id drops its connection without a
        // DISCONNECT: the broker publishes the will.
        Peer thief(broker, "", "kestrion_" + Utils::getProcessId());
        // The will is compared as text, blanks included. Status messages are written without
        // blanks, so the loop further down can tell the two apart by comparing strings.
        EXPECT_EQ(peer.waitMessage("status"), "{ \"service\": false }");
        // Retained: a subscriber that comes now gets it (the service is back 2 s later).
        Peer late(broker, base);
        EXPECT_EQ(late.waitMessage("status"), "{ \"service\": false }");
        EXPECT_TRUE(late.on("status").at(0).retained);
    }
    EXPECT_TRUE(log.waitFor(M + "Disconnected from MQTT Broker.", std::chrono::seconds(10)));
    ASSERT_TRUE(service.waitConnected(15000));
    EXPECT_TRUE(log.waitFor(M + "Subscribed to : " + base + "/sam/+/request/+"));
    // The retained will may still be among the messages after clear(), so any status that differs
    // from it counts as the renewed one.
    EXPECT_TRUE(testsync::waitUntil([&] {
        for (const auto& m : peer.on("status"))
            if (m.payload != "{ \"service\": false }")
                return true;
        return false;
    }, std::chrono::milliseconds(15000)));

    // Commands work on the new connection (a request sent while it is down is lost: QoS 0,
    // no session, so ask again until one is answered).
    bool answered = false;
    // Each try uses an id of its own and waits one second, so a late answer to an earlier try is
    // not taken for the current one.
    for (int i = 0; i < 20 && !answered; ++i) {
        peer.send("status/get/request/" + std::to_string(i), "");
        answered = peer.waitMessage("status/get/response/" + std::to_string(i), 1, 1000) != "";
    }
    EXPECT_TRUE(answered);
}

TEST_F(ServiceTest, RetriesWhileTheBrokerIsDownAndAfterItRestarts)
{
    test::Mosquitto& down = broker;
    down.kill(); // its port stays ours
    IdleManager idle;
    Service service(section(down, base), idle.manager);
    service.run(false);
    // Two failures, about 2 s apart.
    const auto t0 = std::chrono::steady_clock::now();
    // Each log line that starts with the failure text adds one; rfind with position 0 tests only
    // the start of the line.
    ASSERT_TRUE(testsync::waitUntil([&] {
        size_t n = 0;
        for (const auto& m : log.messages())
            n += m.rfind(M + "Connection failed (reason=", 0) == 0;
        return n >= 2;
    }, std::chrono::milliseconds(20000)));
    // The clock starts after run(), so the first failure may come very early in the interval.
    // Asking for 1900 ms leaves some room below the two seconds.
    EXPECT_GE(testsync::msSince(t0), 1900.0);
    // A time-out of 0 asks for the current state without waiting.
    EXPECT_FALSE(service.waitConnected(0));

    // The argument -1 waits without a limit. It runs on a thread of its own so that the test can
    // check, from outside, that the wait ends once the broker is back.
    std::atomic<bool> connected{false};
    std::thread waiter([&] { connected = service.waitConnected(-1); });
    down.start();
    if (!testsync::waitUntil([&] { return connected.load(); }, std::chrono::milliseconds(30000))) {
        // The captured log goes to stderr to show how far the reconnection got.
        for (const auto& m : log.messages())
            std::cerr << m << "\n";
    }
    waiter.join();
    EXPECT_TRUE(connected.load());

    // A lost broker: disconnected, then subscriptions and status again once it is back.
    Peer peer(down, base);
    ASSERT_NE(peer.waitMessage("status"), "");
    // Without this the "Subscribed to" line from the first connection would satisfy the wait after
    // the restart.
    log.clear();
    down.kill();
    EXPECT_TRUE(log.waitFor(M + "Disconnected from MQTT Broker.", std::chrono::seconds(10)));
    down.start();
    ASSERT_TRUE(service.waitConnected(20000));
    EXPECT_TRUE(log.waitFor(M + "Subscribed to : " + base + "/led/set"));
    // A fresh subscriber, because the first one was connected to the broker that was killed. What
    // it receives was published or stored after the restart.
    Peer again(down, base);
    EXPECT_EQ(json::parse(again.waitMessage("status"))["service"], true);
}

TEST_F(ServiceTest, DispatchOfTopicsAndAnswers)
{
    IdleManager idle;
    Service service(section(broker, base), idle.manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    Peer peer(broker, base);

    // One command and the single answer expected for it, on a topic relative to the base.
    struct Case
    {
        const char* topic;
        const char* payload;
        const char* answerTopic;
        std::string answer;
        bool inject = false; // no subscription delivers it: queued as received
    };
    // An unknown remote call is answered on "error" with its whole topic as the command.
    // "beep/valid" exists as a plain command only, so its request form is invalid too. A known
    // remote call that fails answers on its own response topic, and the plain "card/read" on
    // "error".
    const Case cases[] = {
        {"nope", "", "error", R"({"code":-1,"command":"nope","what":"Invalid topic"})", true},
        {"foo/request/1", "", "error", R"({"code":-1,"command":"foo/request/1","what":"Invalid topic"})", true},
        {"beep/valid/request/3", "", "error", R"({"code":-1,"command":"beep/valid/request/3","what":"Invalid topic"})",
         true},
        {"card/read/request/42", "", "card/read/response/42",
         R"({"completed":false,"error":{"code":104,"command":"card/read","samMetadata":null,"what":"Command timeout"}})"},
        {"sam/unlock/request/7", R"({"slot":0})", "sam/unlock/response/7",
         R"({"completed":false,"error":{"code":104,"command":"sam/unlock","samMetadata":null,"what":"Command timeout"}})"},
        {"card/read", "", "error", R"({"code":104,"command":"card/read","what":"Command timeout"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        // Several cases answer on "error"; without clearing, the first such answer would be found
        // again for the next case.
        peer.clear();
        // The topic goes into the queue without the base. removeBase leaves a topic that does not
        // contain the base as it is, so dispatch sees the relative name.
        if (c.inject)
            service.sendMsg(IPC::MQTT::Message{c.topic, c.payload, 0, false});
        else
            peer.send(c.topic, c.payload);
        EXPECT_EQ(peer.waitMessage(c.answerTopic), c.answer);
    }
    EXPECT_TRUE(log.contains(M + "Command failed: nope, reason: Invalid topic"));

    // An event whose card holds text that is not UTF-8 still arrives, repaired, and the
    // emitting thread goes on.
    auto card = RFID::Card::make(NFC::Tag::make(nullptr, 256, {0x04, 0xA1}, {}), "VornDESv1");
    card->data().set("name", Variant(std::string("M\xFCller")));
    // Emitted on the test's own thread. The default error has code 0, so the message has no
    // "error" key.
    idle.manager.onCardAutoRead.emit(card, std::make_shared<RFID::Error>());
    EXPECT_EQ(peer.waitMessage("card/autoread"),
              R"({"data":{"name":"M)" "\xEF\xBF\xBD" R"(ller"},"template":"VornDESv1","type":256,"uid":"04A1"})");
    EXPECT_TRUE(log.contains(M + "Invalid UTF-8 replaced in message on 'card/autoread'."));
    EXPECT_TRUE(log.contains(M + "RPC Command   : cmd=card/read, id=42"));
}

// Read-only requests may be answered on the client's delivery thread when nothing waits in the
// queue; they must still never overtake a command sent before them, and log what the queued
// turn logs, in its order.
TEST_F(ServiceTest, ReadOnlyAnswersKeepArrivalOrderAndTheirLogLines)
{
    IdleManager idle;
    Service service(section(broker, base), idle.manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    Peer peer(broker, base);

    // Each "config/get" is sent right behind a "config/set" without waiting for it: it must
    // show the name just set, every time.
    const int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        const std::string n = std::to_string(i);
        // The URL and the base are repeated because a request's section starts from the defaults:
        // leaving the base out would move the service to "vorn/rfid".
        peer.send("config/set/request/s" + n,
                  json{{"url", broker.address()}, {"base", base}, {"username", "user" + n}}.dump());
        peer.send("config/get/request/g" + n, "");
        // Adds one status message per round, which the count after the loop relies on.
        peer.send("status/get", "");
    }
    for (int i = 0; i < rounds; ++i) {
        const std::string n = std::to_string(i);
        // Each id is used once, so the name in answer g7, for example, must be "user7". An older
        // name would mean that the read overtook its set; a newer one, that it was delayed past
        // the next.
        const std::string got = peer.waitMessage("config/get/response/g" + n);
        ASSERT_FALSE(got.empty()) << n;
        EXPECT_EQ(json::parse(got)["data"]["username"], "user" + n) << n;
    }
    // For 20 rounds this is 21: the stored status delivered on subscribing and one answer per
    // plain "status/get". The "config/set" requests must not add any.
    EXPECT_EQ(peer.on("status").size(), static_cast<size_t>(rounds) + 1) << "the retained one and one per request";

    // A lone request, answered whichever way: its lines as the queued turn writes them.
    log.clear();
    peer.send("status/get/request/lone", "");
    ASSERT_FALSE(peer.waitMessage("status/get/response/lone").empty());
    // The lines of one remote call in their required order, from reception to publication. The
    // payload is empty, so the "Data" line ends after its blank.
    const std::vector<std::string> expected = {
        M + "Received from : " + base + "/status/get/request/lone",
        M + "QoS      : 0",
        M + "Retained : false",
        M + "Data     : ",
        M + "Checking for RPC command.",
        M + "RPC Command   : cmd=status/get, id=lone",
        M + "Publishing to : " + base + "/status/get/response/lone",
    };
    // The last line is waited for first; reading the log earlier could miss lines not yet written.
    ASSERT_TRUE(log.waitFor(expected.back()));
    std::vector<std::string> seen;
    for (const auto& line : log.messages())
        for (const auto& e : expected)
            if (line.size() >= e.size() && line.compare(line.size() - e.size(), e.size(), e) == 0)
                seen.push_back(e);
    EXPECT_EQ(seen, expected);
}

TEST_F(ServiceTest, RemoveBaseAndTopicMatching)
{
    IdleManager idle;
    struct Case
    {
        const char* base;
        const char* topic;
        const char* relative;
    };
    // The base may stand anywhere in the topic: what follows its first occurrence is returned.
    // With base "rfid", "vorn/rfid/sam/rfid/x" gives "sam/rfid/x", the second "rfid" being kept. A
    // topic without the base comes back unchanged, and an empty base keeps even a leading slash.
    const Case cases[] = {
        {"vorn/rfid", "vorn/rfid/card/read", "card/read"},
        {"vorn/rfid/", "vorn/rfid/card/read", "card/read"},
        {"", "card/read", "card/read"},
        {"", "/card/read", "/card/read"},
        {"vorn/rfid", "x/vorn/rfid/enable", "enable"},
        {"vorn/rfid", "other/enable", "other/enable"},
        {"rfid", "vorn/rfid/sam/rfid/x", "sam/rfid/x"},
    };
    for (const auto& c : cases) {
        // The service is built but not run, so this needs no connection.
        Service service(IPC::MQTT::Config(json{{"base", c.base}}), idle.manager);
        EXPECT_EQ(service.removeBase(c.topic), c.relative) << c.base << " " << c.topic;
    }
    EXPECT_EQ(Service::extractRpcCommand("sam/unlock/request/7"), "sam/unlock");
    EXPECT_EQ(Service::extractRpcID("sam/unlock/request/7"), "7");
    // A topic without a request part is its own command.
    EXPECT_EQ(Service::extractRpcCommand("enable"), "enable");
    // In this matching "sam/+" also covers "sam/a/b", while "+" in an MQTT subscription covers a
    // single level.
    EXPECT_TRUE(Service::matchTopic("sam/unlock/request/7", "sam/+"));
    EXPECT_TRUE(Service::matchTopic("sam/a/b/request/7", "sam/+"));
    // A name without a wildcard has to match completely; "beep" is no prefix rule for
    // "beep/valid".
    EXPECT_FALSE(Service::matchTopic("beep/valid/request/7", "beep"));
    // All "sam/" commands share one handler, which has to find the actual command in the topic. An
    // unknown command yields null, and callers must check for it.
    EXPECT_EQ(Service::getRpcHandler("sam/unlock/request/1"), Service::RpcMessageHandlers.at("sam/+"));
    EXPECT_EQ(Service::getRpcHandler("sam/enable/request/1"), Service::RpcMessageHandlers.at("sam/+"));
    EXPECT_EQ(Service::getRpcHandler("nothing/request/1"), nullptr);
}

namespace {

// Sends each command, then a marker whose answer comes after everything the command caused
// (one message at a time, in order); returns what the command published, as
// "<relative topic> <payload>" lines.
std::vector<std::string> exchange(Peer& peer, const std::string& base, const std::string& topic,
                                  const std::string& payload, bool skipStatus = false)
{
    // The counter runs on across tests and calls, so an answer to an earlier marker cannot end the
    // current exchange.
    static int marker = 0;
    const std::string id = "marker" + std::to_string(++marker);
    // Taken before sending, so messages from earlier exchanges are left out without clearing the
    // recorder.
    const size_t from = peer.count();
    peer.send(topic, payload);
    // The marker is sent right behind the command on the same connection. Its answer bounds the
    // wait, which is how an expected "nothing published" can be checked without a fixed delay.
    peer.send("info/get/request/" + id, "");
    EXPECT_NE(peer.waitMessage("info/get/response/" + id), "") << topic;
    std::vector<std::string> out;
    const auto received = peer.recorder().received();
    for (size_t i = from; i < received.size(); ++i) {
        // Cuts the base and its slash by length, which presumes that the topics received during an
        // exchange lie under the base.
        const std::string relative = received[i].topic.substr(base.size() + 1);
        if (relative == "info/get/response/" + id)
            break;
        // Leaves out the peer's own command and marker, which come back through its subscription,
        // and on request the status messages that a running manager publishes at its own pace.
        if ((skipStatus && relative == "status") || relative == topic || relative.rfind("info/get/request/", 0) == 0)
            continue;
        out.push_back(relative + " " + received[i].payload);
    }
    return out;
}

// Waits for a status message in the state (after the index-th message).
bool waitState(Peer& peer, int state, size_t from = 0)
{
    // "from" counts status messages only. Passing the count taken before an action keeps an older
    // message with the same state from ending the wait.
    return testsync::waitUntil([&] {
        const auto received = peer.on("status");
        for (size_t i = from; i < received.size(); ++i)
            if (json::parse(received[i].payload)["device"]["state"] == state)
                return true;
        return false;
    }, std::chrono::milliseconds(20000));
}

// "published" is the complete expected output in order; an empty list demands that the command
// publishes nothing.
struct HandlerCase
{
    std::string topic;
    std::string payload;
    std::vector<std::string> published;
};

// Beginnings of the JSON library's type errors; each case appends the type actually found, such as
// "string" or "null".
const char* const Type302Bool = "[json.exception.type_error.302] type must be boolean, but is ";
const char* const Type302Number = "[json.exception.type_error.302] type must be number, but is ";
const char* const Type302String = "[json.exception.type_error.302] type must be string, but is ";

// Builds the line in the form exchange() returns, topic, blank and payload, through the same
// function the service's messages come from. Its exact bytes are checked in the message tests.
std::string err(const std::string& command, int code, const std::string& what)
{
    return "error " + IPC::MQTT::makeErrorMessage(command, code, what).payload;
}

// This form has null "samMetadata", as expected for errors that do not come from a SAM.
std::string rpcErr(const std::string& command, const std::string& id, int code, const std::string& what)
{
    const auto m = IPC::MQTT::makeRPCResponseError(command, id, code, what, json());
    return m.topic + " " + m.payload;
}

std::string rpcOk(const std::string& command, const std::string& id, const json& data)
{
    const auto m = IPC::MQTT::makeRPCResponseOK(command, id, data);
    return m.topic + " " + m.payload;
}

} // namespace

TEST_F(ServiceTest, HandlersOnAManagerThatRefusesEveryRequest)
{
    IdleManager idle;
    Service service(section(broker, base, {{"username", "u"}, {"password", "s3cret-pass"}}), idle.manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    Peer peer(broker, base);

    const std::string timeout = "Command timeout";
    // Info and status are taken from the manager directly, which is possible because a manager
    // that is not running does not change them in the meantime.
    const std::string emptyInfo = IPC::MQTT::makeInfoMessage(idle.manager.info()).payload;
    const json status = IPC::MQTT::statusToJson(idle.manager.status());
    // A configuration shown to callers has a set password replaced by eight asterisks, while the
    // user name stays readable.
    json shown = service.config().toJson();
    shown["password"] = "********";
    const std::string key = "00112233445566778899AABBCCDDEEFF";

    // Code 104 means that the request reached the manager, -1 that it failed before. The command
    // named in the answer is not always the topic: failures of "config/set" and some of "led/set"
    // say "error", and a refused "card/create" says "card/created". Integrators see these names,
    // so they are fixed here.
    const std::vector<HandlerCase> plain = {
        {"enable", "", {err("enable", 104, timeout)}},
        {"enable", R"({"autoread":"yes"})", {err("enable", -1, Type302Bool + std::string("string"))}},
        {"disable", "", {err("disable", 104, timeout)}},
        {"info/get", "", {"info " + emptyInfo}},
        {"status/get", "", {"status " + status.dump()}},
        {"config/get", "", {"config " + shown.dump()}},
        {"config/set", "", {err("error", -1, "[json.exception.type_error.312] cannot use update() with null")}},
        {"config/set", R"({"url":5,"password":"other-secret"})", {err("error", -1, Type302String + std::string("number"))}},
        {"beep", R"({"volume":1})", {err("beep", -1, Type302Number + std::string("null"))}},
        // A refused plain beep publishes nothing.
        {"beep", R"({"volume":1,"frequency":2,"on_msec":3,"off_msec":4})", {}},
        {"beep/valid", "", {}},
        {"beep/invalid", "ignored", {}},
        {"card/read", "", {err("card/read", 104, timeout)}},
        {"card/read", R"({"usageLogs":"x"})", {err("card/read", -1, Type302Number + std::string("string"))}},
        {"card/write", R"({"data":{"a":1}})", {err("card/write", 104, timeout)}},
        {"card/create", "", {err("card/create", -1, Type302String + std::string("null"))}},
        {"card/create", "[1]", {err("card/create", -1, "Payload is not a JSON object")}},
        {"card/create", R"({"template":"VornDESv1"})", {err("card/created", 104, timeout)}},
        {"sam/enable", "", {err("sam/enable", 104, timeout)}},
        {"sam/disable", R"({"slot":"a"})", {err("sam/disable", -1, Type302Number + std::string("string"))}},
        {"led/set", "", {err("error", -1, "Malformed json")}},
        {"led/set", R"({"mask":"xyz"})", {err("error", -1, "stoul")}},
        {"led/set", R"({"mask":5})", {err("led/set", -1, Type302String + std::string("number"))}},
    };
    for (const auto& c : plain) {
        SCOPED_TRACE(c.topic + " " + c.payload);
        EXPECT_EQ(exchange(peer, base, c.topic, c.payload), c.published);
    }
    // The same handlers as remote calls: the answer goes to the caller's response topic, and a
    // refused beep, silent as a plain command, is now reported.
    const std::vector<HandlerCase> rpc = {
        {"info/get/request/1", "", {rpcOk("info/get", "1", IPC::MQTT::infoToJson(idle.manager.info()))}},
        {"status/get/request/2", "", {rpcOk("status/get", "2", status)}},
        {"config/get/request/3", "", {rpcOk("config/get", "3", shown)}},
        {"config/set/request/4", "[1]", {rpcErr("config/set", "4", -1, "[json.exception.type_error.312] cannot use update() with array")}},
        {"config/set/request/5", R"({"base":{}})", {rpcErr("config/set", "5", -1, Type302String + std::string("object"))}},
        {"beep/request/6", "{}", {rpcErr("beep", "6", -1, Type302Number + std::string("null"))}},
        {"beep/request/7", R"({"volume":1,"frequency":2,"on_msec":3,"off_msec":4})", {rpcErr("beep", "7", 104, timeout)}},
        {"enable/request/8", R"({"autoread":1})", {rpcErr("enable", "8", -1, Type302Bool + std::string("number"))}},
        {"enable/request/9", "", {rpcErr("enable", "9", 104, timeout)}},
        {"disable/request/10", "", {rpcErr("disable", "10", 104, timeout)}},
        {"card/create/request/11", "", {rpcErr("card/create", "11", -1, Type302String + std::string("null"))}},
        {"card/read/request/12", "", {rpcErr("card/read", "12", 104, timeout)}},
        {"card/write/request/13", R"({"template":5})", {rpcErr("card/write", "13", -1, Type302String + std::string("number"))}},
        {"sam/command/request/14", R"({"slot":0})", {rpcErr("sam/command", "14", -1, Type302String + std::string("null"))}},
        {"sam/unlock/request/15", "{}", {rpcErr("sam/unlock", "15", -1, Type302Number + std::string("null"))}},
        {"sam/unlock/request/16", R"({"slot":0,"key":")" + key + R"("})", {rpcErr("sam/unlock", "16", 104, timeout)}},
        {"led/set/request/17", "", {rpcErr("led/set", "17", -1, "Malformed json")}},
        {"led/set/request/18", R"({"mask":"zz"})", {rpcErr("led/set", "18", -1, "stoul")}},
        // Escapes the handler: reported on "error" and, so the caller is not left waiting, on
        // its response topic too.
        {"led/set/request/19", R"({"mask":5})",
         {err("led/set/request/19", -1, Type302String + std::string("number")),
          rpcErr("led/set", "19", -1, Type302String + std::string("number"))}},
    };
    for (const auto& c : rpc) {
        SCOPED_TRACE(c.topic + " " + c.payload);
        EXPECT_EQ(exchange(peer, base, c.topic, c.payload), c.published);
    }
    // Refused sections left the running one as it was.
    EXPECT_EQ(service.config().toJson(), section(broker, base, {{"username", "u"}, {"password", "s3cret-pass"}}).toJson());
    // Payloads that can carry a key or a password are logged by length only.
    for (const auto& line : log.messages()) {
        // The key was sent with "sam/unlock", "other-secret" with a refused "config/set", and
        // "s3cret-pass" is in the running section, so the three checks cover request payloads and
        // the service's own settings.
        EXPECT_EQ(line.find(key), std::string::npos) << line;
        EXPECT_EQ(line.find("other-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
    }
    // The payload has 17 characters before the key, 32 of key and 2 after it, so the line reads
    // "(51 bytes)".
    EXPECT_TRUE(log.contains(M + "Data     : (" + std::to_string(std::string(R"({"slot":0,"key":")" + key + R"("})").size()) +
                             " bytes)"));
    // A payload of a command that carries no secret is still logged in full.
    EXPECT_TRUE(log.contains(M + "Data     : {\"usageLogs\":\"x\"}"));
    EXPECT_TRUE(log.contains(M + "ERROR : Malformed json"));
    EXPECT_TRUE(log.contains(M + "ERROR : Mask value not a hex string : stoul "));
}

TEST(ServiceArguments, SamCommandArguments)
{
    struct Case
    {
        const char* command;
        json payload;
        const char* name;
        json args;
    };
    // "unlock" copies "key" into the arguments, whatever its type, and keeps those already in
    // "args"; with neither given the result is null. "enable" ignores "key". "sam/command" takes
    // the name from the payload and passes "args" on as it is, even an array. For "generateMac",
    // keyRefPos 3 becomes position 3 with version 0 unless keyRefVer is given, and macTruncate 8
    // becomes size 8.
    const Case cases[] = {
        {"sam/unlock", {{"slot", 0}, {"key", "0011"}}, "unlock", {{"key", "0011"}}},
        {"sam/unlock", {{"slot", 0}, {"args", {{"x", 1}}}, {"key", 7}}, "unlock", {{"x", 1}, {"key", 7}}},
        {"sam/unlock", {{"slot", 0}}, "unlock", json()},
        {"sam/enable", {{"slot", 1}, {"key", "k"}}, "enable", json()},
        {"sam/command", {{"slot", 0}, {"command", "enable"}, {"args", {1, 2}}}, "enable", {1, 2}},
        {"sam/generateMac", {{"slot", 0}, {"keyRefPos", 3}, {"macTruncate", 8}, {"data", "AB"}, {"filename", "f"}},
         "generateMac", {{"key", {{"position", 3}, {"version", 0}}}, {"size", 8}, {"data", "AB"}, {"filename", "f"}}},
        {"sam/generateMac", {{"slot", 0}, {"keyRefPos", 3}, {"keyRefVer", 2}}, "generateMac",
         {{"key", {{"position", 3}, {"version", 2}}}}},
        // Without "keyRefPos" nothing is copied: "args" goes unchanged.
        {"sam/generateMac", {{"slot", 0}, {"args", {{"a", 1}}}, {"macTruncate", 8}, {"data", "AB"}}, "generateMac",
         {{"a", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
        // Fresh outputs for each case, so a value that samArguments did not write cannot be left
        // over from the case before.
        std::string name;
        json args;
        Service::samArguments(c.command, c.payload, name, args);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(args, c.args);
    }
    std::string name;
    json args;
    // Here "command" is missing, and in the next line "key" cannot be added because "args" is a
    // text. Both leave samArguments as exceptions.
    EXPECT_THROW(Service::samArguments("sam/command", json{{"slot", 0}}, name, args), json::type_error);
    EXPECT_THROW(Service::samArguments("sam/unlock", json{{"args", "text"}, {"key", 1}}, name, args), json::type_error);
}

TEST(ServiceArguments, LedMask)
{
    // "failure" is empty on success. A mask that cannot be converted is reported there with
    // fromMask still true and mask 0, so callers must look at "failure" before using the mask.
    struct Case
    {
        json payload;
        bool fromMask;
        int mask;
        const char* failure;
    };
    // Red and blue give 9, all four colours 15; only a JSON true counts, not "true" or 1. A "mask"
    // wins over colours and keeps its low eight bits: 0x1A2 becomes 0xA2. std::stoul skips leading
    // blanks and stops at the first character that is no hex digit, so "  ff zz" is 0xFF, while
    // "xyz" and a value too large for it both fail with the text "stoul".
    const Case cases[] = {
        {{{"red", true}, {"blue", true}}, false, 9, ""},
        {{{"red", true}, {"green", true}, {"yellow", true}, {"blue", true}}, false, 15, ""},
        {{{"red", "true"}, {"green", 1}}, false, 0, ""},
        {json::object(), false, 0, ""},
        {json(), false, 0, ""},
        {{{"mask", "1A2"}}, true, 0xA2, ""},
        {{{"mask", "0x0f"}, {"red", true}}, true, 0x0F, ""},
        {{{"mask", "  ff zz"}}, true, 0xFF, ""},
        {{{"mask", "xyz"}}, true, 0, "stoul"},
        {{{"mask", "FFFFFFFFFFFFFFFFFFFF"}}, true, 0, "stoul"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        const auto r = Service::ledRequest(c.payload);
        EXPECT_EQ(r.fromMask, c.fromMask);
        EXPECT_EQ(r.mask, c.mask);
        EXPECT_EQ(r.failure, c.failure);
    }
    // A mask that is no string throws instead of filling "failure", which is why "led/set" has two
    // kinds of error answer.
    EXPECT_THROW(Service::ledRequest(json{{"mask", 5}}), json::type_error);
}

TEST_F(ServiceTest, EventsOfAManagerOnTheTwn4)
{
    Twn4 twn4;
    // Without a link to the reader nothing below could work, so the test ends here rather than in
    // a time-out.
    ASSERT_FALSE(twn4.link().empty());
    // As the daemon runs by default: the card formats registered, SAMs expected, none inserted.
    const auto savedFormats = RFID::CardReaderFactory::registry();
    Cards::registerReaders();
    // The registry is shared by the whole process. Restoring it in a destructor also covers an
    // early return from a failed ASSERT, and being declared before the manager it runs after the
    // manager is gone.
    struct Restore {
        std::shared_ptr<const RFID::CardReaderFactory::Registry> saved;
        ~Restore() { RFID::CardReaderFactory::restore(saved); }
    } restore{savedFormats};
    Recorder events;
    RFID::Manager manager(RFID::Config(twn4.section({{"samEnabled", true}})), std::make_shared<NFC::Reader>());
    // Attached before the manager runs, so that no event is missed.
    events.attach(manager);
    Service service(section(broker, base), manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    Peer peer(broker, base);
    // Started only once the peer has subscribed, so the peer sees the states from the beginning.
    manager.runAsync();
    ASSERT_TRUE(waitState(peer, 1));
    EXPECT_EQ(json::parse(peer.waitMessage("info"))["service"]["type"], "rfid");

    // Status messages are skipped because the manager publishes its change of state on its own,
    // before or after the marker's answer.
    EXPECT_EQ(exchange(peer, base, "enable", R"({"autoread":true})", true), std::vector<std::string>{});
    // Marks the status messages seen so far, so that state 3 below has to come from the card
    // placed next.
    size_t statuses = peer.on("status").size();
    ASSERT_TRUE(waitState(peer, 2));

    // A blank DESFire card.
    twn4.place({{"kind", "desfire"}, {"uid", DesfireUid}, {"applications", json::array()}});
    EXPECT_EQ(peer.waitMessage("card/found"), R"({"type":256,"uid":")" + DesfireUid + R"("})");
    EXPECT_TRUE(waitState(peer, 3, statuses));
    // A blank card matches no registered format, hence the template "unknown"; nothing was read,
    // so "data" is missing, and the error reports the absent SAM.
    EXPECT_EQ(peer.waitMessage("card/autoread"),
              R"({"error":{"code":301,"what":"No active SAM"},"template":"unknown","type":256,"uid":")" + DesfireUid +
                  R"("})");
    EXPECT_TRUE(events.waitFor("autoread:unknown:301:No active SAM"));
    // State 2 has been published before the card came, so the count has to be renewed here for the
    // removal to be what the wait sees.
    statuses = peer.on("status").size();
    twn4.remove();
    EXPECT_EQ(peer.waitMessage("card/removed"), R"({"type":256,"uid":")" + DesfireUid + R"("})");
    EXPECT_TRUE(waitState(peer, 2, statuses));

    // Successful plain commands publish nothing; the remote calls answer.
    EXPECT_EQ(exchange(peer, base, "led/set", R"({"red":true,"blue":true})", true), std::vector<std::string>{});
    const char* beep = R"({"volume":50,"frequency":2000,"on_msec":10,"off_msec":10})";
    EXPECT_EQ(exchange(peer, base, "beep", beep, true), std::vector<std::string>{});
    EXPECT_EQ(exchange(peer, base, "beep/request/1", beep, true), std::vector<std::string>{rpcOk("beep", "1", json())});
    // A reader without SAMs answers 301.
    for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
             {"sam/unlock/request/2", R"({"slot":0,"key":"00112233445566778899AABBCCDDEEFF"})"},
             {"sam/command/request/3", R"({"slot":0,"command":"enable"})"}}) {
        const auto answer = exchange(peer, base, topic, payload, true);
        ASSERT_EQ(answer.size(), 1u) << topic;
        const std::string command = Service::extractRpcCommand(topic);
        // The answer must begin with the response topic of exactly this command and id.
        ASSERT_EQ(answer[0].rfind(command + "/response/" + Service::extractRpcID(topic) + " ", 0), 0u) << answer[0];
        // Topics contain no blank, so the payload starts after the first one, even if it contains
        // blanks itself.
        const json j = json::parse(answer[0].substr(answer[0].find(' ') + 1));
        EXPECT_EQ(j["completed"], false);
        EXPECT_EQ(j["error"]["code"], 301);
        EXPECT_EQ(j["error"]["command"], command);
    }

    // State 1 was published at the start too, so only messages after this count may satisfy the
    // wait.
    statuses = peer.on("status").size();
    EXPECT_EQ(exchange(peer, base, "disable", "", true), std::vector<std::string>{});
    EXPECT_TRUE(waitState(peer, 1, statuses));
    manager.stop();
}

TEST_F(ServiceTest, AReaderThatDoesNotOpenGivesErrorStatusAndErrors)
{
    RFID::Manager manager(RFID::Config(scriptedSection(tempDir(), {{"device", "/nonexistent/rfid"}})),
                          std::make_shared<NFC::Reader>());
    Service service(section(broker, base), manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    Peer peer(broker, base);
    manager.runAsync();
    ASSERT_TRUE(waitState(peer, 5));
    // Waiting for a second message shows that the failure is reported again, not just once.
    ASSERT_NE(peer.waitMessage("error", 2, 20000), "");
    const json first = json::parse(peer.waitMessage("error", 1));
    EXPECT_EQ(first["code"], 100);
    // Errors that no command caused carry the command "none".
    EXPECT_EQ(first["command"], "none");
    // The last status in state 5 is the one that is kept and checked.
    json errorStatus;
    for (const auto& m : peer.on("status")) {
        const json j = json::parse(m.payload);
        if (j["device"]["state"] == 5)
            errorStatus = j["device"]["error"];
    }
    EXPECT_EQ(errorStatus["code"], 100);
    // The text depends on how opening the device failed, so only its type is checked: a string,
    // not null.
    EXPECT_TRUE(errorStatus["what"].is_string());
    manager.stop();
}

// Requests refused before any handler: a retained one that would change a card, the reader or
// a setting (the broker hands it over again at every subscription), and a payload that is
// JSON but no object. Each is answered where its caller waits.
TEST_F(ServiceTest, RetainedAndNonObjectRequestsAreRefused)
{
    IdleManager idle;
    Peer peer(broker, base);
    // Left on the broker before the service subscribes: delivered with the retain flag.
    const std::vector<std::pair<std::string, std::string>> retained = {
        {"card/write", R"({"data":{"a":1}})"},
        {"card/write/request/r1", R"({"data":{"a":1}})"},
        {"config/set", R"({"base":"elsewhere"})"},
        {"enable", "{}"},
        {"sam/personalize/request/r2", R"({"slot":0,"args":{"keys":"x.dat"}})"},
        {"status/get/request/r3", "{}"}, // an empty retained payload would clear the topic
    };
    // The last argument sets the retain flag, so the broker stores each request and hands it to
    // the service when it subscribes.
    for (const auto& [topic, payload] : retained)
        peer.client().publish(Utils::combinePath(base, topic), payload, 1, true);
    const std::string ignored = "Retained request ignored";
    // Plain requests are refused on "error" and remote calls on their response topic. The list
    // leaves out r3, which only reads.
    const std::vector<std::string> refusals = {
        err("card/write", -1, ignored), rpcErr("card/write", "r1", -1, ignored), err("config/set", -1, ignored),
        err("enable", -1, ignored), rpcErr("sam/personalize", "r2", -1, ignored)};

    Service service(section(broker, base), idle.manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    // Everything received, in the "<topic> <payload>" form of err() and rpcErr(), so whole lines
    // can be compared. The peer's own requests are among them.
    const auto published = [&] {
        std::vector<std::string> out;
        for (const auto& r : peer.recorder().received())
            out.push_back(r.topic.substr(base.size() + 1) + " " + r.payload);
        return out;
    };
    const auto has = [&](const std::string& line) {
        const auto all = published();
        return std::find(all.begin(), all.end(), line) != all.end();
    };
    // The order of stored messages is not relied on, so each refusal is searched for by itself.
    for (const auto& r : refusals)
        EXPECT_TRUE(testsync::waitUntil([&] { return has(r); }, std::chrono::milliseconds(15000))) << r;
    // A request that only reads is still answered.
    EXPECT_TRUE(testsync::waitUntil([&] {
        for (const auto& r : peer.on("status/get/response/r3"))
            if (json::parse(r.payload)["completed"] == true)
                return true;
        return false;
    }, std::chrono::milliseconds(15000)));
    EXPECT_EQ(service.config().base(), base) << "the retained config/set changed nothing";
    EXPECT_TRUE(log.contains(M + ignored + ": card/write/request/r1"));

    // Non-object JSON on every request topic, plain and remote: refused with -1. "config/set"
    // refuses it itself with the library's text; an empty payload stays an empty request.
    const std::string notObject = "Payload is not a JSON object";
    // Runs on over all payloads, so a response topic is never used twice.
    int id = 0;
    // A number, a string, an array and null. The text "null" is refused although it parses to the
    // same value as an empty payload, so the check has to tell the two apart.
    for (const char* payload : {"5", "\"x\"", "[true]", "null"}) {
        for (const auto& entry : Service::MessageHandlers) {
            if (entry.first == "config/set")
                continue;
            SCOPED_TRACE(entry.first + " " + payload);
            EXPECT_EQ(exchange(peer, base, entry.first, payload), std::vector<std::string>{err(entry.first, -1, notObject)});
        }
        for (const auto& entry : Service::RpcMessageHandlers) {
            if (entry.first == "config/set")
                continue;
            // The table entry is a pattern and "+" cannot be published to, so a concrete SAM
            // command stands in for it.
            const std::string command = entry.first == "sam/+" ? "sam/enable" : entry.first;
            const std::string n = std::to_string(++id);
            SCOPED_TRACE(command + " " + payload);
            EXPECT_EQ(exchange(peer, base, command + "/request/" + n, payload),
                      std::vector<std::string>{rpcErr(command, n, -1, notObject)});
        }
    }
    EXPECT_EQ(exchange(peer, base, "config/set/request/c1", "null"),
              std::vector<std::string>{rpcErr("config/set", "c1", -1, "[json.exception.type_error.312] cannot use update() with null")});
    // An empty payload passes the check and reaches the manager, which answers 104 instead of -1.
    EXPECT_EQ(exchange(peer, base, "sam/enable", ""), std::vector<std::string>{err("sam/enable", 104, "Command timeout")});
}

// New connection settings that do not connect are given up for the last ones that did, within
// the bound, and the daemon answers on its old base again.
TEST_F(ServiceTest, ConfigSetThatCannotConnectIsUndone)
{
    // Two ways to fail: no listener at the address, and a reachable broker with credentials that
    // cannot be used, since MQTT 3.1.1 does not allow a password without a user name.
    struct Case {
        const char* what;
        json settings;
    } cases[] = {
        {"nothing listens at the new address", {{"url", "127.0.0.1:" + std::to_string(test::freeLoopbackPort())}}},
        {"a password without a user name", {{"url", broker.address()}, {"password", "s3cret"}}},
    };
    IdleManager idle;
    Service service(section(broker, base), idle.manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    Peer peer(broker, base);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string moved = uniqueBase();
        json settings = c.settings;
        // The base changes together with the settings, so the messages show by their topic whether
        // the new or the old section is in force.
        settings["base"] = moved;
        // Subscribed before the request, because the answer to "config/set" is sent under the new
        // base at once, before the new connection has been tried.
        Peer newPeer(broker, moved);
        log.clear();
        // Forgets earlier status and config messages, so those awaited below belong to this
        // round's return.
        peer.clear();
        const std::string id = std::to_string(++n);
        const auto start = std::chrono::steady_clock::now();
        peer.send("config/set/request/" + id, settings.dump());
        EXPECT_EQ(json::parse(newPeer.waitMessage("config/set/response/" + id))["data"]["base"], moved);
        // Three failed attempts (or 30 s), then back on the old settings.
        ASSERT_TRUE(testsync::waitUntil([&] { return !log.withPrefix(M + "New connection settings failed 3 times").empty(); },
                                        std::chrono::milliseconds(45000)));
        // A status under the old base shows that the connection is up again with the earlier
        // settings.
        EXPECT_NE(peer.waitMessage("status", 1, 30000), "");
        peer.send("status/get/request/back" + id, "");
        EXPECT_EQ(json::parse(peer.waitMessage("status/get/response/back" + id, 1, 30000))["completed"], true);
        const double seconds = testsync::msSince(start) / 1000.0;
        // Measured from the request, so it covers the failed attempts, the return and the first
        // answered command.
        EXPECT_LT(seconds, 45.0);
        std::cout << "[ figure   ] " << c.what << ": answering on the old base after " << seconds << " s\n";
        EXPECT_EQ(service.config().base(), base);
        EXPECT_EQ(json::parse(peer.waitMessage("config"))["base"], base) << "the retained config is the one in force";
        // The password of the refused section must not show up in the log, and neither may a
        // connection time-out.
        for (const auto& m : log.messages()) {
            EXPECT_EQ(m.find("Connection timeout"), std::string::npos) << m;
            EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
        }
    }
}

TEST_F(ServiceTest, ConfigSetResetsToDefaultsAndANewBaseReconnects)
{
    IdleManager idle;
    Service service(section(broker, base, {{"password", "pw"}, {"username", "u"}}), idle.manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    Peer peer(broker, base);

    // Only "base": every other key is back at its default (the URL too, used at the next
    // reconnection only).
    json reset = IPC::MQTT::Config().toJson();
    reset["base"] = base;
    EXPECT_EQ(exchange(peer, base, "config/set", json{{"base", base}}.dump()),
              std::vector<std::string>{"config " + reset.dump()});
    {
        // Subscribes after the change, so it can only get the configuration as a stored message.
        Peer late(broker, base);
        EXPECT_EQ(late.waitMessage("config"), reset.dump());
        EXPECT_TRUE(late.on("config").at(0).retained);
    }
    EXPECT_EQ(service.config().toJson(), reset);

    // A new base: answered under it at once, then the connection is renewed under it.
    const std::string moved = uniqueBase();
    Peer newPeer(broker, moved);
    log.clear();
    // The broker's address has to be given along with the base, as the renewed connection would
    // otherwise go to the default URL.
    peer.send("config/set/request/1", json{{"base", moved}, {"url", broker.address()}}.dump());
    const json answer = json::parse(newPeer.waitMessage("config/set/response/1"));
    EXPECT_EQ(answer["data"]["base"], moved);
    EXPECT_TRUE(log.waitFor(M + "Disconnected from MQTT Broker.", std::chrono::seconds(10)));
    ASSERT_TRUE(service.waitConnected(15000));
    EXPECT_TRUE(log.waitFor(M + "Subscribed to : " + moved + "/led/set"));
    // Seen under the new base without asking for it: the service publishes its status again on the
    // renewed connection.
    EXPECT_EQ(json::parse(newPeer.waitMessage("status"))["service"], true);
    newPeer.send("status/get/request/2", "");
    EXPECT_EQ(json::parse(newPeer.waitMessage("status/get/response/2"))["completed"], true);
}

namespace {

// The manager on the scripted driver, for what the simulator cannot show: a Monet terminal,
// a firmware update, a manager thread held in a search.
class ScriptedServiceTest : public ServiceTest {
protected:
    void SetUp() override
    {
        // The base class sets the log level the log checks need.
        ServiceTest::SetUp();
        // Reports what the scripted driver objects to as a failure of the running test.
        driver->setFailureHandler([](const std::string& message) { ADD_FAILURE() << message; });
    }
    void TearDown() override { std::filesystem::remove_all(firmware); }

    // Declared before the device, which is constructed from it.
    std::shared_ptr<ProgressDriver> driver = std::make_shared<ProgressDriver>();
    ScriptedDevice device{driver};
    ScriptedFormats formats;
    std::string firmware = tempDir();
};

} // namespace

TEST_F(ScriptedServiceTest, MonetPowerCycleAndUpdateProgress)
{
    using NfcTesting::Op;
    const NFC::Bytes uid{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The model name matters: the power cycle tested below is for a Monet terminal.
    healthy(*driver, describe("Terminal Technologies", "Monet", "1.0"));
    std::ofstream(firmware + "/MonetFW.mfh") << "x";
    driver->percents = {5, 10, 100};
    // The driver's expectations are the script of this test: the update ends with a reboot, the
    // search finds an EMV tag, the tag is gone, and then the reader no longer answers its status.
    driver->expect(Op::UpdateFirmware).answer([] {
        Sim::ScriptedDriver::Answer a;
        a.reboot = true;
        return a;
    }());
    driver->expect(Op::SearchTag).tag(NFC::Tag::EMV, uid, {});
    driver->expect(Op::EMVCheckPresence).result(false);
    // The reader is lost: Error, then the power cycle of a Monet terminal.
    driver->expect(Op::Status).result(false);
    formats.add("EMV");

    RFID::Manager manager(RFID::Config(scriptedSection(firmware)), std::make_shared<NFC::Reader>());
    Service service(section(broker, base), manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    Peer peer(broker, base);
    // A peer whose base is the board manager's topic, so that "power/set" can be awaited as a
    // relative topic.
    Peer board(broker, "vorn/pellarin-lpc");
    manager.runAsync();
    // Waiting for the second message first guarantees that the first is there; it carries the 5
    // percent from the driver's list, with 1 and 2 written as "01:02".
    ASSERT_NE(peer.waitMessage("update/progress", 2, 20000), "");
    EXPECT_EQ(peer.waitMessage("update/progress", 1), R"({"eta":"01:02","percent":5})");
    // Idle again after the update and the reopening.
    ASSERT_TRUE(testsync::waitUntil([&] {
        // Counts the status messages in state 1. The first comes from before the update, so a
        // single one would not show that the reader was reopened.
        size_t idle = 0;
        for (const auto& m : peer.on("status"))
            idle += json::parse(m.payload)["device"]["state"] == 1;
        return idle >= 2;
    }, std::chrono::milliseconds(20000)));
    ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(true, 1, 0); }));
    EXPECT_EQ(board.waitMessage("power/set", 1, 20000), R"({"rfidReader":false})");
    // Taken when the "off" message is seen, slightly after it was sent, so the measured pause is
    // if anything too short, and the lower bound remains strict.
    const auto off = std::chrono::steady_clock::now();
    EXPECT_EQ(board.waitMessage("power/set", 2, 10000), R"({"rfidReader":true})");
    EXPECT_GE(testsync::msSince(off), 1500.0);
    manager.stop();
}

TEST_F(ScriptedServiceTest, AFullQueueRefusesCommandsAtOnceAndTheServiceLivesOn)
{
    healthy(*driver, describe("T21xx", "Yarus", "1.0"));
    RFID::Manager manager(RFID::Config(scriptedSection(firmware)), std::make_shared<NFC::Reader>());
    Service service(section(broker, base), manager);
    // Declared after the manager, so that a failed assertion releases the held search before
    // the manager's destruction waits for its thread.
    SearchHold hold(*driver);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    Peer peer(broker, base);
    manager.runAsync();
    ASSERT_TRUE(waitState(peer, 1));
    // Starts the search that the hold catches. From waitHeld() on, the manager thread cannot carry
    // out a read until release().
    ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(false, 1, 0); }));
    hold.waitHeld();

    // The first read waits for the held manager thread; 100 wait in the queue; the rest is
    // refused at once, on each caller's response topic (plain requests on "error").
    const int total = 150;
    // With the plain one that makes 151 reads. One is being handled and 100 wait, so 50 are
    // refused; if the first has not left the queue when it fills, it is 51. The plain read is sent
    // last, so it meets a full queue.
    for (int i = 0; i < total; ++i)
        peer.send("card/read/request/" + std::to_string(i), "");
    peer.send("card/read", "");
    const std::string queueFull = "Queue full";
    const auto refusedCount = [&] {
        size_t n = 0;
        for (const auto& r : peer.recorder().received())
            n += r.payload.find(queueFull) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(testsync::waitUntil([&] { return refusedCount() >= 50; }, std::chrono::milliseconds(60000)))
        << refusedCount();
    // One snapshot for the upper bound: more than 51 would mean that the queue holds fewer than
    // 100.
    const size_t refused = refusedCount();
    EXPECT_LE(refused, 51u);
    EXPECT_EQ(peer.waitMessage("error"), IPC::MQTT::makeErrorMessage("card/read", 104, queueFull).payload);
    // Lets the held search return, after which the waiting reads are worked off.
    hold.release();
    // The service goes on: every remote call gets its one answer, refused or carried out.
    for (int i = 0; i < total; ++i) {
        const std::string id = std::to_string(i);
        const std::string answer = peer.waitMessage("card/read/response/" + id, 1, 60000);
        ASSERT_NE(answer, "") << "no answer to request " << id;
        if (answer.find(queueFull) != std::string::npos)
            EXPECT_EQ(answer, IPC::MQTT::makeRPCResponseError("card/read", id, 104, queueFull, json()).payload);
    }
    // Checked in a second loop, when all answers are in, so that a second answer to an early
    // request is noticed as well.
    for (int i = 0; i < total; ++i)
        EXPECT_EQ(peer.on("card/read/response/" + std::to_string(i)).size(), 1u);
    EXPECT_TRUE(service.isRunning());
    EXPECT_TRUE(log.contains(M + queueFull + ": " + base + "/card/read"));
    // The service first: its thread may be waiting on a read the manager still has to answer;
    // a read queued behind the manager's stop would be answered only at its destruction.
    service.stop();
    service.waitStop();
    manager.stop();
}
