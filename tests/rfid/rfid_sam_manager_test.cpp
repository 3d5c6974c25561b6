// The SAM manager through the simulated reader's two slots: probing, the unlock policy and
// its key cache "ks.dat" (checked by an independent Python decipherment), the personalisation
// test, the status file "SAMstatuses", and the SAM commands. Each case runs in a child process
// of its own working directory: the first manager of a process reads the status file, and the
// built-in keys are made once per process.
#include "rfid/SAMManager.h"

#include "nfc/MifareSAM.h"
#include "rfid/Key.h"
#include "rfid/KeyStore.h"
#include "sim/twn4/ModelFactory.h"
#include "support/LogCapture.h"
#include "support/SamTesting.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using nlohmann::json;
using SamTesting::inChild;
using SamTesting::SimReader;

namespace {

// Sixteen bytes, the same length as a usable key. It therefore passes the size check and is
// refused by the SAM itself, where a short key is turned down with code 307.
const std::string WrongKeyHex = "0F0E0D0C0B0A09080706050403020100";

std::vector<std::string> managerLines(const LogCapture& capture) { return capture.withPrefix("[SAMManager] "); }

// The empty list of topics is what makes the manager keep the statuses in its own file. With the
// default topics of RFID::Config, enabling and disabling a SAM change nothing, as a later test
// shows.
RFID::Config localConfig(json extra = json::object())
{
    extra["samServer"] = {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}};
    return RFID::Config(extra);
}

// Sets just the template name; the other fields of the section, host included, keep their
// defaults.
RFID::Config hsmTemplateConfig(const std::string& templ)
{
    json hsm = RFID::Config().toJson().at("hsm");
    hsm["template"] = templ;
    return localConfig({{"hsm", hsm}});
}

// Must be called before the first manager of the process is built: the built-in keys are made from
// this file once, and a later change would not be seen.
void writeDeploymentKeys(const json& unlockKeys)
{
    SamTesting::writeFile("tagsrvd-keys.json", json{{"unlockKeys", unlockKeys}}.dump());
    ::chmod("tagsrvd-keys.json", 0600);
}

// Counts of the three signals.
struct Emitted
{
    // Slot numbers in the order the signals came, over the whole life of the object, so an
    // expected list covers all probes so far and not just the last. The connected lambdas hold
    // "this": the object must not be copied or moved, and must live as long as signals can be
    // emitted.
    std::vector<int> added, removed, changed; // slots
    explicit Emitted(RFID::SAMManager& m)
    {
        m.added.connect([this](std::shared_ptr<RFID::SAM> s) { added.push_back(s->info().slot); });
        m.removed.connect([this](std::shared_ptr<RFID::SAM> s) { removed.push_back(s->info().slot); });
        m.changed.connect([this](std::shared_ptr<RFID::SAM> s) { changed.push_back(s->info().slot); });
    }
};

// A MIFARE SAM answering as if it sat in a slot the reader does not have.
class FarSlotSam : public NFC::MifareSAM {
public:
    // Everything but the slot number goes over the given channel, so the channel's real slot and
    // the slot reported here can differ.
    FarSlotSam(std::shared_ptr<NFC::ISO7816> channel, int slot)
        : NFC::MifareSAM(std::move(channel), NFC::MifareSAM::ExpectedATR_AV2), m_slot(slot)
    {
    }
    // The manager files a SAM under the number given here, which lets a test use slot 12 with a
    // reader of two slots.
    int slot() const override { return m_slot; }

private:
    int m_slot;
};

} // namespace

// --- probing --------------------------------------------------------------------------------

TEST(RfidSamManager, ProbeAddsRemovesAndReportsEmptySlots)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SimReader sim;
        sim.insert(0, SamTesting::zqImage("1122334455667788"));
        RFID::Config config = localConfig();
        // Started before the manager, because the lines its constructor writes are examined.
        LogCapture capture;
        RFID::SAMManager manager(sim.reader, config);
        const auto lines = managerLines(capture);
        const std::vector<std::string> expected{"Number of Slots   : 2", "SAM Slot #0       : Present",
                                                "SAM Slot #1       : Not Present"};
        // Guards the indexing below, which reaches back four lines from the end. Comparing from
        // the end leaves room for other start-up lines before these.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected);
        EXPECT_EQ(lines[lines.size() - 4], "Cached Keys       : 0");
        Emitted emitted(manager);

        capture.clear();
        manager.probe();
        EXPECT_EQ(emitted.added, std::vector<int>{0});
        EXPECT_EQ(manager.slots(), (std::vector<bool>{true, false}));
        // An empty slot is not an error of the probe as a whole: it is logged and slot 0 is still
        // added.
        EXPECT_EQ(capture.count("[SAMManager] ERROR: Could not turn on SAM in slot #1"), 1u);
        EXPECT_TRUE(manager.sam(0)->info().unlocked) << "a ZQ SAM is open once described";

        // Nothing new: no second `added`; the empty slot is tried (and logged) again.
        manager.probe();
        EXPECT_EQ(emitted.added.size(), 1u);
        EXPECT_EQ(capture.count("[SAMManager] ERROR: Could not turn on SAM in slot #1"), 2u);

        // A second SAM arrives, the first is pulled.
        sim.insert(1, SamTesting::av2Image("04010203040506", ""));
        // Both changes are made before a single probe, which must notice the removal and the
        // arrival together.
        sim.core->removeSam(0);
        manager.probe();
        EXPECT_EQ(emitted.removed, std::vector<int>{0});
        // The list is cumulative: 0 is from the first probe and 1 from this one. The second probe
        // added nothing.
        EXPECT_EQ(emitted.added, (std::vector<int>{0, 1}));
        EXPECT_EQ(manager.slots(), (std::vector<bool>{false, true}));
        EXPECT_EQ(manager.sams().size(), 1u);
    });
}

