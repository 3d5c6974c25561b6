// The dispenser's MQTT API against a private mosquitto: the manager on the simulated ELS10091
// (on a pty, with the real driver) or on a small fake driver, a second client watching
// everything below the base topic, and the log lines the service writes.
#include "dispenser/API/MQTT/Service.h"
#include "dispenser/ELS10091Driver.h"
#include "dispenser/Quillomat.h"
#include "sim/dispenser/Els10091Simulator.h"
#include "support/FakeDispenser.h"
#include "support/LogCapture.h"
#include "support/MQTTWatcher.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

using vorn::Quillomat::Quillomat;
using vorn::Quillomat::API::MQTT::Service;
using vorn::Quillomat::Dispensers::Status;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Model = Sim::Els10091Model;

namespace {

const std::string Base = "vorn/tvm/cardticket/dispenser";
const std::string Password = "pw-Zq81xk";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::atomic<int> issued{ 0 };

// Eject raises an error, issue finds no more cards.
std::unique_ptr<test::FakeDispenser> fakeDispenser()
{
    auto d = std::make_unique<test::FakeDispenser>();
    d->command = [](char c) -> ErrorCode {
        if (c == 'E')
            throw std::runtime_error("driver fault");
        if (c == 'I') {
            ++issued;
            return NoMoreCards;
        }
        return Success;
    };
    return d;
}

// Broker, watcher, dispenser (simulated or fake), manager and service, in that order.
struct Rig {
    struct Options {
        bool fake = false;
        int statusPeriod = 60000;
        // Published retained below the base before the service connects.
        std::vector<std::pair<std::string, std::string>> retained;
        // Armed on the simulated dispenser once the driver is open.
        std::vector<Model::Fault> faults;
    };

    LogCapture logs;
    test::Mosquitto broker;
    test::TempDir dir{ "dispsrvd-mqtt" };
    std::string link = dir.file("dispenser");
    std::string configFile = dir.file("dispsrvd.json");
    std::shared_ptr<Model> model = std::make_shared<Model>();
    std::unique_ptr<Sim::Els10091Simulator> sim;
    std::unique_ptr<test::MQTTWatcher> watch;
    std::shared_ptr<Quillomat> manager;
    std::shared_ptr<Service> service;

    explicit Rig(Options o)
    {
        for (const auto& [topic, payload] : o.retained)
            EXPECT_TRUE(broker.publish(Base + "/" + topic, payload, 1, true));
        json config = { { "mqtt", { { "url", broker.address() }, { "password", Password } } },
                        { "statusPeriod", o.statusPeriod } };
        std::ofstream(configFile) << config.dump();

        Quillomat::Factory factory;
        if (o.fake) {
            factory = [](const std::string&) { return fakeDispenser(); };
        } else {
            sim = std::make_unique<Sim::Els10091Simulator>(model, link);
            EXPECT_TRUE(sim->start()) << sim->error();
            factory = [](const std::string& device) {
                vorn::Quillomat::Dispensers::EltraSistemi::ELS10091::Driver::Timing t;
                t.ackTimeout = 300ms;
                t.replyTimeout = 700ms;
                t.byteTimeout = 300ms;
                t.drainQuiet = 50ms;
                t.pollSleep = 20ms;
                return std::make_unique<vorn::Quillomat::Dispensers::EltraSistemi::ELS10091::Driver>(device, t);
            };
        }
        watch = std::make_unique<test::MQTTWatcher>(broker.address(), Base);

        manager = std::make_shared<Quillomat>(link, configFile, factory);
        // After the driver's own start-up exchange.
        for (const auto& f : o.faults)
            model->arm(f);
        service = std::make_shared<Service>(manager);
        manager->activate();
        manager->start();
        service->start();
        EXPECT_TRUE(logs.waitFor("[MQTT::Service] Subscribed to topic '" + Base + "/issue/request/+'.", 10s));
    }
    explicit Rig() : Rig(Options{}) {}

    ~Rig()
    {
        if (::testing::Test::HasFailure())
            for (const auto& line : logs.messages())
                std::cerr << line << "\n";
        if (service)
            service->stop();
        manager->stop();
        service.reset();
        manager.reset();
    }

