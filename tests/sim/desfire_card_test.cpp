// The DESFire card model: the independent Python transcripts of the chip's secure messaging
// replayed byte for byte, the forms a card refuses, files and chains under every session kind,
// and NFC::DESFire against the model through the in-process front end of the simulated reader.
#include "String.h"
#include "nfc/DESFire.h"
#include "nfc/NFCCrypto.h"
#include "sim/desfire/DESFireAuth.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "support/Golden.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using NFC::Bytes;
using NFC::DESFire;
using Sim::DESFireCard;
using Sim::DESFireAuth::AuthKind;
using Sim::DESFireAuth::Messaging;

namespace {

constexpr uint32_t AID = 0x123456;
const Bytes Zero(16, 0x00);

Bytes filled(size_t n, uint8_t first = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + 3 * i);
    return out;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes tail(const Bytes& b, size_t from) { return Bytes(b.begin() + static_cast<long>(std::min(from, b.size())), b.end()); }

// --- the chip against the independent transcripts ------------------------------------------------

// The card of a golden session: application 0C0B0A with keys 0 and 1 of the session's type,
// file 1 enciphered data, file 2 MACed data, file 3 an enciphered value file; rights all key 0.
std::shared_ptr<DESFireCard> goldenCard(const GoldenCase& c)
{
    using J = nlohmann::json;
    J app = {{"aid", std::stoul(c.f.at("aid"), nullptr, 16)},
             {"keySettings", 0x0F},
             {"numberOfKeys", std::stoul(c.f.at("keyFlags"), nullptr, 16) | 2}};
    app["keys"] = J::array({J{{"key", c.f.at("key0")}, {"version", 0}},
                            J{{"key", c.f.at("key1")}, {"version", c.n("version1")}}});
    app["files"] = J::array(
        {J{{"no", 1}, {"type", "data"}, {"commSet", 3}, {"accessRights", 0}, {"size", 32}, {"data", c.f.at("file1")}},
         J{{"no", 2}, {"type", "data"}, {"commSet", 1}, {"accessRights", 0}, {"size", 32}},
         J{{"no", 3}, {"type", "value"}, {"commSet", 3}, {"accessRights", 0}, {"lowerLimit", 0},
           {"upperLimit", 100000}, {"value", c.n("value")}}});
    J image = {{"kind", "desfire"}, {"random", J::array({c.f.at("rndB")})}, {"applications", J::array({app})}};
    auto card = DESFireCard::fromJson(image.dump());
    card->activate();
    return card;
}

std::vector<GoldenCase> goldenSessions()
{
    std::vector<GoldenCase> out;
    for (const GoldenCase& c : readGolden("desfire_chip.txt"))
        if (c.op == "session") out.push_back(c);
    EXPECT_EQ(out.size(), 4u);
    return out;
}

TEST(DESFireChip, ReproducesTheGoldenSessionsByteForByte)
{
    for (const GoldenCase& c : goldenSessions()) {
        SCOPED_TRACE(c.f.at("kind"));
        auto card = goldenCard(c);
        const auto frames = c.list("frames"), answers = c.list("answers");
        ASSERT_EQ(frames.size(), answers.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            Bytes answer;
            ASSERT_TRUE(card->apdu(frames[i], answer));
            EXPECT_EQ(String::toHex(answer), String::toHex(answers[i])) << "exchange " << i;
            if (i == 2) {
                EXPECT_EQ(card->session().sm.key(), c.b("session"));
            }
        }
        // The session still stands (another key was changed), and the card holds what it was told.
        EXPECT_TRUE(card->session().with(0));
        DESFireCard::Application& app = *card->application(0x0C0B0A);
        EXPECT_EQ(app.files[1].data, c.b("file1"));
        EXPECT_EQ(app.files[2].data, c.b("file2"));
        EXPECT_EQ(app.files[3].value, static_cast<int32_t>(c.n("valueAfter")));
        EXPECT_EQ(app.keys[1].value, c.b("newKey1"));
        EXPECT_EQ(app.keys[1].version, c.n("newVersion1"));
        // The image carries the new key and its version.
        const auto j = nlohmann::json::parse(card->dump());
        EXPECT_EQ(j["applications"][0]["keys"][1]["key"], c.f.at("newKey1"));
        EXPECT_EQ(j["applications"][0]["keys"][1]["version"], c.n("newVersion1"));
    }
}

TEST(DESFireChip, SpoiledFormsAnswerIntegrityErrorAndEndTheSession)
{
    // Exchanges of the transcript: 5 MACed write, 6 enciphered credit, 8 ChangeKey of key 1.
    struct Spoil
    {
        const char* name;
        size_t at;
        std::function<Bytes(const GoldenCase&, Bytes)> make;
        bool legacyTakesIt;
    } spoils[] = {
        {"write MAC", 5, [](const GoldenCase&, Bytes f) { f.back() ^= 0x01; return f; }, false},
        {"write data under the MAC", 5, [](const GoldenCase&, Bytes f) { f[9] ^= 0x80; return f; }, false},
        {"write offset under the MAC", 5, [](const GoldenCase&, Bytes f) { f[2] = 0x03; return f; }, true},
        {"credit cipher", 6, [](const GoldenCase&, Bytes f) { f.back() ^= 0x01; return f; }, false},
        // The EV1 CRC covers command and header; the legacy CRC16 only the data.
        {"credit turned debit", 6, [](const GoldenCase&, Bytes f) { f[0] = 0xDC; return f; }, true},
        {"key cipher", 8, [](const GoldenCase&, Bytes f) { f[3] ^= 0x01; return f; }, false},
        {"key change without the CRC of the new key", 8,
         [](const GoldenCase& c, Bytes) { return c.b("changeKeyWithoutCrc"); }, false},
    };
    for (const GoldenCase& c : goldenSessions()) {
        const bool legacy = c.f.at("kind") == "0A";
        const auto frames = c.list("frames");
        for (const Spoil& s : spoils) {
            SCOPED_TRACE(c.f.at("kind") + ": " + s.name);
            auto card = goldenCard(c);
            Bytes answer;
            for (size_t i = 0; i < s.at; ++i) ASSERT_TRUE(card->apdu(frames[i], answer));
            const Bytes spoiled = s.make(c, frames[s.at]);
            ASSERT_NE(spoiled, frames[s.at]);
            ASSERT_TRUE(card->apdu(spoiled, answer));
            if (legacy && s.legacyTakesIt) {
                EXPECT_EQ(answer, Bytes{0x00});
                EXPECT_TRUE(card->session().active());
                continue;
            }
            EXPECT_EQ(answer, Bytes{0x1E});
            EXPECT_FALSE(card->session().active());
            DESFireCard::Application& app = *card->application(0x0C0B0A);
            if (s.at == 5) {
                EXPECT_EQ(app.files[2].data, Bytes(32, 0));
            }
            EXPECT_EQ(app.files[3].value, static_cast<int32_t>(c.n(s.at == 8 ? "valueAfter" : "value")));
            EXPECT_EQ(app.keys[1].value, c.b("key1"));
            // Nothing of it reaches the card: a commit has nothing to do.
            ASSERT_TRUE(card->apdu({0xC7}, answer));
            EXPECT_EQ(answer, Bytes{0x0C});
        }
    }
}

TEST(DESFireChip, KeyTypeIsFixedAtCreation)
{
    DESFireCard card;
    card.activate();
    Bytes answer;
    auto send = [&](const Bytes& frame) {
        card.apdu(frame, answer);
        return answer.empty() ? -1 : answer[0];
    };
    // One application per key type; CreateApplication's flag bits choose it.
    const struct
    {
        uint32_t aid;
        uint8_t keys;
        size_t keySize;
    } apps[] = {{0x000001, 0x02, 16}, {0x000002, 0x42, 24}, {0x000003, 0x82, 16}};
    for (const auto& a : apps) {
        ASSERT_EQ(send({0xCA, static_cast<uint8_t>(a.aid), 0, 0, 0x0F, a.keys}), 0x00);
        EXPECT_EQ(card.application(a.aid)->keys.size(), 2u);
        EXPECT_EQ(card.application(a.aid)->keys[1].value.size(), a.keySize);
    }
    EXPECT_EQ(send({0xCA, 4, 0, 0, 0x0F, 0xC2}), 0x9E) << "both type flags";
    // Which authentication each type answers, and the size of its challenge.
    const struct
    {
        uint32_t aid;
        uint8_t command;
        int status;
        size_t challenge;
    } cases[] = {
        {1, 0x0A, 0xAF, 8},  {1, 0x1A, 0xAF, 8},  {1, 0xAA, 0xAE, 0}, {2, 0x0A, 0xAE, 0},
        {2, 0x1A, 0xAF, 16}, {2, 0xAA, 0xAE, 0},  {3, 0x0A, 0xAE, 0}, {3, 0x1A, 0xAE, 0},
        {3, 0xAA, 0xAF, 16}, {1, 0x1A, 0x40, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(String::toHex(Bytes{k.command}) + " on application " + std::to_string(k.aid));
        ASSERT_EQ(send({0x5A, static_cast<uint8_t>(k.aid), 0, 0}), 0x00);
        EXPECT_EQ(send({k.command, static_cast<uint8_t>(k.status == 0x40 ? 2 : 0)}), k.status);
        EXPECT_EQ(answer.size(), 1 + k.challenge);
    }
    // A 3K3DES key of the wrong size in an image is refused, so is a DES key of 24 bytes.
    for (const char* bad : {R"({"applications":[{"aid":1,"numberOfKeys":66,"keys":[{"key":"00112233445566778899AABBCCDDEEFF"}]}]})",
                            R"({"applications":[{"aid":1,"numberOfKeys":2,"keys":[{"key":"000102030405060708090A0B0C0D0E0F1011121314151617"}]}]})",
                            R"({"applications":[{"aid":1,"numberOfKeys":194}]})", R"({"picc":{"keyType":"rsa"}})"})
        EXPECT_THROW(DESFireCard::fromJson(bad), std::invalid_argument) << bad;
}

// The host half of the model's own messaging: enough of a client to run every file kind under
// every session kind, with the forms the transcripts above pin down.
class ModelHost {
public:
    enum class Mode { Plain, Mac, Full };

    explicit ModelHost(DESFireCard& card) : m_card(card) { }

    uint8_t authenticate(AuthKind kind, const Bytes& key, uint8_t keyNo = 0)
    {
        const uint8_t command = kind == AuthKind::Native ? 0x0A : kind == AuthKind::Iso ? 0x1A : 0xAA;
        Bytes answer = send({command, keyNo});
        if (answer[0] != 0xAF) return answer[0];
        Sim::DESFireAuth::HostHandshake host;
        const Bytes token = host.respond(kind, key, tail(answer, 1), filled(answer.size() - 1, 0x51));
        answer = send(cat({0xAF}, token));
        if (answer[0] != 0x00) return answer[0];
        return host.verify(tail(answer, 1), m_sm) ? 0x00 : 0xFA;
    }

    // A command whose request carries no data of its own; `data` the answer's, MAC checked.
    uint8_t command(const Bytes& request, Mode mode, Bytes& data, size_t length = Messaging::npos)
    {
        if (m_sm.ev1()) m_sm.cmac(request);
        Bytes collected;
        const uint8_t st = collect(request, collected);
        if (st != 0x00) return st;
        if (mode == Mode::Full) return m_sm.openAnswer(collected, length, data) ? 0x00 : 0xEE;
        const size_t mac = m_sm.ev1() ? 8 : mode == Mode::Mac ? 4 : 0;
        if (collected.size() < mac) return 0xEE;
        data.assign(collected.begin(), collected.end() - static_cast<long>(mac));
        const Bytes given = tail(collected, data.size());
        if (m_sm.ev1()) return m_sm.mac(cat(data, {0x00})) == given ? 0x00 : 0xEE;
        if (mac) return m_sm.legacyMac(data) == given ? 0x00 : 0xEE;
        return 0x00;
    }

    // A write of `data` after `header` (code first) in the file's mode, cut into frames of 60.
    uint8_t write(const Bytes& header, const Bytes& data, Mode mode)
    {
        Bytes request = header;
        if (mode == Mode::Full) {
            request = cat(header, m_sm.sealRequest(header, data));
        } else {
            request = cat(header, data);
            if (mode == Mode::Mac) request = cat(request, m_sm.requestMac(request, header.size()));
            else if (m_sm.ev1()) m_sm.cmac(request);
        }
        Bytes answer = send(Bytes(request.begin(), request.begin() + static_cast<long>(std::min<size_t>(60, request.size()))));
        for (size_t at = 60; at < request.size() && answer[0] == 0xAF; at += 59)
            answer = send(cat({0xAF}, Bytes(request.begin() + static_cast<long>(at),
                                            request.begin() + static_cast<long>(std::min(at + 59, request.size())))));
        if (answer[0] != 0x00 || !m_sm.ev1()) return answer[0];
        return m_sm.mac({0x00}) == tail(answer, 1) ? 0x00 : 0xEE;
    }

    const Messaging& session() const { return m_sm; }

private:
    Bytes send(const Bytes& frame)
    {
        Bytes answer;
        m_card.apdu(frame, answer);
        if (answer.empty()) answer = {0xEE};
        return answer;
    }

    uint8_t collect(Bytes request, Bytes& data)
    {
        for (;;) {
            const Bytes answer = send(request);
            if (answer[0] != 0x00 && answer[0] != 0xAF) return answer[0];
            data.insert(data.end(), answer.begin() + 1, answer.end());
            if (answer[0] == 0x00) return 0x00;
            request = {0xAF};
        }
    }

    DESFireCard& m_card;
    Messaging m_sm;
};

Bytes header(uint8_t code, uint8_t fileNo, uint32_t offset, uint32_t length)
{
    Bytes h{code, fileNo};
    for (uint32_t v : {offset, length})
        for (int i = 0; i < 3; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return h;
}

TEST(DESFireChip, FilesRecordsValuesAndChainsUnderEverySessionKind)
{
    const struct
    {
        const char* name;
        AuthKind kind;
        uint8_t flags;
        size_t keySize;
    } kinds[] = {{"0A", AuthKind::Native, 0x00, 16},
                 {"1A 2K3DES", AuthKind::Iso, 0x00, 16},
                 {"1A 3K3DES", AuthKind::Iso, 0x40, 24},
                 {"AA", AuthKind::Aes, 0x80, 16}};
    using Mode = ModelHost::Mode;
    for (const auto& k : kinds) {
        for (const Mode mode : {Mode::Plain, Mode::Mac, Mode::Full}) {
            const int commSet = mode == Mode::Full ? 3 : mode == Mode::Mac ? 1 : 0;
            SCOPED_TRACE(std::string(k.name) + ", communication " + std::to_string(commSet));
            const Bytes key = filled(k.keySize, 0x31);
            nlohmann::json files = nlohmann::json::array();
            // Rights: read key 1, write key 0, read-write key 0, change key 0; file 6 free.
            for (const auto& [no, type] : std::vector<std::pair<int, const char*>>{
                     {1, "data"}, {2, "backup"}, {3, "value"}, {4, "linear"}, {5, "cyclic"}})
                files.push_back({{"no", no}, {"type", type}, {"commSet", commSet}, {"accessRights", 0x1000},
                                 {"size", 150}, {"upperLimit", 1000}, {"value", 100}, {"recordSize", 40},
                                 {"maxRecords", 3}, {"limitedCreditEnabled", true}});
            files.push_back({{"no", 6}, {"type", "data"}, {"commSet", commSet}, {"accessRights", 0xEEEE}, {"size", 8}});
            nlohmann::json app = {{"aid", AID}, {"keySettings", 0x0F}, {"numberOfKeys", k.flags | 2}, {"files", files}};
            app["keys"] = nlohmann::json::array({{{"key", String::toHex(key)}}, {{"key", String::toHex(key)}}});
            nlohmann::json image = {{"applications", nlohmann::json::array({app})}};
            auto card = DESFireCard::fromJson(image.dump());
            card->activate();
            ModelHost host(*card);
            Bytes data;
            ASSERT_EQ(host.command({0x5A, 0x56, 0x34, 0x12}, Mode::Plain, data), 0x00);
            ASSERT_EQ(host.authenticate(k.kind, key), 0x00);
            EXPECT_EQ(host.session().scheme(), k.kind == AuthKind::Native ? Sim::DESFireAuth::Scheme::Legacy
                                                                          : Sim::DESFireAuth::Scheme::EV1);

            // 130 bytes out over three frames, back over several, in the file's mode.
            const Bytes bytes = filled(130, 0x11);
            ASSERT_EQ(host.write(header(0x3D, 1, 10, 130), bytes, mode), 0x00);
            ASSERT_EQ(host.write(header(0x3D, 2, 0, 130), bytes, mode), 0x00);
            ASSERT_EQ(host.write(header(0x3B, 4, 0, 40), filled(40, 0x60), mode), 0x00);
            ASSERT_EQ(host.write(header(0x3B, 5, 0, 40), filled(40, 0x70), mode), 0x00);
            const Bytes credit = mode == Mode::Plain ? Bytes{0x0C, 3, 50, 0, 0, 0} : Bytes{0x0C, 3};
            ASSERT_EQ(host.write(credit, mode == Mode::Plain ? Bytes{} : Bytes{50, 0, 0, 0}, mode), 0x00);
            ASSERT_EQ(host.command({0xC7}, Mode::Plain, data), 0x00);
            // A debit dropped by an abort.
            const Bytes debit = mode == Mode::Plain ? Bytes{0xDC, 3, 30, 0, 0, 0} : Bytes{0xDC, 3};
            ASSERT_EQ(host.write(debit, mode == Mode::Plain ? Bytes{} : Bytes{30, 0, 0, 0}, mode), 0x00);
            ASSERT_EQ(host.command({0xA7}, Mode::Plain, data), 0x00);

            // Read right: key 1, in a new session of the same kind.
            ModelHost reader(*card);
            ASSERT_EQ(reader.authenticate(k.kind, key, 1), 0x00);
            Bytes back;
            ASSERT_EQ(reader.command(header(0xBD, 1, 10, 130), mode, back, 130), 0x00);
            EXPECT_EQ(back, bytes);
            ASSERT_EQ(reader.command(header(0xBD, 2, 0, 0), mode, back, 150), 0x00);
            EXPECT_EQ(back, cat(bytes, Bytes(20, 0)));
            ASSERT_EQ(reader.command(header(0xBB, 4, 0, 1), mode, back, 40), 0x00);
            EXPECT_EQ(back, filled(40, 0x60));
            ASSERT_EQ(reader.command(header(0xBB, 5, 0, 0), mode, back, 40), 0x00);
            EXPECT_EQ(back, filled(40, 0x70));
            ASSERT_EQ(reader.command({0x6C, 3}, mode, back, 4), 0x00);
            EXPECT_EQ(back, (Bytes{150, 0, 0, 0}));
            // A free right reads in plain inside the session (EV1: with the session's CMAC).
            ASSERT_EQ(reader.command(header(0xBD, 6, 0, 8), Mode::Plain, back), 0x00);
            EXPECT_EQ(back, Bytes(8, 0));
            Bytes ids;
            ASSERT_EQ(reader.command({0x6F}, Mode::Plain, ids), 0x00);
            EXPECT_EQ(ids, (Bytes{1, 2, 3, 4, 5, 6}));
            EXPECT_TRUE(card->session().with(1));
        }
    }
}

// --- NFC::DESFire against the model ------------------------------------------------------------

DESFire::KeySettings1 openSettings()
{
    DESFire::KeySettings1 s = DESFire::KeySettings1::decode(0x0F);
    s.changeKeyAccessRights = 0;
    return s;
}

class DESFireModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = std::make_shared<Sim::ReaderCore>();
        driver = std::make_shared<Sim::CoreDriver>(core);
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        model = std::make_shared<DESFireCard>();
        core->placeCard(model);
        tap();
    }

    // A search selects the card, as the card manager's polling does.
    void tap()
    {
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
        ASSERT_EQ(type, NFC::Tag::DESFire);
        card = std::make_shared<DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    }

    // A fresh application with four keys (all zero) and one file of each kind.
    void makeApplication(uint16_t rights = 0xEEEE)
    {
        ASSERT_EQ(card->selectApplication(0), DESFire::None);
        ASSERT_EQ(card->createApplication(AID, openSettings(), {4}), DESFire::None);
        ASSERT_EQ(card->selectApplication(AID), DESFire::None);
        ASSERT_EQ(card->createDataFile(1, DESFire::Plain, rights, 128), DESFire::None);
        ASSERT_EQ(card->createBackupFile(2, DESFire::Plain, rights, 64), DESFire::None);
        ASSERT_EQ(card->createValueFile(3, DESFire::Plain, rights, 0, 1000, 100, true, false), DESFire::None);
        ASSERT_EQ(card->createLinearRecordFile(4, DESFire::Plain, rights, 16, 3), DESFire::None);
        ASSERT_EQ(card->createCyclicRecordFile(5, DESFire::Plain, rights, 8, 4), DESFire::None);
    }

    DESFire::Error auth(uint8_t keyNo, const Bytes& key) { return card->authenticate(keyNo, key); }

    std::shared_ptr<Sim::ReaderCore> core;
    std::shared_ptr<Sim::CoreDriver> driver;
    std::shared_ptr<DESFireCard> model;
    std::shared_ptr<DESFire> card;
};

TEST_F(DESFireModel, LifeOfAnApplication)
{
    makeApplication();
    Bytes ids;
    ASSERT_EQ(card->getFileIDs(ids), DESFire::None);
    EXPECT_EQ(ids, (Bytes{1, 2, 3, 4, 5}));
    DESFire::FileSettings fs;
    ASSERT_EQ(card->getFileSettings(4, fs), DESFire::None);
    EXPECT_EQ(fs.fileType, 3u);
    EXPECT_EQ(fs.recordSize, 16u);
    EXPECT_EQ(fs.maxRecords, 3u);
    EXPECT_EQ(fs.currentRecords, 0u);
    ASSERT_EQ(card->getFileSettings(3, fs), DESFire::None);
    EXPECT_EQ(fs.upperLimit, 1000u);
    EXPECT_TRUE(fs.limitedCreditEnabled);

    // 100 bytes out in two frames and back in two.
    const Bytes data = filled(100, 7);
    ASSERT_EQ(card->writeData(1, 10, data, false, false, {}), DESFire::None);
    Bytes back;
    ASSERT_EQ(card->readData(1, 10, 100, back, false), DESFire::None);
    EXPECT_EQ(back, data);
    back.clear();
    ASSERT_EQ(card->readData(1, 0, 0, back, false), DESFire::None);
    EXPECT_EQ(back.size(), 128u);

    // Backup file: visible after commit only.
    ASSERT_EQ(card->writeData(2, 0, filled(64, 1), false, false, {}), DESFire::None);
    back.clear();
    ASSERT_EQ(card->readData(2, 0, 64, back, false), DESFire::None);
    EXPECT_EQ(back, Bytes(64, 0));
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    back.clear();
    ASSERT_EQ(card->readData(2, 0, 64, back, false), DESFire::None);
    EXPECT_EQ(back, filled(64, 1));

    // Values with commit and with abort.
    uint32_t value = 0;
    ASSERT_EQ(card->credit(3, 50, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card->debit(3, 20, false, true, true, {}), DESFire::None);
    ASSERT_EQ(card->getValue(3, value, false), DESFire::None);
    EXPECT_EQ(value, 100u);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    ASSERT_EQ(card->getValue(3, value, false), DESFire::None);
    EXPECT_EQ(value, 130u);
    ASSERT_EQ(card->debit(3, 30, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card->abortTransaction(), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::NoChanges);
    ASSERT_EQ(card->getValue(3, value, false), DESFire::None);
    EXPECT_EQ(value, 130u);

    // Records, newest first by offset, sent oldest first.
    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(card->writeRecord(4, 0, Bytes(16, i), false, false), DESFire::None);
        ASSERT_EQ(card->commitTransaction(), DESFire::None);
    }
    back.clear();
    ASSERT_EQ(card->readRecords(4, 0, 2, 16, back, false), DESFire::None);
    EXPECT_EQ(back, cat(Bytes(16, 2), Bytes(16, 3)));
    back.clear();
    ASSERT_EQ(card->readRecords(4, 2, 1, 16, back, false), DESFire::None);
    EXPECT_EQ(back, Bytes(16, 1));
    EXPECT_EQ(card->readRecords(4, 3, 1, 16, back, false), DESFire::BoundaryError);
    EXPECT_EQ(card->readRecords(4, 1, 3, 16, back, false), DESFire::BoundaryError);
    // A full linear file takes no more.
    EXPECT_EQ(card->writeRecord(4, 0, Bytes(16, 9), false, false), DESFire::BoundaryError);
    ASSERT_EQ(card->clearRecordFile(4), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    EXPECT_EQ(card->readRecords(4, 0, 0, 16, back, false), DESFire::BoundaryError);

    // Delete the file and the application; the card is as it was.
    ASSERT_EQ(card->deleteFile(5), DESFire::None);
    EXPECT_EQ(card->deleteFile(5), DESFire::FileNotFound);
    ASSERT_EQ(card->selectApplication(0), DESFire::None);
    ASSERT_EQ(card->deleteApplication(AID), DESFire::None);
    std::vector<uint32_t> aids;
    ASSERT_EQ(card->getApplicationIDs(aids), DESFire::None);
    EXPECT_TRUE(aids.empty());
    EXPECT_EQ(card->selectApplication(AID), DESFire::ApplicationNotFound);

    // Format needs the PICC master key and leaves no application; in the session every answer
    // carries the card's CMAC, which the host checks and removes.
    ASSERT_EQ(card->createApplication(AID, openSettings(), {1}), DESFire::None);
    EXPECT_EQ(card->format(), DESFire::AuthenticationError);
    ASSERT_EQ(auth(0, Zero), DESFire::None);
    Bytes uid;
    ASSERT_EQ(card->getCardUID(uid), DESFire::None);
    EXPECT_EQ(uid.size(), 16u); // enciphered with its CRC
    ASSERT_EQ(card->format(), DESFire::None);
    ASSERT_EQ(card->getApplicationIDs(aids), DESFire::None);
    EXPECT_TRUE(aids.empty());
    uint32_t free = 0;
    ASSERT_EQ(card->freeMem(free), DESFire::None);
    EXPECT_EQ(free, model->freeMemory());
    EXPECT_TRUE(model->session().with(0));
}

TEST_F(DESFireModel, HostAuthenticationAgreesWithTheCard)
{
    // Fixed randomness on both sides: the session keys must be the rule's.
    const Bytes rndA = String::fromHex("0102030405060708"), rndB = String::fromHex("A1A2A3A4A5A6A7A8");
    model->random().setFixed({rndB});
    {
        Sim::FixedRandom rnd(rndA);
        ASSERT_EQ(auth(0, Zero), DESFire::None);
    }
    EXPECT_EQ(card->sessionKey(), String::fromHex("01020304A1A2A3A401020304A1A2A3A4"));
    EXPECT_EQ(model->session().sm.key(), card->sessionKey());

    makeApplication(0x1023); // read key 1, write key 0, read-write key 2, change key 3
    const Bytes key(String::fromHex("00112233445566778899AABBCCDDEEFF"));
    ASSERT_EQ(auth(0, Zero), DESFire::None);
    ASSERT_EQ(card->changeKey(0, key, {}), DESFire::None);
    // The session stood on the old key 0: gone, and the old key no longer works.
    EXPECT_FALSE(model->session().active());
    EXPECT_EQ(auth(0, Zero), DESFire::AuthenticationError);
    ASSERT_EQ(auth(0, key), DESFire::None);
    EXPECT_EQ(model->application(AID)->keys[0].value, key);
    EXPECT_EQ(model->application(AID)->keys[0].version, 0x55); // the parity bits of 00 11 .. 77
    EXPECT_EQ(card->sessionKey(), model->session().sm.key());

    // Key 1 under key 0 (change rights 0) in the host's form, XORed with the old value but
    // without the CRC of the new key: a card refuses it and ends the session (a listed flow).
    const Bytes key1(String::fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0"));
    EXPECT_EQ(card->changeKey(1, key1, Zero), DESFire::IntegrityError);
    EXPECT_EQ(model->application(AID)->keys[1].value, Zero);
    EXPECT_FALSE(model->session().active());

    // Key settings under the session, and the session's chain goes on after it.
    ASSERT_EQ(auth(0, key), DESFire::None);
    DESFire::KeySettings1 s = openSettings();
    s.freeDirectoryList = false;
    ASSERT_EQ(card->changeKeySettings(s), DESFire::None);
    EXPECT_EQ(model->application(AID)->keySettings, 0x0D);
    Bytes ids;
    ASSERT_EQ(card->getFileIDs(ids), DESFire::None);
    EXPECT_EQ(ids.size(), 5u);
    ASSERT_EQ(auth(1, Zero), DESFire::None);
    EXPECT_EQ(card->getFileIDs(ids), DESFire::AuthenticationError);
    EXPECT_FALSE(model->session().active()); // an error status ends it

    // A corrupted cryptogram: 1E, key unchanged.
    ASSERT_EQ(auth(0, key), DESFire::None);
    Bytes crypto = card->encodeDataEV1Full(key1, {0xC4, 0x00});
    crypto[5] ^= 0x40;
    EXPECT_EQ(card->changeKeyCrypto(0, crypto), DESFire::IntegrityError);
    EXPECT_EQ(model->application(AID)->keys[0].value, key);

    // No session: the host refuses; the card refuses a plain settings byte.
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    EXPECT_EQ(card->changeKeySettings(s), DESFire::AuthenticationError);
}

TEST_F(DESFireModel, AccessRules)
{
    makeApplication(0x1023);
    // Settings of the application stay free (bit 1); the files need keys.
    struct Case
    {
        const char* name;
        std::function<DESFire::Error()> call;
        uint32_t status;
    } cases[] = {
        {"read without key", [&] { Bytes d; return card->readData(1, 0, 1, d, false); }, 0xAE},
        {"unknown file", [&] { Bytes d; return card->readData(9, 0, 1, d, false); }, 0xF0},
        {"unknown application", [&] { return card->selectApplication(0x777777); }, 0xA0},
        {"change settings without key", [&] { return card->setFileSettings(1, DESFire::Plain, 0xEEEE); }, 0xAE},
        {"duplicate file", [&] { return card->createDataFile(1, DESFire::Plain, 0xEEEE, 8); }, 0xDE},
        {"key change without session", [&] { return card->changeKeyCrypto(0, {}); }, 0xAE},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.status) << c.name;

    ASSERT_EQ(auth(1, Zero), DESFire::None);
    Bytes d;
    EXPECT_EQ(card->readData(1, 0, 4, d, false), DESFire::None);
    EXPECT_EQ(card->readData(1, 120, 9, d, false), DESFire::BoundaryError);
    // Key 1 may read but not write (write is key 0, read-write key 2).
    ASSERT_EQ(auth(1, Zero), DESFire::None);
    EXPECT_EQ(card->writeData(1, 0, {1}, false, false, {}), DESFire::AuthenticationError);
    ASSERT_EQ(auth(2, Zero), DESFire::None);
    EXPECT_EQ(card->writeData(1, 0, {1}, false, false, {}), DESFire::None);
    EXPECT_EQ(card->credit(3, 1, false, false, false, {}), DESFire::None);
    // Read rights are not credit rights.
    ASSERT_EQ(auth(1, Zero), DESFire::None);
    EXPECT_EQ(card->credit(3, 1, false, false, false, {}), DESFire::AuthenticationError);

    // F never: no key opens it. ChangeFileSettings through a change key takes the settings
    // enciphered; the host's plain form is refused (a listed flow), the chip's form taken.
    ASSERT_EQ(auth(3, Zero), DESFire::None);
    EXPECT_EQ(card->setFileSettings(1, DESFire::Plain, 0xFFF3), DESFire::LengthError);
    EXPECT_FALSE(model->session().active());
    ASSERT_EQ(auth(3, Zero), DESFire::None);
    Bytes answer;
    ASSERT_TRUE(card->iso14443()->TDX4(cat({0x5F, 0x01}, card->encodeDataEV1Full({0x00, 0xF3, 0xFF}, {0x5F, 0x01})), answer));
    ASSERT_EQ(answer.size(), 9u);
    EXPECT_EQ(answer[0], 0x00);
    EXPECT_EQ(model->application(AID)->files[1].accessRights, 0xFFF3);
    ASSERT_EQ(auth(0, Zero), DESFire::None);
    EXPECT_EQ(card->readData(1, 0, 1, d, false), DESFire::PermissionDenied);
    // A key-protected file in MAC mode answers with the session's CMAC over data and status,
    // which the host checks and takes off.
    ASSERT_EQ(auth(3, Zero), DESFire::None);
    ASSERT_TRUE(card->iso14443()->TDX4(cat({0x5F, 0x01}, card->encodeDataEV1Full({0x01, 0x33, 0x33}, {0x5F, 0x01})), answer));
    EXPECT_EQ(answer[0], 0x00);
    EXPECT_EQ(model->application(AID)->files[1].commSet, DESFire::Mac);
    ASSERT_EQ(auth(3, Zero), DESFire::None);
    Bytes macd;
    ASSERT_EQ(card->readData(1, 0, 1, macd, false), DESFire::None);
    EXPECT_EQ(macd, Bytes{0x01});
    // An answer MAC spoiled on the way: the host notices.
    core->injectFault({Sim::ReaderCore::Fault::Kind::FlipBit, Sim::ReaderCore::Medium::Card, -1, 1, 8 * 2});
    EXPECT_EQ(card->readData(1, 0, 1, macd, false), DESFire::CMACMismatch);

    // Malformed requests: a wrong length is 7E, an over-long frame too.
    ASSERT_TRUE(card->iso14443()->TDX4({0x5A, 0x00}, answer));
    EXPECT_EQ(answer, Bytes{0x7E});
    ASSERT_TRUE(card->iso14443()->TDX4(Bytes(61, 0x3D), answer));
    EXPECT_EQ(answer, Bytes{0x7E});
    ASSERT_TRUE(card->iso14443()->TDX4({0x99}, answer));
    EXPECT_EQ(answer, Bytes{0x1C});
}

TEST_F(DESFireModel, ChainsAndTheirEnds)
{
    makeApplication();
    ASSERT_EQ(card->writeData(1, 0, filled(128), false, false, {}), DESFire::None);
    // The card sends at most 59 bytes per frame.
    Bytes answer;
    ASSERT_TRUE(card->iso14443()->TDX4({0xBD, 0x01, 0, 0, 0, 0x80, 0, 0}, answer));
    EXPECT_EQ(answer.size(), 60u);
    EXPECT_EQ(answer[0], 0xAF);
    // Another command abandons the chain: AF then has nothing to continue.
    ASSERT_TRUE(card->iso14443()->TDX4({0x6E}, answer));
    EXPECT_EQ(answer[0], 0x00);
    ASSERT_TRUE(card->iso14443()->TDX4({0xAF}, answer));
    EXPECT_EQ(answer, Bytes{0x1C});

    // A write chain abandoned after its first frame leaves the file alone.
    ASSERT_TRUE(card->iso14443()->TDX4(cat(Bytes{0x3D, 0x01, 0, 0, 0, 100, 0, 0}, Bytes(52, 0xEE)), answer));
    EXPECT_EQ(answer, Bytes{0xAF});
    ASSERT_TRUE(card->iso14443()->TDX4({0x6E}, answer));
    Bytes back;
    const Bytes written = filled(128);
    ASSERT_EQ(card->readData(1, 0, 52, back, false), DESFire::None);
    EXPECT_EQ(back, Bytes(written.begin(), written.begin() + 52));
    // More bytes than announced: 7E.
    ASSERT_TRUE(card->iso14443()->TDX4(cat(Bytes{0x3D, 0x01, 0, 0, 0, 2, 0, 0}, Bytes(3, 0xEE)), answer));
    EXPECT_EQ(answer, Bytes{0x7E});

    // The version frames, as configured, in and out of a session.
    model->version().hw[5] = 0x18;
    DESFire::Version v;
    ASSERT_EQ(card->getVersion(v), DESFire::None);
    EXPECT_EQ(v.uid, model->uid());
    EXPECT_EQ(v.hwStorageSize, 0x18);
    EXPECT_NE(v.toString().find("DESFire EV1 (4K)"), std::string::npos);
    uint32_t free = 0;
    ASSERT_EQ(card->freeMem(free), DESFire::None);
    EXPECT_EQ(free, model->freeMemory());
    EXPECT_LT(free, 4096u);
    ASSERT_EQ(auth(0, Zero), DESFire::None);
    DESFire::Version inSession;
    ASSERT_EQ(card->getVersion(inSession), DESFire::None);
    EXPECT_EQ(inSession.toString(), v.toString());

    // Many applications come back over AF frames, in and out of a session.
    ASSERT_EQ(card->selectApplication(0), DESFire::None);
    for (uint32_t aid = 1; aid < 24; ++aid) ASSERT_EQ(card->createApplication(aid, openSettings(), {1}), DESFire::None);
    std::vector<uint32_t> aids;
    ASSERT_EQ(card->getApplicationIDs(aids), DESFire::None);
    EXPECT_EQ(aids.size(), 24u);
    ASSERT_EQ(auth(0, Zero), DESFire::None);
    aids.clear();
    ASSERT_EQ(card->getApplicationIDs(aids), DESFire::None);
    EXPECT_EQ(aids.size(), 24u);
}

TEST_F(DESFireModel, TransactionsEndWithSelectFieldAndCommit)
{
    makeApplication();
    uint32_t value = 0;
    // Limits: above the upper limit and below the lower one.
    EXPECT_EQ(card->credit(3, 901, false, false, false, {}), DESFire::BoundaryError);
    EXPECT_EQ(card->debit(3, 101, false, false, false, {}), DESFire::BoundaryError);
    // Limited credit gives back at most what the last transaction debited.
    EXPECT_EQ(card->limitedCredit(3, 1), DESFire::BoundaryError);
    ASSERT_EQ(card->debit(3, 40, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    EXPECT_EQ(card->limitedCredit(3, 41), DESFire::BoundaryError);
    ASSERT_EQ(card->limitedCredit(3, 40), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    ASSERT_EQ(card->getValue(3, value, false), DESFire::None);
    EXPECT_EQ(value, 100u);

    // A select drops what is pending.
    ASSERT_EQ(card->credit(3, 5, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    EXPECT_EQ(card->commitTransaction(), DESFire::NoChanges);
    // So does the card leaving the field.
    ASSERT_EQ(card->writeRecord(5, 0, Bytes(8, 1), false, false), DESFire::None);
    core->removeCard();
    core->placeCard(model);
    tap();
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    EXPECT_EQ(card->commitTransaction(), DESFire::NoChanges);

    // A cyclic file of 4 keeps 3 records: the oldest goes. The same under a host-key session.
    for (uint8_t i = 1; i <= 5; ++i) {
        if (i == 4) {
            ASSERT_EQ(auth(0, Zero), DESFire::None);
        }
        ASSERT_EQ(card->writeRecord(5, 0, Bytes(8, i), false, false), DESFire::None);
        // Two writes in one transaction fill one record.
        ASSERT_EQ(card->writeRecord(5, 4, Bytes(4, 0x80 | i), false, false), DESFire::None);
        ASSERT_EQ(card->commitTransaction(), DESFire::None);
    }
    Bytes back;
    ASSERT_EQ(card->readRecords(5, 0, 0, 8, back, false), DESFire::None);
    ASSERT_EQ(back.size(), 24u);
    EXPECT_EQ(back[0], 3);
    EXPECT_EQ(back[4], 0x83);
    EXPECT_EQ(back[16], 5);
    EXPECT_TRUE(model->session().with(0));
}

TEST_F(DESFireModel, CardImageRoundTrip)
{
    makeApplication();
    ASSERT_EQ(card->writeData(1, 0, filled(20), false, false, {}), DESFire::None);
    ASSERT_EQ(card->writeRecord(4, 0, Bytes(16, 0x42), false, false), DESFire::None);
    ASSERT_EQ(card->credit(3, 7, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    // A 3K3DES and an AES application next to it, with versions. The host creates DES
    // applications only: the chip's frames.
    ASSERT_EQ(card->selectApplication(0), DESFire::None);
    Bytes answer;
    ASSERT_TRUE(card->iso14443()->TDX4({0xCA, 0x42, 0x00, 0x00, 0x0F, 0x42}, answer));
    ASSERT_EQ(answer, Bytes{0x00});
    ASSERT_TRUE(card->iso14443()->TDX4({0xCA, 0x43, 0x00, 0x00, 0x0F, 0x81}, answer));
    ASSERT_EQ(answer, Bytes{0x00});
    // A 3DES key's version is its parity bits: 90 93 96 99 9C 9F A2 A5 give 0 1 0 1 0 1 0 1.
    model->application(0x000042)->keys[1] = {filled(24, 0x90), 0x55};
    model->application(0x000043)->keys[0] = {filled(16, 0xA0), 0x07};
    model->random().setFixed({String::fromHex("1122334455667788")});
    const std::string image = model->dump();
    auto copy = DESFireCard::fromJson(image);
    EXPECT_EQ(copy->dump(), image);
    const auto j = nlohmann::json::parse(image);
    EXPECT_EQ(j["kind"], "desfire");
    EXPECT_EQ(j["applications"][2]["aid"], AID);
    EXPECT_EQ(j["applications"][2]["files"][2]["value"], 107);
    EXPECT_EQ(j["applications"][0]["keys"][1]["key"], String::toHex(filled(24, 0x90)));
    EXPECT_EQ(j["applications"][0]["keys"][1]["version"], 0x55);
    EXPECT_EQ(j["applications"][1]["keys"][0]["version"], 7);
    EXPECT_EQ(copy->application(0x000043)->keyType, Sim::DESFireAuth::KeyType::AES);

    // The copy answers as the original: same data, same fixed card challenge.
    core->placeCard(copy);
    tap();
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    Bytes back;
    ASSERT_EQ(card->readData(1, 0, 20, back, false), DESFire::None);
    EXPECT_EQ(back, filled(20));
    ASSERT_TRUE(card->iso14443()->TDX4({0x1A, 0x00}, answer));
    NFC::Crypto c(NFC::Crypto::CBC_3DES, Zero);
    EXPECT_EQ(answer, cat({0xAF}, c.encrypt(String::fromHex("1122334455667788"))));
    // GetKeyVersion of the AES key.
    ASSERT_TRUE(card->iso14443()->TDX4({0x5A, 0x43, 0x00, 0x00}, answer));
    ASSERT_TRUE(card->iso14443()->TDX4({0x64, 0x00}, answer));
    EXPECT_EQ(answer, (Bytes{0x00, 0x07}));

    for (const char* bad : {"{", R"({"applications":[{"aid":0}]})", R"({"applications":[{"aid":1,"numberOfKeys":0}]})",
                            R"({"applications":[{"aid":1,"files":[{"no":40}]}]})",
                            R"({"applications":[{"aid":1,"files":[{"no":1,"type":"nope"}]}]})",
                            R"({"version":{"hw":"0102"}})"})
        EXPECT_THROW(DESFireCard::fromJson(bad), std::invalid_argument) << bad;
}

// --- the shared module's two halves --------------------------------------------------------------

TEST(DESFireAuthModule, HostAndCardHalvesMeet)
{
    const Bytes key = String::fromHex("F930C2561FCEE9CA755B55034A357080");
    Sim::DESFireAuth::CardHandshake cardSide;
    Sim::DESFireAuth::HostHandshake host;
    const Bytes rndBenc = cardSide.begin(key, String::fromHex("B98E48BAA141EBBE"));
    const Bytes cryptogram = host.respond(AuthKind::Iso, key, rndBenc, String::fromHex("3399EE501C6F405E"));
    Bytes answer;
    Messaging cardSession, hostSession;
    ASSERT_TRUE(cardSide.finish(cryptogram, answer, cardSession));
    ASSERT_TRUE(host.verify(answer, hostSession));
    EXPECT_EQ(cardSession.key(), hostSession.key());
    // The golden transcript of the same case.
    EXPECT_EQ(cat({0xAF}, rndBenc), String::fromHex("AF75BEDFA678727BD8"));
    EXPECT_EQ(cat({0xAF}, cryptogram), String::fromHex("AF6C72AAD4328393EF4D08F9BFA9BF507C"));
    EXPECT_EQ(cardSession.key(), String::fromHex("3399EE50B98E48BA1C6F405EA141EBBE"));

    // The host seals, the card opens; both chains end in the same place. A wrong header or
    // length is refused.
    for (const Bytes& header : {Bytes{0x54}, Bytes{0x55}}) {
        Messaging h = hostSession, c = cardSession;
        const Bytes sealed = h.sealRequest({0x54}, {0x0F});
        Bytes value, trailer;
        EXPECT_EQ(c.openRequest(header, sealed, 1, 0, value, trailer), header == Bytes{0x54});
        if (header == Bytes{0x54}) {
            EXPECT_EQ(value, Bytes{0x0F});
            EXPECT_EQ(h.iv(), c.iv());
        }
        Messaging other = cardSession;
        EXPECT_FALSE(other.openRequest({0x54}, sealed, 5, 0, value, trailer));
    }
    // A wrong cryptogram fails the card's half.
    cardSide.begin(key, String::fromHex("B98E48BAA141EBBE"));
    Bytes bad = cryptogram;
    bad[12] ^= 1;
    EXPECT_FALSE(cardSide.finish(bad, answer, cardSession));
}

} // namespace
