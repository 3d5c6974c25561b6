// The dispenser manager: device discovery over a faked and the real udev chain, the status
// poll with a scripted driver, the serialised operations and the configuration file.
#include "DispenserTesting.h"

#include "dispenser/Helpers.h"
#include "dispenser/Quillomat.h"
#include "dispenser/TraceFile.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

using vorn::Quillomat::Config;
using vorn::Quillomat::DeviceChainReader;
using vorn::Quillomat::Quillomat;
using vorn::Quillomat::SysattrLookup;
using vorn::Quillomat::Dispensers::Driver;
using vorn::Quillomat::Dispensers::Status;
using vorn::Quillomat::Dispensers::TraceFile;
using nlohmann::json;
using test::TempDir;
using test::readFile;
using test::writeFile;
namespace fs = std::filesystem;

namespace {

// What the scripted drivers did, in order, shared by every driver a test builds.
struct Script {
    // Guards the events, the statuses and the dispose handshake. The build counter and the two
    // connection fields are read without it, so a test sets the connection fields between calls
    // and not while one is running.
    std::mutex mutex;
    std::vector<std::string> events;
    // Statuses getStatus hands out, one per call; the last one repeats.
    std::vector<Status> statuses;
    size_t next = 0;
    // Incremented as a driver is built and used as its id, so the first driver is 1 and its
    // replacement 2.
    int built = 0;
    // dispose blocks while this is set, holding the manager's mutex.
    bool holdDispose = false;
    // Set under the mutex once dispose has been entered. A test waits for it to know that a
    // command is inside the driver, and so that the manager is busy.
    bool inDispose = false;
    // Signalled in both directions: dispose announces that it has been entered, and the test
    // announces that holdDispose has been cleared. Both sides therefore wait with a predicate.
    std::condition_variable changed;
    ErrorCode connectionResult = Success;
    Driver::ConnectionType connection = Driver::Serial;

    // Takes the mutex itself, and std::mutex is not recursive, so a method that already holds it,
    // such as dispose or getStatus below, must push to events directly.
    void record(const std::string& e)
    {
        std::lock_guard<std::mutex> g(mutex);
        events.push_back(e);
    }
    // Empties the list as it returns it, under one lock, so a check sees exactly what happened
    // since the previous take and no event is lost in between.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(mutex);
        return std::exchange(events, {});
    }
};

// Builds a status with a chosen change mark. For makeStatus(true, false) the activity goes to
// false and then to true, which leaves a mark whatever the initial value was, and acknowledge then
// clears it; with changed set to true the mark stays.
Status makeStatus(bool active, bool changed, Status::Cartridge level = Status::Full)
{
    Status s;
    s.setIsActive(!active); // a setter marks a change only when the value changes
    s.setIsActive(active);
    s.setCartridge(level);
    // Must come after the last setter, because a setter that changes a value would mark the status
    // as changed again.
    if (!changed)
        s.acknowledge();
    return s;
}

// Keeps its results and its record in the Script, which outlives a rebuild, while the id and the
// acknowledgement belong to the single driver. The id in the build, destroy, getStatus and ack
// events shows which driver a poll has reached.
class ScriptedDriver : public Driver {
public:
    explicit ScriptedDriver(Script& s) : m_s(s), m_id(++s.built) { m_s.record("build " + std::to_string(m_id)); }
    // Recorded so that a test can check the order of a replacement. The Script must still exist
    // here: it is a fixture member, and the tests hold the manager in a local variable that goes
    // first.
    ~ScriptedDriver() override { m_s.record("destroy " + std::to_string(m_id)); }

