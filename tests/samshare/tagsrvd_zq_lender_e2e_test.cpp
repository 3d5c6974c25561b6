// A tagsrvd program lending the ZQ SAM in slot 0 of its twn4sim, administered by a host over
// the broker: the host sends SAM commands to the lender's "sam/command" as any MQTT client
// may. Checked from outside: the key set the host loads is in the simulated SAM, a balance
// load shows in the balance the lender reports, and no key bytes reach the lender's log.
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/SamTesting.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

using json = nlohmann::json;
using test::joined;

namespace {

const std::string LenderBase = "vorn/zqlender/rfid";

json config(const test::Mosquitto& broker, const std::string& device)
{
    return {{"mqtt", {{"url", broker.address()}, {"base", LenderBase}, {"username", ""}, {"password", ""}}},
        {"tcp", {{"enabled", false}}},
        {"rfid",
            {{"device", device}, {"samCheckMsec", 1000},
                {"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}}}}}};
}

// The host's side: one request on the lender's "sam/command", its reply.
struct Host
{
    test::Mosquitto& broker;
    test::TagsrvdTopics& topics;
    int next = 0;

    json command(const std::string& name, const json& args)
    {
        const std::string id = "host" + std::to_string(++next);
        const size_t from = topics.sub->lines().size();
        const json request = {{"command", name}, {"slot", 0}, {"channel", 0}, {"args", args}};
        EXPECT_TRUE(broker.publish(LenderBase + "/sam/command/request/" + id, request.dump()));
        const std::string reply = "sam/command/response/" + id;
        const int at = topics.sub->waitLine(topics.on(reply), 30000, from);
        EXPECT_GE(at, 0) << joined(topics.sub->lines());
        return at < 0 ? json() : topics.payload(topics.sub->lines()[static_cast<size_t>(at)], reply);
    }
    // The data of a completed reply; null (and a failure) otherwise.
    json data(const std::string& name, const json& args)
    {
        const json reply = command(name, args);
        EXPECT_EQ(reply.value("completed", false), true) << name << ": " << reply.dump();
        return reply.value("data", json());
    }
};

} // namespace

TEST(TagsrvdZQLender, AHostLoadsKeysAndBalanceThroughTheLender)
{
    test::Mosquitto broker;
    test::TempDir scene("zq-lender-scene");
    test::writeFile(scene.file("scene.json"),
        json {{"commands", {{{"cmd", "insertSam"}, {"slot", 0}, {"sam", SamTesting::zqImage("5A51000000000001")}}}}}
            .dump());
    test::Twn4Program twn4(scene.file("scene.json"));
    test::InstalledTagsrvd program("zq-lender", config(broker, twn4.link), "site", SamTesting::UnlockKeyHex);

    // Up with its ZQ SAM listed.
    test::TagsrvdTopics t {LenderBase};
    t.sub = broker.subscribe(LenderBase + "/#");
    std::unique_ptr<test::Process> daemon = program.start();
    const int up = t.sub->waitLine(
        [&](const std::string& l) {
            if (!t.on("status")(l)) return false;
            const json status = t.payload(l, "status");
            if (!status.is_object() || !status.contains("device") || !status["device"].contains("sams")) return false;
            for (const auto& s : status["device"]["sams"])
                if (s.value("type", 0) == 4 && s.value("uid", "") == "5A51000000000001") return true;
            return false;
        },
        120000);
    ASSERT_GE(up, 0) << joined(t.sub->lines()) << joined(daemon->lines());

    Host host {broker, t};
    // A key set of one record: the init record names the SAM, the record goes in.
    const json init = host.data("initAddIssuerKey", nullptr);
    ASSERT_TRUE(init.is_object()) << init.dump();
    EXPECT_EQ(init.size(), 9u);
    const std::string key = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
    const std::string keyData = key + "00112233445566778899AABB";
    EXPECT_EQ(host.data("addIssuerKey",
                  {{"algoId", 1}, {"issuerId", 7}, {"keyData", keyData}, {"keyVer", 3}, {"samId", init["samId"]},
                      {"keyNum", 1}, {"keyType", 2}, {"samType", 1}}),
        "");
    const json dump = twn4.control({{"cmd", "dump"}, {"target", "sam"}, {"slot", 0}});
    ASSERT_TRUE(dump.value("ok", false)) << dump.dump();
    EXPECT_NE(std::find(dump["state"]["keys"].begin(), dump["state"]["keys"].end(),
                  json {{"idCenter", 7}, {"vkset", 3}, {"keyNo", 0}, {"key", key}}),
        dump["state"]["keys"].end())
        << dump["state"]["keys"].dump();

    // A balance load shows in the balance.
    const json before = host.data("getSAMbalance", nullptr);
    ASSERT_TRUE(before.is_object()) << before.dump();
    ASSERT_TRUE(host.data("initLoadSAMbalance", {{"loadType", 1}}).is_object());
    const json loaded = host.data("loadSAMbalance",
        {{"loadType", 1}, {"valueBal", 500}, {"countBal", 2}, {"daysBal", 0}, {"minutesBal", 0}, {"hostTransSN", 9},
            {"date", "2024-05-01T12:30:00Z"}, {"sign2", "01020304"}, {"hostRandom", "0102030405060708"}});
    EXPECT_EQ(loaded.value("date", ""), "2024-05-01T12:30:00Z") << loaded.dump();
    const json after = host.data("getSAMbalance", {{"ignored", true}});
    EXPECT_EQ(after.value("valueBal", 0u), before.value("valueBal", 0u) + 500) << after.dump();
    EXPECT_EQ(after.value("countBal", 0u), before.value("countBal", 0u) + 2) << after.dump();

    // A second command without its init: the SAM's refusal comes back as its status.
    const json refused = host.command("loadSAMbalance",
        {{"loadType", 1}, {"valueBal", 500}, {"countBal", 2}, {"daysBal", 0}, {"minutesBal", 0}, {"hostTransSN", 10},
            {"date", "2024-05-01T12:31:00Z"}, {"sign2", "01020304"}, {"hostRandom", "0102030405060708"}});
    EXPECT_EQ(refused.value("completed", true), false) << refused.dump();
    EXPECT_EQ(refused["error"].value("code", 0), 0x9103) << refused.dump();

    daemon->kill(SIGTERM);
    daemon->wait(60000);
    EXPECT_FALSE(daemon->running());
    for (const auto& l : daemon->lines()) {
        EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
        EXPECT_EQ(l.find("AddressSanitizer"), std::string::npos) << l;
        EXPECT_EQ(l.find(key), std::string::npos) << l;
        EXPECT_EQ(l.find(key.substr(0, 16)), std::string::npos) << l;
    }
}