    std::vector<test::MQTTRecorder::Received> on(const std::string& topic) const { return watch->on(topic); }
    // Waits until `count` messages arrived on the topic; returns the last.
    test::MQTTRecorder::Received waitOn(const std::string& topic, size_t count = 1, std::chrono::milliseconds t = 15s)
    {
        watch->waitOn(topic, count, t);
        auto got = on(topic);
        EXPECT_GE(got.size(), count) << "on " << topic;
        return got.size() >= count ? got[count - 1] : test::MQTTRecorder::Received{ "", "", -1, false };
    }
    void request(const std::string& topic, const std::string& payload = "")
    {
        ASSERT_TRUE(broker.publish(Base + "/" + topic, payload));
    }
    size_t logCount(const std::string& text) const { return logs.count(text); }
};

std::string statusJson(bool service, const std::string& cartridge = "full", bool jammed = false)
{
    return json{ { "device",
                   { { "active", true }, { "cartridge", cartridge }, { "isJammed", jammed },
                     { "sensors", { false, false, false, false, false, false } } } },
                 { "service", service } }
        .dump();
}

} // namespace

TEST(DispenserMqtt, ConnectSubscribesInOrderAndPublishesStatusConfigAndInfo)
{
    Rig rig;
    std::vector<std::string> subscribing;
    for (const auto& m : rig.logs.messages())
        if (m.rfind("[MQTT::Service] Subscribing to topic", 0) == 0)
            subscribing.push_back(m);
    std::vector<std::string> expected;
    for (const char* t : { "config/get", "config/set", "info/get", "status/get", "accept/request/+",
                           "dispose/request/+", "eject/request/+", "issue/request/+" })
        expected.push_back("[MQTT::Service] Subscribing to topic '" + Base + "/" + t + "'.");
    EXPECT_EQ(subscribing, expected);
    EXPECT_TRUE(rig.logs.contains("[MQTT::Service] Connecting to MQTT broker " + rig.broker.address() +
                                  " (clientId=dispsrvd" + std::to_string(::getpid()) + ")."));

    auto status = rig.waitOn("status");
    EXPECT_EQ(status.payload, statusJson(true));
    EXPECT_EQ(status.qos, 2);
    auto config = rig.waitOn("config");
    EXPECT_EQ(config.payload, json({ { "mqtt", { { "base", Base }, { "url", rig.broker.address() }, { "username", "GrundkitUser" } } },
                                     { "statusPeriod", 60000 }, { "traceMaxSize", 4194304 } })
                                  .dump());
    EXPECT_EQ(config.qos, 2);
    auto info = rig.waitOn("info");
    EXPECT_EQ(info.payload,
              R"({"device":{"firmware":")" + rig.model->firmware() +
                  R"(","manufacturer":"EltraSistemi","model":"ELS10091","type":"serial"},"service":{"type":"dispenser","version":"1.0.7"}})");
    EXPECT_EQ(info.qos, 2);
    // Retained as published: a late subscriber gets all three.
    auto late = rig.broker.subscribe(Base + "/+", { "-C", "3", "-W", "10" });
    EXPECT_EQ(late->wait(15000), 0);
    size_t retained = 0;
    for (const auto& line : late->lines())
        retained += line.rfind(Base + "/", 0) == 0;
    EXPECT_EQ(retained, 3u);
    // Nothing on the base itself.
    EXPECT_TRUE(rig.on("").empty());

    // status/get with any payload is answered the same way.
    rig.request("status/get", "anything at all");
    EXPECT_EQ(rig.waitOn("status", 2).payload, statusJson(true));

    // The password went to the file, nowhere else.
    EXPECT_NE(readFile(rig.configFile).find(Password), std::string::npos);
    rig.service->stop();
    for (const auto& m : rig.watch->seen.received())
        EXPECT_EQ(m.payload.find(Password), std::string::npos) << m.topic;
    for (const auto& line : rig.logs.messages())
        EXPECT_EQ(line.find(Password), std::string::npos) << line;
}