    ErrorCode dispose() override
    {
        std::unique_lock<std::mutex> g(m_s.mutex);
        m_s.inDispose = true;
        m_s.changed.notify_all();
        // The wait gives up the script's mutex while it blocks, so the test can still call take
        // and clear holdDispose. What stays locked is the manager, whose call has not returned.
        m_s.changed.wait(g, [&] { return !m_s.holdDispose; });
        m_s.inDispose = false;
        // Pushed after the hold has ended, so a take made while dispose blocks does not contain
        // this event and the next one does.
        m_s.events.push_back("dispose");
        return Success;
    }
    // accept and issue answer with different error codes, so a test can tell that the manager
    // returns the driver's own result and not a fixed one.
    ErrorCode accept() override { return op("accept", CardNotAccepted); }
    ErrorCode eject() override { return op("eject", Success); }
    ErrorCode issue() override { return op("issue", NoMoreCards); }
    ErrorCode getSensors(std::vector<bool>&) override { return op("getSensors", Success); }
    ErrorCode getCartridge(Status::Cartridge&) override { return op("getCartridge", Success); }
    ErrorCode getFirmwareVersion(std::string& v) override
    {
        v = "1.0";
        return op("getFirmwareVersion", Success);
    }
    ErrorCode getConnectionType(ConnectionType& type) override
    {
        // The type is filled in even when the result is an error. That lets a test show that the
        // manager goes by the result and leaves the caller's text alone on failure.
        type = m_s.connection;
        return op("getConnectionType", m_s.connectionResult);
    }
    ErrorCode getModel(std::string& m) override
    {
        m = "ELS10091";
        return op("getModel", Success);
    }
    ErrorCode getManufacturer(std::string& m) override
    {
        m = "Eltra Sistemi";
        return op("getManufacturer", Success);
    }
    ErrorCode getStatus(Status& status) override
    {
        std::lock_guard<std::mutex> g(m_s.mutex);
        m_s.events.push_back("getStatus " + std::to_string(m_id));
        // With no statuses set, the caller's status is left as it came in and the call still
        // succeeds.
        if (!m_s.statuses.empty()) {
            size_t i = std::min(m_s.next, m_s.statuses.size() - 1);
            status = m_s.statuses[i];
            // Once acknowledged, this driver clears the mark on whatever status is set later, but
            // leaves its values alone. An inactive status thus stays inactive without being a
            // change, which is what the rebuild test relies on for its second tick.
            if (m_acknowledged)
                status.acknowledge();
        }
        return Success;
    }
    ErrorCode acknowledgeStatus() override
    {
        std::lock_guard<std::mutex> g(m_s.mutex);
        m_s.events.push_back("ack " + std::to_string(m_id));
        m_acknowledged = true;
        return Success;
    }

private:
    ErrorCode op(const std::string& name, ErrorCode result)
    {
        m_s.record(name);
        return result;
    }
    Script& m_s;
    int m_id;
    // Belongs to the driver and not to the Script, so a newly built driver starts unacknowledged
    // and can report a change again.
    bool m_acknowledged = false;
};

// The "mqtt" section as its owner would provide it: a store of its own, defaults first.
struct MqttSection {
    json store = { { "url", "tcp://localhost:1883" }, { "base", "dispenser" }, { "username", "" },
        { "password", "" } };
    // The sections handed to the set callback, in order, so that a test can check both how often
    // it ran and what it was given.
    std::vector<json> sets;
    void attach(Quillomat& q)
    {
        // Both callbacks hold a pointer to this object, so it must be alive whenever the manager
        // calls them.
        q.addGetConfigCallback("mqtt", [this] { return store; });
        q.addSetConfigCallback("mqtt", [this](const json& j) {
            sets.push_back(j);
            // Merges by top-level key: setting {"base": "gate"} replaces the base and leaves the
            // url and the other defaults in place.
            store.update(j);
        });
    }
};

// Gives each test its own directory, script and log capture, so driver ids start at 1 and no
// configuration file exists until the test writes one or calls activate.
class Manager : public ::testing::Test {
protected:
    void SetUp() override { Log::setLevel(Log::Debug); }
    void TearDown() override { Log::setLevel(Log::Info); }

    // The manager runs the factory while it is being constructed, so "factory /dev/dispenser" and
    // "build 1" are already recorded on return. Many tests therefore call take straight
    // afterwards, to leave these two out of their first comparison.
    std::unique_ptr<Quillomat> make(const std::string& config = {})
    {
        return std::make_unique<Quillomat>("/dev/dispenser", config.empty() ? dir.file("dispsrvd.conf") : config,
            [this](const std::string& device) -> Quillomat::DriverPtr {
                // Recorded before the failure check, so a failed attempt shows up as a "factory"
                // event with no "build" after it.
                script.record("factory " + device);
                if (failFactory)
                    throw std::runtime_error("Device not recognised");
                return std::make_unique<ScriptedDriver>(script);
            });
    }
    // Takes the lock because a manager with a running timer may be inside getStatus on another
    // thread.
    void setStatuses(std::vector<Status> s)
    {
        std::lock_guard<std::mutex> g(script.mutex);
        script.statuses = std::move(s);
    }

    LogCapture logs;
    TempDir dir;
    Script script;
    // Atomic because the factory can run on the manager's timer thread while the test changes the
    // flag.
    std::atomic<bool> failFactory { false };
};

// A udev chain served from a table: one attribute map per level, device first.
DeviceChainReader fakeChain(std::vector<std::map<std::string, std::string>> levels, dev_t* seen = nullptr)
{
    // The table is copied into the reader, so it may be built from a temporary. The pointer seen
    // is not copied: its target must outlive the calls.
    return [levels, seen](dev_t device, const std::function<void(const SysattrLookup&)>& visit) {
        // Noted before the levels are walked, so the device number is known even for a chain
        // without levels.
        if (seen)
            *seen = device;
        // The lookup refers to the current level and is good only during its visit. A missing
        // attribute gives nullopt, which stays distinct from an attribute that is present but
        // empty.
        for (const auto& level : levels)
            visit([&level](const std::string& name) -> std::optional<std::string> {
                auto it = level.find(name);
                if (it == level.end())
                    return std::nullopt;
                return it->second;
            });
    };
}

