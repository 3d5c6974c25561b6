/*
 * Turns dispenser operations into command and reply exchanges over the elx link and decodes the
 * replies into error codes, sensor flags and cartridge levels. Public operations go through
 * execute(), which starts a worker and waits first for the answer byte, then for the full reply.
 * The worker runs work() and runExchange(), holds mSerialMutex while it uses mConf, and passes its
 * result back through an Exchange and mReply. Card commands then map the second code character,
 * while status queries decode the data text.
 */
#include "dispenser/ELS10091Driver.h"

#include "Utils.h"
#include "dispenser/Helpers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vorn::Quillomat::Dispensers::EltraSistemi::ELS10091 {

namespace {

using Clock = std::chrono::steady_clock;

// Splits the duration into whole seconds and the remainder in microseconds, as timeval needs: 1500
// ms becomes 1 s and 500000 us.
timeval toTimeval(std::chrono::milliseconds ms)
{
    timeval t {};
    t.tv_sec = static_cast<time_t>(ms.count() / 1000);
    t.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return t;
}

// The bounds check lets the decoders take a short status text: a missing position reads as not
// '1'.
bool isOne(const std::string& data, size_t at)
{
    return at < data.size() && data[at] == '1';
}

// "libelx-debug.log" beside the program; empty when the program's folder is unknown.
std::string tracePath()
{
    try {
        return Utils::combinePath(Helpers::getExecutableLocation(), "libelx-debug.log");
    } catch (const std::exception& e) {
        // A failure to find the folder is logged, not thrown, so it does not stop the driver from
        // being constructed.
        Driver::log(Log::Warning, "No byte trace: %s", e.what());
        return std::string();
    }
}

// Polls with a zero timeout, so it never blocks. It does not read the descriptor, so a stop signal
// stays visible to later checks.
bool fired(int fd)
{
    pollfd p { fd, POLLIN, 0 };
    return ::poll(&p, 1, 0) > 0;
}

} // namespace

// What a call and its worker share. It outlives whichever of the two lets go last.
struct Driver::Exchange {
    // The command, its data and stopFd are filled in before the worker starts and not changed
    // afterwards, so they are read without the mutex.
    uint8_t command = 0;
    std::vector<uint8_t> data;

    // Guards the four fields answered, answer, completed and abandoned; cond is notified after the
    // worker changes them.
    std::mutex mutex;
    std::condition_variable cond;
    bool answered = false;
    uint8_t answer = 0;
    bool completed = false;
    bool abandoned = false;

    // Readable once the call gave the worker up; the link watches it.
    int stopFd = -1;

    // Runs when the last shared pointer goes, so the descriptor stays open as long as either the
    // call or the worker may still use it.
    ~Exchange()
    {
        if (stopFd >= 0)
            ::close(stopFd);
    }
};

Driver::Driver(const std::string& device, const Timing& timing)
    : mDevice(device)
    , mTiming(timing)
    , mTrace(tracePath())
{
    init_conf(&mConf, 0);
    mConf.baud = B9600;
    mConf.debug = mTrace.file() ? 1 : 0;
    // The link keeps a pointer into mDevice, so that string must not change while mConf is in use.
    mConf.path = mDevice.c_str();
    mConf.debugFile = mTrace.file();
    mConf.pollSleepMs = static_cast<int>(mTiming.pollSleep.count());

    if (open_dev(&mConf) < 0) {
        // The destructor does not run when a constructor throws, so each failure path undoes by
        // hand what was set up before it.
        closeTrace();
        throw std::invalid_argument("Failed to open device! (You need to run as root)");
    }
    // The drain borrows the byte timeout as its measure of quiet; the normal value is put back
    // before the first poll.
    mConf.byteTimeout = toTimeval(mTiming.drainQuiet);
    consume_usb_inbuffer(&mConf);
    mConf.byteTimeout = toTimeval(mTiming.byteTimeout);
    elx_reply* reply = poll_dev(&mConf, nullptr);
    if (!reply) {
        close_dev(&mConf);
        closeTrace();
        throw std::invalid_argument("Failed to initialize device");
    }
    release_reply(&reply);
    checkTrace();
}

