#pragma once

#include "sim/dispenser/Els10091Model.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Sim {

/// The ELS10091 dispenser on the master side of a pty, over a device model.
///
/// Input is read as the device reads its line: bytes are skipped until 12; 12 05 is a poll
/// (answered at once, a following address byte is skipped like any stray byte); 12 02 starts
/// a command frame that ends with 03 L1 L2 04. A frame whose check characters do not match is
/// logged and refused with 15 (NAK). A frame left unfinished for GapMs is dropped.
///
/// With pacing on, the line runs at 9600 baud: every byte in either direction takes about
/// 1.04 ms. The simulator keeps a descriptor of the device side open (so a host may close and
/// reopen the line) and reads the host's line settings from it. Unplugging removes the link
/// and closes the pty; plugging makes a new pty behind the same link.
///
/// Every public operation is safe from any thread.
class Els10091Simulator {
public:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<uint8_t>;

    struct LogEntry {
        uint64_t seq = 0;
        std::string kind;   ///< "command", "poll" or "dropped" (unfinished or overlong input)
        Bytes frame;        ///< the bytes as received
        int command = -1;   ///< the command byte of a command frame
        bool lrcOk = false; ///< command frames: the check characters matched
        bool answered = false;
        Bytes answer;       ///< what the device sent back (answer byte, busy or reply)
    };

    /// The host's line settings as seen on the device side.
    struct LineSettings {
        int baud = 0; ///< 0 when the speed is not a standard one
        int dataBits = 0;
        bool parity = false;
        int stopBits = 0;
        bool raw = false;         ///< no canonical mode, echo, signals or output processing
        bool flowControl = false; ///< hardware or software flow control on
    };

    /// link: a path that becomes a symbolic link to the pty's device side (optional).
    explicit Els10091Simulator(std::shared_ptr<Els10091Model> model = std::make_shared<Els10091Model>(),
        std::string link = {});
    ~Els10091Simulator();
    Els10091Simulator(const Els10091Simulator&) = delete;
    Els10091Simulator& operator=(const Els10091Simulator&) = delete;

    /// Creates the pty (and link) and starts the thread; false with error() on failure.
    bool start();
    void stop();
    /// The link when one was given, else the pty's device path.
    std::string path() const;
    std::string devicePath() const;
    std::string error() const;
    Els10091Model& model() { return *m_model; }
    std::shared_ptr<Els10091Model> sharedModel() const { return m_model; }

    /// Both return once the line is gone or back.
    void unplug();
    void plug();
    bool unplugged() const;

    void setPacing(bool on);
    bool pacing() const;

    /// False while unplugged.
    bool lineSettings(LineSettings& out) const;

    std::vector<LogEntry> log() const;
    void clearLog();
    /// Command frames received (with or without a good LRC).
    uint64_t commandFrames() const;
    uint64_t polls() const;
    /// Nothing unread on the line, nothing half received, nothing queued to send: whatever
    /// the host sent has been answered and the answers are on their way to it.
    bool idle() const;
    /// Bytes written to the line so far, and bytes queued but not yet written.
    uint64_t bytesSent() const;
    size_t outputPending() const;

    /// Silence after which unfinished input is dropped.
    static constexpr int GapMs = 100;
    /// Entries kept in the log.
    static constexpr size_t LogLimit = 4096;
    /// One byte at 9600 baud, 8N1.
    static constexpr std::chrono::microseconds ByteTime { 1042 };

private:
    bool openPty();
    void closePty();
    void run();
    void receive(uint8_t byte, Clock::time_point at);
    void finishCommand(Clock::time_point at);
    void send(const Bytes& bytes, Clock::time_point at);
    void writeDue();
    void dropInput(const char* kind);
    LogEntry& addLog(const std::string& kind, const Bytes& frame);

    std::shared_ptr<Els10091Model> m_model;
    const std::string m_link;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_devicePath;
    std::string m_error;
    int m_master = -1;
    int m_slave = -1;
    int m_wake = -1; // eventfd: wakes the thread for plug/unplug and stop
    bool m_unplugged = false;
    bool m_wantUnplugged = false;
    bool m_pacing = false;

    // Input parsing and output, owned by the thread (under m_mutex).
    enum class Parse { Hunt, Type, Frame };
    Parse m_parse = Parse::Hunt;
    Bytes m_input;
    Clock::time_point m_lastInput;
    Clock::time_point m_inputClock;  // when the last byte finished arriving (pacing)
    Clock::time_point m_outputClock; // when the last queued byte finishes leaving (pacing)
    struct Out {
        Clock::time_point at;
        uint8_t byte;
    };
    std::deque<Out> m_output;

    std::vector<LogEntry> m_log;
    uint64_t m_seq = 0;
    uint64_t m_commandFrames = 0;
    uint64_t m_polls = 0;
    uint64_t m_bytesSent = 0;

    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace Sim
