// Two tagsrvd programs sharing one SAM over a private mosquitto, each on its own twn4sim: the
// lender has the VornDESv3 key plan's SAM in slot 0 (unlocked with the deployment key, then
// from its key cache), the borrower has none and borrows the lender's. Checked from outside:
// the borrower's status, a card read on the borrower whose SAM exchanges happen at the
// lender, the SAM pulled and put back, the broker lost and back, the lender killed, and the
// example broker ACL of the documentation keeping a third client out.
#include "support/DESFireReaderTesting.h"
#include "support/Golden.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"
#include "support/UrbiDESTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <csignal>

using json = nlohmann::json;
using DESFireReaderTesting::golden;
using DESFireReaderTesting::goldenText;
using test::joined;

namespace {

const std::string LenderBase = "vorn/lender/rfid";
const std::string BorrowerBase = "vorn/borrower/rfid";
const std::string AclFile = VORN_SOURCE_DIR "/dist/mosquitto/sam-sharing.acl";

json goldenJson(const std::string& op, const std::string& name) { return json::parse(goldenText(golden(op, name), "json")); }

json samImage() { return goldenJson("image", "vorndesv3_sam"); }

// The ZQ SAM model as a lender holds it: identity and balances, no key sets.
json zqSamImage()
{
    return {{"kind", "zqsam"},     {"uid", "5A51000000000042"}, {"productionDate", "20231105"}, {"batchNo", 7},
            {"mode", 2},           {"version", "0302"},        {"hostSN", "0A0B0C0D"},
            {"balances", {{"value", 5000}, {"valueMax", 10000}}}};
}

// A twn4sim with the key plan's SAM in slot 0, or with none.
struct ReaderSim {
    test::TempDir dir{"samshare-scenario"};
    std::unique_ptr<test::Twn4Program> twn4;
    explicit ReaderSim(bool withSam) : ReaderSim(withSam ? samImage() : json()) { }
    // With this SAM image in slot 0 (none for null).
    explicit ReaderSim(const json& sam)
    {
        json scene = {{"commands", json::array()}};
        if (!sam.is_null()) scene["commands"].push_back({{"cmd", "insertSam"}, {"slot", 0}, {"sam", sam}});
        test::writeFile(dir.file("scene.json"), scene.dump());
        twn4 = std::make_unique<test::Twn4Program>(dir.file("scene.json"));
    }
    // SAM commands the simulated SAMs answered since the start (the log holds them all).
    long samCommands() const
    {
        long n = 0;
        const json log = twn4->control({{"cmd", "log"}});
        for (const auto& e : log["entries"])
            n += e.value("medium", "") == "sam" && (e.value("what", "") == "apdu" || e.value("what", "") == "tpdu") &&
                 e.value("answered", false);
        return n;
    }
    bool control(const json& command) const { return twn4->control(command).value("ok", false); }
};

json vornCardTypes() { return {{"ultralight", json::array()}, {"desfire", {{"A9C003", "VornDESv3"}}}}; }

json config(const test::Mosquitto& broker, const std::string& base, const std::string& device, const json& samServer,
            const std::string& user = "", const std::string& password = "", const json& cardTypes = vornCardTypes())
{
    return {{"mqtt", {{"url", broker.address()}, {"base", base}, {"username", user}, {"password", password}}},
            {"tcp", {{"enabled", false}}},
            {"rfid",
             {{"device", device}, {"samCheckMsec", 1000}, {"cardTypes", cardTypes}, {"samServer", samServer}}}};
}

json lenderSamServer() { return {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}}; }

json borrowerSamServer(const test::Mosquitto& broker, const std::string& user = "", const std::string& password = "")
{
    return {{"broker", broker.url()}, {"username", user}, {"password", password}, {"topics", {LenderBase}}};
}

std::unique_ptr<test::InstalledTagsrvd> install(const std::string& folder, const json& conf)
{
    return std::make_unique<test::InstalledTagsrvd>(folder, conf, "vorndesv3", golden("key", "vorndesv3_host").f.at("key"));
}