TEST(RfidSamManager, UnknownSamKindIsLeftOutAndEvictsNothing)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SimReader sim;
        sim.insert(0, SamTesting::zqImage("1122334455667788"));
        std::string error;
        // This one answers a reset but is of neither supported kind. The ASSERT makes sure it
        // really sits in the slot; otherwise the probe would see an empty slot and the test would
        // check the wrong thing.
        ASSERT_TRUE(sim.core->insertSam(1, Sim::ModelFactory::sam(R"({"kind":"simple","atr":"3B021122"})", error)));
        RFID::Config config = localConfig();
        RFID::SAMManager manager(sim.reader, config);
        Emitted emitted(manager);
        LogCapture capture;
        manager.probe();
        EXPECT_TRUE(capture.contains(
            "[SAMManager] WARN: SAM in slot #1 is neither a MIFARE SAM nor a ZQ SAM. Leaving it out."));
        EXPECT_EQ(emitted.added, std::vector<int>{0});
        // The SAM in slot 0 must still be there, with its own type, after the unknown one in slot
        // 1 has been turned on and rejected.
        ASSERT_NE(manager.sam(0), nullptr);
        EXPECT_EQ(manager.sam(0)->info().type, 4);
        EXPECT_EQ(manager.sam(1), nullptr);
    });
}

TEST(RfidSamManager, FindByUidTellsTwoSamsApart)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SimReader sim;
        // The two UIDs agree in their first five bytes and differ in the last two, so a comparison
        // that stopped early would confuse them.
        sim.insert(0, SamTesting::av2Image("04000000000A0A", ""));
        sim.insert(1, SamTesting::av2Image("04000000000B0B", ""));
        RFID::Config config = localConfig();
        RFID::SAMManager manager(sim.reader, config);
        manager.probe();
        ASSERT_NE(manager.findSAM("04000000000B0B"), nullptr);
        EXPECT_EQ(manager.findSAM("04000000000B0B")->info().slot, 1);
        EXPECT_EQ(manager.findSAM("04000000000A0A")->info().slot, 0);
        EXPECT_EQ(manager.findSAM("04000000000C0C"), nullptr);
        // The overload taking a number looks up by slot and must return the very same object, not
        // an equal one.
        EXPECT_EQ(manager.findSAM(1), manager.sam(1));
    });
}

// The remote-SAM client starts once per manager; a broker that the network between could
// read is named once. (".invalid" names never resolve: nothing is connected.)
TEST(RfidSamManager, RemoteSamClientStartsOnceAndWarnsOfAnUnprotectedBroker)
{
    struct Case
    {
        std::string broker;
        bool warned;
    };
    for (const auto& c : std::vector<Case>{{"tcp://broker.invalid:1", true},
                                           {"broker.invalid:1", true},
                                           {"tcp://127.0.0.1:1", false},
                                           {"localhost:1", false},
                                           {"tcp://[::1]:1", false},
                                           {"ssl://broker.invalid:1", false},
                                           {"mqtts://broker.invalid:1", false}}) {
        SCOPED_TRACE(c.broker);
        inChild([&c] {
            SamTesting::WorkDir dir;
            SimReader sim;
            // The configured topic is a base: the subscriptions checked below are made by adding
            // "/status" and "/sam/removed" to it.
            RFID::Config config(json{{"samServer", {{"broker", c.broker}, {"username", ""}, {"password", ""},
                                                    {"topics", json::array({"vorn/rfid"})}}}});
            LogCapture capture;
            const std::string warning = "[SAMManager] Remote SAM requests to " + c.broker + " travel unencrypted";
            // Two managers with two probes each tell the possible counts apart: a client started
            // per probe would give four, one per process would give one, and one per manager gives
            // the two expected below.
            for (int managers = 0; managers < 2; ++managers) {
                RFID::SAMManager manager(sim.reader, config);
                manager.probe();
                manager.probe();
                EXPECT_TRUE(manager.remoteClient()->isRunning());
            }
            EXPECT_EQ(capture.count(warning), c.warned ? 2u : 0u) << "once per manager";
            EXPECT_EQ(capture.count("[SAMManager] Subscribing to : vorn/rfid/status"), 2u);
            EXPECT_EQ(capture.count("[SAMManager] Subscribing to : vorn/rfid/sam/removed"), 2u);
        });
    }
}

