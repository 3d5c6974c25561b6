// NFC::DESFireEV2 end to end through the TWN4 simulator on a pty: the reader facade and the
// TWN4 driver in front, the EV2 card model behind. Also counts what an EV2 authentication and
// MAC-mode transfers of 100 bytes cost on the card link and on the serial line.
#include "String.h"
#include "nfc/DESFireEV2.h"
#include "nfc/NFCReader.h"
#include "sim/desfire/DESFireEV2Card.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

using NFC::Bytes;
using NFC::DESFire;
using NFC::DESFireEV2;

namespace {

constexpr uint32_t AID = 0xE20001;
const Bytes Key1 = String::fromHex("00112233445566778899AABBCCDDEEFF");

// One application: key 1 (AES) guards a MAC-mode backup file of 128 bytes.
const char* Image = R"({"kind":"desfire-ev2","uid":"04A1B2C3D4E5F6",
  "applications":[{"aid":14811137,"keySettings":15,"numberOfKeys":130,
    "keys":[{"key":"00000000000000000000000000000000"},{"key":"00112233445566778899AABBCCDDEEFF"}],
    "files":[{"no":2,"type":"backup","commSet":1,"accessRights":4369,"size":128}]}]})";

struct Cost
{
    size_t exchanges = 0, bytes = 0;
    uint64_t serialRequests = 0;
    double ms = 0;
};

class Meter {
public:
    Meter(Sim::ReaderCore& core, Sim::Twn4Simulator& sim) : m_core(core), m_sim(sim) { start(); }
    void start()
    {
        m_core.clearLog();
        m_requests = m_sim.requests();
        m_t0 = std::chrono::steady_clock::now();
    }
    Cost stop() const
    {
        Cost c;
        c.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_t0).count();
        for (const auto& e : m_core.log()) {
            if (e.medium != Sim::ReaderCore::Medium::Card) continue;
            ++c.exchanges;
            c.bytes += e.request.size() + e.answer.size();
        }
        c.serialRequests = m_sim.requests() - m_requests;
        return c;
    }

private:
    Sim::ReaderCore& m_core;
    Sim::Twn4Simulator& m_sim;
    uint64_t m_requests = 0;
    std::chrono::steady_clock::time_point m_t0;
};

void report(const char* what, const Cost& c)
{
    std::printf("[ EV2 cost ] %-28s %2zu card exchanges, %4zu card bytes, %2llu TWN4 requests, %7.2f ms\n", what,
                c.exchanges, c.bytes, static_cast<unsigned long long>(c.serialRequests), c.ms);
}

TEST(DESFireEV2Twn4, AuthenticateWriteReadCommitOverThePty)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    auto model = Sim::DESFireEV2Card::fromJson(Image);
    ASSERT_EQ(model->kind(), "desfire-ev2");
    core->placeCard(model);
    Twn4Testing::PatientProbes probes;
    Sim::Twn4Simulator sim(core);
    ASSERT_TRUE(sim.start()) << sim.error();
    NFC::Reader reader;
    ASSERT_TRUE(reader.open(sim.path(), 115200)) << reader.error().what();
    auto tag = reader.searchTag(10000);
    ASSERT_NE(tag, nullptr);
    ASSERT_EQ(tag->type(), NFC::Tag::DESFire);

    const DESFire::Version v = DESFireEV2::version(tag->iso14443());
    EXPECT_EQ(v.hwMajorVersion, 0x12);
    EXPECT_EQ(v.uid, tag->uid());
    auto card = std::make_shared<DESFireEV2>(tag->iso14443(), tag->uid(), tag->ats());
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);

    Meter meter(*core, sim);
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    const Cost auth = meter.stop();

    const Bytes data = String::fromHex(std::string(200, 'A'));
    meter.start();
    ASSERT_EQ(card->writeData(2, 8, data, false, true, {}), DESFire::None);
    const Cost write = meter.stop();

    meter.start();
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    const Cost commit = meter.stop();

    meter.start();
    Bytes back;
    ASSERT_EQ(card->readData(2, 8, 100, back, true), DESFire::None);
    const Cost read = meter.stop();
    EXPECT_EQ(back, data);
    // The file's mode, asked once in the session (MAC-mode GetFileSettings), write, commit, read.
    EXPECT_EQ(card->commandCounter(), 4);
    EXPECT_EQ(model->ev2Session().counter, 4);

    // Two frames each way for the authentication; the file's mode (F5 fileNo MAC, 00 settings
    // MAC), then 116 bytes of request in two frames for the write; a 100-byte answer with its
    // MAC in two frames for the read.
    EXPECT_EQ(auth.exchanges, 2u);
    EXPECT_EQ(auth.bytes, 3u + 17u + 33u + 33u);
    EXPECT_EQ(write.exchanges, 3u);
    EXPECT_EQ(write.bytes, 10u + 16u + 60u + 57u + 1u + 9u);
    EXPECT_EQ(commit.exchanges, 1u);
    EXPECT_EQ(read.exchanges, 2u);
    EXPECT_EQ(read.bytes, 16u + 1u + 108u + 2u);
    report("EV2First", auth);
    report("MAC-mode write of 100 bytes", write);
    report("commit", commit);
    report("MAC-mode read of 100 bytes", read);

    // The committed bytes are in the card's image.
    EXPECT_EQ(model->application(AID)->files[2].data, [&] {
        Bytes b(128, 0);
        std::copy(data.begin(), data.end(), b.begin() + 8);
        return b;
    }());
    reader.close();
    sim.stop();
}

} // namespace