// The "sams" of a status line's payload; null when the line is no status with a device.
json samsOf(const test::TagsrvdTopics& t, const std::string& line)
{
    if (!t.on("status")(line)) return nullptr;
    const json status = t.payload(line, "status");
    if (!status.is_object() || !status.contains("device") || !status["device"].contains("sams")) return nullptr;
    return status["device"]["sams"];
}

// A status line of `t` whose SAM list holds (or, with `held` false, lacks) a SAM of this UID.
std::function<bool(const std::string&)> statusWith(const test::TagsrvdTopics& t, const std::string& uid, bool held)
{
    return [&t, uid, held](const std::string& line) {
        const json sams = samsOf(t, line);
        if (!sams.is_array()) return false;
        bool found = false;
        for (const auto& s : sams) found = found || s.value("uid", "") == uid;
        return found == held;
    };
}

size_t count(const std::vector<std::string>& lines, const std::string& text)
{
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

void expectNoFaults(test::Process& daemon)
{
    for (const auto& l : daemon.lines()) {
        EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
        EXPECT_EQ(l.find("AddressSanitizer"), std::string::npos) << l;
    }
}

// The lender started and its SAM unlocked; returns the SAM's element of its status.
json startLender(test::Mosquitto& broker, const test::InstalledTagsrvd& program, test::TagsrvdTopics& t,
                 std::unique_ptr<test::Process>& daemon)
{
    t.sub = broker.subscribe(LenderBase + "/#");
    daemon = program.start();
    const int at = t.sub->waitLine(
        [&](const std::string& l) {
            const json sams = samsOf(t, l);
            return sams.is_array() && !sams.empty() && sams[0].value("unlocked", false);
        },
        120000);
    EXPECT_GE(at, 0) << joined(t.sub->lines()) << joined(daemon->lines());
    return at < 0 ? json() : samsOf(t, t.sub->lines()[static_cast<size_t>(at)])[0];
}

// Both programs on one broker, each on its own simulator, with the broker logins given (none
// when empty); `start` runs the lender until its SAM is unlocked, then the borrower (autoread
// on) until its status lists that SAM.
struct Sharing {
    ReaderSim lenderSim, borrowerSim{false};
    std::unique_ptr<test::InstalledTagsrvd> lender, borrower;
    test::TagsrvdTopics lt{LenderBase}, bt{BorrowerBase};
    std::unique_ptr<test::Process> lenderDaemon, borrowerDaemon;
    json lent, borrowed; // the SAM's element in the lender's and in the borrower's status
    std::string uid;

    Sharing(const test::Mosquitto& broker, const std::string& lenderPassword = "", const std::string& borrowerPassword = "",
            const json& lenderSam = samImage(), const json& cardTypes = vornCardTypes())
        : lenderSim(lenderSam)
    {
        const std::string lenderUser = lenderPassword.empty() ? "" : "lender";
        const std::string borrowerUser = borrowerPassword.empty() ? "" : "borrower";
        lender = install("samshare-lender", config(broker, LenderBase, lenderSim.twn4->link, lenderSamServer(),
                                                   lenderUser, lenderPassword, cardTypes));
        borrower = install("samshare-borrower",
                           config(broker, BorrowerBase, borrowerSim.twn4->link,
                                  borrowerSamServer(broker, borrowerUser, borrowerPassword), borrowerUser,
                                  borrowerPassword, cardTypes));
    }

    void start(test::Mosquitto& broker)
    {
        lent = startLender(broker, *lender, lt, lenderDaemon);
        ASSERT_TRUE(lent.is_object());
        uid = lent.at("uid");
        ASSERT_NO_FATAL_FAILURE(bt.startAndEnable(broker, *borrower, true, borrowerDaemon, ""));
        const int at = bt.sub->waitLine(statusWith(bt, uid, true), 60000);
        ASSERT_GE(at, 0) << joined(bt.sub->lines()) << joined(borrowerDaemon->lines());
        borrowed = samsOf(bt, bt.sub->lines()[static_cast<size_t>(at)])[0];
    }

    // A tap of the personalised card on the borrower's reader; its "card/autoread" payload.
    json tap()
    {
        const size_t from = bt.sub->lines().size();
        EXPECT_TRUE(borrowerSim.control({{"cmd", "place"}, {"card", goldenJson("image", "vorndesv3")}}));
        const int at = bt.sub->waitLine(bt.on("card/autoread"), 60000, from);
        EXPECT_GE(at, 0) << joined(borrowerDaemon->lines()) << joined(lenderDaemon->lines());
        return at < 0 ? json() : bt.payload(bt.sub->lines()[static_cast<size_t>(at)], "card/autoread");
    }

    // The broker lost: the borrower drops the remote SAM at its next check; the broker back on
    // the same port: the retained status brings it back, no daemon restarted. Then the lender
    // killed: its will takes the SAM away from the borrower. Ends the borrower.
    void loseBrokerThenLender(test::Mosquitto& broker)
    {
        const size_t foundBefore = count(borrowerDaemon->lines(), "Found Remote SAM : " + uid);
        broker.kill();
        // The removal cannot be published while the broker is away; the daemon says so. Several
        // checks of 1000 ms pass meanwhile in any case.
        testsync::waitUntil([&] { return count(borrowerDaemon->lines(), "sam/removed not published") > 0; },
                            std::chrono::seconds(5));
        broker.start();
        ASSERT_TRUE(testsync::waitUntil(
            [&] { return count(borrowerDaemon->lines(), "Found Remote SAM : " + uid) > foundBefore; },
            std::chrono::seconds(60)))
            << joined(borrowerDaemon->lines());
        EXPECT_TRUE(lenderDaemon->running());
        EXPECT_TRUE(borrowerDaemon->running());
        // mosquitto_sub ended with the broker: a new subscription sees the borrower's status again.
        bt.sub = broker.subscribe(BorrowerBase + "/#");
        ASSERT_GE(bt.sub->waitLine(statusWith(bt, uid, true), 60000), 0) << joined(bt.sub->lines());

        const size_t from = bt.sub->lines().size();
        lenderDaemon->kill(SIGKILL);
        const int at = bt.sub->waitLine(bt.on("sam/removed"), 60000, from);
        ASSERT_GE(at, 0) << joined(bt.sub->lines()) << joined(borrowerDaemon->lines());
        EXPECT_EQ(bt.payload(bt.sub->lines()[static_cast<size_t>(at)], "sam/removed").value("uid", ""), uid);
        ASSERT_GE(bt.sub->waitLine(statusWith(bt, uid, false), 60000, from), 0) << joined(bt.sub->lines());

        expectNoFaults(*borrowerDaemon);
        expectNoFaults(*lenderDaemon);
        borrowerDaemon->kill(SIGTERM);
    }
};

} // namespace

