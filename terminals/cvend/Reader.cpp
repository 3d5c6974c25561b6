#include "terminals/cvend/Reader.h"

#include "Log.h"
#include "TCPClient.h"
#include "ZModem.h"
#include "terminals/cvend/Transport.h"

#include <cstdint>
#include <exception>
#include <utility>

namespace cvend {

namespace {

enum Tag : int {
    TagCommand = 1,
    TagResult = 2,
    TagCount = 3,
    TagLedCount = 4,
    TagFirmware = 5,
    TagManufacturer = 6,
    TagModel = 7,
    TagHardwareStatus = 8,
    TagStatusFlag = 9,
    TagLeds = 10,  // also the status byte of getStatus
    TagFrequency = 14,  // also the slot's communication setting
    TagDuration = 15,
    TagTime = 16,
    TagReboot = 17,
    TagType = 18,
    TagUid = 19,
    TagAts = 20,
    TagData = 21,
    TagAtr = 22,
    TagSlot = 23,
    TagSw = 24,
    TagCla = 25,
    TagIns = 26,
    TagP1 = 27,
    TagP2 = 28,
    TagP3 = 29,
    TagLc = 30,
    TagLe = 31,
    TagPresent = 32,
    TagConfigText = 33,
    TagConfigNumber = 34,
    TagUpdateResult = 35,
};

constexpr int kTimeout = Reader::ReplyTimeout;

// Reads the data tags of a successful reply: the first missing one ends the reading and
// makes the result 2; what was read before it stays.
template <typename Read>
void readTags(int& result, Read&& read)
{
    try {
        std::forward<Read>(read)();
    } catch (const std::exception&) {
        result = BrokenReply;
    }
}

// The command a message names in tag 1; -1 when it names none.
int commandOf(const Message& message)
{
    for (const auto& e : message.elements())
        if (e.tag == TagCommand) {
            uint32_t code = 0;
            for (uint8_t b : e.value)
                code = (code << 8) | b;
            return static_cast<int>(code);
        }
    return -1;
}

}  // namespace

Reader::Reader(Transport& transport) : m_transport(transport) {}

MessagePtr Reader::makeCommand(Command command)
{
    auto m = Message::make();
    m->pushInt(TagCommand, 1, static_cast<int>(command));
    return m;
}

int Reader::getResult(const MessagePtr& reply)
{
    return reply->popInt(TagResult);
}

MessagePtr Reader::exchange(const MessagePtr& request, int timeout, bool rejectBroken, int& result)
{
    // A reply names in tag 1 the command it answers. One naming another command is an
    // answer that came after its own operation gave up and after this request went out:
    // taken, it would answer this request with another command's data, and every later one
    // with the answer before its own. The update command never goes through here; a reply
    // naming it is the 'r' 'z' stand-in (a terminal starting a file receive) and is taken.
    const int sent = commandOf(*request);
    auto reply = m_transport.transceive(request, timeout, [sent](const Message& m) {
        const int answered = commandOf(m);
        if (answered < 0 || answered == sent || answered == static_cast<int>(Command::UpdateFirmware))
            return true;
        Log::debug("[cvend] Dropped an answer to command %d while waiting for command %d", answered, sent);
        return false;
    });
    if (!reply) {
        result = NoReply;
        return nullptr;
    }
    if (rejectBroken && !reply->valid()) {
        result = BrokenReply;
        return nullptr;
    }
    // Unguarded: a reply without its result leaves the operation as an exception.
    result = getResult(reply);
    return result == Ok ? reply : nullptr;
}

int Reader::command(const MessagePtr& request, int timeout, bool rejectBroken)
{
    int result;
    exchange(request, timeout, rejectBroken, result);
    return result;
}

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

int Reader::getStatus(Status& status)
{
    int result;
    auto reply = exchange(makeCommand(Command::GetStatus), kTimeout, true, result);
    if (reply)
        readTags(result, [&] {
            status.hardwareStatus = static_cast<HardwareStatus>(reply->popInt(TagHardwareStatus));
            status.statusFlag = reply->popInt(TagStatusFlag) != 0;
            status.statusByte = static_cast<uint8_t>(reply->popInt(TagLeds) & 0xFF);
        });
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

int Reader::beep(int frequency, int duration)
{
    auto request = makeCommand(Command::Beep);
    request->pushInt(TagFrequency, 2, frequency);
    request->pushInt(TagDuration, 2, duration);
    return command(request, kTimeout, true);
}

int Reader::setLEDs(uint8_t mask)
{
    auto request = makeCommand(Command::SetLEDs);
    request->pushInt(TagLeds, 1, mask);
    return command(request, kTimeout, true);
}

int Reader::reboot(int time)
{
    auto request = makeCommand(Command::Reboot);
    request->pushInt(TagTime, 4, time);
    return command(request, kTimeout, true);
}

int Reader::ping(const Bytes& payload, int timeout)
{
    auto request = makeCommand(Command::Ping);
    request->pushVec(TagData, payload);
    return command(request, timeout, false);
}

int Reader::enableRF()
{
    return command(makeCommand(Command::EnableRF), kTimeout, true);
}

int Reader::disableRF()
{
    return command(makeCommand(Command::DisableRF), kTimeout, true);
}

int Reader::searchTag(int timeout, int& type, Bytes& uid, Bytes& ats)
{
    auto request = makeCommand(Command::SearchTag);
    request->pushInt(TagTime, 4, timeout);
    int result;
    // The terminal searches for the whole time-out before it answers.
    auto reply = exchange(request, 2 * timeout, true, result);
    if (reply)
        readTags(result, [&] {
            type = reply->popInt(TagType);
            uid = reply->popVec(TagUid);
            ats = reply->popVec(TagAts);
        });
    return result;
}

int Reader::removeTag(int time)
{
    auto request = makeCommand(Command::RemoveTag);
    request->pushInt(TagTime, 4, time);
    return command(request, kTimeout, true);
}

int Reader::checkPresence()
{
    return command(makeCommand(Command::CheckPresence), kTimeout, true);
}

int Reader::TDX3(const Bytes& data, Bytes& response)
{
    auto request = makeCommand(Command::TDX3);
    request->pushVec(TagData, data);
    int result;
    if (auto reply = exchange(request, kTimeout, false, result))
        readTags(result, [&] { response = reply->popVec(TagData); });
    return result;
}

int Reader::TDX4(const Bytes& data, Bytes& response)
{
    auto request = makeCommand(Command::TDX4);
    request->pushVec(TagData, data);
    int result;
    if (auto reply = exchange(request, kTimeout, false, result))
        readTags(result, [&] { response = reply->popVec(TagData); });
    return result;
}

int Reader::getSlotStatus(int slot, bool& present)
{
    auto request = makeCommand(Command::GetSlotStatus);
    request->pushInt(TagSlot, 1, slot);
    int result;
    if (auto reply = exchange(request, kTimeout, false, result))
        readTags(result, [&] { present = reply->popInt(TagPresent) != 0; });
    return result;
}

int Reader::powerOn(int slot, Bytes& atr)
{
    auto request = makeCommand(Command::PowerOn);
    request->pushInt(TagSlot, 1, slot);
    int result;
    if (auto reply = exchange(request, kTimeout, false, result))
        readTags(result, [&] { atr = reply->popVec(TagAtr); });
    return result;
}

int Reader::powerOff(int slot)
{
    auto request = makeCommand(Command::PowerOff);
    request->pushInt(TagSlot, 1, slot);
    return command(request, kTimeout, true);
}

int Reader::setCommSettings(int slot, const CommSettings& settings)
{
    auto request = makeCommand(Command::SetCommSettings);
    request->pushInt(TagSlot, 1, slot);
    request->pushInt(TagFrequency, 1, settings.setting);
    return command(request, kTimeout, false);
}

int Reader::transceive(int slot, const Bytes& data, Bytes& response)
{
    auto request = makeCommand(Command::Transceive);
    request->pushInt(TagSlot, 1, slot);
    request->pushVec(TagData, data);
    int result;
    if (auto reply = exchange(request, kTimeout, false, result))
        readTags(result, [&] { response = reply->popVec(TagData); });
    return result;
}

int Reader::exchangeTPDU(int slot, const TPDUHeader& header, const Bytes& data, int& sw, Bytes& response)
{
    auto request = makeCommand(Command::ExchangeTPDU);
    request->pushInt(TagSlot, 1, slot);
    request->pushInt(TagCla, 1, header.cla);
    request->pushInt(TagIns, 1, header.ins);
    request->pushInt(TagP1, 1, header.p1);
    request->pushInt(TagP2, 1, header.p2);
    request->pushInt(TagP3, 1, header.p3);
    request->pushVec(TagData, data);
    int result;
    if (auto reply = exchange(request, kTimeout, false, result))
        readTags(result, [&] {
            sw = reply->popInt(TagSw);
            response = reply->popVec(TagData);
        });
    return result;
}

int Reader::exchangeAPDU(int slot, const APDUHeader& header, const Bytes& data, int& sw, Bytes& response)
{
    auto request = makeCommand(Command::ExchangeAPDU);
    request->pushInt(TagSlot, 1, slot);
    request->pushInt(TagCla, 1, header.cla);
    request->pushInt(TagIns, 1, header.ins);
    request->pushInt(TagP1, 1, header.p1);
    request->pushInt(TagP2, 1, header.p2);
    request->pushInt(TagLc, 2, header.lc);
    if (header.lePresent)
        request->pushInt(TagLe, 2, header.le);
    request->pushVec(TagData, data);
    int result;
    if (auto reply = exchange(request, kTimeout, false, result))
        readTags(result, [&] {
            sw = reply->popInt(TagSw);
            response = reply->popVec(TagData);
        });
    return result;
}

int Reader::setTagTypes(uint32_t)
{
    return NotSupported;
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

bool Reader::tranferFile(const std::string& file, int timeout, const Progress& progress)
{
    ZModem zmodem(m_transport.client());
    auto call = [&progress](int percent, int minutes, int seconds) {
        if (progress)
            progress(percent, minutes, seconds);
    };
    zmodem.started.connect([&call](const std::string&, int32_t, int32_t) { call(0, 0, 0); });
    zmodem.progress.connect(
        [&call](const std::string&, int64_t done, int64_t total, int64_t, int32_t minutes, int32_t seconds) {
            // A total of 0 gives no percentage to report.
            if (total != 0)
                call(static_cast<int>(done * 100 / total), minutes, seconds);
        });
    bool ended = false;
    zmodem.ended.connect([&call, &ended](const std::string&, bool, int32_t, int32_t) {
        ended = true;
        call(100, 0, 0);
    });
    const bool sent = zmodem.transmit({file}, timeout);
    // The transfer reports its end only for a file that got across; a broken one must
    // still close the progress.
    if (!ended)
        call(100, 0, 0);
    return sent;
}

}  // namespace cvend
