// The Pavik formats end to end: the tagsrvd program on twn4sim's pty with the cross-check's
// issued Pavik card and the MIFARE SAM of its keys in slot 0 (unlocked with the host key of the
// deployment keys file, which also holds the access key), "cardTypes" mapping application
// F0EEF0 to "Pavik" (and F1EEF0 to "PavikAcc", so that detecting the access card is no error),
// a private mosquitto and the command-line clients. A tap gives
// "card/autoread" as written down by hand in tests/ipc/pavik_card.json (texts of the card that
// are not UTF-8 published repaired); a change of one profile field written through "card/write"
// reads back through "card/read"; an access card read with the template "PavikAcc" is granted.
#include "support/Golden.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/TagsrvdProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using json = nlohmann::json;
using test::joined;
using test::writeFile;

namespace {

const GoldenCase& golden(const std::string& op, const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("pavik.txt");
    for (const GoldenCase& c : cases)
        if (c.op == op && c.f.count("name") && c.f.at("name") == name) return c;
    throw std::runtime_error("no golden line " + op + " " + name);
}

json goldenJson(const std::string& name)
{
    const NFC::Bytes b = golden("image", name).b("json");
    return json::parse(std::string(b.begin(), b.end()));
}

json handWritten()
{
    std::ifstream in(VORN_SOURCE_DIR "/tests/ipc/pavik_card.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

} // namespace

TEST(TagsrvdPavik, AutoreadWriteAndTheAccessCard)
{
    test::TempDir scenarioDir("tagsrvd-pavik-scenario");
    const json scene = {{"commands", json::array({{{"cmd", "insertSam"}, {"slot", 0}, {"sam", goldenJson("pavik_sam")}}})},
                        {"card", goldenJson("pavik")}};
    writeFile(scenarioDir.file("pavik.json"), scene.dump(2));
    test::Twn4Program sim(scenarioDir.file("pavik.json"));
    test::Mosquitto broker;
    const std::string base = "test/pavik/" + std::to_string(::getpid());
    test::InstalledTagsrvd program("tagsrvd-pavik",
                                   {{"mqtt", {{"url", broker.address()}, {"base", base}}},
                                    {"tcp", {{"enabled", false}}},
                                    {"rfid", {{"device", sim.link}, {"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"F0EEF0", "Pavik"}, {"F1EEF0", "PavikAcc"}}}}}}}},
                                   "pavik", golden("key", "pavik_host").f.at("key"));
    // The deployment keys with the access key beside the unlock key.
    const std::string accessKey = golden("key", "pavikacc_access").f.at("key");
    const std::string keys = program.dir.file("tagsrvd-keys.json");
    writeFile(keys, json{{"unlockKeys", json::array({{{"name", "pavik"},
                                                      {"entry", 0},
                                                      {"version", 0},
                                                      {"key", golden("key", "pavik_host").f.at("key")}}})},
                         {"pavikAccAccessKey", accessKey}}
                        .dump());
    ::chmod(keys.c_str(), 0600);


    test::TagsrvdTopics e2e{base};
    std::unique_ptr<test::Process> daemon;
    ASSERT_NO_FATAL_FAILURE(e2e.startAndEnable(broker, program, true, daemon));
    auto& sub = e2e.sub;

    size_t from = sub->lines().size();
    ASSERT_TRUE(sim.control({{"cmd", "place"}, {"card", scene["card"]}}).value("ok", false));
    int at = sub->waitLine(e2e.on("card/autoread"), 60000, from);
    ASSERT_GE(at, 0) << joined(daemon->lines());
    const json autoread = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/autoread");
    EXPECT_EQ(autoread.value("template", ""), "Pavik") << autoread.dump();
    EXPECT_EQ(autoread["data"], handWritten()) << autoread["data"].dump(2);

    // One field of profile2 changed: only that branch is sent.
    json profile2 = handWritten()["profile2"];
    profile2["department"] = 99;
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/write"), json{{"data", {{"profile2", profile2}}}}.dump()));
    at = sub->waitLine([&](const std::string& l) {
        return e2e.on("card/written")(l) || (e2e.on("card/write")(l) && l.find("\"error\"") != std::string::npos);
    }, 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    ASSERT_TRUE(e2e.on("card/written")(sub->lines()[static_cast<size_t>(at)])) << sub->lines()[static_cast<size_t>(at)];
    EXPECT_FALSE(e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/written").contains("error"));

    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/read"), "{}"));
    at = sub->waitLine(e2e.on("card/readResp"), 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    const json resp = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/readResp");
    EXPECT_EQ(resp["data"]["profile2"]["department"], 99) << resp.dump();
    EXPECT_EQ(resp["data"]["profile2"]["rawdata"], "020763002C0105001000200000000000");
    EXPECT_EQ(resp["data"]["profile1"], handWritten()["profile1"]);

    // The access card, taken for another card and read by its template name.
    from = sub->lines().size();
    ASSERT_TRUE(sim.control({{"cmd", "remove"}}).value("ok", false));
    ASSERT_GE(sub->waitLine(e2e.on("card/removed"), 60000, from), 0) << joined(sub->lines()) << joined(daemon->lines());
    from = sub->lines().size();
    ASSERT_TRUE(sim.control({{"cmd", "place"}, {"card", goldenJson("pavikacc")}}).value("ok", false));
    ASSERT_GE(sub->waitLine(e2e.on("card/found"), 60000, from), 0) << joined(sub->lines()) << joined(daemon->lines());
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/read"), R"({"template":"PavikAcc"})"));
    at = sub->waitLine(e2e.on("card/readResp"), 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    const json access = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/readResp");
    EXPECT_EQ(access["data"], json({{"accessGranted", true}})) << access.dump();

    // The access key shows nowhere.
    for (const auto& l : daemon->lines()) EXPECT_EQ(l.find(accessKey), std::string::npos) << l;
    for (const auto& l : sub->lines()) EXPECT_EQ(l.find(accessKey), std::string::npos) << l;
    test::expectCleanEnd(*daemon);
}