TEST(TagsrvdSamShare, ABorrowerReadsCardsWithTheLendersSam)
{
    test::Mosquitto broker;
    Sharing sharing(broker);
    ASSERT_NO_FATAL_FAILURE(sharing.start(broker));
    const json& lent = sharing.lent;
    const json& borrowed = sharing.borrowed;
    const std::string& uid = sharing.uid;
    ReaderSim& lenderSim = sharing.lenderSim;
    ReaderSim& borrowerSim = sharing.borrowerSim;
    auto& bt = sharing.bt;
    auto& lenderDaemon = sharing.lenderDaemon;
    auto& borrowerDaemon = sharing.borrowerDaemon;
    size_t from = 0;
    int at = -1;

    // The borrower lists the lender's SAM as one it reaches over MQTT, with the lender's
    // identity and template.
    EXPECT_EQ(borrowed.value("type", 0), 3);
    EXPECT_EQ(borrowed.value("uid", ""), uid);
    EXPECT_EQ(borrowed.value("template", ""), lent.value("template", "?"));
    EXPECT_EQ(borrowed.value("slot", -1), 0);

    // A tap on the borrower's reader: the card is read with the SAM of the lender's reader.
    const long lenderBefore = lenderSim.samCommands();
    const json autoread = sharing.tap();
    EXPECT_FALSE(autoread.contains("error")) << autoread.dump();
    EXPECT_EQ(autoread.value("template", ""), "VornDESv3");
    json expected = goldenJson("read", "vorndesv3");
    expected["usageLog"].erase(expected["usageLog"].begin() + 1, expected["usageLog"].end());
    EXPECT_EQ(autoread["data"], expected) << autoread.dump();
    EXPECT_GT(lenderSim.samCommands(), lenderBefore) << "the SAM work happened at the lender";
    EXPECT_EQ(borrowerSim.samCommands(), 0) << "and none at the borrower";
    ASSERT_TRUE(borrowerSim.control({{"cmd", "remove"}}));

    // The SAM pulled at the lender goes at the borrower; put back, it returns (the lender
    // unlocks it from its key cache).
    from = bt.sub->lines().size();
    ASSERT_TRUE(lenderSim.control({{"cmd", "removeSam"}, {"slot", 0}}));
    at = bt.sub->waitLine(bt.on("sam/removed"), 60000, from);
    ASSERT_GE(at, 0) << joined(bt.sub->lines()) << joined(borrowerDaemon->lines());
    EXPECT_EQ(bt.payload(bt.sub->lines()[static_cast<size_t>(at)], "sam/removed").value("type", 0), 3);
    ASSERT_GE(bt.sub->waitLine(statusWith(bt, uid, false), 60000, from), 0) << joined(bt.sub->lines());
    from = bt.sub->lines().size();
    ASSERT_TRUE(lenderSim.control({{"cmd", "insertSam"}, {"slot", 0}, {"sam", samImage()}}));
    ASSERT_GE(bt.sub->waitLine(statusWith(bt, uid, true), 60000, from), 0)
        << joined(bt.sub->lines()) << joined(lenderDaemon->lines());

    ASSERT_NO_FATAL_FAILURE(sharing.loseBrokerThenLender(broker));
}

