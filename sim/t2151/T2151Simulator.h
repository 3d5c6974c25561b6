#pragma once

#include "sim/t2151/T2151Terminal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Sim {

/// What the Yarus and cVend simulators share around their link (a pty, a TCP connection):
/// the terminal and its reader core, the error text, the firmware store, the counters, one
/// command carried out under the core's faults, and the relay of a firmware transfer to
/// lrzsz `rz -b -y`. A simulator brings its link and the thread's loop; it calls stop() in
/// its own destructor, before this part goes (and with it a store folder it made).
class T2151Simulator {
public:
    T2151Simulator(const T2151Simulator&) = delete;
    T2151Simulator& operator=(const T2151Simulator&) = delete;

    /// Opens the link (unless the core is unplugged) and starts the thread; false with
    /// error() on failure.
    bool start();
    void stop();
    std::string error() const;

    T2151Terminal& terminal() { return *m_terminal; }
    std::shared_ptr<T2151Terminal> terminalPtr() const { return m_terminal; }
    std::shared_ptr<ReaderCore> core() const { return m_terminal->core(); }

    /// Where rz puts received files; a fresh folder under /tmp when none was set before the
    /// first transfer.
    void setStore(const std::string& dir);
    std::string store() const;

    /// The next transfer breaks once file data has flowed.
    void breakTransfer(bool on = true) { m_break = on; }
    bool transferBreaks() const { return m_break.load(); }
    /// Pause between the end of a transfer and its result frame (default 500 ms); what
    /// arrives meanwhile (the sender's end) is dropped.
    void setResultDelay(int ms) { m_resultDelay = ms; }

    /// Inputs dropped: partial frames after a silence, bad CRCs, payloads without a command.
    uint64_t dropped() const { return m_dropped.load(); }
    /// Frames taken as commands (whatever the faults then did to the answer).
    uint64_t commands() const { return m_commands.load(); }
    /// Transfers started, and those rz finished successfully.
    uint64_t transfers() const { return m_transfers.load(); }
    uint64_t filesReceived() const { return m_received.load(); }
    /// A transfer runs (from the sender's start to the result frame).
    bool transferring() const { return m_transferring.load(); }

protected:
    /// storeName: the start of a fresh store folder's name under /tmp.
    T2151Simulator(std::shared_ptr<T2151Terminal> terminal, std::string storeName);
    virtual ~T2151Simulator();

    void setError(const std::string& error);
    /// The simulator's link, opened by start() and by the thread when the core is plugged
    /// back, closed once the thread has stopped; the thread's loop, until m_stop.
    virtual bool openLink() = 0;
    virtual void closeLink() = 0;
    virtual void run() = 0;
    /// Sends all bytes on a socket; false when it fails.
    static bool sendAll(int fd, const uint8_t* data, size_t size);

    /// Takes the frame a scan found off the front of m_input: true with its elements and
    /// command code when it is a good frame carrying a command, else counted as dropped.
    bool takeCommand(const T2151Wire::Scan& s, TlvElements& elements, int& code);
    /// Carries out one command (payload, with its code) as the core's reader faults have
    /// it: kept from the terminal, its answer lost or changed, late, or followed by a change
    /// of the scene; logged in the core unless it is a search that found nothing. The answer
    /// is not answered when nothing may go out.
    T2151Terminal::Answer carryOut(const NFC::Bytes& payload, int code);

    /// The sender's side of a transfer.
    struct RzLine {
        int fd = -1;
        /// A connection: its end (or an error on it) means the sender has gone.
        bool connection = false;
        std::function<void(const NFC::Bytes&)> write;
        /// Called when the transfer breaks, before rz is ended (may be empty).
        std::function<void()> hangUp;
    };
    enum class RzEnd { Received, Broken, Failed };
    /// Counts a transfer and relays it between line and rz in the store folder, pending
    /// first: the sender's bytes already read, of which counted count toward a break.
    /// Received once rz has the file; Broken when the transfer was broken (or the sender
    /// went); Failed otherwise (rz could not run, ended without the file, was idle too long,
    /// or the simulator stops).
    RzEnd relay(const NFC::Bytes& pending, size_t counted, const RzLine& line);

    static int64_t nowMs();

    const std::shared_ptr<T2151Terminal> m_terminal;
    /// m_error and m_store; a simulator may guard its own link's texts with it.
    mutable std::mutex m_mutex;
    NFC::Bytes m_input;
    int64_t m_lastInputMs = 0;
    std::atomic<int> m_resultDelay{500};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_transferring{false};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_commands{0};
    std::atomic<uint64_t> m_transfers{0};
    std::atomic<uint64_t> m_received{0};
    std::thread m_thread;

private:
    const std::string m_storeName;
    std::string m_error;
    std::string m_store;
    bool m_ownStore = false;
    std::atomic<bool> m_break{false};
};

} // namespace Sim
