// The DESFire application-reader base against the DESFire card model in the simulated reader
// (in process), with the card's commands counted from the reader core's log: the caches and
// when they are trusted, the skipped selections and authentications, the error reporting, and
// the SAM forms with the MIFARE SAM and ZQ SAM models.
#include "String.h"
#include "cards/DESFireCardReader.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCSam.h"
#include "nfc/ZQsam.h"
#include "rfid/Key.h"
#include "sim/desfire/DESFireAuth.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/zqsam/ZQSam.h"
#include "support/DESFireReaderTesting.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <functional>

using NFC::Bytes;
using NFC::DESFire;
using Fault = Sim::ReaderCore::Fault;
using Medium = Sim::ReaderCore::Medium;

namespace {

constexpr uint32_t AID = 0x010203;
// This application starts with no files. Tests select it to leave AID, since selecting the
// application already held sends nothing.
constexpr uint32_t OtherAID = 0x000004;

// Returns n bytes counting up from first, wrapping after 0xFF. Neighbouring bytes differ, so data
// read from a wrong offset does not match by chance.
Bytes pattern(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// One application with key 0 the chip's default key: value file 0 (1000), data files 1 and 2
// of 64 bytes, linear record file 4 with one record; and a second application.
std::string image()
{
    // Each file starts with its own byte: file 1 at 0x10, file 2 at 0x80, the record at 0x40, so
    // an answer taken from another file's cache shows. The tests below depend on the value 1000,
    // its lower limit 0 and the single stored record. Key settings 15 include the bit for free
    // creation, which lets CreationFillsTheCaches create files without authenticating.
    return R"({"kind":"desfire","applications":[
      {"aid":)" + std::to_string(AID) + R"(,"keySettings":15,"numberOfKeys":1,"files":[
        {"no":0,"type":"value","lowerLimit":0,"upperLimit":100000,"value":1000,"limitedCreditEnabled":true},
        {"no":1,"type":"data","size":64,"data":")" + String::toHex(pattern(64, 0x10)) + R"("},
        {"no":2,"type":"data","size":64,"data":")" + String::toHex(pattern(64, 0x80)) + R"("},
        {"no":4,"type":"linear","recordSize":16,"maxRecords":3,"records":[")" + String::toHex(pattern(16, 0x40)) + R"("]}]},
      {"aid":)" + std::to_string(OtherAID) + R"(,"keySettings":15,"numberOfKeys":1}]})";
}

// The base through a small subclass that shows its bookkeeping and sees every setError.
class TestReader : public RFID::DESFireCardReader {
public:
    // The map gives each key name a card key number and a SAM key; the tests that authenticate by
    // name pass one.
    TestReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, const NamedKeys& keys = {})
        : DESFireCardReader("Test", std::move(tag), std::move(sam), keys)
    {
    }
    // These three return nothing useful, and no test here calls them.
    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }
    // Failing operations report through this virtual, so their names collect in failures. The call
    // is passed on to the base because error() must still hold the code and text that the tests
    // compare.
    void setError(const std::string& operation, const std::string& text) override
    {
        failures.push_back(operation);
        DESFireCardReader::setError(operation, text);
    }

    // The caches are keyed by file number alone, with no application in the key, so they can hold
    // for one application at a time.
    const std::map<uint32_t, Bytes>& dataCache() const { return m_dataCache; }
    const std::map<uint32_t, uint32_t>& valueCache() const { return m_valueCache; }
    // The file settings count too: a stale entry in any of the three maps makes this false.
    bool cachesEmpty() const { return m_dataCache.empty() && m_valueCache.empty() && m_fileSettings.empty(); }

    std::vector<std::string> failures;
};

const std::string P = "[Test] ";

// Gives each test a fresh simulated card, a log capture and a reader without a SAM.
class DESFireCardReaderTest : public ::testing::Test {
protected:
    // Members are built in this order, and it matters: the reader needs the rig's tag, and the
    // capture must exist before the reader so that the messages of its constructor are caught.
    // InitReadsTheVersionAndAttachesTheSamByKind reads those messages.
    DESFireReaderTesting::Rig rig{image()};
    LogCapture capture;
    TestReader reader{rig.tag, nullptr};