// The documentation's broker ACL with one user per device: the borrower borrows as before; a
// third client can neither command the lender's SAM nor pose as the lender.
TEST(TagsrvdSamShare, TheExampleAclKeepsOtherClientsOut)
{
    test::Mosquitto::Options options;
    options.mode = test::Mosquitto::Mode::Password;
    options.users = {{"operator", "op-pw"}, {"lender", "lender-pw"}, {"borrower", "borrower-pw"}, {"intruder", "in-pw"}};
    options.extraConfig = "acl_file " + AclFile + "\n";
    test::Mosquitto broker(options);
    Sharing sharing(broker, "lender-pw", "borrower-pw");
    ASSERT_NO_FATAL_FAILURE(sharing.start(broker));
    EXPECT_EQ(sharing.borrowed.value("type", 0), 3);
    const json autoread = sharing.tap();
    EXPECT_TRUE(autoread.is_object() && !autoread.contains("error")) << autoread.dump();
    auto& lt = sharing.lt;
    auto& borrowerDaemon = sharing.borrowerDaemon;
    auto& lenderDaemon = sharing.lenderDaemon;

    const auto publishAs = [&](const std::string& user, const std::string& password, const std::string& topic,
                               const std::string& payload, bool retain) {
        std::vector<std::string> argv{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", user,
                                      "-P", password, "-t", topic, "-m", payload, "-q", "1"};
        if (retain) argv.push_back("-r");
        return test::runCommand(argv) == 0;
    };
    const std::string request = R"({"command":"getKUCEntry","slot":0,"channel":0,"args":{"refNoKUC":12}})";
    // The borrower's user is answered (seen by the operator, who reads everything) ...
    size_t from = lt.sub->lines().size();
    ASSERT_TRUE(publishAs("borrower", "borrower-pw", LenderBase + "/sam/command/request/b1", request, false));
    ASSERT_GE(lt.sub->waitLine(lt.on("sam/command/response/b1"), 30000, from), 0) << joined(lt.sub->lines());
    // ... a third client is not, and its forged lender status reaches nobody. The broker
    // passes on messages in the order it takes them: had it let the intruder's through, the
    // operator would see them, and the lender answer them, before the borrower's next request.
    const std::string forged = R"({"service":true,"device":{"sams":[{"slot":1,"type":1,"uid":"04FFFFFFFFFFFF","enabled":true,)"
                               R"("unlocked":true,"template":"x","atr":"","name":"","production":"2024-01-01","batch":"",)"
                               R"("mode":"AV2","vendor":"","version":"v1.0"}]}})";
    from = lt.sub->lines().size();
    const size_t borrowerFrom = borrowerDaemon->lines().size();
    EXPECT_TRUE(publishAs("intruder", "in-pw", LenderBase + "/sam/command/request/i1", request, false));
    EXPECT_TRUE(publishAs("intruder", "in-pw", LenderBase + "/status", forged, true));
    ASSERT_TRUE(publishAs("borrower", "borrower-pw", LenderBase + "/sam/command/request/b2", request, false));
    const int answered = lt.sub->waitLine(lt.on("sam/command/response/b2"), 30000, from);
    ASSERT_GE(answered, 0) << joined(lt.sub->lines());
    for (size_t i = from; i < static_cast<size_t>(answered); ++i) {
        EXPECT_EQ(lt.sub->lines()[i].find("sam/command/request/i1"), std::string::npos) << lt.sub->lines()[i];
        EXPECT_EQ(lt.sub->lines()[i].find("sam/command/response/i1"), std::string::npos) << lt.sub->lines()[i];
        EXPECT_EQ(lt.sub->lines()[i].find("04FFFFFFFFFFFF"), std::string::npos) << lt.sub->lines()[i];
    }
    // A new subscriber gets the lender's own retained status.
    auto fresh = broker.subscribe(LenderBase + "/status");
    ASSERT_GE(fresh->waitLine(statusWith(lt, sharing.uid, true), 30000), 0) << joined(fresh->lines());
    for (size_t i = borrowerFrom; i < borrowerDaemon->lines().size(); ++i)
        EXPECT_EQ(borrowerDaemon->lines()[i].find("04FFFFFFFFFFFF"), std::string::npos) << borrowerDaemon->lines()[i];

    expectNoFaults(*borrowerDaemon);
    expectNoFaults(*lenderDaemon);
}

