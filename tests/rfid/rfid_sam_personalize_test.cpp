// Personalisation of a MIFARE SAM against the SAM model in the simulated reader: the AV2 flow
// from a SAM as delivered and from one in AV2 mode, the AV3 flow before and after activation,
// the change keys the SAM names, stores refused before anything is sent, and a failure at
// every exchange. The store is the one the key-store tool makes from the committed template
// (SAM "T1": MSK at 0, K1, K2, and the unlock key SUK1 at 1 to 3); the APDUs are read from the
// simulated reader's exchange log, the keys from the model.
#include "rfid/SAM.h"

#include "String.h"
#include "nfc/MifareSAM.h"
#include "rfid/DeploymentKeys.h"
#include "rfid/KST.h"
#include "rfid/Key.h"
#include "rfid/KeyStore.h"
#include "support/LogCapture.h"
#include "support/SamTesting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using nlohmann::json;
using SamTesting::SimReader;
using Fault = Sim::ReaderCore::Fault;

namespace {

constexpr int MifareSamAPDU = 0x80;

// "site-t1.dat", made once by the key-store tool from the committed template.
const std::string& sitePath()
{
    static test::TempDir dir("perso");
    static const std::string path = [] {
        const std::string templ = dir.file("site.json");
        std::filesystem::copy_file(VORN_SOURCE_DIR "/tests/rfid/personalize/site.json", templ);
        EXPECT_EQ(KST::create(templ, ""), 0);
        return dir.file("site-t1.dat");
    }();
    return path;
}

// A fresh store each time: the key objects of a store are shared with its copies.
RFID::KeyStore siteStore()
{
    RFID::KeyStore store;
    EXPECT_TRUE(store.load(sitePath()));
    EXPECT_EQ(store.name(), "site-t1");
    return store;
}

uint16_t exchanged(uint16_t set) { return static_cast<uint16_t>(set >> 8 | set << 8); }

// A key as the SAM holds it once written: its SET with the two bytes exchanged.
json imageEntry(const RFID::Key& key, int no)
{
    const auto e = key.entry();
    return {{"no", no},         {"keyA", String::toHex(e.keyA)}, {"keyB", String::toHex(e.keyB)},
            {"keyC", String::toHex(e.keyC)}, {"va", e.va},       {"vb", e.vb},
            {"vc", e.vc},       {"aid", e.DF_AID},               {"dfKeyNo", e.DF_KeyNo},
            {"kce", e.keyNoCEK}, {"kcv", e.keyVCEK},             {"kuc", e.refNoKUC},
            {"set", exchanged(e.SET)}, {"extSet", e.extSET}};
}

// An AV2 (or activated AV3) SAM personalised with another template, holding `master` at
// entry 0 and the extra entries given.
json heldImage(const RFID::Key& master, const std::string& variant = "av2", json extra = json::array())
{
    json image = SamTesting::av2Image("04C0FFEE000001", "old-site", variant);
    image["entries"] = json::array({imageEntry(master, 0)});
    for (const auto& e : extra) image["entries"].push_back(e);
    return image;
}

// One SAM in slot 0, its wrapper and the model behind it; the exchange log starts empty.
struct Rig
{
    SimReader sim;
    std::shared_ptr<Sim::MifareSamModel> mifare;
    std::shared_ptr<NFC::SAM> nfc;
    std::shared_ptr<RFID::SAM> sam;

    explicit Rig(const json& image)
    {
        auto model = SamTesting::model(image);
        mifare = std::dynamic_pointer_cast<Sim::MifareSamModel>(model);
        EXPECT_TRUE(sim.core->insertSam(0, model));
        nfc = sim.reader->turnOnSam(0);
        sam = std::make_shared<RFID::SAM>(nfc);
        sim.core->clearLog();
    }

    // Each APDU as "INS P1 Lc" in hex ("A4 00 03"); the data length is 0 without data.
    std::vector<std::string> trace() const
    {
        std::vector<std::string> out;
        for (const auto& a : sim.apdus(0)) {
            EXPECT_GE(a.size(), 4u);
            const int lc = a.size() > 5 ? a[4] : 0;
            out.push_back(String::format("%02X %02X %02X", a[1], a[2], lc));
        }
        return out;
    }