    // Selects AID and authenticates, then clears the command counts and the log, so that a test's
    // counts start at 0. A failed ASSERT in here leaves only this helper; the test that called it
    // goes on.
    void open()
    {
        ASSERT_TRUE(reader.selectApplication(AID));
        // The arguments are card key number, SAM key number, whether to force the exchange, and
        // the mode. The last two stay the same throughout these tests.
        ASSERT_TRUE(reader.authenticate(1, 0x12, false, 0x11, false, 0));
        rig.clear();
        capture.clear();
    }
    // Takes the value from the card model itself and not through the reader, so a wrong cached
    // value cannot hide what the card really holds.
    uint32_t cardValue() { return static_cast<uint32_t>(rig.model->application(AID)->files[0].value); }
};

TEST_F(DESFireCardReaderTest, InitReadsTheVersionAndAttachesTheSamByKind)
{
    const auto messages = DESFireReaderTesting::logged(capture);
    ASSERT_FALSE(messages.empty());
    // rfind from position 0 tests for a prefix: the version details that follow the first line are
    // not compared.
    EXPECT_EQ(messages.front().rfind("I " + P + "Detected DESFire card : \n", 0), 0u) << messages.front();
    EXPECT_EQ(rig.count(0x60), 1u);
    EXPECT_FALSE(reader.desfire()->sam());
    // -1 stands for no known selection and no known pair, which forces the next select and
    // authentication to go to the card.
    EXPECT_EQ(reader.selectedAid(), -1);
    EXPECT_EQ(reader.authPair(), -1);

    // One slot object serves several SAM wrappers here, as the test looks only at what the reader
    // attaches and sends no SAM command of its own.
    auto slot = std::make_shared<NFC::ISO7816>(rig.driver, 0);
    auto mifare = std::make_shared<NFC::MifareSAM>(slot, Bytes{});
    EXPECT_EQ(TestReader(rig.tag, mifare).desfire()->sam(), mifare);
    // A ZQ SAM is never taken as a MIFARE SAM (DESFireCardReaderSam.ZQSamCardKey shows it is
    // attached as a ZQ SAM); a SAM of another kind attaches nothing.
    EXPECT_FALSE(TestReader(rig.tag, std::make_shared<NFC::ZQsam>(slot, Bytes{})).desfire()->sam());
    EXPECT_FALSE(TestReader(rig.tag, NFC::SAM::make(slot, {0x3B}, 1)).desfire()->sam());
}

