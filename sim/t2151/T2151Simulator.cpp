/*
 * Sits between a link and the terminal: it starts and stops the thread, takes frames off the input
 * buffer, carries out commands under the reader core's faults, and relays a firmware transfer
 * between the sender and an rz child process. A command goes through takeCommand() and then
 * carryOut(), which returns the bytes to send and leaves the sending to the caller. The stop flag
 * and the terminal's cancel work as a pair: start() clears both before the thread exists, stop()
 * sets both before it joins. m_mutex guards the error and store texts, while the flags and
 * counters are atomic.
 */
#include "sim/t2151/T2151Simulator.h"

#include "String.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

// POSIX leaves this declaration to the program. rz gets the same environment, PATH included.
extern char** environ;

namespace Sim {

namespace {

// A transfer that moves nothing for this long is given up.
constexpr int kTransferIdleMs = 60000;
// How long rz may wait for the sender's "OO" after its ZFIN.
constexpr int kFinishMs = 300;
// A broken transfer breaks once this much has come from the sender: file data is flowing.
constexpr size_t kBreakAfter = 1024;

} // namespace

T2151Simulator::T2151Simulator(std::shared_ptr<T2151Terminal> terminal, std::string storeName)
    : m_terminal(std::move(terminal)), m_storeName(std::move(storeName))
{
}

T2151Simulator::~T2151Simulator()
{
    // Only a folder relay() made is deleted; setStore() clears m_ownStore, so a folder given by
    // the caller stays.
    if (m_ownStore && !m_store.empty()) {
        const std::string cmd = "rm -rf '" + m_store + "'";
        (void)!::system(cmd.c_str());
    }
}

int64_t T2151Simulator::nowMs()
{
    // The steady clock, so that setting the system time neither ends a transfer early nor prolongs
    // it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string T2151Simulator::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void T2151Simulator::setError(const std::string& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = error;
}

void T2151Simulator::setStore(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store = dir;
    m_ownStore = false;
}

bool T2151Simulator::start()
{
    // With the core unplugged there is no link yet, and that is no failure: the thread opens it
    // when the core is plugged back.
    if (!core()->unplugged() && !openLink())
        return false;
    // Both may still be set from an earlier stop(), and the new thread would then give up at once.
    m_stop = false;
    m_terminal->cancel(false);
    m_thread = std::thread([this] { run(); });
    return true;
}

void T2151Simulator::stop()
{
    // Order matters. The flag ends the loops, cancel() ends a search that may have a long timeout,
    // and the link is closed only after the join, so the thread cannot use a closed descriptor.
    // closeLink() is also called when no link was opened and must allow for that.
    m_stop = true;
    m_terminal->cancel(true);
    if (m_thread.joinable())
        m_thread.join();
    closeLink();
}

bool T2151Simulator::sendAll(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return where SIGPIPE would end the process.
        const ssize_t w = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (w > 0)
            done += static_cast<size_t>(w);
        else if (w < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

std::string T2151Simulator::store() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_store;
}

bool T2151Simulator::takeCommand(const T2151Wire::Scan& s, TlvElements& elements, int& code)
{
    // Removed before the checks: a bad frame left in the buffer would be found again by the next
    // scan. Bytes in front of the frame go with it.
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(s.end));
    if (!s.crcOk || !T2151Wire::decode(s.payload, elements) || !T2151Wire::find(elements, 1)) {
        ++m_dropped;
        return false;
    }
    code = static_cast<int>(T2151Wire::number(*T2151Wire::find(elements, 1)));
    return true;
}

T2151Terminal::Answer T2151Simulator::carryOut(const NFC::Bytes& payload, int code)
{
    ReaderCore& core = *m_terminal->core();
    // Arms the faults for one call, so this runs once per command and is matched by settle()
    // below.
    const ReaderCore::Outcome fault = core.armReaderCall();
    T2151Terminal::Answer answer;
    if (!fault.noAnswer)
        answer = m_terminal->request(payload);
    // Unlike noAnswer, the terminal has done the work here: a beep is counted although the host
    // hears nothing.
    if (fault.lostAnswer)
        answer.answered = false;
    if (answer.answered)
        fault.applyTo(answer.bytes, nullptr);
    else
        answer.bytes.clear();
    // Searches that found nothing are not logged: a host polls many of them.
    TlvElements reply;
    const NFC::Bytes* result = nullptr;
    // Judged by the terminal's own reply, not by the bytes a fault may have changed. Any result
    // but 0 counts as nothing found; a search that went unanswered is still logged.
    const bool emptySearch = code == 19 && answer.answered && T2151Wire::decode(answer.reply, reply) &&
                             (result = T2151Wire::find(reply, 2)) && T2151Wire::number(*result) != 0;
    if (!emptySearch)
        core.logReaderCall(String::format("%02X", code), payload, answer.bytes, answer.answered);
    core.settle(fault);
    // Asked after settle(), which may change the scene: a core unplugged by this very command
    // sends nothing.
    if (core.silent() || core.unplugged())
        answer.answered = false;
    return answer;
}

T2151Simulator::RzEnd T2151Simulator::relay(const NFC::Bytes& pending, size_t counted, const RzLine& line)
{
    // Counted before anything can fail, so a transfer whose rz could not be started is included.
    ++m_transfers;
    std::string dir = store();
    if (dir.empty()) {
        std::string name = "/tmp/" + m_storeName + "-XXXXXX";
        // mkdtemp() replaces the XXXXXX inside name itself, which is why the folder's name is read
        // back from it.
        if (!::mkdtemp(name.data()))
            return RzEnd::Failed;
        dir = name;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_store = dir;
        m_ownStore = true;
    }
    int sv[2];
    // Close-on-exec keeps our end out of the child; the dup2 copies on 0 and 1 do stay open there.
    // If rz inherited our end, it would not see end of file when we close ours.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return RzEnd::Failed;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    ::posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    char arg0[] = "rz", arg1[] = "-b", arg2[] = "-y";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = -1;
    // The file actions run in the child in the order added; the change of folder makes rz write
    // its files into the store.
    const int spawned = ::posix_spawnp(&pid, "rz", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (spawned != 0) {
        ::close(sv[0]);
        return RzEnd::Failed;
    }
    const int sock = sv[0];
    auto toRz = [&](const uint8_t* data, size_t n) { return sendAll(sock, data, n); };
    // What on the sender's side wakes the relay: a connection's end too.
    const short lineEvents = line.connection ? (POLLIN | POLLHUP | POLLERR) : POLLIN;
    bool broken = false;
    bool ok = toRz(pending.data(), pending.size());
    // Taken and cleared in one step, so one request breaks one transfer. A failed spawn returns
    // earlier and leaves it armed.
    const bool breakThis = m_break.exchange(false);
    int64_t lastMs = nowMs();
    // rz's ZFIN header: the file is complete and closed. rz then waits for the sender's
    // "OO", which a sender that flushes its line as it ends may never deliver.
    static const std::string zfin = "*\x18" "B08";
    // The last five bytes of rz's output, the length of zfin, so a header split over two reads is
    // found: "*\x18B" at the end of one and "08" at the start of the next.
    std::string tail;
    int64_t finMs = 0;
    // With 1000 bytes counted already, a read of 100 gives 1100, which is over kBreakAfter: the
    // transfer breaks and those 100 are not passed on.
    size_t relayed = counted;
    uint8_t buf[4096];
    while (ok && !m_stop) {
        pollfd p[2] = {{line.fd, POLLIN, 0}, {sock, POLLIN, 0}};
        // The 20 ms limit lets the loop see m_stop and the timeouts when both sides are quiet.
        if (::poll(p, 2, 20) < 0 && errno != EINTR)
            break;
        if (p[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(sock, buf, sizeof buf);
            if (n <= 0)
                break; // rz has ended
            line.write(NFC::Bytes(buf, buf + n));
            lastMs = nowMs();
            tail.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
            if (finMs == 0 && tail.find(zfin) != std::string::npos)
                finMs = lastMs;
            if (tail.size() > zfin.size())
                tail.erase(0, tail.size() - zfin.size());
        }
        if (finMs != 0 && nowMs() - finMs > kFinishMs)
            break;
        if (p[0].revents & lineEvents) {
            const ssize_t n = ::read(line.fd, buf, sizeof buf);
            if (n <= 0 && line.connection) {
                broken = true; // the sender has gone
                if (line.hangUp)
                    line.hangUp();
                break;
            }
            if (n > 0) {
                relayed += static_cast<size_t>(n);
                if (breakThis && relayed > kBreakAfter) {
                    // The link drops mid-file: rz is gone, the sender is left without it.
                    broken = true;
                    if (line.hangUp)
                        line.hangUp();
                    break;
                }
                ok = toRz(buf, static_cast<size_t>(n));
                lastMs = nowMs();
            }
        }
        if (nowMs() - lastMs > kTransferIdleMs)
            break;
    }
    // Killed, not ended: on a signal rz would put its cancel sequence on the link.
    if (broken || m_stop || finMs != 0 || nowMs() - lastMs > kTransferIdleMs)
        ::kill(pid, SIGKILL);
    ::close(sock);
    int status = 0;
    // Collects the child so it does not stay behind as a zombie; a signal during the wait only
    // repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (broken)
        return RzEnd::Broken;
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // An rz that was killed after its ZFIN has no exit status of 0, yet the file is complete, so
    // finMs counts as success too. A stop overrides both.
    return !m_stop && (exited || finMs != 0) ? RzEnd::Received : RzEnd::Failed;
}

} // namespace Sim
