// RFID::Card, RFID::Info and the card-format reader base: UID text, clones that do not share
// data, uniform error reporting with its log line, and the write-skipping test.
#include "rfid/Card.h"
#include "rfid/CardReader.h"
#include "rfid/Info.h"

#include "String.h"
#include "nfc/NFCTag.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <syslog.h>

using nlohmann::json;

namespace {

std::shared_ptr<NFC::Tag> tag(int type, NFC::Bytes uid) { return NFC::Tag::make(nullptr, type, std::move(uid), {}); }

// The smallest format: what a test puts into the active card is what "the card" holds.
class FakeReader : public RFID::CardReader {
public:
    explicit FakeReader(const std::string& name = "VornDESv3")
        : CardReader(name, tag(NFC::Tag::DESFire, {0x04, 0x01}), nullptr)
    {
    }
    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return activeCard(); }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }

    void hold(const VariantMap& data)
    {
        m_activeCard = RFID::Card::make(m_tag, name());
        m_activeCard->setData(data);
    }
};

} // namespace

TEST(RfidCard, UidTextTypeAndName)
{
    const struct {
        NFC::Bytes uid;
        const char* text;
    } cases[] = {
        {{0x04, 0xa1, 0x7f}, "04A17F"},
        {{}, ""},
        {{0x0a}, "0A"},
        {{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, "04112233445566"},
    };
    for (const auto& c : cases) {
        const auto card = RFID::Card::make(tag(NFC::Tag::Ultralight, c.uid), "VornLUC");
        EXPECT_EQ(card->uidstr(), c.text);
        EXPECT_EQ(card->type(), NFC::Tag::Ultralight);
        EXPECT_EQ(card->name(), "VornLUC");
        EXPECT_TRUE(card->data().empty());
    }
}

TEST(RfidCard, CloneCopiesTheDataMap)
{
    const auto card = RFID::Card::make(tag(NFC::Tag::DESFire, {0x01}), "VornDESv1");
    card->data().set("balance", Variant(100));
    const auto copy = card->clone();
    ASSERT_NE(copy, card);
    EXPECT_EQ(copy->uidstr(), "01");
    EXPECT_EQ(copy->name(), "VornDESv1");
    EXPECT_EQ(copy->type(), NFC::Tag::DESFire);
    copy->data().set("cardInfo/expiryDate", Variant("2030-01-01"));
    copy->setUID("AB");
    EXPECT_FALSE(card->data().exists("cardInfo/expiryDate"));
    EXPECT_EQ(card->uidstr(), "01");
    card->data().set("balance", Variant(5));
    EXPECT_EQ(copy->data().get("balance"), Variant(100));
}

TEST(RfidCard, DefaultCardIsEmptyAndSaysSo)
{
    LogCapture capture;
    const auto card = std::make_shared<RFID::Card>();
    EXPECT_EQ(card->type(), 0);
    EXPECT_EQ(card->uidstr(), "");
    EXPECT_EQ(card->name(), "");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].priority & LOG_PRIMASK, LOG_WARNING);
    EXPECT_EQ(capture.messages()[0], String::format("[Card] created default @ %p.", static_cast<void*>(card.get())));
    // Copies made by clone say nothing.
    capture.clear();
    card->clone();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(RfidInfo, SixTextEntries)
{
    using Get = std::string (RFID::Info::*)() const;
    using Set = void (RFID::Info::*)(const std::string&);
    const struct {
        Get get;
        Set set;
    } fields[] = {
        {&RFID::Info::path, &RFID::Info::setPath},
        {&RFID::Info::manufacturer, &RFID::Info::setManufacturer},
        {&RFID::Info::model, &RFID::Info::setModel},
        {&RFID::Info::firmware, &RFID::Info::setFirmware},
        {&RFID::Info::type, &RFID::Info::setType},
        {&RFID::Info::deviceUID, &RFID::Info::setDeviceUID},
    };
    for (size_t i = 0; i < std::size(fields); ++i) {
        const auto& f = fields[i];
        RFID::Info info;
        EXPECT_EQ((info.*f.get)(), "") << i;
        (info.*f.set)("");
        EXPECT_EQ((info.*f.get)(), "") << i;
        (info.*f.set)("first");
        (info.*f.set)("second");
        const RFID::Info copy = info;
        (info.*f.set)("third");
        EXPECT_EQ((copy.*f.get)(), "second") << i;
        EXPECT_EQ((info.*f.get)(), "third") << i;
        // Each setter writes its own key only.
        for (size_t j = 0; j < std::size(fields); ++j) {
            if (j != i) {
                EXPECT_EQ((info.*fields[j].get)(), "") << i << " " << j;
            }
        }
    }
}

