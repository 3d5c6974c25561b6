/*
 * Runs a ZMODEM transfer by pointing descriptors 0 and 1 at an open line, calling the C engine,
 * and then putting the old descriptors and line settings back. transmit and receive share one
 * order of steps: hold SIGPIPE, save the context, clear the list of finished files, run the
 * engine, restore. The engine reports through the static callbacks, which get their ZModem back
 * from udata and emit its signals. complete also fills m_transferred, which receive hands to the
 * caller.
 */
#include "ZModem.h"

#include "Log.h"
#include "SerialPort.h"
#include "TCPClient.h"
#include "lib/Grundkit/src/other/zmodem/libzmodem/zmodem.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace {

// A peer that drops the TCP connection mid-transfer would otherwise end the whole
// process with SIGPIPE on the engine's next write. The signal is held back on this
// thread for the transfer, and one raised by it is taken off again before it is let go.
class SigpipeHold {
public:
    SigpipeHold()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &m_old);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before the transfer is not ours, so the destructor must leave
        // it pending.
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHold()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!m_wasPending && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero { 0, 0 };
            // The zero timeout takes the pending signal without waiting. This has to happen before
            // the old mask returns, or the signal would be delivered at that moment.
            sigtimedwait(&pipe, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

private:
    sigset_t m_old;
    bool m_wasPending = false;
};

// The engine cannot unwind: a slot's exception stops here, so that the descriptors are
// always given back.
template <typename F>
void emitSafely(const char* signal, F&& emit)
{
    try {
        emit();
    } catch (const std::exception& e) {
        Log::error("[ZModem] A %s slot failed: %s", signal, e.what());
    } catch (...) {
        Log::error("[ZModem] A %s slot failed", signal);
    }
}

void putBack(int copy, int target)
{
    if (copy >= 0) {
        // dup2 drops the line from target and makes it the saved stream again. The copy is then
        // surplus, and leaving it open would leak a descriptor with each transfer.
        dup2(copy, target);
        close(copy);
    } else {
        close(target);  // it was closed before the transfer
    }
}

}  // namespace

// The descriptor is read once, here. If the client later works on another descriptor, this object
// still uses the old one.
ZModem::ZModem(TCPClient& client) : m_fd(*client.getNative()) {}

ZModem::ZModem(SerialPort& port) : m_fd(port.getUnderlying()) {}

ZModem::~ZModem() = default;

void ZModem::setStoreDir(const std::string& dir)
{
    m_storeDir = dir;
}

ZModem::Context ZModem::saveContext()
{
    Context context;
    context.settingsRead = tcgetattr(m_fd, &context.lineSettings) == 0;
    // Output that other code left in the stream belongs to the process, not to the line.
    std::fflush(stdout);
    // The copies must be made before dup2 replaces 0 and 1, since they are the way back to the
    // original streams.
    context.stdinCopy = dup(0);
    context.stdoutCopy = dup(1);
    dup2(m_fd, 0);
    dup2(m_fd, 1);
    return context;
}

void ZModem::restoreContext(Context& context)
{
    // Descriptor 1 is still the line here, so the engine's last buffered bytes go to the peer and
    // not to the process's own output.
    std::fflush(stdout);
    // A write that failed on a dropped line would otherwise leave the error flag set on stdout for
    // the rest of the process.
    std::clearerr(stdout);
    putBack(context.stdinCopy, 0);
    putBack(context.stdoutCopy, 1);
    context.stdinCopy = -1;
    context.stdoutCopy = -1;
    if (context.settingsRead) tcsetattr(m_fd, TCSANOW, &context.lineSettings);
}

bool ZModem::transmit(const std::vector<std::string>& files, int timeout)
{
    // Declared first and so destroyed last: the flush in restoreContext can still write to a
    // dropped line and needs the hold.
    SigpipeHold hold;
    Context context = saveContext();
    m_transferred.clear();
    Log::debug("[ZModem] Sending %d file(s) (timeout=%d sec)", static_cast<int>(files.size()), timeout);

    std::vector<const char*> paths;
    paths.reserve(files.size());
    // The pointers refer to the strings in files, which must stay unchanged until the engine
    // returns.
    for (const auto& f : files) paths.push_back(f.c_str());
    int result = zmodem_send(static_cast<int>(paths.size()), paths.data(), &ZModem::tick, &ZModem::complete, 0, 0,
                             this, timeout);

    Log::debug("[ZModem] Finished. Transferred %d file(s).", static_cast<int>(m_transferred.size()));
    restoreContext(context);
    return result == 0;
}

bool ZModem::receive(std::vector<std::string>& files, int timeout)
{
    SigpipeHold hold;
    Context context = saveContext();
    m_transferred.clear();
    const char* dir = m_storeDir.empty() ? nullptr : m_storeDir.c_str();
    Log::debug("[ZModem] Receiving file(s) (path=%s, timeout=%d sec)", dir ? dir : ".", timeout);

    int result = zmodem_receive(dir, &ZModem::approver, &ZModem::tick, &ZModem::complete, 0, 0, this, timeout);

    Log::debug("[ZModem] Finished. Received %d file(s).", static_cast<int>(m_transferred.size()));
    // Copied whatever the result is, so after a failed transfer the caller still learns which
    // files were completed before it.
    files = m_transferred;
    restoreContext(context);
    return result == 0;
}

bool ZModem::approver(const char* name, uint64_t size, int64_t date, void* udata)
{
    auto* self = static_cast<ZModem*>(udata);
    Log::debug("[ZModem] Transfer started: name=%s size=%d date=%d", name, static_cast<int>(size),
               static_cast<int>(date));
    const std::string file(name);
    emitSafely("started", [&] { self->started.emit(file, static_cast<int32_t>(size), static_cast<int32_t>(date)); });
    // Slots of started cannot refuse a file: true accepts each one offered, whereas false would
    // make the receiver skip it.
    return true;
}

bool ZModem::tick(const char* name, int64_t done, int64_t total, int64_t bps, int minutes, int seconds, void* udata)
{
    auto* self = static_cast<ZModem*>(udata);
    Log::debug("[ZModem] Transfer progress: name=%s transfer=%d total=%d bps=%d eta=%02d:%02d", name,
               static_cast<int>(done), static_cast<int>(total), static_cast<int>(bps), minutes, seconds);
    const std::string file(name);
    emitSafely("progress", [&] { self->progress.emit(file, done, total, bps, minutes, seconds); });
    return true;
}

void ZModem::complete(const char* name, int result, uint64_t size, int64_t date, void* udata)
{
    auto* self = static_cast<ZModem*>(udata);
    Log::debug("[ZModem] Transfer ended: name=%s result=%d size=%d date=%d", name, result, static_cast<int>(size),
               static_cast<int>(date));
    const std::string file(name);
    // Recorded before the slots run, so a failing slot does not take the file off the list.
    if (result == 0) self->m_transferred.push_back(file);
    emitSafely("ended", [&] {
        self->ended.emit(file, result == 0, static_cast<int32_t>(size), static_cast<int32_t>(date));
    });
}
