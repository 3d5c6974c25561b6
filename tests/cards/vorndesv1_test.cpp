// The VornDESv1 card, log records and reader against the DESFire card model without a SAM:
// create on a blank card, read of a card image encoded by the independent Python cross-check,
// the ring log, debits and credits with their entries, personalisation and blocking, the
// requests refused before the card is touched, a write that fails half-way and its retry, and
// the same flows through the TWN4 simulator on a pty.
#include "String.h"
#include "cards/Cards.h"
#include "cards/VornDESv1/CardReader.h"
#include "rfid/CardReaderFactory.h"
#include "support/DESFireReaderTesting.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <functional>

using NFC::Bytes;
using VornDESv1::Card;
using Fault = Sim::ReaderCore::Fault;
using Medium = Sim::ReaderCore::Medium;

namespace {

using DESFireReaderTesting::goldenText;
using DESFireReaderTesting::image;

const GoldenCase expected(const std::string& name) { return DESFireReaderTesting::golden("read", name); }

class VornDESv1Test : public ::testing::Test {
protected:
    // The default argument lets this serve as the default constructor that TEST_F needs, while a
    // derived fixture can pass another image name, as VornDESv1Blank does.
    explicit VornDESv1Test(const std::string& name = "vorndesv1") : rig(image(name)) { }

    // Gives a reference into the live card model, not a copy, so a test can change bytes behind
    // the reader's back. Application 3 must exist: on the blank image, call this only after
    // create() has succeeded.
    Sim::DESFireCard::File& file(uint8_t no) { return rig.model->application(3)->files.at(no); }
    // Copies n bytes starting at from. The range is not checked, so from + n must stay within the
    // file, for example at most 1846 for file 2.
    Bytes fileBytes(uint8_t no, size_t from, size_t n)
    {
        const Bytes& d = file(no).data;
        return Bytes(d.begin() + from, d.begin() + from + n);
    }
    // A failed read and a card of another type both end as a null pointer here. The EXPECT records
    // the failure but does not stop the test, so the caller needs its own ASSERT before it uses
    // the result.
    std::shared_ptr<Card> readCard()
    {
        auto card = std::dynamic_pointer_cast<Card>(reader->read(0, 0));
        EXPECT_TRUE(card) << reader->error().what();
        return card;
    }
    // Returns the card that write() hands back, or null with a recorded failure. Tests that write
    // several times go on with this returned card, because its log size and next slot are already
    // those after the write.
    std::shared_ptr<Card> writeCard(const VariantMap& map)
    {
        auto card = std::dynamic_pointer_cast<Card>(reader->write(map));
        EXPECT_TRUE(card) << reader->error().what();
        return card;
    }
    // Builds a log entry from a timestamp of 14 digits, year first: "20261217093000" is 17
    // December 2026, 09:30:00.
    static VornDESv1::LogEntry entry(int32_t amount, const std::string& terminal, const std::string& timestamp)
    {
        VornDESv1::LogEntry e;
        e.setAmount(amount);
        e.setTerminalID(terminal);
        e.setTimestamp(DateTime::fromString(timestamp, VornDESv1::LogEntry::TimestampFormat));
        return e;
    }

