// The Monet driver's pass-through to the presented card and to the SAMs in the terminal's
// contact slots (terminal slot = daemon slot + 1).
//
// A ZQ SAM is not offered: its commands are T=0 TPDUs, and the side channel has no T=0 path.
// Sending them as APDUs would leave to the terminal whether GET RESPONSE is done for them,
// which the ZQ command flows depend on. Such a slot powers on as unusable, named once in a
// warning, and no TPDU is ever sent.

#include "terminals/Monet/Driver.h"

#include "Log.h"
#include "String.h"
#include "nfc/MifareSAM.h"
#include "nfc/SensitiveExchange.h"
#include "nfc/ZQsam.h"

namespace Monet {

namespace {
// Upper limit in milliseconds for one card command sent by ISO14443_TDX4; a split write uses it
// once for each of its two parts.
constexpr int PassThroughTimeoutMs = 1000;
// Bytes of a long record write held back for the second part. ISO14443_TDX4 subtracts this from
// the end of requests of at least 56 bytes, so the head cannot become empty.
constexpr size_t RecordTail = 16;

bool validSlot(int slot) { return slot >= 0 && slot < 4; }
uint8_t terminalSlot(int slot) { return static_cast<uint8_t>(slot + 1); }

// Takes the last 15 bytes of the ATR as text, or the whole ATR when it is shorter. The size is
// limited first because stepping back past begin() would be undefined.
std::string historical(const NFC::Bytes& atr)
{
    const size_t n = atr.size() < 15 ? atr.size() : 15;
    return std::string(atr.end() - static_cast<std::ptrdiff_t>(n), atr.end());
}

// Both names are exactly 15 characters long, the length historical() cuts, so a match needs the
// name to be the very end of the ATR.
bool mifareText(const std::string& text) { return text == "MIFARE Plus SAM" || text == "MIFARE SAM AV30"; }

void logAtr(const NFC::Bytes& atr)
{
    Log::info("[Monet] Received ATR(% 5d): %s", static_cast<int>(atr.size()), String::toHex(atr).c_str());
    Log::info("[Monet] ATR historical bytes: %s", Log::cut(historical(atr), 64).c_str());
}
} // namespace

// The request must end in its two CRC bytes, which the side reader cuts off before sending. A
// false return can still leave data in the response: a failed GET VERSION fills it with eight 0x99
// bytes.
bool Driver::ISO14443_TDX3(const NFC::Bytes& request, NFC::Bytes& response)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "ISO14443_TDX3");
    return m_sideReader.sendCmdISO14443_3(request, response, 30) == 0;
}

bool Driver::ISO14443_TDX4(const NFC::Bytes& request, NFC::Bytes& response)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "ISO14443_TDX4");
    Log::debug("[Monet] Sending command( %d ): %02X", static_cast<int>(request.size()),
               request.empty() ? 0 : request[0]);
    Log::debug("[Monet] m_isEV1 = %d", m_isEV1 ? 1 : 0);
    if (request.empty())
        return false;
    // A 56-byte write is split for every card, a longer one only after a 0x60 answer has marked
    // the card as EV1. With 56 bytes the head is 40 bytes and goes straight to the card. With 80
    // bytes the head is 64, which the side reader keeps and answers with AF itself; the tail then
    // completes it to 80 bytes, sent as 0x8B.
    const bool longWrite = request[0] == 0x3B && (request.size() == 56 || (request.size() > 56 && m_isEV1));
    if (longWrite) {
        // The EV1 mark is used up by one split write; another 0x60 answer has to set it again.
        m_isEV1 = false;
        const NFC::Bytes head(request.begin(), request.end() - RecordTail);
        if (m_sideReader.passThroughAPDU(head, response, PassThroughTimeoutMs) != 0)
            return false;
        // A lone AF asks for the rest. Another status is the card's verdict on the head, and goes
        // to the caller with true because the exchange itself worked.
        if (response.size() == 1 && response[0] == 0xAF) {
            NFC::Bytes tail{0xAF};
            tail.insert(tail.end(), request.end() - RecordTail, request.end());
            if (m_sideReader.passThroughAPDU(tail, response, PassThroughTimeoutMs) != 0)
                return false;
        }
        return true;
    }
    if (m_sideReader.passThroughAPDU(request, response, PassThroughTimeoutMs) != 0)
        return false;
    // The side reader puts the status byte first, so response[4] is the fourth byte of the version
    // data, the hardware's major version; 1 stands for EV1.
    if (request[0] == 0x60) {
        m_isEV1 = response.size() >= 5 && response[4] == 1;
        if (m_isEV1)
            Log::info("[Monet] DESFire EV1 card!");
    }
    return true;
}

// Returns 2 for a powered slot, 1 for one switched off through ISO7816_powerOff, and 0 for an
// invalid or unusable one. Asking has a side effect: a slot at 0 is powered on, again at each
// query until that succeeds.
int Driver::ISO7816_slotState(int slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "ISO7816_slotState");
    if (!validSlot(slot))
        return 0;
    if (m_slotStates[slot] != 0)
        return m_slotStates[slot];
    return powerOnLocked(slot, nullptr) ? 2 : 0;
}

// The lock is taken here and not in powerOnLocked, because ISO7816_slotState calls that method
// with the mutex already held and a std::mutex cannot be locked twice by one thread.
bool Driver::ISO7816_powerOn(int slot, NFC::Bytes* atr)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return powerOnLocked(slot, atr);
}

