// The host-side cost of EV2 MAC-mode messaging per command: the request MAC and the answer
// check of a read of 100 bytes, against a card that answers at once (scripted driver), and
// the same read without a session. Compare with the serial time of the frames (about 11 ms
// for 130 bytes at 115200 Bd).
#include "Log.h"
#include "nfc/DESFireEV2.h"
#include "nfc/NFCCrypto.h"
#include "sim/nfc/ScriptedDriver.h"

#include <benchmark/benchmark.h>

namespace {

using NFC::Bytes;

class BenchEV2 : public NFC::DESFireEV2 {
public:
    using DESFireEV2::DESFireEV2;
    void open(bool session)
    {
        m_sessionKeyMac = Bytes(16, 0x4C);
        m_transactionId = {0x9D, 0x00, 0xC4, 0xDF};
        m_ev2Authenticated = session;
    }
    void setCounter(uint16_t c) { m_commandCounter = c; }
};

// A read of 100 bytes whose answer (data and MAC) the card computes with the counter as the
// host will have advanced it.
void BM_ReadData100(benchmark::State& state)
{
    Log::setLevel(Log::Info);
    const bool session = state.range(0) != 0;
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    const Bytes data(100, 0x5A);
    uint16_t counter = 0;
    driver->always(Sim::ScriptedDriver::Op::TDX4)
        .respond([&](const Sim::ScriptedDriver::Call&, Sim::ScriptedDriver::Answer& a) {
            a.response = {0x00};
            a.response.insert(a.response.end(), data.begin(), data.end());
            if (session) {
                const uint16_t next = static_cast<uint16_t>(counter + 1);
                Bytes input{0x00, static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8), 0x9D, 0x00, 0xC4, 0xDF};
                input.insert(input.end(), data.begin(), data.end());
                const Bytes mac = NFC::Crypto::MACt(input, Bytes(16, 0x4C));
                a.response.insert(a.response.end(), mac.begin(), mac.end());
            }
        });
    BenchEV2 card(std::make_shared<NFC::ISO14443>(driver), Bytes(7, 0x04), {});
    card.open(session);
    Bytes out;
    for (auto _ : state) {
        counter = card.commandCounter();
        if (card.readData(1, 0, 100, out, false) != NFC::DESFire::None) state.SkipWithError("read failed");
        driver->clearCalls();
    }
}
BENCHMARK(BM_ReadData100)->Arg(0)->Arg(1);

void BM_MACt(benchmark::State& state)
{
    const Bytes input(static_cast<size_t>(state.range(0)), 0x6B);
    for (auto _ : state) benchmark::DoNotOptimize(NFC::Crypto::MACt(input, Bytes(16, 0x4C)));
}
// A request of a read (14 bytes), and the MAC input of a write of 100 bytes (114 bytes).
BENCHMARK(BM_MACt)->Arg(14)->Arg(114);

} // namespace