// --- unlock policy and key cache ------------------------------------------------------------

TEST(RfidSamManager, UnlockTriesTheSlotKeyThenEveryCachedKeyAndRemembersTheOneThatWorked)
{
    // Owned by the parent, since three steps share its files: the first child writes "ks.dat", the
    // parent deciphers it, and the second child starts from it.
    SamTesting::WorkDir dir;
    inChild([] {
        // The cache holds a wrong key under the slot and under "A"; the deployment table adds
        // a wrong "m-first" and the good "z-good" (entry 2).
        RFID::KeyStore seed;
        seed.add("0", std::make_shared<RFID::Key>(2, 0, String::fromHex(WrongKeyHex)));
        seed.add("A", std::make_shared<RFID::Key>(2, 0, String::fromHex(WrongKeyHex)));
        // Saved before the manager is built, because the constructor reads the cache. The file
        // gives two keys and the deployment table two more, hence the four in the line checked
        // below.
        ASSERT_TRUE(seed.save("ks.dat"));
        // "z-good" is listed first and yet tried last. The keys are tried in the order of their
        // ids, and the names are chosen so that the digit, the capital and the small letters sort
        // as "0", "A", "m-first", "z-good".
        writeDeploymentKeys(json::array({{{"name", "z-good"}, {"entry", 2}, {"version", 0}, {"key", SamTesting::UnlockKeyHex}},
                                         {{"name", "m-first"}, {"entry", 2}, {"version", 0}, {"key", WrongKeyHex}}}));
        SimReader sim;
        sim.insert(0, SamTesting::av2Image("04010203040506", ""));
        RFID::Config config = hsmTemplateConfig("");
        LogCapture capture;
        RFID::SAMManager manager(sim.reader, config);
        EXPECT_TRUE(capture.contains("[SAMManager] Cached Keys       : 4"));
        capture.clear();
        // The manager has used the reader while starting, so the log is cleared for the APDU count
        // below to cover initializeSAM() alone.
        sim.core->clearLog();
        const auto sam = manager.initializeSAM(0);
        ASSERT_NE(sam, nullptr);
        EXPECT_TRUE(sam->info().unlocked);

        std::vector<std::string> tried;
        for (const auto& line : managerLines(capture))
            if (line.rfind("Using cached key", 0) == 0 || line.rfind("Unlocking SAM", 0) == 0 ||
                line.rfind("SAM unlocked", 0) == 0)
                tried.push_back(line);
        // The slot's own key goes first, on its own. It is wrong here, so all three attempts fail
        // before the pass over the whole cache begins.
        std::vector<std::string> expected{"Using cached key for slot #0 (pos=2, ver=0) : 0"};
        // Appends to "expected", captured by reference, the attempt lines for one key: three for a
        // key that fails, one for a key that opens at once.
        auto attempts = [&](int n) {
            for (int i = 1; i <= n; ++i)
                expected.push_back("Unlocking SAM in slot #0 (attempt " + std::to_string(i) + " of 3)");
        };
        attempts(3);
        // "0" comes up a second time because the pass over the cache does not leave out the slot
        // key already tried.
        for (const std::string id : {"0", "A", "m-first", "z-good"}) {
            expected.push_back("Using cached key for slot #0 (pos=2, ver=0) : " + id);
            attempts(id == std::string("z-good") ? 1 : 3);
        }
        expected.push_back("SAM unlocked. Adding key to cache for slot #0");
        EXPECT_EQ(tried, expected);
        // The description's five commands, then per attempt GET KEY ENTRY and LockUnlock parts
        // 1 and 2 (the wrong MAC ends it); the good key's LockUnlock has three parts.
        EXPECT_EQ(sim.apdus(0).size(), 5u + 12 * 3 + 4);
        // Four rounds with a wrong key ("0" twice, "A", "m-first") of three attempts each make the
        // twelve. The APDU total above follows from it: 5 + 36 + 4 = 45.
        EXPECT_EQ(countPrefix(managerLines(capture), "ERROR: (6982)"), 12u);

        // The cache now holds the good key under "0", in the file too.
        const auto cached = manager.keyCache().find("0");
        ASSERT_NE(cached, nullptr);
        // The wrong key seeded under "0" has been replaced, so the slot's first try will succeed
        // next time.
        EXPECT_EQ(cached->data(0), String::fromHex(SamTesting::UnlockKeyHex));
        EXPECT_EQ(cached->id(), "0") << "the built-in key object carries the slot id now";
        // A second manager of the process gives the built-in key its name back.
        RFID::SAMManager second(sim.reader, config);
        EXPECT_EQ(second.keyCache().find("z-good")->id(), "z-good");
    });

    // Deciphered apart from the key store: the good key under "0"; the built-in object's line
    // carries its id "0" too (the file was saved while it had it).
    std::string csv;
    ASSERT_EQ(test::runCommand({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/rfid/keycache_decipher.py",
                                dir.path() + "/ks.dat", String::toHex(RFID::KeyStore::defaultSecret())},
                               &csv),
              0)
        << csv;
    std::vector<std::string> lines;
    // Splits the text at line ends. A last line without one is taken whole and ends the loop
    // through the break, and a text that ends in one leaves no empty piece behind.
    for (size_t start = 0; start < csv.size();) {
        const size_t end = csv.find('\n', start);
        lines.push_back(csv.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<std::string> goodLines, ids;
    for (const auto& l : lines) {
        if (l.empty()) continue;
        ids.push_back(l.substr(0, l.find(':')));
        if (l.find(SamTesting::UnlockKeyHex) != std::string::npos) goodLines.push_back(l.substr(0, l.find(':')));
    }
    // There are four lines for four cache entries, and the last is the entry "z-good", written
    // under the id "0" its object carried at that moment.
    EXPECT_EQ(ids, (std::vector<std::string>{"0", "A", "m-first", "0"}));
    // The good value stands twice, once for the slot's entry and once for the built-in one. The
    // wrong value that was under "0" is gone from the file.
    EXPECT_EQ(goodLines, (std::vector<std::string>{"0", "0"}));

    // A new process tries the slot's key first, and it opens at once.
    inChild([] {
        // No WorkDir here: this child must find the "ks.dat" left by the first one in the parent's
        // directory.
        SimReader sim;
        sim.insert(0, SamTesting::av2Image("04010203040506", ""));
        RFID::Config config = hsmTemplateConfig("");
        RFID::SAMManager manager(sim.reader, config);
        LogCapture capture;
        ASSERT_TRUE(manager.initializeSAM(0)->info().unlocked);
        const auto lines = managerLines(capture);
        // One key and one attempt, against five rounds and thirteen attempts in the first process.
        // This is what saving the key under the slot number is for.
        EXPECT_EQ(countPrefix(lines, "Using cached key"), 1u);
        EXPECT_EQ(countPrefix(lines, "Unlocking SAM in slot #0"), 1u);
    });
}

TEST(RfidSamManager, UnreadableKeyCacheIsKeptAsideAndTheDaemonGoesOn)
{
    struct Case
    {
        const char* what;
        std::string content;
    };
    // The two contents fail at different points: seven characters do not fill whole cipher blocks,
    // while the 64 bytes do and turn out to be wrong only after deciphering.
    const std::vector<Case> cases{
        {"not whole blocks", "garbage"},
        {"wrong cipher key", std::string(64, '\x5A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inChild([&] {
            SamTesting::WorkDir dir;
            SamTesting::writeFile("ks.dat", c.content);
            writeDeploymentKeys(json::array({{{"name", "z-good"}, {"entry", 2}, {"version", 0},
                                              {"key", SamTesting::UnlockKeyHex}}}));
            SimReader sim;
            sim.insert(0, SamTesting::av2Image("04010203040506", ""));
            RFID::Config config = hsmTemplateConfig("");
            LogCapture capture;
            RFID::SAMManager manager(sim.reader, config);
            EXPECT_EQ(capture.count("[SAMManager] ERROR: Could not read the key cache 'ks.dat'. Starting with the "
                                    "built-in keys; the file is kept as 'ks.dat.bad' at the first save."),
                      1u);
            // Nothing of the unreadable file has entered the cache. The one key left comes from
            // the deployment table.
            EXPECT_EQ(manager.keyCache().ids(), std::vector<std::string>{"z-good"});
            EXPECT_EQ(SamTesting::readFile("ks.dat"), c.content) << "untouched until a save";
            // The unlock with "z-good" stores the key under the slot number and saves the cache.
            // That first save is what moves the old content to "ks.dat.bad", so nothing is lost
            // before there is something to write.
            manager.probe();
            ASSERT_TRUE(manager.sam(0)->info().unlocked);
            EXPECT_EQ(SamTesting::readFile("ks.dat.bad"), c.content);
            RFID::KeyStore saved;
            // Reading the new file with a separate KeyStore shows that it is a valid cache and not
            // just present.
            EXPECT_TRUE(saved.load("ks.dat"));
            EXPECT_NE(saved.find("0"), nullptr);
        });
    }
}

TEST(RfidSamManager, PersonalisationTestByModeAndTemplate)
{
    struct Case
    {
        const char* what;
        json image;
        std::string hsmTemplate;
        bool required;
        std::vector<std::string> lines;
    };
    const std::string longTemplate = "Vorn-Keystore-2024-Q3"; // 21 characters, the SAM keeps 16
    // For AV2 the stored template is compared with the setting as the SAM can hold it: the 21
    // characters of longTemplate shrink to "Vorn-Keystore-20" on both sides, so they match. An
    // empty setting matches no template and asks for personalisation. AV3 and ZQ SAMs are left
    // alone whatever the setting.
    const std::vector<Case> cases{
        {"factory AV1", SamTesting::factoryImage("04000000000001"), "", true,
         {"WARN: SAM is in AV1 mode. Attempting auto-personalize."}},
        {"AV2 without template", SamTesting::factoryImage("04000000000001"), "", true, {}},
        {"AV2 other template", SamTesting::av2Image("04010203040506", "Other"), "Vorn-KS1", true,
         {"WARN: SAM is in AV2 mode with mismatching template. Attempting auto-personalize.",
          "Current template : Other", "Target  template : Vorn-KS1"}},
        {"AV2 same template", SamTesting::av2Image("04010203040506", "Vorn-KS1"), "Vorn-KS1", false, {}},
        {"AV2 empty setting", SamTesting::av2Image("04010203040506", "Vorn-KS1"), "", true, {}},
        {"AV2 long setting", SamTesting::av2Image("04010203040506", longTemplate), longTemplate, false, {}},
        {"AV3", SamTesting::av2Image("04010203040506", "Other", "av3"), "Vorn-KS1", false, {}},
        {"ZQ", SamTesting::zqImage("1122334455667788"), "Vorn-KS1", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inChild([&] {
            SamTesting::WorkDir dir;
            SimReader sim;
            json image = c.image;
            // The same factory image, switched to AV2 with no template in it. The change is made
            // on a copy, as the table is constant.
            if (std::string(c.what) == "AV2 without template") image["mode"] = "av2";
            sim.insert(0, image);
            RFID::Config config = hsmTemplateConfig(c.hsmTemplate);
            RFID::SAMManager manager(sim.reader, config);
            // Built straight from the reader and not through probe(), which would have acted on
            // the answer already. isPersonalizationRequired() is thus asked about an untouched
            // SAM.
            const auto sam = std::make_shared<RFID::SAM>(sim.reader->turnOnSam(0));
            LogCapture capture;
            EXPECT_EQ(manager.isPersonalizationRequired(sam), c.required);
            auto lines = managerLines(capture);
            if (std::string(c.what) == "AV2 without template") {
                EXPECT_EQ(lines, std::vector<std::string>{
                                     "WARN: SAM is in AV2 mode with unknown template. Attempting auto-personalize."});
            } else if (!c.lines.empty()) {
                // Whole lists are compared, so an extra line fails too. Where no personalisation
                // is needed, the branch below requires that nothing is logged.
                EXPECT_EQ(lines, c.lines);
            } else if (!c.required) {
                EXPECT_TRUE(lines.empty());
            }
        });
    }
}

TEST(RfidSamManager, SamNeedingPersonalisationStillUnlocks)
{
    inChild([] {
        SamTesting::WorkDir dir;
        writeDeploymentKeys(json::array({{{"name", "z-good"}, {"entry", 2}, {"version", 0},
                                          {"key", SamTesting::UnlockKeyHex}}}));
        SimReader sim;
        sim.insert(0, SamTesting::av2Image("04010203040506", "Other"));
        // The SAM carries "Other", so personalisation is asked for, but there is no file to do it
        // with. That is not a failed personalisation, and the unlock must still be tried.
        RFID::Config config = hsmTemplateConfig("Vorn-KS1");
        RFID::SAMManager manager(sim.reader, config);
        LogCapture capture;
        manager.probe();
        // No key server and no personalisation file: the unlock goes on with the cached keys.
        EXPECT_TRUE(capture.contains("[SAMManager] WARN: SAM is in AV2 mode with mismatching template. Attempting "
                                     "auto-personalize."));
        // Proves that the local pass did run and came up empty, rather than being skipped.
        EXPECT_TRUE(capture.contains("[SAMManager] Found 0 key store file(s)"));
        EXPECT_TRUE(manager.sam(0)->info().unlocked);
    });
}

// --- status file ----------------------------------------------------------------------------

TEST(RfidSamManager, StatusFileAtStart)
{
    struct Case
    {
        const char* what;
        // A null pointer and an empty string are different cases: no file at all against a file of
        // no length. They lead to different log lines.
        const char* file; // null: none
        bool local;
        std::string after; // "" : no file afterwards
        bool slot1Enabled;
        std::string logLine;
    };
    // One character per slot, counted from the left starting with 0, where '0' means disabled:
    // "1011111111" disables slot 1. A file of the wrong length is not used even in part: with
    // "101111111" slot 1 comes up enabled. With local statuses the file is then rewritten in full,
    // and with default topics it is left as found.
    const std::vector<Case> cases{
        {"none, local", nullptr, true, "1111111111", true, ""},
        {"none, default topics", nullptr, false, "", true,
         "[SAMManager] Status file will be initialized from reader with local SAMs"},
        {"slot 1 disabled", "1011111111", true, "1011111111", false,
         "[SAMManager] The SAM was found disabled ===> Update SAM status to 'disabled'"},
        {"nine characters, local", "101111111", true, "1111111111", true,
         "[SAMManager] INTERNAL ERROR - statuses found in 'SAMstatuses' file was: 9. Should be: 10 ===> Starting "
         "with deafult status 'enabled'"},
        {"nine characters, default topics", "101111111", false, "101111111", true,
         "[SAMManager] INTERNAL ERROR - statuses found in 'SAMstatuses' file was: 9. Should be: 10 ===> Starting "
         "with deafult status 'enabled'"},
        {"empty", "", true, "1111111111", true,
         "[SAMManager] INTERNAL ERROR - FAILED TO READ statuses from 'SAMstatuses' FILE! ===> Starting with deafult "
         "status 'enabled'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inChild([&] {
            SamTesting::WorkDir dir;
            // Has to be there before the manager is built, as the first one of the process reads
            // it.
            if (c.file) SamTesting::writeFile("SAMstatuses", c.file);
            SimReader sim;
            sim.insert(1, SamTesting::zqImage("1122334455667788"));
            RFID::Config config = c.local ? localConfig() : RFID::Config();
            LogCapture capture;
            RFID::SAMManager manager(sim.reader, config);
            manager.probe();
            ASSERT_NE(manager.sam(1), nullptr);
            EXPECT_EQ(manager.sam(1)->isEnabled(), c.slot1Enabled);
            // The JSON sent to clients must agree with the object's own state, so both are
            // checked.
            EXPECT_EQ(manager.sam(1)->info().toJson().at("enabled"), c.slot1Enabled);
            if (!c.logLine.empty()) {
                EXPECT_TRUE(capture.contains(c.logLine));
            }
            struct stat st {};
            if (c.after.empty())
                EXPECT_NE(::stat("SAMstatuses", &st), 0);
            else
                EXPECT_EQ(SamTesting::readFile("SAMstatuses"), c.after);
        });
    }
}

TEST(RfidSamManager, EnableAndDisableKeepTheFileInStep)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SimReader sim;
        sim.insert(1, SamTesting::zqImage("1122334455667788"));
        RFID::Config config = localConfig();
        RFID::SAMManager manager(sim.reader, config);
        manager.probe();
        // Connected after the probe, so the lists hold what the enable and disable calls below
        // emit.
        Emitted emitted(manager);
        LogCapture capture;

        // Enabled already: nothing written (a marker in the file stays).
        SamTesting::writeFile("SAMstatuses", "1111111111");
        // The read-only mode is the marker: a file written anew in place of this one would not
        // have mode 0444, even if its text were the same.
        ASSERT_EQ(::chmod("SAMstatuses", 0444), 0);
        // An RFID::Error is false when there is no error, so EXPECT_FALSE means success here and
        // in the calls below.
        for (int i = 0; i < 2; ++i) EXPECT_FALSE(manager.enableSam(1));
        EXPECT_EQ(capture.count("[SAMManager] SAM 1 already enabled"), 2u);
        struct stat st {};
        ASSERT_EQ(::stat("SAMstatuses", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0444u) << "the file was not replaced";
        EXPECT_TRUE(emitted.changed.empty());

        // Disable: '0' at the slot, `changed` once; again: nothing more.
        EXPECT_FALSE(manager.disableSam(1));
        EXPECT_EQ(SamTesting::readFile("SAMstatuses"), "1011111111");
        EXPECT_FALSE(manager.sam(1)->isEnabled());
        EXPECT_FALSE(manager.disableSam(1));
        EXPECT_TRUE(capture.contains("[SAMManager] SAM 1 already disabled"));
        EXPECT_EQ(emitted.changed, std::vector<int>{1});

        // A short file is mended from memory, never read past its end.
        SamTesting::writeFile("SAMstatuses", "1");
        EXPECT_FALSE(manager.enableSam(1));
        // In memory the statuses were "1011111111" after the disable. Setting slot 1 gives ten
        // ones, so the full text is written although the file held a single character.
        EXPECT_EQ(SamTesting::readFile("SAMstatuses"), "1111111111");

        // Through the SAM commands too.
        json out;
        EXPECT_FALSE(manager.executeSamCommand(1, 0, "disable", json::object(), out));
        EXPECT_EQ(SamTesting::readFile("SAMstatuses"), "1011111111");

        // The file cannot be written: 100 "Internal Error", the state in memory stays.
        ASSERT_EQ(std::remove("SAMstatuses"), 0);
        // A directory under the file's name makes writing fail for any user, where taking away
        // write permission would not stop root.
        ASSERT_EQ(::mkdir("SAMstatuses", 0700), 0);
        for (const RFID::Error& e : {manager.enableSam(1), manager.executeSamCommand(1, 0, "enable", json::object(), out)}) {
            EXPECT_EQ(e.code(), 100);
            EXPECT_EQ(e.what(), "Internal Error");
        }
        EXPECT_FALSE(manager.sam(1)->isEnabled());
        // Three changes succeeded: the disable, the enable and the "disable" command. The two
        // failed calls and the repeated ones emitted nothing.
        EXPECT_EQ(emitted.changed.size(), 3u);

        // An empty slot, and a SAM of a slot beyond the ten recorded.
        for (const RFID::Error& e : {manager.enableSam(0), manager.disableSam(0)}) {
            EXPECT_EQ(e.code(), 301);
            EXPECT_EQ(e.what(), "SAM in requested slot, is not initialized");
        }
        // The directory is removed and a valid file put back first, so that the failure for slot
        // 12 comes from the slot number and not from a file that cannot be written.
        ASSERT_EQ(::rmdir("SAMstatuses"), 0);
        SamTesting::writeFile("SAMstatuses", "1011111111");
        // The SAM goes into the map through addSAM() and not through a probe, as the reader could
        // not turn on slot 12. It borrows the channel of slot 0.
        const auto far = std::make_shared<RFID::SAM>(std::make_shared<FarSlotSam>(sim.reader->iso7816(0), 12));
        manager.addSAM(far);
        EXPECT_EQ(manager.sam(12), far);
        const RFID::Error e = manager.disableSam(12);
        EXPECT_EQ(e.code(), 100);
        EXPECT_TRUE(capture.contains("[SAMManager] INTERNAL ERROR - Received slot: 12 > MAX slots: 10"));
        // No error, though the slot cannot be recorded: the SAM is still enabled, since the failed
        // disable changed nothing, and the call ends before the file is involved.
        EXPECT_FALSE(manager.enableSam(12)) << "already enabled";
        EXPECT_EQ(manager.slots(), (std::vector<bool>{false, true})) << "slots beyond the reader's are not slots";
    });
}

