// A TovasDESv1 card end to end: the tagsrvd program on twn4sim's pty with the format's MIFARE
// SAM in slot 0 (unlocked by the daemon with the host key of the deployment keys file), the
// card's application named in "cardTypes", a private mosquitto and the command-line clients. A
// tap gives "card/autoread" with the card as written down by hand in tests/cards.
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"
#include "support/TovasTesting.h"

#include "String.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

using json = nlohmann::json;

namespace {

json imageOf(const std::string& name) { return json::parse(TovasTesting::image(name)); }

} // namespace

TEST(TagsrvdTovasDESv1, ATapGivesTheCardAsWrittenDown)
{
    test::TempDir scenarioDir("tagsrvd-tovas-scenario");
    const json card = imageOf("tovasdesv1");
    const std::string scenario = scenarioDir.file("tovasdesv1.json");
    test::writeFile(scenario, json::array({{{"cmd", "insertSam"}, {"slot", 0}, {"sam", imageOf("tovasdesv1_sam")}}})
                                  .dump());
    test::Twn4Program sim(scenario);
    test::Mosquitto broker;
    const std::string base = "test/tovas/" + std::to_string(::getpid());
    // The program in a folder of its own, with its configuration and the deployment keys.
    test::InstalledTagsrvd program("tagsrvd-tovas",
                                   json{{"mqtt", {{"url", broker.address()}, {"base", base}}},
                                        {"tcp", {{"enabled", false}}},
                                        {"rfid", {{"device", sim.link}, {"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"F01010", "TovasDESv1"}}}}}}}},
                                   "tovasdesv1", String::toHex(TovasTesting::hostKey()));
    test::TagsrvdTopics e2e{base};
    std::unique_ptr<test::Process> daemon;
    ASSERT_NO_FATAL_FAILURE(e2e.startAndEnable(broker, program, true, daemon, "SAM unlocked"));
    auto& sub = e2e.sub;

    const size_t from = sub->lines().size();
    ASSERT_TRUE(sim.control({{"cmd", "place"}, {"card", card}}).value("ok", false));
    const int at = sub->waitLine(e2e.on("card/autoread"), 60000, from);
    ASSERT_GE(at, 0) << test::joined(sub->lines()) << test::joined(daemon->lines());
    const std::string line = sub->lines()[static_cast<size_t>(at)];
    const json autoread = json::parse(line.substr(e2e.topic("card/autoread").size() + 1), nullptr, false);
    EXPECT_FALSE(autoread.contains("error")) << autoread.dump();
    EXPECT_EQ(autoread.value("template", ""), "TovasDESv1") << autoread.dump();
    EXPECT_EQ(autoread.value("uid", ""), "04C5D6E7F80912");
    std::ifstream written(VORN_SOURCE_DIR "/tests/cards/tovasdesv1_card.json");
    EXPECT_EQ(autoread["data"], json::parse(written)) << autoread["data"].dump();

    daemon->kill(SIGTERM);
    daemon->wait(60000);
    for (const auto& l : daemon->lines()) {
        if (l.find("Could not turn on SAM in slot #1") == std::string::npos) {
            EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
        }
        EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
    }
}
