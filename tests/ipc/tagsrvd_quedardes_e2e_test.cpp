// QuedarDES end to end: the tagsrvd program on twn4sim's link with the cross-check's full card
// and the MIFARE SAM of its keys in slot 0, "cardTypes" mapping application 000005 to the
// format, a private mosquitto and the command-line MQTT clients. A tap gives "card/autoread";
// a top-up entry written through "card/write" reads back through "card/read" with its MAC
// verified by the SAM; "card/create" with data runs the format's creation and then the write.
#include "support/Golden.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/TagsrvdProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>


using json = nlohmann::json;
using test::joined;
using test::writeFile;

namespace {

const GoldenCase& golden(const std::string& op, const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("quedardes.txt");
    for (const GoldenCase& c : cases)
        if (c.op == op && c.f.count("name") && c.f.at("name") == name) return c;
    throw std::runtime_error("no golden line " + op + " " + name);
}

json goldenJson(const std::string& op, const std::string& name)
{
    const NFC::Bytes b = golden(op, name).b("json");
    return json::parse(std::string(b.begin(), b.end()));
}

struct Twn4 {
    test::TempDir dir{"tagsrvd-quedardes-scenario"};
    json scene = {{"commands", json::array({{{"cmd", "insertSam"}, {"slot", 0}, {"sam", goldenJson("image", "quedardes_sam")}}})},
                  {"card", goldenJson("image", "quedardes_card")}};
    std::string file = [this] {
        writeFile(dir.file("quedardes.json"), scene.dump(2));
        return dir.file("quedardes.json");
    }();
    test::Twn4Program sim{file};

    bool tap() const { return sim.control({{"cmd", "place"}, {"card", scene["card"]}}).value("ok", false); }
};

} // namespace

TEST(TagsrvdQuedarDES, AutoreadWriteOfATopupEntryAndItsVerifiedReadBack)
{
    Twn4 twn4;
    test::Mosquitto broker;
    const std::string base = "test/quedardes/" + std::to_string(::getpid());
    test::InstalledTagsrvd program("tagsrvd-quedardes",
                                   {{"mqtt", {{"url", broker.address()}, {"base", base}}},
                                    {"tcp", {{"enabled", false}}},
                                    {"rfid", {{"device", twn4.sim.link}, {"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"000005", "QuedarDES"}}}}}}}},
                                   "quedardes", golden("key", "quedardes_host").f.at("key"));

    test::TagsrvdTopics e2e{base};
    std::unique_ptr<test::Process> daemon;
    ASSERT_NO_FATAL_FAILURE(e2e.startAndEnable(broker, program, true, daemon));
    auto& sub = e2e.sub;

    // The tap: read with the default of one usage record and no top-up record.
    size_t from = sub->lines().size();
    ASSERT_TRUE(twn4.tap());
    int at = sub->waitLine(e2e.on("card/autoread"), 60000, from);
    ASSERT_GE(at, 0) << joined(daemon->lines());
    const json autoread = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/autoread");
    EXPECT_FALSE(autoread.contains("error")) << autoread.dump();
    EXPECT_EQ(autoread.value("template", ""), "QuedarDES") << autoread.dump();
    EXPECT_EQ(autoread.value("uid", ""), "045A6B7C8D9EAF");
    const json& data = autoread["data"];
    EXPECT_EQ(data["info"]["cardElectronicId"], "04A1B2C3D4E5F6") << data.dump();
    EXPECT_EQ(data["counters"]["storedValue"], -5);
    EXPECT_EQ(data["contract2"]["contractId"], 3003);
    EXPECT_EQ(data["usageLog"].size(), 1u);
    EXPECT_FALSE(data.contains("topupLog"));

    // A write of one top-up entry alone: the SAM signs it.
    const json entry = goldenJson("entry", "quedardes_topup");
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/write"), json{{"data", {{"topupLog", json::array({entry})}}}}.dump()));
    // The answer: "card/written", or an error on the request's own topic.
    at = sub->waitLine([&](const std::string& l) {
        return e2e.on("card/written")(l) || (e2e.on("card/write")(l) && l.find("\"error\"") != std::string::npos);
    }, 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    ASSERT_TRUE(e2e.on("card/written")(sub->lines()[static_cast<size_t>(at)])) << sub->lines()[static_cast<size_t>(at)];
    EXPECT_FALSE(e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/written").contains("error"));

    // Read back with one top-up record: the entry, its MAC verified (a MAC that fails ends the
    // top-up log before it).
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/read"), R"({"topupLogs":1})"));
    at = sub->waitLine(e2e.on("card/readResp"), 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    const json resp = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/readResp");
    EXPECT_FALSE(resp.contains("error")) << resp.dump();
    ASSERT_TRUE(resp["data"].contains("topupLog")) << resp.dump();
    ASSERT_EQ(resp["data"]["topupLog"].size(), 1u);
    EXPECT_EQ(resp["data"]["topupLog"][0], entry);

    // "card/create" with data: with a SAM the card is only read, then the data written.
    const json usage = goldenJson("entry", "quedardes_usage_partial");
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/create"),
                               json{{"template", "QuedarDES"}, {"data", {{"usageLog", json::array({usage})}}}}.dump()));
    at = sub->waitLine(e2e.on("card/created"), 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    EXPECT_FALSE(e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/created").contains("error"))
        << sub->lines()[static_cast<size_t>(at)];
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/read"), R"({"usageLogs":1})"));
    at = sub->waitLine(e2e.on("card/readResp"), 60000, from);
    ASSERT_GE(at, 0) << joined(daemon->lines());
    const json created = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/readResp");
    EXPECT_EQ(created["data"]["usageLog"][0]["amountDebited"], 300) << created.dump();
    EXPECT_EQ(created["data"]["usageLog"][0]["secondsValid"], 4464);

    test::expectCleanEnd(*daemon);
}
