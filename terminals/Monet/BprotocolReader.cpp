/*
 * Builds command messages, exchanges them over the transport and reduces each answer to one
 * integer result. Simple commands are one request and one reply, some with a single resend;
 * antenna switching and the parameter download send once and then loop over incoming messages
 * until a final one, an error or a time limit. Replies pass through checkMsgResponse, which sorts
 * out missing and malformed ones before getResult reads the result field. The only state kept
 * between operations, apart from settings, is the tap-mode flag: enableRF sets it on success and
 * skips the terminal while it is set, and disableRF clears it.
 */
#include "terminals/Monet/BprotocolReader.h"

#include "Base64.h"
#include "Log.h"
#include "String.h"
#include "Thread.h"
#include "Utils.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace MonetReader {

namespace {

// Counts on the steady clock, so a change of the system time does not disturb the elapsed-time
// limits.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

BprotocolReader::BprotocolReader(BprotocolTransport& transport)
    : m_transport(transport)
    , m_sleep([](int ms) { Thread::sleep(ms); })
{
}

BprotocolMsgPtr BprotocolReader::makeCommand(int command, int messageType, bool nProtocol)
{
    auto msg = BprotocolMsg::make();
    msg->setNprotocol(nProtocol);
    msg->setMessageType(messageType);
    // Two upper-case digits keep the text comparable with the echo that sendEchoed checks:
    // TermCless goes out as "45", SyncTime as "91".
    msg->pushFID(FID_Command, String::format("%02X", static_cast<unsigned>(command & 0xFF)));
    return msg;
}

// Maps the result text to a number. An absent or empty result and "000" are success, and "001" to
// "009" are approvals that also count as success. Otherwise the first character is skipped and the
// rest read as decimal: "E22" and "022" both give 22, while "100" leaves "00", which is 0 and
// becomes MalformedReply.
int BprotocolReader::getResult(const BprotocolMsg& reply)
{
    const std::string r = reply.popFID(FID_Result);
    if (r.empty() || r == "000")
        return Success;
    if (r.size() == 3 && r[0] == '0' && r[1] == '0' && r[2] >= '1' && r[2] <= '9') {
        Log::error("[Monet] Reader returned approval code: %s", r.c_str());
        return Success;
    }
    Log::error("[Monet] Reader returned error: %s", Log::cut(r, 64).c_str());
    // The error's number follows its first character. A result that carries no positive
    // number ("A", "E", "100") is still an error, never a success.
    const std::string rest = r.substr(1);
    char* end = nullptr;
    // Reading stops at the first non-digit, and strtoll saturates on overflow, so a very long
    // number ends up as INT_MAX below instead of wrapping to a small or negative code.
    const long long n = std::strtoll(rest.c_str(), &end, 10);
    if (n <= 0)
        return MalformedReply;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int BprotocolReader::checkMsgResponse(const BprotocolMsgPtr& reply)
{
    if (!reply)
        return NoReply;
    if (!reply->valid()) {
        Log::info("[Monet] Malformed Message");
        return MalformedReply;
    }
    return getResult(*reply);
}

// Whole seconds, rounded down: 15999 ms counts as 15. The lower bound of 1 prevents a division by
// zero when the second is shortened to nothing.
int64_t BprotocolReader::elapsedSeconds(int64_t startMs) const
{
    return (nowMs() - startMs) / std::max(1, m_timing.secondMs);
}

int BprotocolReader::sendEchoed(const BprotocolMsg& request, const char* resendText, BprotocolMsgPtr& reply)
{
    reply = m_transport.transceive(request, m_timing.replyMs);
    int rc = checkMsgResponse(reply);
    // A successful reply with another command code may belong to an earlier request, so it leads
    // to the resend too. The result is tested first because the reply can be null. After a failed
    // call the caller must expect a null reply as well.
    if (rc == Success && reply->popFID(FID_Command) == request.popFID(FID_Command))
        return Success;
    Log::debug("%s", resendText);
    reply = m_transport.transceive(request, m_timing.replyMs);
    return checkMsgResponse(reply);
}

int BprotocolReader::getInfo(Info& info)
{
    info.firstCount = 4;
    info.secondCount = 4;
    info.model = "Monet";
    info.manufacturer = "Terminal Technologies";
    Log::debug("[Monet] Sending command GetAppInfo...");
    BprotocolMsgPtr reply;
    const int rc = sendEchoed(*makeCommand(GetAppInfo, Request, false), "[Monet] Re-sending command GetAppInfo...", reply);
    // Blanked on failure, whereas getMaintenanceAppVersion leaves the caller's string as it was.
    info.version = rc == Success ? reply->popFID(FID_Text) : std::string();
    m_transport.getTerminalId(info.terminalId);
    return rc;
}

int BprotocolReader::getMaintenanceAppVersion(std::string& version)
{
    Log::debug("[Monet] Sending command GetAppInfo to N-protocol...");
    BprotocolMsgPtr reply;
    const int rc = sendEchoed(*makeCommand(GetAppInfo, Request, true), "[Monet] Re-sending command GetAppInfo...", reply);
    if (rc == Success)
        version = reply->popFID(FID_Text);
    return rc;
}

int BprotocolReader::setTerminalDateTime()
{
    // The terminal takes the date and time from the request's header.
    Log::debug("[Monet] Sending command SyncTime to N-protocol...");
    BprotocolMsgPtr reply;
    return sendEchoed(*makeCommand(SyncTime, Request, true), "[Monet] Re-sending command SyncTime...", reply);
}

// Sends the request once and then reads messages until the terminal gives a final one. Interim
// replies keep the loop going while the limit has not passed; any error other than InTapMode ends
// it at once with that error's code.
int BprotocolReader::switchAntenna()
{
    const int64_t start = nowMs();
    auto msg = makeCommand(TermCless, Request, false);
    msg->pushsFID(sFID_TermCless, "3");
    Log::debug("[Monet] Sending command TermCless...");
    if (!m_transport.transmit(*msg))
        return NotSent;
    for (;;) {
        // Taken before the wait, so the time spent on this message counts only in the next pass.
        // With the default limit, a message whose wait began in second 15 is still accepted and
        // one begun in second 16 is not.
        const int64_t elapsed = elapsedSeconds(start);
        auto reply = m_transport.receive(m_timing.messageMs);
        const int rc = checkMsgResponse(reply);
        if (rc == InTapMode) {
            Log::info("[Monet] Already in TAP mode ===> Return Success");
            return Success;
        }
        if (rc != Success)
            return rc;
        if (reply->messageType() != Interim) {
            // In whole seconds this is the same bound as the one for interim replies: at most
            // termClessLimitS.
            if (elapsed < m_timing.termClessLimitS + 1)
                return Success;
        } else if (elapsed <= m_timing.termClessLimitS) {
            continue;
        }
        Log::error("[Monet] Timeout occurred during antenna switching");
        return NoReply;
    }
}

int BprotocolReader::enableRF()
{
    Log::debug("[Monet] Sending command TapModeStart...");
    if (m_tapMode) {
        Log::info("Tap Mode already enabled ===> Return Success");
        return Success;
    }
    auto msg = makeCommand(TapModeStart, Request, false);
    msg->pushFID(FID_TapMode, "2");
    int rc = checkMsgResponse(m_transport.transceive(*msg, m_timing.replyMs));
    // Only silence is retried. Should the terminal have taken the first request and its reply been
    // lost, the second is answered with AlreadyInState, which counts as success below.
    if (rc == NoReply)
        rc = checkMsgResponse(m_transport.transceive(*msg, m_timing.replyMs));
    if (rc == AlreadyInState) {
        Log::info("[Monet] Already in Tap Mode ===> Return Success");
        rc = Success;
    }
    if (rc == Success)
        m_tapMode = true;
    return rc;
}

int BprotocolReader::disableRF()
{
    // Cleared even when the terminal does not answer: the next start asks it again.
    m_tapMode = false;
    Log::debug("[Monet] Sending command TapModeStop...");
    int rc = checkMsgResponse(m_transport.transceive(*makeCommand(TapModeStop, Request, false), m_timing.replyMs));
    if (rc == AlreadyInState) {
        Log::info("[Monet] Not in Tap mode (Already disabled) ===> Return Success");
        rc = Success;
    }
    return rc;
}

// Probes the terminal with a shorter wait than the other commands and no resend. The tap-mode flag
// is neither read nor changed, even when the answer shows that the terminal is in tap mode.
int BprotocolReader::handshake()
{
    Log::debug("[Monet] Sending command handshake...");
    int rc = checkMsgResponse(m_transport.transceive(*makeCommand(Handshake, Request, false), m_timing.handshakeMs));
    if (rc == InTapMode) {
        Log::info("[Monet] Normal response when in Tap-In mode ===> Return Success");
        rc = Success;
    }
    return rc;
}

std::string BprotocolReader::gzip(const std::string& data)
{
    // The limit also keeps the input size and the output step within zlib's 32-bit counters.
    if (data.size() > 2000000000u)
        throw std::runtime_error("size may use more memory than intended when decompressing");
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate init failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    const size_t step = data.size() / 2 + 1024;
    std::string out;
    int rc;
    do {
        // Each pass appends one step of room, lets deflate fill it and trims what was left unused.
        // The output pointer is set anew every time because resize may move the buffer. Z_OK means
        // that the stream needs more room; its end gives another code and leaves the loop.
        const size_t have = out.size();
        out.resize(have + step);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
        zs.avail_out = static_cast<uInt>(step);
        rc = deflate(&zs, Z_FINISH);
        out.resize(have + step - zs.avail_out);
    } while (rc == Z_OK);
    deflateEnd(&zs);
    return out;
}

// Finishes the transaction with TapModePoll and collects the card data from its reply. With
// missing or oversized trip data the outcome is fixed before sending, and the terminal's answer
// cannot change it; otherwise the answer decides.
int BprotocolReader::completeEMVtransaction(const std::string& tripData, std::vector<std::string>& cardData)
{
    auto msg = makeCommand(TapModePoll, Request, false);
    int outcome = Success;
    bool withTripData = false;
    if (!tripData.empty()) {
        Log::info("tripData received: %s", Log::cut(tripData).c_str());
        const std::string encoded = Base64::encode(gzip(tripData));
        Log::info("tripDataBase64(%d): %s", static_cast<int>(encoded.size()), Log::cut(encoded).c_str());
        // The limit applies to the Base64 text, not to the raw trip data: 256 characters carry 192
        // compressed bytes.
        if (encoded.size() <= MaxTripDataBase64) {
            Log::info("//Add Base64 data to message");
            msg->pushsFID(sFID_TripData, encoded);
            withTripData = true;
        } else {
            Log::error("tripData > 256 bytes! ===> Return ERROR: TripDataTooBig");
            outcome = TripDataTooBig;
        }
    } else {
        Log::error("No tripData received! ===> Return ERROR: NoTicketsSelected");
        outcome = NoTicketsSelected;
    }
    // Sent in every case, so the terminal ends the transaction.
    Log::debug("[Monet] Sending command TapModePoll...");
    auto reply = m_transport.transceive(*msg, m_timing.replyMs);
    if (withTripData) {
        outcome = checkMsgResponse(reply);
        if (outcome != Success)
            Log::error("An error occured during EMV transaction completion: %d", outcome);
    }
    // Any reply yields card data, even one that reports an error, so entries in cardData do not
    // imply success.
    if (!reply) {
        Log::info("[Monet] No Card Data Received!");
        return outcome;
    }
    Log::info("[Monet] Card Data Received:");
    const std::string uid = reply->popsFID(sFID_UID);
    const std::string token = reply->popFID(FID_CardToken);
    const std::string brand = reply->popFID(FID_CardBrand);
    const std::string pan = reply->popFID(FID_MaskedPAN);
    Log::info("[Monet] UID: %s", Log::cut(uid, 256).c_str());
    Log::info("[Monet] EMVcardToken: %s", Log::cut(token, 256).c_str());
    Log::info("[Monet] CardBrand: %s", Log::cut(brand, 256).c_str());
    Log::info("[Monet] MaskedPAN: %s", Log::cut(pan, 256).c_str());
    // Appended in fixed order without clearing the vector: UID, token, brand, masked PAN. An
    // absent field becomes an empty string, so the positions hold.
    cardData.push_back(uid);
    cardData.push_back(token);
    cardData.push_back(brand);
    cardData.push_back(pan);
    return outcome;
}

int BprotocolReader::getEMVcardToken(std::vector<std::string>& cardData)
{
    Log::debug("[Monet] Sending command TapModePeek...");
    auto reply = m_transport.transceive(*makeCommand(TapModePeek, Request, false), m_timing.replyMs);
    const int rc = checkMsgResponse(reply);
    if (rc != Success)
        Log::error("An error occured during token retrieval: %d", rc);
    if (!reply) {
        Log::info("[Monet] No Card Data Received!");
        return rc;
    }
    Log::info("[Monet] Card Data Received:");
    const std::string token = reply->popFID(FID_CardToken);
    const std::string expiry = reply->popFID(FID_ExpiryDate);
    const std::string pan = reply->popFID(FID_MaskedPAN);
    Log::info("[Monet] EMVcardToken: %s", Log::cut(token, 256).c_str());
    Log::info("[Monet] ExpDate: %s", Log::cut(expiry, 256).c_str());
    Log::info("[Monet] MaskedPAN: %s", Log::cut(pan, 256).c_str());
    // The order differs from completeEMVtransaction: token, expiry date, masked PAN. These too are
    // appended for any reply, whatever its result.
    cardData.push_back(token);
    cardData.push_back(expiry);
    cardData.push_back(pan);
    return rc;
}

bool BprotocolReader::createFirmwareFile()
{
    std::string dir;
    {
        std::ifstream in(m_configPath);
        if (in) {
            // Parsing without exceptions turns bad JSON into a discarded value, which is not an
            // object. It then takes the same path as a missing key: the fail bit is set, and the
            // one check below covers it together with a file that did not open.
            const auto config = nlohmann::json::parse(in, nullptr, false);
            if (config.is_object() && config.contains("rfid") && config["rfid"].is_object() &&
                config["rfid"].contains("firmwarePath") && config["rfid"]["firmwarePath"].is_string())
                dir = config["rfid"]["firmwarePath"].get<std::string>();
            else
                in.setstate(std::ios::failbit);
        }
        if (!in) {
            Log::error("[Monet] Failed to create Monet FW file");
            return false;
        }
    }
    const std::string path = Utils::combinePath(dir, FirmwareFileName);
    Log::error("[Monet] Creating Monet FW file %s", path.c_str());
    // The marker is an empty file; an existing one is truncated.
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        Log::error("[Monet] Failed to create Monet FW file");
        return false;
    }
    std::fclose(f);
    return true;
}

// Requests the download and follows its messages until a final one, an error or the time limit.
// Both flags are input as well as output: a notice gets its special handling only while its flag
// is false, so a caller that passes true, or calls again with the same variables, just continues
// downloading on that notice.
int BprotocolReader::updateParamsFirmware(bool& willReboot, int timeLimitS, const Progress& progress,
                                          bool& mightReboot)
{
    auto report = [&](int percent, int minutes, int seconds) {
        if (progress)
            progress(percent, minutes, seconds);
    };
    const int64_t start = nowMs();
    report(0, 0, 0);
    Log::debug("[Monet] Sending command CallParams...");
    auto msg = makeCommand(CallParams, Request, true);
    msg->pushFID(FID_CallParams, "1");
    if (!m_transport.transmit(*msg))
        return NotSent;

    // A rough estimate for the progress display: about two minutes, one step per message.
    int percent = 0, minutes = 1, seconds = 50;
    for (;;) {
        const int64_t elapsed = elapsedSeconds(start);
        // The first message shows 1% and 1:49, the fiftieth 50% and 0:59, the ninety-fourth 94%
        // and 0:15. After that the display stays at 95% until the acknowledgement is out.
        if (percent < 94) {
            ++percent;
            if (--seconds == 0) {
                if (minutes == 1) {
                    seconds = 59;
                    minutes = 0;
                } else {
                    seconds = 1;
                }
            }
        } else {
            percent = 95;
        }
        report(percent, minutes, seconds);

        auto reply = m_transport.receive(m_timing.messageMs);
        const int rc = checkMsgResponse(reply);
        if (rc != Success && rc != Notice)
            return rc;
        if (rc == Notice) {
            const std::string text = reply->popFID(FID_Text);
            if (text == "Will reboot" && !willReboot) {
                willReboot = true;
                Log::warning("[Monet] WARNING: RFID Device will reboot. Waiting for 1 min...");
                // Counts the minute down from 60 seconds, reported with zero minutes: 50, 40 and
                // so on to 0. Starting from at least 40%, the six steps always end at 95%, so the
                // countdown above does not run again.
                if (minutes == 1)
                    seconds = 60;
                percent = std::max(percent, 40);
                for (int i = 0; i < 6; ++i) {
                    m_sleep(m_timing.rebootStepMs);
                    if (seconds > 9)
                        seconds -= 10;
                    if (percent < 86)
                        percent += 10;
                    else
                        percent = 95;
                    report(percent, 0, seconds);
                }
                Log::info("[Monet] 1 min elapsed! Continue waiting for N2 message ...");
                minutes = 0;
            } else if (text == "Might reboot" && !mightReboot) {
                mightReboot = true;
                Log::info("[Monet] Reader FW udate notification received (might reboot) ===> Create MonetFW.mfh to "
                          "continue downloading");
                // Returns without acknowledging, so the download is left open for the caller. If
                // the marker cannot be created, the loop carries on as for any other notice.
                if (createFirmwareFile())
                    return FirmwareFileCreated;
                Log::error("[Monet] Failed to display taskbar ===> Continue downloading ...");
            } else {
                Log::info("[Monet] Reader reboot notification received: %s ===> Continue downloading",
                          Log::cut(text, 256).c_str());
            }
        }
        // A notice reaches this test too. Past the limit an interim message is acknowledged like a
        // final one. The elapsed time dates from the start of this pass, so a reboot wait counts
        // only from the next message on.
        if (reply->messageType() != Interim || elapsed > timeLimitS) {
            // The acknowledgement closes the download; the terminal does not answer it.
            if (m_transport.transmit(*makeCommand(CallParams, Interim, true))) {
                report(100, 0, 0);
                Log::info("[Monet] TMS update successful!");
                return Success;
            }
            Log::error("[Monet] TMS update failed!");
            return NotSent;
        }
    }
}

} // namespace MonetReader