// One sequence of data and value operations, each with the card commands it may send.
TEST_F(DESFireCardReaderTest, CachesSpareExactlyTheExchangesTheyMay)
{
    open();
    const Bytes file1 = pattern(64, 0x10), file2 = pattern(64, 0x80);
    Bytes out;
    uint32_t value = 0;
    struct Step
    {
        const char* what;
        std::function<bool()> op;
        uint8_t command;
        // The number of times that command must reach the card in this step; 0 means the cache had
        // to answer or the write was skipped.
        size_t sent;
        std::function<void()> check;
    };
    const auto range = [&](const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); };
    // A data image runs from offset 0 without gaps. Reading 16 bytes at 6 therefore leaves the
    // 6-byte image alone, and a write at 32 does not touch it. A write of 16 at 6 joins its end,
    // giving 22 bytes. Writing 4 new bytes at 8 into the 64-byte image cuts it to 8 + 4 = 12. For
    // the value file, a lower target is sent as a debit (1000 to 850) and a higher one as a credit
    // (850 to 900).
    const std::vector<Step> steps{
        {"file 2, 6 at 0", [&] { return reader.readDataFile(2, 6, out, 0, true); }, 0xBD, 1,
         [&] { EXPECT_EQ(out, range(file2, 0, 6)); }},
        {"file 2, 16 at 6: outside the 6-byte image", [&] { return reader.readDataFile(2, 16, out, 6, true); }, 0xBD, 1,
         [&] {
             EXPECT_EQ(out, range(file2, 6, 16));
             EXPECT_EQ(reader.dataCache().at(2).size(), 6u);
         }},
        {"file 2, 6 at 0 again", [&] { return reader.readDataFile(2, 6, out, 0, true); }, 0xBD, 0,
         [&] { EXPECT_EQ(out, range(file2, 0, 6)); }},
        {"file 1 whole", [&] { return reader.readDataFile(1, 64, out, 0, true); }, 0xBD, 1,
         [&] { EXPECT_EQ(out, file1); }},
        {"file 1, 10 at 20 inside the image", [&] { return reader.readDataFile(1, 10, out, 20, true); }, 0xBD, 0,
         [&] { EXPECT_EQ(out, range(file1, 20, 10)); }},
        {"file 1, the bytes it holds", [&] { return reader.writeDataFile(1, 4, range(file1, 8, 4), 8, true, false, {}); },
         0x3D, 0, [&] { EXPECT_TRUE(DESFireReaderTesting::logged(capture, "I " + P + "Skipping 'Data'  file  : id=01, size=   4, offset=8")); }},
        {"file 1, new bytes", [&] { return reader.writeDataFile(1, 4, pattern(4, 0xA0), 8, true, false, {}); }, 0x3D, 1,
         [&] { EXPECT_EQ(reader.dataCache().at(1).size(), 12u); }},
        {"file 1, the same new bytes", [&] { return reader.writeDataFile(1, 4, pattern(4, 0xA0), 8, true, false, {}); },
         0x3D, 0, [] {}},
        {"file 2, 16 at 32 past the image", [&] { return reader.writeDataFile(2, 16, pattern(16, 1), 32, true, false, {}); },
         0x3D, 1, [&] { EXPECT_EQ(reader.dataCache().at(2), range(file2, 0, 6)); }},
        {"file 2, 16 at 6 behind the image", [&] { return reader.writeDataFile(2, 16, pattern(16, 1), 6, true, false, {}); },
         0x3D, 1, [&] { EXPECT_EQ(reader.dataCache().at(2), NfcTesting::cat({range(file2, 0, 6), pattern(16, 1)})); }},
        {"value 0", [&] { return reader.readValueFile(0, value, true); }, 0x6C, 1, [&] { EXPECT_EQ(value, 1000u); }},
        {"value 0 again", [&] { return reader.readValueFile(0, value, true); }, 0x6C, 0, [&] { EXPECT_EQ(value, 1000u); }},
        {"value 0 written unchanged", [&] { return reader.writeValueFile(0, 1000); }, 0xDC, 0,
         [&] {
             EXPECT_TRUE(DESFireReaderTesting::logged(capture, "I " + P + "Skipping 'Value' file  : id=00, value=0"));
             EXPECT_EQ(rig.commands(), Bytes{});
         }},
        {"value 0 lowered", [&] { return reader.writeValueFile(0, 850); }, 0xDC, 1,
         [&] { EXPECT_EQ(reader.valueCache().at(0), 850u); }},
        {"value 0 raised", [&] { return reader.writeValueFile(0, 900); }, 0x0C, 1,
         [&] { EXPECT_EQ(reader.valueCache().at(0), 900u); }},
        {"commit", [&] { return reader.commitTransaction(); }, 0xC7, 1, [&] { EXPECT_EQ(cardValue(), 900u); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Clearing resets the command count and the captured log, not the caches, so each count
        // belongs to one step.
        rig.clear();
        capture.clear();
        EXPECT_TRUE(s.op());
        EXPECT_EQ(rig.count(s.command), s.sent);
        s.check();
    }
    // Checked after the whole sequence: a skipped exchange counts as a success and must not report
    // an error on its way.
    EXPECT_TRUE(reader.failures.empty());

    // Bytes equal to the image but with a MAC made elsewhere (a SAM's reload, which has run the
    // command through its MAC chain): sent all the same; here the card refuses the made-up MAC.
    rig.clear();
    // The result is ignored because the refusal is expected; the count alone shows that the
    // equality test was bypassed. Skipping here would leave the MAC chain of the other side one
    // command ahead of the card.
    reader.writeDataFile(1, 4, pattern(4, 0xA0), 8, false, true, Bytes(8, 0x11));
    EXPECT_EQ(rig.count(0x3D), 1u);
}

TEST_F(DESFireCardReaderTest, CreationFillsTheCaches)
{
    // Creation sets the caches without a read: a new data file is known to hold zeros, and a new
    // value file its initial value, here 77.
    ASSERT_TRUE(reader.selectApplication(OtherAID));
    ASSERT_TRUE(reader.createDataFile(1, 40, DESFire::Plain, 0xEEEE));
    ASSERT_TRUE(reader.createBackupDataFile(2, 8, DESFire::Plain, 0xEEEE));
    ASSERT_TRUE(reader.createValueFile(3, 77, 0, 1000, DESFire::Plain, 0xEEEE, false, true));
    EXPECT_TRUE(DESFireReaderTesting::logged(capture, "I " + P + "Creating Value file (fileID=3, commSet=0, accessRights=0xEEEE, "
                                            "limitEnabled=0, freeGetValue=1)."));
    EXPECT_TRUE(DESFireReaderTesting::logged(capture, "I " + P + "File counter data   (initialValue=0x0000004D, lowerLimit=0x00000000, "
                                            "upperLimit=0x000003E8)"));
    // From here no command at all may be sent; the empty list at the end covers the reads of the
    // plain data file, the backup file and the value file together.
    rig.clear();
    Bytes out;
    uint32_t value = 0;
    EXPECT_TRUE(reader.readDataFile(1, 40, out, 0, true));
    EXPECT_EQ(out, Bytes(40, 0));
    EXPECT_TRUE(reader.readDataFile(2, 8, out, 0, true));
    EXPECT_TRUE(reader.readValueFile(3, value, true));
    EXPECT_EQ(value, 77u);
    EXPECT_TRUE(rig.commands().empty());
}

TEST_F(DESFireCardReaderTest, SelectionAndAuthenticationAreSkippedUntilTheyMayNotBe)
{
    open();
    // The same pair unforced once, forced again.
    EXPECT_TRUE(reader.authenticate(1, 0x12, false, 0x11, false, 0));
    EXPECT_EQ(rig.count(0x1A), 0u);
    EXPECT_TRUE(reader.authenticate(1, 0x12, true, 0x11, false, 0));
    EXPECT_EQ(rig.count(0x1A), 1u);
    EXPECT_TRUE(reader.selectApplication(AID));
    EXPECT_EQ(rig.count(0x5A), 0u);

    // After a failure both go to the card, and the select empties the caches.
    Bytes out;
    // This read puts something in the data cache, so that the later check on emptied caches means
    // something.
    ASSERT_TRUE(reader.readDataFile(1, 8, out, 0, true));
    // File 9 does not exist. The failure makes the reader forget selection and pair at once, but
    // the caches go only when the next select reaches the card.
    EXPECT_FALSE(reader.readDataFile(9, 8, out, 0, true));
    EXPECT_EQ(reader.selectedAid(), -1);
    EXPECT_EQ(reader.authPair(), -1);
    EXPECT_FALSE(reader.cachesEmpty()) << "a failure keeps the caches";
    rig.clear();
    // The same two calls that were skipped above are now sent, because both remembered values are
    // -1.
    EXPECT_TRUE(reader.authenticate(1, 0x12, false, 0x11, false, 0));
    EXPECT_TRUE(reader.selectApplication(AID));
    EXPECT_EQ(rig.count(0x1A), 1u);
    EXPECT_EQ(rig.count(0x5A), 1u);
    EXPECT_TRUE(reader.cachesEmpty());

    // Another application keeps the pair: unforced skipped, forced sent.
    ASSERT_TRUE(reader.authenticate(1, 0x12, false, 0x11, false, 0));
    ASSERT_TRUE(reader.selectApplication(OtherAID));
    rig.clear();
    EXPECT_TRUE(reader.authenticate(1, 0x12, false, 0x11, false, 0));
    EXPECT_EQ(rig.count(0x1A), 0u);
    EXPECT_TRUE(reader.authenticate(1, 0x12, true, 0x11, false, 0));
    EXPECT_EQ(rig.count(0x1A), 1u);
}

TEST_F(DESFireCardReaderTest, WithoutSamCardKeyZeroIsAuthenticatedWithTheDefaultKey)
{
    ASSERT_TRUE(reader.selectApplication(AID));
    rig.clear();
    capture.clear();
    // Card key 2 was asked for, yet the first request names key 0: without a SAM the reader uses
    // the default key for key 0. The remembered pair is still the requested one, 2 and 0x13 as
    // 0x0213, so repeating the same request is recognised.
    ASSERT_TRUE(reader.authenticate(2, 0x13, false, 0x11, false, 0));
    EXPECT_EQ(DESFireReaderTesting::logged(capture), std::vector<std::string>{"I " + P + "Authenticating (default)"});
    const auto log = rig.core->log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().request, (Bytes{0x1A, 0x00}));
    EXPECT_EQ(reader.authPair(), 0x0213);
    EXPECT_EQ(reader.desfire()->defaultKey(), Bytes(16, 0));
}

