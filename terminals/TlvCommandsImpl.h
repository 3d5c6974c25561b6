/*
 * Implements each shared operation as the same short path: makeCommand starts a request, further
 * tags are pushed, and exchange sends it and sorts out the outcome. Operations that expect no data
 * go through command; the others pop their outputs inside readTags, which runs only after a result
 * of 0. The object keeps no state between calls beyond the transport reference. File transfer goes
 * a different way, running ZMODEM directly on the link's line and translating its signals into
 * progress calls.
 */
#pragma once
// The operations the T2151 and cvend command layers share; included by the two readers'
// sources, which instantiate Commands for their link.

#include "ZModem.h"
#include "terminals/TlvCommands.h"

#include <exception>
#include <utility>

namespace TLV {

// Called with result already Ok, since exchange hands out a reply only then. Where pops throw, a
// searchTag reply with type and uid but no ats ends as result 2, with type and uid already
// overwritten and ats untouched. So outputs mean something only when the final result is 0.
template <typename Link>
template <typename Read>
void Commands<Link>::readTags(int& result, Read&& read)
{
    try {
        std::forward<Read>(read)();
    } catch (const std::exception&) {
        result = BrokenReply;
    }
}

template <typename Link>
typename Commands<Link>::MessagePtr Commands<Link>::makeCommand(Command command)
{
    auto m = Message::make();
    // Pushed first and one byte wide: the tracing limit TracedHeader counts on the command TLV
    // leading the payload, so that no later tag shows in a trace of a secret exchange.
    m->pushInt(TagCommand, 1, static_cast<int>(command));
    return m;
}

template <typename Link>
int Commands<Link>::getResult(const MessagePtr& reply)
{
    return reply->popInt(TagResult);
}

// The checks run in a fixed order: no reply, then a broken one, then the terminal's own result.
// With rejectBroken false, a reply that did not parse completely still has its result tag read,
// and its data tags too if that result is 0.
template <typename Link>
typename Commands<Link>::MessagePtr Commands<Link>::exchange(const MessagePtr& request, int timeout, bool rejectBroken, int& result)
{
    auto reply = Link::transceive(m_transport, request, timeout);
    if (!reply) {
        result = NoReply;
        return nullptr;
    }
    if (rejectBroken && !reply->valid()) {
        result = BrokenReply;
        return nullptr;
    }
    // Unguarded: where pops throw, a reply without its result leaves the operation as an
    // exception; where they give 0, such a reply (the 'r' 'z' stand-in among them) counts
    // as a success.
    result = getResult(reply);
    // A non-null return therefore implies result == Ok, which lets callers test the pointer alone.
    return result == Ok ? reply : nullptr;
}

template <typename Link>
int Commands<Link>::command(const MessagePtr& request, int timeout, bool rejectBroken)
{
    // Left uninitialised because exchange sets it on each path that returns.
    int result;
    exchange(request, timeout, rejectBroken, result);
    return result;
}

template <typename Link>
int Commands<Link>::getStatus(Status& status)
{
    int result;
    auto reply = exchange(makeCommand(Command::GetStatus), ReplyTimeout, true, result);
    if (reply)
        readTags(result, [&] {
            // The number is cast without a range check, so a value outside the enumerators reaches
            // the caller as it came.
            status.hardwareStatus = static_cast<HardwareStatus>(reply->popInt(TagHardwareStatus));
            status.statusFlag = reply->popInt(TagStatusFlag) != 0;
            // Keeps the low eight bits: 0x1A5 becomes 0xA5.
            status.statusByte = static_cast<uint8_t>(reply->popInt(TagLeds) & 0xFF);
        });
    return result;
}

template <typename Link>
int Commands<Link>::beep(int frequency, int duration)
{
    auto request = makeCommand(Command::Beep);
    request->pushInt(TagFrequency, 2, frequency);
    request->pushInt(TagDuration, 2, duration);
    return command(request, ReplyTimeout, true);
}

template <typename Link>
int Commands<Link>::setLEDs(uint8_t mask)
{
    auto request = makeCommand(Command::SetLEDs);
    request->pushInt(TagLeds, 1, mask);
    return command(request, ReplyTimeout, true);
}

template <typename Link>
int Commands<Link>::reboot(int time)
{
    auto request = makeCommand(Command::Reboot);
    request->pushInt(TagTime, 4, time);
    return command(request, ReplyTimeout, true);
}

// Succeeds on a result of 0 alone; whatever data the reply carries is not compared with the
// payload. A broken reply is tolerated, and the caller picks the wait.
template <typename Link>
int Commands<Link>::ping(const Bytes& payload, int timeout)
{
    auto request = makeCommand(Command::Ping);
    request->pushVec(TagData, payload);
    return command(request, timeout, false);
}

template <typename Link>
int Commands<Link>::enableRF()
{
    return command(makeCommand(Command::EnableRF), ReplyTimeout, true);
}

template <typename Link>
int Commands<Link>::disableRF()
{
    return command(makeCommand(Command::DisableRF), ReplyTimeout, true);
}

// The same number is the terminal's search time and half of the wait here: with 500 the reply is
// awaited for 1000 ms. timeout must not exceed INT_MAX / 2, or the doubling overflows.
template <typename Link>
int Commands<Link>::searchTag(int timeout, int& type, Bytes& uid, Bytes& ats)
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

template <typename Link>
int Commands<Link>::removeTag(int time)
{
    auto request = makeCommand(Command::RemoveTag);
    request->pushInt(TagTime, 4, time);
    return command(request, ReplyTimeout, true);
}

template <typename Link>
int Commands<Link>::checkPresence()
{
    return command(makeCommand(Command::CheckPresence), ReplyTimeout, true);
}

// Tag 21 carries the data both ways. A reply that parsed only in part is accepted, so the response
// is whatever that tag yields; on a failed exchange response keeps its old content.
template <typename Link>
int Commands<Link>::TDX3(const Bytes& data, Bytes& response)
{
    auto request = makeCommand(Command::TDX3);
    request->pushVec(TagData, data);
    int result;
    if (auto reply = exchange(request, ReplyTimeout, false, result))
        readTags(result, [&] { response = reply->popVec(TagData); });
    return result;
}

// Same path as TDX3; only the command code differs.
template <typename Link>
int Commands<Link>::TDX4(const Bytes& data, Bytes& response)
{
    auto request = makeCommand(Command::TDX4);
    request->pushVec(TagData, data);
    int result;
    if (auto reply = exchange(request, ReplyTimeout, false, result))
        readTags(result, [&] { response = reply->popVec(TagData); });
    return result;
}

template <typename Link>
int Commands<Link>::getSlotStatus(int slot, bool& present)
{
    auto request = makeCommand(Command::GetSlotStatus);
    request->pushInt(TagSlot, 1, slot);
    int result;
    if (auto reply = exchange(request, ReplyTimeout, false, result))
        readTags(result, [&] { present = reply->popInt(TagPresent) != 0; });
    return result;
}

// Accepts a partly parsed reply, unlike powerOff, which reads no data and rejects one. atr is left
// alone unless the result is 0.
template <typename Link>
int Commands<Link>::powerOn(int slot, Bytes& atr)
{
    auto request = makeCommand(Command::PowerOn);
    request->pushInt(TagSlot, 1, slot);
    int result;
    if (auto reply = exchange(request, ReplyTimeout, false, result))
        readTags(result, [&] { atr = reply->popVec(TagAtr); });
    return result;
}

template <typename Link>
int Commands<Link>::powerOff(int slot)
{
    auto request = makeCommand(Command::PowerOff);
    request->pushInt(TagSlot, 1, slot);
    return command(request, ReplyTimeout, true);
}

template <typename Link>
int Commands<Link>::setCommSettings(int slot, const CommSettings& settings)
{
    auto request = makeCommand(Command::SetCommSettings);
    request->pushInt(TagSlot, 1, slot);
    // The tag that beep sends as a two-byte frequency holds a one-byte setting in this command.
    request->pushInt(TagFrequency, 1, settings.setting);
    return command(request, ReplyTimeout, false);
}

template <typename Link>
int Commands<Link>::transceive(int slot, const Bytes& data, Bytes& response)
{
    auto request = makeCommand(Command::Transceive);
    request->pushInt(TagSlot, 1, slot);
    request->pushVec(TagData, data);
    int result;
    if (auto reply = exchange(request, ReplyTimeout, false, result))
        readTags(result, [&] { response = reply->popVec(TagData); });
    return result;
}

// Each header byte travels in its own tag, and the data tag is pushed even when data is empty. The
// int returned covers the exchange with the terminal only: sw is passed on unexamined, so a caller
// must check it as well to know how the card answered.
template <typename Link>
int Commands<Link>::exchangeTPDU(int slot, const TPDUHeader& header, const Bytes& data, int& sw, Bytes& response)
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
    if (auto reply = exchange(request, ReplyTimeout, false, result))
        readTags(result, [&] {
            // Popped before the data: where pops throw, a reply without data still delivers sw,
            // though the result becomes 2.
            sw = reply->popInt(TagSw);
            response = reply->popVec(TagData);
        });
    return result;
}

