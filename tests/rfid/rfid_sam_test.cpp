// The SAM wrapper against the SAM models in the simulated reader: the description of each
// kind, the historical bytes, the template string in the key usage counters, unlocking, the
// logical-channel guard, the key-entry table, and the description's text and JSON forms.
#include "rfid/SAM.h"

#include "nfc/MifareSAM.h"
#include "nfc/ZQsam.h"
#include "rfid/Key.h"
#include "rfid/KeyStore.h"
#include "support/LogCapture.h"
#include "support/SamTesting.h"

#include <gtest/gtest.h>

#include <stdexcept>

using nlohmann::json;
using SamTesting::SimReader;
using Fault = Sim::ReaderCore::Fault;

namespace {

// The hex text is converted with no length check here, so a test can build a key of the wrong size
// on purpose. With the defaults the key points at the unlock entry, version 0; position 0 is
// passed for the master key.
std::shared_ptr<RFID::Key> key(const std::string& hex, int position = SamTesting::UnlockEntry, int version = 0)
{
    return std::make_shared<RFID::Key>(position, version, String::fromHex(hex));
}

// Reads the counter straight from the model, so a written template is checked without going
// through the wrapper's own reading code. The result is a reference to the caller's buffer, which
// must outlive it and is overwritten by the next call.
const NFC::Bytes& kucLimitBytes(Sim::MifareSamModel& model, int no, NFC::Bytes& out)
{
    const uint32_t limit = model.kuc(no).limit;
    // Lowest byte first, the order in which the template characters are packed: a limit of
    // 0x00434241 gives 'A', 'B', 'C', 0.
    out = {static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8), static_cast<uint8_t>(limit >> 16),
           static_cast<uint8_t>(limit >> 24)};
    return out;
}

// A key store with a name (its file's) and the given CSV lines.
RFID::KeyStore store(const SamTesting::WorkDir& dir, const std::string& name, const std::string& lines)
{
    // The file name carries the store's name, and that name is what writeTemplStr later puts into
    // the counters, so each test picks it as the template text it wants.
    const std::string path = dir.path() + "/" + name + ".csv";
    SamTesting::writeFile(path, lines);
    RFID::KeyStore ks;
    ks.load(path);
    return ks;
}

// The instruction is the second byte of a command. A command too short to have one gives 0 instead
// of a read past its end.
uint8_t insOf(const NFC::Bytes& apdu) { return apdu.size() > 1 ? apdu[1] : 0; }

} // namespace

// --- description ----------------------------------------------------------------------------