TEST(DispenserMqtt, CardCommandsAnswerOnTheirResponseTopic)
{
    // The simulator's reply code "070" to the issue command: no more cards.
    Rig rig(Rig::Options{ .faults = { Model::Fault{ Model::Fault::Code, 'I', false, -1, "070" } } });
    struct Case {
        std::string request, response, payload;
    } cases[] = {
        { "issue/request/x1", "issue/response/x1", R"({"completed":false,"error":{"code":12,"description":"NoMoreCards"}})" },
        { "issue/request/x2", "issue/response/x2", R"({"completed":true})" },
        { "eject/request/7", "eject/response/7", R"({"completed":true})" },
        // The ejected card taken back in.
        { "accept/request/a", "accept/response/a", R"({"completed":true})" },
    };
    for (const auto& c : cases) {
        rig.request(c.request, "ignored");
        auto reply = rig.waitOn(c.response);
        EXPECT_EQ(reply.payload, c.payload) << c.request;
        EXPECT_EQ(reply.qos, 0);
        EXPECT_FALSE(reply.retained);
    }
    EXPECT_EQ(rig.model->card(), Model::CardAt::None);
}

TEST(DispenserMqtt, SilentDispenserPublishesOnlyConfigAndTimesOutCardCommands)
{
    Rig rig(Rig::Options{ .faults = { Model::Fault{ Model::Fault::Silent, -1, true, -1, "" } } });
    rig.waitOn("config");
    rig.request("status/get");
    rig.request("eject/request/9");
    EXPECT_EQ(rig.waitOn("eject/response/9").payload, R"({"completed":false,"error":{"code":16,"description":"Timeout"}})");
    rig.request("config/get");
    rig.waitOn("config", 2);
    EXPECT_TRUE(rig.on("status").empty());
    EXPECT_TRUE(rig.on("info").empty());
    EXPECT_TRUE(rig.on("error").empty());

    // The last word of a stopped service says so even when the dispenser is silent.
    rig.service->stop();
    auto last = rig.waitOn("status");
    EXPECT_EQ(json::parse(last.payload)["service"], false);
    EXPECT_EQ(last.qos, 2);
}

TEST(DispenserMqtt, ConfigSetAppliesOrReportsAndChangesNothing)
{
    Rig rig;
    rig.waitOn("config");
    const std::string before = readFile(rig.configFile);
    auto parseError = [](const std::string& text) {
        try {
            (void)json::parse(text);
        } catch (const json::parse_error& e) {
            return std::string(e.what());
        }
        return std::string("parsed");
    };
    struct Case {
        std::string payload, error;
    } refused[] = {
        { "{", parseError("{") },
        { R"({"statusPeriod":500} x)", parseError(R"({"statusPeriod":500} x)") },
        { R"({"statusPeriod":-5})", "" }, // the manager's own text
        { R"({"mqtt":7})", "" },
    };
    size_t errors = 0;
    for (const auto& c : refused) {
        rig.request("config/set", c.payload);
        auto e = rig.waitOn("error", ++errors);
        const json j = json::parse(e.payload);
        EXPECT_EQ(j["command"], Base + "/config/set");
        if (!c.error.empty())
            EXPECT_EQ(j["error"], c.error) << c.payload;
        else
            EXPECT_FALSE(j["error"].get<std::string>().empty()) << c.payload;
        EXPECT_EQ(e.qos, 0);
        EXPECT_FALSE(e.retained);
    }
    EXPECT_EQ(readFile(rig.configFile), before);
    EXPECT_EQ(rig.on("config").size(), 1u);
    EXPECT_EQ(rig.logCount("[MQTT::Service] Restarting..."), 1u); // the one of activate

    rig.request("config/set", R"({"statusPeriod":500})");
    auto config = rig.waitOn("config", 2);
    EXPECT_EQ(json::parse(config.payload)["statusPeriod"], 500);
    EXPECT_EQ(json::parse(config.payload)["mqtt"].count("password"), 0u);
    const json file = json::parse(readFile(rig.configFile));
    EXPECT_EQ(file["statusPeriod"], 500);
    EXPECT_EQ(file["mqtt"]["password"], Password);
    rig.request("config/get");
    rig.waitOn("config", 3);
}

