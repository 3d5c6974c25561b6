// VornLUCv2::CardReader against the Ultralight EV1 model and the MIFARE SAM model through the
// in-process simulated reader: creation, the A/B layouts, writes cut at every page, zones,
// the unprotected mode; and, for both limited-use formats, the choice of the SAM and SAM answers
// of the wrong size. Card images, passwords and MACs come from the Python cross-check.
#include "cards/VornLUC/CardReader.h"
#include "cards/VornLUCv2/CardReader.h"

#include "Log.h"
#include "String.h"
#include "support/LimitedUseTesting.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <algorithm>

using LimitedUseTesting::Bench;
using LimitedUseTesting::dump;
using LimitedUseTesting::fixtures;
using NFC::Bytes;
using NfcTesting::cat;
using NfcTesting::hex;
using Fault = Sim::ReaderCore::Fault;
using Reader = VornLUCv2::CardReader;

namespace {

Bytes pages(const Sim::UltralightCard& card, int first, int end)
{
    Bytes out;
    for (int p = first; p < end; ++p) out = cat({out, card.page(p)});
    return out;
}

// The keys of one layout (products and usage log).
bool isLayoutKey(const std::string& key) { return key.rfind("product", 0) == 0 || key.rfind("usageLog/", 0) == 0; }

VariantMap only(const VariantMap& map, bool layout)
{
    VariantMap out;
    for (const std::string& key : map.keys())
        if (isLayoutKey(key) == layout) out[key] = map[key];
    return out;
}

class VornLUCv2Reader : public ::testing::Test {
protected:
    void SetUp() override { Log::setLevel(Log::Debug); }

    std::shared_ptr<Reader> reader(std::vector<std::shared_ptr<NFC::SAM>> sams)
    {
        return std::make_shared<Reader>(bench.tag, sams);
    }
    std::shared_ptr<Reader> reader() { return reader({bench.sam}); }

    // A map of new values in the header (status timestamp: page 5) and the layout.
    VariantMap changedMap(const VariantMap& from)
    {
        VariantMap m = from;
        m["state/statusTimestamp"] = std::string("2033-03-03T03:03:02Z");
        m["product0/remainingValue"] = (from["product0/remainingValue"].toInt() + 1) % 256;
        m["usageLog/transactionTimestamp"] = std::string("2033-03-03T03:03:04Z");
        m["usageLog/fromStopId"] = 4242;
        return m;
    }

