#pragma once

#include "Log.h"
#include "dispenser/Driver.h"
#include "dispenser/TraceFile.h"
#include "dispenser/elx.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::Quillomat::Dispensers::EltraSistemi::ELS10091 {

// The ELS10091 card ticket dispenser on a serial line, through the elx link.
//
// Each exchange runs on a worker thread of its own that holds the line (mSerialMutex) for
// the whole exchange, so the caller can give up: 1 s after the start without an answer byte,
// 5 s after the ACK without a reply. A worker given up on is stopped through a descriptor
// the link watches: it stops before writing a frame (never inside one), at any byte wait and
// in the pause between polls, drops what it read and lets the line go. The next worker
// discards pending input before it writes, and waits for quiet first when the exchange before
// it was cut short, so the rest of an old exchange is never taken for the new answer.
class Driver : public Dispensers::Driver {
public:
    // The device's times; tests pass shorter ones.
    struct Timing {
        std::chrono::milliseconds ackTimeout { 1000 };
        std::chrono::milliseconds replyTimeout { 5000 };
        std::chrono::milliseconds byteTimeout { 1000 }; // the link's wait for one byte
        std::chrono::milliseconds drainQuiet { 1000 };  // quiet that ends the drain at start-up
        std::chrono::milliseconds pollSleep { 200 };
        // Quiet awaited before the next exchange when one was cut short (at most a quarter of
        // the ACK deadline): a device answers within a few byte times, so an answer still on
        // its way arrives well within it.
        std::chrono::milliseconds settleQuiet { 50 };
    };

    // Opens the line, drains it and polls the device once. Throws std::invalid_argument
    // "Failed to open device! (You need to run as root)" or "Failed to initialize device".
    explicit Driver(const std::string& device) : Driver(device, Timing()) { }
    Driver(const std::string& device, const Timing& timing);
    // Waits for every worker it started (abandoned ones stop at once), then closes the line.
    ~Driver() override;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // One exchange. On a reply `data` gets its data text (up to the first zero byte, at most
    // 1024 characters) and `code` its three code characters.
    ErrorCode execute(std::string& data, std::string& code, char command, const std::string& commandData);

    ErrorCode dispose() override;
    ErrorCode accept() override;
    ErrorCode eject() override;
    ErrorCode issue() override;
    ErrorCode getSensors(std::vector<bool>& sensors) override;
    ErrorCode getCartridge(Status::Cartridge& level) override;
    ErrorCode getFirmwareVersion(std::string& version) override;
    ErrorCode getConnectionType(ConnectionType& type) override;
    ErrorCode getModel(std::string& model) override;
    ErrorCode getManufacturer(std::string& manufacturer) override;
    ErrorCode getStatus(Status& status) override;
    ErrorCode acknowledgeStatus() override;

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void waitCallback(int value);
    static std::string replyToString(elx_reply* reply);

    // The status text: d[0] unused; sensors d[2] and d[3] set when '1', d[7] to d[10] set when
    // not '1'; the level from d[1], d[4], d[5], d[6]. Positions past the end are not '1'.
    static std::vector<bool> decodeSensors(const std::string& data);
    static Status::Cartridge decodeCartridge(const std::string& data);

    // Command bytes.
    static constexpr char Dispose = ':';
    static constexpr char Accept = '<';
    static constexpr char Eject = 'F';
    static constexpr char Issue = 'I';
    static constexpr char StatusCommand = '?';
    static constexpr char FirmwareVersion = '}';

    // The result of a card command's reply by its second code character; `jammed` is set
    // when the reply reports a jam.
    static ErrorCode mapReplyCode(char command, char code1, bool& jammed);

private:
    struct Exchange;

    ErrorCode cardCommand(char command, const char* what);
    void work(std::shared_ptr<Exchange> exchange);
    void runExchange(Exchange& exchange);
    // Between exchanges (line held): keeps the byte trace bounded; the link follows it.
    void checkTrace();
    void closeTrace();

    std::string mDevice;
    Status mStatus;
    elx_conf mConf;
    elx_reply* mReply = nullptr;
    std::mutex mSerialMutex;

    Timing mTiming;
    TraceFile mTrace;
    bool mLineDirty = false; // under mSerialMutex: the last exchange was cut short
    std::mutex mWorkersMutex;
    std::condition_variable mWorkersDone;
    int mWorkers = 0;
};

} // namespace vorn::Quillomat::Dispensers::EltraSistemi::ELS10091
