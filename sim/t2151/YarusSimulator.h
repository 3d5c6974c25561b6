#pragma once

#include "sim/t2151/T2151Terminal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Sim {

/// The Yarus terminal on the master side of a pty: T2151 frames in, the terminal's replies
/// out. It answers only while the line runs at the terminal's own speed (as the host set
/// the pty), and stays silent on anything that is not a valid frame carrying a command;
/// partial input is dropped after a short silence, so nothing is left for the next command.
///
/// Firmware: "rz" CR followed by the ZMODEM sender's ZRQINIT header starts lrzsz `rz -b -y`
/// in the store directory, joined to the line through a socket pair (so rz's terminal
/// settings never touch the line); when rz has received the file the result frame follows.
/// A broken transfer (breakTransfer) ends rz after the first data and cancels the sender.
class YarusSimulator {
public:
    /// link: a path that becomes a symbolic link to the pty's device side (optional).
    explicit YarusSimulator(std::shared_ptr<T2151Terminal> terminal = std::make_shared<T2151Terminal>(),
                            std::string link = {});
    ~YarusSimulator();
    YarusSimulator(const YarusSimulator&) = delete;
    YarusSimulator& operator=(const YarusSimulator&) = delete;

    /// Creates the pty (and link) and starts the thread; false with error() on failure.
    bool start();
    void stop();
    /// The link when one was given, else the pty's device path.
    std::string path() const;
    std::string devicePath() const;
    std::string error() const;

    T2151Terminal& terminal() { return *m_terminal; }
    std::shared_ptr<T2151Terminal> terminalPtr() const { return m_terminal; }
    std::shared_ptr<ReaderCore> core() const { return m_terminal->core(); }

    /// Where rz puts received files; a fresh folder under /tmp when none was set before the
    /// first transfer.
    void setStore(const std::string& dir);
    std::string store() const;

    /// Writes bytes on the line now, outside any exchange (such as 72 7A).
    void sendRaw(const NFC::Bytes& bytes);
    /// The next transfer breaks: rz is ended once data has flowed and the sender is cancelled.
    void breakTransfer(bool on = true);
    bool transferBreaks() const { return m_break.load(); }
    /// Pause between the end of a transfer and its result frame (default 500 ms): the
    /// sender restores its line, discarding what arrived, once the transfer has ended.
    void setResultDelay(int ms);

    /// The speed the host has set on the line (0 when unknown).
    int lineSpeed() const;

    /// Frames with a good CRC and a command that got no answer because the line ran at
    /// another speed.
    uint64_t wrongSpeed() const { return m_wrongSpeed.load(); }
    /// Inputs dropped: partial frames after a silence, bad CRCs, payloads without a command.
    uint64_t dropped() const { return m_dropped.load(); }
    /// Frames taken as commands (whatever the faults then did to the answer).
    uint64_t commands() const { return m_commands.load(); }
    /// Transfers started, and those rz finished successfully.
    uint64_t transfers() const { return m_transfers.load(); }
    uint64_t filesReceived() const { return m_received.load(); }
    /// A transfer runs (from the sender's start to the result frame or the last cancel).
    bool transferring() const { return m_transferring.load(); }

    /// Silence after which partial input is dropped.
    static constexpr int GapMs = 50;

private:
    bool openPty();
    void closePty();
    void run();
    void process();
    void command(const NFC::Bytes& payload, int code);
    void transfer(NFC::Bytes pending);
    void relay(NFC::Bytes pending);
    void writeAll(const NFC::Bytes& bytes);
    void deliver(const T2151Terminal::Answer& answer);

    std::shared_ptr<T2151Terminal> m_terminal;
    const std::string m_link;
    mutable std::mutex m_mutex; // m_devicePath, m_error, m_store
    mutable std::mutex m_writeMutex;
    std::string m_devicePath;
    std::string m_error;
    std::string m_store;
    bool m_ownStore = false;
    int m_master = -1;
    int m_slave = -1;
    NFC::Bytes m_input;
    int64_t m_lastInputMs = 0;
    int64_t m_rzSinceMs = 0;
    std::atomic<int> m_resultDelay{500};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_break{false};
    std::atomic<bool> m_transferring{false};
    std::atomic<uint64_t> m_wrongSpeed{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_commands{0};
    std::atomic<uint64_t> m_transfers{0};
    std::atomic<uint64_t> m_received{0};
    std::thread m_thread;
};

} // namespace Sim
