#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// Framing of the TWN4 reader's simple protocol on a serial line: binary or ASCII, each with
/// or without a CRC. One request and one answer per exchange; the mode is given or found by
/// probing at construction and never changes afterwards.
class PRS {
public:
    using Bytes = std::vector<uint8_t>;

    enum Mode : int {
        Detect = 0,
        Ascii = 1,
        Binary = 2,
        AsciiCrc = 17,
        BinaryCrc = 18,
        Undetected = 255,
    };

    /// The line under the framing. The serial port is the one in use; tests and fuzz targets
    /// put their own bytes in its place.
    class Port {
    public:
        virtual ~Port() = default;
        /// One write; the count written, 0 on an error.
        virtual int writeBytes(const Bytes& data) = 0;
        /// One read of what has arrived, waiting up to the read time-out for the first byte:
        /// appends it to data and gives the count, 0 on a time-out, -1 when the read failed.
        virtual int readSome(Bytes& data) = 0;
        /// Drops everything received and not read yet.
        virtual bool flush() = 0;
        virtual bool setReadTimeout(int ms) = 0;
        virtual bool setLowLatency(bool on) = 0;
    };

    /// Opens the line at 115200 Bd, 8N1, raw; a line that cannot be opened shows later as
    /// failed exchanges. Mode 0 probes the reader.
    PRS(const std::string& device, int mode);
    PRS(std::unique_ptr<Port> port, int mode);
    ~PRS();
    PRS(const PRS&) = delete;
    PRS& operator=(const PRS&) = delete;

    int mode() const { return m_mode; }

    /// One exchange: the device's result byte (0 success), -1 when the exchange failed, -2 on
    /// a CRC mismatch. The response, when given, receives the answer after the result byte;
    /// on -1 and -2 it is left as it was.
    ///
    /// The simple protocol pairs answers with requests by their order alone. So whatever is
    /// waiting on the line goes before each request is written, and after an exchange whose
    /// answer did not come whole within the time-out, the next one first waits for the line
    /// to stay quiet for a time-out: a late answer is dropped, never taken for the next one.
    int xfer(uint16_t code, const Bytes* request = nullptr, Bytes* response = nullptr);
    /// 0 when an answer arrived, -1 otherwise.
    int xferBinary(const Bytes& frame, Bytes& answer);
    int xferAscii(const Bytes& frame, Bytes& answer);
    int detectMode();
    /// How long detection waits for the answer to each probe: 100 ms, where a reader answers
    /// within a few. Tests give a simulated reader on a busy machine longer.
    static void setProbeTimeout(int ms);
    static int probeTimeout();
    /// How long an exchange waits for its answer: 1 s. A test whose simulated reader has no
    /// deadline to keep gives it longer on a busy machine; it also sets how long the line must
    /// stay quiet after a late answer.
    static void setExchangeTimeout(int ms);
    static int exchangeTimeout();
    /// True when the last exchange got nothing back from the line: the request could not be
    /// written, a read failed, or the reader stayed silent for the read time-out.
    bool noAnswer() const { return m_noAnswer; }

    /// CRC-16/MCRF4XX (reflected 0x8408, from 0xFFFF, no final XOR).
    static uint16_t CRC(const Bytes& data);
    static uint16_t CRC(uint16_t crc, uint8_t byte);

private:
    enum class Read { Done, TimedOut, Failed, Overlong };

    void init(int mode);
    /// Reads what comes until the line has been quiet for a time-out, appending it to late.
    void settle(Bytes& late);
    /// Drops stale input before a request goes out, unless the line is known to be clean.
    void prepare();
    /// After a probe that got no answer in time: whether one in that framing came later.
    bool answeredLate(bool binary);
    bool send(const Bytes& bytes);
    /// Reads until m_input holds at least n bytes.
    Read fill(size_t n);
    /// One line without its end, or what came before a time-out; empty lines are skipped.
    Read readLine(std::string& line);

    std::unique_ptr<Port> m_port;
    int m_mode = Detect;
    int m_timeout = 1000;
    // Received and not yet consumed; what is left after an answer is stale.
    Bytes m_input;
    // The last answer did not come whole: the line may still carry its rest.
    bool m_unsettled = false;
    // The last answer came whole and exact, with nothing behind it. The reader speaks only
    // when asked, so the line holds nothing until the next request: no flush is needed.
    bool m_clean = false;
    bool m_noAnswer = false;
};
