// The card manager's reader firmware update against the scripted driver: which files each
// device takes, their version, the Updating step with its renames, skips and reboot waits
// (through the sleep seam), and the progress reports.
#include "rfid/ManagerImpl.h"

#include "nfc/NFCReader.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/NfcTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace ManagerTesting;
using nlohmann::json;
using NfcTesting::Op;
namespace fs = std::filesystem;

namespace {

// Stands in front of the manager's log texts, so the expected strings below are whole messages
// rather than fragments.
const std::string K = "[Kestrion] ";

// Gives a test its own temporary directory and scripted driver. A test puts image files in the
// directory, update() runs a complete manager over them, and the checks then look at what is left:
// file names, driver calls, log lines, recorded states and requested waits.
class ManagerFirmware : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setLevel(Log::Info);
        // A complaint of the scripted driver becomes a test failure. Tests that replace the driver
        // have to install this handler again on the new one.
        driver->setFailureHandler([](const std::string& message) { ADD_FAILURE() << message; });
        // Waits are recorded instead of slept, so a wait of 300000 ms costs the test no time. The
        // hook belongs to the class, not to one manager, and holds this fixture's pointer. The
        // lock is there because the call may come from another thread than the test's.
        RFID::Manager::Impl::setSleep([this](int ms) {
            std::lock_guard<std::mutex> lock(mutex);
            slept.push_back(ms);
        });
    }
    void TearDown() override
    {
        // Must be undone before the fixture goes, since the hook would otherwise keep a dangling
        // pointer to it for later tests.
        RFID::Manager::Impl::setSleep(nullptr);
        Log::setLevel(Log::Debug);
        fs::remove_all(dir);
    }

    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // manager lists the directory.
    void file(const std::string& name) { std::ofstream(dir + "/" + name) << "image"; }
    bool exists(const std::string& name) const { return fs::exists(dir + "/" + name); }

    // The directory's entries in the order it yields them.
    std::vector<std::string> directoryOrder() const
    {
        // The order of a directory iteration is unspecified, so tests compute their expectation
        // from it instead of assuming sorted names.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Runs a manager for the device until the update is over and it is Idle again (reopened
    // first, when the update rebooted the device).
    void update(const NFC::Driver::Info& info, bool reboots = false)
    {
        healthy(*driver, info);
        // Declared before the manager and therefore destroyed after it: events sent while the
        // manager shuts down still have a recorder.
        Recorder events;
        RFID::Manager manager(RFID::Config(scriptedSection(dir)),
                              std::make_shared<NFC::Reader>());
        // Attached before the start, so the first state changes are recorded too.
        events.attach(manager);
        manager.runAsync();
        // Idle is also reported before the update (state:1, info, state:4, state:1), so waiting
        // for state:1 alone would return too early.
        ASSERT_TRUE(events.waitFor("state:4"));
        if (reboots) {
            // A reboot leads through Initializing (state:0) and a second listing. The renamed file
            // no longer counts there, so "Found 0 file(s)" marks the end of the second pass.
            ASSERT_TRUE(events.waitFor("state:0"));
            ASSERT_TRUE(log.waitFor(K + "Found 0 file(s)", std::chrono::seconds(10)));
        } else {
            // Looks at the latest event, not at the whole history. back() has an element to return
            // because state:4 has been recorded by now.
            ASSERT_TRUE(testsync::waitUntil([&] { return events.texts().back() == "state:1"; }));
        }
        states = events.texts();
    }

    // Names of the files handed to the driver, in call order and without their directory. A file
    // that was skipped or already installed does not appear.
    std::vector<std::string> updated() const
    {
        std::vector<std::string> paths;
        for (const auto& call : driver->calls())
            if (call.op == Op::UpdateFirmware)
                paths.push_back(fs::path(call.text).filename().string());
        return paths;
    }

    LogCapture log;
    // Comes before device, whose initializer uses it. Tests with several rounds assign a new
    // driver here because update() and updated() work on this member.
    std::shared_ptr<ProgressDriver> driver = std::make_shared<ProgressDriver>();
    ScriptedDevice device{driver};
    std::string dir = tempDir();
    // Guards slept while a manager runs. The tests read slept after update() has returned, when
    // its manager is already destroyed.
    std::mutex mutex;
    std::vector<int> slept;
    std::vector<std::string> states;
};

// Answer to a firmware update that asks for a reboot. Without the flag the manager goes back to
// Idle and does not reopen the device.
Sim::ScriptedDriver::Answer rebooting(bool ok = true)
{
    Sim::ScriptedDriver::Answer a;
    a.result = ok;
    a.reboot = true;
    return a;
}

