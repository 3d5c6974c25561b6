#include "terminals/cvend/Reader.h"

#include "Log.h"
#include "TCPClient.h"
#include "terminals/TlvCommandsImpl.h"
#include "terminals/cvend/Transport.h"

#include <cstdint>
#include <exception>

namespace cvend {

namespace {

enum Tag : int {
    TagCommandCode = 1,
    TagConfigText = 33,
    TagConfigNumber = 34,
    TagUpdateResult = 35,
};

constexpr int kTimeout = Reader::ReplyTimeout;

// The command a message names in tag 1; -1 when it names none.
int commandOf(const Message& message)
{
    for (const auto& e : message.elements())
        if (e.tag == TagCommandCode) {
            uint32_t code = 0;
            for (uint8_t b : e.value)
                code = (code << 8) | b;
            return static_cast<int>(code);
        }
    return -1;
}

}  // namespace

MessagePtr Link::transceive(Transport& transport, const MessagePtr& request, int timeout)
{
    // A reply names in tag 1 the command it answers. One naming another command is an
    // answer that came after its own operation gave up and after this request went out:
    // taken, it would answer this request with another command's data, and every later one
    // with the answer before its own. The update command never goes through here; a reply
    // naming it is the 'r' 'z' stand-in (a terminal starting a file receive) and is taken.
    const int sent = commandOf(*request);
    return transport.transceive(request, timeout, [sent](const Message& m) {
        const int answered = commandOf(m);
        if (answered < 0 || answered == sent || answered == static_cast<int>(Command::UpdateFirmware))
            return true;
        Log::debug("[cvend] Dropped an answer to command %d while waiting for command %d", answered, sent);
        return false;
    });
}

TCPClient& Link::line(Transport& transport)
{
    return transport.client();
}

Reader::Reader(Transport& transport) : Commands(transport) {}

int Reader::getInfo(Info& info)
{
    int result;
    auto reply = exchange(makeCommand(Command::GetInfo), kTimeout, true, result);
    if (reply) {
        readTags(result, [&] {
            info.count = reply->popInt(TagCount);
            info.ledCount = reply->popInt(TagLedCount);
            info.firmware = reply->popStr(TagFirmware);
            info.manufacturer = reply->popStr(TagManufacturer);
            info.model = reply->popStr(TagModel);
        });
        // The update texts are looked for whatever became of the first group; their
        // absence changes nothing.
        try {
            info.appUpdateResult = reply->popStr(TagUpdateResult);
            info.sysUpdateResult = reply->popStr(TagUpdateResult);
        } catch (const std::exception&) {
        }
    }
    return result;
}

int Reader::getConfig(Config& config)
{
    int result;
    auto reply = exchange(makeCommand(Command::GetConfig), kTimeout, true, result);
    if (reply)
        readTags(result, [&] {
            config.configText = reply->popStr(TagConfigText);
            config.configNumber = static_cast<uint16_t>(reply->popInt(TagConfigNumber));
        });
    return result;
}

int Reader::setConfig(const Config& config)
{
    auto request = makeCommand(Command::SetConfig);
    request->pushStr(TagConfigText, config.configText);
    request->pushInt(TagConfigNumber, 2, config.configNumber);
    return command(request, kTimeout, true);
}

int Reader::updateFirmware(const std::string& file, int resultWait, bool& reboot, const Progress& progress)
{
    auto request = makeCommand(Command::UpdateFirmware);
    request->pushInt(TagTime, 4, TransferTimeout);
    request->pushInt(TagReboot, 2, 1);
    if (!m_transport.transmit(request))
        return TransferFailed;
    if (!tranferFile(file, TransferTimeout, progress))
        return TransferFailed;
    auto reply = m_transport.receive(m_firmwareResultTimeout > 0 ? m_firmwareResultTimeout : resultWait * 1000);
    if (!reply)
        return NoReply;
    if (!reply->valid())
        return BrokenReply;
    const int result = getResult(reply);
    if (result != Ok)
        return result;
    try {
        reboot = reply->popInt(TagReboot) != 0;
    } catch (const std::exception&) {
        // No flag in the result: the caller's stays as it was.
    }
    return Ok;
}

}  // namespace cvend

template class TLV::Commands<cvend::Link>;