TEST(RfidSamManager, DefaultTopicsMakeEnableAndDisableNoOps)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SimReader sim;
        sim.insert(1, SamTesting::zqImage("1122334455667788"));
        // The default configuration brings default topics, and with them both calls report success
        // without changing the SAM, emitting a signal or creating the file.
        RFID::Config config;
        RFID::SAMManager manager(sim.reader, config);
        manager.probe();
        Emitted emitted(manager);
        EXPECT_FALSE(manager.disableSam(1));
        EXPECT_FALSE(manager.enableSam(1));
        EXPECT_TRUE(manager.sam(1)->isEnabled());
        EXPECT_TRUE(emitted.changed.empty());
        struct stat st {};
        EXPECT_NE(::stat("SAMstatuses", &st), 0);
    });
}

TEST(RfidSamManager, SecondManagerKeepsTheStatusesOfTheFirst)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SimReader sim;
        sim.insert(1, SamTesting::zqImage("1122334455667788"));
        RFID::Config config = localConfig();
        {
            RFID::SAMManager first(sim.reader, config);
            first.probe();
            // This is the status the second manager must show. The first one is gone by then, so
            // it can come just from what the process keeps.
            ASSERT_FALSE(first.disableSam(1));
        }
        // The file changes behind its back: the statuses in memory hold.
        SamTesting::writeFile("SAMstatuses", "1111111111");
        RFID::SAMManager second(sim.reader, config);
        second.probe();
        // The file now says that slot 1 is enabled, so a manager that read it again would fail
        // here.
        EXPECT_FALSE(second.sam(1)->isEnabled());
    });
}

