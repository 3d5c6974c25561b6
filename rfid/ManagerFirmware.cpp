// The manager core's reader firmware update: which files of the firmware directory are meant
// for the connected device, their version, and the Updating state's step that installs them.
#include "rfid/ManagerImpl.h"

#include "String.h"
#include "Utils.h"
#include "nfc/NFCReader.h"

#include <chrono>
#include <set>
#include <thread>

namespace RFID {

namespace {

// Guards both the replaceable sleep function and the set of stuck files, which all cores of the
// process share.
std::mutex g_mutex;

// Empty until setSleep() stores something. Callers hold g_mutex while they use the reference.
Manager::Impl::Sleep& sleepFunction()
{
    static Manager::Impl::Sleep sleep;
    return sleep;
}

void sleepMs(int ms)
{
    // Copied under the lock and called after its release: a five-minute wait with g_mutex held
    // would block setSleep() and isStuck().
    Manager::Impl::Sleep sleep;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        sleep = sleepFunction();
    }
    if (sleep)
        sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Files that could not be renamed after processing: taking them again would install them
// at every start (a reboot loop for an update that restarts the device).
std::set<std::string>& stuckFiles()
{
    static std::set<std::string> files;
    return files;
}

bool isStuck(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return stuckFiles().count(path) != 0;
}

} // namespace

// Applies to the whole process. A wait in progress keeps the function it copied, and an empty one
// brings back the real sleep.
void Manager::Impl::setSleep(Sleep sleep)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    sleepFunction() = std::move(sleep);
}

std::list<std::string> Manager::Impl::listFirmwareFiles(const std::string& directory)
{
    const std::string manufacturer = m_reader->manufacturer();
    const std::string model = m_reader->model();
    // In this order; a later matching rule replaces the list of an earlier one.
    std::list<std::string> files;
    if (manufacturer == "Terminal Technologies" && model == "Monet")
        files = Utils::listFiles(directory, "MonetFW.mfh");
    if (manufacturer == "Terminal Technologies" && model != "Monet")
        files = Utils::listFiles(directory, "*.mfh");
    if (manufacturer == "T21xx")
        files = Utils::listFiles(directory, "*.mfh");
    // This model also meets the second rule, so the "*.mfh" list made there is dropped in favour
    // of the signed files.
    if (manufacturer == "Terminal Technologies" && model == "IntelliReader")
        files = Utils::listFiles(directory, "*.bin.P.signed");
    if (manufacturer == "FEIG")
        files = Utils::listFiles(directory, "*.tar.gz");
    // isStuck() locks g_mutex for each path, so this must not run with that mutex held. A device
    // that no rule matches gets an empty list.
    files.remove_if(isStuck);
    return files;
}

std::string Manager::Impl::getFirmwareVersionFromFile(const std::string& path)
{
    // The file name alone: dots of the directory (/opt/fw-1.2/...) are no part of a version.
    const std::string name = Utils::getFilenameFromFilepath(path);
    if (m_reader->model() == "IntelliReader") {
        const auto pieces = String::tokenizeV(name, ".-");
        // "fw-1.2.3.bin.P.signed" splits into exactly seven pieces, and pieces 1 to 3 give
        // "1.2.3".
        if (pieces.size() < 7)
            return std::string();
        return String::format("%s.%s.%s", pieces[1].c_str(), pieces[2].c_str(), pieces[3].c_str());
    }
    const auto pieces = String::tokenizeV(name, ".");
    // "a.b.1.2.3.mfh" has six pieces, and pieces 2 to 4 give "1.2.3". A name with fewer than five
    // gives an empty version.
    if (pieces.size() < 5)
        return std::string();
    return String::format("%s.%s.%s", pieces[2].c_str(), pieces[3].c_str(), pieces[4].c_str());
}

bool Manager::Impl::isFeigSystemFirmware(const std::string& path)
{
    return Utils::match(Utils::getFilenameFromFilepath(path), "cvend2-fw-*");
}

