/*
 * Talks to the terminal over its side channel. Commands are built as messages, sent through the
 * transport and their answers reduced to result codes, with exchange() skipping notifications that
 * come in between. searchTag() works the other way: it listens for notifications and passes them
 * to nonEMVcard(), emvCard() or displayOutcome(), which fill in the tap's details. Carried over
 * between calls are the kept first part of a long record write and the mark of a SAM time-out,
 * which affects how a later display state is handled. Nothing here takes a lock, so callers must
 * serialise their calls.
 */
#include "terminals/Monet/SideChannelReader.h"

#include "Log.h"
#include "String.h"
#include "Utils.h"
#include "nfc/NFCTag.h"
#include "nfc/SensitiveExchange.h"

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

// The process environment, handed to posix_spawnp so that the child inherits it; POSIX leaves its
// declaration to the program.
extern char** environ;

namespace MonetReader {

// First part of a long record write, waiting for its AF frame. Being static, it is shared by all
// readers in the process.
SideChannelReader::Bytes SideChannelReader::recordData;

namespace {

// Bytes for a trace line: under a secret-bearing exchange only the first (the command or
// status byte) and the marker.
std::string traced(const SideChannelReader::Bytes& bytes)
{
    if (!NFC::SensitiveExchange::active())
        return Log::cutHex(bytes);
    // An empty vector gives an empty range here, as begin() + 1 would be out of bounds.
    return Log::cutHex(SideChannelReader::Bytes(bytes.begin(), bytes.begin() + (bytes.empty() ? 0 : 1))) +
           NFC::SensitiveExchange::Marker;
}

// Taken from the steady clock, so a change of the system time cannot stretch or cut a wait. Only
// differences between two values mean something.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 0xFF stands for a missing command part. It cannot be mistaken for a received code, because
// deserialize() clears bit 7 and leaves at most 0x7F.
uint8_t commandOf(const SideChannelMsg& msg)
{
    const auto code = msg.popTAG(TAGs::Command);
    return code.empty() ? 0xFF : code[0];
}

// A DESFire long record write: a first part longer than this is kept and answered AF here.
constexpr size_t RecordFirstPart = 56;
constexpr uint8_t WriteRecord = 0x3B;
constexpr uint8_t AdditionalFrame = 0xAF;
// Instruction that replaces 0x3B once the two parts of a long record write have been joined.
constexpr uint8_t WriteRecordLong = 0x8B;
constexpr uint8_t UltralightWrite = 0xA2;
constexpr uint8_t UltralightAck = 0x0A;
constexpr uint8_t GetVersion = 0x60;

// Used by configAIDs() when the configuration file yields no AID.
const char* const DefaultAIDs[] = {"A9C002", "A9C003"};

} // namespace

SideChannelReader::SideChannelReader(SideChannelTransport& transport)
    : transport(transport)
{
}

// The command part has to be pushed first, since serialize() writes the parts in list order;
// callers add the data part afterwards.
SideChannelMsgPtr SideChannelReader::makeCommand(SideChannelCommands code)
{
    auto msg = SideChannelMsg::make();
    msg->pushTAG(TAGs::Command, {static_cast<uint8_t>(code)});
    return msg;
}

// An answer without a status byte counts as success. Status 0x56 gives the same error code as the
// other non-zero values but is not logged.
int SideChannelReader::getResult(const SideChannelMsg& response)
{
    const Bytes status = response.popTAG(TAGs::Status);
    if (status.empty() || status[0] == 0)
        return Success;
    if (status[0] == 0x56)
        return GeneralError;
    Log::error("[Monet] Erroneous status received: %d", status[0]);
    return GeneralError;
}

// The checks build on each other: a missing message, then one that did not decode, then its
// status. A null response also comes from a failed send in exchange(), so Timeout does not prove
// that the terminal was given time to answer.
int SideChannelReader::checkMsgResponse(const SideChannelMsgPtr& response)
{
    if (!response)
        return Timeout;
    if (!response->valid()) {
        Log::error("[Monet] Malformed message received");
        return MalformedMessage;
    }
    return getResult(*response);
}

// CRC_A of ISO/IEC 14443-3, with the start value 0x6363. For the bytes 00 00 the value goes from
// 0x6363 to 0x51FE and then 0x1EA0, which is appended low byte first as A0 1E.
uint16_t SideChannelReader::CRC(const Bytes& data)
{
    uint16_t crc = 0x6363;
    for (uint8_t b : data) {
        uint8_t t = static_cast<uint8_t>(b ^ (crc & 0xFF));
        t = static_cast<uint8_t>(t ^ (t << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
    }
    return crc;
}

bool SideChannelReader::isNotification(uint8_t code)
{
    return code == StateNotification || code == DisplayState || code == NonEMVcardPresent ||
           (code >= EMVcardDetected && code <= TapResult);
}

// Whole seconds, rounded down: with secondMs at 1000, 2999 ms count as 2. The length of a second
// is configurable, and the lower bound of 1 prevents a division by zero.
int64_t SideChannelReader::elapsedSeconds(int64_t startMs) const
{
    return (nowMs() - startMs) / std::max(1, m_timing.secondMs);
}

// Returns null when the send fails or no answer comes in time. Notifications that are skipped are
// dropped, not queued, so a later searchTag() will not see them.
SideChannelMsgPtr SideChannelReader::exchange(const SideChannelMsgPtr& request, int timeoutMs)
{
    if (!transport.transmit(request))
        return nullptr;
    // A tap or display notification may arrive between the request and its answer: it is
    // not the answer, whose code is the request's own.
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        // Each wait gets what is left of one common deadline, so a run of notifications cannot
        // prolong the exchange. At least 1 ms is passed, as the remainder may have reached zero or
        // below.
        auto response = transport.receive(static_cast<int>(std::max<int64_t>(1, deadline - nowMs())));
        if (!response)
            return nullptr;
        const uint8_t code = commandOf(*response);
        if (!isNotification(code))
            return response;
        Log::debug("[Monet] Notification 0x%02X skipped while waiting for an answer", code);
        if (nowMs() >= deadline)
            return nullptr;
    }
}

// For commands whose answer matters only by its status; data in the answer is discarded. The
// format must take one int, and a null format leaves a failure unlogged.
int SideChannelReader::simpleCommand(SideChannelCommands code, const Bytes& data, const char* errorFormat)
{
    auto request = makeCommand(code);
    if (!data.empty())
        request->pushTAG(TAGs::Data, data);
    const int rc = checkMsgResponse(exchange(request, m_timing.replyMs));
    if (rc != Success && errorFormat)
        Log::error(errorFormat, rc);
    return rc;
}

// Tests the connection by sending one byte and expecting it back. It reads the transport directly
// instead of using exchange(), and passes over messages of other kinds until the echo arrives or
// the limit is exceeded.
int SideChannelReader::echo()
{
    const int64_t start = nowMs();
    Log::debug("[Monet] Sending ECHO command...");
    auto request = makeCommand(Echo);
    request->pushTAG(TAGs::Data, {0x99});
    if (!transport.transmit(request)) {
        Log::error("[Monet] Failed to connect to Side Channel");
        return GeneralError;
    }
    for (;;) {
        // Taken before the read, so the limit is compared with the time at which this round began
        // and can be overrun by one read.
        const int64_t elapsed = elapsedSeconds(start);
        auto response = transport.receive(m_timing.echoReadMs);
        const int rc = checkMsgResponse(response);
        // A read that times out ends the test at once, as does another message that carries an
        // error status.
        if (rc != Success) {
            Log::error("[Monet] Error %d occurred while receiving message", rc);
            return rc;
        }
        if (commandOf(*response) == Echo) {
            Log::info("[Monet] ECHO command received ===> Check echo byte");
            const Bytes data = response->popTAG(TAGs::Data);
            if (!data.empty() && data[0] == 0x99)
                return Success;
            Log::error("[Monet] ECHO command error");
            return GeneralError;
        }
        if (elapsed > m_timing.echoLimitS) {
            Log::error("[Monet] Timeout occurred while waiting for card");
            return Timeout;
        }
    }
}

// Replaces the terminal's AID list in two steps: InitAIDlist with the header, then one AddAID that
// carries the whole list. The second step is not tried when the first fails.
int SideChannelReader::configAIDs()
{
    const Bytes header = {0x01, 0x02, 0x03, 0x04};
    Log::debug("[Monet] Sending InitAIDlist command...");
    int rc = simpleCommand(InitAIDlist, header, "[Monet] Error received in InitAIDlist response: %d");
    if (rc != Success)
        return rc;

    std::vector<Bytes> aids;
    std::string content;
    std::string why;
    // An unreadable file or one that is not JSON is logged but does not fail the method; the list
    // stays empty and the defaults are used.
    if (!Utils::readRegularFile(m_configPath, content, why)) {
        Log::error("[Monet] Cannot read the AIDs from %s: %s", Log::cut(m_configPath, 256).c_str(), why.c_str());
    } else {
        // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
        const auto config = nlohmann::json::parse(content, nullptr, false);
        if (config.is_discarded()) {
            Log::error("[Monet] Cannot read the AIDs from %s: not JSON", Log::cut(m_configPath, 256).c_str());
        } else {
            const nlohmann::json* desfire = &config;
            for (const char* key : {"rfid", "cardTypes", "desfire"}) {
                // The key must be known to exist before the lookup below, because operator[] on a
                // const object has undefined behaviour for a missing key.
                if (!desfire->is_object() || !desfire->contains(key)) {
                    desfire = nullptr;
                    break;
                }
                desfire = &(*desfire)[key];
            }
            // The walk checks each level before stepping into it but not the value it ends on,
            // hence this second object test.
            if (desfire && desfire->is_object()) {
                // Member names in ascending order: the object keeps its members sorted.
                for (const auto& item : desfire->items()) {
                    Bytes aid;
                    try {
                        aid = String::fromHex(item.key());
                    } catch (const std::invalid_argument&) {
                        Log::error("[Monet] AID %s skipped: not hexadecimal", Log::cut(item.key(), 64).c_str());
                        continue;
                    }
                    // The length is sent as one byte, so a longer AID would announce a wrong size.
                    if (aid.size() > 0xFF) {
                        Log::error("[Monet] AID of %zu bytes skipped: too long", aid.size());
                        continue;
                    }
                    aids.push_back(std::move(aid));
                }
            }
        }
    }
    Log::info("[Monet] AIDs Number Found: %d", static_cast<int>(aids.size()));
    if (aids.empty()) {
        for (const char* aid : DefaultAIDs)
            aids.push_back(String::fromHex(aid));
        Log::info("[Monet] No AIDs Found ===> Using default AIDs (A9C002, A9C003)");
    }

    // After the header each AID follows as 01, its length and its bytes. The two defaults give 01
    // 02 03 04, then 01 03 A9 C0 02, then 01 03 A9 C0 03.
    Bytes data = header;
    for (const auto& aid : aids) {
        data.push_back(0x01);
        data.push_back(static_cast<uint8_t>(aid.size()));
        data.insert(data.end(), aid.begin(), aid.end());
    }
    Log::debug("[Monet] Sending AddAID command...");
    auto request = makeCommand(AddAID);
    request->pushTAG(TAGs::Data, data);
    auto response = exchange(request, m_timing.replyMs);
    rc = checkMsgResponse(response);
    if (rc != Success) {
        Log::error("[Monet] Error received in AddAID response: %d", rc);
        return rc;
    }
    const Bytes results = response->popTAG(TAGs::Data);
    // The terminal answers with one result byte per AID, in which 0 is success. The count is
    // compared first: a missing byte would otherwise hide an AID that was not judged.
    if (results.size() != aids.size()) {
        Log::error("[Monet] AIDs Config Failure (Wrong Results Number)");
        return AIDsConfigFailure;
    }
    for (uint8_t r : results)
        if (r != 0) {
            Log::error("[Monet] AIDs Config Failure: %d", r);
            return AIDsConfigFailure;
        }
    return Success;
}

int SideChannelReader::setHardwareUIconfig(uint8_t config)
{
    Log::debug("[Monet] Sending setHardwareUIconfig command...");
    return simpleCommand(SetHardwareUIconfig, {config}, "[Monet] Error received in setHardwareUIconfig response: %d");
}

int SideChannelReader::setLEDs(uint8_t mask)
{
    Log::debug("[Monet] Sending SET_LEDS command with mask: 0x%02X", mask);
    return simpleCommand(SetLEDs, {mask}, "[Monet] Error received in SET_LEDS response: %d");
}

// The null format leaves a failure out of the log here; the caller learns of it from the return
// value.
int SideChannelReader::passThroughEnable(uint8_t enable)
{
    Log::debug("[Monet] Sending passThroughEnable command...");
    return simpleCommand(PassThroughEnable, {enable}, nullptr);
}

int SideChannelReader::nonEMVcardOver(uint8_t value)
{
    Log::debug("[Monet] Sending NonEMVcardOver command...");
    return simpleCommand(NonEMVcardOver, {value}, "[Monet] Error received in NonEMVcardOver response: %d");
}

int SideChannelReader::setPassBackTimeout(const Bytes& value)
{
    Log::debug("[Monet] Sending SetPassBackTimeout command...");
    return simpleCommand(SetPassBackTimeout, value, "[Monet] Error received in SetPassBackTimeout response: %d");
}

// The slot is in the terminal's own numbering, which starts at 1. On failure atr is left as it
// was.
int SideChannelReader::powerOnSAM(int slot, Bytes& atr)
{
    Log::debug("[Monet] Sending SAMPowerOn command...");
    auto request = makeCommand(SAMPowerOn);
    request->pushTAG(TAGs::Data, {static_cast<uint8_t>(slot)});
    auto response = exchange(request, m_timing.replyMs);
    const int rc = checkMsgResponse(response);
    if (rc != Success) {
        Log::error("[Monet] Error received in SAMPowerOn response: %d", rc);
        return rc;
    }
    const Bytes data = response->popTAG(TAGs::Data);
    // The answer is put in front of what atr already holds, so a caller that powers on twice must
    // clear it in between.
    atr.insert(atr.begin(), data.begin(), data.end());
    return Success;
}

int SideChannelReader::powerOffSAM(int slot)
{
    Log::debug("[Monet] Sending SAMPowerOff command...");
    return simpleCommand(SAMPowerOff, {static_cast<uint8_t>(slot)}, nullptr);
}

// Just the first byte depends on the slot; the other seven are fixed and the same for every SAM.
int SideChannelReader::setSAMclock(int slot)
{
    Log::debug("[Monet] Sending SAMconfigure command...");
    return simpleCommand(SAMclockConfig, {static_cast<uint8_t>(slot), 0x01, 0x01, 0x01, 0x1A, 0x02, 0x01, 0x96}, nullptr);
}

// Wraps a native DESFire command into an ISO 7816 APDU, 90 INS 00 00 Lc data 00, and turns the
// answer round. The command 5A 01 02 03 goes out as 90 5A 00 00 03 01 02 03 00. An answer of 11 22
// 91 AF comes back as AF 11 22, the status in front as in native framing.
int SideChannelReader::passThroughAPDU(const Bytes& command, Bytes& response, int timeoutMs)
{
    Log::debug("[Monet] APDU request(%d): %s", static_cast<int>(command.size()), traced(command).c_str());
    if (command.empty()) {
        // A kept first part is dropped here too, so that it cannot be joined to the AF frame of a
        // later command.
        recordData.clear();
        Log::error("[Monet] Empty APDU not sent");
        return GeneralError;
    }
    uint8_t ins = command[0];
    Bytes req = command;
    // Nothing goes to the card yet. The made-up AF makes the caller send the rest, so the card's
    // judgement of the write arrives with the second part. A 56-byte command is not kept: it takes
    // the normal path.
    if (ins == WriteRecord && command.size() > RecordFirstPart) {
        Log::info("[Monet] Store data of 0x3B command and return 0xAF");
        recordData = command;
        response.assign(1, AdditionalFrame);
        return Success;
    }
    // Without a kept part, AF is an ordinary command and goes out as it is.
    if (!recordData.empty() && ins == AdditionalFrame) {
        Log::info("[Monet] APDU command = Stored first part data + Second part data");
        req = recordData;
        // The second part's own AF byte is left out. A kept part of 64 bytes and a frame of 17
        // give 80 bytes, sent with an Lc of 79.
        req.insert(req.end(), command.begin() + 1, command.end());
        ins = WriteRecordLong;
    }
    // Cleared once joined, and also when a different command comes in between, so an abandoned
    // write does not leak into a later one.
    recordData.clear();

    // Lc is one byte: a longer APDU would go out with a wrong length.
    if (req.size() - 1 > 0xFF) {
        Log::error("[Monet] APDU of %zu bytes too long to send", req.size());
        return GeneralError;
    }
    Log::debug("[Monet] Sending passThroughAPDU command 0x%02X", ins);
    Log::debug("[Monet] Sending command: %02X", ins);
    Bytes data = {0x90, ins, 0x00, 0x00};
    // A command without parameters carries no Lc: 60 becomes 90 60 00 00 00.
    if (req.size() > 1) {
        data.push_back(static_cast<uint8_t>(req.size() - 1));
        data.insert(data.end(), req.begin() + 1, req.end());
    }
    data.push_back(0x00);
    auto request = makeCommand(PassThroughAPDU);
    request->pushTAG(TAGs::Data, data);
    auto answer = exchange(request, timeoutMs);
    const int rc = checkMsgResponse(answer);
    if (rc != Success) {
        Log::error("[Monet] Error received in passThroughAPDU response: %d", rc);
        return rc;
    }
    const Bytes reply = answer->popTAG(TAGs::Data);
    response.clear();
    const size_t n = reply.size();
    // SW1 must be 91, the mark of a wrapped native answer. SW2 is not judged, so Success means
    // that the exchange worked; whether the card accepted the command is in response[0].
    if (n < 2 || reply[n - 2] != 0x91) {
        Log::error("[Monet] Error in passThroughAPDU - SW1SW2 received: 0x%02X%02X", n >= 2 ? reply[n - 2] : 0,
                   n >= 1 ? reply[n - 1] : 0);
        return GeneralError;
    }
    response.push_back(reply[n - 1]);
    response.insert(response.end(), reply.begin(), reply.end() - 2);
    return Success;
}

// Asks with an instruction the card does not know and accepts only its refusal. Another status,
// even 91 00, counts as a removed card, and so does a missing answer.
bool SideChannelReader::checkDESFirePresence()
{
    auto request = makeCommand(PassThroughAPDU);
    request->pushTAG(TAGs::Data, {0x90, 0x20, 0x00, 0x00, 0x00});
    auto answer = exchange(request, m_timing.presenceMs);
    const int rc = checkMsgResponse(answer);
    if (rc != Success) {
        Log::error("[Monet] Card removed (Error returned: %d)", rc);
        return false;
    }
    const Bytes reply = answer->popTAG(TAGs::Data);
    const size_t n = reply.size();
    // 91 1C, the card's answer to a command it does not know, proves it is there.
    if (n < 2 || reply[n - 2] != 0x91 || reply[n - 1] != 0x1C) {
        Log::error("[Monet] Card removed (SW1SW2 received: 0x%02X%02X)", n >= 2 ? reply[n - 2] : 0,
                   n >= 1 ? reply[n - 1] : 0);
        return false;
    }
    return true;
}

// Sends a raw frame without its CRC behind a five-byte head: time field, a byte that is 5 for an
// Ultralight write and 7 otherwise, and bit count. An 8-byte write frame with timeField 30 starts
// with 00 1E 05 00 30, because six bytes without the CRC are 48 bits.
int SideChannelReader::sendCmdISO14443_3(const Bytes& frame, Bytes& response, int timeField)
{
    // The frame carries its CRC_A, which the terminal adds itself; the bit count has 16 bits.
    if (frame.size() < 3 || (frame.size() - 2) * 8 > 0xFFFF) {
        Log::error("[Monet] ISO14443-3 frame of %zu bytes not sent", frame.size());
        return GeneralError;
    }
    const uint16_t bits = static_cast<uint16_t>((frame.size() - 2) * 8);
    Bytes data = {static_cast<uint8_t>((timeField >> 8) & 0xFF), static_cast<uint8_t>(timeField & 0xFF),
                  static_cast<uint8_t>(frame[0] == UltralightWrite ? 5 : 7), static_cast<uint8_t>(bits >> 8),
                  static_cast<uint8_t>(bits & 0xFF)};
    data.insert(data.end(), frame.begin(), frame.end() - 2);
    Log::debug("[Monet] ISO14443-3 request(%d): %s", static_cast<int>(frame.size()), traced(frame).c_str());
    Log::debug("[Monet] Sending ISO14443_3 command 0x%02X", frame[0]);
    auto request = makeCommand(ISO14443_3);
    request->pushTAG(TAGs::Data, data);
    auto answer = exchange(request, m_timing.replyMs);
    const int rc = checkMsgResponse(answer);
    if (rc != Success) {
        Log::error("[Monet] Error received in ISO14443-3 response: %d", rc);
        // Applies just to a frame with two non-zero CRC bytes; the presence check sends zeros
        // there and is left out. The error code is still returned, so the dummy version is seen
        // only by a caller that reads the response after a failure.
        if (frame[0] == GetVersion && frame[1] != 0 && frame[2] != 0) {
            Log::error("[Monet] Error during LUC Get Version command ===> Return dummy version!");
            response.assign(8, 0x99);
        }
        return rc;
    }
    const Bytes reply = answer->popTAG(TAGs::Data);
    if (reply.size() < 2) {
        Log::error("[Monet] ISO14443-3 answer of %zu bytes is too short", reply.size());
        return MalformedMessage;
    }
    // The first two bytes of the reply are in front of the card's own data and are not passed on.
    response.assign(reply.begin() + 2, reply.end());
    Log::debug("[Monet] Data received(%d): %s", static_cast<int>(response.size()), traced(response).c_str());
    // The card's ACK is four bits without a CRC, so adding one would make it unrecognisable to the
    // caller.
    if (frame[0] == UltralightWrite && response.size() == 1 && response[0] == UltralightAck) {
        Log::debug("[Monet] Successful UL write execution ===> Return ACK (0x0A) without CRC");
        return Success;
    }
    // The terminal delivers the answer without its CRC, so it is computed again and the caller
    // gets a frame as it came over the air: 00 00 becomes 00 00 A0 1E.
    const uint16_t crc = CRC(response);
    response.push_back(static_cast<uint8_t>(crc & 0xFF));
    response.push_back(static_cast<uint8_t>(crc >> 8));
    return Success;
}

// The time-out argument has no effect; the wait is bounded by the reply time of
// sendCmdISO14443_3(). When the card is gone the terminal is told here, and the driver just lowers
// its own flag.
bool SideChannelReader::isLUCcardPresent(int)
{
    Bytes response;
    // The two zeros hold the place of the CRC, which is cut off before sending.
    const int rc = sendCmdISO14443_3({GetVersion, 0x00, 0x00}, response, 30);
    if (rc != Success) {
        Log::debug("[Monet] LUC card removed - error returned: %d", rc);
        nonEMVcardOver(2);
        return false;
    }
    return true;
}

// Returns Success for SW1 90 alone, and only then writes the response. For another status
// statusWord is still set, so the caller can tell a refusal by the SAM from a failed exchange,
// which leaves statusWord untouched.
int SideChannelReader::SAMpassThroughAPDU(int slot, const Bytes& apdu, Bytes& response, int& statusWord)
{
    Log::debug("[Monet] Sending 7816 command 0x%02X", apdu.size() > 1 ? apdu[1] : 0);
    Bytes data = {static_cast<uint8_t>(slot)};
    data.insert(data.end(), apdu.begin(), apdu.end());
    auto request = makeCommand(SAMAPDU);
    request->pushTAG(TAGs::Data, data);
    auto answer = exchange(request, m_timing.replyMs);
    const int rc = checkMsgResponse(answer);
    if (rc != Success) {
        Log::error("[Monet] Error received in passThroughAPDU response: %d", rc);
        if (rc == Timeout) {
            Log::error("[Monet] SAM command timeout ===> Set m_SAMcmdTimeout");
            // Remembered for searchTag(): display state 4 after an unanswered SAM command makes it
            // restart the daemon.
            m_SAMcmdTimeout = true;
        }
        return rc;
    }
    // Lowered by an answer with good status; errors other than a time-out leave the mark as it
    // was.
    m_SAMcmdTimeout = false;
    const Bytes reply = answer->popTAG(TAGs::Data);
    const size_t n = reply.size();
    // A reply too short for a status word gives 0, so an old value is not taken for this command's
    // status.
    if (n < 2) {
        Log::error("[Monet] SAM answer of %zu bytes without SW1SW2", n);
        statusWord = 0;
        return GeneralError;
    }
    const uint8_t sw1 = reply[n - 2];
    const uint8_t sw2 = reply[n - 1];
    int result = Success;
    if (sw1 == 0x90) {
        Log::debug("[Monet] SW1SW2 received: 0x%02X%02X", sw1, sw2);
        response.assign(reply.begin(), reply.end() - 2);
    } else {
        Log::error("[Monet] Error in passThroughAPDU - SW1SW2 received: 0x%02X%02X", sw1, sw2);
        result = GeneralError;
    }
    // SW1 91 and SW2 AF, for example, give 0x91AF, or 37295.
    statusWord = sw1 * 256 + sw2;
    Log::debug("[Monet] Status returned: %d", statusWord);
    return result;
}

void SideChannelReader::restartDaemon()
{
    // Started with its arguments, without a shell, and found through PATH.
    char program[] = "systemctl";
    char restart[] = "restart";
    char daemon[] = "tagsrvd";
    // The list must end with a null pointer, and its strings are writable arrays because the call
    // takes char* and not const char*.
    char* argv[] = {program, restart, daemon, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
    // posix_spawnp returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        Log::error("[Monet] Cannot start systemctl: %s", std::strerror(rc));
        return;
    }
    // The tap handling goes on meanwhile; the child is reaped when it ends.
    std::thread([pid] {
        // The pid is captured by value, since the method has returned by the time the child ends.
        // A wait interrupted by a signal is repeated; giving up there would leave a zombie.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Turns an error state of the terminal's display into a tap outcome. It returns EMVtapResult even
// for failures, so the driver reports a tap and the client reads the reason from result.
int SideChannelReader::displayOutcome(int state, int& type, Result& result, bool suppressAttachError)
{
    type = NFC::Tag::EMV;
    switch (state) {
    case 3:
        Log::error("[Monet] Send UseOneCard error");
        result = UseOneCard;
        return EMVtapResult;
    case 4:
        Log::error("[Monet] Error 'Attach another card' received");
        // With suppression on, result stays untouched and GeneralError is returned, which the
        // driver treats as no tag found. It asks for this after a card notice was dropped between
        // two searches.
        if (suppressAttachError) {
            Log::error("[Monet] Set 'type = MIFARE_DESFire' to suppress UI message and return GeneralError");
            type = NFC::Tag::DESFire;
            return GeneralError;
        }
        Log::error("[Monet] Send GeneralError");
        result = GeneralError;
        return EMVtapResult;
    case 6:
        Log::error("[Monet] Send SeePhone error");
        result = SeePhone;
        return EMVtapResult;
    case 9:
        Log::error("[Monet] Send TapError error");
        result = TapError;
        return EMVtapResult;
    default:  // 5, 7, 10
        Log::error("[Monet] Send GeneralError error");
        result = GeneralError;
        return EMVtapResult;
    }
}

// Reads UID, ATS and card kind from the notice. With n = 7, L1 = 2 and L2 = 5, the L2 byte is at
// index 15, the ATS at 16 to 20, and the kind bytes start at 21 or later, so at least 24 bytes are
// needed.
int SideChannelReader::nonEMVcard(const Bytes& data, int& type, Bytes& uid, Bytes& ats)
{
    Log::info("[Monet] Non EMV card detected");
    // 4 bytes, n, UID, L1, L1 bytes, L2, ATS, ..., X Y Z: every length must stay in front of
    // the three kind bytes.
    const size_t size = data.size();
    // This minimum also keeps size - 3 below from wrapping round, as the type is unsigned.
    bool ok = size >= 11;
    size_t n = 0, l1 = 0, l2 = 0;
    if (ok) {
        const size_t end = size - 3;
        n = data[4];
        // Each length is checked before the byte it leads to is read. The comparison is strict
        // where another length byte must follow, while the ATS may reach right up to the kind
        // bytes.
        ok = 5 + n < end;
        if (ok) {
            l1 = data[5 + n];
            ok = 6 + n + l1 < end;
        }
        if (ok) {
            l2 = data[6 + n + l1];
            ok = 7 + n + l1 + l2 <= end;
        }
    }
    if (!ok) {
        Log::error("[Monet] Malformed Non EMV card message received");
        return MalformedMessage;
    }
    // UID and ATS are appended, so the caller must pass empty vectors to get just this card's
    // bytes.
    uid.insert(uid.end(), data.begin() + 5, data.begin() + 5 + static_cast<std::ptrdiff_t>(n));
    const uint8_t x = data[size - 3];
    const uint8_t y = data[size - 2];
    const uint8_t z = data[size - 1];
    // Stays in place when no kind matches: the raw third byte is then the type, and the card is
    // still reported as detected.
    type = z;
    enum class Kind { Other, Ultralight, DESFire, TypeB } kind = Kind::Other;
    // The last two bytes can decide alone; the first is consulted for the remaining pairs. 02 01
    // 0A is a DESFire card, and 01 at the end after 01 is one whatever the first byte holds.
    if (z == 0x40 && y == 1)
        kind = Kind::Ultralight;
    else if (y == 1 && z == 1)
        kind = Kind::DESFire;
    else if (x == 2) {
        if (y == 4 && z == 0)
            kind = Kind::Ultralight;
        else if (y == 1 && z == 0x0A)
            kind = Kind::DESFire;
        else if (y == 1 && z == 0x0B)
            kind = Kind::TypeB;
    }
    switch (kind) {
    case Kind::Ultralight:
        Log::info("[Monet] UL card detected");
        type = NFC::Tag::Ultralight;
        break;
    case Kind::DESFire: {
        Log::info("[Monet] DESFire card detected");
        type = NFC::Tag::DESFire;
        // The L1 block in front is skipped. Other kinds of card leave ats as it was.
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(7 + n + l1);
        ats.insert(ats.end(), from, from + static_cast<std::ptrdiff_t>(l2));
        break;
    }
    case Kind::TypeB:
        Log::info("[Monet] ISO14443_4B card detected");
        type = NFC::Tag::ISO14443B;
        break;
    case Kind::Other:
        break;
    }
    return NonEMVcardDetected;
}

// Judges the tap by the one message that follows the detection. A tap result or a display state of
// 3, 6 or 9 makes it an EMV outcome; silence or an unexpected command makes it a DESFire card,
// reported without UID or ATS. It relies on searchTag() having set result to Success and emptied
// the token.
int SideChannelReader::emvCard(int& type, int timeoutMs, Result& result, std::string& token)
{
    Log::info("[Monet] EMV card detected ===> Wait %d ms for 'Tap Result' notification...", timeoutMs);
    type = NFC::Tag::EMV;
    auto msg = transport.receive(timeoutMs);
    if (!msg) {
        Log::error("[Monet] Timeout waiting for 'Tap Result'");
        Log::error("[Monet] Not supported DESFIRE card detected after timeout ===> Return nonEMVcardDetected");
        type = NFC::Tag::DESFire;
        return NonEMVcardDetected;
    }
    const Bytes codeBytes = msg->popTAG(TAGs::Command);
    // A message without a command part gets -1, which matches no code and falls through to the
    // end.
    const int code = codeBytes.empty() ? -1 : codeBytes[0];
    const Bytes data = msg->popTAG(TAGs::Data);
    if (code == TapResult) {
        Log::info("[Monet] 'Tap Result' received!");
        if (data.size() < 3) {
            Log::error("[Monet] No token received ===> Return MalformedMessage!");
            result = MalformedMessage;
            return EMVtapResult;
        }
        const uint8_t a = data[1];
        const uint8_t b = data[2];
        if (a == 0 && b == 0) {
            Log::info("[Monet] Card OK! ===> Return Success");
        } else {
            // The terminal's outcome byte counts down from 256: 0x34 gives 256 - 52 = 204, which
            // is TapError. When just the other byte is non-zero the result is 256.
            result = static_cast<Result>(256 - b);
            Log::error("[Monet] Error %d received in 'Tap Result'", static_cast<int>(result));
        }
        if (data.size() < 4) {
            Log::error("[Monet] No token received ===> Return MalformedMessage!");
            // An error already taken from the outcome bytes is more telling than the missing token
            // and is kept.
            if (result == Success)
                result = MalformedMessage;
            return EMVtapResult;
        }
        Log::info("[Monet] Token size: %d", data[3]);
        if (data.size() < 5) {
            Log::error("[Monet] Token NOT present in Tap Result ===> Return MalformedMessage!");
            if (result == Success)
                result = MalformedMessage;
            return EMVtapResult;
        }
        // The token is everything behind the size byte; the announced size is logged but does not
        // limit it.
        token = String::toHex(data.data() + 4, data.size() - 4);
        Log::info("[Monet] EMVtoken received: %s", Log::cut(token).c_str());
        return EMVtapResult;
    }
    if (code == DisplayState) {
        if (data.empty())
            return EMVtapResult;
        const int state = data[0];
        Log::info("[Monet] 'Display State' received with state: 0x%02X", state);
        // State 4 does not pass this test, so the suppression argument has no bearing here.
        if (state == 3 || state == 6 || state == 9)
            return displayOutcome(state, type, result, false);
        Log::error("[Monet] Not supported DESFIRE card detected ===> Return nonEMVcardDetected");
        type = NFC::Tag::DESFire;
        return NonEMVcardDetected;
    }
    Log::error("[Monet] Command 0x%02X received while waiting for 'Tap Result'!", code & 0xFF);
    Log::error("[Monet] Not supported DESFIRE card detected after unknown cmd ===> Return nonEMVcardDetected");
    type = NFC::Tag::DESFire;
    return NonEMVcardDetected;
}

// The time-out applies to each read, and one silent read ends the search. Messages that call for
// no action lead to another read, until the search limit is exceeded.
int SideChannelReader::searchTag(int& type, Bytes& uid, Bytes& ats, int timeoutMs, Result& result, std::string& token,
                                 bool suppressAttachError)
{
    const int64_t start = nowMs();
    result = Success;
    token.clear();
    for (;;) {
        // Taken before the read; the limit is thus checked against the start of the round, and a
        // message that has just arrived is still handled.
        const int64_t elapsed = elapsedSeconds(start);
        auto msg = transport.receive(timeoutMs);
        const int rc = checkMsgResponse(msg);
        if (rc != Success) {
            if (rc != Timeout)
                Log::error("[Monet] Error %d occurred while receiving message", rc);
            return rc;
        }
        const uint8_t code = commandOf(*msg);
        const Bytes data = msg->popTAG(TAGs::Data);
        if (code == DisplayState && !data.empty()) {
            const int state = data[0];
            // States 3 to 10 except 8 are errors. Others, such as 1 for idle, let the search go
            // on.
            const bool error = (state >= 3 && state <= 10 && state != 8);
            if (error) {
                Log::error("[Monet] State %d received in 'Display State' command", state);
                // The outcome is still returned after the restart has been started, because the
                // restart runs as a separate process.
                if (m_SAMcmdTimeout && state == 4) {
                    Log::error("[Monet] State 0x04 received after SAM command timeout ===> RESTART RFID!");
                    restartDaemon();
                }
                return displayOutcome(state, type, result, suppressAttachError);
            }
        } else if (code == NonEMVcardPresent) {
            return nonEMVcard(data, type, uid, ats);
        } else if (code == EMVcardDetected) {
            return emvCard(type, timeoutMs, result, token);
        } else if (code == ErrorNotification || code == ErrorNotificationAlt) {
            Log::error("[Monet] Error notification received:");
            return TapError;
        }
        if (elapsed > m_timing.searchLimitS) {
            Log::error("[Monet] Fail-Safe timeout occurred while waiting for card");
            return Timeout;
        }
    }
}

// Empties the channel between two taps and reports whether a non-EMV card notice was among the
// messages. Those messages are consumed, so the caller has to act on the return value.
bool SideChannelReader::getIdleMessages(int timeoutMs)
{
    bool endSeen = false;
    bool idleSeen = false;
    bool nonEmvSeen = false;
    // At most ten reads share the time-out: 500 ms gives ten of 50 ms. It stops early once both
    // the state 2 notification and the idle display have come, in either order. Below 10 ms the
    // integer division gives each read a time-out of 0.
    for (int attempt = 0; attempt < 10 && !(endSeen && idleSeen); ++attempt) {
        auto msg = transport.receive(timeoutMs / 10);
        // Silence or a bad message uses up an attempt but does not end the reading.
        if (checkMsgResponse(msg) != Success)
            continue;
        const Bytes code = msg->popTAG(TAGs::Command);
        const Bytes data = msg->popTAG(TAGs::Data);
        if (code.empty() || data.empty())
            continue;
        if (code[0] == StateNotification && data[0] == 2)
            endSeen = true;
        else if (code[0] == DisplayState && data[0] == 1)
            idleSeen = true;
        else if (code[0] == NonEMVcardPresent) {
            Log::error("[Monet] NonEMVcardPresent message received outside searchTag()");
            nonEmvSeen = true;
        }
    }
    return nonEmvSeen;
}

} // namespace MonetReader