    // Must stay declared before the reader: members are initialised in declaration order and the
    // reader's initialiser uses rig.tag. Destruction runs the other way, so the fixture lets go of
    // its reader before the rig goes.
    DESFireReaderTesting::Rig rig;
    LogCapture capture;
    std::shared_ptr<VornDESv1::CardReader> reader = std::make_shared<VornDESv1::CardReader>(rig.tag, nullptr);
};

class VornDESv1Blank : public VornDESv1Test {
protected:
    VornDESv1Blank() : VornDESv1Test("blank") { }
};

TEST_F(VornDESv1Blank, CreateLaysOutTheApplicationAndReadsItBack)
{
    const auto made = reader->create(false);
    ASSERT_TRUE(made) << reader->error().what();
    const auto card = std::dynamic_pointer_cast<Card>(made);
    ASSERT_TRUE(card);

    const auto* app = rig.model->application(3);
    ASSERT_TRUE(app);
    // Only the low nibble of this DESFire byte is the number of keys, hence the mask.
    EXPECT_EQ(app->numberOfKeys & 0x0F, 1);
    EXPECT_EQ(app->keySettings, 0x0F);
    const auto& value = file(0);
    EXPECT_EQ(value.type, Sim::DESFireCard::Value);
    EXPECT_EQ(value.value, 0);
    EXPECT_EQ(value.lowerLimit, 0);
    EXPECT_EQ(value.upperLimit, 0xFFFFFF);
    EXPECT_TRUE(value.limitedCreditEnabled);
    EXPECT_TRUE(value.freeGetValue);
    // The log file is its 6-byte header plus 115 entries of 16 bytes: 6 + 115 x 16 = 1846. File 1
    // ends with the four-byte expiry date at offset 51, which gives 55.
    const std::vector<std::pair<uint8_t, size_t>> sizes{{1, 55}, {2, 1846}, {3, 35}};
    for (const auto& [no, size] : sizes) {
        EXPECT_EQ(file(no).type, Sim::DESFireCard::StandardData) << int(no);
        EXPECT_EQ(file(no).data.size(), size) << int(no);
    }
    for (uint8_t no = 0; no <= 3; ++no) {
        EXPECT_EQ(file(no).commSet, 0) << int(no);
        // A nibble of E in DESFire access rights means access without a key, and all four nibbles
        // carry it.
        EXPECT_EQ(file(no).accessRights, 0xEEEE) << int(no);
    }
    // Three big-endian 16-bit numbers: capacity 0x0073 = 115, size 0, next slot 0.
    EXPECT_EQ(fileBytes(2, 0, 6), (Bytes{0x00, 0x73, 0x00, 0x00, 0x00, 0x00}));

    EXPECT_EQ(card->balance(), 0u);
    EXPECT_EQ(card->userGroup(), VornDESv1::Adult);
    EXPECT_EQ(card->passengerName(), "");
    EXPECT_EQ(card->studentSN(), "");
    EXPECT_FALSE(card->blocked());
    EXPECT_EQ(card->logCapacity(), 115);
    EXPECT_EQ(card->logSize(), 0);
    EXPECT_EQ(card->data().get("logInfo/next").toInt(), 0);
    // No entry is read: "lastLog" keeps the defaults of a new card.
    const Card fresh(rig.tag);
    for (const char* key : {"lastLog/amount", "lastLog/terminalID", "lastLog/timestamp"})
        EXPECT_EQ(card->data().get(key), fresh.data().get(key)) << key;
    // Dates decoded from zero bytes, day and month taken as 1.
    EXPECT_EQ(card->data().get("cardInfo/expiryDate").toString(), Date(0, 1, 1).toString("%Y-%m-%d"));

    // A repeated read of the fresh card costs nothing.
    rig.clear();
    ASSERT_TRUE(readCard());
    EXPECT_EQ(rig.commands(), Bytes{});
}

TEST_F(VornDESv1Test, ReadFillsEveryKeyFromTheCrossCheckImage)
{
    const auto card = readCard();
    ASSERT_TRUE(card);
    const GoldenCase want = expected("vorndesv1");
    const std::vector<std::pair<std::string, std::string>> keys{
        {"balance", "balance"},
        {"cardInfo/userGroup", "userGroup"},
        {"cardInfo/passengerName", "passengerName"},
        {"cardInfo/studentSN", "studentSN"},
        {"cardInfo/expiryDate", "expiryDate"},
        {"blockInfo/blocked", "blocked"},
        {"blockInfo/date", "blockDate"},
        {"logInfo/capacity", "capacity"},
        {"logInfo/size", "size"},
        {"logInfo/next", "next"},
        {"lastLog/amount", "amount"},
        {"lastLog/terminalID", "terminalID"},
        {"lastLog/timestamp", "timestamp"},
    };
    // The loop below looks only at the listed keys. Comparing the counts first also catches a key
    // that the card holds but the table does not name.
    EXPECT_EQ(card->data().size(), keys.size());
    for (const auto& [key, field] : keys) EXPECT_EQ(card->data().get(key).toString(), goldenText(want, field)) << key;
    // The typed accessors must agree with the text values compared above. The amount is signed, so
    // a debit of 150 reads as -150.
    EXPECT_EQ(card->expiryDate(), Date(2027, 6, 30));
    EXPECT_EQ(card->blockDate(), Date(2025, 1, 15));
    EXPECT_EQ(card->userGroup(), VornDESv1::Student);
    EXPECT_EQ(card->lastLogEntry().amount(), -150);

    // Read again on the same reader: only the newest entry goes to the card (the header is
    // held as a 6-byte image, the entry lies behind it).
    rig.clear();
    ASSERT_TRUE(readCard());
    EXPECT_EQ(rig.commands(), Bytes{0xBD});
}

// Dates are stored as day, month and a big-endian year. File 1 holds the expiry date from offset
// 51 and file 3 the block date from offset 0, and both must decode alike.
TEST_F(VornDESv1Test, ZeroDayOrMonthReadsAsOne)
{
    struct Case
    {
        uint8_t day, month;
        const char* date;
    };
    for (const Case& c : {Case{0, 0, "2027-01-01"}, Case{0, 6, "2027-06-01"}, Case{15, 0, "2027-01-15"},
                          Case{30, 6, "2027-06-30"}}) {
        // Only day and month are replaced here, since the image's expiry year is already 2027. The
        // block date of the image is from 2025, so its year is overwritten too, with 0x07EB =
        // 2027, and one expected string fits both.
        file(1).data[51] = c.day;
        file(1).data[52] = c.month;
        file(3).data[0] = c.day;
        file(3).data[1] = c.month;
        file(3).data[2] = 0x07;
        file(3).data[3] = 0xEB;
        // The files were changed directly in the model, and a reader that has read before may
        // answer from the images it holds. A new reader for each case has to fetch the changed
        // bytes.
        VornDESv1::CardReader fresh(rig.tag, nullptr);
        const auto card = std::dynamic_pointer_cast<Card>(fresh.read(0, 0));
        ASSERT_TRUE(card);
        EXPECT_EQ(card->data().get("cardInfo/expiryDate").toString(), c.date);
        EXPECT_EQ(card->data().get("blockInfo/date").toString(), c.date);
    }
}

// Index 0 is the newest entry and higher indexes go back in time, so the slot is next - 1 - index,
// taken modulo the capacity.
TEST_F(VornDESv1Test, RingLogSlots)
{
    // Every slot holds an entry whose amount is its slot number.
    for (int slot = 0; slot < 115; ++slot) {
        const Bytes bytes = entry(slot, "S", "20260101000000").toVector();
        // Slot n starts at 6 + 16 x n. The last one, slot 114, starts at 1830 and ends exactly at
        // the file's end, 1846.
        std::copy(bytes.begin(), bytes.end(), file(2).data.begin() + 6 + 16 * slot);
    }
    ASSERT_TRUE(readCard());
    struct Case
    {
        int next;
        unsigned index;
        int slot;
    };
    // With next 5 and index 7 the sum is 5 - 1 - 7 = -3, which wraps to slot 112. Next 0 has its
    // newest entry in slot 114, and indexes 115 and 230 are one and two full turns that land there
    // again.
    for (const Case& c : {Case{5, 0, 4}, Case{0, 0, 114}, Case{5, 7, 112}, Case{0, 115, 114}, Case{0, 230, 114},
                          Case{1, 0, 0}}) {
        // readLogEntry takes capacity, size and next from the map it is given, so each case can
        // set up a ring position without rewriting the header on the card.
        VariantMap map;
        map.set("logInfo/capacity", 115);
        map.set("logInfo/size", 115);
        map.set("logInfo/next", c.next);
        ASSERT_TRUE(reader->readLogEntry(map, c.index));
        EXPECT_EQ(map.get("lastLog/amount").toInt(), c.slot) << c.next << " " << c.index;
    }
    // Nothing to read in an empty log: the keys stay as they are, no card command.
    VariantMap empty;
    empty.set("logInfo/capacity", 115);
    empty.set("logInfo/size", 0);
    empty.set("logInfo/next", 0);
    rig.clear();
    EXPECT_TRUE(reader->readLogEntry(empty, 0));
    EXPECT_FALSE(empty.exists("lastLog/amount"));
    EXPECT_TRUE(rig.commands().empty());
}

// Makes 116 appends, one more than the ring holds, so that both the filling and the first
// overwrite are seen.
TEST_F(VornDESv1Blank, AppendsFillTheRingAndWrapAround)
{
    ASSERT_TRUE(reader->create(false));
    auto card = std::dynamic_pointer_cast<Card>(reader->activeCard());
    for (int n = 1; n <= 116; ++n) {
        // The amount differs in each round because an entry equal to the held one is not appended.
        // It also tells which append filled a slot.
        card->setLastLogEntry(entry(-n, "T" + std::to_string(n), "20261201120000"));
        // The next round must start from the returned card: the append position is taken from its
        // logInfo keys.
        card = writeCard(card->data());
        ASSERT_TRUE(card) << n;
        if (n == 3) {
            EXPECT_EQ(card->logSize(), 3);
            EXPECT_EQ(card->data().get("logInfo/next").toInt(), 3);
            EXPECT_EQ(fileBytes(2, 0, 6), (Bytes{0x00, 0x73, 0x00, 0x03, 0x00, 0x03}));
            VariantMap map = card->data();
            ASSERT_TRUE(reader->readLogEntry(map, 0));
            EXPECT_EQ(map.get("lastLog/amount").toInt(), -3);
            // The third entry is in slot 2. Its amount is the last four of the 16 bytes,
            // big-endian two's complement, so -3 is FF FF FF FD.
            EXPECT_EQ(fileBytes(2, 6 + 16 * 2 + 12, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFD}));
        }
        // The ring is now exactly full: the size has reached the capacity, and next has wrapped
        // from 114 to 0 instead of becoming 115.
        if (n == 115) {
            EXPECT_EQ(card->logSize(), 115);
            EXPECT_EQ(card->data().get("logInfo/next").toInt(), 0);
        }
    }
    // The 116th went to slot 0.
    EXPECT_EQ(fileBytes(2, 6 + 12, 4), (Bytes{0xFF, 0xFF, 0xFF, 0x8C}));
    // Once the ring is full the size stays at 0x73 = 115 and only next moves on, here from 0 to 1.
    EXPECT_EQ(fileBytes(2, 0, 6), (Bytes{0x00, 0x73, 0x00, 0x73, 0x00, 0x01}));
    // A new reader holds no images, so this shows that the header and slot 0 on the card itself
    // lead to the 116th entry.
    VornDESv1::CardReader fresh(rig.tag, nullptr);
    const auto back = std::dynamic_pointer_cast<Card>(fresh.read(0, 0));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->lastLogEntry().amount(), -116);
    EXPECT_EQ(back->lastLogEntry().terminalID(), "T116");
}