    Bench bench;
};

TEST_F(VornLUCv2Reader, CreateOnABlankTag)
{
    bench.placeEV1();
    bench.insertSam();
    auto r = reader();
    LogCapture log;
    bench.clearLog();
    const auto card = r->create(false);
    ASSERT_TRUE(card) << r->error().what();

    std::vector<int> written{3};
    for (int p = 4; p < 36; ++p) written.push_back(p);
    for (int p : {39, 40, 38, 37}) written.push_back(p); // AUTH0 last
    EXPECT_EQ(bench.writtenPages(), written);
    EXPECT_EQ(bench.card->page(3), hex("02000000"));
    Bytes header(32, 0x00);
    header[8] = 0x03;
    header[28] = 0x01;
    const Bytes layout = cat({Bytes(44, 0x00), fixtures().blankMac});
    EXPECT_EQ(pages(*bench.card, 4, 36), cat({header, layout, layout}));
    EXPECT_EQ(bench.card->page(37), hex("00000004"));
    EXPECT_EQ(bench.card->page(38), hex("80050000"));
    EXPECT_EQ(LimitedUseTesting::word(bench.card->page(39)), fixtures().pwd.at("blank"));
    const uint16_t pack = fixtures().pack.at("blank");
    EXPECT_EQ(bench.card->page(40), (Bytes{static_cast<uint8_t>(pack >> 8), static_cast<uint8_t>(pack), 0, 0}));

    // The read that follows: layout B, version 3, zeros, null timestamps; the MAC key activated
    // again.
    EXPECT_TRUE(log.contains("[VornLUCv2] Reading Card Layout B"));
    EXPECT_EQ(card->name(), "VornLUCv2");
    const VariantMap& keys = fixtures().values.at("v2a");
    EXPECT_EQ(card->data().keys(), keys.keys());
    for (const std::string& key : keys.keys()) {
        SCOPED_TRACE(key);
        if (key == "info/version") EXPECT_EQ(card->data()[key], Variant(3));
        else if (key.find("imestamp") != std::string::npos) EXPECT_EQ(card->data()[key], Variant("1990-01-01T00:00:00Z"));
        else EXPECT_EQ(card->data()[key], Variant(0));
    }
    size_t macActivations = 0;
    for (const Bytes& c : bench.samCommands()) macActivations += c[1] == 0x01 && c[5] == 0x16;
    EXPECT_EQ(macActivations, 2u);
}

// The card taken away after PWD, PACK and ACCESS, before AUTH0 (written last): the card keeps
// working under the derived password, and the next create authenticates and finishes the data.
TEST_F(VornLUCv2Reader, CreateCutBeforeAuth0IsNotLocked)
{
    bench.insertSam();
    bench.placeEV1();
    bench.clearLog();
    ASSERT_TRUE(reader()->create(false));
    const auto requests = bench.cardRequests();
    const int page38 = static_cast<int>(
        std::find_if(requests.begin(), requests.end(), [](const Bytes& r) { return r[0] == 0xA2 && r[1] == 38; }) -
        requests.begin());
    auto card = bench.placeEV1();
    auto r = reader();
    bench.cardFault(Fault::Kind::CardLeaves, page38 + 1);
    EXPECT_FALSE(r->create(false));
    EXPECT_EQ(card->page(37), hex("000000FF"));
    bench.core->placeCard(card);
    bench.tap();
    r = reader();
    ASSERT_TRUE(r->create(false)) << r->error().what();
    bench.tap();
    r = reader();
    EXPECT_TRUE(r->read(0, 0)) << r->error().what();
}

TEST_F(VornLUCv2Reader, CreateOnATagOfThisFormatAuthenticatesFirst)
{
    bench.insertSam();
    bench.placeEV1("v2a");
    auto r = reader();
    bench.clearLog();
    ASSERT_TRUE(r->create(false)) << r->error().what();
    const auto requests = bench.cardRequests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], hex("3003")) << "page 3 read";
    EXPECT_EQ(requests[1][0], 0x1B) << "the password before any write";
    EXPECT_EQ(bench.writtenPages().front(), 3);
    EXPECT_EQ(bench.card->page(11), hex("01000000"));

    // Another password: nothing written.
    bench.placeEV1("v2other");
    r = reader();
    bench.clearLog();
    EXPECT_FALSE(r->create(false));
    EXPECT_EQ(r->error().what(), "verifyPassword: Password mismatch : (1) InvalidArgument");
    EXPECT_TRUE(bench.writtenPages().empty());
    EXPECT_EQ(pages(*bench.card, 3, 41), fixtures().pages.at("v2other"));
}

TEST_F(VornLUCv2Reader, ReadsTheCurrentLayoutAndWritesTheOther)
{
    bench.insertSam();
    for (const char* name : {"v2a", "v2b"}) {
        SCOPED_TRACE(name);
        bench.placeEV1(name);
        auto r = reader();
        bench.clearLog();
        const auto card = r->read(5, 5);
        ASSERT_TRUE(card) << r->error().what();
        EXPECT_EQ(card->data(), fixtures().values.at(name)) << dump(card->data());
        // Two FAST_READs: header and selector, then one layout with its MAC.
        const bool b = std::string(name) == "v2b";
        EXPECT_EQ(bench.cardRequests(),
                  (std::vector<Bytes>{bench.cardRequests()[0], hex("3A040B"), b ? hex("3A1823") : hex("3A0C17")}));

        // Each write goes to the layout that is not current and flips the selector last.
        VariantMap next = changedMap(card->data());
        for (int turn = 0; turn < 2; ++turn) {
            const bool toB = b == (turn == 1);
            bench.clearLog();
            ASSERT_TRUE(r->write(next)) << r->error().what();
            const auto written = bench.writtenPages();
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(written.back(), 11);
            EXPECT_EQ(bench.card->page(11), toB ? hex("01000000") : hex("00000000"));
            for (size_t i = 0; i + 1 < written.size(); ++i) {
                const int p = written[i];
                EXPECT_TRUE(p >= 4 && p <= 10 ? true : (toB ? p >= 24 && p <= 35 : p >= 12 && p <= 23)) << p;
            }
            bench.tap();
            auto fresh = reader();
            const auto back = fresh->read(0, 0);
            ASSERT_TRUE(back) << fresh->error().what();
            EXPECT_EQ(back->data(), next) << dump(back->data());
            next["product0/remainingValue"] = next["product0/remainingValue"].toInt() + 1;
        }
    }
}

