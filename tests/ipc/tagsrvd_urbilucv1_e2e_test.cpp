// UrbiLUCv1 end to end: the tagsrvd program on twn4sim's link with a blank Ultralight EV1 and the
// ZQ SAM model (the cross-check's keys, key sets 0 and 1) in slot 0, "cardTypes" allowing the
// format for Ultralight cards, a private mosquitto and the command-line MQTT clients.
// "card/create" issues the card, "card/write" with the issued values changed answers with the
// SAM's signature, and "card/read" shows the written values.
#include "support/Golden.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/TagsrvdProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <unistd.h>

using json = nlohmann::json;
using test::joined;
using test::writeFile;

namespace {

json zqSam()
{
    json keys = json::array();
    for (const GoldenCase& c : readGolden("urbilucv1.txt"))
        if (c.op == "zq_key")
            keys.push_back({{"idCenter", c.n("center")}, {"vkset", c.n("vkset")}, {"keyNo", c.n("keyno")},
                            {"key", c.f.at("key")}});
    return {{"kind", "zqsam"}, {"issuerKeyVersions", "0001"}, {"keys", keys}};
}

std::string uid()
{
    for (const GoldenCase& c : readGolden("urbilucv1.txt"))
        if (c.op == "password") return c.f.at("uid");
    return "";
}

struct Twn4 {
    test::TempDir dir{"tagsrvd-urbilucv1-scenario"};
    json scene = {{"commands", json::array({{{"cmd", "insertSam"}, {"slot", 0}, {"sam", zqSam()}}})},
                  {"card", {{"kind", "ultralight-ev1"}, {"uid", uid()}, {"pageCount", 41}}}};
    std::string file = [this] {
        writeFile(dir.file("urbilucv1.json"), scene.dump(2));
        return dir.file("urbilucv1.json");
    }();
    test::Twn4Program sim{file};

    bool tap() const { return sim.control({{"cmd", "place"}, {"card", scene["card"]}}).value("ok", false); }
};

} // namespace

TEST(TagsrvdUrbiLUCv1, CreateWriteAndReadBack)
{
    Twn4 twn4;
    test::Mosquitto broker;
    const std::string base = "test/urbilucv1/" + std::to_string(::getpid());
    test::InstalledTagsrvd program("tagsrvd-urbilucv1",
                                   {{"mqtt", {{"url", broker.address()}, {"base", base}}},
                                    {"tcp", {{"enabled", false}}},
                                    {"rfid", {{"device", twn4.sim.link}, {"cardTypes", {{"ultralight", {"UrbiLUCv1"}}, {"desfire", json::object()}}}}}},
                                   "urbi", std::string(32, '0'));

    test::TagsrvdTopics e2e{base};
    std::unique_ptr<test::Process> daemon;
    ASSERT_NO_FATAL_FAILURE(e2e.startAndEnable(broker, program, true, daemon, ""));
    auto& sub = e2e.sub;
    size_t from = sub->lines().size();
    ASSERT_TRUE(twn4.tap());
    // The blank card's autoread fails at the issuer certificate.
    ASSERT_GE(sub->waitLine(e2e.on("card/autoread"), 60000, from), 0) << joined(daemon->lines());

    // The answer on `reply`, or an error on the request's own topic.
    const auto wait = [&](const std::string& request, const std::string& reply, size_t start) {
        const int at = sub->waitLine([&](const std::string& l) {
            return e2e.on(reply)(l) || (e2e.on(request)(l) && l.find("\"error\"") != std::string::npos);
        }, 60000, start);
        EXPECT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
        if (at < 0) return json();
        const std::string line = sub->lines()[static_cast<size_t>(at)];
        EXPECT_TRUE(e2e.on(reply)(line)) << line;
        return e2e.on(reply)(line) ? e2e.payload(line, reply) : json();
    };

    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/create"), json{{"template", "UrbiLUCv1"}}.dump()));
    const json created = wait("card/create", "card/created", from);
    ASSERT_FALSE(created.is_null());
    ASSERT_FALSE(created.contains("error")) << created.dump();
    json data = created["data"];
    EXPECT_EQ(data["issueData"]["mapVersion"], 2) << data.dump();
    EXPECT_EQ(data["issueData"]["keyVersion"], 1);
    EXPECT_EQ(data["value"]["cardBalance"], 0);

    data["topupLog"]["trt"] = 9;
    data["topupLog"]["reloadOrPassAmt"] = 150000;
    data["value"]["cardBalance"] = 150000;
    data["value"]["counter"] = 1;
    data["passData"]["permittedCount"] = 10;
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/write"), json{{"data", data}}.dump()));
    const json written = wait("card/write", "card/written", from);
    ASSERT_FALSE(written.is_null());
    ASSERT_FALSE(written.contains("error")) << written.dump();
    EXPECT_EQ(written["data"].value("topUpSign", "").size(), 8u) << written.dump();

    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/read"), "{}"));
    const json read = wait("card/read", "card/readResp", from);
    ASSERT_FALSE(read.contains("error")) << read.dump();
    EXPECT_EQ(read["data"]["value"]["cardBalance"], 150000) << read.dump();
    EXPECT_EQ(read["data"]["value"]["counter"], 1);
    EXPECT_EQ(read["data"]["passData"]["permittedCount"], 10);
    EXPECT_EQ(read["data"]["topupLog"]["trt"], 9);

    // The one error: the tap's read of the blank card, which holds no issuer block to check.
    daemon->kill(SIGTERM);
    daemon->wait(60000);
    EXPECT_FALSE(daemon->running());
    for (const auto& l : daemon->lines()) {
        if (l.find("verifyIssuerCert") == std::string::npos && l.find("Could not turn on SAM in slot #1") == std::string::npos) {
            EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
        }
        EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
    }
}
