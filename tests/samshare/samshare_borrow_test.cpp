// The SAM manager's borrowing side against fake lenders on a private broker: the subscriptions,
// the lenders' statuses and removal messages, what a new remote SAM costs, the client's loss
// and return, and a broker behind TLS. Each case runs in a child process: the slot statuses
// and the provider are held once per process.
#include "rfid/SAMManager.h"

#include "Log.h"
#include "samshare/SamShare.h"
#include "samshare/SamShareTesting.h"
#include "support/LogCapture.h"
#include "support/SamTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using nlohmann::json;
using SamShareTesting::Lender;
using SamTesting::inChild;
using SamTesting::SimReader;

namespace {

const std::string Lender1 = "vorn/dev1/rfid";
const std::vector<std::string> Topics = {"vorn/rfid", "vorn/+/rfid", "vorn/+/+/rfid"};

json element(const std::string& uid, int slot, json changes = json::object())
{
    json e = {{"slot", slot},   {"type", 1},          {"template", "Depot"}, {"unlocked", true},
              {"uid", uid},     {"name", "MIFARE"},   {"production", "2021-03-15"},
              {"batch", "0102030405"}, {"mode", "AV2"}, {"vendor", "NXP"}, {"version", "v1.2"},
              {"atr", "3B9F"},  {"enabled", true}};
    e.update(changes);
    return e;
}

// (A vector: one braced element would make a copy of it, not an array.)
std::string status(const std::vector<json>& sams)
{
    return json{{"service", true}, {"device", {{"sams", json(sams)}}}}.dump();
}

RFID::Config remoteConfig(const std::string& broker)
{
    return RFID::Config(json{{"samServer", {{"broker", broker}, {"username", ""}, {"password", ""}, {"topics", Topics}}}});
}

// The manager's signals, emitted on the client's delivery thread, as "added UID" and so on.
class Signals {
public:
    explicit Signals(RFID::SAMManager& m)
    {
        m.added.connect([this](std::shared_ptr<RFID::SAM> s) { add("added " + s->info().uid); });
        m.removed.connect([this](std::shared_ptr<RFID::SAM> s) { add("removed " + s->info().uid); });
        m.changed.connect([this](std::shared_ptr<RFID::SAM> s) { add("changed " + s->info().uid); });
    }
    /// Waits until `n` events are there, then takes them all.
    std::vector<std::string> take(size_t n)
    {
        testsync::waitUntil([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_events.size() >= n;
        });
        return take();
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_events, {});
    }

private:
    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(e);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// The manager's log lines from a count on.
std::vector<std::string> linesFrom(const LogCapture& capture, size_t from)
{
    const auto all = capture.withPrefix("[SAMManager] ");
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

// Messages of one connection are handled one at a time in order: once the handler of a
// message sent afterwards has begun, everything before it is done.
void fence(test::Mosquitto& broker, const LogCapture& capture)
{
    static int n = 0;
    const std::string topic = "vorn/fence" + std::to_string(++n) + "/rfid/status";
    ASSERT_TRUE(broker.publish(topic, "{}"));
    ASSERT_TRUE(capture.waitFor("[SAMManager] Received Message (qos=0, retn=0) : " + topic));
}

} // namespace

TEST(SamShareBorrow, SubscribesEveryLenderTopicAndBorrowsFromTheStatusAlone)
{
    inChild([] {
        SamTesting::WorkDir dir;
        Log::setLevel(Log::Debug);
        test::Mosquitto::Options options;
        options.extraConfig = "log_type subscribe\n";
        test::Mosquitto broker(options);
        Lender lender(broker, Lender1);
        lender.replyAll(R"({"completed":false,"error":{"code":305}})");
        SamShare::registerProvider();
        ASSERT_TRUE(broker.publish(Lender1 + "/status",
                                   status({element("04000000000A01", 1), element("04000000000A03", 5, {{"type", 3}}),
                                           element("04000000000A02", 2, {{"enabled", false}, {"template", ""}})}),
                                   1, true));

        SimReader sim;
        RFID::Config config = remoteConfig(broker.url());
        LogCapture capture;
        RFID::SAMManager manager(sim.reader, config);
        Signals signals(manager);
        manager.probe();
        ASSERT_TRUE(testsync::waitUntil([&] { return manager.findSAM("04000000000A02") != nullptr; }));
        const auto events = signals.take(2);

        std::vector<std::string> subscribing;
        for (const auto& line : capture.withPrefix("[SAMManager] "))
            if (line.rfind("Subscribing to : ", 0) == 0) subscribing.push_back(line.substr(17));
        EXPECT_EQ(subscribing, (std::vector<std::string>{"vorn/rfid/status", "vorn/rfid/sam/removed",
                                                         "vorn/+/rfid/status", "vorn/+/rfid/sam/removed",
                                                         "vorn/+/+/rfid/status", "vorn/+/+/rfid/sam/removed"}));
        // Each at QoS 0, as the broker saw it.
        for (const auto& topic : subscribing)
            EXPECT_TRUE(testsync::waitUntil(
                [&] { return broker.logText().find(" 0 " + topic + "\n") != std::string::npos; }))
                << topic;
        EXPECT_EQ(broker.logText().find(" 1 vorn/"), std::string::npos);
        EXPECT_EQ(broker.logText().find(" 2 vorn/"), std::string::npos);
        EXPECT_FALSE(capture.contains("[SAMManager] Remote SAM requests to " + broker.url() + " travel unencrypted"))
            << "a broker on this machine";

        // The wrapper's description is the element's, as this daemon's SAM of type 3, and
        // enabled whatever the element said; nothing was asked of the lender.
        const auto first = manager.findSAM("04000000000A01");
        ASSERT_NE(first, nullptr);
        json expected = element("04000000000A01", 1, {{"type", 3}});
        EXPECT_EQ(first->info().toJson(), expected);
        EXPECT_EQ(manager.findSAM(1), first);
        const auto second = manager.findSAM("04000000000A02");
        EXPECT_EQ(second->info().toJson(), element("04000000000A02", 2, {{"type", 3}, {"template", ""}}));
        EXPECT_TRUE(second->isEnabled());
        EXPECT_EQ(manager.findSAM("04000000000A03"), nullptr);
        EXPECT_EQ(manager.lenderOf(first), Lender1);
        EXPECT_EQ(lender.requests().size(), 0u) << "a new remote SAM costs no request";
        EXPECT_TRUE(capture.contains("[SAMManager] Found Remote SAM : 04000000000A01 (vorn/dev1/rfid)"));
        EXPECT_TRUE(capture.contains("[SAMManager] Found SAM is not a MIFARE/ZQ SAM. Skipping : 3"));
        EXPECT_EQ(events, (std::vector<std::string>{"added 04000000000A01", "added 04000000000A02"}));

        // Commands on it travel to the lender, and the lender's answer is the status.
        NFC::MifareSAM::KUCEntry kuc;
        auto nfc = std::dynamic_pointer_cast<NFC::MifareSAM>(first->nfcSam());
        ASSERT_NE(nfc, nullptr);
        EXPECT_EQ(nfc->getKUCEntry(12, kuc), 305);
        EXPECT_EQ(lender.waitRequest(0), R"({"args":{"refNoKUC":12},"channel":0,"command":"getKUCEntry","slot":1})");
    });
}

// The lenders' messages one after another on one manager, with their log lines and signals.
TEST(SamShareBorrow, StatusAndRemovalMessages)
{
    inChild([] {
        SamTesting::WorkDir dir;
        Log::setLevel(Log::Debug);
        test::Mosquitto broker;
        SamShare::registerProvider();
        SimReader sim;
        sim.insert(0, SamTesting::av2Image("04000000001100", ""));
        RFID::Config config = remoteConfig(broker.url());
        LogCapture capture;
        RFID::SAMManager manager(sim.reader, config);
        Signals signals(manager);
        manager.probe();
        ASSERT_TRUE(manager.remoteClient()->waitConnected(20000));
        ASSERT_NE(manager.findSAM(0), nullptr);
        signals.take();
        // Every subscription is in place once a retained fence status arrives on the last one.
        ASSERT_TRUE(broker.publish("vorn/a/b/rfid/sam/removed", "{}", 0, true));
        // (Retained, it comes either way: live, or on the subscription.)
        ASSERT_TRUE(testsync::waitUntil([&] {
            for (const auto& line : capture.messages())
                if (line.find("Received Message") != std::string::npos &&
                    line.find(" : vorn/a/b/rfid/sam/removed") != std::string::npos)
                    return true;
            return false;
        }));

        const std::string A = "04000000000A0A", C = "04000000000C0C", E = "04000000000E0E";
        const std::string P = Lender1;
        struct Step
        {
            std::string topic;
            std::string payload;
            std::vector<std::string> lines;   // the manager's lines, in order, past "Received Message"
            std::vector<std::string> signals;
            std::vector<int> slots;            // slots held afterwards
        };
        const std::vector<Step> steps = {
            {P + "/status", status({element(A, 1)}), {"\n" /* the SAM table */, "Found Remote SAM : " + A + " (" + P + ")"},
             {"added " + A}, {0, 1}},
            {P + "/status", status({element(A, 1)}), {"Found SAM already exists. Skipping : " + A}, {}, {0, 1}},
            {P + "/status", status({element(A, 1, {{"enabled", false}})}), {"Found SAM already exists. Skipping : " + A},
             {"changed " + A}, {0, 1}},
            {P + "/status", status({element(A, 1, {{"enabled", false}})}), {"Found SAM already exists. Skipping : " + A},
             {}, {0, 1}},
            {P + "/status", status({element("04000000000B0B", 2, {{"type", 3}})}),
             {"Found SAM is not a MIFARE/ZQ SAM. Skipping : 3"}, {}, {0, 1}},
            // An element without "uid" ends the message: the one before it stays, the one after
            // it is not looked at.
            {P + "/status", status({element(C, 3), [] { json e = element("x", 4); e.erase("uid"); return e; }(), element(E, 4)}),
             {"\n", "Found Remote SAM : " + C + " (" + P + ")",
              "ERROR: [json.exception.out_of_range.403] key 'uid' not found"},
             {"added " + C}, {0, 1, 3}},
            {P + "/status", status({element(E, 4, {{"slot", "4"}})}),
             {"ERROR: [json.exception.type_error.302] type must be number, but is string"}, {}, {0, 1, 3}},
            {P + "/status", status({[&] { json e = element(E, 4); e.erase("template"); return e; }()}),
             {"ERROR: [json.exception.out_of_range.403] key 'template' not found"}, {}, {0, 1, 3}},
            {P + "/status", "not json", {"ERROR: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"}, {}, {0, 1, 3}},
            // No "device" or no "sams": nothing to say.
            {P + "/status", R"({"service":true})", {}, {}, {0, 1, 3}},
            {P + "/status", R"({"device":{"sams":{}}})", {}, {}, {0, 1, 3}},
            // A remote SAM never evicts a SAM of this reader.
            {"vorn/dev2/rfid/status", status({element(E, 0)}),
             {"WARN: Remote SAM " + E + " (vorn/dev2/rfid) not added: slot #0 holds SAM 04000000001100 of this reader"},
             {}, {0, 1, 3}},
            {P + "/sam/removed", element("04000000000F0F", 6).dump(), {"SAM already removed : 04000000000F0F"}, {}, {0, 1, 3}},
            {P + "/sam/removed", element(A, 1, {{"type", 5}}).dump(), {"Found SAM is not a MIFARE/ZQ SAM. Skipping : 5"},
             {}, {0, 1, 3}},
            // Only the lender takes back what it lent.
            {"vorn/dev2/rfid/sam/removed", element(A, 1).dump(), {"SAM not borrowed from vorn/dev2/rfid. Keeping : " + A},
             {}, {0, 1, 3}},
            {P + "/sam/removed", element("04000000001100", 0).dump(),
             {"SAM not borrowed from " + P + ". Keeping : 04000000001100"}, {}, {0, 1, 3}},
            {P + "/sam/removed", element(A, 1).dump(), {"Removing the SAM : " + A}, {"removed " + A}, {0, 3}},
            {P + "/sam/removed", R"({"type":1})", {"ERROR: [json.exception.out_of_range.403] key 'uid' not found"}, {},
             {0, 3}},
            // The will of a lender that lost its connection: what it lent goes.
            {P + "/status", R"({ "service": false })", {"Removing the SAM : " + C}, {"removed " + C}, {0}},
            // A status topic that holds "/status" twice is cut at the first.
            {"vorn/status/rfid/status", status({element(E, 4)}), {"\n", "Found Remote SAM : " + E + " (vorn)"},
             {"added " + E}, {0, 4}},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.topic + " " + step.payload);
            const size_t before = capture.withPrefix("[SAMManager] ").size();
            ASSERT_TRUE(broker.publish(step.topic, step.payload));
            fence(broker, capture);
            auto lines = linesFrom(capture, before);
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines.front(), "Received Message (qos=0, retn=0) : " + step.topic);
            lines.erase(lines.begin());
            lines.pop_back(); // the fence
            for (auto& line : lines)
                if (line.rfind("\n+---", 0) == 0 || line == "SAM already exists. Overwritting.") line = "\n";
            EXPECT_EQ(lines, step.lines);
            EXPECT_EQ(signals.take(), step.signals);
            std::vector<int> slots;
            for (const auto& sam : manager.sams()) slots.push_back(sam->info().slot);
            EXPECT_EQ(slots, step.slots);
        }
        EXPECT_FALSE(manager.findSAM(A));
        EXPECT_EQ(manager.findSAM(0)->info().uid, "04000000001100");
    });
}

