/*
 * Sets up a simulated reader with a card and SAMs, and answers questions about the traffic from
 * the reader's log. Placing a card ends with a tap(), which makes the client object for it;
 * inserting a SAM powers the slot before its client is made. Card and SAM exchanges share the
 * core's one log, told apart by medium, so clearLog() resets every query at once. The setup steps
 * are checked with EXPECT, so a failed one marks the test and the code after it still runs.
 */
#include "support/LimitedUseTesting.h"

#include "String.h"
#include "nfc/ZQsam.h"
#include "sim/zqsam/ZQSam.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

namespace LimitedUseTesting {

namespace {

// One pass over the file, with the op of each line choosing the fixture it fills. SAM entries are
// gathered in file order and become one JSON image at the end.
Fixtures load()
{
    Fixtures f;
    nlohmann::json entries = nlohmann::json::array();
    for (const GoldenCase& c : readGolden("limiteduse.txt")) {
        if (c.op == "sam_entry") {
            entries.push_back({{"no", c.n("no")}, {"keyA", c.f.at("key")}, {"set", c.n("set")}, {"extSet", c.n("ext")}});
            if (c.n("no") == 0)
                f.hostKey = c.b("key");
        } else if (c.op == "password") {
            const std::string tag = c.f.at("tag");
            f.uid[tag] = c.b("uid");
            f.pwd[tag] = word(c.b("pwd"));
            const NFC::Bytes pack = c.b("pack");
            // First byte high: 12 34 becomes 0x1234. Both bytes are read without a size check, so
            // the field must hold at least two.
            f.pack[tag] = static_cast<uint16_t>(pack[0] << 8 | pack[1]);
        } else if (c.op == "mac") {
            (c.b("mac").size() == 8 ? f.blankCert : f.blankMac) = c.b("mac");
        } else if (c.op == "tag") {
            f.pages[c.f.at("tag")] = c.b("pages");
        } else if (c.op == "value") {
            // The stored type follows the field that is present: "int" first, then "bool", else
            // "text". A line with none of the three throws at the last at().
            VariantMap& m = f.values[c.f.at("tag")];
            const std::string key = c.f.at("key");
            if (c.f.count("int"))
                m[key] = static_cast<int>(c.n("int"));
            else if (c.f.count("bool"))
                m[key] = c.n("bool") != 0;
            else
                m[key] = c.f.at("text");
        } else if (c.op == "ulc_key") {
            f.ulcKey = c.b("key");
        }
    }
    f.samImage = nlohmann::json{{"mode", "av2"}, {"entries", entries}}.dump();
    return f;
}

} // namespace

const Fixtures& fixtures()
{
    // Loaded on first use and kept for the whole process. A missing golden field is therefore
    // reported only in the test that gets here first.
    static const Fixtures f = load();
    return f;
}

uint32_t word(const NFC::Bytes& page)
{
    // First byte highest: 01 02 03 04 gives 0x01020304. The casts keep a first byte of 0x80 or
    // more from being shifted into the sign of an int. A page of under four bytes gives 0.
    return page.size() < 4 ? 0
                           : static_cast<uint32_t>(page[0]) << 24 | static_cast<uint32_t>(page[1]) << 16 |
                                 static_cast<uint32_t>(page[2]) << 8 | page[3];
}

Bench::Bench()
{
    core = std::make_shared<Sim::ReaderCore>();
    driver = std::make_shared<Sim::CoreDriver>(core);
    EXPECT_TRUE(driver->open("sim", 0, nullptr));
}

Bench::~Bench() = default;

std::shared_ptr<Sim::UltralightCard> Bench::placeEV1(const std::string& fixture)
{
    const Fixtures& f = fixtures();
    // An unknown fixture name throws here, before a card is made.
    const NFC::Bytes uid = f.uid.at(fixture.empty() ? "blank" : fixture);
    card = Sim::UltralightCard::ultralightEV1(uid, 41);
    if (!fixture.empty()) {
        const NFC::Bytes& image = f.pages.at(fixture);
        // Byte 0 of the image goes to page 3, byte 4 to page 4, and so on; 152 bytes end at page
        // 40. A rest of fewer than four bytes is not written.
        for (size_t i = 0; i + 4 <= image.size(); i += 4)
            card->setPage(3 + static_cast<int>(i / 4), NFC::Bytes(image.begin() + static_cast<long>(i),
                                                                   image.begin() + static_cast<long>(i + 4)));
    }
    core->placeCard(card);
    // The card must be in the field and hold its image before this search, which also replaces the
    // client in `tag`.
    tap();
    return card;
}

std::shared_ptr<Sim::UltralightCard> Bench::placeUltralightC(const NFC::Bytes& uid)
{
    card = Sim::UltralightCard::ultralightC(uid);
    core->placeCard(card);
    tap();
    return card;
}

std::shared_ptr<NFC::Ultralight> Bench::tap()
{
    int type = 0;
    NFC::Bytes uid, ats;
    EXPECT_TRUE(driver->searchTag(type, uid, ats, 100));
    EXPECT_EQ(type, NFC::Tag::Ultralight);
    // Each tap builds a new client from the UID and ATS just found. A pointer kept from an earlier
    // tap is a separate object and is not updated.
    tag = std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    return tag;
}

std::shared_ptr<NFC::MifareSAM> Bench::insertSam()
{
    // The general overload fills samModels only; `sam` and `samModel` are set here, for slot 0.
    sam = insertSam(0, fixtures().samImage, fixtures().hostKey);
    samModel = samModels[0];
    return sam;
}

std::shared_ptr<NFC::MifareSAM> Bench::insertSam(int slotNo, const std::string& image, const NFC::Bytes& hostKey)
{
    auto model = Sim::MifareSamModel::fromJson(image);
    samModels[slotNo] = model;
    EXPECT_TRUE(core->insertSam(slotNo, model));
    auto slot = std::make_shared<NFC::ISO7816>(driver, slotNo);
    NFC::Bytes atr;
    EXPECT_TRUE(slot->powerOn(&atr));
    auto mifare = std::make_shared<NFC::MifareSAM>(slot, atr);
    EXPECT_TRUE(mifare->setDefaultPPS());
    // Comes after power-on and the PPS, since the unlock travels over that connection. Zero is the
    // success value, and the client is returned even when the unlock fails.
    EXPECT_EQ(mifare->lockUnlock(hostKey, 0, 0, false, false), 0);
    return mifare;
}

std::shared_ptr<NFC::SAM> Bench::insertOtherSam()
{
    // Slot 1 leaves slot 0 free for the SAM under test. The model is not kept in the bench.
    EXPECT_TRUE(core->insertSam(1, std::make_shared<Sim::ZQSam>()));
    auto slot = std::make_shared<NFC::ISO7816>(driver, 1);
    NFC::Bytes atr;
    EXPECT_TRUE(slot->powerOn(&atr));
    return std::make_shared<NFC::ZQsam>(slot, atr);
}

std::shared_ptr<NFC::ZQsam> Bench::insertZQSam(const NFC::Bytes& issuerKeyVersions)
{
    zqModel = std::make_shared<Sim::ZQSam>();
    for (const GoldenCase& c : readGolden("urbilucv1.txt"))
        if (c.op == "zq_key")
            zqModel->setKey(static_cast<uint8_t>(c.n("center")), static_cast<uint8_t>(c.n("vkset")),
                            static_cast<uint8_t>(c.n("keyno")), c.b("key"));
    // Keys and versions are in the model before it is inserted and powered.
    zqModel->setIssuerKeyVersions(issuerKeyVersions);
    EXPECT_TRUE(core->insertSam(0, zqModel));
    auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
    NFC::Bytes atr;
    EXPECT_TRUE(slot->powerOn(&atr));
    zq = std::make_shared<NFC::ZQsam>(slot, atr);
    return zq;
}

std::vector<NFC::Bytes> Bench::zqCommands() const
{
    std::vector<NFC::Bytes> out;
    // An exchange counts whether it was logged as "apdu" or "tpdu". The size check comes before
    // the read of the INS byte at index 1, and zqCount relies on it too.
    for (const auto& e : core->log())
        if (e.medium == Sim::ReaderCore::Medium::Sam && (e.what == "apdu" || e.what == "tpdu") && e.request.size() >= 2 &&
            e.request[1] != 0xC0)
            out.push_back(e.request);
    return out;
}

size_t Bench::zqCount(uint8_t ins) const
{
    size_t n = 0;
    for (const NFC::Bytes& c : zqCommands()) n += c[1] == ins;
    return n;
}

std::vector<NFC::Bytes> Bench::cardRequests() const
{
    std::vector<NFC::Bytes> out;
    // The last two bytes, the CRC, are cut off: an 8-byte WRITE frame gives 6 bytes. A 2-byte
    // request gives an empty entry, which count() must allow for.
    for (const auto& e : core->log())
        if (e.medium == Sim::ReaderCore::Medium::Card && e.request.size() >= 2)
            out.emplace_back(e.request.begin(), e.request.end() - 2);
    return out;
}

std::vector<int> Bench::writtenPages() const
{
    std::vector<int> out;
    // The page number follows the command byte: A2 05 and its data give 5.
    for (const NFC::Bytes& r : cardRequests())
        if (r.size() >= 2 && r[0] == 0xA2)
            out.push_back(r[1]);
    return out;
}

size_t Bench::count(uint8_t cmd) const
{
    size_t n = 0;
    for (const NFC::Bytes& r : cardRequests())
        n += !r.empty() && r[0] == cmd;
    return n;
}

std::vector<NFC::Bytes> Bench::samCommands() const
{
    std::vector<NFC::Bytes> out;
    // Slots are not told apart, so with two SAMs inserted the commands of both appear in the order
    // logged.
    for (const auto& e : core->log())
        if (e.medium == Sim::ReaderCore::Medium::Sam && e.what == "apdu")
            out.push_back(e.request);
    return out;
}

void Bench::cardFault(Sim::ReaderCore::Fault::Kind kind, int after, int value)
{
    Sim::ReaderCore::Fault f;
    f.kind = kind;
    f.medium = Sim::ReaderCore::Medium::Card;
    f.after = after;
    f.value = value;
    core->injectFault(f);
}

void Bench::samFault(Sim::ReaderCore::Fault::Kind kind, int after, int value, int slot)
{
    Sim::ReaderCore::Fault f;
    f.kind = kind;
    f.medium = Sim::ReaderCore::Medium::Sam;
    f.slot = slot;
    f.after = after;
    f.value = value;
    core->injectFault(f);
}

std::string dump(const VariantMap& map)
{
    std::ostringstream out;
    // Lines follow the order of keys(), so two dumps compare equal only if that order matches as
    // well.
    for (const std::string& key : map.keys())
        out << key << "=" << map[key].toString() << "\n";
    return out.str();
}

} // namespace LimitedUseTesting
