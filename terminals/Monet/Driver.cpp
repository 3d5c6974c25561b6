/*
 * Raises a PPP link by running pppd on a serial device, then opens three channels across it in a
 * fixed order: B protocol over UDP, side channel over TCP, N protocol over UDP. A stage that
 * reports failure fails the whole open. open, close, status and updateFirmware take m_mutex;
 * helpers ending in Locked expect it to be held already. The two timer callbacks take the same
 * mutex and must claim their run through takeRun before they act. TMSupdateSucceeded is shared by
 * all drivers in the process, while the remaining state belongs to one object.
 */
#include "terminals/Monet/Driver.h"

#include "Log.h"

#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of environ to the program; spawn passes it on so that children
// inherit the daemon's environment, PATH included.
extern char** environ;

namespace Monet {

namespace {

// Atomic because the static accessors read and write it without any driver's mutex.
std::atomic<bool> TMSupdateSucceeded{false};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Starts program with its arguments, without a shell; -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& args)
{
    // The array borrows the strings' own buffers, so args must stay unchanged until posix_spawnp
    // returns. The cast only satisfies the char* signature; the strings are not written to.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The argument list has no length of its own: the null pointer marks its end.
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, hence the test against 0. It
    // looks argv[0] up in PATH when the name has no slash.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// The exit status of the child, -1 when it did not end normally or could not be waited for.
int waitFor(pid_t pid)
{
    int status = 0;
    // A signal can interrupt the wait while the child is still running, so EINTR means wait again;
    // other errors, such as no such child, end it.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A child killed by a signal has no exit status and also gives -1, which cannot be mistaken
    // for a real status of 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The arguments of a running process, from /proc/<pid>/cmdline.
std::vector<std::string> commandLine(const std::string& pid)
{
    // The process may vanish between the directory scan and this open; the list is then empty, so
    // callers must check its size before indexing.
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    // The kernel ends each argument with a NUL byte, so "pppd", a device and "115200" come back as
    // three entries, even if one contains spaces.
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

// For example "/usr/sbin/pppd" has its last slash at index 9 and gives "pppd"; a name without a
// slash is returned whole.
std::string baseName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. An ended child
// that has not been waited for still counts as alive, so this does not suit the driver's own pppd.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

} // namespace

// Members are built in the order the class declares them: the settings first, since the transports
// need the address, then the sockets, then the transports and readers that refer to them. Keep
// that order when adding members.
Driver::Driver(Settings settings)
    : m_settings(std::move(settings)),
      m_bTransport(m_bClient, m_bServer, m_settings.address),
      m_bReader(m_bTransport),
      m_nTransport(m_nClient, m_nServer, m_settings.address),
      m_nReader(m_nTransport),
      m_sideTransport(m_sideClient),
      m_sideReader(m_sideTransport)
{
    m_bReader.setConfigPath(m_settings.configPath);
    m_nReader.setConfigPath(m_settings.configPath);
    m_sideReader.setConfigPath(m_settings.configPath);
    m_completionTimer.timeout.connect([this] { onCompletionTimer(); });
    m_initialisationTimer.timeout.connect([this] { onInitialisationTimer(); });
}

Driver::Driver(const std::string& device, int speed, Settings settings) : Driver(std::move(settings))
{
    // The result is dropped, so a caller of this constructor has to ask isOpen whether it worked.
    open(device, speed, nullptr);
}

Driver::~Driver()
{
    // Not under the mutex: a callback waiting for it must be able to finish before the join.
    m_completionTimer.stop();
    m_initialisationTimer.stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
}

bool Driver::tmsUpdateSucceeded() { return TMSupdateSucceeded.load(); }
void Driver::resetTmsUpdate() { TMSupdateSucceeded = false; }

bool Driver::firmwareDownload() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firmwareDownload;
}

// ---- link --------------------------------------------------------------------------------

bool Driver::interfaceExists() const { return if_nametoindex(m_settings.interface.c_str()) != 0; }

bool Driver::isPPPup() const
{
    const char* name = m_settings.interface.c_str();
    std::ifstream in(m_settings.flagsFile);
    std::string line;
    // A missing, unreadable or empty flags file counts as link down, not as a separate error.
    if (!in || !std::getline(in, line) || line.empty()) {
        Log::error("[Monet] %s interface is not up (unknwon state)", name);
        return false;
    }
    if (line.size() > 98)
        line.resize(98);
    // The flags as the kernel writes them ("0x1091"): the up bit is bit 0.
    char* end = nullptr;
    // strtoul reports overflow only through errno and never clears it, so an older error would
    // otherwise be taken for this one.
    errno = 0;
    const unsigned long flags = std::strtoul(line.c_str(), &end, 16);
    if (end == line.c_str() || errno != 0)
        return false;
    // "0x1091" ends in a binary 1 and passes; "0x1090" has the bit clear and means down.
    if ((flags & 0x1) == 0)
        return false;
    Log::info("[Monet] %s interface is up", name);
    return true;
}

void Driver::endPppd(const std::string& device)
{
    std::vector<pid_t> victims;
    if (m_pppdPid > 0)
        victims.push_back(m_pppdPid);
    // A pppd an earlier run left on this very device (its first argument, compared exactly).
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const std::string name = entry->d_name;
            // Only the all-digit entries of /proc are processes; the rest, such as "self" or
            // "meminfo", are skipped.
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
            // The driver's own pppd is already in the list, and a second entry would be signalled
            // and waited for twice.
            if (pid == m_pppdPid || pid == getpid())
                continue;
            const std::vector<std::string> args = commandLine(name);
            if (args.size() >= 2 && baseName(args[0]) == "pppd" && args[1] == device)
                victims.push_back(pid);
        }
        closedir(proc);
    }
    // All of them get SIGTERM before the first wait, so they shut down side by side instead of one
    // after another.
    for (pid_t pid : victims)
        ::kill(pid, SIGTERM);
    for (pid_t pid : victims) {
        bool ended = false;
        // The grace applies to each process in turn. With 1000 ms and steps of 20 there are 51
        // checks, a little over one second at most before SIGKILL.
        for (int waited = 0; waited <= m_linkTiming.killGraceMs; waited += 20) {
            // Our own child must be reaped with waitpid, or it would stay a zombie and look alive
            // for the whole grace. A pppd from an earlier run is not our child, so it can only be
            // probed.
            if (pid == m_pppdPid) {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    ended = true;
                    break;
                }
            } else if (!alive(pid)) {
                ended = true;
                break;
            }
            sleepMs(20);
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait ends; it also collects the zombie.
            // Only a child can be waited for.
            if (pid == m_pppdPid)
                waitFor(pid);
        }
        Log::info("[Monet] pppd (pid %d) ended", static_cast<int>(pid));
    }
    // Forgetting the pid lets the next initPPPd start a new pppd and keeps a reused number from
    // being signalled later.
    m_pppdPid = -1;
}