TEST_F(DESFireCardReaderTest, CommitAbortAndRecords)
{
    open();
    // A pending debit: committed with 0, nothing forgotten.
    ASSERT_TRUE(reader.debitValueFile(0, 100, true, false, false, {}));
    ASSERT_TRUE(reader.commitTransaction());
    EXPECT_EQ(cardValue(), 900u);
    EXPECT_EQ(reader.selectedAid(), static_cast<int32_t>(AID));
    // Nothing pending: 0x0C succeeds and the next select goes to the card.
    ASSERT_TRUE(reader.commitTransaction());
    EXPECT_EQ(reader.selectedAid(), -1);
    EXPECT_EQ(reader.authPair(), -1);
    EXPECT_FALSE(reader.cachesEmpty());
    // The counter is cleared before the select and no value command follows, so the 900 read below
    // can only come from the cache.
    rig.clear();
    ASSERT_TRUE(reader.selectApplication(AID));
    EXPECT_EQ(rig.count(0x5A), 1u);
    // The card changed nothing, so what the reader held for the application still holds.
    EXPECT_FALSE(reader.cachesEmpty());
    uint32_t held = 0;
    ASSERT_TRUE(reader.readValueFile(0, held, true));
    EXPECT_EQ(held, 900u);
    EXPECT_EQ(rig.count(0x6C), 0u);
    // Another application after it, or the same one after a failure, starts afresh.
    ASSERT_TRUE(reader.commitTransaction());
    ASSERT_TRUE(reader.selectApplication(OtherAID));
    EXPECT_TRUE(reader.cachesEmpty());
    ASSERT_TRUE(reader.selectApplication(AID));
    // Unforced is enough: the commit above made the pair unknown, so the exchange takes place.
    ASSERT_TRUE(reader.authenticate(1, 0x12, false, 0x11, false, 0));
    ASSERT_TRUE(reader.readValueFile(0, held, true));
    ASSERT_TRUE(reader.commitTransaction());
    // The next card answer gets status 0x9D in place of its own, and the select after it succeeds
    // again. The failed getFileIds must cancel the permission to keep the caches that the empty
    // commit gave, so selecting AID then clears them.
    rig.core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, 1, 0x9D});
    std::vector<uint8_t> fileIds;
    EXPECT_FALSE(reader.getFileIds(fileIds));
    ASSERT_TRUE(reader.selectApplication(AID));
    EXPECT_TRUE(reader.cachesEmpty());
    ASSERT_TRUE(reader.authenticate(1, 0x12, false, 0x11, false, 0));

    // Another status fails and empties the caches.
    uint32_t value = 0;
    // Fills the value cache first; otherwise the check for empty caches after the failed commit
    // would pass without proving anything.
    ASSERT_TRUE(reader.readValueFile(0, value, true));
    rig.core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, 1, 0x9D});
    EXPECT_FALSE(reader.commitTransaction());
    EXPECT_EQ(reader.error().code(), 202);
    EXPECT_EQ(reader.error().what(), "commitTransaction: " + reader.desfire()->errorstr(DESFire::PermissionDenied));
    EXPECT_TRUE(reader.cachesEmpty());

    // Abort drops the pending debit and everything the reader believed.
    ASSERT_TRUE(reader.selectApplication(AID));
    // This debit of 50 is never committed. The commit after the abort succeeds with nothing
    // pending, and the card still holding 900 instead of 850 shows that the debit was dropped.
    ASSERT_TRUE(reader.debitValueFile(0, 50, true, false, false, {}));
    capture.clear();
    EXPECT_TRUE(reader.abortTransaction());
    EXPECT_EQ(DESFireReaderTesting::logged(capture), std::vector<std::string>{"I " + P + "Abort transaction."});
    EXPECT_TRUE(reader.cachesEmpty());
    EXPECT_EQ(reader.selectedAid(), -1);
    ASSERT_TRUE(reader.commitTransaction());
    EXPECT_EQ(cardValue(), 900u);

    // A record beyond the records: true, empty, the pair forgotten only.
    ASSERT_TRUE(reader.selectApplication(AID));
    ASSERT_TRUE(reader.authenticate(1, 0x12, false, 0x11, false, 0));
    // Starts with one byte so that the empty result proves the call cleared it.
    Bytes record{1};
    capture.clear();
    // Only record 0 exists, so record 2 is out of range. The call returns true with no data, so
    // callers must test for an empty record as well as for false. The card's session is over after
    // its error status, hence the lost pair, but the selection remains valid.
    EXPECT_TRUE(reader.readRecord(4, 2, 16, record, true));
    EXPECT_TRUE(record.empty());
    EXPECT_TRUE(DESFireReaderTesting::logged(capture, "I " + P + "Record not found. Aborting."));
    EXPECT_EQ(reader.authPair(), -1);
    EXPECT_EQ(reader.selectedAid(), static_cast<int32_t>(AID));
    EXPECT_TRUE(reader.readRecord(4, 0, 16, record, true));
    EXPECT_EQ(record, pattern(16, 0x40));
    // A short record (outside a session, where no MAC covers the answer).
    ASSERT_TRUE(reader.selectApplication(OtherAID));
    ASSERT_TRUE(reader.selectApplication(AID));
    // The shortened answer no longer has the 16 bytes asked for. The error text is the reader's
    // own, because the card itself reported no failure.
    rig.core->injectFault({Fault::Kind::Truncate, Medium::Card, -1, 1, 4});
    EXPECT_FALSE(reader.readRecord(4, 0, 16, record, false));
    EXPECT_EQ(reader.error().what(), "readRecord: Wrong response size");
}