TEST_F(VornDESv1Test, DebitAndCreditWithTheirEntries)
{
    auto card = readCard();
    ASSERT_TRUE(card);
    card->setBalance(850);
    card->setLastLogEntry(entry(-150, "BUS12", "20261217093000"));
    rig.clear();
    card = writeCard(card->data());
    ASSERT_TRUE(card);
    // Debit, log entry, log header, commit. Standard data files are not covered by a DESFire
    // commit, so the order of the two writes matters: if the header came first and the entry then
    // failed, the header would count an entry that was never written.
    EXPECT_EQ(rig.commands(), (Bytes{0xDC, 0x3D, 0x3D, 0xC7}));
    const auto log = rig.core->log();
    // The card gets the difference, not the new balance: 1000 - 850 = 150 = 0x96, as four bytes
    // with the lowest first, after the command and file number 0.
    EXPECT_EQ(log[0].request, (Bytes{0xDC, 0x00, 0x96, 0x00, 0x00, 0x00}));
    // The entry at 6 + 16 x 3 = 54, then the header at 0.
    EXPECT_EQ(Bytes(log[1].request.begin(), log[1].request.begin() + 8),
              (Bytes{0x3D, 0x02, 54, 0x00, 0x00, 16, 0x00, 0x00}));
    // After command and file number come offset and length, three bytes each, lowest byte first.
    // These are little-endian, unlike the big-endian numbers inside the log file.
    EXPECT_EQ(Bytes(log[2].request.begin(), log[2].request.begin() + 8),
              (Bytes{0x3D, 0x02, 0x00, 0x00, 0x00, 6, 0x00, 0x00}));
    EXPECT_EQ(file(0).value, 850);
    // The whole entry: five bytes of terminal ID, day, month, year 0x07EA = 2026, hour, minute,
    // second, then the amount. -150 is FF FF FF 6A.
    EXPECT_EQ(fileBytes(2, 54, 16), NfcTesting::cat({{'B', 'U', 'S', '1', '2', 17, 12, 0x07, 0xEA, 9, 30, 0},
                                                     {0xFF, 0xFF, 0xFF, 0x6A}}));
    // The image came with three entries, so this one took slot 3, and size and next both go from 3
    // to 4.
    EXPECT_EQ(fileBytes(2, 0, 6), (Bytes{0x00, 0x73, 0x00, 0x04, 0x00, 0x04}));
    EXPECT_EQ(card->balance(), 850u);
    EXPECT_EQ(card->logSize(), 4);

    // A raise authenticates (card key 2, SAM entry 0x13) and credits.
    card->setBalance(1000);
    card->setLastLogEntry(entry(150, "TOPUP", "20261217093500"));
    rig.clear();
    card = writeCard(card->data());
    ASSERT_TRUE(card);
    const Bytes commands = rig.commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], 0x1A);
    // Here 0x0C is the DESFire credit command. The same byte as an answer to a commit means that
    // nothing was changed, which is another matter.
    EXPECT_EQ(rig.count(0x0C), 1u);
    EXPECT_EQ(rig.count(0xDC), 0u);
    EXPECT_EQ(rig.count(0xC7), 1u);
    // The pair packs the card key into the high byte and the SAM entry into the low byte: 0x02 and
    // 0x13.
    EXPECT_EQ(reader->authPair(), 0x0213) << "a commit answered 00 forgets nothing";
    EXPECT_EQ(file(0).value, 1000);
}