bool Driver::initPPPd(const std::string& device, int speed)
{
    Log::info("[Monet] Inside %s()", "initPPPd");
    const char* name = m_settings.interface.c_str();
    // A link that is already up is used as it stands: no process is started and speed has no
    // effect.
    if (interfaceExists() && isPPPup()) {
        Log::debug("[Monet] %s interface exists and it's up ===> Return true!", name);
        return true;
    }

    Log::info("[Monet] Setting serial low_latency...");
    {
        // The joined text is for the log only; the program receives its arguments separately. A
        // failure here is logged and does not stop the link from being raised.
        const std::string text = "setserial " + device + " low_latency";
        const pid_t pid = spawn({"setserial", device, "low_latency"});
        const int status = pid < 0 ? -1 : waitFor(pid);
        Log::info("[Monet] system(%s) returned: %d", text.c_str(), status);
    }

    Log::info("[Monet] Starting pppd...");
    {
        // A pppd of ours from an earlier open that never raised the link is ended first.
        if (m_pppdPid > 0) {
            int status = 0;
            // Zero means the child is still running: its pid is kept and no second pppd is started
            // on the line. Otherwise it has ended and is reaped here, or can no longer be waited
            // for, and the pid is dropped so that a new one starts below.
            if (waitpid(m_pppdPid, &status, WNOHANG) != 0)
                m_pppdPid = -1;
        }
        const std::string speedText = std::to_string(speed);
        const std::string text = "pppd " + device + " " + speedText;
        if (m_pppdPid < 0)
            m_pppdPid = spawn({"pppd", device, speedText});
        Log::info("[Monet] system(%s) returned: %d", text.c_str(), m_pppdPid < 0 ? -1 : 0);
    }

    // With the default timing this is 25 checks 200 ms apart, about 5 seconds. A pppd that could
    // not be spawned is not treated separately; the loop then simply runs out.
    for (int attempt = 0; attempt < m_linkTiming.attempts; ++attempt) {
        bool up = false;
        if (interfaceExists()) {
            Log::debug("[Monet] %s interface exists ===> Checking if it's up...", name);
            up = isPPPup();
        } else {
            Log::debug("[Monet] %s interface does not exist", name);
        }
        // The pause also follows a successful check, so a link just found up gets one more
        // interval before the first exchange.
        sleepMs(m_linkTiming.pauseMs);
        if (up)
            return true;
    }
    Log::error("[Monet] Failed to init pppd ===> kill pppd");
    // Also clears out a pppd of an earlier run that may be holding the device, so that the next
    // open starts afresh.
    endPppd(device);
    return false;
}

