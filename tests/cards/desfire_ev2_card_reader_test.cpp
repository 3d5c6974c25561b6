// The DESFire EV2 application-reader base against the EV2 card model and the MIFARE SAM model
// of the cross-check's images (in process, exchanges counted from the reader core's log, each
// MAC checked by the card model), and once through the TWN4 simulator on a pty: EV2First with
// the SAM's offline key and when it is skipped, the fixed creation forms, MAC-mode data and
// records with the caches shared with the EV1 base, and the interface it leaves out.
#include "cards/DESFireCardReader.h"
#include "cards/DESFireEV2CardReader.h"

#include "nfc/DESFireEV2.h"
#include "nfc/NFCSam.h"
#include "nfc/ZQsam.h"
#include "rfid/Key.h"
#include "support/EV2ReaderTesting.h"
#include "support/LogCapture.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

#include <functional>

using NFC::Bytes;
using NFC::DESFire;
using EV2ReaderTesting::AID;
using EV2ReaderTesting::DefaultAID;
using EV2ReaderTesting::SamEntry;

namespace {

// A concrete reader the tests can construct. The three card operations are stubs returning null,
// since no test here calls them. The other additions only open the base's caches to the checks.
class EV2Reader : public RFID::DESFireEV2CardReader {
public:
    EV2Reader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, const NamedKeys& keys = {})
        : DESFireEV2CardReader("EV2", std::move(tag), std::move(sam), keys)
    {
    }
    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }

    const std::map<uint32_t, Bytes>& dataCache() const { return m_dataCache; }
    // True only when all three caches are empty, so a false result says that at least one still
    // holds something, not which.
    bool cachesEmpty() const { return m_dataCache.empty() && m_valueCache.empty() && m_fileSettings.empty(); }
};

// What the EV2 base leaves out of the EV1 interface, checked on both so that a check that could
// never hold is seen.
template <typename R>
concept SixArgumentAuthenticate = requires(R& r) { r.authenticate(uint8_t{}, uint8_t{}, false, uint8_t{}, false, uint8_t{}); };
// The calls in these concepts are checked for whether they compile and are not run, so the
// argument values do not matter, only their types and count.
template <typename R>
concept FixedKeyAuthenticate = requires(R& r) { r.authenticate(1, std::vector<uint8_t>{}); };
template <typename R>
concept AuthForReload = requires(R& r, std::vector<uint8_t>& v) { r.authForReload(0, 0, 0, v, 0, v, v, v, v); };
template <typename R>
concept SamBalance = requires(R& r, uint32_t& u) { r.getSAMbalanceData(u, u, u, u, u); };
// Two separate requirements joined by ||: a class offering just one of the calls already satisfies
// the concept, so its negation demands that both are gone.
template <typename R>
concept FindOrDeleteApplication = requires(R& r) { r.findApplicationId(1u); } || requires(R& r) { r.deleteApplication(1u); };
template <typename R>
concept KeySettings = requires(R& r, DESFire::KeySettings1& s1, DESFire::KeySettings2& s2) { r.getKeySettings(s1, s2); }
                      || requires(R& r, const DESFire::KeySettings1& s1) { r.changeKeySettings(s1); };
template <typename R>
concept ChangeKeyPICC = requires(R& r) { r.changeKeyPICC(0, 0, false, 0, 0, 0, 0); }
                        || requires(R& r) { r.changeKeyPICC(0, std::vector<uint8_t>{}, std::vector<uint8_t>{}); };
template <typename R>
concept AnyLeftOut = SixArgumentAuthenticate<R> || FixedKeyAuthenticate<R> || AuthForReload<R> || SamBalance<R>
                     || FindOrDeleteApplication<R> || KeySettings<R> || ChangeKeyPICC<R>;

static_assert(SixArgumentAuthenticate<RFID::DESFireCardReader> && FixedKeyAuthenticate<RFID::DESFireCardReader>
              && AuthForReload<RFID::DESFireCardReader> && SamBalance<RFID::DESFireCardReader>
              && FindOrDeleteApplication<RFID::DESFireCardReader> && KeySettings<RFID::DESFireCardReader>
              && ChangeKeyPICC<RFID::DESFireCardReader>);
