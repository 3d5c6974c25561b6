#pragma once

#include "sim/twn4/ReaderCore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Sim {

/// The TWN4 reader on the master side of a pty, speaking the simple protocol in one framing
/// mode per run (2 binary, 18 binary with CRC, 1 ASCII, 17 ASCII with CRC), over a reader
/// core. Requests in another framing get no answer (a CRC-mode reader ignores frames without
/// a valid CRC) and partial input is dropped after a short silence, so a host's format probes
/// leave nothing behind. The pty is raw from the start, and the simulator keeps a descriptor
/// of the device side open, so a host may open, close and reopen the line.
///
/// While the core is unplugged the pty is gone (the link removed); plugging it back makes a
/// new pty behind the same link. While the core is silent requests are read and dropped.
class Twn4Simulator {
public:
    /// link: a path that becomes a symbolic link to the pty's device side (optional).
    Twn4Simulator(std::shared_ptr<ReaderCore> core, int mode = 2, std::string link = {});
    ~Twn4Simulator();
    Twn4Simulator(const Twn4Simulator&) = delete;
    Twn4Simulator& operator=(const Twn4Simulator&) = delete;

    /// Creates the pty (and link) and starts the thread; false with error() on failure.
    bool start();
    void stop();
    /// The link when one was given, else the pty's device path.
    std::string path() const;
    std::string devicePath() const;
    int mode() const { return m_mode; }
    std::string error() const;
    std::shared_ptr<ReaderCore> core() const { return m_core; }

    /// The two trailing status bytes of the next power-on answers (normally 00 00).
    void setPowerOnStatus(uint8_t s1, uint8_t s2);
    uint64_t requests() const { return m_requests.load(); }
    /// Answers written to the line (a delayed one once its delay is over).
    uint64_t answers() const { return m_answers.load(); }
    uint64_t beeps() const { return m_beeps.load(); }
    /// Partial requests dropped after a silence.
    uint64_t dropped() const { return m_dropped.load(); }

    /// Silence after which partial input is dropped.
    static constexpr int GapMs = 30;

    /// The answer (result byte and data) to one request (function code and parameters), as
    /// the reader gives it. Public for tests of the reader's side alone.
    NFC::Bytes handle(uint16_t code, const NFC::Bytes& params);

private:
    bool openPty();
    void closePty();
    void run();
    void receive(const uint8_t* data, size_t n);
    void frame(const NFC::Bytes& frame);
    void send(NFC::Bytes answer);
    void writeAll(std::string_view bytes);
    void writeAll(const NFC::Bytes& bytes);

    std::shared_ptr<ReaderCore> m_core;
    const int m_mode;
    const std::string m_link;
    mutable std::mutex m_mutex; // m_devicePath, m_error, power-on status
    std::string m_devicePath;
    std::string m_error;
    uint8_t m_powerOnS1 = 0;
    uint8_t m_powerOnS2 = 0;
    int m_master = -1;
    int m_slave = -1;
    NFC::Bytes m_input;
    int64_t m_lastInputMs = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_requests{0};
    std::atomic<uint64_t> m_answers{0};
    std::atomic<uint64_t> m_beeps{0};
    std::atomic<uint64_t> m_dropped{0};
    std::thread m_thread;
};

} // namespace Sim