// ---- protocols ---------------------------------------------------------------------------

bool Driver::connectListenUDP(UDPClient& client, UDPServer& server, uint16_t port)
{
    if (!client.connect(m_settings.address, port)) {
        Log::error("[Monet] UDP Client Failed to connect to port %d", port);
        return false;
    }
    if (!server.listen(port, UDPServer::ANY_ADDRESS)) {
        // The client is closed again so that a failed call does not leave half of the pair open.
        client.close();
        Log::error("[Monet] UDP Server Failed to listen to port %d", port);
        return false;
    }
    return true;
}

bool Driver::connectBprotocol()
{
    Log::info("[Monet] B-protocol connection init");
    if (!connectListenUDP(m_bClient, m_bServer, m_settings.bPort)) {
        Log::error("[Monet] Failed to connect to B-protocol (port %d)", m_settings.bPort);
        return false;
    }
    // Besides proving that the terminal answers, this fills m_terminalInfo, which info() later
    // returns without any exchange.
    if (m_bReader.getInfo(m_terminalInfo) != 0) {
        Log::error("[Monet] Failed to retrieve reader info");
        return false;
    }
    if (m_bReader.switchAntenna() != 0) {
        Log::error("[Monet] Failed to switch the antenna to reader");
        return false;
    }
    if (m_bReader.disableRF() != 0) {
        Log::error("[Monet] Failed to disable RF");
        return false;
    }
    return true;
}

bool Driver::connectSideChannel()
{
    Log::info("[Monet] Side Channel connection init");
    m_sideClient.setReadTimeout(m_settings.sideReadTimeoutMs);
    m_sideClient.setWriteTimeout(m_settings.sideWriteTimeoutMs);
    try {
        // closeLocked does nothing unless an open completed, so an attempt that failed half way
        // can leave this client connected. Closing it and resetting the transport starts the new
        // session without leftovers.
        m_sideClient.close();
        m_sideTransport.reset();
        m_sideClient.connect(m_settings.address, m_settings.sidePort);
    } catch (const std::exception& e) {
        Log::error("[Monet] An exception occurred while connecting to Side Channel (port %d)%s", m_settings.sidePort,
                   e.what());
        return false;
    }
    if (m_sideReader.echo() != 0) {
        Log::error("[Monet] Failed to Initialize Side Channel Comms");
        return false;
    }
    if (m_sideReader.configAIDs() != 0) {
        Log::error("[Monet] Failed to set AIDs");
        return false;
    }
    if (m_sideReader.setHardwareUIconfig(3) != 0) {
        Log::error("[Monet] Failed to enable reader's LEDs/Beeper");
        return false;
    }
    if (m_sideReader.passThroughEnable(1) != 0) {
        Log::error("[Monet] Failed to enable reader's Pass-Through mode");
        return false;
    }
    if (m_sideReader.setPassBackTimeout({0, 0, 0, 0}) != 0) {
        Log::error("[Monet] Failed to set PassBackTimeout");
        return false;
    }
    // The result is not looked at, so unlike the steps above this one cannot fail the open.
    m_sideReader.nonEMVcardOver(2);
    return true;
}

