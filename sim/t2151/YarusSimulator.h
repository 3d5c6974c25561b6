#pragma once

#include "sim/t2151/T2151Simulator.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Sim {

/// The Yarus terminal on the master side of a pty: T2151 frames in, the terminal's replies
/// out. It answers only while the line runs at the terminal's own speed (as the host set
/// the pty), and stays silent on anything that is not a valid frame carrying a command;
/// partial input is dropped after a short silence, so nothing is left for the next command.
///
/// The reader core's own states and faults reach the line as for the TWN4 simulator: while
/// the core is unplugged the pty is gone (the link removed) and plugging it back makes a new
/// one at the terminal's speed; while it is silent commands are heard and dropped; faults of
/// medium Reader act on one command as a whole (kept from the terminal, answer lost, the
/// reply frame's bytes changed, late, or the scene changed after it). Commands are logged in
/// the core as reader calls (code in hex, payload, bytes sent), searches that found nothing
/// left out.
///
/// Firmware: "rz" CR followed by the ZMODEM sender's ZRQINIT header starts lrzsz `rz -b -y`
/// in the store directory, joined to the line through a socket pair (so rz's terminal
/// settings never touch the line); when rz has received the file the result frame follows.
/// A broken transfer (breakTransfer) ends rz after the first data and cancels the sender.
class YarusSimulator : public T2151Simulator {
public:
    /// link: a path that becomes a symbolic link to the pty's device side (optional).
    explicit YarusSimulator(std::shared_ptr<T2151Terminal> terminal = std::make_shared<T2151Terminal>(),
                            std::string link = {});
    ~YarusSimulator() override;

    /// The link when one was given, else the pty's device path.
    std::string path() const;
    std::string devicePath() const;

    /// Writes bytes on the line now, outside any exchange (such as 72 7A).
    void sendRaw(const NFC::Bytes& bytes);

    /// The speed the host has set on the line (0 when unknown).
    int lineSpeed() const;

    /// Frames with a good CRC and a command that got no answer because the line ran at
    /// another speed.
    uint64_t wrongSpeed() const { return m_wrongSpeed.load(); }

    /// Silence after which partial input is dropped.
    static constexpr int GapMs = 50;

private:
    /// Creates the pty (and link) at the terminal's speed; closes it again.
    bool openLink() override;
    void closeLink() override;
    void run() override;
    void process();
    void transfer(NFC::Bytes pending);
    void writeAll(const NFC::Bytes& bytes);
    void deliver(const T2151Terminal::Answer& answer);

    const std::string m_link;
    mutable std::mutex m_writeMutex;
    std::string m_devicePath; // under m_mutex
    int m_master = -1;
    int m_slave = -1;
    int64_t m_rzSinceMs = 0;
    std::atomic<uint64_t> m_wrongSpeed{0};
};

} // namespace Sim