// Asked of the derived EV2Reader, from outside the class: a member inherited publicly would be
// found, while one that is protected or private fails the access check and counts as absent.
static_assert(!SixArgumentAuthenticate<EV2Reader> && !FixedKeyAuthenticate<EV2Reader> && !AuthForReload<EV2Reader>
              && !SamBalance<EV2Reader> && !FindOrDeleteApplication<EV2Reader> && !KeySettings<EV2Reader>
              && !ChangeKeyPICC<EV2Reader> && !AnyLeftOut<EV2Reader>);
// Nor is it an EV1 base.
static_assert(!std::is_base_of_v<RFID::DESFireCardReader, RFID::DESFireEV2CardReader>);

// Follows from the name "EV2" that EV2Reader hands to its base. If that name changes, this prefix
// has to change too, or lines() comes back empty.
const std::string P = "[EV2] ";

// GoogleTest builds a new fixture for each test, so no card state, session or captured line
// carries over. The capture is declared after the rig and is therefore built later and destroyed
// earlier.
class DESFireEV2CardReaderTest : public ::testing::Test {
protected:
    EV2ReaderTesting::Rig rig;
    LogCapture capture;

    bool logged(const std::string& line) const { return capture.contains(P + line); }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        // rfind with position 0 is a starts-with test. Messages from other layers are dropped, the
        // prefix is cut off and the order is kept, so a test can compare the complete list of
        // reader lines.
        for (const auto& m : capture.messages())
            if (m.rfind(P, 0) == 0) out.push_back(m.substr(P.size()));
        return out;
    }
};

TEST_F(DESFireEV2CardReaderTest, InitMakesAnEV2ChipAndAttachesAMifareSamOnly)
{
    EV2Reader reader(rig.tag, rig.sam);
    // No reader method has been called yet, so constructing is enough to send command 0x60, and it
    // goes out once.
    EXPECT_EQ(rig.count(0x60), 1u);
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().front().rfind("Detected DESFire card : \n", 0), 0u);
    EXPECT_NE(std::dynamic_pointer_cast<NFC::DESFireEV2>(reader.desfire()), nullptr);
    EXPECT_EQ(reader.desfire()->sam(), rig.sam);
    // -1 stands for "nothing selected" here and for "no pair" below. The tests look for the same
    // values after failures, an empty commit and an abort.
    EXPECT_EQ(reader.selectedAid(), -1);
    EXPECT_EQ(reader.authPair(), -1);

    auto slot = std::make_shared<NFC::ISO7816>(rig.driver, 0);
    // A SAM of another kind is accepted by the constructor but not attached to the chip, and a
    // null SAM gives the same result. Neither makes construction fail.
    EXPECT_FALSE(EV2Reader(rig.tag, std::make_shared<NFC::ZQsam>(slot, Bytes{})).desfire()->sam());
    EXPECT_FALSE(EV2Reader(rig.tag, nullptr).desfire()->sam());
}

TEST_F(DESFireEV2CardReaderTest, EV2FirstRunsWithTheOfflineKeyAndIsSkippedWhileThePairStands)
{
    EV2Reader reader(rig.tag, rig.sam, {{"app", {1, std::make_shared<RFID::Key>(0x0100 | SamEntry, 0)}}});
    ASSERT_TRUE(reader.selectApplication(AID));
    // Cleared after the selection, so that the counts and lines below belong to the authentication
    // alone.
    rig.clear();
    capture.clear();
    ASSERT_TRUE(reader.authenticateEV2First(1, SamEntry));
    EXPECT_EQ(lines(), std::vector<std::string>{"Authenticating EV2 (F) : des=01, sam=20"});
    EXPECT_EQ(rig.count(0x71), 1u);
    EXPECT_GT(rig.traffic().sam, 0u);
    EXPECT_TRUE(rig.card->ev2Session().active);
    EXPECT_EQ(rig.card->ev2Session().keyNo, 1);
    // The pair is the card key number in the high byte and the SAM entry in the low byte: key 1
    // and entry 0x20 give 0x0120.
    EXPECT_EQ(reader.authPair(), 0x0120);

    // The same pair again, by number, by name, or natively: nothing goes anywhere.
    rig.clear();
    capture.clear();
    // The skip compares only the pair. The third argument 0x11 of the native form plays no part in
    // it, and the name "app" leads to the same 0x0120. A skipped call also logs nothing, which the
    // empty lines() confirms.
    EXPECT_TRUE(reader.authenticateEV2First(1, SamEntry));
    EXPECT_TRUE(reader.authenticateEV2First("app"));
    EXPECT_TRUE(reader.authenticate(1, SamEntry, 0x11));
    EXPECT_TRUE(reader.authenticate("app"));
    EXPECT_EQ(rig.traffic().card + rig.traffic().sam, 0u);
    EXPECT_TRUE(lines().empty());

    // After a failing operation the pair is gone and the card is asked again.
    Bytes out;
    // The failed read has to reset the pair to -1. If 0x0120 stayed, the next EV2First would be
    // skipped and report success without asking the card.
    EXPECT_FALSE(reader.readDataFile(9, 8, out, 0));
    EXPECT_EQ(reader.error().code(), 202);
    EXPECT_EQ(reader.authPair(), -1);
    ASSERT_TRUE(reader.selectApplication(AID));
    rig.clear();
    EXPECT_TRUE(reader.authenticateEV2First("app"));
    EXPECT_EQ(rig.count(0x71), 1u);

    // An unknown name fails at once.
    rig.clear();
    // The name is looked up before anything is sent. The code 202 is the same as for the failed
    // read above, so the text tells the cases apart, and it begins with the name of the method
    // that was called.
    EXPECT_FALSE(reader.authenticateEV2First("other"));
    EXPECT_EQ(reader.error().code(), 202);
    EXPECT_EQ(reader.error().what(), "authenticateEV2First: Invalid key requested for authentication");
    EXPECT_FALSE(reader.authenticate("other"));
    EXPECT_EQ(reader.error().what(), "authenticate: Invalid key requested for authentication");
    EXPECT_TRUE(rig.commands().empty());
}