// The tty level carries neither manufacturer nor product, so it adds nothing to the match; a
// matching chain must find both further up.
const std::map<std::string, std::string> kTty { { "dev", "188:0" } };
const std::map<std::string, std::string> kFtdiUsb { { "manufacturer", "FTDI" }, { "product", "FT232R USB UART" },
    { "idVendor", "0403" } };

} // namespace

// The hits are added up over the whole chain and must come to exactly the number wanted.
// Manufacturer and product on one level or on two give 2 of 2 and match; a manufacturer found
// twice plus the product gives 3 of 2 and is refused, as is 1 of 2.
TEST(ManagerFactory, MatchesOnlyWhenEveryAttributeCountsOnceOverTheChain)
{
    struct Case {
        const char* name;
        std::vector<std::map<std::string, std::string>> chain;
        bool matches;
    };
    const std::vector<Case> cases {
        { "both on the USB device", { kTty, {}, {}, kFtdiUsb, {} }, true },
        { "split over two levels", { kTty, { { "product", "FT232R USB UART" } }, { { "manufacturer", "FTDI" } } },
            true },
        { "manufacturer only", { kTty, {}, { { "manufacturer", "FTDI" } } }, false },
        { "another adapter", { kTty, { { "manufacturer", "Prolific" }, { "product", "PL2303" } } }, false },
        { "case differs", { kTty, { { "manufacturer", "ftdi" }, { "product", "FT232R USB UART" } } }, false },
        { "one attribute on two levels (3 of 2)", { kTty, kFtdiUsb, { { "manufacturer", "FTDI" } } }, false },
        { "no levels", {}, false },
    };
    // The real device number of /dev/null is the reference for what the factory passes to the
    // chain reader. The node only has to exist, since the attributes come from the table.
    struct stat nullStat {};
    ASSERT_EQ(::stat("/dev/null", &nullStat), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string createdOn;
        // Works on a copy of the real table and replaces only the creator, so the attributes being
        // matched are the real ones and no device is opened.
        std::vector<Quillomat::DeviceType> table = Quillomat::deviceTable();
        table[0].create = [&](const std::string& path) -> Quillomat::DriverPtr {
            createdOn = path;
            return nullptr;
        };
        dev_t seen = 0;
        if (c.matches) {
            EXPECT_EQ(Quillomat::driverFactory("/dev/null", table, fakeChain(c.chain, &seen)), nullptr);
            EXPECT_EQ(createdOn, "/dev/null");
        } else {
            try {
                Quillomat::driverFactory("/dev/null", table, fakeChain(c.chain, &seen));
                ADD_FAILURE() << "matched";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Device not recognised");
            }
            EXPECT_EQ(createdOn, "");
        }
        // Checked for both outcomes: the chain is asked about the right device even when nothing
        // in it matches.
        EXPECT_EQ(seen, nullStat.st_rdev);
    }
}

