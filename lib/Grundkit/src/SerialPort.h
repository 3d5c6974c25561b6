#pragma once
// A raw, non-canonical serial line: speed, character format, read time-out, byte, block
// and line reads. Reports failures by its results and keeps the error number of the last
// failing system call (error(), errorStr()); it logs nothing itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device and makes it a raw line. timeout: read time-out in ms; -1 waits for
    // at least one byte without limit, 0 returns at once with what is there, any other
    // value is rounded down to tenths of a second within 0.1 s .. 25.5 s.
    // dataBits 5..8 (others give 8), stopBits 2 (others give 1), parity 1 even, 2 odd,
    // others none.
    bool open(const std::string& device, int baud, int timeout, int dataBits, int stopBits, int parity);
    // Puts back the settings found at open and closes. True on a closed port.
    bool close();
    bool configure(int baud, int timeout, int dataBits, int stopBits, int parity);

    bool write(uint8_t byte);
    // One write; the count written (possibly fewer than given), 0 on error.
    int writeBytes(const std::string& data);
    int writeBytes(const std::vector<uint8_t>& data);

    // One byte 0..255, or -1 for a time-out or a failed read (not recorded as an error).
    int read();
    // Up to count bytes: returns early only when the read time-out passes.
    std::vector<uint8_t> readBytes(size_t count);
    // One read of at most 250 bytes; the buffer ends holding exactly what was read.
    int readBytes(std::string& buffer);
    int readBytes(std::vector<uint8_t>& buffer);

    // A line ended by CR, LF, CR LF or LF CR, without its end; what came before a
    // time-out otherwise. A pair stays one line end when its second byte comes late: the
    // next getline drops it.
    std::string getline();
    // Appends bytes up to the delimiter to line (CR and LF are dropped); false on a
    // time-out, with what arrived so far kept in line.
    bool getline(std::string& line, char delimiter);
    // Received bytes waiting to be read.
    int available();

    bool getBaudrate(unsigned int& baud);
    bool setBaudrate(unsigned int baud);
    bool getReadTimeout(int* timeout);
    bool setReadTimeout(int timeout);
    bool getLowLatency(bool& on);
    bool setLowLatency(bool on);
    bool flush();
    bool drain();
    // RS-485 style transmitter enable: on false, RTS drops only after the last bit left.
    bool SetRTS(bool on);

    int error() const;
    std::string errorStr() const;
    // The open descriptor for code that drives the line itself (-1 while closed). A byte
    // that getline() looked at after a line end and kept is not visible there.
    int getUnderlying() const;

private:
    class impl;
    std::unique_ptr<impl> m_impl;
};