// A write cut at any of its card exchanges: in the new layout or its MAC the card reads exactly
// as before; in the header or at the selector the old layout stays current with its MAC (or,
// when the selector was taken, the new data are complete).
TEST_F(VornLUCv2Reader, AWriteCutShortLeavesAConsistentCard)
{
    bench.insertSam();
    const VariantMap before = fixtures().values.at("v2a");
    const VariantMap after = changedMap(before);

    // The exchanges of the uncut write.
    bench.placeEV1("v2a");
    auto r = reader();
    ASSERT_TRUE(r->read(0, 0));
    bench.clearLog();
    ASSERT_TRUE(r->write(after));
    const auto sequence = bench.cardRequests();
    ASSERT_GE(sequence.size(), 5u);

    for (const auto kind : {Fault::Kind::NoAnswer, Fault::Kind::LostAnswer, Fault::Kind::CardLeaves}) {
        for (size_t i = 0; i < sequence.size(); ++i) {
            if (sequence[i][0] != 0xA2) continue;
            const int page = sequence[i][1];
            SCOPED_TRACE(std::string(Sim::ReaderCore::faultName(kind)) + " at page " + std::to_string(page));
            bench.placeEV1("v2a");
            r = reader();
            ASSERT_TRUE(r->read(0, 0));
            bench.cardFault(kind, static_cast<int>(i) + 1);
            const bool ok = static_cast<bool>(r->write(after));

            bench.core->placeCard(bench.card); // back in the field after cardLeaves
            bench.tap();
            auto fresh = reader();
            const auto back = fresh->read(0, 0);
            ASSERT_TRUE(back) << fresh->error().what();
            if (page >= 12) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(back->data(), before) << dump(back->data());
            } else if (bench.card->page(11) == hex("00000000")) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(only(back->data(), true), only(before, true));
            } else {
                EXPECT_EQ(back->data(), after) << dump(back->data());
            }
        }
    }
}

TEST_F(VornLUCv2Reader, WithoutAReadTheSelectorIsReadFirst)
{
    bench.insertSam();
    const VariantMap data = changedMap(fixtures().values.at("v2a"));

    // Layout A (current) has a bad MAC: the read inside write fails, the write goes to B.
    bench.placeEV1("v2a");
    bench.card->setPage(23, hex("DEADBEEF"));
    auto r = reader();
    bench.clearLog();
    ASSERT_TRUE(r->write(data)) << r->error().what();
    EXPECT_EQ(bench.count(0x3A), 3u) << "header, layout A, then the selector page";
    EXPECT_EQ(bench.cardRequests()[4], hex("3A0B0B"));
    EXPECT_EQ(bench.card->page(11), hex("01000000"));
    EXPECT_EQ(bench.card->page(23), hex("DEADBEEF")) << "layout A untouched";
    bench.tap();
    auto fresh = reader();
    const auto back = fresh->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data(), data);

    // A selector that cannot be read: nothing is written.
    bench.placeEV1("v2a");
    bench.card->setPage(23, hex("DEADBEEF"));
    r = reader();
    bench.clearLog();
    bench.cardFault(Fault::Kind::NoAnswer, 5); // PWD_AUTH, 2 FAST_READs, PWD_AUTH, then page 11
    EXPECT_FALSE(r->write(data));
    EXPECT_EQ(r->error().what(), "fastRead: ERROR: Timeout");
    EXPECT_TRUE(bench.writtenPages().empty());

    // The card took the selector but its answer was lost: B is current now, so the next write
    // on the same reader reads the selector again and goes to A.
    bench.placeEV1("v2a");
    r = reader();
    ASSERT_TRUE(r->read(0, 0));
    bench.clearLog();
    ASSERT_TRUE(r->write(data));
    const size_t selectorWrite = bench.cardRequests().size();
    bench.placeEV1("v2a");
    r = reader();
    ASSERT_TRUE(r->read(0, 0));
    bench.cardFault(Fault::Kind::LostAnswer, static_cast<int>(selectorWrite));
    EXPECT_FALSE(r->write(data));
    ASSERT_EQ(bench.card->page(11), hex("01000000"));
    VariantMap again = data;
    again["product0/remainingValue"] = (again["product0/remainingValue"].toInt() + 1) % 256;
    bench.clearLog();
    ASSERT_TRUE(r->write(again)) << r->error().what();
    EXPECT_EQ(bench.count(0x3A), 1u) << "the selector page";
    EXPECT_EQ(bench.card->page(11), hex("00000000"));
    for (int p : bench.writtenPages())
        EXPECT_TRUE(p < 24) << "page " << p << " of layout B, current on the card";
    bench.tap();
    auto after = reader();
    const auto back2 = after->read(0, 0);
    ASSERT_TRUE(back2) << after->error().what();
    EXPECT_EQ(back2->data(), again);
}