// The added suffix takes the file out of the patterns in listFirmwareFiles(): "x.mfh.done" no
// longer matches "*.mfh".
void Manager::Impl::moveFirmwareFile(const std::string& from, const std::string& suffix)
{
    const std::string to = from + suffix;
    if (Utils::moveFile(from, to))
        return;
    log(Log::Error, "ERROR: Could not rename firmware file '%s' to '%s'", from.c_str(), to.c_str());
    std::lock_guard<std::mutex> lock(g_mutex);
    // Stored exactly as it was listed, since isStuck() compares the full path text. The set lasts
    // only as long as the process.
    stuckFiles().insert(from);
}

void Manager::Impl::processStateUpdate()
{
    const std::string manufacturer = m_reader->manufacturer();
    const std::string model = m_reader->model();
    // Read once, so each file is compared with the version known before this step began.
    const std::string current = info().firmware();
    const auto files = listFirmwareFiles(m_config.firmwarePath());
    bool reboot = false;

    for (const std::string& path : files) {
        log(Log::Info, "Updating firmware : %s", path.c_str());
        log(Log::Info, "Current version   : %s", current.c_str());

        if (model != "Monet" && manufacturer != "FEIG") {
            const std::string version = getFirmwareVersionFromFile(path);
            log(Log::Info, "New version       : %s", version.c_str());
            if (version == current) {
                log(Log::Info, "Firmware is already installed. Skipping firmware update.");
                moveFirmwareFile(path, ".done");
                // Ends the whole step, so files later in the list are not looked at in this pass.
                setState(State::Idle);
                return;
            }
            if (path.find(".P.") == std::string::npos)
                log(Log::Warning, "WARNING: Firmware is not a Production build");
        }

        if (manufacturer == "FEIG" && isFeigSystemFirmware(path)) {
            const std::string name = Utils::getFilenameFromFilepath(path);
            log(Log::Warning, "WARNING: File '%s' is a system update.", name.c_str());
            if (current == "1.0.4" || current == "1.0.5") {
                log(Log::Warning, "WARNING: Firmware '%s' does not support system updates.", current.c_str());
                // The file keeps its name, so it is listed again at the next update.
                continue;
            }
        }

        // Shared with the driver's thread, which may report progress after a late call.
        const auto last = std::make_shared<std::atomic<int>>(0);
        const auto progress = [this, last](int percent, int minutes, int seconds) {
            // Starting from 0, a report of 4 is dropped and 5 goes out; after that the next one
            // needs at least 10.
            if (percent - last->load() > 4) {
                log(Log::Info, "Update Progress : % 4d%% (ETA: %02d:%02d)", percent, minutes, seconds);
                last->store(percent);
                onUpdateProgress.emit(percent, minutes, seconds);
            }
        };
        if (!m_reader->updateFirmware(path, reboot, progress)) {
            moveFirmwareFile(path, ".failed");
            log(Log::Info, "Update Failed");
            continue;
        }

        // Renamed before the wait for the reboot, so that a restart in between does not find the
        // file and install it again.
        moveFirmwareFile(path, ".done");
        log(Log::Info, "Update Success! Reboot required : %s", reboot ? "yes" : "no");
        if (reboot) {
            if (isFeigSystemFirmware(path)) {
                log(Log::Warning, "WARNING: RFID Device will reboot. Waiting for 5 min.");
                sleepMs(300000);
            } else if (model != "Monet") {
                log(Log::Warning, "WARNING: RFID Device will reboot. Waiting for 1 min.");
                sleepMs(60000);
            }
            // The device is restarting, so the remaining files are left for a later update.
            break;
        }
    }
    // After a reboot the reader has to be opened again, hence Initializing. An empty list, or one
    // where every file failed, normally ends in Idle.
    setState(reboot ? State::Initializing : State::Idle);
}

} // namespace RFID