// The cases run in order on one card model, so what one case writes is still there for the next
// and for the checks after the loop.
TEST_F(VornDESv1Test, OnlyChangedGroupsAreWritten)
{
    const auto card = readCard();
    ASSERT_TRUE(card);
    const VariantMap held = card->data();
    // Commands of the write, then of a read on the same reader. A commit answered 0x0C (only
    // standard files or nothing changed) ends the card's session, so the read selects and
    // authenticates again; what the reader wrote or read before it still holds, so only the
    // log entry (never held: it lies past the header's image) is read.
    struct Case
    {
        const char* what;
        std::function<void(VariantMap&)> change;
        Bytes commands;
        Bytes readAfter;
    };
    // Select the application, authenticate in two steps (0x1A, then 0xAF for the second frame),
    // and read the log entry.
    const Bytes reselect{0x5A, 0x1A, 0xAF, 0xBD};
    const std::vector<Case> cases{
        {"the held map", [](VariantMap&) {}, {0xC7}, reselect},
        {"no balance, a new name", [](VariantMap& m) {
             // A group missing from the request is left alone and is not an error. In the commands
             // expected here the first 0xAF completes the authentication and the second carries
             // the rest of the file write, which does not fit one frame.
             m.erase("balance");
             m.set("cardInfo/passengerName", std::string("ANNA MUSTER-KLEIN"));
         }, {0x1A, 0xAF, 0x3D, 0xAF, 0xC7}, reselect},
        {"no blockInfo, a new balance", [](VariantMap& m) {
             // A debit changes a value file, so its commit is answered 00 and the session lives
             // on. That is why the read afterwards needs no select or authentication, only the log
             // entry.
             m.erase("blockInfo");
             m.set("balance", 900u);
         }, {0xDC, 0xC7}, {0xBD}},
        {"a block", [](VariantMap& m) {
             m.set("blockInfo/blocked", true);
             m.set("blockInfo/date", std::string("2026-12-17"));
         }, {0x3D, 0xC7}, reselect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a full read by its own reader, so "changed" is judged against what
        // the card holds now, including the earlier cases' writes.
        VornDESv1::CardReader fresh(rig.tag, nullptr);
        ASSERT_TRUE(fresh.read(0, 0));
        VariantMap request = fresh.activeCard()->data();
        c.change(request);
        rig.clear();
        const auto written = fresh.write(request);
        ASSERT_TRUE(written) << fresh.error().what();
        EXPECT_EQ(rig.commands(), c.commands);
        EXPECT_TRUE(std::dynamic_pointer_cast<Card>(written));
        rig.clear();
        const auto again = fresh.read(0, 0);
        ASSERT_TRUE(again) << fresh.error().what();
        EXPECT_EQ(rig.commands(), c.readAfter);
        // This reader has nothing held and takes all its data from the card. Equal maps prove that
        // the images kept by the writing reader match what is really stored.
        VornDESv1::CardReader other(rig.tag, nullptr);
        const auto truth = other.read(0, 0);
        ASSERT_TRUE(truth);
        EXPECT_EQ(again->data(), truth->data());
    }
    // Day, month, year 0x07EA = 2026, then the blocked flag in the fifth byte. The balance of 900
    // below is left from the third case, as the block does not touch it.
    EXPECT_EQ(fileBytes(3, 0, 5), (Bytes{17, 12, 0x07, 0xEA, 1}));
    EXPECT_EQ(file(0).value, 900);
}

TEST_F(VornDESv1Test, PersonalisationAndTerminalIds)
{
    auto card = readCard();
    ASSERT_TRUE(card);
    card->setExpiryDate(Date(2027, 6, 30));
    card->setPassengerName("MAX MUSTERMANN");
    card->setStudentSN("");
    // The terminal ID field has five bytes, so the sixth character is cut off: "ABCDEF" is stored
    // as "ABCDE".
    card->setLastLogEntry(entry(-1, "ABCDEF", "20261217100000"));
    card = writeCard(card->data());
    ASSERT_TRUE(card);
    EXPECT_EQ(fileBytes(1, 51, 4), (Bytes{0x1E, 0x06, 0x07, 0xEB}));
    EXPECT_EQ(fileBytes(2, 54, 5), (Bytes{'A', 'B', 'C', 'D', 'E'}));
    card->setLastLogEntry(entry(-2, "T02", "20261217100100"));
    card = writeCard(card->data());
    ASSERT_TRUE(card);
    // This entry is in slot 4, at 6 + 16 x 4 = 70. An ID shorter than five characters is filled up
    // with zero bytes, and the card read below returns it without them.
    EXPECT_EQ(fileBytes(2, 70, 5), (Bytes{'T', '0', '2', 0, 0}));

    VornDESv1::CardReader fresh(rig.tag, nullptr);
    const auto back = std::dynamic_pointer_cast<Card>(fresh.read(0, 0));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data().get("cardInfo/expiryDate").toString(), "2027-06-30");
    EXPECT_EQ(back->expiryDate(), Date(2027, 6, 30));
    EXPECT_EQ(back->passengerName(), "MAX MUSTERMANN");
    EXPECT_EQ(back->studentSN(), "");
    EXPECT_EQ(back->lastLogEntry().terminalID(), "T02");
    EXPECT_EQ(back->data().get("lastLog/timestamp").toString(), "20261217100100");
}