// The same with a ZQ SAM at the lender: the borrower lists it as a ZQ SAM over MQTT with the
// lender's identity of it, and loses it on its removal, with the broker and on the lender's will.
TEST(TagsrvdSamShare, ABorrowerListsAndLosesALentZQSam)
{
    test::Mosquitto broker;
    Sharing sharing(broker, "", "", zqSamImage());
    ASSERT_NO_FATAL_FAILURE(sharing.start(broker));
    const json& lent = sharing.lent;
    const json& borrowed = sharing.borrowed;
    const std::string& uid = sharing.uid;
    auto& bt = sharing.bt;
    auto& lenderDaemon = sharing.lenderDaemon;
    auto& borrowerDaemon = sharing.borrowerDaemon;

    EXPECT_EQ(lent.value("type", 0), 4);
    EXPECT_EQ(uid, "5A51000000000042");
    EXPECT_EQ(borrowed.value("type", 0), 5);
    for (const char* key : {"uid", "batch", "mode", "version", "slot"}) EXPECT_EQ(borrowed.at(key), lent.at(key)) << key;
    EXPECT_EQ(borrowed.value("batch", ""), "7");
    EXPECT_EQ(borrowed.value("mode", ""), "2");
    EXPECT_EQ(borrowed.value("version", ""), "v3.2");

    // Pulled at the lender: gone at the borrower; put back: there again.
    size_t from = bt.sub->lines().size();
    ASSERT_TRUE(sharing.lenderSim.control({{"cmd", "removeSam"}, {"slot", 0}}));
    int at = bt.sub->waitLine(bt.on("sam/removed"), 60000, from);
    ASSERT_GE(at, 0) << joined(bt.sub->lines()) << joined(borrowerDaemon->lines());
    const json removed = bt.payload(bt.sub->lines()[static_cast<size_t>(at)], "sam/removed");
    EXPECT_EQ(removed.value("type", 0), 5);
    EXPECT_EQ(removed.value("uid", ""), uid);
    ASSERT_GE(bt.sub->waitLine(statusWith(bt, uid, false), 60000, from), 0) << joined(bt.sub->lines());
    from = bt.sub->lines().size();
    ASSERT_TRUE(sharing.lenderSim.control({{"cmd", "insertSam"}, {"slot", 0}, {"sam", zqSamImage()}}));
    ASSERT_GE(bt.sub->waitLine(statusWith(bt, uid, true), 60000, from), 0)
        << joined(bt.sub->lines()) << joined(lenderDaemon->lines());

    ASSERT_NO_FATAL_FAILURE(sharing.loseBrokerThenLender(broker));
}