TEST(RfidSam, DescriptionOfEachKindFromTheSamItself)
{
    struct Case
    {
        const char* what;
        int slot;
        json image;
        // The whole object is compared, so a member that is missing, added or renamed fails as
        // surely as a wrong value.
        json expected; // the JSON form, "unlocked" taken from info()
    };
    const std::vector<Case> cases{
        {"AV2", 0, SamTesting::av2Image("04010203040506", "ABC"),
         {{"slot", 0}, {"type", 1}, {"template", "ABC"}, {"uid", "04010203040506"}, {"name", "MIFARE Plus SAM"},
          {"batch", "0A0B0C0D0E"}, {"mode", "AV2"}, {"vendor", "NXP"}, {"version", "v3.0"},
          {"atr", String::toHex(NFC::MifareSAM::ExpectedATR_AV2)}, {"unlocked", false}, {"enabled", true},
          {"production", "2024-03-15"}}},
        {"AV3 in slot 1", 1, SamTesting::av2Image("04AABBCCDDEEFF", "Vorn-KS1", "av3"),
         {{"slot", 1}, {"type", 1}, {"template", "Vorn-KS1"}, {"uid", "04AABBCCDDEEFF"}, {"name", "MIFARE SAM AV30"},
          {"batch", "0A0B0C0D0E"}, {"mode", "AV3"}, {"vendor", "NXP"}, {"version", "v3.0"},
          {"atr", String::toHex(NFC::MifareSAM::ExpectedATR_AV3)}, {"unlocked", false}, {"enabled", true},
          {"production", "2024-03-15"}}},
        {"factory AV1", 0, SamTesting::factoryImage("04000000000001"),
         {{"slot", 0}, {"type", 1}, {"template", "Unknown"}, {"uid", "04000000000001"}, {"name", "MIFARE Plus SAM"},
          {"batch", "B001020304"}, {"mode", "AV1"}, {"vendor", "NXP"}, {"version", "v3.0"},
          {"atr", String::toHex(NFC::MifareSAM::ExpectedATR_AV2)}, {"unlocked", false}, {"enabled", true},
          {"production", "2025-06-17"}}},
        // Reading a ZQ description selects its application: it is unlocked at once.
        {"ZQ", 1, SamTesting::zqImage("1122334455667788"),
         {{"slot", 1}, {"type", 4}, {"template", ""}, {"uid", "1122334455667788"}, {"name", "ZQ_URBI_SAM"},
          {"batch", "7"}, {"mode", "1"}, {"vendor", "ZQ"}, {"version", "v3.2"},
          {"atr", String::toHex(NFC::ZQsam::ExpectedATR)}, {"unlocked", true}, {"enabled", true},
          {"production", "2023-11-05"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new simulator for each case keeps the state of one SAM, such as an open or selected
        // one, out of the next case.
        SimReader sim;
        sim.insert(c.slot, c.image);
        // The constructor itself reads the description, so the SAM has to be inserted and turned
        // on before this line.
        RFID::SAM sam(sim.reader->turnOnSam(c.slot));
        EXPECT_EQ(sam.info().toJson(), c.expected);
        ASSERT_NE(sam.nfcSam(), nullptr);
        EXPECT_TRUE(sam.check());
    }
}

TEST(RfidSam, RefusedVersionKeepsTheDefaultsAndSaysWhy)
{
    // MIFARE: the four template reads come first, GET VERSION is the fifth command.
    for (const bool zq : {false, true}) {
        SCOPED_TRACE(zq ? "ZQ" : "MIFARE");
        SimReader sim;
        sim.insert(0, zq ? SamTesting::zqImage("1122334455667788") : SamTesting::av2Image("04010203040506", "ABC"));
        // Turning on and wrapping are kept apart so that the fault can be armed between them. The
        // wrapper sends its commands as soon as it is constructed.
        const auto nfc = sim.reader->turnOnSam(0);
        // The third argument counts commands to the slot from this call on, 1 being the next one.
        // A change in the number or order of commands the constructor sends for MIFARE would make
        // the 5 hit some other command.
        sim.fault(Fault::Kind::ReplaceStatus, 0, zq ? 1 : 5, 0x6A81);
        LogCapture capture;
        RFID::SAM sam(nfc);
        const std::string text = zq ? NFC::ZQsam::errorToStr(0x6A81) : NFC::MifareSAM::errorToStr(0x6A81);
        EXPECT_TRUE(capture.contains("[SAM-0] ERROR: Could not read version: " + text));
        const RFID::SAM::Info info = sam.info();
        EXPECT_EQ(info.uid, "");
        EXPECT_EQ(info.version, "");
        EXPECT_EQ(info.batch, "");
        EXPECT_EQ(info.mode, "");
        EXPECT_EQ(info.production.toString("%Y-%m-%d"), "1970-01-01");
        // What does not depend on the version answer survives. A ZQ SAM still has its vendor, and
        // a MIFARE SAM still has the template, because its counters were read before the refused
        // command; the MIFARE vendor stays empty.
        EXPECT_EQ(info.vendor, zq ? "ZQ" : "");
        EXPECT_EQ(info.templateName, zq ? "" : "ABC");
    }
}

TEST(RfidSam, HistoricalBytesNeverReadOutsideTheAtr)
{
    // The high half of the second byte announces interface bytes, the low half the number K of
    // historical bytes. {3B 02 'O' 'K'} announces none and K = 2, giving "OK". In {3B F0 1 2 3 80}
    // the last byte is a TD announcing one more TD, which is not there. Only the empty ATR gives
    // "unknown"; one that is cut short gives whatever characters are left, possibly none.
    const std::vector<std::pair<NFC::Bytes, std::string>> cases{
        {{}, "unknown"},
        {{0x3B}, ""},
        {NFC::MifareSAM::ExpectedATR_AV3, "MIFARE SAM AV30"},
        {NFC::MifareSAM::ExpectedATR_AV2, "MIFARE Plus SAM"},
        {{0x3B, 0x02, 'O', 'K'}, "OK"},
        {{0x3B, 0x80}, ""},                   // a TD announced past the end
        {{0x3B, 0xF0, 1, 2, 3, 0x80}, ""},    // a TD chain running off the end
        {{0x3B, 0x0F, 'A', 'B'}, "AB"},       // K larger than what follows
        {{0x3B, 0x7F, 1, 2, 3}, ""},          // interface bytes alone fill the ATR
    };
    for (const auto& [atr, expected] : cases)
        EXPECT_EQ(RFID::SAM::historicalBytesFromAtr(atr), expected) << String::toHex(atr);
}

// --- template string ------------------------------------------------------------------------

TEST(RfidSam, TemplateReadFromTheCounters)
{
    struct Case
    {
        const char* what;
        json kucs;
        std::string expected;
    };
    // Eight characters fill entries 12 and 13, so there is good text in front of the all-ones
    // entry. The expected "Unknown" shows that entry 14 alone decides, and that the text before it
    // is not returned.
    json unknown14 = SamTesting::templateKucs("ABCDEFGH");
    unknown14[2]["limit"] = 0xFFFFFFFFu;
    const std::vector<Case> cases{
        {"short name", SamTesting::templateKucs("ABC"), "ABC"},
        {"sixteen characters", SamTesting::templateKucs("0123456789abcdef"), "0123456789abcdef"},
        {"entry 14 all ones", unknown14, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimReader sim;
        json image = SamTesting::av2Image("04010203040506", "");
        // Replaces the counters built for the empty name; everything else in the image stays the
        // same for each case.
        image["kucs"] = c.kucs;
        sim.insert(0, image);
        RFID::SAM sam(sim.reader->turnOnSam(0));
        EXPECT_EQ(sam.info().templateName, c.expected);
    }

    SimReader sim;
    sim.insert(0, SamTesting::av2Image("04010203040506", "ABC"));
    const auto nfc = sim.reader->turnOnSam(0);
    // The first command after turning on is the read of counter 12. Its failure leaves the
    // template empty, which differs from the "Unknown" of a SAM whose counters could be read.
    sim.fault(Fault::Kind::ReplaceStatus, 0, 1, 0x6A82);
    LogCapture capture;
    RFID::SAM sam(nfc);
    EXPECT_EQ(sam.info().templateName, "");
    EXPECT_TRUE(capture.contains("[SAM-0] ERROR: Could not read KUC#12: " + NFC::MifareSAM::errorToStr(0x6A82)));
}

TEST(RfidSam, TemplateWrittenIntoTheCounters)
{
    SamTesting::WorkDir dir;
    SimReader sim;
    sim.insert(0, SamTesting::av2Image("04010203040506", "OLD"));
    // This is the simulated SAM behind the reader, so its counters show what really arrived there,
    // whatever the wrapper reports.
    auto model = std::dynamic_pointer_cast<Sim::MifareSamModel>(sim.core->sam(0));
    RFID::SAM sam(sim.reader->turnOnSam(0));
    // One line of the store's CSV: the key's name, its position and, last, its value in hex. The
    // master key is the one at position 0.
    const std::string msk = "MSK:0:0:" + SamTesting::MasterKeyHex + "\n";
    LogCapture capture;

    // A store without a name writes nothing.
    std::shared_ptr<RFID::Key> current;
    // Drops the commands sent while the description was read; without this the checks for an empty
    // log below would fail.
    sim.core->clearLog();
    // An error converts to false when there is none, so a store without a name counts as success
    // and not as a failure.
    EXPECT_FALSE(sam.writeTemplStr(RFID::KeyStore(), current));
    EXPECT_TRUE(sim.apdus(0).empty());

    // No master key: 306, nothing sent.
    RFID::Error e = sam.writeTemplStr(store(dir, "NOMSK", "OTHER:2:0:" + SamTesting::UnlockKeyHex + "\n"), current);
    EXPECT_EQ(e.code(), 306);
    EXPECT_EQ(e.what(), "Invalid or missing command parameter");
    EXPECT_TRUE(capture.contains("[SAM-0] ERROR: Master Key not found at position 0"));
    EXPECT_TRUE(sim.apdus(0).empty());

    // "ABC": authenticate with the master key, then 'A' 'B' 'C' NUL in entry 12, NULs after.
    const RFID::KeyStore abc = store(dir, "ABC", msk);
    ASSERT_FALSE(sam.writeTemplStr(abc, current));
    // The key passed in by reference is also an output: it was null, so the write authenticated
    // and then left the store's own key object here. The comparison is of pointers, not of key
    // values.
    EXPECT_EQ(current, abc.find("MSK"));
    NFC::Bytes limit;
    EXPECT_EQ(kucLimitBytes(*model, 12, limit), (NFC::Bytes{'A', 'B', 'C', 0}));
    for (int no = 13; no < 16; ++no) EXPECT_EQ(model->kuc(no).limit, 0u) << no;
    EXPECT_EQ(sam.readTemplStr(), "ABC");
    EXPECT_TRUE(capture.contains("[SAM-0] Authenticating host with SAM Master Key (AV2 mode) : MSK"));
    EXPECT_TRUE(capture.contains("[SAM-0] Writing SAM template string : ABC"));

    // Twenty characters read back as their first sixteen; the current key is the store's own
    // object, so no authentication goes out.
    RFID::KeyStore longName = store(dir, "ABCDEFGHIJKLMNOPQRST", msk);
    // Each loaded store has key objects of its own, so the current key is taken from this store
    // and not left over from "ABC". The SAM itself was authenticated during that earlier write.
    current = longName.find("MSK");
    sim.core->clearLog();
    ASSERT_FALSE(sam.writeTemplStr(longName, current));
    const auto sent = sim.apdus(0);
    // One write for each of the counters 12 to 15. An authentication would add commands with
    // another instruction byte.
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& apdu : sent) EXPECT_EQ(insOf(apdu), 0xCC);
    EXPECT_EQ(sam.readTemplStr(), "ABCDEFGHIJKLMNOP");

    // A failed write of entry 13 (it never reaches the SAM) answers its status; entry 12 stays
    // written.
    RFID::KeyStore broken = store(dir, "WXYZ1234", msk);
    current = broken.find("MSK");
    // With the current key already set no authentication goes first, so the second command is the
    // write of entry 13. If the key were not set, the fault would hit an authentication step
    // instead.
    sim.fault(Fault::Kind::NoAnswer, 0, 2);
    e = sam.writeTemplStr(broken, current);
    EXPECT_EQ(e.code(), 0xFF01);
    EXPECT_EQ(kucLimitBytes(*model, 12, limit), (NFC::Bytes{'W', 'X', 'Y', 'Z'}));
    // Entry 13 still holds characters five to eight of the twenty-character name. A write that
    // fails midway therefore leaves a mix of the new and the old template, with no rollback.
    EXPECT_EQ(kucLimitBytes(*model, 13, limit), (NFC::Bytes{'E', 'F', 'G', 'H'}));
    EXPECT_TRUE(capture.contains("[SAM-0] ERROR: Could not write KUC#13: " + NFC::MifareSAM::errorToStr(0xFF01)));

    // A wrong master key: the SAM's status, nothing written.
    RFID::KeyStore wrong = store(dir, "WRONG", "MSK:0:0:" + SamTesting::UnlockKeyHex + "\n");
    // Forces an authentication; with a current key from this store the wrong value would never be
    // tried.
    current.reset();
    e = sam.writeTemplStr(wrong, current);
    EXPECT_NE(e.code(), 0);
    // The text must be the one an Error builds from the code alone, so the check holds for
    // whichever status the SAM answers.
    EXPECT_EQ(e.what(), RFID::Error(e.code(), "", json()).what());
    EXPECT_TRUE(capture.contains("[SAM-0] ERROR: Authentication with SAM Master Key failed"));
    // A failed authentication must not record the key, or the next write would skip
    // authenticating.
    EXPECT_EQ(current, nullptr);
}

// --- unlocking ------------------------------------------------------------------------------

namespace {

// A MIFARE SAM whose key-entry read throws, to see the channel guard on the exception path.
class ThrowingSam : public NFC::MifareSAM {
public:
    using NFC::MifareSAM::MifareSAM;
    // The wrapper reads the key entry as the first step of unlocking, after it has switched the
    // channel, so the exception leaves at the point where the channel still has to be put back.
    ErrorCode getKeyEntry(int, KeyEntry&) override { throw std::runtime_error("reader gone"); }
};

} // namespace

TEST(RfidSam, UnlockPicksTheCommandByTheEntry)
{
    struct Case
    {
        const char* what;
        std::shared_ptr<RFID::Key> key;
        int channel;
        bool failKeyEntryRead;
        int code;
        // The exact sequence is compared, not just the result. 0x64 reads the key entry, then
        // three commands of 0x10 or of 0xA4 follow, depending on the way chosen. With a wrong key
        // the SAM refuses the second of them, so the third is never sent.
        std::vector<uint8_t> ins; // after GET KEY ENTRY
    };
    const std::vector<Case> cases{
        {"unlock entry: LockUnlock", key(SamTesting::UnlockKeyHex), 0, false, 0, {0x64, 0x10, 0x10, 0x10}},
        {"plain entry: AuthenticateHost", key(SamTesting::MasterKeyHex, 0), 0, false, 0, {0x64, 0xA4, 0xA4, 0xA4}},
        {"unreadable entry: AuthenticateHost", key(SamTesting::UnlockKeyHex), 0, true, 0, {0x64, 0xA4, 0xA4, 0xA4}},
        {"channel 2", key(SamTesting::UnlockKeyHex), 2, false, 0, {0x64, 0x10, 0x10, 0x10}},
        {"wrong key on channel 2", key(SamTesting::MasterKeyHex), 2, false, 304, {0x64, 0x10, 0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimReader sim;
        sim.insert(0, SamTesting::av2Image("04010203040506", "ABC"));
        const auto nfc = sim.reader->turnOnSam(0);
        RFID::SAM sam(nfc);
        sim.core->clearLog();
        // Only the status is replaced, so the command still shows up in the log and 0x64 stays the
        // first expected instruction. The fault is armed after construction so that it does not
        // hit a read of the description.
        if (c.failKeyEntryRead) sim.fault(Fault::Kind::ReplaceStatus, 0, 1, 0x6A82);
        LogCapture capture;
        const RFID::Error e = sam.unlock(c.channel, c.key);
        EXPECT_EQ(e.code(), c.code) << e.what();
        std::vector<uint8_t> ins;
        for (const auto& apdu : sim.apdus(0)) {
            ins.push_back(insOf(apdu));
            // The channel sits in the low bits of the class byte: channel 2 gives 0x82. A command
            // sent before the switch or after the return would show 0x80 here.
            EXPECT_EQ(apdu[0], 0x80 | c.channel) << "every command on the call's channel";
        }
        EXPECT_EQ(ins, c.ins);
        // Holds for the refused key as well: the channel is restored on the error path too, so
        // later commands do not go out on the wrong channel.
        EXPECT_EQ(nfc->logicalChannel(), 0) << "the channel comes back";
        EXPECT_EQ(sam.info().unlocked, c.code == 0);
        if (c.failKeyEntryRead) {
            EXPECT_TRUE(capture.contains("[SAM-0] ERROR: Could not read key entry : 2"));
        }
        if (c.code == 304) {
            // 304 is the wrapper's own code, while the text comes from the status the SAM
            // answered, 0x6982.
            EXPECT_EQ(e.what(), NFC::MifareSAM::errorToStr(0x6982)) << "the SAM's own text";
        }
    }
}

TEST(RfidSam, UnlockRefusesShortKeysAndTracksTheLiveState)
{
    for (const bool zq : {false, true}) {
        SCOPED_TRACE(zq ? "ZQ" : "MIFARE");
        SimReader sim;
        sim.insert(0, zq ? SamTesting::zqImage("1122334455667788") : SamTesting::av2Image("04010203040506", "ABC"));
        RFID::SAM sam(sim.reader->turnOnSam(0));
        sim.core->clearLog();
        // Eight bytes are too few, and a null pointer gets the same answer instead of being
        // dereferenced. Both kinds of SAM refuse before sending anything, as the empty log below
        // shows.
        for (const auto& k : {key("0011223344556677"), std::shared_ptr<RFID::Key>()}) {
            const RFID::Error e = sam.unlock(0, k);
            EXPECT_EQ(e.code(), 307);
            EXPECT_EQ(e.what(), "Invalid key size");
        }
        EXPECT_TRUE(sim.apdus(0).empty());
    }

    // The stored flag follows the last unlock; info() asks the SAM, which a lock closes again.
    SimReader sim;
    sim.insert(0, SamTesting::av2Image("04010203040506", "ABC"));
    // The concrete type is needed for calling lockUnlock on the very object the wrapper holds.
    const auto nfc = std::dynamic_pointer_cast<NFC::MifareSAM>(sim.reader->turnOnSam(0));
    RFID::SAM sam(nfc);
    ASSERT_FALSE(sam.unlock(0, key(SamTesting::UnlockKeyHex)));
    EXPECT_TRUE(sam.info().unlocked);
    // Locks the SAM behind the wrapper's back, so its stored flag still says unlocked. The next
    // info() can be right only by asking the SAM.
    ASSERT_EQ(nfc->lockUnlock(String::fromHex(SamTesting::UnlockKeyHex), SamTesting::UnlockEntry, 0, false, true), 0);
    EXPECT_FALSE(sam.info().unlocked);

    // The guard gives the channel back when the SAM call throws.
    const auto throwing = std::make_shared<ThrowingSam>(sim.reader->iso7816(0), NFC::MifareSAM::ExpectedATR_AV2);
    RFID::SAM wrapped(throwing);
    // Channel 3 differs from the channel 0 in use before, so the check below can tell a restored
    // channel from one that was left switched.
    EXPECT_THROW(wrapped.unlock(3, key(SamTesting::UnlockKeyHex)), std::runtime_error);
    EXPECT_EQ(throwing->logicalChannel(), 0);
}

TEST(RfidSam, ZQUnlockSelectsOnlyWhenNeeded)
{
    SimReader sim;
    sim.insert(0, SamTesting::zqImage("1122334455667788"));
    {
        RFID::SAM sam(sim.reader->turnOnSam(0));
        // The selection made by the constructor is removed from the log, so anything found there
        // afterwards would come from unlock.
        sim.core->clearLog();
        LogCapture capture;
        EXPECT_FALSE(sam.unlock(0, key(SamTesting::UnlockKeyHex)));
        EXPECT_TRUE(sim.apdus(0).empty()) << "selected already while reading the description";
        EXPECT_TRUE(capture.contains("[SAM-0] ZQ SAM application already selected!"));
    }
    // A SAM whose description could not be read is not selected; a refused selection answers
    // the one text of 0x6883, whatever the SAM said.
    const auto nfc = sim.reader->turnOnSam(0);
    // For a ZQ SAM the first command is the one the description depends on. Refusing it leaves a
    // usable wrapper around a SAM that is not selected.
    sim.fault(Fault::Kind::ReplaceStatus, 0, 1, 0x6A82);
    RFID::SAM sam(nfc);
    EXPECT_FALSE(sam.info().unlocked);
    // A fault is used up by the command it hits, so a second one is needed to refuse the selection
    // that unlock tries for itself.
    sim.fault(Fault::Kind::ReplaceStatus, 0, 1, 0x6A82);
    RFID::Error e = sam.unlock(0, key(SamTesting::UnlockKeyHex));
    EXPECT_EQ(e.code(), 304);
    EXPECT_EQ(e.what(), NFC::ZQsam::errorToStr(0x6883));
    // Without a fault the same call on the same wrapper succeeds: a refused selection is not
    // remembered and can be retried.
    e = sam.unlock(0, key(SamTesting::UnlockKeyHex));
    EXPECT_FALSE(e) << e.what();
    EXPECT_TRUE(sam.info().unlocked);
}

// --- key-entry table ------------------------------------------------------------------------

TEST(RfidSam, KeySettingsTableLeavesOutHiddenEntries)
{
    SimReader sim;
    json image = SamTesting::av2Image("04010203040506", "ABC");
    // Both entries carry the 0x0002 bit that hides them. Entry 9 also has key-type bits, so this
    // bit has to be tested on its own and not by comparing the whole value.
    image["entries"].push_back({{"no", 5}, {"set", 0x0002}});
    image["entries"].push_back({{"no", 9}, {"set", 0x0002 | SamTesting::AES128}});
    sim.insert(0, image);
    RFID::SAM sam(sim.reader->turnOnSam(0));
    sim.core->clearLog();
    LogCapture capture;
    sam.printKeySettings();
    // One read for each of the 128 entries: the hidden ones are asked for too and left out only
    // when printing, since their settings are known only after the read.
    EXPECT_EQ(sim.apdus(0).size(), 128u);
    std::vector<std::string> lines;
    // A search that may match only at position 0, that is, a test for the prefix. Other messages
    // caught in the meantime would upset the line count.
    for (const auto& line : capture.messages())
        if (line.rfind("[SAM-", 0) == 0) lines.push_back(line);
    // Three lines of heading, 128 - 2 = 126 rows and one closing line.
    ASSERT_EQ(lines.size(), 3u + 126 + 1);
    EXPECT_EQ(lines[0], "[SAM-0] " + std::string(123, '-'));
    EXPECT_EQ(lines[1].substr(0, 30), "[SAM-0]    # | Va | Vb | Vc | ");
    // An entry with only its settings filled in supplies the class and type texts, so the expected
    // row follows the library's wording instead of repeating it.
    NFC::MifareSAM::KeyEntry master;
    master.SET = SamTesting::AES128;
    EXPECT_EQ(lines[3], "[SAM-0]    0 | 00 | 00 | 00 | 000000 |        0 |        0 |         0 |      255 | 2000 |     00 | "
                            + String::format("%-13s | %-15s", master.keyClass().c_str(), master.keyType().c_str()));
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("[SAM-0]    5 |"), std::string::npos);
        EXPECT_EQ(line.find("[SAM-0]    9 |"), std::string::npos);
    }
    EXPECT_EQ(lines.back(), lines[0]);

    // A ZQ SAM has no such table.
    SimReader zq;
    zq.insert(1, SamTesting::zqImage("1122334455667788"));
    RFID::SAM other(zq.reader->turnOnSam(1));
    // Removes the messages of the first SAM, so the text found below can come only from this call.
    capture.clear();
    other.printKeySettings();
    EXPECT_TRUE(capture.contains("[SAM-1] Not a MIFARE SAM"));
}

// --- text and JSON forms --------------------------------------------------------------------

TEST(RfidSamInfo, JsonFormHasAllThirteenMembersInKeyOrderAndReadsBack)
{
    const RFID::SAM::Info blank;
    // The JSON library keeps object members sorted by key, so the dumped text is stable and can be
    // compared character by character.
    EXPECT_EQ(blank.toJson().dump(),
              R"({"atr":"","batch":"","enabled":true,"mode":"","name":"","production":"1970-01-01","slot":0,)"
              R"("template":"","type":0,"uid":"","unlocked":false,"vendor":"","version":""})");
    RFID::SAM::Info back;
    // Both fields are moved off their defaults first; a fromJson that skipped them would otherwise
    // go unnoticed.
    back.slot = 5;
    back.enabled = false;
    back.fromJson(blank.toJson());
    EXPECT_EQ(back.toJson(), blank.toJson());

    RFID::SAM::Info info;
    info.slot = 1;
    info.type = 4;
    info.unlocked = true;
    info.templateName = "Vorn-KS1";
    info.uid = "04A1B2C3D4E5F6";
    info.atr = "3B7218000000AADD";
    info.vendor = "ZQ";
    info.name = "ZQ_URBI_SAM";
    info.version = "v1.2";
    info.production = Date(2023, 11, 5);
    info.batch = "7";
    info.mode = "1";
    info.enabled = false;
    const json form = json::parse(R"({"atr":"3B7218000000AADD","batch":"7","enabled":false,"mode":"1",
        "name":"ZQ_URBI_SAM","production":"2023-11-05","slot":1,"template":"Vorn-KS1","type":4,
        "uid":"04A1B2C3D4E5F6","unlocked":true,"vendor":"ZQ","version":"v1.2"})");
    EXPECT_EQ(info.toJson(), form);
    RFID::SAM::Info read;
    read.fromJson(form);
    EXPECT_EQ(read.toJson(), form);

    // Numbers of any kind convert; a missing member throws after the ones read before it.
    json loose = form;
    // The fraction is cut off, not rounded: 2.9 becomes 2. In the same way true becomes 1 for the
    // type.
    loose["slot"] = 2.9;
    loose["type"] = true;
    loose.erase("atr");
    RFID::SAM::Info partial;
    // Reading is not all or nothing. The version is read before the missing "atr", so it is
    // already stored when the exception leaves, while atr keeps its default. A caller that catches
    // this holds a half-filled object.
    EXPECT_THROW(partial.fromJson(loose), json::out_of_range);
    EXPECT_EQ(partial.slot, 2);
    EXPECT_EQ(partial.type, 1);
    EXPECT_EQ(partial.version, "v1.2");
    EXPECT_EQ(partial.atr, "");
    json wrongType = form;
    // The leniency is for numbers only: a number where text is expected is refused, not turned
    // into "7".
    wrongType["uid"] = 7;
    EXPECT_THROW(partial.fromJson(wrongType), json::type_error);
}

TEST(RfidSamInfo, RawSamBytesNeverBreakThePublishedJson)
{
    RFID::SAM::Info info;
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes one replacement character, the
    // three bytes EF BF BD. The lone 0xC3 in the template starts a sequence that never continues
    // and becomes one as well.
    info.name = std::string("MIF\xFF\xFE", 5);
    info.templateName = std::string("AB\xC3", 3);
    const json form = info.toJson();
    // The library's dump throws on text that is not valid UTF-8, so the replacement has to happen
    // in toJson, before anyone dumps the result.
    EXPECT_NO_THROW(form.dump());
    EXPECT_EQ(form["name"], "MIF\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(form["template"], "AB\xEF\xBF\xBD");
    // Three letters and two raw bytes; had the replacement been made in the field itself, its size
    // would be 3 + 2 * 3 = 9.
    EXPECT_EQ(info.name.size(), 5u) << "the stored field stays as read";
}

TEST(RfidSamInfo, TextFormIsTheSixteenLineTable)
{
    RFID::SAM::Info info;
    info.slot = 1;
    info.type = 4;
    info.name = "ZQ_URBI_SAM";
    // 24 characters in a column of 20: the value is printed whole and pushes the right border out
    // by four. Shorter values are padded, and empty ones leave a blank column.
    info.uid = "A-UID-LONGER-THAN-TWENTY";
    info.unlocked = true;
    EXPECT_EQ(info.toString(), "+-----------------------------------+\n"
                               "| SAM                               |\n"
                               "+------------+----------------------+\n"
                               "| Slot       : 1                    |\n"
                               "| Type       : 4                    |\n"
                               "| Template   :                      |\n"
                               "| Name       : ZQ_URBI_SAM          |\n"
                               "| UID        : A-UID-LONGER-THAN-TWENTY |\n"
                               "| Mode       :                      |\n"
                               "| Version    :                      |\n"
                               "| Vendor     :                      |\n"
                               "| Batch      :                      |\n"
                               "| Production : 1970-01-01           |\n"
                               "| Unlocked   : Yes                  |\n"
                               "| Enabled    : Yes                  |\n"
                               "+------------+----------------------+");
}
