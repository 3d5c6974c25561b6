// UrbiDESv1 end to end: the tagsrvd program on twn4sim's link with the cross-check's full card
// and the ZQ SAM of its keys in slot 0, "cardTypes" mapping application 415431 to the format,
// a private mosquitto and the command-line MQTT clients. A tap gives "card/autoread"; a read
// request with two records of each log gives the card as written down by hand in tests/cards,
// the SAM's balances included; a purse top-up through "card/write" answers on "card/written"
// with the SAM's signature and balances and reads back with its record and the counter moved on.
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/TagsrvdProgram.h"
#include "support/UrbiDESTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

using json = nlohmann::json;
using test::joined;
using test::writeFile;

TEST(TagsrvdUrbiDESv1, AutoreadAndAReadWithTwoRecordsOfEachLog)
{
    test::TempDir sceneDir("tagsrvd-urbidesv1-scenario");
    const json card = json::parse(UrbiDESTesting::image("urbidesv1_card"));
    const json scene = {{"commands", json::array({{{"cmd", "insertSam"},
                                                   {"slot", 0},
                                                   {"sam", json::parse(UrbiDESTesting::image("urbidesv1_sam"))}}})}};
    writeFile(sceneDir.file("urbidesv1.json"), scene.dump(2));
    test::Twn4Program sim(sceneDir.file("urbidesv1.json"));
    test::Mosquitto broker;
    const std::string base = "test/urbidesv1/" + std::to_string(::getpid());
    // The deployment keys file holds no key this SAM needs.
    test::InstalledTagsrvd program("tagsrvd-urbidesv1",
                                   {{"mqtt", {{"url", broker.address()}, {"base", base}}},
                                    {"tcp", {{"enabled", false}}},
                                    {"rfid", {{"device", sim.link}, {"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"415431", "UrbiDESv1"}}}}}}}},
                                   "none", std::string(32, '0'));

    test::TagsrvdTopics e2e{base};
    std::unique_ptr<test::Process> daemon;
    ASSERT_NO_FATAL_FAILURE(e2e.startAndEnable(broker, program, true, daemon, ""));
    auto& sub = e2e.sub;

    size_t from = sub->lines().size();
    ASSERT_TRUE(sim.control({{"cmd", "place"}, {"card", card}}).value("ok", false));
    int at = sub->waitLine(e2e.on("card/autoread"), 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    const json autoread = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/autoread");
    EXPECT_FALSE(autoread.contains("error")) << autoread.dump();
    EXPECT_EQ(autoread.value("template", ""), "UrbiDESv1") << autoread.dump();
    EXPECT_EQ(autoread.value("uid", ""), "04C1D2E3F40516");

    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/read"), R"({"usageLogs":2,"topupLogs":2})"));
    at = sub->waitLine(e2e.on("card/readResp"), 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    const json resp = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/readResp");
    EXPECT_FALSE(resp.contains("error")) << resp.dump();
    EXPECT_EQ(resp["data"], UrbiDESTesting::expectedCard()) << resp["data"].dump();

    // A purse top-up: the read map with the new balance and the top-up record to add.
    const json branch = {{"transType", 2},       {"balance", 1500},   {"transSN", 10},
                         {"amount", 500},        {"samId", "0102030405060708"}, {"samTransSN", 78},
                         {"loadingTime", "2026-12-17T10:00:00Z"}, {"discProfileCode", 0}, {"discountCode", 0},
                         {"regionCode", 3},      {"prodAgencyId", 4}, {"prodGroupId", 5}, {"productCode", 9}};
    json request = resp["data"];
    request["balance"] = 1500;
    request["topupLog"] = json::array({branch});
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/write"), json{{"data", request}}.dump()));
    at = sub->waitLine([&](const std::string& l) {
        return e2e.on("card/written")(l) || (e2e.on("card/write")(l) && l.find("\"error\"") != std::string::npos);
    }, 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    ASSERT_TRUE(e2e.on("card/written")(sub->lines()[static_cast<size_t>(at)])) << sub->lines()[static_cast<size_t>(at)];
    const json written = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/written");
    EXPECT_FALSE(written.contains("error")) << written.dump();
    EXPECT_EQ(written["data"].value("topUpSign", "").size(), 8u) << written.dump();
    EXPECT_EQ(written["data"]["samMetadata"]["valueBal"], 48500) << written.dump();
    EXPECT_EQ(written["data"]["samMetadata"]["samTransSN"], 78);

    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/read"), R"({"topupLogs":1})"));
    at = sub->waitLine(e2e.on("card/readResp"), 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    const json after = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/readResp");
    EXPECT_EQ(after["data"]["balance"], 1500) << after.dump();
    EXPECT_EQ(after["data"]["counter"], 11);
    ASSERT_EQ(after["data"]["topupLog"].size(), 1u) << after.dump();
    EXPECT_EQ(after["data"]["topupLog"][0], branch);

    test::expectCleanEnd(*daemon);
}