    // The first bytes of the data of every host authentication start (A4 with 3 data bytes):
    // the entry and version each authenticated with.
    std::vector<std::pair<int, int>> hostAuthentications() const
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& a : sim.apdus(0))
            if (a.size() >= 8 && a[1] == 0xA4 && a[4] == 3) out.emplace_back(a[5], a[6]);
        return out;
    }

    size_t count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& t : trace()) n += t.rfind(prefix, 0) == 0;
        return n;
    }
};

std::vector<std::string> samLines(const LogCapture& capture) { return capture.withPrefix("[SAM-0] "); }

// The lines that begin with one of the prefixes, in order.
std::vector<std::string> linesStarting(const std::vector<std::string>& lines, std::vector<std::string> prefixes)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        for (const auto& p : prefixes)
            if (l.rfind(p, 0) == 0) {
                out.push_back(l);
                break;
            }
    return out;
}

// The model holds every key of the store at its position as the store gave it.
void expectWritten(const Sim::MifareSamModel& model, const RFID::Key& key)
{
    SCOPED_TRACE(key.id());
    const auto want = key.entry();
    const auto& got = model.entry(key.position());
    EXPECT_EQ(got.keyA, want.keyA);
    EXPECT_EQ(got.keyB, want.keyB);
    EXPECT_EQ(got.keyC, want.keyC);
    EXPECT_EQ(std::vector<int>({got.va, got.vb, got.vc, got.keyNoCEK, got.keyVCEK, got.refNoKUC}),
              std::vector<int>({want.va, want.vb, want.vc, want.keyNoCEK, want.keyVCEK, want.refNoKUC}));
    EXPECT_EQ(got.SET, exchanged(want.SET));
}

bool holdsValue(const Sim::MifareSamModel& model, int no, const NFC::Bytes& value)
{
    const auto& e = model.entry(no);
    return e.keyA == value || e.keyB == value || e.keyC == value;
}

bool holdsValue(const Sim::MifareSamModel& model, const NFC::Bytes& value)
{
    for (int no = 0; no < Sim::MifareSamModel::Entries; ++no)
        if (holdsValue(model, no, value)) return true;
    return false;
}

std::shared_ptr<RFID::Key> aesKey(const std::string& id, int position, const std::string& hex)
{
    NFC::MifareSAM::KeyEntry e;
    e.keyA = e.keyB = e.keyC = String::fromHex(hex);
    e.SET = 0x0020; // as a store holds AES-128
    return std::make_shared<RFID::Key>(id, position, e);
}

} // namespace

TEST(RfidSamPersonalize, DeliveredSamEndsInAV2LockedWithEveryKeyAndTheTemplate)
{
    SamTesting::WorkDir dir;
    const RFID::KeyStore store = siteStore();
    Rig rig(SamTesting::factoryImage("04000000000001"));
    ASSERT_EQ(rig.sam->info().mode, "AV1");

    LogCapture capture;
    const RFID::Error error = rig.sam->personalize(0, store);
    EXPECT_FALSE(error) << error.what();

    const std::vector<std::string> expected{
        "Personalizing SAM AV1\n" + store.toString(),
        "Authenticating SAM in AV1 compatbility mode, with default key",
        "Changing SAM Master Key",
        "Switching to AV2 mode",
        "Authenticating host with SAM Master Key (AV2 mode) : MSK",
        "Changing key (pos=01, keyNoCEK=00) : K1",
        "Changing key (pos=02, keyNoCEK=00) : K2",
        "Changing key (pos=03, keyNoCEK=00) : SUK1",
        std::string("Writing SAM template string : site-t1"),
        "Locking SAM to overwrite factory lock settings",
    };
    EXPECT_EQ(samLines(capture), expected);

    // AV1 authentication with the factory key (entry 0, version 0), the master entry in the
    // AV1 form, the switch, then the AV2 steps; the description is read again at the end.
    const std::vector<std::string> apdus{
        "A4 00 02", "A4 00 10", "C1 00 40",                                   // AV1 mode
        "10 03 05", "10 00 14", "10 00 20",                                   // switch to AV2
        "A4 00 03", "A4 00 14", "A4 00 20",                                   // MSK
        "64 01 00", "C1 01 3D", "64 02 00", "C1 02 3D", "64 03 00", "C1 03 3D", // keys 1 to 3
        "CC 0C 06", "CC 0D 06", "CC 0E 06", "CC 0F 06",                       // template
        "10 01 02", "10 00 14", "10 00 20",                                   // lock
        "6C 0C 00", "6C 0D 00", "6C 0E 00", "6C 0F 00", "60 00 00",           // description
    };
    EXPECT_EQ(rig.trace(), apdus);
    const auto first = rig.sim.apdus(0).front();
    EXPECT_EQ(NFC::Bytes(first.begin() + 5, first.begin() + 7), NFC::Bytes({0x00, 0x00}));
    EXPECT_EQ(rig.hostAuthentications(), (std::vector<std::pair<int, int>>{{0, 0}}));

    const RFID::SAM::Info info = rig.sam->info();
    EXPECT_EQ(info.mode, "AV2");
    EXPECT_EQ(info.templateName, "site-t1");
    EXPECT_FALSE(info.unlocked);
    EXPECT_TRUE(info.enabled);
    EXPECT_TRUE(rig.mifare->locked());
    for (const auto& key : store.keys()) expectWritten(*rig.mifare, *key);

    // The image the model writes keeps all of it.
    const auto again = Sim::MifareSamModel::fromJson(rig.mifare->dump());
    EXPECT_EQ(again->mode(), Sim::MifareSamModel::AV2);
    for (const auto& key : store.keys()) expectWritten(*again, *key);
}