TEST_F(DESFireEV2CardReaderTest, NativeAuthenticationHasItsOwnLineAndFailsLikeTheOthers)
{
    EV2Reader reader(rig.tag, rig.sam);
    ASSERT_TRUE(reader.selectApplication(AID));
    capture.clear();
    rig.clear();
    // The offline AES entry serves EV2First only: the native authentication through it is
    // refused, reported under its own name, and leaves no pair.
    EXPECT_FALSE(reader.authenticate(1, SamEntry, 0x11));
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().front(), "Authenticating         : des=01, sam=20");
    EXPECT_EQ(reader.error().what().rfind("authenticate: ", 0), 0u) << reader.error().what();
    EXPECT_EQ(reader.authPair(), -1);
    // Some traffic took place, so the refusal comes out of an exchange and not from a check of the
    // arguments beforehand.
    EXPECT_GT(rig.traffic().card + rig.traffic().sam, 0u);

    // EV2First of the same pair then records it, and the native form is skipped for it.
    ASSERT_TRUE(reader.selectApplication(AID));
    ASSERT_TRUE(reader.authenticateEV2First(1, SamEntry));
    rig.clear();
    // The very call that was refused above now returns true. The stored pair does not record which
    // form of authentication made it, so a standing EV2First satisfies the native form as well.
    EXPECT_TRUE(reader.authenticate(1, SamEntry, 0x11));
    EXPECT_EQ(rig.traffic().card + rig.traffic().sam, 0u);
}

TEST_F(DESFireEV2CardReaderTest, WithAnotherSamOrNoneEV2FirstTakesItsOtherRoads)
{
    // A SAM of another kind: the chip layer's SAM failure, nothing sent to the card.
    auto slot = std::make_shared<NFC::ISO7816>(rig.driver, 0);
    EV2Reader other(rig.tag, NFC::SAM::make(slot, {0x3B}, 1));
    ASSERT_TRUE(other.selectApplication(AID));
    rig.clear();
    EXPECT_FALSE(other.authenticateEV2First(1, SamEntry));
    // The expected text is built with the chip layer's own errorstr, so a change of its wording
    // does not break the test. Only the method name in front is fixed here.
    EXPECT_EQ(other.error().what(),
              "authenticateEV2First: " + other.desfire()->errorstr(static_cast<DESFire::Error>(0xFFFC)));
    EXPECT_EQ(rig.count(0x71), 0u);
    EXPECT_EQ(other.authPair(), -1);

    // No SAM: card key 0 with the all-zero key whatever key is asked; the asked pair kept.
    EV2Reader bare(rig.tag, nullptr);
    ASSERT_TRUE(bare.selectApplication(DefaultAID));
    rig.clear();
    capture.clear();
    ASSERT_TRUE(bare.authenticateEV2First(1, SamEntry));
    EXPECT_EQ(lines(), std::vector<std::string>{"Authenticating EV2 First (default)"});
    const auto log = rig.core->log();
    ASSERT_FALSE(log.empty());
    // The first frame after the clear: byte 0 is the command and byte 1 the card key number, which
    // is 0 although the caller asked for key 1.
    EXPECT_EQ(log.front().request.at(0), 0x71);
    EXPECT_EQ(log.front().request.at(1), 0x00);
    EXPECT_EQ(rig.card->ev2Session().keyNo, 0);
    // The reader keeps what was asked for, (1 << 8) | 0x20, while the card's session is on key 0.
    // authPair() therefore does not tell which card key is really in use on this road.
    EXPECT_EQ(bare.authPair(), 0x0120);
    EXPECT_EQ(rig.traffic().sam, 0u);
}

