#pragma once
// The command layer of the cVend terminal: the T2151 commands over TCP. Every operation
// returns an int: 0 success, a non-zero result the terminal sent (unchanged), or one of the
// layer's own codes. A reply without its result tag throws std::runtime_error ("missing
// tag type: int") out of the operation; a data tag missing from a successful reply gives 2,
// the outputs read before it keep their new values. A reply that names another command in
// tag 1 than the one sent (a late answer to an earlier request) is dropped, logged at debug
// level, and the wait goes on for the right one. Otherwise nothing is logged here: the
// transport traces every frame.

#include "terminals/TlvCommands.h"
#include "terminals/cvend/Message.h"

#include <cstdint>
#include <string>
#include <vector>

class TCPClient;

namespace cvend {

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
    std::string appUpdateResult;
    std::string sysUpdateResult;
};

struct Config
{
    std::string configText;
    uint16_t configNumber = 0;
};

// What the shared commands need of the TCP link.
struct Link
{
    using Transport = cvend::Transport;
    using Message = cvend::Message;
    static constexpr int ReplyTimeout = 2000;
    // Drops a reply that names another command in tag 1 than the request and waits on
    // within the same time-out.
    static MessagePtr transceive(Transport& transport, const MessagePtr& request, int timeout);
    static TCPClient& line(Transport& transport);
};

class Reader : public TLV::Commands<Link> {
public:
    explicit Reader(Transport& transport);

    int getInfo(Info& info);
    int getConfig(Config& config);
    int setConfig(const Config& config);
    // Sends the update command, the file by ZMODEM on the same connection, then waits
    // resultWait seconds for the terminal's result. A result without tag 17 leaves reboot
    // as it was. Nothing else may use the connection meanwhile.
    int updateFirmware(const std::string& file, int resultWait, bool& reboot, const Progress& progress);

    // The ZMODEM time-out of a firmware transfer (s).
    static constexpr int TransferTimeout = 10000;

    // Shortens the result wait of updateFirmware (ms); 0 keeps resultWait × 1000.
    void setFirmwareResultTimeout(int ms) { m_firmwareResultTimeout = ms; }

private:
    int m_firmwareResultTimeout = 0;
};

}  // namespace cvend