// A path can be missing, a plain node or a link, and a link's target can be relative, absolute,
// dangling or itself a link. The attributes match throughout, so the outcome depends on the path
// alone.
TEST(ManagerFactory, ResolvesOneLevelOfLinkAndReportsMissingPaths)
{
    LogCapture logs;
    TempDir dir;
    const std::string bare = dir.file("bare"), absolute = dir.file("absolute"), dangling = dir.file("dangling"),
                      twoLevels = dir.file("twoLevels"), missing = dir.file("missing");
    ASSERT_EQ(::symlink("ttyUSB0", bare.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", absolute.c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
    // /dev/stdin is itself a link; only the first level is resolved.
    ASSERT_EQ(::symlink("/dev/stdin", twoLevels.c_str()), 0);

    std::string createdOn;
    std::vector<Quillomat::DeviceType> table = Quillomat::deviceTable();
    table[0].create = [&](const std::string& path) -> Quillomat::DriverPtr {
        createdOn = path;
        return nullptr;
    };
    const auto ftdi = fakeChain({ kTty, kFtdiUsb });
    // Turns the outcome into a text, so that success ("no error") and the different failures can
    // be compared in the same way.
    auto failure = [&](const std::string& device) -> std::string {
        try {
            Quillomat::driverFactory(device, table, ftdi);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };

    // A path that does not exist gets the manager's own message. A dangling link does exist, so it
    // passes that step and fails on its target with the system's text.
    EXPECT_EQ(failure(missing), "Dispenser device not recognised");
    EXPECT_EQ(failure(dangling), std::strerror(ENOENT));
    logs.clear();
    // "ttyUSB0" becomes "/dev/ttyUSB0", which this machine does not have.
    EXPECT_EQ(failure(bare), std::strerror(ENOENT));
    EXPECT_EQ(logs.messages(), (std::vector<std::string> { "[Quillomat] Running factory on " + bare,
                                   "[Quillomat] Opening device " + bare + " -> /dev/ttyUSB0" }));

    // The creator receives the link's target and not the link, so the driver opens the node that
    // was examined.
    Quillomat::driverFactory(absolute, table, ftdi);
    EXPECT_EQ(createdOn, "/dev/null");
    Quillomat::driverFactory(twoLevels, table, ftdi);
    EXPECT_EQ(createdOn, "/dev/stdin");
    logs.clear();
    // Without a link there is nothing to resolve, and the log line has no arrow.
    Quillomat::driverFactory("/dev/null", table, ftdi);
    EXPECT_EQ(createdOn, "/dev/null");
    EXPECT_EQ(logs.messages(), (std::vector<std::string> { "[Quillomat] Running factory on /dev/null",
                                   "[Quillomat] Opening device /dev/null" }));
}

// The libudev reader on this machine's real nodes; LeakSanitizer sees any object not released.
TEST(ManagerFactory, RealUdevChainOfAPtyAndOfDevNull)
{
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    // A pty has no udev device: the lookup fails with the system's text.
    try {
        // With the path alone the factory uses its own table and the real udev reader, in contrast
        // to the tests above.
        Quillomat::driverFactory(name);
        ADD_FAILURE() << "a pty was recognised";
    } catch (const std::runtime_error& e) {
        // The exact text comes from the system, so the test only requires that it is not empty and
        // differs from the message for a device that was found but did not match.
        EXPECT_NE(std::string(e.what()), "Device not recognised");
        EXPECT_NE(std::string(e.what()), "");
    }
    ::close(slave);
    ::close(master);
    // /dev/null has a udev device without the adapter's attributes.
    try {
        Quillomat::driverFactory("/dev/null");
        ADD_FAILURE() << "/dev/null was recognised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Device not recognised");
    }
}

// The ticks are called directly on the test's thread and the timer is not started, so the recorded
// events depend on no timing.
TEST_F(Manager, PollHandsEachChangeToEveryCallbackOnceThenAcknowledges)
{
    auto q = make();
    std::vector<std::string> calls;
    q->addStatusCallback([&](Status s) {
        calls.push_back("first " + s.toJson().dump());
        s.setIsJammed(true); // its own copy: the next callback does not see this
    });
    q->addStatusCallback([&](Status s) { calls.push_back("second " + s.toJson().dump()); });
    script.take();

    // An active status without a change costs one driver call: no callback, no acknowledgement and
    // no rebuild.
    setStatuses({ makeStatus(true, false) });
    Quillomat::statusFunction(q.get());
    EXPECT_EQ(calls, std::vector<std::string> {});
    EXPECT_EQ(script.take(), std::vector<std::string> { "getStatus 1" });

    setStatuses({ makeStatus(true, true, Status::Reserve) });
    logs.clear();
    Quillomat::statusFunction(q.get());
    // Built from a fresh status, so it also shows that the second callback received the values
    // without the first one's jam flag.
    const std::string text = makeStatus(true, true, Status::Reserve).toJson().dump();
    EXPECT_EQ(calls, (std::vector<std::string> { "first " + text, "second " + text }));
    EXPECT_EQ(script.take(), (std::vector<std::string> { "getStatus 1", "ack 1" }));
    EXPECT_EQ(logs.messages(), std::vector<std::string> { "[Quillomat] Status: " + text });

    // Acknowledged: the driver's next status carries no change.
    calls.clear();
    Quillomat::statusFunction(q.get());
    EXPECT_TRUE(calls.empty());
}

TEST_F(Manager, InactiveStatusRebuildsTheDriverInTheSameTickOldOneLast)
{
    auto q = make();
    int inactive = 0;
    // Counts the callbacks that carry an inactive status, so a repeated report of the same loss
    // would show as 2.
    q->addStatusCallback([&](Status s) { inactive += s.getIsActive() ? 0 : 1; });
    script.take();

    setStatuses({ makeStatus(false, true) });
    failFactory = true;
    Quillomat::statusFunction(q.get());
    EXPECT_EQ(inactive, 1);
    // The change is handed out and acknowledged before the factory runs, so a rebuild that fails
    // does not hold back the news that the dispenser is gone.
    EXPECT_EQ(script.take(), (std::vector<std::string> { "getStatus 1", "ack 1", "factory /dev/dispenser" }));
    EXPECT_TRUE(logs.contains("[Quillomat] Device not recognised"));

    // The old driver stays and the next tick tries again; no second callback.
    failFactory = false;
    // Driver 1 still reports inactive but was acknowledged, so there is no callback and just the
    // rebuild is tried again. "build 2" comes before "destroy 1": the old driver is released once
    // its successor exists.
    Quillomat::statusFunction(q.get());
    EXPECT_EQ(inactive, 1);
    EXPECT_EQ(script.take(),
        (std::vector<std::string> { "getStatus 1", "factory /dev/dispenser", "build 2", "destroy 1" }));

    std::string model;
    EXPECT_EQ(q->getModel(model), Success);
    EXPECT_EQ(script.take(), std::vector<std::string> { "getModel" });
}

TEST_F(Manager, ThrowingCallbackLeavesTheChangeForTheNextTick)
{
    auto q = make();
    int calls = 0;
    bool fail = true;
    q->addStatusCallback([&](Status) {
        ++calls;
        if (fail)
            throw std::runtime_error("publish failed");
    });
    setStatuses({ makeStatus(true, true) });
    script.take();
    Quillomat::statusFunction(q.get());
    EXPECT_TRUE(logs.contains("[Quillomat] publish failed"));
    // No "ack 1" here: the exception ends the tick before the acknowledgement, so the driver still
    // holds the change.
    EXPECT_EQ(script.take(), std::vector<std::string> { "getStatus 1" });
    fail = false;
    // The same change is reported again and this time reaches the acknowledgement, which makes two
    // calls of the callback for one change.
    Quillomat::statusFunction(q.get());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(script.take(), (std::vector<std::string> { "getStatus 1", "ack 1" }));
}

TEST_F(Manager, TickFindingTheMutexHeldDoesNothing)
{
    auto q = make();
    // Inactive and changed, so a tick that did get through would leave traces everywhere: a
    // getStatus, a callback and a rebuild.
    setStatuses({ makeStatus(false, true) });
    int calls = 0;
    q->addStatusCallback([&](Status) { ++calls; });
    {
        std::lock_guard<std::mutex> g(script.mutex);
        // Must be set before the command thread starts, or dispose could run through without
        // blocking.
        script.holdDispose = true;
    }
    std::thread command([&] { EXPECT_EQ(q->dispose(), Success); });
    {
        std::unique_lock<std::mutex> g(script.mutex);
        // Without this wait the tick could run before the command has taken the manager's mutex,
        // and would then poll. The limit of ten seconds turns a hang into a failure.
        ASSERT_TRUE(script.changed.wait_for(g, std::chrono::seconds(10), [&] { return script.inDispose; }));
    }
    script.take();
    logs.clear();
    // Returns although dispose is still blocked: a tick tries the mutex and does not wait for it.
    // If it waited, this thread could not go on to release the command.
    Quillomat::statusFunction(q.get());
    EXPECT_TRUE(script.take().empty());
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(calls, 0);
    {
        std::lock_guard<std::mutex> g(script.mutex);
        script.holdDispose = false;
        script.changed.notify_all();
    }
    command.join();
    // The manager was not started, so the missed tick is not made up for when the command ends;
    // the next test shows the started case.
    EXPECT_EQ(script.take(), std::vector<std::string> { "dispose" });
}

// Once started, commands back to back cannot starve the status: a command that ends with a
// poll due (a period gone, or a tick that found the driver busy) polls before it lets the
// driver go. After stop nothing polls any more.
TEST_F(Manager, StartedCommandsRunThePollThatIsDue)
{
    // A period no tick reaches during the test: every poll below is a command's.
    writeFile(dir.file("dispsrvd.conf"), R"({"statusPeriod": 3600000})");
    auto q = make();
    // Reads the long period from the file, so it has to come before start.
    q->activate();
    std::vector<std::string> published;
    q->addStatusCallback([&](Status s) { published.push_back(s.toJson().dump()); });
    setStatuses({ makeStatus(true, true, Status::Empty) });
    script.take();

    // Not started: a command is a command.
    EXPECT_EQ(q->eject(), Success);
    EXPECT_EQ(script.take(), std::vector<std::string> { "eject" });

    q->start();
    // The first poll is due a period after the start, as the timer's first tick.
    EXPECT_EQ(q->eject(), Success);
    EXPECT_EQ(script.take(), std::vector<std::string> { "eject" });

    // A tick that meets a command is owed, and the command pays it.
    auto tickDuringDispose = [&] {
        {
            std::lock_guard<std::mutex> g(script.mutex);
            script.holdDispose = true;
        }
        std::thread command([&] { EXPECT_EQ(q->dispose(), Success); });
        {
            std::unique_lock<std::mutex> g(script.mutex);
            EXPECT_TRUE(script.changed.wait_for(g, std::chrono::seconds(10), [&] { return script.inDispose; }));
        }
        Quillomat::statusFunction(q.get());
        {
            std::lock_guard<std::mutex> g(script.mutex);
            script.holdDispose = false;
            script.changed.notify_all();
        }
        command.join();
    };
    tickDuringDispose();
    // The tick itself recorded nothing, as the driver was busy. The poll follows "dispose" and
    // runs on the command's thread before it gives up the driver.
    EXPECT_EQ(script.take(), (std::vector<std::string> { "dispose", "getStatus 1", "ack 1" }));
    EXPECT_EQ(published, std::vector<std::string> { makeStatus(true, true, Status::Empty).toJson().dump() });
    // Paid: the next command has no poll due.
    EXPECT_EQ(q->eject(), Success);
    EXPECT_EQ(script.take(), std::vector<std::string> { "eject" });

    q->stop();
    // The same sequence after stop leaves no debt: the command ends without a poll.
    tickDuringDispose();
    // A direct tick polls nothing either after stop, unlike on a manager that was not started at
    // all, where the tests above use it to poll.
    Quillomat::statusFunction(q.get());
    EXPECT_EQ(q->eject(), Success);
    EXPECT_EQ(script.take(), (std::vector<std::string> { "dispose", "eject" }));
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(Manager, OperationsPassResultsThroughAndNameTheConnection)
{
    auto q = make();
    script.take();
    EXPECT_EQ(q->accept(), CardNotAccepted);
    EXPECT_EQ(q->issue(), NoMoreCards);
    EXPECT_EQ(q->eject(), Success);
    std::string v;
    EXPECT_EQ(q->getFirmwareVersion(v), Success);
    EXPECT_EQ(v, "1.0");
    EXPECT_EQ(q->getManufacturer(v), Success);
    EXPECT_EQ(v, "Eltra Sistemi");
    // One event per operation, in the order of the calls: the manager adds no driver call of its
    // own and repeats none.
    EXPECT_EQ(script.take(),
        (std::vector<std::string> { "accept", "issue", "eject", "getFirmwareVersion", "getManufacturer" }));

    // The value 7 lies outside the enumeration. It still counts as a success and gets a name of
    // its own instead of an error.
    const std::vector<std::pair<Driver::ConnectionType, std::string>> types {
        { Driver::Serial, "serial" }, { Driver::Usb, "usb" }, { static_cast<Driver::ConnectionType>(7), "undefined" }
    };
    for (const auto& [type, text] : types) {
        script.connection = type;
        std::string out = "untouched";
        EXPECT_EQ(q->getConnectionType(out), Success);
        EXPECT_EQ(out, text);
    }
    // On an error the text must not be written, although the driver has filled in a type.
    script.connectionResult = NoReply;
    std::string out = "untouched";
    EXPECT_EQ(q->getConnectionType(out), NoReply);
    EXPECT_EQ(out, "untouched");
}

TEST_F(Manager, ActivateWritesAMissingFileFromTheDefaults)
{
    auto q = make();
    MqttSection mqtt;
    mqtt.attach(*q);
    // The first callback for a section stays in force, so the file below shows the store's values
    // and not "second".
    q->addGetConfigCallback("mqtt", [] { return json("second"); }); // dropped
    const std::string path = dir.file("dispsrvd.conf");
    q->activate();
    EXPECT_TRUE(logs.contains("[Quillomat] Could not read config file: '" + path + "'."));
    EXPECT_EQ(readFile(path), "{\n"
                              "    \"mqtt\": {\n"
                              "        \"base\": \"dispenser\",\n"
                              "        \"password\": \"\",\n"
                              "        \"url\": \"tcp://localhost:1883\",\n"
                              "        \"username\": \"\"\n"
                              "    },\n"
                              "    \"statusPeriod\": 1000,\n"
                              "    \"traceMaxSize\": 4194304\n"
                              "}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A newly created file is readable and writable by its owner alone, since it can hold the
    // broker's password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // There was no file, so there are no values to hand to the section's owner; the defaults come
    // from the owner in the first place.
    EXPECT_TRUE(mqtt.sets.empty());
}

TEST_F(Manager, ActivateCompletesAPartialFileAndKeepsItsValues)
{
    const std::string path = dir.file("dispsrvd.conf");
    writeFile(path, R"({"statusPeriod": 250, "site": {"name": "gate 3"}, "mqtt": {"url": "tcp://broker:1883",
                        "password": "s3cret-pw"}}  trailing text is not read)");
    ::chmod(path.c_str(), 0640);
    auto q = make();
    MqttSection mqtt;
    mqtt.attach(*q);
    q->activate();

    // The owner gets the section as the file has it, without the defaults filled in. The complete
    // section appears in the file because it is read back through the get callback.
    ASSERT_EQ(mqtt.sets.size(), 1u);
    EXPECT_EQ(mqtt.sets[0], json::parse(R"({"url": "tcp://broker:1883", "password": "s3cret-pw"})"));
    const json written = json::parse(readFile(path));
    EXPECT_EQ(written["statusPeriod"], 250);
    // A section that no callback owns is carried through the rewrite and not dropped.
    EXPECT_EQ(written["site"], json::parse(R"({"name": "gate 3"})"));
    EXPECT_EQ(written["mqtt"]["url"], "tcp://broker:1883");
    EXPECT_EQ(written["mqtt"]["base"], "dispenser");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // An existing file keeps its mode: 0640 stays 0640 and is not narrowed to the 0600 of a new
    // file.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    bool table = false;
    // Checks every captured line for both the password's value and its key path. Finding
    // "site/name" proves that the settings were in fact logged, so the absence of the password
    // means something.
    for (const std::string& line : logs.messages()) {
        EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << line;
        EXPECT_EQ(line.find("mqtt/password"), std::string::npos) << line;
        table = table || line.find("site/name") != std::string::npos;
    }
    EXPECT_TRUE(table);
}

TEST_F(Manager, ActivateRefusesABadFileAndLeavesIt)
{
    const std::string path = dir.file("dispsrvd.conf");
    struct Case {
        const char* text;
        // Text that does not parse throws the JSON library's parse_error; text that parses but has
        // an unusable structure throws invalid_argument.
        bool parseError;
    };
    const std::vector<Case> cases {
        { "", true },
        { "statusPeriod = 1000", true },
        { "[1, 2]", false },                         // not an object
        { R"({"mqtt": "tcp://broker"})", false },    // a section that is not an object
        { R"({"a": {"0": 1, "b": 2}})", false },     // an array and a member at one place
        { R"({"a": {"70000": true}})", false },      // an index beyond the bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(path, c.text);
        auto q = make();
        MqttSection mqtt;
        mqtt.attach(*q);
        if (c.parseError)
            EXPECT_THROW(q->activate(), json::parse_error);
        else
            EXPECT_THROW(q->activate(), std::invalid_argument);
        // A refused file must stay exactly as it was, so that whoever wrote it can correct it; no
        // defaults are written over it.
        EXPECT_EQ(readFile(path), c.text);
        EXPECT_TRUE(mqtt.sets.empty());
    }
}

// Unlike a file with a bad structure, a single bad setting does not stop activate: it is logged,
// replaced by its default and written back. The numeric cases sit just outside the limits, such as
// 3600001 against 3600000 and 1023 against 1024, and 2.5 is a number but not an integer.
TEST_F(Manager, ActivateReplacesASettingOutOfRange)
{
    const std::string path = dir.file("dispsrvd.conf");
    struct Case {
        const char* key;
        const char* value;
        const char* line;
        int64_t fallback;
    };
    const char* const period = "[Quillomat] 'statusPeriod' must be an integer from 0 to 3600000 ms; using 1000.";
    const char* const trace = "[Quillomat] 'traceMaxSize' must be an integer from 1024 to 1073741824 bytes; using 4194304.";
    const Case cases[] = {
        { "statusPeriod", "-5", period, 1000 },
        { "statusPeriod", "3600001", period, 1000 },
        { "statusPeriod", "\"fast\"", period, 1000 },
        { "statusPeriod", "2.5", period, 1000 },
        { "traceMaxSize", "1023", trace, 4194304 },
        { "traceMaxSize", "1073741825", trace, 4194304 },
        { "traceMaxSize", "\"4MB\"", trace, 4194304 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        writeFile(path, std::string("{\"") + c.key + "\": " + c.value + "}");
        auto q = make();
        // Drops the lines logged during construction, so the message must come from activate.
        logs.clear();
        q->activate();
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_EQ(json::parse(readFile(path))[c.key], c.fallback);
    }
}

TEST_F(Manager, SetConfigAppliesRestartsTheTimerAndRewritesTheFile)
{
    auto q = make();
    MqttSection mqtt;
    mqtt.attach(*q);
    q->activate();
    // Active and unchanged, so a poll leaves just a getStatus event and triggers neither a
    // callback nor a rebuild.
    setStatuses({ makeStatus(true, false) });
    script.take();

    // Not started: the timer runs all the same, at the new period.
    const auto t0 = testsync::SteadyClock::now();
    EXPECT_EQ(q->setConfig(json::parse(R"({"statusPeriod": 500, "mqtt": {"base": "gate"}})")), Success);
    ASSERT_TRUE(testsync::waitUntil([&] {
        std::lock_guard<std::mutex> g(script.mutex);
        return !script.events.empty();
    }, testsync::Ms(10000)));
    // The first tick comes a full period after the change and not at once. One millisecond below
    // 500 is allowed for rounding.
    EXPECT_GE(testsync::msSince(t0), 499);

    json config;
    EXPECT_EQ(q->getConfig(config), Success);
    EXPECT_EQ(config["statusPeriod"], 500);
    EXPECT_EQ(config["mqtt"]["base"], "gate");
    EXPECT_EQ(json::parse(readFile(dir.file("dispsrvd.conf"))), config);
    // activate found no file and so set nothing; the single entry comes from setConfig.
    ASSERT_EQ(mqtt.sets.size(), 1u);
}

TEST_F(Manager, SetConfigRefusesABadRequestAndChangesNothing)
{
    const std::string path = dir.file("dispsrvd.conf");
    writeFile(path, R"({"list": [1, 2], "mqtt": {"url": "tcp://a:1883"}})");
    auto q = make();
    MqttSection mqtt;
    mqtt.attach(*q);
    // Lets the section's owner refuse a value before anything is applied. The manager puts
    // "Invalid 'mqtt': " in front of the exception's text.
    q->addCheckConfigCallback("mqtt", [](const json& j) {
        if (j.contains("url") && !j["url"].is_string())
            throw std::invalid_argument("'url' must be a text");
    });
    q->activate();
    // activate has already handed over the section from the file; clearing it means that any later
    // entry comes from a refused request.
    mqtt.sets.clear();
    // Read after activate, which completes the file, and so not the same as the text written
    // above.
    const std::string before = readFile(path);
    json configBefore;
    q->getConfig(configBefore);

    const std::vector<std::pair<const char*, const char*>> cases {
        { "[1]", "The configuration must be a JSON object" },
        { R"({"mqtt": 5})", "'mqtt' must be a JSON object" },
        { R"({"mqtt": {"url": 5}})", "Invalid 'mqtt': 'url' must be a text" },
        { R"({"statusPeriod": -5})", "'statusPeriod' must be an integer from 0 to 3600000 ms" },
        { R"({"statusPeriod": 3600001})", "'statusPeriod' must be an integer from 0 to 3600000 ms" },
        { R"({"statusPeriod": "500"})", "'statusPeriod' must be an integer from 0 to 3600000 ms" },
        { R"({"statusPeriod": 500.5})", "'statusPeriod' must be an integer from 0 to 3600000 ms" },
        { R"({"traceMaxSize": 1023})", "'traceMaxSize' must be an integer from 1024 to 1073741824 bytes" },
        { R"({"traceMaxSize": "1M"})", "'traceMaxSize' must be an integer from 1024 to 1073741824 bytes" },
        { R"({"list": {"x": 1}})", "Invalid 'list': " },
        { R"({"big": {"65536": 1}})", "Invalid 'big': " },
    };
    for (const auto& [request, error] : cases) {
        SCOPED_TRACE(request);
        try {
            q->setConfig(json::parse(request));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 can match only at the very start, so this tests for a prefix.
            // It leaves open the reason that follows "Invalid 'list': ".
            EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
        }
        json config;
        q->getConfig(config);
        EXPECT_EQ(config, configBefore);
        EXPECT_EQ(readFile(path), before);
        EXPECT_TRUE(mqtt.sets.empty());
    }
    // The refused requests must not have set the manager going either.
    EXPECT_FALSE(q->started());

    // 0 and the upper bound are accepted.
    for (int ms : { 0, 3600000 }) {
        EXPECT_EQ(q->setConfig(json { { "statusPeriod", ms } }), Success);
        EXPECT_EQ(json::parse(readFile(path))["statusPeriod"], ms);
    }
    // The trace's bound reaches the link at once.
    EXPECT_EQ(q->setConfig(json { { "traceMaxSize", 1024 } }), Success);
    EXPECT_EQ(TraceFile::limit(), 1024u);
    // The limit is static and shared by the whole process, so the default is put back for the
    // tests that follow.
    EXPECT_EQ(q->setConfig(json { { "traceMaxSize", Config::DefaultTraceMaxSize } }), Success);
    EXPECT_EQ(TraceFile::limit(), uint64_t(Config::DefaultTraceMaxSize));
}

// A write that fails (the file size limit) leaves the previous file whole and is logged.
TEST_F(Manager, FailedWriteLeavesThePreviousFile)
{
    const std::string path = dir.file("dispsrvd.conf");
    const std::string original = R"({"statusPeriod": 1000, "mqtt": {"password": "keep-me", "url": "tcp://a:1883"}})";
    writeFile(path, original);
    // The file size limit applies to a whole process and its hard limit cannot normally be raised
    // again, so the failing write happens in a child.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Sixteen bytes are too few for any complete configuration. With SIGXFSZ ignored, a write
        // beyond the limit fails with an error instead of killing the child.
        rlimit limit { 16, 16 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Carries the child's verdict to the parent as the exit code. The child leaves by _exit
        // and does not return into the test runner, so an expectation failing here would not be
        // reported.
        bool ok = true;
        try {
            auto q = make();
            MqttSection mqtt;
            mqtt.attach(*q);
            q->activate();
            // activate logs the failed write and returns normally; setConfig below does the same,
            // which is why an exception counts as a failure.
            ok = logs.contains("[Quillomat] Could not write config file: '" + path + "'.");
            logs.clear();
            q->setConfig(json { { "statusPeriod", 700 } });
            ok = ok && logs.contains("[Quillomat] Could not write config file: '" + path + "'.");
        } catch (...) {
            ok = false;
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a normal exit from death by a signal, for which the exit code would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(path), original);
    // The directory should hold the configuration file and nothing else after two failed writes.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u); // no temporary file left behind
}

TEST(ManagerHelpers, SymlinkQueriesReportTheSystemError)
{
    TempDir dir;
    const std::string link = dir.file("link"), plain = dir.file("plain"), missing = dir.file("missing");
    ASSERT_EQ(::symlink("ttyUSB0", link.c_str()), 0);
    writeFile(plain, "x");
    EXPECT_TRUE(Helpers::isSymlink(link));
    EXPECT_FALSE(Helpers::isSymlink(plain));
    EXPECT_EQ(Helpers::readSymlink(link), "ttyUSB0");
    // Catches invalid_argument alone, so an exception of another type escapes and fails the test.
    auto error = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no error";
    };
    // The message names the system call, the path, the error number and its text: lstat on a
    // missing path gives error 2.
    EXPECT_EQ(error([&] { Helpers::isSymlink(missing); }),
        "lstat(" + missing + ") failed: [2] " + std::strerror(ENOENT));
    // readlink on a regular file fails with EINVAL, number 22, so callers ask isSymlink first.
    EXPECT_EQ(error([&] { Helpers::readSymlink(plain); }),
        "readlink(" + plain + ") failed: [22] " + std::strerror(EINVAL));
}