TEST_F(DESFireEV2CardReaderTest, CreationUsesTheFixedPlainForms)
{
    EV2Reader reader(rig.tag, nullptr);
    // Application 0 is the card level, where applications are created. No authentication precedes
    // the creation in this test.
    ASSERT_TRUE(reader.selectApplication(0));
    capture.clear();
    rig.clear();
    ASSERT_TRUE(reader.createApplication(0x123456));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Creating Application ID #123456.", "allowChangeMasterKey  = 1.",
                                                 "freeDirectoryList     = 1.", "freeCreateDelete      = 1.",
                                                 "changeKeyAccessRights = 0.", "numberOfKeys          = 1."}));
    // Layout of the frame: command in byte 0, the three-byte application ID in bytes 1 to 3, key
    // settings in byte 4, key count and type in byte 5. In 0x0F the upper half is the
    // changeKeyAccessRights = 0 of the log; 0x81 is 0x80 for AES plus one key. The size is
    // asserted first because the indexing is unchecked.
    const auto frame = rig.core->log().at(0).request;
    ASSERT_GE(frame.size(), 6u);
    EXPECT_EQ(frame[0], 0xCA);
    EXPECT_EQ(frame[4], 0x0F);
    EXPECT_EQ(frame[5], 0x81); // one key, AES: EV2First takes no other
    ASSERT_NE(rig.card->application(0x123456), nullptr);
    EXPECT_EQ(rig.card->application(0x123456)->keySettings, 0x0F);
    EXPECT_EQ(rig.card->application(0x123456)->keyType, Sim::DESFireCard::KeyType::AES);

    // The files are created without authenticating, which the application allows because it was
    // made with freeCreateDelete = 1.
    ASSERT_TRUE(reader.selectApplication(0x123456));
    capture.clear();
    ASSERT_TRUE(reader.createValueFile(5, 100));
    ASSERT_TRUE(reader.createDataFile(1, 40));
    ASSERT_TRUE(reader.createBackupDataFile(2, 8));
    ASSERT_TRUE(reader.createLinearRecordFile(3, 16, 4));
    ASSERT_TRUE(reader.createCyclicRecordFile(4, 12, 5));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Creating Value file (fileID=5).",
                                                 "Creating Data file (fileID=1, size=40).",
                                                 "Creating Backup Data file (fileID=2, size=8).",
                                                 "Creating Linear Record file (fileID=3, size=16, max=4).",
                                                 "Creating Cyclic Record file (fileID=4, size=12, max=5)."}));
    auto& files = rig.card->application(0x123456)->files;
    const auto& value = files.at(5);
    // The caller gives only the file number and the starting value 100. The limits 0 and 0xFFFFFF
    // (16777215) and both flags are filled in by the reader.
    EXPECT_EQ(value.lowerLimit, 0);
    EXPECT_EQ(value.upperLimit, 0xFFFFFF);
    EXPECT_EQ(value.value, 100);
    EXPECT_TRUE(value.limitedCreditEnabled);
    EXPECT_TRUE(value.freeGetValue);
    for (uint8_t no : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(static_cast<int>(no));
        EXPECT_EQ(files.at(no).commSet, 0);
        // Four access rights of four bits each; 0xE means free access, so 0xEEEE lets these files
        // be used without a key.
        EXPECT_EQ(files.at(no).accessRights, 0xEEEE);
    }
    EXPECT_EQ(files.at(3).recordSize, 16u);
    EXPECT_EQ(files.at(4).maxRecords, 5u);

    // The created value and data are cached: nothing goes to the card.
    rig.clear();
    uint32_t v = 0;
    Bytes out;
    EXPECT_TRUE(reader.readValueFile(5, v));
    EXPECT_EQ(v, 100u);
    EXPECT_TRUE(reader.readDataFile(1, 40, out, 0));
    // Creation leaves an image of the full size filled with zeros, so even the first read of all
    // 40 bytes is answered from it.
    EXPECT_EQ(out, Bytes(40, 0));
    EXPECT_TRUE(rig.commands().empty());
}