// --- SAM commands ---------------------------------------------------------------------------

TEST(RfidSamManager, SamCommands)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SimReader sim;
        sim.insert(0, SamTesting::av2Image("04010203040506", ""));
        RFID::Config config = hsmTemplateConfig("");
        RFID::SAMManager manager(sim.reader, config);
        manager.probe();
        // A precondition for the cases below: no deployment keys were written and there is no
        // cache file, so the probe had nothing to unlock with.
        ASSERT_FALSE(manager.sam(0)->info().unlocked) << "no key known yet";
        Emitted emitted(manager);
        LogCapture capture;
        json out = json::object();

        struct Case
        {
            const char* what;
            int slot;
            std::string command;
            json args;
            int code;
            std::string text;
        };
        const json goodKey = {{"position", 2}, {"version", 0}, {"data", SamTesting::UnlockKeyHex}};
        const json wrongKey = {{"position", 2}, {"version", 0}, {"data", WrongKeyHex}};
        // The rows follow the order of the checks. An empty slot is noticed first, then arguments
        // that cannot be read as a key, then the key's length, and at last the SAM's own refusal,
        // whose text is that of status 6982. The SAM is still locked after all of them.
        const std::vector<Case> cases{
            {"empty slot", 1, "unlock", {{"key", goodKey}}, 301, "SAM in requested slot, is not initialized"},
            {"no key", 0, "unlock", json::object(), 306, "Invalid or missing command parameter"},
            {"no object", 0, "unlock", json::array(), 306, "Invalid or missing command parameter"},
            {"bad key JSON", 0, "unlock", {{"key", {{"position", "two"}}}}, 306, "Invalid or missing command parameter"},
            {"short key", 0, "unlock", {{"key", {{"position", 2}, {"version", 0}, {"data", "0011"}}}}, 307,
             "Invalid key size"},
            {"wrong key", 0, "unlock", {{"key", wrongKey}}, 304, NFC::MifareSAM::errorToStr(0x6982)},
            {"personalize", 0, "personalize", {{"keys", "x.json"}}, 306, "Key store file not usable : x.json"},
            {"other command", 0, "getVersion", json::object(), 305, "SAM Command is not supported"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const RFID::Error e = manager.executeSamCommand(c.slot, 0, c.command, c.args, out);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.what(), c.text);
        }
        EXPECT_TRUE(capture.contains("[SAMManager] WARN: SAM command not supported in this build : getVersion"));
        EXPECT_TRUE(emitted.changed.empty());
        // The wrong key reached the SAM and was refused. A key enters the cache after it has
        // worked, not before.
        EXPECT_EQ(manager.keyCache().find("0"), nullptr);

        capture.clear();
        EXPECT_FALSE(manager.executeSamCommand(0, 0, "unlock", {{"key", goodKey}}, out));
        EXPECT_EQ(emitted.changed, std::vector<int>{0});
        EXPECT_TRUE(manager.sam(0)->info().unlocked);
        // The description is logged as one message that begins with a line end, so the multi-line
        // text starts below the prefix.
        EXPECT_TRUE(capture.contains("[SAMManager] \n" + manager.sam(0)->info().toString()));
        ASSERT_NE(manager.keyCache().find("0"), nullptr);
        // A fresh store loaded from disk shows that the key was saved as part of the command and
        // not just remembered.
        RFID::KeyStore saved;
        ASSERT_TRUE(saved.load("ks.dat"));
        EXPECT_EQ(saved.find("0")->data(0), String::fromHex(SamTesting::UnlockKeyHex));
        EXPECT_EQ(out, json::object()) << "nothing written to the result";
        // The capture was cleared before the successful unlock, so these are the messages that
        // command caused, including the logged description of the SAM.
        for (const auto& line : capture.messages())
            EXPECT_EQ(line.find(SamTesting::UnlockKeyHex), std::string::npos) << "no key value in the log";
    });
}