// Each request asks for a good debit along with one bad group. A refusal with no command sent
// therefore shows that all the groups concerned are checked before the first one is written.
TEST_F(VornDESv1Test, BadRequestsAreRefusedBeforeTheCardIsTouched)
{
    ASSERT_TRUE(readCard());
    const VariantMap held = reader->activeCard()->data();
    const std::string before = rig.model->dump();
    struct Case
    {
        std::function<void(VariantMap&)> change;
        std::string error;
    };
    // A group is checked only if it differs from the held data, so the log entry cases also change
    // lastLog/amount. The last two leave the entry as it is, and the fault is then reported by
    // writeLogHeader.
    const std::vector<Case> cases{
        {[](VariantMap& m) {
             m.set("cardInfo/passengerName", std::string("NEW"));
             m.erase("cardInfo/studentSN");
         }, "writePassengerInfo: Key not found: cardInfo/studentSN"},
        {[](VariantMap& m) {
             m.set("blockInfo/blocked", true);
             m.erase("blockInfo/date");
         }, "writeBlockInfo: Key not found: blockInfo/date"},
        {[](VariantMap& m) {
             m.set("lastLog/amount", -5);
             m.erase("lastLog/timestamp");
         }, "writeLogEntry: Key not found: lastLog/timestamp"},
        {[](VariantMap& m) {
             // The capacity must be from 1 to 115. Zero leaves no slot to write to, and 116
             // entries would need 6 + 116 x 16 = 1862 bytes in a file of 1846.
             m.set("lastLog/amount", -5);
             m.set("logInfo/capacity", 0);
         }, "writeLogEntry: Invalid logInfo/capacity: 0"},
        {[](VariantMap& m) {
             m.set("lastLog/amount", -5);
             m.set("logInfo/capacity", 116);
         }, "writeLogEntry: Invalid logInfo/capacity: 116"},
        {[](VariantMap& m) {
             // Slots count from 0, so with a capacity of 115 the highest valid next is 114.
             m.set("lastLog/amount", -5);
             m.set("logInfo/next", 115);
         }, "writeLogEntry: Invalid logInfo/next: 115"},
        {[](VariantMap& m) {
             // The size may equal the capacity, which is a full ring, but not exceed it.
             m.set("lastLog/amount", -5);
             m.set("logInfo/size", 116);
         }, "writeLogEntry: Invalid logInfo/size: 116"},
        {[](VariantMap& m) { m.set("logInfo/capacity", 200); }, "writeLogHeader: Invalid logInfo/capacity: 200"},
        {[](VariantMap& m) {
             m.set("logInfo/size", 4);
             m.erase("logInfo/next");
         }, "writeLogHeader: Key not found: logInfo/next"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        VariantMap request = held;
        // Lowers the balance from the held value, so a debit would be due if the rest of the
        // request were valid.
        request.set("balance", 10u);
        c.change(request);
        rig.clear();
        EXPECT_FALSE(reader->write(request));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(reader->error().what(), c.error);
        EXPECT_TRUE(rig.commands().empty());
        EXPECT_EQ(rig.model->dump(), before);
        EXPECT_EQ(reader->activeCard()->data(), held);
    }
}

// A write that fails after its debit aborts the transaction: the retry reads the balance
// again and the card is debited once.
TEST_F(VornDESv1Test, FailedWriteIsAbortedAndTheRetryDebitsOnce)
{
    auto card = readCard();
    ASSERT_TRUE(card);
    card->setBalance(850);
    card->setLastLogEntry(entry(-150, "BUS12", "20261217093000"));
    // The entry write (the exchange after the debit) never reaches the card.
    rig.core->injectFault({Fault::Kind::NoAnswer, Medium::Card, -1, 2, 0});
    rig.clear();
    EXPECT_FALSE(reader->write(card->data()));
    EXPECT_EQ(reader->error().code(), 202);
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(reader->error().what().rfind("writeDataFile: ", 0), 0u) << reader->error().what();
    EXPECT_TRUE(DESFireReaderTesting::logged(capture, "I [VornDESv1] Abort transaction."));
    EXPECT_EQ(rig.count(0xA7), 1u);
    // A debit is pending on the card until the commit, so the abort brings back 1000. The reader's
    // active card must say the same, as the next difference is computed from it.
    EXPECT_EQ(file(0).value, 1000);
    EXPECT_EQ(reader->activeCard()->data().get("balance").toUInt(), 1000u);

    // The local card still holds 850 and the new entry. Against a balance of 1000 the retry debits
    // 150 and ends at 850; had the first debit stayed on the card, a second one of 150 would give
    // 700.
    ASSERT_TRUE(writeCard(card->data()));
    EXPECT_EQ(file(0).value, 850);
}

TEST_F(VornDESv1Test, CardsAreVornDESv1CardsWithTheirAccessors)
{
    capture.clear();
    {
        const auto made = Card::make(rig.tag);
        EXPECT_EQ(made->name(), "VornDESv1");
        const auto copy = made->clone();
        ASSERT_TRUE(std::dynamic_pointer_cast<Card>(copy));
        const auto messages = DESFireReaderTesting::logged(capture);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].rfind("W [VornDESv1::Card] created @ 0x", 0), 0u) << messages[0];
        EXPECT_EQ(messages[1].rfind("W [VornDESv1::Card] Copy C'tor @ 0x", 0), 0u) << messages[1];
    }
    // Leaving the scope destroyed the card and its clone, which adds two messages to the two from
    // construction and copying. The first of them is at index 2.
    EXPECT_EQ(DESFireReaderTesting::logged(capture).size(), 4u);
    EXPECT_EQ(DESFireReaderTesting::logged(capture)[2].rfind("W [VornDESv1::Card] destroyed @ ", 0), 0u);

    const auto card = readCard();
    ASSERT_TRUE(card);
    EXPECT_TRUE(std::dynamic_pointer_cast<Card>(reader->activeCard()));
    EXPECT_TRUE(std::dynamic_pointer_cast<Card>(card->clone()));

    Card c(rig.tag);
    // The largest unsigned 32-bit number must survive the map unchanged. It is far above the value
    // file's limit of 0xFFFFFF, but this card is never written.
    c.setBalance(4294967295u);
    c.setUserGroup(VornDESv1::Student);
    c.setPassengerName("A");
    c.setStudentSN("B");
    c.setExpiryDate(Date(2030, 2, 28));
    c.setBlocked(true);
    c.setBlockDate(Date(2026, 12, 17));
    c.setLastLogEntry(entry(-7, "XY", "20261217235959"));
    EXPECT_EQ(c.balance(), 4294967295u);
    EXPECT_EQ(c.userGroup(), VornDESv1::Student);
    EXPECT_EQ(c.passengerName(), "A");
    EXPECT_EQ(c.studentSN(), "B");
    EXPECT_EQ(c.data().get("cardInfo/expiryDate").toString(), "2030-02-28");
    EXPECT_EQ(c.expiryDate(), Date(2030, 2, 28));
    EXPECT_TRUE(c.blocked());
    EXPECT_EQ(c.data().get("blockInfo/date").toString(), "2026-12-17");
    EXPECT_EQ(c.blockDate(), Date(2026, 12, 17));
    EXPECT_EQ(c.data().get("lastLog/timestamp").toString(), "20261217235959");
    EXPECT_EQ(c.lastLogEntry().amount(), -7);
    EXPECT_EQ(c.lastLogEntry().terminalID(), "XY");

    // The log records on their own.
    VornDESv1::LogHeader h;
    EXPECT_EQ(h.toVector(), (Bytes{0x00, 0x73, 0x00, 0x00, 0x00, 0x00}));
    // The seventh byte is ignored, and 0x0102 = 258 is taken although it exceeds 115: decoding
    // does not check the range, the reader's write does.
    h.fromVector({0x01, 0x02, 0x00, 0x05, 0x00, 0x07, 0xFF});
    EXPECT_EQ(h.capacity(), 258);
    EXPECT_EQ(h.size(), 5);
    EXPECT_EQ(h.next(), 7);
    VornDESv1::LogEntry e;
    EXPECT_EQ(e.toMap().get("timestamp").toString(), "19700101000000");
    e.fromVector(entry(-150, "T02", "20261217093000").toVector());
    // The bare record keeps the zero padding. The explicit length is needed because a string built
    // from the literal alone would end at the first zero byte.
    EXPECT_EQ(e.terminalID(), std::string("T02\0\0", 5));
    EXPECT_EQ(e.amount(), -150);
    // An entry takes 16 bytes, and one byte too few throws instead of giving a partly filled
    // record.
    EXPECT_THROW(e.fromVector(Bytes(15)), std::out_of_range);
}