bool Driver::connectNprotocol()
{
    Log::info("[Monet] N-protocol connection init");
    if (!connectListenUDP(m_nClient, m_nServer, m_settings.nPort)) {
        Log::error("[Monet] Failed to connect to N-protocol (port %d)", m_settings.nPort);
        return false;
    }
    // The sockets are opened even when the rest is skipped, because updateFirmware uses this
    // reader later.
    if (TMSupdateSucceeded)
        return true;
    // Date, time and version are best effort: a failure is logged and the open goes on.
    if (m_nReader.setTerminalDateTime() != 0)
        Log::error("[Monet] Failed to set Monet's terminal date/time ===> Continue ...");
    std::string version;
    if (m_nReader.getMaintenanceAppVersion(version) != 0)
        Log::error("[Monet] Failed to get maintenance app version ===> Continue ...");
    else
        Log::info("[Monet] Maintenance Application Version: %s", version.c_str());

    bool willReboot = false;
    bool mightReboot = false;
    const MonetReader::BprotocolReader::Progress progress = [](int, int, int) {};
    // Leaves on success, on a started firmware download, on a lost link or after the third
    // failure. Three failures with the link up still return true, so the reader opens without the
    // update; a link found down after the first failure returns false at once.
    for (int tries = 0;;) {
        const int result = m_nReader.updateParamsFirmware(willReboot, 300, progress, mightReboot);
        if (result == MonetReader::Success) {
            TMSupdateSucceeded = true;
            Log::info("[Monet] TMS update succeeded!");
            return true;
        }
        if (result == MonetReader::FirmwareFileCreated) {
            // TMSupdateSucceeded stays false here, so the next open runs this exchange again.
            m_firmwareDownload = true;
            Log::info("[Monet] FW download started!");
            return true;
        }
        ++tries;
        Log::error("[Monet] Failed to download params and/or update firmware from TMS (No of tries: %d)", tries);
        if (!isPPPup())
            return false;
        Log::info("[Monet] PPP is up ===> Retry...");
        if (tries >= 3)
            return true;
    }
}

void Driver::closeConnections()
{
    m_bClient.close();
    m_bServer.close();
    m_nClient.close();
    m_nServer.close();
    m_sideClient.close();
}

// ---- open, close, info, status ----------------------------------------------------------------

bool Driver::openLocked(const std::string& device, int speed)
{
    m_firmwareDownload = false;
    if (m_open)
        closeLocked();
    if (!initPPPd(device, speed)) {
        Log::error("[Monet] Failed to start pppd");
        return false;
    }
    // The link is checked again before each stage, so a drop in the meantime ends the open before
    // the next channel is tried.
    if (!isPPPup() || !connectBprotocol())
        return false;
    if (!isPPPup() || !connectSideChannel())
        return false;
    if (!isPPPup() || !connectNprotocol())
        return false;
    // Set only after all stages have passed; a failed open therefore reports closed through
    // isOpen.
    m_open = true;
    m_slotStates.fill(0);
    return true;
}

bool Driver::open(const std::string& device, int baudOrPort, std::string* /*error*/)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        return openLocked(device, baudOrPort);
    } catch (const std::exception& e) {
        // Exceptions from the layers below stop here; the caller sees only false and the reason
        // goes to the log, as the error argument is not filled.
        Log::error("[Monet] open failed: %s", e.what());
        return false;
    }
}

void Driver::closeLocked()
{
    if (!m_open)
        return;
    Log::info("[Monet] Closing UDP/TCP connections");
    // Only the sockets are closed. pppd keeps running, so a later open can find the interface up
    // and skip raising it.
    closeConnections();
    m_open = false;
}

bool Driver::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
    return true;
}

bool Driver::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

NFC::Driver::Info Driver::info() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copies what the last getInfo stored, so it is quick but only as fresh as the last open or
    // status call that reached the terminal.
    Info info;
    info.type = Local;
    info.model = m_terminalInfo.model;
    info.manufacturer = m_terminalInfo.manufacturer;
    info.firmware = m_terminalInfo.version;
    info.numberOfLEDs = m_terminalInfo.secondCount;
    info.numberOfSlots = m_terminalInfo.firstCount;
    info.deviceUID = m_terminalInfo.terminalId;
    info.appUpdateResult = "n/a";
    info.sysUpdateResult = "n/a";
    return info;
}

bool Driver::status()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "status");
    // A failed enabling is reported once: this call clears the flag and returns false, and the
    // next one goes on to the checks below.
    if (m_failedToEnableReader) {
        m_failedToEnableReader = false;
        return false;
    }
    // While a card or a transaction is in progress the terminal is taken as present without being
    // asked, because the B transport carries one exchange at a time.
    if (m_nonEMVcardPresent || m_EMVtransactionPending)
        return true;
    return m_bReader.getInfo(m_terminalInfo) == 0;
}

bool Driver::reset() { return true; }

bool Driver::setScreen(Screen) { return true; }

bool Driver::beep(uint8_t, uint16_t, uint16_t, uint16_t)
{
    Log::debug("[Monet] Inside %s()", "beep");
    return true;
}