TEST(DispenserMqtt, RetainedRequestsAreNotReplayed)
{
    // Left retained on the broker: delivered with the retained flag at connection.
    Rig rig(Rig::Options{ .fake = true,
                          .retained = { { "issue/request/r1", "x" },
                                        { "config/set", R"({"mqtt":{"username":"again"}})" },
                                        { "info/get", "x" } } });
    auto response = rig.waitOn("issue/response/r1");
    EXPECT_EQ(response.payload, R"({"completed":false,"error":{"code":1,"description":"Retained request ignored"}})");
    EXPECT_EQ(issued, 0);
    auto error = rig.waitOn("error");
    EXPECT_EQ(error.payload, json({ { "command", Base + "/config/set" }, { "error", "Retained request ignored" } }).dump());
    // A retained get is still answered: the one at connection and the replayed request.
    rig.waitOn("info", 2);
    EXPECT_EQ(rig.logCount("[MQTT::Service] Connected to MQTT Broker"), 1u);
    EXPECT_EQ(json::parse(readFile(rig.configFile))["mqtt"]["username"], "GrundkitUser");
}

TEST(DispenserMqtt, DispatchErrorsAndRaisedErrors)
{
    Rig rig(Rig::Options{ .fake = true });
    rig.waitOn("info");
    // Cannot arrive through the subscriptions; fed to the listener directly.
    rig.service->onMessageReceived(Base + "/foo/bar", "", 0, false);
    EXPECT_EQ(rig.waitOn("error").payload, json({ { "command", Base + "/foo/bar" }, { "error", "Invalid topic" } }).dump());
    rig.service->onMessageReceived(Base + "/eject/request/5", "", 0, false);
    EXPECT_EQ(rig.waitOn("eject/response/5").payload, R"({"completed":false,"error":{"code":1,"description":"driver fault"}})");
    // Bytes that are no UTF-8 neither crash nor stop the answer.
    rig.service->onMessageReceived(Base + "/config/set", "{\"a\xff", 0, false);
    rig.waitOn("error", 2);

    // The base cut after its first occurrence and one more character.
    struct Case {
        std::string topic, relative;
    } cases[] = {
        { Base + "/status/get", "status/get" },
        { "x/" + Base + "/a", "a" },
        { Base, "" },
        { Base + "/", "" },
        { "other/topic", "other/topic" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(rig.service->removeBase(c.topic), c.relative) << c.topic;
    EXPECT_TRUE(rig.service->isRpc("issue/request/1/2"));
    EXPECT_EQ(Service::extractRpcID("issue/request/1/2"), "1/2");
    EXPECT_FALSE(rig.service->isRpc("print/request/1"));
    EXPECT_FALSE(rig.service->isRpc("issue/response/1"));
}

TEST(DispenserMqtt, NewMqttSettingsRestartTheConnectionOnce)
{
    Rig rig(Rig::Options{ .fake = true });
    rig.waitOn("info");
    rig.request("config/set", R"({"mqtt":{"username":"other","password":"pw-New77"}})");
    // The last status of the old connection, then everything again on the new one.
    auto services = [&] {
        std::vector<bool> out;
        for (const auto& m : rig.on("status"))
            if (m.qos == 2)
                out.push_back(json::parse(m.payload)["service"]);
        return out;
    };
    EXPECT_TRUE(testsync::waitUntil([&] { return services().size() >= 3; }, 15s));
    rig.waitOn("info", 2);
    rig.waitOn("config", 3); // at connection, then the answer (either order)
    EXPECT_TRUE(rig.logs.waitFor("[MQTT::Service] Restarted!"));
    EXPECT_EQ(services(), (std::vector<bool>{ true, false, true }));
    // The restart's own disconnect must not add a connection once its retry pause is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(Service::RetryPauseMs + 1000));
    EXPECT_EQ(rig.logCount("[MQTT::Service] Connected to MQTT Broker"), 2u);
    EXPECT_EQ(rig.on("info").size(), 2u);
    const json file = json::parse(readFile(rig.configFile));
    EXPECT_EQ(file["mqtt"]["username"], "other");
    EXPECT_EQ(file["mqtt"]["password"], "pw-New77");
    // The new password went to the file and the broker, never to a log line or a publication.
    for (const auto& m : rig.watch->seen.received())
        if (m.topic != Base + "/config/set") // the request itself
            EXPECT_EQ(m.payload.find("pw-New77"), std::string::npos) << m.topic;
    for (const auto& line : rig.logs.messages())
        EXPECT_EQ(line.find("pw-New77"), std::string::npos) << line;
}

TEST(DispenserMqtt, BrokerLossReconnectsAndStopEndsRetries)
{
    Rig rig(Rig::Options{ .fake = true });
    rig.watch->seen.reconnect(&rig.watch->client, 300);
    rig.waitOn("info");
    rig.broker.kill();
    ASSERT_TRUE(rig.logs.waitFor("[MQTT::Service] Disconnected from MQTT Broker.", 10s));
    rig.broker.start();
    // Generous: on a loaded machine the reconnect may need several retry pauses.
    ASSERT_TRUE(testsync::waitUntil([&] { return rig.logCount("[MQTT::Service] Connected to MQTT Broker") == 2; }, 60s));
    ASSERT_TRUE(testsync::waitUntil([&] { return rig.logCount("[MQTT::Service] Subscribed to topic '" + Base + "/issue/request/+'.") == 2; }, 30s));
    // The watcher reconnects by itself but subscribes only here: it must be back, and its
    // subscription in place, before the request whose answer it is to see.
    ASSERT_TRUE(rig.watch->seen.waitFor("connected", 60s));
    rig.watch->client.subscribe(Base + "/#", 2);
    ASSERT_TRUE(rig.watch->seen.waitFor("subscribed " + Base + "/#", 30s));
    rig.request("info/get");
    rig.waitOn("info", 2);

    // Lost again and stopped during the retry pause: no connection afterwards.
    rig.watch->seen.stopReconnecting();
    rig.broker.kill();
    ASSERT_TRUE(testsync::waitUntil([&] { return rig.logCount("[MQTT::Service] Disconnected from MQTT Broker.") == 2; }, 10s));
    rig.service->stop();
    rig.broker.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(Service::RetryPauseMs + 1500));
    EXPECT_EQ(rig.logCount("[MQTT::Service] Connected to MQTT Broker"), 2u);
}

TEST(DispenserMqtt, DestroyedDuringARetryPause)
{
    auto rig = std::make_unique<Rig>(Rig::Options{ .fake = true });
    rig->broker.kill();
    ASSERT_TRUE(rig->logs.waitFor("[MQTT::Service] Disconnected from MQTT Broker.", 10s));
    // No stop: the pause ends with the service, and no library thread reaches it afterwards.
    rig->service.reset();
    rig->broker.start();
    std::this_thread::sleep_for(500ms);
    rig.reset();
}

TEST(DispenserMqtt, StatusChangesArePublishedOnceEach)
{
    Rig rig(Rig::Options{ .statusPeriod = 100 });
    rig.waitOn("status");
    auto changes = [&] {
        size_t n = 0;
        for (const auto& m : rig.on("status"))
            n += m.qos == 0;
        return n;
    };
    auto step = [&](size_t n) {
        EXPECT_TRUE(testsync::waitUntil([&] { return changes() >= n; }, 15s)) << n;
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(changes(), n);
        auto all = rig.on("status");
        return json::parse(all.back().payload);
    };
    rig.model->setLevel(Model::Level::Empty);
    EXPECT_EQ(step(1)["device"]["cartridge"], "empty");
    // A jam shows when a command meets it.
    rig.model->setJammed(true);
    rig.request("issue/request/j");
    EXPECT_EQ(rig.waitOn("issue/response/j").payload, R"({"completed":false,"error":{"code":5,"description":"JammingError"}})");
    EXPECT_EQ(step(2)["device"]["isJammed"], true);
    rig.model->setSensors({ true, false, true, false, false, false });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(changes(), 2u);
    rig.sim->unplug();
    EXPECT_EQ(step(3)["device"]["active"], false);
    rig.sim->plug();
    EXPECT_EQ(step(4)["device"]["active"], true);
}
