// The manager as a whole program sees it: the real device discovery, answered by the libudev
// stand-in (LD_PRELOAD), and the ELS10091 driver on the simulated dispenser, unplugged and
// plugged again. The test runs itself again as a child with the stand-in preloaded.
#include "dispenser/Quillomat.h"
#include "sim/dispenser/Els10091Simulator.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

using vorn::Quillomat::Quillomat;
using vorn::Quillomat::Dispensers::Status;
using namespace std::chrono_literals;

namespace {

const char* const ChildMark = "VORN_UDEV_STANDIN_CHILD";

std::string selfPath()
{
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

} // namespace

TEST(ManagerPlug, UnplugGivesOneInactiveCallbackAndPlugOneActiveAfterTheRebuild)
{
    if (std::getenv(ChildMark) == nullptr) {
        std::string preload = test::sanitizerRuntime();
        preload += (preload.empty() ? "" : ":") + std::string(VORN_BINARY_DIR) + "/libudevstandin.so";
        test::Process::Options options;
        options.captureStdout = true;
        options.mergeStderr = true;
        options.env = { { "LD_PRELOAD", preload }, { ChildMark, "1" } };
        test::Process child({ selfPath(), "--gtest_filter=ManagerPlug.*" }, options);
        const int status = child.wait(180000);
        std::string output;
        for (const auto& line : child.lines())
            output += line + "\n";
        EXPECT_EQ(status, 0) << output;
        return;
    }

    LogCapture logs;
    test::TempDir dir("quillomat-plug");
    const std::string link = dir.file("dispenser"), config = dir.file("dispsrvd.conf");
    Sim::Els10091Simulator sim(std::make_shared<Sim::Els10091Model>(), link);
    ASSERT_TRUE(sim.start()) << sim.error();
    std::ofstream(config) << R"({"statusPeriod": 100})";

    std::mutex mutex;
    std::vector<bool> seen;
    auto count = [&](bool active) {
        std::lock_guard<std::mutex> g(mutex);
        return std::count(seen.begin(), seen.end(), active);
    };
    Quillomat q(link, config);
    q.addStatusCallback([&](Status s) {
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back(s.getIsActive());
    });
    q.activate();
    q.start();
    ASSERT_TRUE(testsync::waitUntil([&] { return count(true) == 1; }, 30s));

    sim.unplug();
    ASSERT_TRUE(testsync::waitUntil([&] { return count(false) == 1; }, 30s));
    // The factory runs on every tick meanwhile and fails: the path is gone.
    ASSERT_TRUE(logs.waitFor("[Quillomat] Dispenser device not recognised", 30s));

    sim.plug();
    ASSERT_TRUE(testsync::waitUntil([&] { return count(true) == 2; }, 60s));
    EXPECT_TRUE(logs.contains("[Quillomat] Opening device " + link + " -> " + sim.devicePath()));
    // Settled: nothing more to hand out while the dispenser stays as it is.
    std::this_thread::sleep_for(500ms);
    q.stop();
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_EQ(seen, (std::vector<bool> { true, false, true }));

    std::string model;
    EXPECT_EQ(q.getModel(model), Success);
}