TEST(RfidCardReader, SetErrorLogsThenReplacesTheWholeError)
{
    LogCapture capture;
    FakeReader reader;
    EXPECT_EQ(reader.error().code(), 0);
    EXPECT_TRUE(reader.error().samMetadata().is_null());

    reader.addSamMetadata({{"balance", 1}});
    reader.setError("readData", "timeout");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].priority & LOG_PRIMASK, LOG_ERR);
    EXPECT_EQ(capture.messages()[0], "[VornDESv3] ERROR: Operation 'readData' failed: timeout");
    EXPECT_EQ(reader.error().code(), 202);
    EXPECT_EQ(reader.error().what(), "readData: timeout");
    EXPECT_TRUE(reader.error().samMetadata().is_null());

    // Metadata added after the failure stays with it.
    const json meta = {{"counter", 12}};
    reader.addSamMetadata(meta);
    EXPECT_EQ(reader.error().code(), 202);
    EXPECT_EQ(reader.error().what(), "readData: timeout");
    EXPECT_EQ(reader.error().samMetadata(), meta);

    reader.setError("", "");
    EXPECT_EQ(reader.error().what(), ": ");
    EXPECT_EQ(capture.messages().back(), "[VornDESv3] ERROR: Operation '' failed: ");

    reader.setEMVerror("getToken", "declined", static_cast<RFID::Error::Code>(100));
    EXPECT_EQ(reader.error().code(), 100);
    EXPECT_EQ(reader.error().what(), "getToken: declined");

    // Texts from outside never act as formats, and neither does the reader's name.
    FakeReader odd("50%s");
    odd.setError("read", "%n%s");
    EXPECT_EQ(capture.messages().back(), "[50%s] ERROR: Operation 'read' failed: %n%s");
    odd.log(Log::Info, std::string("100%d"));
    EXPECT_EQ(capture.messages().back(), "[50%s] 100%d");
}

TEST(RfidCardReader, ActiveCardIsAFreshCloneEachTime)
{
    FakeReader reader;
    EXPECT_EQ(reader.activeCard(), nullptr);
    VariantMap data;
    data.set("balance", Variant(7));
    reader.hold(data);
    const auto a = reader.activeCard();
    const auto b = reader.activeCard();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    a->data().set("balance", Variant(0));
    EXPECT_EQ(reader.activeCard()->data().get("balance"), Variant(7));
}

TEST(RfidCardReader, DataChangedDecidesWhatIsWritten)
{
    LogCapture capture;
    FakeReader reader;
    VariantMap wanted;
    wanted.set("balance", Variant(5));
    // Nothing read yet: everything is written, silently.
    EXPECT_TRUE(reader.dataChanged(1, 4, "balance", wanted));
    EXPECT_TRUE(capture.lines().empty());

    VariantMap onCard;
    onCard.set("balance", Variant(5));
    onCard.set("name", Variant("Ann"));
    onCard.set("log/0/amount", Variant(10));
    onCard.set("log/1/amount", Variant(20));
    reader.hold(onCard);

    VariantMap sameLog;
    sameLog.set("log/0/amount", Variant(10));
    sameLog.set("log/1/amount", Variant(20));
    VariantMap otherLog = sameLog;
    otherLog.set("log/1/amount", Variant(21));
    VariantMap digitsAsText;
    digitsAsText.set("balance", Variant("5"));
    VariantMap newName;
    newName.set("name", Variant("Bob"));

    const struct {
        const char* key;
        const VariantMap& data;
        bool write;
    } cases[] = {
        {"balance", wanted, false},      // same text, same type
        {"name", wanted, false},         // nothing given for it, though the card holds it
        {"missing", wanted, false},      // neither has it
        {"balance", digitsAsText, true}, // same digits, another type
        {"name", newName, true},
        {"log", sameLog, false},         // a group compares the whole branch
        {"log", otherLog, true},
    };
    for (const auto& c : cases) {
        capture.clear();
        EXPECT_EQ(reader.dataChanged(0x0a, 32, c.key, c.data), c.write) << c.key;
        if (c.write) {
            EXPECT_TRUE(capture.lines().empty()) << c.key;
        } else {
            ASSERT_EQ(capture.lines().size(), 1u) << c.key;
            EXPECT_EQ(capture.lines()[0].priority & LOG_PRIMASK, LOG_INFO);
            EXPECT_EQ(capture.messages()[0], "[VornDESv3] Skipping file          : id=0a, size=  32");
        }
    }
}
