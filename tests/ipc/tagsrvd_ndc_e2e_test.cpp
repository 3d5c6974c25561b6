// NDC end to end: the tagsrvd program on twn4sim's link with a blank DESFire card and the
// VornDESv3 key plan's SAM in slot 0, the deployment keys file holding the SAM's unlock key and
// the card master key of carriers, a private mosquitto and the command-line MQTT clients. One
// "card/create" prepares the carrier and creates a VornDESv3 application on it; "card/read"
// then lists it.
#include "support/DESFireReaderTesting.h"
#include "support/Golden.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/TagsrvdProgram.h"

#include "String.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::json;
using test::joined;
using test::writeFile;

namespace {

// Linear search by operation and name; lines without a "name" field are passed over before at()
// could throw on them. A missing line throws, so the test fails naming what it looked for. The
// returned reference stays valid because it points into the static vector below.
const GoldenCase& ndcGolden(const std::string& op, const std::string& name)
{
    // Read once, on the first call, and shared by the later lookups.
    static const std::vector<GoldenCase> cases = readGolden("ndc.txt");
    for (const GoldenCase& c : cases)
        if (c.op == op && c.f.count("name") && c.f.at("name") == name) return c;
    throw std::runtime_error("no golden line " + op + " " + name);
}

// The field holds the JSON text as bytes, so it is turned back into a string before parsing;
// malformed text throws.
json goldenJson(const GoldenCase& c, const std::string& key)
{
    const NFC::Bytes b = c.b(key);
    return json::parse(std::string(b.begin(), b.end()));
}

// The order of the members matters, as each is initialised from the ones above it: the folder, the
// scene, the file written from both, then the simulator started on that file. Destruction runs in
// reverse, so the simulator goes before its folder.
struct Twn4 {
    test::TempDir dir{"tagsrvd-ndc-scenario"};
    json scene = {{"commands", json::array({{{"cmd", "insertSam"},
                                             {"slot", 0},
                                             {"sam", goldenJson(DESFireReaderTesting::golden("image", "vorndesv3_sam"), "json")}}})},
                  {"card", goldenJson(ndcGolden("image", "ndc_blank"), "json")}};
    std::string file = [this] {
        writeFile(dir.file("ndc.json"), scene.dump(2));
        return dir.file("ndc.json");
    }();
    test::Twn4Program sim{file};

    // Sends the same card image that the scene file holds. An answer without "ok" counts as a
    // failure.
    bool tap() const { return sim.control({{"cmd", "place"}, {"card", scene["card"]}}).value("ok", false); }
};

} // namespace

TEST(TagsrvdNDC, CreateOfACarrierWithAnApplicationThenItsList)
{
    Twn4 twn4;
    test::Mosquitto broker;
    // The process id keeps the topics of test runs going on at the same time apart.
    const std::string base = "test/ndc/" + std::to_string(::getpid());
    const std::string hostKey = DESFireReaderTesting::golden("key", "vorndesv3_host").f.at("key");
    const std::string masterKey = ndcGolden("key", "ndc_master").f.at("key");
    test::InstalledTagsrvd program("tagsrvd-ndc",
                                   {{"mqtt", {{"url", broker.address()}, {"base", base}}},
                                    {"tcp", {{"enabled", false}}},
                                    {"rfid", {{"device", twn4.sim.link}}}},
                                   "vorndesv3", hostKey);
    // The keys file with the card master key beside the unlock key.
    const std::string keys = program.dir.file("tagsrvd-keys.json");
    // This is the complete content of the file, so the unlock key has to be given again here. It
    // must be written before the daemon is started below.
    writeFile(keys, json{{"unlockKeys", json::array({{{"name", "vorndesv3"}, {"entry", 0}, {"version", 0}, {"key", hostKey}}})},
                         {"ndcCardMasterKey", masterKey}}
                        .dump());
    ::chmod(keys.c_str(), 0600);


    test::TagsrvdTopics e2e{base};
    std::unique_ptr<test::Process> daemon;
    // A fatal assertion inside the helper only leaves the helper; this wrapper ends the test too,
    // before an unset daemon or subscriber is used.
    ASSERT_NO_FATAL_FAILURE(e2e.startAndEnable(broker, program, false, daemon));
    auto& sub = e2e.sub;

    // The mark is taken before the tap, so a "card/found" that arrives quickly is still seen and
    // older lines cannot satisfy the wait. The later steps do the same.
    size_t from = sub->lines().size();
    ASSERT_TRUE(twn4.tap());
    ASSERT_GE(sub->waitLine(e2e.on("card/found"), 60000, from), 0) << joined(daemon->lines());

    from = sub->lines().size();
    const json request = {{"template", "NDC"},
                          {"prePersoCard", false},
                          {"data", {{"templates", json::array({{{"name", "VornDESv3"}, {"aid", "a9c003"}, {"sam", 0}}})}}}};
    ASSERT_TRUE(broker.publish(e2e.topic("card/create"), request.dump()));
    int at = sub->waitLine(e2e.on("card/created"), 120000, from);
    // A negative result means no such line came. It must stop the test here, since the cast below
    // would turn it into a huge index.
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    const json created = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/created");
    EXPECT_FALSE(created.contains("error")) << created.dump() << joined(daemon->lines());
    EXPECT_EQ(created.value("template", ""), "NDC") << created.dump();
    // Equality is exact: the answer must repeat the requested data, "sam" included, and an
    // additional member would fail.
    EXPECT_EQ(created["data"], (json{{"templates", json::array({{{"name", "VornDESv3"}, {"aid", "a9c003"}, {"sam", 0}}})}}))
        << created.dump();

    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(e2e.topic("card/read"), "{}"));
    at = sub->waitLine(e2e.on("card/readResp"), 60000, from);
    ASSERT_GE(at, 0) << joined(sub->lines()) << joined(daemon->lines());
    const json listed = e2e.payload(sub->lines()[static_cast<size_t>(at)], "card/readResp");
    EXPECT_FALSE(listed.contains("error")) << listed.dump();
    // Unlike the answer to the creation, the list has no "sam" member, only name and application
    // id.
    EXPECT_EQ(listed["data"], (json{{"templates", json::array({{{"name", "VornDESv3"}, {"aid", "a9c003"}}})}}))
        << listed.dump();

    // The card master key reaches no output line.
    for (const auto& l : daemon->lines()) {
        EXPECT_EQ(l.find(masterKey), std::string::npos) << l;
        // The search is case-sensitive, so the key is also looked for as String::toHex spells it,
        // which may differ from the golden file's spelling.
        EXPECT_EQ(l.find(String::toHex(String::fromHex(masterKey))), std::string::npos) << l;
    }
    for (const auto& l : sub->lines()) EXPECT_EQ(l.find(masterKey), std::string::npos) << l;
    test::expectCleanEnd(*daemon);
}