TEST_F(VornLUCv2Reader, Zones)
{
    bench.insertSam();
    struct Case {
        const char* name;
        std::vector<int> zones; // zone0Id, zone0Count, zone1Id, zone1Count
        bool toStopId;
        uint8_t byte34, byte35;
    };
    const VariantMap& held = fixtures().values.at("v2a");
    auto heldByte = [&](const char* id, const char* count) {
        return static_cast<uint8_t>(held[id].toInt() * 16 + held[count].toInt());
    };
    const Case cases[] = {
        {"clamped", {20, 20, 3, 2}, false, 0x0F, 0x32},
        {"in range", {15, 0, 0, 15}, false, 0xF0, 0x0F},
        {"toStopId", {9, 9, 9, 9}, true, heldByte("usageLog/zone0Id", "usageLog/zone0Count"),
         heldByte("usageLog/zone1Id", "usageLog/zone1Count")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bench.placeEV1("v2a");
        auto r = reader();
        ASSERT_TRUE(r->read(0, 0));
        VariantMap data = held;
        const char* keys[] = {"usageLog/zone0Id", "usageLog/zone0Count", "usageLog/zone1Id", "usageLog/zone1Count"};
        for (int i = 0; i < 4; ++i) data[keys[i]] = c.zones[static_cast<size_t>(i)];
        if (c.toStopId) data["usageLog/toStopId"] = 7;
        LogCapture log;
        ASSERT_TRUE(r->write(data)) << r->error().what();
        EXPECT_EQ(log.contains("[VornLUCv2] WARN: Invalid field 'usageLog.toStopId'. Skipping writing."), c.toStopId);
        // Layout B: offset 34 is page 32, bytes 2 and 3.
        EXPECT_EQ(bench.card->page(32)[2], c.byte34);
        EXPECT_EQ(bench.card->page(32)[3], c.byte35);
    }

    // A missing key: the first in field order, nothing written.
    bench.placeEV1("v2a");
    auto r = reader();
    ASSERT_TRUE(r->read(0, 0));
    VariantMap data = held;
    data.erase("usageLog/zone1Count");
    data.erase("topupLog/deviceId");
    bench.clearLog();
    EXPECT_FALSE(r->write(data));
    EXPECT_EQ(r->error().what(), "encodeData: Key not found: topupLog/deviceId");
    EXPECT_TRUE(bench.writtenPages().empty());
    data = held;
    data.erase("usageLog/zone1Count");
    EXPECT_FALSE(r->write(data));
    EXPECT_EQ(r->error().what(), "encodeData: Key not found: usageLog/zone1Count");
    EXPECT_TRUE(bench.writtenPages().empty());
}

TEST_F(VornLUCv2Reader, WithoutSamTheCardIsUnprotected)
{
    bench.placeEV1();
    auto r = reader({});
    LogCapture log;
    ASSERT_TRUE(r->create(false)) << r->error().what();
    EXPECT_EQ(bench.card->page(23), hex("00000000"));
    EXPECT_EQ(bench.card->page(35), hex("00000000"));
    EXPECT_EQ(bench.card->page(37), hex("000000FF")) << "no configuration written";
    EXPECT_EQ(bench.card->page(39), hex("FFFFFFFF"));
    EXPECT_GE(log.count("[VornLUCv2] No active SAM"), 2u);

    bench.insertSam();
    bench.tap();
    r = reader();
    EXPECT_FALSE(r->read(0, 0));
    EXPECT_EQ(r->error().what(), "verifyPassword: Password mismatch : (1) InvalidArgument");
    bench.card->setPassword(fixtures().pwd.at("blank"), fixtures().pack.at("blank"));
    bench.tap();
    r = reader();
    EXPECT_FALSE(r->read(0, 0));
    EXPECT_EQ(r->error().what().rfind("verifySignature: ", 0), 0u) << r->error().what();
}

TEST_F(VornLUCv2Reader, ReadCardVersion)
{
    bench.placeEV1("v2a");
    EXPECT_EQ(Reader::readCardVersion(bench.tag), 2);
    bench.placeEV1();
    EXPECT_EQ(Reader::readCardVersion(bench.tag), 0);
    bench.placeEV1("v2a");
    bench.cardFault(Fault::Kind::NoAnswer);
    EXPECT_EQ(Reader::readCardVersion(bench.tag), 0);
    EXPECT_EQ(Reader::readCardVersion(nullptr), 0);
}

// --- both formats ------------------------------------------------------------------------------

struct Format {
    const char* name;
    std::function<std::shared_ptr<RFID::CardReader>(std::shared_ptr<NFC::Tag>, const std::vector<std::shared_ptr<NFC::SAM>>&)> make;
    const char* stored; // a fixture of the format
};

const Format Formats[] = {
    {"VornLUC", [](auto tag, const auto& sams) { return std::make_shared<VornLUC::CardReader>(tag, sams); }, "luc"},
    {"VornLUCv2", [](auto tag, const auto& sams) { return std::make_shared<VornLUCv2::CardReader>(tag, sams); }, "v2a"},
};

TEST_F(VornLUCv2Reader, TheFirstMifareSamOfTheListIsUsed)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        Bench b;
        auto sam = b.insertSam();
        auto zq = b.insertOtherSam();

        // [ZQ SAM, MIFARE SAM]: the protected card reads.
        b.placeEV1(f.stored);
        auto r = f.make(b.tag, {zq, sam});
        const auto card = r->read(0, 0);
        ASSERT_TRUE(card) << r->error().what();
        EXPECT_EQ(card->data(), fixtures().values.at(f.stored));

        // [ZQ SAM] alone: unprotected, with the warnings.
        b.placeEV1();
        r = f.make(b.tag, {zq});
        LogCapture log;
        b.clearLog();
        ASSERT_TRUE(r->create(false)) << r->error().what();
        EXPECT_TRUE(log.contains("[" + std::string(f.name) + "] No active SAM"));
        EXPECT_TRUE(b.samCommands().empty());
        EXPECT_EQ(b.card->page(39), hex("FFFFFFFF"));
    }
}

TEST_F(VornLUCv2Reader, SamAnswersOfTheWrongSizeWriteNothing)
{
    // SAM commands of create on a blank card. VornLUC: activate 16, MAC, activate 15, encipher.
    // VornLUCv2: activate 15, encipher, activate 16, MAC.
    struct Case {
        const Format& format;
        int command;
        int cut;
        const char* error;
    };
    const Case cases[] = {
        {Formats[0], 2, 1, "generateCert: Invalid SAM response size"},
        {Formats[0], 4, 11, "generatePassword: Invalid SAM response size"},
        {Formats[1], 2, 11, "generatePassword: Invalid SAM response size"},
        {Formats[1], 4, 1, "generateSignature: Invalid SAM response size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Bench b;
        b.insertSam();
        b.placeEV1();
        auto r = c.format.make(b.tag, {b.sam});
        b.clearLog();
        b.samFault(Fault::Kind::Truncate, c.command, c.cut);
        EXPECT_FALSE(r->create(false));
        EXPECT_EQ(r->error().what(), c.error);
        EXPECT_TRUE(b.writtenPages().empty());
    }
}

} // namespace