TEST_F(VornDESv1Test, RegisteredWithTheFactoryWithoutItsSam)
{
    // The registry is shared by the whole process. It is saved and emptied here, so the reader
    // found below can only come from registerReaders().
    const auto saved = RFID::CardReaderFactory::registry();
    RFID::CardReaderFactory::restore(nullptr);
    Cards::registerReaders();
    const RFID::CardReaderFactory::Sams sams{NFC::SAM::make(nullptr, {0x3B}, 1)};
    const auto made = RFID::CardReaderFactory::createFromTemplateName("VornDESv1", rig.tag, sams, 0);
    // Put back before the ASSERT below, which leaves the test at once on failure and would
    // otherwise leave the changed registry to later tests.
    RFID::CardReaderFactory::restore(saved);
    const auto vorn = std::dynamic_pointer_cast<VornDESv1::CardReader>(made);
    ASSERT_TRUE(vorn);
    // Served without a SAM: the default authentication.
    capture.clear();
    EXPECT_TRUE(vorn->read(0, 0));
    EXPECT_TRUE(DESFireReaderTesting::logged(capture, "I [VornDESv1] Authenticating (default)"));
}

// The flows through the TWN4 simulator on a pty, with the real TWN4 driver.
class VornDESv1Twn4 : public ::testing::TestWithParam<int> { };