TEST_F(ManagerFirmware, EachDeviceTakesItsOwnFilesInDirectoryOrder)
{
    // Besides the real candidates there are names that must not be listed for any device below: a
    // text file and a hidden file with a firmware ending.
    for (const char* name : {"a.mfh", "MonetFW.mfh", "b.bin.P.signed", "c.tar.gz", "cvend2-fw-1.tar.gz", "notes.txt",
                             ".hidden.mfh"})
        file(name);
    // A directory whose name ends like a firmware file must be left out as well.
    fs::create_directory(dir + "/sub.mfh");

    struct Case
    {
        std::string manufacturer, model;
        std::set<std::string> names;
    };
    // The model can narrow what the manufacturer would take: Monet accepts MonetFW.mfh alone,
    // while Bistro of the same manufacturer accepts a.mfh too. The last two rows expect an empty
    // list.
    const Case cases[] = {
        {"Terminal Technologies", "Monet", {"MonetFW.mfh"}},
        {"Terminal Technologies", "Bistro", {"a.mfh", "MonetFW.mfh"}},
        {"T21xx", "Yarus", {"a.mfh", "MonetFW.mfh"}},
        {"Terminal Technologies", "IntelliReader", {"b.bin.P.signed"}},
        {"FEIG", "cVend", {"c.tar.gz", "cvend2-fw-1.tar.gz"}},
        {"TWN4", "Elatec", {}},
        {"Elatec", "Elatec", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manufacturer + "/" + c.model);
        auto d = NfcTesting::scriptedDriver();
        // Declared per case, so the open below meets this case's driver and description.
        ScriptedDevice scoped(d);
        healthy(*d, describe(c.manufacturer, c.model, "1.0"));
        auto reader = std::make_shared<NFC::Reader>();
        ASSERT_TRUE(reader->open("scripted", 0));
        // This manager is not run. The listing is called directly and takes the device's identity
        // from the reader opened above.
        RFID::Manager::Impl impl(RFID::Config(), reader);
        std::vector<std::string> expected;
        // Filtering the directory's own order by the expected set checks content and order in one
        // comparison.
        for (const std::string& name : directoryOrder())
            if (c.names.count(name))
                expected.push_back(dir + "/" + name);
        const auto listed = impl.listFirmwareFiles(dir);
        EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end()), expected);
        // A trailing slash is not doubled.
        EXPECT_EQ(impl.listFirmwareFiles(dir + "/").size(), expected.size());
    }
}

