#pragma once
// ZMODEM file transfer over a line that is already open (a serial port or a TCP
// connection). For the length of one transfer the line's descriptor stands in for the
// process's standard input and output, which the engine works on; nothing else in the
// process may write to standard output meanwhile, and only one transfer runs at a time.

#include "Signal.h"

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

class SerialPort;
class TCPClient;

class ZModem {
public:
    // What a transfer saves and puts back.
    struct Context {
        int stdinCopy = -1;
        int stdoutCopy = -1;
        termios lineSettings {};
        bool settingsRead = false;  // a socket has no terminal settings
    };

    // The transport is borrowed: it must stay open while this object lives.
    explicit ZModem(TCPClient& client);
    explicit ZModem(SerialPort& port);
    ~ZModem();
    ZModem(const ZModem&) = delete;
    ZModem& operator=(const ZModem&) = delete;

    // A file is about to be received: name, size, date (seconds since the epoch).
    Signal<const std::string&, int32_t, int32_t> started;
    // name, bytes done, bytes total, bytes per second, minutes left, seconds left.
    Signal<const std::string&, int64_t, int64_t, int64_t, int32_t, int32_t> progress;
    // A file has been transferred: name, success, size, date.
    Signal<const std::string&, bool, int32_t, int32_t> ended;

    // Sends the files in list order; timeout in seconds for each read once the
    // negotiation is over (negative waits without limit). True on a complete transfer.
    bool transmit(const std::vector<std::string>& files, int timeout);
    // Receives files into the store directory (the working directory when it is empty);
    // files becomes the list of the files completed. True on a complete transfer.
    bool receive(std::vector<std::string>& files, int timeout);
    void setStoreDir(const std::string& dir);

    Context saveContext();
    void restoreContext(Context& context);

    // Engine callbacks; the last argument is the ZModem.
    static bool approver(const char* name, uint64_t size, int64_t date, void* udata);
    static bool tick(const char* name, int64_t done, int64_t total, int64_t bps, int minutes, int seconds,
                     void* udata);
    static void complete(const char* name, int result, uint64_t size, int64_t date, void* udata);

private:
    int m_fd;
    std::string m_storeDir;
    std::vector<std::string> m_transferred;
};