TEST_P(VornDESv1Twn4, CreateReadDebitBlock)
{
    DESFireReaderTesting::Rig rig(image("blank"), GetParam());
    VornDESv1::CardReader reader(rig.tag, nullptr);
    auto card = std::dynamic_pointer_cast<Card>(reader.create(false));
    ASSERT_TRUE(card) << reader.error().what();
    card->setBalance(500);
    // Even a default entry is appended. It is the first of the two entries that the log size shows
    // at the end; the debit adds the second.
    card->setLastLogEntry(VornDESv1::LogEntry());
    card->setPassengerName("PTY");
    card = std::dynamic_pointer_cast<Card>(reader.write(card->data()));
    ASSERT_TRUE(card) << reader.error().what();

    // Each stage uses a new reader on the same tag, so the values checked have gone through the
    // card and not through a reader's held images.
    VornDESv1::CardReader second(rig.tag, nullptr);
    card = std::dynamic_pointer_cast<Card>(second.read(0, 0));
    ASSERT_TRUE(card) << second.error().what();
    EXPECT_EQ(card->balance(), 500u);
    EXPECT_EQ(card->passengerName(), "PTY");
    card->setBalance(380);
    VornDESv1::LogEntry debit;
    debit.setAmount(-120);
    debit.setTerminalID("PTY01");
    debit.setTimestamp(DateTime::fromString("20261217080000", VornDESv1::LogEntry::TimestampFormat));
    card->setLastLogEntry(debit);
    card->setBlocked(true);
    card->setBlockDate(Date(2026, 12, 17));
    // One write carries the debit of 500 - 380 = 120, its log entry and the block.
    card = std::dynamic_pointer_cast<Card>(second.write(card->data()));
    ASSERT_TRUE(card) << second.error().what();

    VornDESv1::CardReader third(rig.tag, nullptr);
    card = std::dynamic_pointer_cast<Card>(third.read(0, 0));
    ASSERT_TRUE(card) << third.error().what();
    EXPECT_EQ(card->balance(), 380u);
    EXPECT_EQ(card->lastLogEntry().amount(), -120);
    EXPECT_EQ(card->lastLogEntry().terminalID(), "PTY01");
    EXPECT_EQ(card->logSize(), 2);
    EXPECT_TRUE(card->blocked());
    EXPECT_EQ(card->blockDate(), Date(2026, 12, 17));
}

// Runs the flow once for each of the two modes. The generator names them Mode2 and Mode18, as
// GoogleTest allows only letters, digits and underscores in such a name.
INSTANTIATE_TEST_SUITE_P(Modes, VornDESv1Twn4, ::testing::Values(2, 18),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

} // namespace
