// The main road end to end: the tagsrvd program on twn4sim's link, with the personalised
// VornDESv3 card and the SAM of its key plan from the Python cross-check, a private mosquitto,
// and the command-line MQTT clients. The daemon's SAM manager unlocks the SAM with the key of
// the deployment keys file; a tap gives "card/autoread", a read request "card/readResp".
#include "support/DESFireReaderTesting.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>

using json = nlohmann::json;
using namespace std::chrono_literals;
using DESFireReaderTesting::golden;
using DESFireReaderTesting::goldenText;

namespace {

const std::string Uid = "04A1B2C3D4E5F6";

using test::writeFile;

using test::joined;

json goldenJson(const std::string& op, const std::string& name) { return json::parse(goldenText(golden(op, name), "json")); }

// What a read of the personalised card gives with this many usage records asked: the
// cross-check's read (all three records, newest first) with the log cut to the newest ones.
json expectedData(size_t usageLogs)
{
    json data = goldenJson("read", "vorndesv3");
    auto& log = data["usageLog"];
    log.erase(log.begin() + static_cast<std::ptrdiff_t>(std::min(usageLogs, log.size())), log.end());
    return data;
}

// The scenario for twn4sim: the key plan's SAM inserted into slot 0, the personalised card
// kept under "card" for the test to tap.
json scenario()
{
    return {{"commands", json::array({{{"cmd", "insertSam"}, {"slot", 0}, {"sam", goldenJson("image", "vorndesv3_sam")}}})},
            {"card", goldenJson("image", "vorndesv3")}};
}

struct Twn4 {
    test::TempDir dir{"tagsrvd-e2e-scenario"};
    json scene = scenario();
    std::string file = [this] {
        writeFile(dir.file("vorndesv3.json"), scene.dump(2));
        return dir.file("vorndesv3.json");
    }();
    test::Twn4Program sim{file};

    bool tap() const { return sim.control({{"cmd", "place"}, {"card", scene["card"]}}).value("ok", false); }
    bool takeAway() const { return sim.control({{"cmd", "remove"}}).value("ok", false); }
};

} // namespace

TEST(TagsrvdVornDESv3, ATapAndAReadRequestGiveThePersonalisedCard)
{
    Twn4 twn4;
    test::Mosquitto broker;
    const std::string base = "test/e2e/" + std::to_string(::getpid());
    test::InstalledTagsrvd program("tagsrvd-e2e",
                                   {{"mqtt", {{"url", broker.address()}, {"base", base}}},
                                    {"tcp", {{"enabled", false}}},
                                    {"rfid", {{"device", twn4.sim.link}, {"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"A9C003", "VornDESv3"}}}}}}}},
                                   "vorndesv3", golden("key", "vorndesv3_host").f.at("key"));
    test::TagsrvdTopics e2e{base};
    std::unique_ptr<test::Process> daemon;
    ASSERT_NO_FATAL_FAILURE(e2e.startAndEnable(broker, program, true, daemon));
    auto& sub = e2e.sub;

    // The tap: one automatic read with the default of one usage record.
    size_t from = sub->lines().size();
    ASSERT_TRUE(twn4.tap());
    int at = sub->waitLine(e2e.on("card/autoread"), 60000, from);
    ASSERT_GE(at, 0) << joined(daemon->lines());
    const json autoread = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/autoread");
    EXPECT_FALSE(autoread.contains("error")) << autoread.dump();
    EXPECT_EQ(autoread.value("template", ""), "VornDESv3") << autoread.dump();
    EXPECT_EQ(autoread.value("type", 0), 256);
    EXPECT_EQ(autoread.value("uid", ""), Uid);
    EXPECT_EQ(autoread["data"], expectedData(1)) << autoread["data"].dump();

    // A read request through mosquitto_pub with two usage records: the newest two, newest
    // first, and everything else of the card as the cross-check decodes it.
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/read"), R"({"usageLogs":2})"));
    at = sub->waitLine(e2e.on("card/readResp"), 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    const json resp = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/readResp");
    EXPECT_FALSE(resp.contains("error")) << resp.dump();
    EXPECT_EQ(resp.value("template", ""), "VornDESv3") << resp.dump();
    EXPECT_EQ(resp.value("type", 0), 256);
    EXPECT_EQ(resp.value("uid", ""), Uid);
    const json& data = resp["data"];
    for (const char* key : {"state", "info", "product0", "product1", "product2", "balance", "transactionCounter"})
        EXPECT_TRUE(data.contains(key)) << key << " " << data.dump();
    ASSERT_TRUE(data.contains("usageLog") && data["usageLog"].is_array()) << data.dump();
    EXPECT_EQ(data["usageLog"].size(), 2u);
    EXPECT_EQ(data, expectedData(2)) << data.dump();

    // Tap to "card/autoread" with the daemon running: a few timed taps, reported, not asserted.
    std::vector<long> ms;
    for (int i = 0; i < 5; ++i) {
        from = sub->lines().size();
        ASSERT_TRUE(twn4.takeAway());
        ASSERT_GE(sub->waitLine(e2e.on("card/removed"), 60000, from), 0) << joined(daemon->lines());
        from = sub->lines().size();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(twn4.tap());
        at = sub->waitLine(e2e.on("card/autoread"), 60000, from);
        ms.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
        ASSERT_GE(at, 0) << joined(daemon->lines());
        EXPECT_EQ(e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/autoread")["data"], expectedData(1));
    }
    std::string shown;
    for (long m : ms)
        shown += std::to_string(m) + " ";
    std::cout << "[ figure   ] tap to card/autoread (ms): " << shown << "\n";
    RecordProperty("tapToAutoreadMs", shown);

    test::expectCleanEnd(*daemon);
}
