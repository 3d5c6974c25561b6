#pragma once

#include "sim/t2151/T2151Simulator.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Sim {

/// The cVend terminal on a TCP listener: T2151 frames in, the terminal's replies out, one
/// connection at a time (the next one is accepted once it closes). Input that is not a valid
/// frame carrying a command is dropped; partial input is dropped after a short silence.
///
/// The reader core's states reach the link: while the core is unplugged nothing listens (the
/// connection is closed) and plugging it back listens again on the same port; while it is
/// silent commands are heard and dropped; faults of medium Reader act on one command as a
/// whole, as for the Yarus simulator.
///
/// Firmware: command 7 with tags 16 and 17 is followed by the ZMODEM sender on the same
/// connection; the bytes go to lrzsz `rz -b -y` in the store directory over a socket pair,
/// and once rz has the file the result frame (tag 2, tag 17 as configured) follows. A broken
/// transfer (breakTransfer) drops the connection once file data has flowed.
///
/// In a test: `CVendSimulator sim; ASSERT_TRUE(sim.start());` listens on 127.0.0.1 at a free
/// port (`sim.port()`); `sim.core()` places cards and SAMs; `sim.terminal()` sets faults.
class CVendSimulator : public T2151Simulator {
public:
    /// A cVend terminal over a reader core with four SAM slots.
    static std::shared_ptr<T2151Terminal> makeTerminal();

    /// port 0: a free port, chosen at start.
    explicit CVendSimulator(std::shared_ptr<T2151Terminal> terminal = makeTerminal(),
                            std::string address = "127.0.0.1", int port = 0);
    ~CVendSimulator() override;

    std::string address() const { return m_address; }
    /// The port listened on (the chosen one once started with 0).
    int port() const { return m_port.load(); }

    /// Writes bytes on the connection now, outside any exchange; false without one.
    bool sendRaw(const NFC::Bytes& bytes);
    /// Drops the connection now; false without one.
    bool closeConnection();
    /// While on, a connection is accepted and then never answered (its input is read and
    /// dropped).
    void setSilentAfterAccept(bool on) { m_silentAfterAccept = on; }
    bool silentAfterAccept() const { return m_silentAfterAccept.load(); }

    bool connected() const { return m_connected.load(); }
    /// Connections accepted.
    uint64_t accepts() const { return m_accepts.load(); }

    /// Silence after which partial input is dropped.
    static constexpr int GapMs = 200;

private:
    /// Listens; drops the connection and stops listening.
    bool openLink() override;
    void closeLink() override;
    void closeListener();
    void dropConnection();
    void run() override;
    void process();
    void transfer(NFC::Bytes pending);
    bool writeAll(const NFC::Bytes& bytes);
    void deliver(const T2151Terminal::Answer& answer);

    const std::string m_address;
    std::atomic<int> m_port;
    mutable std::mutex m_connMutex; // m_conn for writers outside the thread
    int m_listen = -1;
    int m_conn = -1;
    std::atomic<bool> m_silentAfterAccept{false};
    std::atomic<bool> m_connected{false};
    std::atomic<uint64_t> m_accepts{0};
};

} // namespace Sim