// The cache rules of the EV1 base hold in MAC mode; every card exchange below is checked by
// the card model's MAC (a wrong one would fail the step).
TEST_F(DESFireEV2CardReaderTest, MacModeDataAndRecordsKeepTheCacheRules)
{
    EV2Reader reader(rig.tag, rig.sam);
    ASSERT_TRUE(reader.selectApplication(AID));
    ASSERT_TRUE(reader.authenticateEV2First(1, SamEntry));
    const Bytes file1 = EV2ReaderTesting::golden("file", "ev2reader_file1", "data");
    const Bytes oldRecord = EV2ReaderTesting::golden("file", "ev2reader_record", "data");
    Bytes data100(100), record(16);
    // The values wrap at 256: index 36 gives 253 and index 37 gives 4. As 7 is odd, no value
    // repeats within the 100 bytes, so a slice taken at a wrong offset cannot match.
    for (size_t i = 0; i < data100.size(); ++i) data100[i] = static_cast<uint8_t>(7 * i + 1);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(0xA0 + i);
    Bytes out;
    // Copies the bytes from up to from + n, so part(file1, 4, 8) is bytes 4 to 11. There is no
    // bounds check; the range must lie inside b.
    const auto part = [](const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); };
    // One operation with the number of times its command may reach the card: 0 means answered or
    // skipped from the cache, 1 means really sent. The lambdas capture by reference, so check sees
    // what op has just left in out.
    struct Step
    {
        const char* what;
        std::function<bool()> op;
        uint8_t command;
        size_t sent;
        std::function<void()> check;
    };
    // The order matters, as each step builds on the caches and card state left by those before it.
    // The first read of file 1 supplies the image for the next three steps, and the record becomes
    // readable only through the commit.
    const std::vector<Step> steps{
        {"file 1 whole", [&] { return reader.readDataFile(1, 32, out, 0); }, 0xBD, 1, [&] { EXPECT_EQ(out, file1); }},
        {"file 1 again", [&] { return reader.readDataFile(1, 32, out, 0); }, 0xBD, 0, [&] { EXPECT_EQ(out, file1); }},
        {"file 1, 8 at 4 inside the image", [&] { return reader.readDataFile(1, 8, out, 4); }, 0xBD, 0,
         [&] { EXPECT_EQ(out, part(file1, 4, 8)); }},
        {"file 1, its own bytes", [&] { return reader.writeDataFile(1, 4, part(file1, 8, 4), 8); }, 0x3D, 0,
         [&] { EXPECT_TRUE(logged("Skipping 'Data'  file  : id=01, size=   4, offset=8")); }},
        {"file 2, 100 bytes", [&] { return reader.writeDataFile(2, 100, data100, 0); }, 0x3D, 1,
         [&] { EXPECT_EQ(reader.dataCache().at(2), data100); }},
        {"file 2, the same 100 bytes", [&] { return reader.writeDataFile(2, 100, data100, 0); }, 0x3D, 0, [] {}},
        {"file 2 read back from the image", [&] { return reader.readDataFile(2, 100, out, 0); }, 0xBD, 0,
         [&] { EXPECT_EQ(out, data100); }},
        {"record", [&] { return reader.writeRecord(4, 16, record); }, 0x3B, 1, [] {}},
        {"commit", [&] { return reader.commitTransaction(); }, 0xC7, 1,
         [&] {
             const auto& files = rig.card->application(AID)->files;
             EXPECT_EQ(files.at(2).data, data100);
             // The card model lists the oldest record first, whereas readRecord counts back from
             // the newest. Below, index 0 therefore returns the new record and index 1 the old
             // one.
             EXPECT_EQ(files.at(4).records, (std::vector<Bytes>{oldRecord, record}));
             EXPECT_EQ(reader.selectedAid(), static_cast<int32_t>(AID));
             // A commit with something pending keeps selection and pair, so the record reads that
             // follow need no new authentication.
             EXPECT_EQ(reader.authPair(), 0x0120);
         }},
        {"newest record", [&] { return reader.readRecord(4, 0, 16, out); }, 0xBB, 1, [&] { EXPECT_EQ(out, record); }},
        {"older record", [&] { return reader.readRecord(4, 1, 16, out); }, 0xBB, 1, [&] { EXPECT_EQ(out, oldRecord); }},
        {"file 2, 96 at 4 inside the image", [&] { return reader.readDataFile(2, 96, out, 4); }, 0xBD, 0,
         [&] { EXPECT_EQ(out, part(data100, 4, 96)); }},
        // Nothing pending: 0x0C succeeds and forgets selection and pair, the caches stay.
        {"commit of nothing", [&] { return reader.commitTransaction(); }, 0xC7, 1,
         [&] {
             EXPECT_EQ(reader.selectedAid(), -1);
             EXPECT_EQ(reader.authPair(), -1);
             EXPECT_FALSE(reader.cachesEmpty());
         }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Both are emptied before each operation, so the count and the log lines belong to this
        // step only. The checks do not stop the loop, and the trace names the step that failed.
        rig.clear();
        capture.clear();
        EXPECT_TRUE(s.op()) << reader.error().what();
        EXPECT_EQ(rig.count(s.command), s.sent);
        s.check();
    }
    EXPECT_EQ(reader.error().code(), RFID::Error::NoError);

    // A record beyond the records: true, empty, the pair forgotten only.
    ASSERT_TRUE(reader.selectApplication(AID));
    ASSERT_TRUE(reader.authenticateEV2First(1, SamEntry));
    // Starts with one byte in it, so that finding it empty shows readRecord cleared it. The file
    // holds two records, indexes 0 and 1, which puts index 3 out of reach.
    Bytes missing{1};
    EXPECT_TRUE(reader.readRecord(4, 3, 16, missing));
    EXPECT_TRUE(missing.empty());
    EXPECT_TRUE(logged("Record not found. Aborting."));
    EXPECT_EQ(reader.authPair(), -1);
    EXPECT_EQ(reader.selectedAid(), static_cast<int32_t>(AID));

    // Abort drops a pending write on the card and everything the reader believed.
    ASSERT_TRUE(reader.authenticateEV2First(1, SamEntry));
    // File 2 begins with 1, 8, 15, 22, so four nines differ from the known image and the write is
    // not skipped as unchanged.
    ASSERT_TRUE(reader.writeDataFile(2, 4, Bytes{9, 9, 9, 9}, 0));
    capture.clear();
    EXPECT_TRUE(reader.abortTransaction());
    EXPECT_EQ(lines(), std::vector<std::string>{"Abort transaction."});
    // The caches must go with the transaction: an image holding the nines would no longer match
    // the card, which still has data100 as the last line confirms.
    EXPECT_TRUE(reader.cachesEmpty());
    EXPECT_EQ(reader.selectedAid(), -1);
    EXPECT_EQ(reader.authPair(), -1);
    EXPECT_EQ(rig.card->application(AID)->files.at(2).data, data100);
}