// A probe that finds the client disconnected drops every remote SAM; after the reconnection
// the lender's retained status brings them back. A local SAM found in a slot held by a remote
// SAM takes the slot. The remote SAMs outlive their manager without harm.
TEST(SamShareBorrow, LossOfTheBrokerAndLocalSamsTakingTheirSlots)
{
    inChild([] {
        SamTesting::WorkDir dir;
        test::Mosquitto broker;
        SamShare::registerProvider();
        SimReader sim;
        RFID::Config config = remoteConfig(broker.url());
        LogCapture capture;
        std::shared_ptr<RFID::SAM> kept;
        {
            RFID::SAMManager manager(sim.reader, config);
            Signals signals(manager);
            const std::string lent = status({element("04000000000A01", 1), element("04000000000A05", 5)});
            ASSERT_TRUE(broker.publish(Lender1 + "/status", lent, 1, true));
            manager.probe();
            EXPECT_EQ(signals.take(2), (std::vector<std::string>{"added 04000000000A01", "added 04000000000A05"}));

            broker.kill();
            ASSERT_TRUE(testsync::waitUntil([&] { return !manager.remoteClient()->isConnected(); }));
            manager.probe();
            EXPECT_TRUE(manager.sams().empty());
            EXPECT_EQ(signals.take(), (std::vector<std::string>{"removed 04000000000A01", "removed 04000000000A05"}));

            broker.start(); // no persistence: the lender publishes its status again on its return
            ASSERT_TRUE(manager.remoteClient()->waitConnected(30000));
            ASSERT_TRUE(broker.publish(Lender1 + "/status", lent, 1, true));
            EXPECT_EQ(signals.take(2), (std::vector<std::string>{"added 04000000000A01", "added 04000000000A05"}));

            // A SAM of this reader turns up in slot 1.
            sim.insert(1, SamTesting::av2Image("04000000001101", ""));
            manager.probe();
            EXPECT_EQ(manager.findSAM(1)->info().uid, "04000000001101");
            EXPECT_EQ(manager.lenderOf(manager.findSAM(1)), "");
            EXPECT_EQ(signals.take(), (std::vector<std::string>{"removed 04000000000A01", "added 04000000001101"}));
            EXPECT_TRUE(capture.contains(
                "[SAMManager] WARN: SAM of this reader in slot #1 replaces remote SAM 04000000000A01"));
            kept = manager.findSAM(5);
        }
        // The manager is gone; a reader still holding its remote SAM gets "no reply" at once.
        ASSERT_NE(kept, nullptr);
        auto nfc = std::dynamic_pointer_cast<NFC::MifareSAM>(kept->nfcSam());
        NFC::MifareSAM::KUCEntry kuc;
        const auto t0 = testsync::SteadyClock::now();
        EXPECT_EQ(nfc->getKUCEntry(12, kuc), 0x6F00);
        EXPECT_LT(testsync::msSince(t0), 1500.0);
        EXPECT_FALSE(kept->check());
    });
}

