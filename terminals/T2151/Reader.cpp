/*
 * Builds the serial terminal's own operations (identity, configuration record, firmware update) on
 * the exchange and command helpers inherited from TLV::Commands. Requests go through Link to the
 * Transport, and the reply's tags are popped into the caller's struct only when the result was 0.
 * The firmware update first runs a ZMODEM transfer over the same port, then reads one frame that
 * no request asked for.
 */
#include "terminals/T2151/Reader.h"

#include "terminals/T2151/Transport.h"
#include "terminals/TlvCommandsImpl.h"

namespace T2151 {

namespace {

enum Tag : int {
    TagBaudrate = 12,
    TagOption = 13,
};

constexpr int kTimeout = Reader::ReplyTimeout;

}  // namespace

MessagePtr Link::transceive(Transport& transport, const MessagePtr& request, int timeout)
{
    return transport.transceive(request, timeout);
}

SerialPort& Link::line(Transport& transport)
{
    return transport.serial();
}

Reader::Reader(Transport& transport) : Commands(transport) {}

int Reader::getInfo(Info& info)
{
    int result;
    auto reply = exchange(makeCommand(Command::GetInfo), kTimeout, true, result);
    if (reply) {
        // Absent tags pop as 0 or empty on this link, so these reads need no readTags guard.
        info.count = reply->popInt(TagCount);
        info.ledCount = reply->popInt(TagLedCount);
        info.firmware = reply->popStr(TagFirmware);
        info.manufacturer = reply->popStr(TagManufacturer);
        info.model = reply->popStr(TagModel);
    }
    return result;
}

int Reader::getConfig(Config& config)
{
    int result;
    auto reply = exchange(makeCommand(Command::GetConfig), kTimeout, true, result);
    if (reply) {
        config.baudrate = reply->popInt(TagBaudrate);
        config.option = reply->popInt(TagOption);
    }
    return result;
}

int Reader::setConfig(const Config& config)
{
    auto request = makeCommand(Command::SetConfig);
    request->pushInt(TagBaudrate, 4, config.baudrate);
    request->pushInt(TagOption, 1, config.option);
    return command(request, kTimeout, true);
}

int Reader::updateFirmware(const std::string& file, int timeout, bool& reboot, const Progress& progress)
{
    if (!tranferFile(file, timeout, progress))
        return TransferFailed;
    // A bare receive, since nothing is sent after the file: transceive would flush the port first
    // and could drop a result already waiting there.
    auto reply = m_transport.receive(m_firmwareResultTimeout);
    if (!reply)
        return NoReply;
    if (!reply->valid())
        return BrokenReply;
    const int result = getResult(reply);
    if (result != Ok)
        return result;
    reboot = reply->popInt(TagReboot) != 0;
    return Ok;
}

}  // namespace T2151

// Emits the shared members for this link here, where their bodies are visible; a source that
// includes only TlvCommands.h links against these.
template class TLV::Commands<T2151::Link>;