Driver::~Driver()
{
    {
        std::unique_lock<std::mutex> lock(mWorkersMutex);
        // Workers use this object's members even after they are detached, so nothing may be torn
        // down until the count is zero.
        mWorkersDone.wait(lock, [this] { return mWorkers == 0; });
    }
    std::lock_guard<std::mutex> serial(mSerialMutex);
    close_dev(&mConf);
    release_reply(&mReply);
    closeTrace();
}

// Takes over whatever handle the check returns, since it may differ from the last one; a null
// handle also turns the link's debug output off.
void Driver::checkTrace()
{
    mConf.debugFile = mTrace.check();
    mConf.debug = mConf.debugFile ? 1 : 0;
}

void Driver::closeTrace()
{
    mTrace.close();
    mConf.debugFile = nullptr;
    mConf.debug = 0;
}

void Driver::log(Log::Level level, const char* format, ...)
{
    const std::string prefixed = std::string("[EltraSistemi::ELS10091::Driver] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

// Handed to wait_reply(), so it runs on the worker thread. It only logs and has no effect on the
// exchange.
void Driver::waitCallback(int value)
{
    if (value == -1 || value == -2)
        Log::error("WaitCallback: Error(%d)", value);
    else if (value == ELX_REPLY_BUSY)
        log(Log::Info, "WaitCallback: Wait");
}

std::string Driver::replyToString(elx_reply* reply)
{
    if (!reply)
        return std::string();
    char line[64];
    std::string out;
    auto add = [&](const char* label, unsigned value) {
        std::snprintf(line, sizeof line, "%s%02X\n", label, value);
        out += line;
    };
    add("Type    : 0x", reply->type);
    add("Error   : 0x", reply->error);
    add("Cmd     : 0x", reply->cmd);
    add("Addr    : 0x", reply->addr);
    add("Code[0] : 0x", reply->code[0]);
    add("Code[1] : 0x", reply->code[1]);
    add("Code[2] : 0x", reply->code[2]);
    add("Data len: 0x", reply->data_len);
    if (reply->data_len > 0) {
        out += "Data    : ";
        // Appended by length, so zero bytes inside the data are kept, unlike in execute(), which
        // cuts the text at the first one.
        out.append(reinterpret_cast<const char*>(reply->data), reply->data_len);
        out += "\n";
    }
    add("LRC     : 0x", static_cast<unsigned>(reply->lrc));
    return out;
}

std::vector<bool> Driver::decodeSensors(const std::string& data)
{
    // The last four flags are inverted, so positions missing from a short text read as set: an
    // empty text gives false, false, true, true, true, true.
    return { isOne(data, 2), isOne(data, 3), !isOne(data, 7), !isOne(data, 8), !isOne(data, 9), !isOne(data, 10) };
}

// Tests the positions in order and stops at the first that is not '1', so each level implies that
// all earlier ones passed. "0100110" has '1' at 1, 4 and 5 but '0' at 6, which gives Normal; an
// empty text gives Missing.
Status::Cartridge Driver::decodeCartridge(const std::string& data)
{
    if (!isOne(data, 1))
        return Status::Missing;
    if (!isOne(data, 4))
        return Status::Empty;
    if (!isOne(data, 5))
        return Status::Reserve;
    if (!isOne(data, 6))
        return Status::Normal;
    return Status::Full;
}

// Finds the row for the code character, then picks the column for the command. For example, '1'
// gives NoCardInMouth for an accept but NoCartridge for an issue. A character with no row, such as
// '3', or a command with no column gives UnexpectedReply.
ErrorCode Driver::mapReplyCode(char command, char code1, bool& jammed)
{
    // By code[1], the result of dispose, accept, eject and issue. For an issue the device's
    // "done" is '6'; its '0' means a card still lies under the antenna.
    struct Row {
        char code1;
        ErrorCode dispose, accept, eject, issue;
    };
    static const Row rows[] = {
        { '0', Success, Success, Success, CardUnderAntena },
        { '1', NoCardInMouth, NoCardInMouth, UnexpectedReply, NoCartridge },
        { '2', JammingError, JammingError, JammingError, JammingError },
        { '4', CardAlreadyDisposed, CardAlreadyAccepted, NoCardUnderAntena, UnexpectedReply },
        { '6', UnexpectedReply, UnexpectedReply, UnexpectedReply, Success },
        { '7', UnexpectedReply, UnexpectedReply, UnexpectedReply, NoMoreCards },
        { '8', CardNotDisposed, CardNotAccepted, UnexpectedReply, UnexpectedReply },
    };
    jammed = false;
    for (const Row& row : rows) {
        if (row.code1 != code1)
            continue;
        ErrorCode result = UnexpectedReply;
        switch (command) {
        case Dispose:
            result = row.dispose;
            break;
        case Accept:
            result = row.accept;
            break;
        case Eject:
            result = row.eject;
            break;
        case Issue:
            result = row.issue;
            break;
        }
        jammed = result == JammingError;
        return result;
    }
    return UnexpectedReply;
}

ErrorCode Driver::execute(std::string& data, std::string& code, char command, const std::string& commandData)
{
    const std::vector<uint8_t> bytes(commandData.begin(), commandData.end());
    // Status queries are left out of this log line; getStatus(), getSensors() and getCartridge()
    // each send one on every call.
    if (command != StatusCommand) {
        log(Log::Info, "Sending command '%c' [%s] with data '%s' [%s]", command,
            Helpers::bytesToHex({ static_cast<uint8_t>(command) }, true).c_str(), commandData.c_str(),
            Helpers::bytesToHex(bytes, true).c_str());
    }

    // Shared ownership lets the call return after giving up while the worker still uses the
    // exchange.
    auto exchange = std::make_shared<Exchange>();
    exchange->command = static_cast<uint8_t>(command);
    exchange->data = bytes;
    exchange->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (exchange->stopFd < 0) {
        log(Log::Error, "Cannot start the exchange: %s", std::strerror(errno));
        return NoReply;
    }
    {
        std::lock_guard<std::mutex> lock(mWorkersMutex);
        // Counted before the thread starts, so the destructor cannot see zero while a worker is
        // about to run.
        ++mWorkers;
    }
    std::thread worker;
    try {
        worker = std::thread(&Driver::work, this, exchange);
    } catch (const std::system_error& e) {
        {
            std::lock_guard<std::mutex> lock(mWorkersMutex);
            // No thread exists to lower the count, so it is taken back here; otherwise the
            // destructor would wait forever.
            --mWorkers;
        }
        log(Log::Error, "Cannot start the exchange: %s", e.what());
        return NoReply;
    }

    // Marks the exchange abandoned and stops the worker at its next blocking point; it lets
    // the line go and touches nothing but the shared state and the driver from then on. The
    // decision is taken under the exchange's mutex, so the worker either stored its reply
    // before (and completed) or drops it.
    auto abandon = [&](std::unique_lock<std::mutex>& lock) {
        log(Log::Warning, "Wrapper thread was not done. Killing!");
        exchange->abandoned = true;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(exchange->stopFd, &one, sizeof one);
        lock.unlock();
        // Detaching lets the call return at once. The worker remains counted in mWorkers, which
        // keeps the driver alive until it ends.
        worker.detach();
    };
    auto join = [&](std::unique_lock<std::mutex>& lock) {
        log(Log::Debug, "Wrapper thread was done. joining...");
        lock.unlock();
        // Once joined, the worker has released the line and finished with mReply, so the call can
        // read it.
        worker.join();
    };

    std::unique_lock<std::mutex> lock(exchange->mutex);
    // The deadline covers the wait for the line too: a worker queued behind another exchange or
    // waiting for quiet uses up the same time. The predicate also catches an answer that came
    // before the wait began.
    if (!exchange->cond.wait_until(lock, Clock::now() + mTiming.ackTimeout, [&] { return exchange->answered; })) {
        log(Log::Warning, "ACK timed-out");
        abandon(lock);
        return Timeout;
    }
    if (exchange->answer != ELX_ACK) {
        log(Log::Warning, "ACK failed");
        // A refusal sets answered and completed under one lock, so this thread sees both and
        // joins.
        if (exchange->completed)
            join(lock);
        else
            abandon(lock);
        return ModuleFailedToAcknowledge;
    }
    // A fresh deadline counted from the acknowledgement, so with the default times a call can wait
    // about 6 s in total.
    if (!exchange->cond.wait_until(lock, Clock::now() + mTiming.replyTimeout, [&] { return exchange->completed; })) {
        log(Log::Warning, "Reply timed-out");
        abandon(lock);
        return Timeout;
    }
    join(lock);

    if (!mReply)
        return NoReply;
    // The length is bounded because the data may fill the whole buffer without a terminating zero.
    data.assign(reinterpret_cast<const char*>(mReply->data), ::strnlen(reinterpret_cast<const char*>(mReply->data), ELX_REPLY_DATA));
    code.assign(reinterpret_cast<const char*>(mReply->code), 3);
    // The reply must carry the same command byte as the request. On a mismatch, data and code are
    // still filled in, but the result is UnexpectedReply.
    const ErrorCode result = mReply->cmd == static_cast<uint8_t>(command) ? Success : UnexpectedReply;
    release_reply(&mReply);
    return result;
}

void Driver::work(std::shared_ptr<Exchange> exchange)
{
    {
        std::lock_guard<std::mutex> serial(mSerialMutex);
        runExchange(*exchange);
    }
    // Lets go of the exchange before the count drops, so its descriptor is not left to close after
    // the driver has gone.
    exchange.reset();
    std::lock_guard<std::mutex> lock(mWorkersMutex);
    --mWorkers;
    // Notified with the mutex held, so the destructor cannot wake and destroy the condition
    // variable while this call is still using it.
    mWorkersDone.notify_all();
}

// Runs with mSerialMutex held, which protects mConf and mLineDirty. It publishes the answer byte
// first and the reply second, matching the two waits in execute().
void Driver::runExchange(Exchange& x)
{
    mConf.stopFd = x.stopFd;
    if (mLineDirty && !fired(x.stopFd)) {
        // An answer to the exchange given up on may still be on its way: wait for quiet, a
        // quarter of the ACK deadline at most, so that this exchange keeps its own time.
        mConf.byteTimeout = toTimeval(std::min(mTiming.settleQuiet, mTiming.ackTimeout / 4));
        // Uses the shorter of the two times as the quiet period: with the defaults, min(50, 1000 /
        // 4) is 50 ms.
        consume_usb_inbuffer(&mConf);
        mConf.byteTimeout = toTimeval(mTiming.byteTimeout);
        // A stop during the wait may have cut it short, so the line stays marked dirty for the
        // next worker.
        if (!fired(x.stopFd))
            mLineDirty = false;
    }
    // Stopped before its frame, a worker leaves the line as it found it.
    const bool writes = !fired(x.stopFd);
    if (writes)
        ::tcflush(mConf.fd, TCIFLUSH);

    elx_cmd cmd { x.command, x.data.data(), static_cast<int>(x.data.size()) };
    const uint8_t answer = static_cast<uint8_t>(send_cmd(&cmd, &mConf));
    {
        std::lock_guard<std::mutex> lock(x.mutex);
        x.answer = answer;
        x.answered = true;
        // A refused command ends the exchange here: the caller joins this worker instead of
        // giving it up.
        if (answer != ELX_ACK)
            x.completed = true;
    }
    x.cond.notify_all();

    if (answer == ELX_ACK) {
        elx_reply* reply = wait_reply(&mConf, nullptr, &Driver::waitCallback);
        {
            std::lock_guard<std::mutex> lock(x.mutex);
            // The call may have given up meanwhile: then the reply is nobody's.
            if (x.abandoned)
                release_reply(&reply);
            else
                mReply = reply;
            x.completed = true;
        }
        x.cond.notify_all();
    }
    // A stop after this worker was cleared to write may leave an answer on its way, so the next
    // exchange has to settle the line first.
    if (writes && fired(x.stopFd))
        mLineDirty = true;
    // The descriptor belongs to the exchange and may be closed soon; a number left here could
    // later refer to an unrelated file.
    mConf.stopFd = -1;
    checkTrace();
}

// Returns link failures as they are and maps the device's code only after a successful exchange,
// which also ensures that code has three characters and code[1] is valid. A jam is recorded in
// mStatus, so getStatus() can report it later.
ErrorCode Driver::cardCommand(char command, const char* what)
{
    log(Log::Info, "%s", what);
    std::string data, code;
    const ErrorCode result = execute(data, code, command, std::string());
    if (result != Success)
        return result;
    bool jammed = false;
    const ErrorCode mapped = mapReplyCode(command, code[1], jammed);
    if (jammed)
        mStatus.setIsJammed(true);
    return mapped;
}

ErrorCode Driver::dispose() { return cardCommand(Dispose, "Disposing card ticket..."); }

ErrorCode Driver::accept() { return cardCommand(Accept, "Accepting card ticket..."); }

ErrorCode Driver::eject() { return cardCommand(Eject, "Ejecting card ticket..."); }

ErrorCode Driver::issue() { return cardCommand(Issue, "Issuing card ticket..."); }

ErrorCode Driver::getSensors(std::vector<bool>& sensors)
{
    log(Log::Info, "Checking sensors...");
    std::string data, code;
    const ErrorCode result = execute(data, code, StatusCommand, std::string());
    if (result == Success) {
        const auto decoded = decodeSensors(data);
        // Appends six flags without clearing, so the caller should pass an empty vector if it
        // wants only these.
        sensors.insert(sensors.end(), decoded.begin(), decoded.end());
    }
    return result;
}

ErrorCode Driver::getCartridge(Status::Cartridge& level)
{
    log(Log::Info, "Checking cartridge levels...");
    std::string data, code;
    const ErrorCode result = execute(data, code, StatusCommand, std::string());
    // On failure the caller's level is left untouched.
    if (result == Success)
        level = decodeCartridge(data);
    return result;
}

ErrorCode Driver::getFirmwareVersion(std::string& version)
{
    std::string code;
    return execute(version, code, FirmwareVersion, std::string());
}

ErrorCode Driver::getConnectionType(ConnectionType& type)
{
    type = Serial;
    return Success;
}

ErrorCode Driver::getModel(std::string& model)
{
    model = "ELS10091";
    return Success;
}

ErrorCode Driver::getManufacturer(std::string& manufacturer)
{
    manufacturer = "EltraSistemi";
    return Success;
}

// Updates the remembered status and copies it out even on failure. Sensors and cartridge change
// only on success, so after a failed poll they still hold the last decoded values.
ErrorCode Driver::getStatus(Status& status)
{
    std::string data, code;
    const ErrorCode result = execute(data, code, StatusCommand, std::string());
    if (result == ModuleFailedToAcknowledge) {
        mStatus.setIsActive(false);
    } else if (result == Success) {
        mStatus.setIsActive(true);
        mStatus.setSensors(decodeSensors(data));
        mStatus.setCartridge(decodeCartridge(data));
    } else {
        mStatus.setIsActive(true);
    }
    status = mStatus;
    return result;
}

ErrorCode Driver::acknowledgeStatus()
{
    mStatus.acknowledge();
    return Success;
}

} // namespace vorn::Quillomat::Dispensers::EltraSistemi::ELS10091
