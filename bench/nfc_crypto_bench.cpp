// Sanity figures for NFC::Crypto and the frame trace; no targets.
#include "Log.h"
#include "nfc/NFCCrypto.h"
#include "nfc/NFCLog.h"

#include <benchmark/benchmark.h>

namespace {

const NFC::Bytes Key16(16, 0x2B);

void BM_CMAC(benchmark::State& state)
{
    const NFC::Bytes data(static_cast<size_t>(state.range(0)), 0x6B);
    for (auto _ : state) benchmark::DoNotOptimize(NFC::Crypto::CMAC(data, Key16));
}
BENCHMARK(BM_CMAC)->Arg(16)->Arg(256);

// One 16-byte operation on a freshly keyed object, as an authentication step does; the
// argument is the mode (7 3DES, 10 AES).
void BM_EncryptWithKeySetup(benchmark::State& state)
{
    const auto mode = static_cast<NFC::Crypto::Mode>(state.range(0));
    const NFC::Bytes data(16, 0x11);
    for (auto _ : state) {
        NFC::Crypto c(mode, Key16);
        benchmark::DoNotOptimize(c.encrypt(data));
    }
}
BENCHMARK(BM_EncryptWithKeySetup)->Arg(NFC::Crypto::CBC_3DES)->Arg(NFC::Crypto::CBC_AES128);

void BM_CRC32_1KiB(benchmark::State& state)
{
    const NFC::Bytes data(1024, 0xA5);
    for (auto _ : state) benchmark::DoNotOptimize(NFC::Crypto::crc32(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_CRC32_1KiB);

// The two trace lines of one TDX4 exchange (32-byte frames). Lines that are built go to a
// discarding log hook, so syslog itself is not measured.
void BM_TDX4Trace(benchmark::State& state)
{
    const bool debug = state.range(0) != 0;
    Log::setHook([](int, const std::string&) {}, false);
    Log::setLevel(debug ? Log::Debug : Log::Info);
    const NFC::Bytes request(32, 0x5A), response(32, 0x00);
    for (auto _ : state) {
        NFC::Log::outgoingPICC(request);
        NFC::Log::incomingPICC(response);
    }
    Log::setLevel(Log::Debug);
    Log::setHook(nullptr);
    state.SetLabel(debug ? "debug" : "info");
}
BENCHMARK(BM_TDX4Trace)->Arg(0)->Arg(1);

} // namespace