TEST(RfidSamManager, OtherCommandsGoToTheRegisteredCommandServer)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SimReader sim;
        sim.insert(1, SamTesting::zqImage("1122334455667788"));
        // Sends its input back so that the test can see what was handed over: name and arguments
        // come back in the result and the channel as the error code.
        struct Echo : RFID::SamCommandServer
        {
            RFID::Error command(int channel, const std::string& name, const json& args, json& result) override
            {
                result = {{"name", name}, {"args", args}};
                return RFID::Error(channel, "", json());
            }
        };
        std::shared_ptr<NFC::SAM> servedSam;
        // The provider is set for the whole process, before the manager that will use it, and ends
        // with the child. The lambda refers to "servedSam", which must outlive the manager and is
        // therefore declared before it.
        RFID::SAMManager::setRemoteSamProvider({nullptr, [&](const std::shared_ptr<NFC::SAM>& sam) {
                                                    servedSam = sam;
                                                    return std::make_unique<Echo>();
                                                }});
        RFID::Config config = localConfig();
        RFID::SAMManager manager(sim.reader, config);
        manager.probe();
        json out;
        // The 306 in the answer is the channel number passed in, returned by Echo. A different
        // number would mean that the channel was lost on the way.
        EXPECT_EQ(manager.executeSamCommand(1, 306, "getVersion", {{"x", 1}}, out).code(), 306);
        EXPECT_EQ(out, (json{{"name", "getVersion"}, {"args", {{"x", 1}}}}));
        // The server is created for the same NFC object that the map's SAM in slot 1 wraps, not
        // for a new one.
        EXPECT_EQ(servedSam, manager.sam(1)->nfcSam());
        // The four commands of the manager's own never reach it.
        servedSam.reset();
        // The channel is 0 here, so Echo would have answered 0. The 306 is the manager's own
        // answer to the missing "keys", and "servedSam", emptied just before, shows that the
        // provider was not asked.
        EXPECT_EQ(manager.executeSamCommand(1, 0, "personalize", json::object(), out).code(), 306);
        EXPECT_EQ(servedSam, nullptr);
    });
}