TEST_F(DESFireCardReaderTest, NamedKeys)
{
    // The entry pairs card key 2 with a key at 0x0513. Only the low 8 bits of that position are
    // used as the SAM key number, so the pair becomes 0x0213.
    TestReader named(rig.tag, nullptr, {{"debit", {2, std::make_shared<RFID::Key>(0x0513, 0)}}});
    ASSERT_TRUE(named.selectApplication(AID));
    EXPECT_TRUE(named.authenticate("debit"));
    EXPECT_EQ(named.authPair(), 0x0213);
    // A name that is not in the map is treated like any other failure: code 202, and the pair of
    // the earlier success is forgotten too.
    EXPECT_FALSE(named.authenticate("credit"));
    EXPECT_EQ(named.error().code(), 202);
    EXPECT_EQ(named.error().what(), "authenticate: Invalid key requested for authentication");
    EXPECT_EQ(named.authPair(), -1);
}

TEST_F(DESFireCardReaderTest, CreateApplicationAndSamOnlyOperations)
{
    capture.clear();
    // The two calls differ in their last argument, which sets bit 0x04 of the key settings, logged
    // as freeCreateDelete: 0x0B without it, 0x0F with it.
    ASSERT_TRUE(reader.createApplication(0x0A0B0C, 2, false));
    ASSERT_TRUE(reader.createApplication(0x0A0B0D, 1, true));
    const std::vector<std::string> six{"I " + P + "Creating Application ID #0a0b0c.", "I " + P + "allowChangeMasterKey  = 1.",
                                       "I " + P + "freeDirectoryList     = 1.",      "I " + P + "freeCreateDelete      = 0.",
                                       "I " + P + "changeKeyAccessRights = 0.",      "I " + P + "numberOfKeys          = 2."};
    const auto messages = DESFireReaderTesting::logged(capture);
    ASSERT_GE(messages.size(), 6u);
    // Only the first six lines are compared, as the second application logs its own after them.
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 6), six);
    EXPECT_EQ(rig.model->application(0x0A0B0C)->keySettings, 0x0B);
    EXPECT_EQ(rig.model->application(0x0A0B0D)->keySettings, 0x0F);

    // Deleting an unknown application leaves a real error behind. The SAM calls that follow must
    // return false without replacing it, so the text is compared with this copy.
    EXPECT_FALSE(reader.deleteApplication(0x777777));
    const RFID::Error before = reader.error();
    capture.clear();
    uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
    Bytes div, out;
    EXPECT_FALSE(reader.getSAMbalanceData(a, b, c, d, e));
    EXPECT_FALSE(reader.authForReload(1, 2, 3, div, 4, {}, {}, {}, out));
    // Each of the two calls logs exactly one warning and nothing else, which shows that they stop
    // before any exchange.
    EXPECT_EQ(DESFireReaderTesting::logged(capture), std::vector<std::string>(2, "W " + P + "No active SAM!"));
    EXPECT_EQ(reader.error().what(), before.what());
}