TEST(RfidSamPersonalize, AV2SamWithAndWithoutTheCurrentMasterKey)
{
    const std::string oldMaster = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
    struct Case
    {
        const char* what;
        int curPosition; // -1: no "cur/MSK" in the store
        std::vector<std::string> lines;
        std::vector<std::pair<int, int>> authentications;
        size_t masterWrites; // C1 to entry 0
    };
    const std::vector<Case> cases{
        {"no cur/MSK: the SAM holds MSK", -1,
         {"Authenticating host with SAM Master Key (AV2 mode) : MSK"}, {{0, 0}}, 0},
        {"cur/MSK at 0", 0,
         {"Authenticating host with SAM Master Key (AV2 mode) : cur/MSK", "Changing SAM Master Key : MSK",
          "Authenticating host with new SAM Master Key (AV2 mode) : MSK"},
         {{0, 0}, {0, 0}}, 1},
        {"cur/MSK at 7", 7,
         {"Authenticating host with SAM Master Key (AV2 mode) : cur/MSK", "Changing SAM Master Key : MSK",
          "Authenticating host with new SAM Master Key (AV2 mode) : MSK"},
         {{7, 0}, {0, 0}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SamTesting::WorkDir dir;
        RFID::KeyStore store = siteStore();
        const auto msk = store.find("MSK");
        json image = heldImage(*msk);
        if (c.curPosition >= 0) {
            const auto current = aesKey("cur/MSK", c.curPosition, oldMaster);
            store.add(current);
            // The SAM holds the current master key there; entry 0 is changed with it.
            json entry0 = imageEntry(*current, 0);
            entry0["kce"] = c.curPosition;
            image["entries"] = json::array({entry0});
            if (c.curPosition != 0) image["entries"].push_back(imageEntry(*current, c.curPosition));
        }
        Rig rig(image);
        LogCapture capture;
        const RFID::Error error = rig.sam->personalize(0, store);
        EXPECT_FALSE(error) << error.what();

        const auto lines = samLines(capture);
        EXPECT_EQ(linesStarting(lines, {"Authenticating host", "Changing SAM Master Key"}), c.lines);
        EXPECT_EQ(lines.back(), "Writing SAM template string : site-t1") << "no lock for an AV2 SAM";
        EXPECT_EQ(rig.hostAuthentications(), c.authentications);
        EXPECT_EQ(rig.count("C1 00"), c.masterWrites);
        EXPECT_EQ(rig.count("10 "), 0u) << "an AV2 SAM is neither switched nor locked";
        for (const auto& key : siteStore().keys()) expectWritten(*rig.mifare, *key);
        // cur/MSK is never written: only the entry that held it before (7) still does.
        int holders = 0;
        for (int no = 0; no < Sim::MifareSamModel::Entries; ++no)
            holders += holdsValue(*rig.mifare, no, String::fromHex(oldMaster));
        EXPECT_EQ(holders, c.curPosition > 0 ? 1 : 0);
        const auto info = rig.sam->info();
        EXPECT_EQ(info.mode, "AV2");
        EXPECT_EQ(info.templateName, "site-t1");
        EXPECT_TRUE(info.unlocked) << "left unlocked by the last authentication";
    }
}

TEST(RfidSamPersonalize, ChangeKeyIsTheOneTheSamEntryNames)
{
    struct Case
    {
        const char* what;
        std::map<int, int> keyNoCEK; // entry -> change key held in the SAM before
        int code;
        std::vector<std::string> lines; // authentication, change and error lines of the loop
        std::vector<int> written;       // store positions found written afterwards
    };
    const std::vector<Case> cases{
        {"entry 3 names key 2", {{3, 2}}, 0,
         {"Changing key (pos=01, keyNoCEK=00) : K1", "Changing key (pos=02, keyNoCEK=00) : K2",
          "Authenicate host with key (pos=02) : K2", "Changing key (pos=03, keyNoCEK=02) : SUK1"},
         {0, 1, 2, 3}},
        {"entries 2 and 3 name key 1: one authentication", {{2, 1}, {3, 1}}, 0,
         {"Changing key (pos=01, keyNoCEK=00) : K1", "Authenicate host with key (pos=01) : K1",
          "Changing key (pos=02, keyNoCEK=01) : K2", "Changing key (pos=03, keyNoCEK=01) : SUK1"},
         {0, 1, 2, 3}},
        {"entry 2 names a key the store lacks", {{2, 9}}, RFID::Error::InvalidParameter,
         {"Changing key (pos=01, keyNoCEK=00) : K1", "ERROR: Failed to find KeyNoCEK 9 for Key 2 in provided keys"},
         {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SamTesting::WorkDir dir;
        const RFID::KeyStore store = siteStore();
        json extra = json::array();
        for (const auto& [no, cek] : c.keyNoCEK) extra.push_back({{"no", no}, {"kce", cek}, {"kcv", 0}});
        Rig rig(heldImage(*store.find("MSK"), "av2", extra));

        LogCapture capture;
        const RFID::Error error = rig.sam->personalize(0, store);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(linesStarting(samLines(capture), {"Authenicate", "Changing key", "ERROR"}), c.lines);
        for (const auto& key : store.keys()) {
            const bool written = std::find(c.written.begin(), c.written.end(), key->position()) != c.written.end();
            EXPECT_EQ(rig.mifare->entry(key->position()).keyA == key->data(0), written) << key->id();
        }
    }
}

TEST(RfidSamPersonalize, AV3SamBeforeAndAfterActivation)
{
    const std::string oldMaster = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
    struct Case
    {
        const char* what;
        bool activated;
        bool withCurrent;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"not activated", false, false,
         {"Personalizing SAM AV3", "Activating SAM with default key", "SAM activated. Authenticating with default key",
          "Changing SAM Master Key : MSK", "Authenticating host with SAM Master Key: MSK",
          "Authenicate host with key (pos=00) : MSK", "Changing key (pos=01, keyNoCEK=00) : K1",
          "Changing key (pos=02, keyNoCEK=00) : K2", "Changing key (pos=03, keyNoCEK=00) : SUK1",
          "Writing SAM template string : site-t1", "Locking SAM to overwrite factory lock settings"}},
        {"activated, with cur/MSK", true, true,
         {"Personalizing SAM AV3", "Activating SAM with default key",
          "WARN: SAM activation failed. Assuming already activated.", "Authenticating SAM with Master Key : cur/MSK",
          "Changing SAM Master Key : MSK", "Authenticating host with SAM Master Key: MSK",
          "Authenicate host with key (pos=00) : MSK", "Changing key (pos=01, keyNoCEK=00) : K1",
          "Changing key (pos=02, keyNoCEK=00) : K2", "Changing key (pos=03, keyNoCEK=00) : SUK1",
          "Writing SAM template string : site-t1"}},
        {"activated, holding MSK", true, false,
         {"Personalizing SAM AV3", "Activating SAM with default key",
          "WARN: SAM activation failed. Assuming already activated.", "Authenticating SAM with Master Key : MSK",
          "Changing SAM Master Key : MSK", "Authenticating host with SAM Master Key: MSK",
          "Authenicate host with key (pos=00) : MSK", "Changing key (pos=01, keyNoCEK=00) : K1",
          "Changing key (pos=02, keyNoCEK=00) : K2", "Changing key (pos=03, keyNoCEK=00) : SUK1",
          "Writing SAM template string : site-t1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SamTesting::WorkDir dir;
        RFID::KeyStore store = siteStore();
        json image = SamTesting::inactiveAv3Image("04A3A3A3A3A3A3");
        if (c.activated) {
            image = heldImage(*store.find("MSK"), "av3");
            if (c.withCurrent) {
                const auto current = aesKey("cur/MSK", 0, oldMaster);
                store.add(current);
                image["entries"] = json::array({imageEntry(*current, 0)});
            }
        }
        Rig rig(image);
        ASSERT_EQ(rig.sam->info().mode, "AV3");
        LogCapture capture;
        const RFID::Error error = rig.sam->personalize(0, store);
        EXPECT_FALSE(error) << error.what();
        EXPECT_EQ(samLines(capture), c.lines);

        const auto trace = rig.trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.front(), "10 03 05") << "activation first, with the factory key";
        const auto first = rig.sim.apdus(0).front();
        EXPECT_EQ(NFC::Bytes(first.begin() + 5, first.begin() + 7), NFC::Bytes({0x00, 0x00}));
        // Authenticated first with the default or current key, then MSK twice (after its
        // change, and before the loop), all at entry 0.
        EXPECT_EQ(rig.hostAuthentications(), (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}, {0, 0}}));
        EXPECT_EQ(rig.count("C1 00"), 1u);
        EXPECT_EQ(rig.count("10 01"), c.activated ? 0u : 1u);

        for (const auto& key : siteStore().keys()) expectWritten(*rig.mifare, *key);
        EXPECT_FALSE(holdsValue(*rig.mifare, String::fromHex(oldMaster)));
        const auto info = rig.sam->info();
        EXPECT_EQ(info.mode, "AV3");
        EXPECT_EQ(info.templateName, "site-t1");
        EXPECT_EQ(info.unlocked, c.activated) << "locked only after the activation";
        EXPECT_EQ(rig.mifare->locked(), !c.activated);
    }
}

TEST(RfidSamPersonalize, StoresRefusedBeforeAnythingIsWritten)
{
    struct Case
    {
        const char* what;
        json image;
        std::function<void(RFID::KeyStore&)> change;
        int code;
        std::string line;
        bool readsOnly; // the description may be read again; nothing else is sent
    };
    auto shortKey = [](RFID::KeyStore& s) {
        // The short CSV form: key A alone.
        s.add(RFID::Key::fromCSV("K9:4:0:00112233445566778899AABBCCDDEEFF", ":"));
    };
    auto longC = [](RFID::KeyStore& s) {
        auto k = s.find("K2");
        k->setData(NFC::Bytes(24, 0x42), 2);
    };
    const std::vector<Case> cases{
        {"ZQ SAM", SamTesting::zqImage("1122334455667788"), nullptr, RFID::Error::SAMCommandNotSupported,
         "ERROR: Only MIFARE SAM can be personalized", false},
        {"key without B and C", SamTesting::factoryImage("04000000000002"), shortKey, RFID::Error::InvalidParameter,
         "ERROR: Key 'K9' needs keys A, B and C of 16 bytes to be written into a SAM", false},
        {"key C of 24 bytes", SamTesting::inactiveAv3Image("04000000000003"), longC, RFID::Error::InvalidParameter,
         "ERROR: Key 'K2' needs keys A, B and C of 16 bytes to be written into a SAM", false},
        {"AV2 flow without MSK", SamTesting::av2Image("04000000000004", "x"),
         [](RFID::KeyStore& s) { s.remove("MSK"); }, RFID::Error::InvalidParameter,
         "ERROR: Master Key not found at position 0", true},
        {"AV3 flow without a key at 0", SamTesting::inactiveAv3Image("04000000000005"),
         [](RFID::KeyStore& s) { s.remove("MSK"); }, RFID::Error::InvalidParameter,
         "ERROR: Master Key not found at position 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SamTesting::WorkDir dir;
        RFID::KeyStore store = siteStore();
        if (c.change) c.change(store);
        SimReader sim;
        sim.insert(0, c.image);
        RFID::SAM sam(sim.reader->turnOnSam(0));
        sim.core->clearLog();
        LogCapture capture;
        const RFID::Error error = sam.personalize(0, store);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_TRUE(capture.contains("[SAM-0] " + c.line));
        for (const auto& a : sim.apdus(0)) {
            EXPECT_TRUE(c.readsOnly) << "nothing may be sent";
            EXPECT_TRUE(a[1] == 0x60 || a[1] == 0x6C) << String::toHex(a);
        }
        if (c.code == RFID::Error::InvalidParameter && !c.readsOnly) {
            EXPECT_NE(error.what().find(c.line.substr(7)), std::string::npos) << "the answer names the key";
        }
    }
}

TEST(RfidSamPersonalize, StoreWithoutPositionOneWritesOnlyTheTemplateAndSaysSo)
{
    SamTesting::WorkDir dir;
    RFID::KeyStore store = siteStore();
    store.remove("K1");
    Rig rig(heldImage(*store.find("MSK")));
    LogCapture capture;
    EXPECT_FALSE(rig.sam->personalize(0, store));
    EXPECT_TRUE(capture.contains(
        "[SAM-0] ERROR: No key at position 1 in the key store. Keys not written : K2 (pos=2), SUK1 (pos=3)"));
    EXPECT_EQ(rig.count("C1"), 0u);
    EXPECT_EQ(rig.sam->info().templateName, "site-t1");
}

// A failure at any exchange ends the flow with an error line; the logical channel is as before
// and the description read again. In the AV2 flow every failure is the SAM's status itself.
TEST(RfidSamPersonalize, FailureAtEveryExchange)
{
    constexpr int Injected = 0x6A80;
    for (const bool av3 : {false, true}) {
        SamTesting::WorkDir dir;
        const RFID::KeyStore store = siteStore();
        const json image =
            av3 ? SamTesting::inactiveAv3Image("04000000000006") : SamTesting::factoryImage("04000000000006");
        size_t exchanges = 0;
        {
            Rig rig(image);
            ASSERT_FALSE(rig.sam->personalize(0, store));
            exchanges = rig.trace().size() - 5; // without the closing description reads
        }
        for (size_t n = 1; n <= exchanges; ++n) {
            SCOPED_TRACE(String::format("%s, exchange %zu", av3 ? "AV3" : "AV1", n));
            Rig rig(image);
            rig.nfc->setLogicalChannel(2);
            rig.sim.fault(Fault::Kind::ReplaceStatus, 0, static_cast<int>(n), Injected);
            LogCapture capture;
            const RFID::Error error = rig.sam->personalize(1, store);
            EXPECT_TRUE(error);
            if (!av3) {
                EXPECT_EQ(error.code(), Injected);
            }
            EXPECT_EQ(rig.nfc->logicalChannel(), 2);
            const auto lines = samLines(capture);
            EXPECT_EQ(linesStarting(lines, {"ERROR: "}).size(), 1u);
            // The flow on its channel (it reads no counter nor the version), the description
            // read on the SAM's own channel afterwards.
            const auto apdus = rig.sim.apdus(0);
            ASSERT_GE(apdus.size(), 2u);
            EXPECT_EQ(apdus.back()[1], 0x60);
            for (const auto& a : apdus) {
                const bool description = a[1] == 0x6C || a[1] == 0x60;
                EXPECT_EQ(a[0], MifareSamAPDU | (description ? 2 : 1)) << String::toHex(a);
            }
            // The description as the SAM is now: AV2 once the switch went through.
            const auto info = rig.sam->info();
            const uint8_t mode = rig.mifare->mode();
            EXPECT_EQ(info.mode, mode == Sim::MifareSamModel::AV1 ? "AV1" : (mode == Sim::MifareSamModel::AV2 ? "AV2" : "AV3"));
            if (!av3 && n >= 6) {
                EXPECT_EQ(info.mode, "AV2") << "the switch went through";
            }
            EXPECT_TRUE(info.enabled);
        }
    }
}