template <typename Link>
int Commands<Link>::exchangeAPDU(int slot, const APDUHeader& header, const Bytes& data, int& sw, Bytes& response)
{
    auto request = makeCommand(Command::ExchangeAPDU);
    request->pushInt(TagSlot, 1, slot);
    request->pushInt(TagCla, 1, header.cla);
    request->pushInt(TagIns, 1, header.ins);
    request->pushInt(TagP1, 1, header.p1);
    request->pushInt(TagP2, 1, header.p2);
    // Lc comes from the header and is not checked against data.size(); the caller keeps the two in
    // step.
    request->pushInt(TagLc, 2, header.lc);
    // Leaving the tag out is how an absent Le is told apart from an Le of 0.
    if (header.lePresent)
        request->pushInt(TagLe, 2, header.le);
    request->pushVec(TagData, data);
    int result;
    if (auto reply = exchange(request, ReplyTimeout, false, result))
        readTags(result, [&] {
            sw = reply->popInt(TagSw);
            response = reply->popVec(TagData);
        });
    return result;
}

// Answers without contacting the terminal, so the link's state does not matter.
template <typename Link>
int Commands<Link>::setTagTypes(uint32_t)
{
    return NotSupported;
}

template <typename Link>
bool Commands<Link>::tranferFile(const std::string& file, int timeout, const Progress& progress)
{
    // The slots below capture locals by reference, so the signals must not fire after this
    // function returns.
    ZModem zmodem(Link::line(m_transport));
    auto call = [&progress](int percent, int minutes, int seconds) {
        // progress may be empty; the wrapper spares each slot that check.
        if (progress)
            progress(percent, minutes, seconds);
    };
    zmodem.started.connect([&call](const std::string&, int32_t, int32_t) { call(0, 0, 0); });
    // Multiplies before dividing, in 64 bits, to keep the fraction: 512 of 2048 bytes gives 51200
    // / 2048 = 25, where dividing first would give 0.
    zmodem.progress.connect(
        [&call](const std::string&, int64_t done, int64_t total, int64_t, int32_t minutes, int32_t seconds) {
            // A total of 0 gives no percentage to report.
            if (total != 0)
                call(static_cast<int>(done * 100 / total), minutes, seconds);
        });
    bool ended = false;
    // Only notes that the end was reported, so that the closing (100, 0, 0) is not sent twice;
    // success is judged by what transmit returns.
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

}  // namespace TLV