// Once through the TWN4 simulator on a pty, the SAM in slot 0.
TEST(DESFireEV2CardReaderPty, EV2FirstMacModeDataRecordAndCommit)
{
    // Declared before the rig, so it is in place while the rig is set up and is destroyed after
    // it.
    Twn4Testing::PatientProbes probes;
    EV2ReaderTesting::Rig rig(true);
    EV2Reader reader(rig.tag, rig.sam);
    ASSERT_TRUE(reader.selectApplication(AID));
    ASSERT_TRUE(reader.authenticateEV2First(1, SamEntry)) << reader.error().what();
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(255 - i);
    ASSERT_TRUE(reader.writeDataFile(2, 100, data, 0)) << reader.error().what();
    ASSERT_TRUE(reader.writeRecord(4, 16, Bytes(16, 0x5C))) << reader.error().what();
    // The commit has to come before the record is read back, because only then does index 0 mean
    // the record just written.
    ASSERT_TRUE(reader.commitTransaction()) << reader.error().what();
    Bytes out;
    // The reader is new and has not touched file 1, so there is no image to answer from and the
    // data has to come through the simulator.
    ASSERT_TRUE(reader.readDataFile(1, 32, out, 0)) << reader.error().what();
    EXPECT_EQ(out, EV2ReaderTesting::golden("file", "ev2reader_file1", "data"));
    ASSERT_TRUE(reader.readRecord(4, 0, 16, out)) << reader.error().what();
    EXPECT_EQ(out, Bytes(16, 0x5C));
    EXPECT_EQ(rig.card->application(AID)->files.at(2).data, data);
    // The test authenticates once, and the same session is still standing after the writes, the
    // commit and both reads.
    EXPECT_TRUE(rig.card->ev2Session().active);
}

} // namespace