// An UrbiDESv1 card read on the borrower with the lender's ZQ SAM gives the same "card/autoread"
// as on the lender with its SAM local.
TEST(TagsrvdSamShare, AnUrbiDESv1CardReadsTheSameWithABorrowedZQSam)
{
    test::Mosquitto broker;
    Sharing sharing(broker, "", "", json::parse(UrbiDESTesting::image("urbidesv1_sam")),
                    {{"ultralight", json::array()}, {"desfire", {{"415431", "UrbiDESv1"}}}});
    ASSERT_NO_FATAL_FAILURE(sharing.start(broker));
    EXPECT_EQ(sharing.borrowed.value("type", 0), 5);
    auto& lt = sharing.lt;
    auto& bt = sharing.bt;
    const json card = json::parse(UrbiDESTesting::image("urbidesv1_card"));

    // At the lender, autoread on.
    ASSERT_TRUE(broker.publish(lt.topic("enable"), R"({"autoread":true})"));
    ASSERT_GE(lt.sub->waitLine(lt.state(2), 60000), 0) << joined(lt.sub->lines());
    size_t from = lt.sub->lines().size();
    ASSERT_TRUE(sharing.lenderSim.control({{"cmd", "place"}, {"card", card}}));
    int at = lt.sub->waitLine(lt.on("card/autoread"), 60000, from);
    ASSERT_GE(at, 0) << joined(sharing.lenderDaemon->lines());
    const json local = lt.payload(lt.sub->lines()[static_cast<size_t>(at)], "card/autoread");
    ASSERT_TRUE(sharing.lenderSim.control({{"cmd", "remove"}}));
    ASSERT_GE(lt.sub->waitLine(lt.state(2), 60000, static_cast<size_t>(at)), 0) << joined(lt.sub->lines());

    // The same card at the borrower.
    const long lenderBefore = sharing.lenderSim.samCommands();
    from = bt.sub->lines().size();
    ASSERT_TRUE(sharing.borrowerSim.control({{"cmd", "place"}, {"card", card}}));
    at = bt.sub->waitLine(bt.on("card/autoread"), 60000, from);
    ASSERT_GE(at, 0) << joined(sharing.borrowerDaemon->lines()) << joined(sharing.lenderDaemon->lines());
    const json remote = bt.payload(bt.sub->lines()[static_cast<size_t>(at)], "card/autoread");

    EXPECT_FALSE(local.contains("error")) << local.dump();
    EXPECT_EQ(local.value("template", ""), "UrbiDESv1") << local.dump();
    EXPECT_EQ(remote, local);
    EXPECT_GT(sharing.lenderSim.samCommands(), lenderBefore) << "the SAM work happened at the lender";
    EXPECT_EQ(sharing.borrowerSim.samCommands(), 0);
    expectNoFaults(*sharing.borrowerDaemon);
    expectNoFaults(*sharing.lenderDaemon);
}