// Every failing operation reports 202 "<operation>: <chip text>" through the virtual setError
// and forgets selection and pair.
TEST_F(DESFireCardReaderTest, FailuresReportTheOperationAndTheChipText)
{
    Bytes out;
    uint32_t value = 0;
    std::vector<uint32_t> aids;
    DESFire::FileSettings settings;
    struct Case
    {
        const char* operation;
        std::function<bool()> op;
        DESFire::Error code;
    };
    // File 9 and application 0x999999 are not in the card image, and file 1 already exists, so
    // creating it again is a duplicate. The last case reads the value first, and only then asks
    // for 5000 from 1000, which would fall below the lower limit 0.
    const std::vector<Case> cases{
        {"selectApplication", [&] { return reader.selectApplication(0x999999); }, DESFire::ApplicationNotFound},
        {"deleteApplication", [&] { return reader.deleteApplication(0x999999); }, DESFire::ApplicationNotFound},
        {"readDataFile", [&] { return reader.readDataFile(9, 4, out, 0, true); }, DESFire::FileNotFound},
        {"writeDataFile", [&] { return reader.writeDataFile(9, 1, {1}, 0, true, false, {}); }, DESFire::FileNotFound},
        {"readValueFile", [&] { return reader.readValueFile(9, value, true); }, DESFire::FileNotFound},
        {"getFileSettings", [&] { return reader.getFileSettings(9, settings); }, DESFire::FileNotFound},
        {"readRecord", [&] { return reader.readRecord(9, 0, 16, out, true); }, DESFire::FileNotFound},
        {"clearRecords", [&] { return reader.clearRecords(9); }, DESFire::FileNotFound},
        {"createDataFile", [&] { return reader.createDataFile(1, 8, DESFire::Plain, 0xEEEE); }, DESFire::DuplicateError},
        {"debitValueFile",
         [&] { return reader.readValueFile(0, value, true) && reader.debitValueFile(0, 5000, true, false, false, {}); },
         DESFire::BoundaryError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // The preceding case left selection and pair unknown, so both calls go to the card and
        // each case starts from the same state.
        ASSERT_TRUE(reader.selectApplication(AID));
        ASSERT_TRUE(reader.authenticate(1, 0x12, false, 0x11, false, 0));
        reader.failures.clear();
        EXPECT_FALSE(c.op());
        ASSERT_FALSE(reader.failures.empty());
        // The last report counts: an operation may use others that report first, and the caller
        // must end up with the name of the one it called.
        EXPECT_EQ(reader.failures.back(), c.operation);
        EXPECT_EQ(reader.error().code(), 202);
        // The text is built from the chip's own wording, so the test does not fix that wording,
        // only which error code leads to it.
        EXPECT_EQ(reader.error().what(), std::string(c.operation) + ": " + reader.desfire()->errorstr(c.code));
        EXPECT_EQ(reader.selectedAid(), -1);
        EXPECT_EQ(reader.authPair(), -1);
    }
}

// The SAM form: the card's keys are the SAM's entries diversified with the UID (mode 0x11), and
// an enciphered file is read through the SAM; the images come from the Python cross-check.
TEST(DESFireCardReaderSam, MifareSamDiversifiedKeys)
{
    using DESFireReaderTesting::golden;
    // The card and SAM images belong together: the card's keys were derived from the SAM's entries
    // and the card's UID, so neither can be replaced alone.
    DESFireReaderTesting::Rig rig(DESFireReaderTesting::image("mifaresam_card"));
    ASSERT_TRUE(rig.core->insertSam(0, Sim::MifareSamModel::fromJson(DESFireReaderTesting::image("mifaresam_sam"))));
    auto slot = std::make_shared<NFC::ISO7816>(rig.driver, 0);
    Bytes atr;
    // The SAM is prepared in a fixed order: power on, which yields the answer the wrapper is built
    // from, then the protocol setting, then the unlock with the host key. lockUnlock reports
    // success as 0.
    ASSERT_TRUE(slot->powerOn(&atr));
    auto sam = std::make_shared<NFC::MifareSAM>(slot, atr);
    ASSERT_TRUE(sam->setDefaultPPS());
    ASSERT_EQ(sam->lockUnlock(golden("key", "mifaresam_host").b("key"), 0, 0, false, false), 0);

    LogCapture capture;
    TestReader reader(rig.tag, sam);
    ASSERT_TRUE(reader.selectApplication(AID));
    // The call is the same as in the tests without a SAM, but here card key 1 is really used, with
    // SAM entry 0x12, as the log line below shows.
    ASSERT_TRUE(reader.authenticate(1, 0x12, false, 0x11, false, 0)) << reader.error().what();
    EXPECT_TRUE(DESFireReaderTesting::logged(capture, "I " + P + "Authenticating         : des=01, sam=12, authMode=11"));
    Bytes out;
    // Matching plain bytes prove the session key as well as the authentication, since the file
    // travels enciphered.
    ASSERT_TRUE(reader.readDataFile(1, 32, out, 0, true)) << reader.error().what();
    EXPECT_EQ(out, golden("file", "mifaresam_card").b("data"));
    // Another entry is another key: the card refuses it.
    EXPECT_FALSE(reader.authenticate(1, 0x13, false, 0x11, false, 0));
    EXPECT_EQ(reader.error().what(), "authenticate: " + reader.desfire()->errorstr(DESFire::AuthenticationError));

    // By name: the card key of the entry and the low 8 bits of its key's position, mode 0x11.
    TestReader named(rig.tag, sam, {{"read", {1, std::make_shared<RFID::Key>(0x0712, 0)}}});
    ASSERT_TRUE(named.selectApplication(AID));
    capture.clear();
    ASSERT_TRUE(named.authenticate("read")) << named.error().what();
    EXPECT_TRUE(DESFireReaderTesting::logged(capture, "I " + P + "Authenticating         : des=01, sam=12, authMode=11"));
    EXPECT_EQ(named.authPair(), 0x0112);
    ASSERT_TRUE(named.readDataFile(1, 32, out, 0, true)) << named.error().what();
    EXPECT_EQ(out, golden("file", "mifaresam_card").b("data"));
}

TEST(DESFireCardReaderSam, ZQSamCardKey)
{
    using DESFireReaderTesting::golden;
    DESFireReaderTesting::Rig rig(DESFireReaderTesting::image("zqsam_card"));
    // This SAM sits in slot 1, and the power-on and the ISO7816 object below must name the same
    // slot.
    ASSERT_TRUE(rig.core->insertSam(1, Sim::ZQSam::fromJson(DESFireReaderTesting::image("zqsam_sam"))));
    Bytes atr;
    ASSERT_TRUE(rig.driver->ISO7816_powerOn(1, &atr));
    auto sam = std::make_shared<NFC::ZQsam>(std::make_shared<NFC::ISO7816>(rig.driver, 1), NFC::ZQsam::ExpectedATR);
    ASSERT_TRUE(sam->setDefaultPPS());

    TestReader reader(rig.tag, sam);
    ASSERT_TRUE(reader.selectApplication(AID));
    // The reader is called just as with the MIFARE SAM; only the key number, 5, differs. The kind
    // of SAM attached decides how the authentication is carried out.
    ASSERT_TRUE(reader.authenticate(1, 5, false, 0x11, false, 0)) << reader.error().what();
    Bytes out;
    ASSERT_TRUE(reader.readDataFile(1, 32, out, 0, true)) << reader.error().what();
    // The read must return the file's known content, so an authentication that merely reported
    // success would not be enough to pass.
    EXPECT_EQ(out, golden("file", "zqsam_card").b("data"));
}

} // namespace