TEST_F(ManagerFirmware, VersionFromTheFileNameAndFeigSystemFiles)
{
    struct Case
    {
        const char* model;
        const char* path;
        const char* version;
    };
    // The Yarus rows fit the third to fifth dot-separated pieces of the file name: T21, app, 1, 2,
    // 3, mfh gives 1.2.3, while fw, 1, 2, 3, mfh gives 2.3.mfh and fw.mfh has too few pieces. The
    // IntelliReader rows fit the text between the first two dashes, and are empty without them.
    const Case cases[] = {
        {"Yarus", "./T21.app.1.2.3.mfh", "1.2.3"},
        {"Yarus", "./fw.1.2.3.mfh", "2.3.mfh"},
        {"Yarus", "./fw.mfh", ""},
        // Dots of the directory are no part of the version.
        {"Yarus", "/opt/fw-1.2/T21.app.1.2.3.mfh", "1.2.3"},
        {"Yarus", "/opt/v.1.2.3/fw.mfh", ""},
        {"IntelliReader", "./IR-4.5.6-build.bin.P.signed", "4.5.6"},
        {"IntelliReader", "/opt/a-b.c-d/IR.bin.P.signed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto d = NfcTesting::scriptedDriver();
        ScriptedDevice scoped(d);
        healthy(*d, describe("Terminal Technologies", c.model, "1.0"));
        auto reader = std::make_shared<NFC::Reader>();
        ASSERT_TRUE(reader->open("scripted", 0));
        RFID::Manager::Impl impl(RFID::Config(), reader);
        EXPECT_EQ(impl.getFirmwareVersionFromFile(c.path), c.version);
    }
    using Impl = RFID::Manager::Impl;
    // The base name's beginning decides: the bare prefix is enough, but a directory with that
    // prefix is not.
    EXPECT_TRUE(Impl::isFeigSystemFirmware("/fw/cvend2-fw-3.tar.gz"));
    EXPECT_TRUE(Impl::isFeigSystemFirmware("cvend2-fw-"));
    EXPECT_FALSE(Impl::isFeigSystemFirmware("/fw/cvend2-app.tar.gz"));
    EXPECT_FALSE(Impl::isFeigSystemFirmware("/cvend2-fw-x/app.tar.gz"));
}

TEST_F(ManagerFirmware, AnInstalledVersionEndsTheStepAndLeavesTheOtherFiles)
{
    file("x.A.1.2.3.mfh");
    file("y.B.1.2.3.mfh");
    // Which file comes first depends on the file system, so it is looked up before the run renames
    // anything.
    const std::string first = directoryOrder().front();
    const std::string second = first == "x.A.1.2.3.mfh" ? "y.B.1.2.3.mfh" : "x.A.1.2.3.mfh";
    ASSERT_NO_FATAL_FAILURE(update(describe("T21xx", "Yarus", "1.2.3")));
    // The matching file counts as done although no image went to the driver. The second file keeps
    // its name because the step ended with the first.
    EXPECT_TRUE(exists(first + ".done"));
    EXPECT_TRUE(exists(second));
    EXPECT_TRUE(updated().empty());
    EXPECT_TRUE(inOrder(log.messages(), {K + "Updating firmware : " + dir + "/" + first, K + "Current version   : 1.2.3",
                                         K + "New version       : 1.2.3",
                                         K + "Firmware is already installed. Skipping firmware update.",
                                         K + "State changed: 1 (Idle)"}));
    EXPECT_EQ(states, (std::vector<std::string>{"state:1", "info", "state:4", "state:1"}));
}

TEST_F(ManagerFirmware, AFailedFileIsMarkedAndTheNextOneTaken)
{
    file("p.A.2.0.0.mfh");
    file("q.B.3.0.0.mfh");
    const auto order = directoryOrder();
    // The answers are used in order: the first file fails, whichever it is, and the second
    // succeeds without a reboot.
    driver->expect(Op::UpdateFirmware).result(false);
    driver->expect(Op::UpdateFirmware);
    ASSERT_NO_FATAL_FAILURE(update(describe("T21xx", "Yarus", "0.0.1")));
    EXPECT_EQ(updated(), order);
    const std::string failed = updated().at(0);
    const std::string done = updated().at(1);
    EXPECT_TRUE(exists(failed + ".failed"));
    EXPECT_TRUE(exists(done + ".done"));
    EXPECT_EQ(log.count(K + "WARNING: Firmware is not a Production build"), 2u);
    EXPECT_TRUE(inOrder(log.messages(), {K + "Update Failed", K + "Update Success! Reboot required : no"}));
    EXPECT_TRUE(slept.empty());
    NfcTesting::expectScriptDone(*driver);
}

TEST_F(ManagerFirmware, AFeigSystemFileIsKeptOnFirmwareThatCannotTakeIt)
{
    for (const char* current : {"1.0.4", "1.0.5"}) {
        SCOPED_TRACE(current);
        file("cvend2-fw-2.tar.gz");
        file("app.tar.gz");
        // A new driver for each round starts with an empty call list, so updated() shows this
        // round alone.
        driver = std::make_shared<ProgressDriver>();
        driver->setFailureHandler([](const std::string& message) { ADD_FAILURE() << message; });
        ScriptedDevice scoped(driver);
        driver->expect(Op::UpdateFirmware);
        ASSERT_NO_FATAL_FAILURE(update(describe("FEIG", "cVend", current)));
        EXPECT_EQ(updated(), std::vector<std::string>{"app.tar.gz"});
        // Skipped means untouched: neither .done nor .failed is appended, so the file remains
        // available for a later firmware.
        EXPECT_TRUE(exists("cvend2-fw-2.tar.gz"));
        EXPECT_TRUE(exists("app.tar.gz.done"));
        EXPECT_TRUE(log.contains(K + "WARNING: File 'cvend2-fw-2.tar.gz' is a system update."));
        EXPECT_TRUE(log.contains(K + "WARNING: Firmware '" + std::string(current) + "' does not support system updates."));
        EXPECT_FALSE(log.contains(K + "New version       : ")) << "no version test for FEIG";
        // Both rounds share the directory and the log. Leftovers would let the second round's
        // checks pass on the first round's results.
        fs::remove(dir + "/app.tar.gz.done");
        fs::remove(dir + "/cvend2-fw-2.tar.gz");
        log.clear();
    }
}

TEST_F(ManagerFirmware, AnUpdateThatRebootsWaitsForTheDeviceThenReopensIt)
{
    struct Case
    {
        std::string manufacturer, model, file;
        std::vector<int> waits;
        const char* warning;
    };
    // Waits are in milliseconds: 5 * 60 * 1000 = 300000 and 60 * 1000 = 60000. Monet reboots as
    // well, but neither a wait nor a warning is expected.
    const Case cases[] = {
        {"FEIG", "cVend", "cvend2-fw-2.tar.gz", {300000}, "WARNING: RFID Device will reboot. Waiting for 5 min."},
        // By the file's name, whatever the manufacturer.
        {"T21xx", "Yarus", "cvend2-fw-9.mfh", {300000}, "WARNING: RFID Device will reboot. Waiting for 5 min."},
        {"T21xx", "Yarus", "app.mfh", {60000}, "WARNING: RFID Device will reboot. Waiting for 1 min."},
        {"Terminal Technologies", "Monet", "MonetFW.mfh", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        file(c.file);
        slept.clear();
        log.clear();
        driver = std::make_shared<ProgressDriver>();
        driver->setFailureHandler([](const std::string& message) { ADD_FAILURE() << message; });
        ScriptedDevice scoped(driver);
        driver->always(Op::UpdateFirmware).answer(rebooting());
        ASSERT_NO_FATAL_FAILURE(update(describe(c.manufacturer, c.model, "0.1"), true));
        EXPECT_EQ(slept, c.waits);
        if (c.warning) {
            EXPECT_TRUE(log.contains(K + c.warning));
        }
        EXPECT_TRUE(log.contains(K + "Update Success! Reboot required : yes"));
        EXPECT_TRUE(inOrder(states, {"state:4", "state:0", "state:1"}));
        EXPECT_TRUE(exists(c.file + ".done"));
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
    }
}

TEST_F(ManagerFirmware, ProgressIsReportedInStepsOfMoreThanFourOnTheDriversThread)
{
    file("app.mfh");
    // Each value is measured against the last one reported: 3 is too small a step, 5 is reported,
    // 8 is 3 further, 10 is 5 further and reported, 99 is reported, and 100 is just 1 further.
    driver->percents = {3, 5, 8, 10, 99, 100};
    driver->expect(Op::UpdateFirmware);
    healthy(*driver, describe("T21xx", "Yarus", "0.1"));
    Recorder events;
    RFID::Manager manager(RFID::Config(scriptedSection(dir)),
                          std::make_shared<NFC::Reader>());
    events.attach(manager);
    manager.runAsync();
    // The second Idle ends the update, so the progress events are complete when they are
    // collected.
    ASSERT_TRUE(events.waitFor("state:1", 2));
    std::vector<std::string> progress;
    for (const Event& e : events.events()) {
        if (e.text.rfind("progress:", 0) == 0) {
            progress.push_back(e.text);
            EXPECT_EQ(e.thread, driver->progressThread());
        }
    }
    EXPECT_EQ(progress, (std::vector<std::string>{"progress:5:1:2", "progress:10:1:2", "progress:99:1:2"}));
    EXPECT_TRUE(inOrder(log.messages(), {K + "Update Progress :    5% (ETA: 01:02)", K + "Update Progress :   10% (ETA: 01:02)",
                                         K + "Update Progress :   99% (ETA: 01:02)"}));
}

TEST_F(ManagerFirmware, AFileThatCannotBeRenamedIsNotInstalledAgain)
{
    // A directory in the way of the rename (the tests run as root, which may write anywhere).
    file("app.P.2.0.0.mfh");
    fs::create_directories(dir + "/app.P.2.0.0.mfh.done/keep");
    // Answers any number of updates, so a repeated installation would show up as extra calls and
    // waits below.
    driver->always(Op::UpdateFirmware).answer(rebooting());
    ASSERT_NO_FATAL_FAILURE(update(describe("T21xx", "Yarus", "1.0.0"), true));
    EXPECT_EQ(updated(), std::vector<std::string>{"app.P.2.0.0.mfh"});
    const std::string path = dir + "/app.P.2.0.0.mfh";
    EXPECT_TRUE(log.contains(K + "ERROR: Could not rename firmware file '" + path + "' to '" + path + ".done'"));
    // Reopened after the reboot: the file is still there, and not taken.
    EXPECT_TRUE(exists("app.P.2.0.0.mfh"));
    // The first listing found the file; the one after the reboot counts none, since the manager
    // remembers what it has taken.
    EXPECT_EQ(log.count(K + "Found 0 file(s)"), 1u);
    EXPECT_EQ(slept, std::vector<int>{60000});
}

} // namespace