// The same with an UrbiLUCv1 card: issued by "card/create" on the lender (SAM local) and read
// there, its image then read on the borrower with the lender's ZQ SAM.
TEST(TagsrvdSamShare, AnUrbiLUCv1CardReadsTheSameWithABorrowedZQSam)
{
    json keys = json::array();
    std::string uid;
    for (const GoldenCase& c : readGolden("urbilucv1.txt")) {
        if (c.op == "zq_key")
            keys.push_back({{"idCenter", c.n("center")}, {"vkset", c.n("vkset")}, {"keyNo", c.n("keyno")},
                            {"key", c.f.at("key")}});
        if (c.op == "password" && uid.empty()) uid = c.f.at("uid");
    }
    test::Mosquitto broker;
    Sharing sharing(broker, "", "", {{"kind", "zqsam"}, {"issuerKeyVersions", "0001"}, {"keys", keys}},
                    {{"ultralight", {"UrbiLUCv1"}}, {"desfire", json::object()}});
    ASSERT_NO_FATAL_FAILURE(sharing.start(broker));
    EXPECT_EQ(sharing.borrowed.value("type", 0), 5);
    auto& lt = sharing.lt;
    auto& bt = sharing.bt;
    ReaderSim& lenderSim = sharing.lenderSim;

    // Issued on the lender: a blank card in the field (its autoread fails), then "card/create".
    ASSERT_TRUE(broker.publish(lt.topic("enable"), R"({"autoread":true})"));
    ASSERT_GE(lt.sub->waitLine(lt.state(2), 60000), 0) << joined(lt.sub->lines());
    size_t from = lt.sub->lines().size();
    const json blank = {{"kind", "ultralight-ev1"}, {"uid", uid}, {"pageCount", 41}};
    ASSERT_TRUE(lenderSim.control({{"cmd", "place"}, {"card", blank}}));
    ASSERT_GE(lt.sub->waitLine(lt.on("card/autoread"), 60000, from), 0) << joined(sharing.lenderDaemon->lines());
    from = lt.sub->lines().size();
    ASSERT_TRUE(broker.publish(lt.topic("card/create"), json{{"template", "UrbiLUCv1"}}.dump()));
    int at = lt.sub->waitLine(lt.on("card/created"), 60000, from);
    ASSERT_GE(at, 0) << joined(lt.sub->lines()) << joined(sharing.lenderDaemon->lines());
    const json created = lt.payload(lt.sub->lines()[static_cast<size_t>(at)], "card/created");
    ASSERT_FALSE(created.contains("error")) << created.dump();
    const json card = lenderSim.twn4->control({{"cmd", "dump"}, {"target", "card"}}).at("state");
    ASSERT_TRUE(lenderSim.control({{"cmd", "remove"}}));

    // The issued card read at the lender.
    ASSERT_GE(lt.sub->waitLine(lt.state(2), 60000, static_cast<size_t>(at)), 0) << joined(lt.sub->lines());
    from = lt.sub->lines().size();
    ASSERT_TRUE(lenderSim.control({{"cmd", "place"}, {"card", card}}));
    at = lt.sub->waitLine(lt.on("card/autoread"), 60000, from);
    ASSERT_GE(at, 0) << joined(sharing.lenderDaemon->lines());
    const json local = lt.payload(lt.sub->lines()[static_cast<size_t>(at)], "card/autoread");
    ASSERT_TRUE(lenderSim.control({{"cmd", "remove"}}));
    ASSERT_GE(lt.sub->waitLine(lt.state(2), 60000, static_cast<size_t>(at)), 0) << joined(lt.sub->lines());

    // The same card at the borrower.
    const long lenderBefore = lenderSim.samCommands();
    from = bt.sub->lines().size();
    ASSERT_TRUE(sharing.borrowerSim.control({{"cmd", "place"}, {"card", card}}));
    at = bt.sub->waitLine(bt.on("card/autoread"), 60000, from);
    ASSERT_GE(at, 0) << joined(sharing.borrowerDaemon->lines()) << joined(sharing.lenderDaemon->lines());
    const json remote = bt.payload(bt.sub->lines()[static_cast<size_t>(at)], "card/autoread");

    EXPECT_FALSE(local.contains("error")) << local.dump();
    EXPECT_EQ(local.value("template", ""), "UrbiLUCv1") << local.dump();
    EXPECT_EQ(local["data"], created["data"]) << local.dump() << created.dump();
    EXPECT_EQ(remote, local);
    EXPECT_GT(lenderSim.samCommands(), lenderBefore) << "the SAM work happened at the lender";
    EXPECT_EQ(sharing.borrowerSim.samCommands(), 0);
    expectNoFaults(*sharing.borrowerDaemon);
    expectNoFaults(*sharing.lenderDaemon);
}
