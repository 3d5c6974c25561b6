#pragma once
// The command layer of the T2151 protocol: one request/reply exchange per terminal
// function. Every operation returns an int: 0 success, a non-zero result the terminal
// sent (unchanged), or one of the layer's own codes (TLV::Result). Outputs are written only on
// success; a reply tag that is missing then gives 0, false or empty. Nothing is logged
// here: the transport traces every frame.

#include "terminals/T2151/Message.h"
#include "terminals/TlvCommands.h"

#include <cstdint>
#include <string>
#include <vector>

class SerialPort;

namespace T2151 {

class Transport;

using Command = TLV::Command;
using TLV::Result;
using TLV::Ok;
using TLV::BrokenReply;
using TLV::NotSupported;
using TLV::NoReply;
using TLV::TransferFailed;
using HardwareStatus = TLV::HardwareStatus;
using Status = TLV::Status;
using CommSettings = TLV::CommSettings;
using TPDUHeader = TLV::TPDUHeader;
using APDUHeader = TLV::APDUHeader;
using Progress = TLV::Progress;

struct Info
{
    int count = 0;
    int ledCount = 0;
    std::string firmware;
    std::string manufacturer;
    std::string model;
};

struct Config
{
    int baudrate = 0;
    int option = 0;
};

// What the shared commands need of the serial link.
struct Link
{
    using Transport = T2151::Transport;
    using Message = T2151::Message;
    static constexpr int ReplyTimeout = 1000;
    // Whatever well-framed message arrives within the time-out is the answer; its tag 1 is
    // not looked at (the transport drops older input before the request goes out).
    static MessagePtr transceive(Transport& transport, const MessagePtr& request, int timeout);
    static SerialPort& line(Transport& transport);
};

class Reader : public TLV::Commands<Link> {
public:
    explicit Reader(Transport& transport);

    int getInfo(Info& info);
    int getConfig(Config& config);
    int setConfig(const Config& config);
    // Sends the file by ZMODEM (no command frame before it: the terminal takes the
    // sender's own "rz" as the request), then waits for the terminal's result.
    int updateFirmware(const std::string& file, int timeout, bool& reboot, const Progress& progress);

    // How long updateFirmware waits for the result after the transfer (ms).
    void setFirmwareResultTimeout(int ms) { m_firmwareResultTimeout = ms; }

private:
    int m_firmwareResultTimeout = 30000;
};

}  // namespace T2151
