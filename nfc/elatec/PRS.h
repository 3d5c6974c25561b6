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
        /// Up to count bytes; fewer when a read waits longer than the read time-out.
        virtual Bytes readBytes(size_t count) = 0;
        /// One line without its end, or what arrived before a time-out.
        virtual std::string getline() = 0;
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
    int xfer(uint16_t code, const Bytes* request = nullptr, Bytes* response = nullptr);
    /// 0 when an answer arrived, -1 otherwise.
    int xferBinary(const Bytes& frame, Bytes& answer);
    int xferAscii(const Bytes& frame, Bytes& answer);
    int detectMode();
    /// How long detection waits for the answer to each probe: 100 ms, where a reader answers
    /// within a few. Tests give a simulated reader on a busy machine longer.
    static void setProbeTimeout(int ms);
    static int probeTimeout();

    /// CRC-16/MCRF4XX (reflected 0x8408, from 0xFFFF, no final XOR).
    static uint16_t CRC(const Bytes& data);
    static uint16_t CRC(uint16_t crc, uint8_t byte);

private:
    void init(int mode);

    std::unique_ptr<Port> m_port;
    int m_mode = Detect;
};
