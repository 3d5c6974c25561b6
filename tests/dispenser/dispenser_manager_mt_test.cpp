// The manager under load: commands from several threads, the status poll back to back and
// configuration changes restarting the timer; no two driver calls ever overlap, commands are
// never refused, and a status change now and then rebuilds the driver.
#include "dispenser/Quillomat.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using vorn::Quillomat::Quillomat;
using vorn::Quillomat::Dispensers::Driver;
using vorn::Quillomat::Dispensers::Status;
using namespace std::chrono_literals;

namespace {

struct Counters {
    std::atomic<int> inside { 0 };
    std::atomic<int> overlaps { 0 };
    std::atomic<int> statusCalls { 0 };
    std::atomic<int> commands { 0 };
    std::atomic<int> built { 0 };
};

// Each call checks that no other call is inside a driver, then takes a little time.
class CountingDriver : public Driver {
public:
    explicit CountingDriver(Counters& c) : m_c(c) { ++m_c.built; }
    ErrorCode dispose() override { return command(); }
    ErrorCode accept() override { return command(); }
    ErrorCode eject() override { return command(); }
    ErrorCode issue() override { return command(); }
    ErrorCode getSensors(std::vector<bool>&) override { return command(); }
    ErrorCode getCartridge(Status::Cartridge&) override { return command(); }
    ErrorCode getFirmwareVersion(std::string& v) override
    {
        v = "1";
        return command();
    }
    ErrorCode getConnectionType(ConnectionType& t) override
    {
        t = Serial;
        return command();
    }
    ErrorCode getModel(std::string& m) override
    {
        m = "m";
        return command();
    }
    ErrorCode getManufacturer(std::string& m) override
    {
        m = "m";
        return command();
    }
    ErrorCode getStatus(Status& s) override
    {
        ++m_c.statusCalls;
        enter();
        // Every other status flips the cartridge level: a change each time; every tenth is
        // inactive, so the poll rebuilds the driver now and then.
        const int n = ++m_polls;
        s.setIsActive(n % 10 != 0);
        s.setCartridge(n % 2 ? Status::Normal : Status::Reserve);
        leave();
        return Success;
    }
    ErrorCode acknowledgeStatus() override
    {
        enter();
        leave();
        return Success;
    }

private:
    void enter()
    {
        if (m_c.inside.fetch_add(1) != 0)
            ++m_c.overlaps;
        std::this_thread::sleep_for(200us);
    }
    void leave() { m_c.inside.fetch_sub(1); }
    ErrorCode command()
    {
        ++m_c.commands;
        enter();
        leave();
        return Success;
    }
    Counters& m_c;
    int m_polls = 0;
};

} // namespace

TEST(ManagerConcurrency, DriverCallsNeverOverlapUnderCommandsPollAndRestarts)
{
    LogCapture logs;
    const test::TempDir dir("quillomat_mt");
    Counters c;
    auto q = std::make_unique<Quillomat>("/dev/dispenser", dir.file("dispsrvd.conf"),
        [&](const std::string&) { return std::make_unique<CountingDriver>(c); });
    std::atomic<int> changes { 0 };
    q->addStatusCallback([&](Status) { ++changes; });
    q->addGetConfigCallback("mqtt", [] { return nlohmann::json::object(); });
    q->activate();
    q->setConfig(nlohmann::json { { "statusPeriod", 0 } });
    q->start();

    constexpr int Threads = 4, Rounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            std::string text;
            Status s;
            for (int i = 0; i < Rounds; ++i) {
                switch ((i + t) % 6) {
                case 0: EXPECT_EQ(q->issue(), Success); break;
                case 1: EXPECT_EQ(q->eject(), Success); break;
                case 2: EXPECT_EQ(q->getStatus(s), Success); break;
                case 3: EXPECT_EQ(q->getConnectionType(text), Success); break;
                case 4: EXPECT_EQ(q->getFirmwareVersion(text), Success); break;
                default: EXPECT_EQ(q->dispose(), Success); break;
                }
            }
        });
    // Configuration changes restart the timer meanwhile (the MQTT thread does this).
    std::thread config([&] {
        for (int i = 0; i < 20; ++i) {
            q->setConfig(nlohmann::json { { "statusPeriod", i % 2 } });
            std::this_thread::sleep_for(2ms);
        }
    });
    for (auto& th : threads)
        th.join();
    config.join();
    ASSERT_TRUE(testsync::waitUntil([&] { return c.built.load() >= 2; }, 20s));
    q.reset();

    EXPECT_EQ(c.overlaps.load(), 0);
    EXPECT_GE(c.commands.load(), Threads * Rounds * 5 / 6);
    EXPECT_GT(changes.load(), 0);
}
