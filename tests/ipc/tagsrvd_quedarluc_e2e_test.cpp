// QuedarLUCv2 end to end: the tagsrvd program on twn4sim's link with a blank Ultralight C and the
// cross-check's MIFARE SAM image in slots 0 and 1, "cardTypes" allowing both Ultralight C
// transit formats, a private mosquitto and the command-line MQTT clients. "card/create" for the
// second version personalises the card (card key through the slot-1 SAM, signatures through the
// slot-0 SAM); the card placed again is told as the second version and read with the SAM's key;
// "card/write" then "card/read" show the written value.
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/QuedarLUCTesting.h"
#include "support/TagsrvdProgram.h"

#include "String.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <unistd.h>

using json = nlohmann::json;
using test::joined;
using test::writeFile;
using QuedarLUCTesting::fixtures;

namespace {

// The leaves of a JSON object.
void leaves(const json& j, const std::function<void(const json&)>& each)
{
    if (j.is_object()) {
        for (const auto& [key, value] : j.items()) leaves(value, each);
    } else {
        each(j);
    }
}

struct Twn4 {
    test::TempDir dir{"tagsrvd-quedarluc-scenario"};
    json sam = json::parse(QuedarLUCTesting::scenarioSam("a"));
    json card = {{"kind", "ultralight-c"}, {"uid", String::toHex(fixtures().cardKeys.at("a").at("blank").uid)}};
    json scene = {{"commands", json::array({{{"cmd", "insertSam"}, {"slot", 0}, {"sam", sam}},
                                            {{"cmd", "insertSam"}, {"slot", 1}, {"sam", sam}}})}};
    std::string file = [this] {
        writeFile(dir.file("quedarluc.json"), scene.dump(2));
        return dir.file("quedarluc.json");
    }();
    test::Twn4Program sim{file};

    bool place(const json& c) const { return sim.control({{"cmd", "place"}, {"card", c}}).value("ok", false); }
    // The card as it is now, taken out of the field and put back.
    bool again() const
    {
        const json state = sim.control({{"cmd", "dump"}, {"target", "card"}});
        if (!state.value("ok", false) || !sim.control({{"cmd", "remove"}}).value("ok", false)) return false;
        ::usleep(300000); // the daemon sees the card leave
        return place(state["state"]);
    }
};

} // namespace

TEST(TagsrvdQuedarLUC, CreateTheSecondVersionThenWriteAndReadBack)
{
    Twn4 twn4;
    test::Mosquitto broker;
    const std::string base = "test/quedarluc/" + std::to_string(::getpid());
    test::InstalledTagsrvd program(
        "tagsrvd-quedarluc",
        {{"mqtt", {{"url", broker.address()}, {"base", base}}},
         {"tcp", {{"enabled", false}}},
         {"rfid", {{"device", twn4.sim.link},
                   {"cardTypes", {{"ultralight", {"QuedarLUC", "QuedarLUCv2"}}, {"desfire", json::object()}}}}}},
        "quedarluc", String::toHex(fixtures().hostKey.at("a")));

    test::TagsrvdTopics e2e{base};
    std::unique_ptr<test::Process> daemon;
    ASSERT_NO_FATAL_FAILURE(e2e.startAndEnable(broker, program, true, daemon));
    ASSERT_GE(daemon->waitLine([](const std::string& l) { return l.find("Adding key to cache for slot #1") != std::string::npos; },
                               60000),
              0)
        << joined(daemon->lines());
    auto& sub = e2e.sub;

    // A blank card: its autoread fails (the slot-0 SAM's key does not open it).
    size_t from = sub->lines().size();
    ASSERT_TRUE(twn4.place(twn4.card));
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
    ASSERT_TRUE(broker.publish(e2e.topic("card/create"), json{{"template", "QuedarLUCv2"}}.dump()));
    const json created = wait("card/create", "card/created", from);
    ASSERT_FALSE(created.is_null());
    ASSERT_FALSE(created.contains("error")) << created.dump();
    EXPECT_EQ(created.value("template", ""), "QuedarLUCv2") << created.dump();
    size_t fields = 0;
    leaves(created["data"], [&](const json& v) {
        ++fields;
        EXPECT_TRUE(v == 0 || v == "00000000000000") << v.dump();
    });
    EXPECT_EQ(fields, 29u) << created.dump();

    // Placed again: the lock bits tell the second version; the SAM's key opens the card.
    from = sub->lines().size();
    ASSERT_TRUE(twn4.again());
    int at = sub->waitLine(e2e.on("card/autoread"), 60000, from);
    ASSERT_GE(at, 0) << joined(daemon->lines());
    const json autoread = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/autoread");
    ASSERT_FALSE(autoread.contains("error")) << autoread.dump();
    EXPECT_EQ(autoread.value("template", ""), "QuedarLUCv2") << autoread.dump();

    json data = autoread["data"];
    data["counters"]["contractValue"] = 5;
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/write"), json{{"data", data}}.dump()));
    const json written = wait("card/write", "card/written", from);
    ASSERT_FALSE(written.is_null());
    ASSERT_FALSE(written.contains("error")) << written.dump();

    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/read"), "{}"));
    const json read = wait("card/read", "card/readResp", from);
    ASSERT_FALSE(read.contains("error")) << read.dump();
    EXPECT_EQ(read["data"]["counters"]["contractValue"], 5) << read.dump();

    // The one error: the autoread of the blank card.
    daemon->kill(SIGTERM);
    daemon->wait(60000);
    EXPECT_FALSE(daemon->running());
    for (const auto& l : daemon->lines()) {
        if (l.find("Operation 'authenticate' failed") == std::string::npos &&
            l.find("ERROR (202): authenticate: ") == std::string::npos)
            EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
        EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
        for (const auto& [tag, k] : fixtures().cardKeys.at("a"))
            EXPECT_EQ(l.find(String::toHex(k.key)), std::string::npos) << l;
    }
}