// This and the four calls below refuse at once, without contacting the terminal.
bool Driver::setTagTypes(uint32_t, uint32_t) { return false; }
bool Driver::ISO14443_getATS(NFC::Bytes&) { return false; }
bool Driver::ISO14443_getATQA(uint16_t&) { return false; }
bool Driver::ISO14443_getSAK(uint8_t&) { return false; }
bool Driver::ISO14443_getATQB(NFC::Bytes&) { return false; }

bool Driver::autobaud()
{
    Log::debug("[Monet] Inside %s()", "autobaud");
    return false;
}

bool Driver::setBaud(int)
{
    Log::debug("[Monet] Inside %s()", "setBaud");
    return true;
}

bool Driver::ping()
{
    Log::debug("[Monet] Inside %s()", "ping");
    return false;
}

std::string Driver::hardwareStatusStr()
{
    Log::debug("[Monet] Inside %s()", "hardwareStatusStr");
    return "Unknown";
}

bool Driver::updateFirmware(const std::string& /*path*/, bool& reboot, Progress progress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firmwareDownload = false;
    reboot = false;
    bool mightReboot = true;
    // Wraps the caller's callback so that an empty one is accepted. It holds a reference to
    // progress and must not outlive this call.
    const MonetReader::BprotocolReader::Progress report = [&progress](int p, int m, int s) {
        if (progress)
            progress(p, m, s);
    };
    try {
        // Up to five tries with no pause between them, all under the mutex, so other locked
        // operations wait until it ends. The try block surrounds the loop, so an exception gives
        // up the remaining tries.
        for (int attempt = 0; attempt < 5; ++attempt) {
            Log::info("[Monet] Starting FW download: Try(%d)", attempt);
            if (m_nReader.updateParamsFirmware(reboot, 300, report, mightReboot) == MonetReader::Success) {
                // With a reboot pending, clearing the flag makes the next open go through the
                // N-protocol start-up again.
                if (reboot)
                    TMSupdateSucceeded = false;
                Log::info("[Monet] FW download succeeded ===> Return true");
                return true;
            }
        }
    } catch (const std::exception& e) {
        Log::error("[Monet] FW download: %s", e.what());
    }
    Log::info("[Monet] FW download failed ===> Return false");
    return false;
}

// ---- timers ---------------------------------------------------------------------------------

void Driver::startCompletionTimer(int ms)
{
    // The run is recorded before the timer starts, so even a callback that fires at once finds its
    // own due time. Call with m_mutex held, since the callback reads the run under it.
    m_completionRun = {true, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)};
    m_completionTimer.start(ms);
}

void Driver::stopCompletionTimer()
{
    m_completionRun.armed = false;
    m_completionTimer.stop();
}

void Driver::startInitialisationTimer(int ms)
{
    m_initialisationRun = {true, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)};
    m_initialisationTimer.start(ms);
}

void Driver::stopInitialisationTimer()
{
    m_initialisationRun.armed = false;
    m_initialisationTimer.stop();
}

namespace {
// The timer counts whole milliseconds from its own start, so a run may fire a little before
// the due time kept here; a callback left from an earlier run comes a whole delay early.
constexpr std::chrono::milliseconds EarlyFireSlack{20};

// Whether the run that fired is the one armed now: still armed, and due.
bool takeRun(bool& armed, std::chrono::steady_clock::time_point due)
{
    // Take a 7000 ms run started at 0: firing at 6990 passes, as 6990 + 20 reaches 7000. If it was
    // restarted at 5000 it is due at 12000, and the old callback arriving at 7000 is turned away.
    if (!armed || std::chrono::steady_clock::now() + EarlyFireSlack < due)
        return false;
    // Disarming here lets each run be claimed only once.
    armed = false;
    return true;
}
} // namespace

void Driver::onCompletionTimer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!takeRun(m_completionRun.armed, m_completionRun.due))
        return;
    // An exception must not leave the callback, where no caller could handle it; it is logged and
    // the run stays used up.
    try {
        terminateTransactionLocked();
    } catch (const std::exception& e) {
        Log::error("[Monet] EMV_terminateTransaction: %s", e.what());
    }
}

void Driver::onInitialisationTimer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!takeRun(m_initialisationRun.armed, m_initialisationRun.due))
        return;
    try {
        enableReaderLocked();
    } catch (const std::exception& e) {
        Log::error("[Monet] EMV_enableReader: %s", e.what());
    }
}

} // namespace Monet

namespace Monet {
// Must match the four entries of m_slotStates and m_zqAtrWarned; it does not follow the count the
// terminal reports, which info() passes on.
int Driver::ISO7816_slots() const { return 4; }
} // namespace Monet
