// The TCP service on loopback, the manager on the TWN4 simulator:
// - Get version round trip (frame out to the whole C8 frame in), 200 sequential commands;
// - frames handled per second when 50 Get version commands are sent back to back;
// - tap to the Card found frame at the client, 30 taps of a DESFire card whose application
//   is mapped to the stored-value format (stand-in format reader).
// Percentiles in milliseconds as counters.
#include "ipc/tcp/TCPService.h"

#include "Log.h"
#include "nfc/NFCReader.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/TCPTesting.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace ManagerTesting;
using namespace TCPTesting;
using Ms = std::chrono::duration<double, std::milli>;
using SteadyClock = std::chrono::steady_clock;

// Sets the p50 and p99 counters from samples in milliseconds. The vector comes by value because it
// is sorted here. The indexes are rounded down: 200 samples give v[100] and v[198], while 30
// samples give v[15] and v[29], so for the taps p99 is simply the slowest one.
void percentiles(benchmark::State& state, std::vector<double> v)
{
    // With no samples v.size() - 1 would wrap round and the indexing would read past the end, so
    // the counters are left unset.
    if (v.empty())
        return;
    std::sort(v.begin(), v.end());
    state.counters["p50_ms"] = v[v.size() / 2];
    state.counters["p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Member order matters: twn4 is declared before manager because the manager's configuration is
// built from twn4.section, and members are destroyed in reverse, so the manager goes before the
// simulator it reads from.
struct Rig {
    std::shared_ptr<const RFID::CardReaderFactory::Registry> saved = RFID::CardReaderFactory::registry();
    std::shared_ptr<CardMemory> memory = std::make_shared<CardMemory>();
    Twn4 twn4;
    LogCapture log;
    RFID::Manager manager;
    IPC::TCP::Config config;
    int port = freePort();
    std::unique_ptr<IPC::TCP::Service> service;
    std::unique_ptr<Client> client;

    Rig()
        : manager(RFID::Config(twn4.section({{"cardTypes",
                                              {{"ultralight", nlohmann::json::array()},
                                               {"desfire", {{"A9C002", "VornDESv1"}}}}}})),
                  std::make_shared<NFC::Reader>())
    {
        Log::setLevel(Log::Warning);
        memory->state = freshCard();
        registerStoredValueReader(memory);
        // The reader is opened in the background, so the state is polled below, at most 3000 times
        // with 10 ms between, about 30 s.
        manager.runAsync();
        // A Search before the reader is open would be refused.
        for (int i = 0; i < 3000 && manager.status().state != RFID::Manager::Idle; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        config.setListenPort(port);
        service = std::make_unique<IPC::TCP::Service>(config, manager);
        service->run(false);
        Log::setLevel(Log::Info);
        log.waitFor("[TCP] Waiting for clients to connect.");
        Log::setLevel(Log::Warning);
        client = std::make_unique<Client>(port);
    }
    // Tears down from the outside in: the client leaves, then the service is stopped and waited
    // for while the manager it was given still exists. The registry is restored last, once the
    // manager has been told to stop.
    ~Rig()
    {
        client.reset();
        service->stop();
        service->waitStop();
        service.reset();
        manager.stop();
        RFID::CardReaderFactory::restore(saved);
    }
};

void BM_GetVersionRoundTrip(benchmark::State& state)
{
    Rig rig;
    std::vector<double> times;
    for (auto _ : state) {
        times.clear();
        for (int i = 0; i < 200; ++i) {
            const auto t0 = SteadyClock::now();
            // Two frames come back for one command, and the sample covers both. The second is the
            // version and must be 46 bytes long.
            rig.client->send(frame(0xEA));
            rig.client->readFrame();
            if (rig.client->readFrame().size() != 46)
                state.SkipWithError("no version");
            times.push_back(Ms(SteadyClock::now() - t0).count());
        }
    }
    percentiles(state, times);
}
BENCHMARK(BM_GetVersionRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Puts 50 commands into one buffer and sends it with a single call. The rate counts commands, not
// answers: 50 commands answered in 25 ms give 2000 frames_per_s.
void BM_BackToBackFramesPerSecond(benchmark::State& state)
{
    Rig rig;
    for (auto _ : state) {
        Bytes burst;
        for (int i = 0; i < 50; ++i) {
            Bytes f = frame(0xEA);
            burst.insert(burst.end(), f.begin(), f.end());
        }
        const auto t0 = SteadyClock::now();
        rig.client->send(burst);
        // Two answers for each of the 50 commands; reading fewer would stop the clock before the
        // last command is answered.
        for (int i = 0; i < 100; ++i) rig.client->readFrame();
        state.counters["frames_per_s"] = 50.0 / std::chrono::duration<double>(SteadyClock::now() - t0).count();
    }
}
BENCHMARK(BM_BackToBackFramesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TapToCardFound(benchmark::State& state)
{
    Rig rig;
    // Listens before the search command goes out, so the first "state:2" cannot be missed.
    Recorder events(rig.manager);
    rig.client->send(frame(0xE1));
    rig.client->readFrame();
    events.waitFor("state:2");
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < 30; ++i) {
            const auto t0 = SteadyClock::now();
            rig.twn4.place(desfireImage(Uid));
            Bytes f = rig.client->readFrame();
            if (f.size() != 73)
                state.SkipWithError("no Card found frame");
            times.push_back(Ms(SteadyClock::now() - t0).count());
            rig.twn4.remove();
            // Waits until the manager is back in state 2 before the next tap, outside the timed
            // interval. The search command caused the first such event, so tap 0 waits for the
            // second and tap 29 for the 31st.
            events.waitFor("state:2", static_cast<size_t>(i + 2));
        }
    }
    percentiles(state, times);
}
// Must stay at one iteration: i restarts at 0 in a second one, and the waits would be met by
// events already recorded.
BENCHMARK(BM_TapToCardFound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