bool Driver::powerOnLocked(int slot, NFC::Bytes* atrOut)
{
    Log::debug("[Monet] Inside %s()", "ISO7816_powerOn");
    if (!validSlot(slot))
        return false;
    // Cleared before the first command, so that every failing return below leaves the slot at 0.
    m_slotStates[slot] = 0;
    NFC::Bytes atr;
    // The clock is configured before power is applied, and a failure there skips the power-on.
    if (m_sideReader.setSAMclock(terminalSlot(slot)) != 0 || m_sideReader.powerOnSAM(terminalSlot(slot), atr) != 0) {
        Log::info("[Monet] Failed to activate SAM in slot(%d)", slot);
        return false;
    }
    logAtr(atr);
    // A ZQ SAM cannot be used here, whether or not the caller asked for its ATR.
    if (atr == NFC::ZQsam::ExpectedATR) {
        // Queries retry a slot at 0, so the ATR already warned about is remembered to keep the log
        // from filling. Another SAM's answer clears it, and a ZQ SAM put back later is named
        // again.
        if (m_zqAtrWarned[slot] != atr) {
            Log::warning("[Monet] ZQ SAM in slot(%d) cannot be used through this terminal", slot);
            m_zqAtrWarned[slot] = atr;
        }
        return false;
    }
    m_zqAtrWarned[slot].clear();
    // Without a request for the ATR, a SAM of another kind is accepted as it is; the MIFARE check
    // below applies just to callers that pass atrOut.
    if (!atrOut) {
        m_slotStates[slot] = 2;
        return true;
    }
    // The caller gets the fixed AV2 ATR in place of the one received, for both accepted names.
    if (mifareText(historical(atr))) {
        Log::info("[Monet] MIFARE SAM found!");
        *atrOut = NFC::MifareSAM::ExpectedATR_AV2;
        m_slotStates[slot] = 2;
        return true;
    }
    // The second answer replaces the first (the side channel adds to what it is given).
    atr.clear();
    if (m_sideReader.powerOnSAM(terminalSlot(slot), atr) != 0) {
        Log::info("[Monet] Failed to activate SAM in slot(%d)", slot);
        return false;
    }
    logAtr(atr);
    if (!mifareText(historical(atr)))
        return false;
    *atrOut = NFC::MifareSAM::ExpectedATR_AV2;
    m_slotStates[slot] = 2;
    return true;
}

bool Driver::ISO7816_powerOff(int slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "ISO7816_powerOff");
    if (!validSlot(slot))
        return false;
    if (m_sideReader.powerOffSAM(terminalSlot(slot)) != 0) {
        Log::error("[Monet] Failed to powerOff SAM in slot(%d)", slot);
        return false;
    }
    // Set after the terminal has confirmed. Being non-zero, it also keeps ISO7816_slotState from
    // powering the SAM on again.
    m_slotStates[slot] = 1;
    return true;
}

bool Driver::ISO7816_setCommSettings(int, const CommSettings&)
{
    Log::debug("[Monet] Inside %s()", "ISO7816_setCommSettings");
    return true;
}

bool Driver::ISO7816_transceive(int, const NFC::Bytes&, NFC::Bytes&)
{
    Log::debug("[Monet] Inside %s()", "ISO7816_transceive");
    return true;
}

bool Driver::ISO7816_exchangeTPDU(int, const TPDUHeader&, const NFC::Bytes*, NFC::Bytes*, int&)
{
    // No T=0 path through this terminal: nothing is sent, and the exchange is not reported done.
    Log::debug("[Monet] Inside %s()", "ISO7816_exchangeTPDU");
    return false;
}

// Builds a short APDU: CLA INS P1 P2, Lc if above 0, the data, and Le if present, even when it is
// 0. The caller must keep header.lc equal to the data size, as the two come from separate
// arguments.
bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                                  int& sw)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "ISO7816_exchangeAPDU");
    Log::debug("[Monet] APDU Header: CLA(%02X) INS(%02X) P1(%02X) P2(%02X) Lc(%02X) Le(%02X)", header.cla, header.ins,
               header.p1, header.p2, header.lc, header.le);
    Log::debug("[Monet] LePresent: %d - ExtAPDU: %d", header.lePresent ? 1 : 0, header.secondFlag ? 1 : 0);
    if (!validSlot(slot))
        return false;
    NFC::Bytes apdu{header.cla, header.ins, header.p1, header.p2};
    if (header.lc > 255) {
        Log::error("[Monet] Lc length %d > 255", header.lc);
        return false;
    }
    if (header.lc > 0)
        apdu.push_back(static_cast<uint8_t>(header.lc));
    if (data) {
        Log::debug("[Monet] APDU data(%d): %s", static_cast<int>(data->size()),
                   NFC::SensitiveExchange::active() ? NFC::SensitiveExchange::Marker : String::toHex(*data).c_str());
        apdu.insert(apdu.end(), data->begin(), data->end());
    }
    if (header.lePresent) {
        if (header.le > 255) {
            Log::error("[Monet] Le length %d > 255", header.le);
            return false;
        }
        apdu.push_back(static_cast<uint8_t>(header.le));
    }
    NFC::Bytes answer;
    // A status word outside 90xx also returns false, with sw set and the response untouched. After
    // a time-out sw keeps the caller's value.
    if (m_sideReader.SAMpassThroughAPDU(terminalSlot(slot), apdu, answer, sw) != 0)
        return false;
    if (response)
        *response = std::move(answer);
    return true;
}

} // namespace Monet