TEST(SamShareBorrow, OverTls)
{
    for (bool otherName : {false, true}) {
        inChild([otherName] {
            SCOPED_TRACE(otherName);
            SamTesting::WorkDir dir;
            test::Mosquitto::Options options;
            options.mode = test::Mosquitto::Mode::Tls;
            options.otherNameCert = otherName;
            test::Mosquitto broker(options);
            // The trust store: OpenSSL's default store pointed at the test CA.
            ::setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
            SamShare::registerProvider();
            ASSERT_TRUE(broker.publish(Lender1 + "/status", status({element("04000000000A01", 1)}), 1, true));
            SimReader sim;
            RFID::Config config = remoteConfig(broker.url());
            ASSERT_EQ(broker.url().rfind("ssl://", 0), 0u);
            RFID::SAMManager manager(sim.reader, config);
            manager.probe();
            if (otherName) {
                EXPECT_FALSE(manager.remoteClient()->waitConnected(3000)) << "a certificate for another name";
                EXPECT_TRUE(manager.sams().empty());
                return;
            }
            Lender lender(broker, Lender1, true);
            lender.replyAll(R"({"completed":true,"data":{"limit":1,"keyNoCKUC":2,"keyVCKUC":3,"curVal":4}})");
            ASSERT_TRUE(testsync::waitUntil([&] { return manager.findSAM("04000000000A01") != nullptr; }));
            auto nfc = std::dynamic_pointer_cast<NFC::MifareSAM>(manager.findSAM(1)->nfcSam());
            NFC::MifareSAM::KUCEntry kuc;
            EXPECT_EQ(nfc->getKUCEntry(12, kuc), 0);
            EXPECT_EQ(kuc.curVal, 4u);
        });
    }
}
