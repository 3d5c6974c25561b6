#pragma once
// The Monet terminal's side-channel command set over a reader core with four contact slots,
// apart from its link: MonetSimulator hands it each frame body that arrives on the TCP
// connection and puts the answer body behind a two-byte big-endian length.
//
// Every request (command byte, bit 7 clear, then data) gets one answer: the code with bit 7
// set, a status byte, then data. Status bytes of this terminal:
//   00 done                    01 unknown command        02 malformed request (length, slot,
//   03 no card lent / mute      04 SAM slot empty, unpowered or SAM mute        bit count)
//   05 not supported (a SAM APDU to a T=0 SAM)             06 card answer with a bad CRC_A
//
// Commands (data after the code):
//   00 Echo            any bytes, echoed
//   08 SetHardwareUIconfig, 0C SetLEDs, 39 NonEMVcardOver, 40 PassThroughEnable: one byte,
//                      kept (NonEMVcardOver also ends the loan of the card: field off)
//   55 SetPassBackTimeout  any bytes, kept
//   30 InitAIDlist     01 02 03 04; empties the AID list
//   31 AddAID          01 02 03 04, then per AID 01, length, AID; answered with one result
//                      byte per AID (00, or the bytes set by setAidResults)
//   41 PassThroughAPDU 90 INS 00 00 [Lc data] 00: INS and the data go to the card as its
//                      native command; the answer is the card's data, then 91 and its status.
//                      INS 8B carries a long record write (the 3B header and all its data):
//                      the terminal sends it to the card as 3B frames of at most 60 bytes
//                      chained with AF. A wrapping the card would refuse answers 6E 00 (CLA),
//                      6A 86 (P1 P2) or 67 00 (length) as its status word.
//   4F ISO14443_3      time (2), mode (5 or 7), bit count (2, big-endian), frame without its
//                      CRC_A: the terminal adds the CRC_A for the card and answers the number
//                      of bits of the card's answer (2, big-endian) and the answer without its
//                      CRC_A; a 4-bit ACK or NAK is answered 00 04 and its byte.
//   60 SAMPowerOn      slot 1-4 (core slots 0-3): the ATR; a SAM offering T=1 gets its slot
//                      switched to T=1 and its ATR without the check byte, a T=0 SAM its ATR
//   61 SAMPowerOff     slot
//   62 SAMAPDU         slot, short APDU: to a T=1 SAM, answered with data, SW1, SW2
//   63 SAMclockConfig  slot, 7 configuration bytes, kept
//
// Notifications it builds for the simulator: NonEMVcardPresent (38) from a card model, and
// the EMV tap frames EMVcardDetected (50) and TapResult (53).
//
// Written from the terminal's wire description alone; it shares no code with the host.

#include "sim/twn4/ReaderCore.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Sim {

class MonetSideChannel {
public:
    using Bytes = std::vector<uint8_t>;

    enum Status : uint8_t {
        Ok = 0x00,
        UnknownCommand = 0x01,
        BadRequest = 0x02,
        NoCard = 0x03,
        SamError = 0x04,
        NotSupported = 0x05,
        CrcError = 0x06,
    };

    enum Code : uint8_t {
        Echo = 0x00,
        StateNotification = 0x01,
        DisplayState = 0x03,
        SetHardwareUIconfig = 0x08,
        SetLEDs = 0x0C,
        InitAIDlist = 0x30,
        AddAID = 0x31,
        NonEMVcardPresent = 0x38,
        NonEMVcardOver = 0x39,
        PassThroughEnable = 0x40,
        PassThroughAPDU = 0x41,
        ISO14443_3 = 0x4F,
        EMVcardDetected = 0x50,
        TapResult = 0x53,
        SetPassBackTimeout = 0x55,
        SAMPowerOn = 0x60,
        SAMPowerOff = 0x61,
        SAMAPDU = 0x62,
        SAMclockConfig = 0x63,
    };

    static constexpr int Slots = 4;

    /// What the host set, for the control channel's state.
    struct Settings
    {
        std::vector<std::string> aids; ///< upper-case hex, in the order added
        int leds = -1;                 ///< -1 until set
        int uiConfig = -1;
        int passThrough = -1;
        Bytes passBackTimeout;
        bool passBackTimeoutSet = false;
        int nonEmvCardOver = -1;       ///< the last value
        int nonEmvCardOverCount = 0;
        std::map<int, Bytes> samClock; ///< terminal slot -> its configuration bytes
    };

    explicit MonetSideChannel(std::shared_ptr<ReaderCore> core);

    std::shared_ptr<ReaderCore> core() const { return m_core; }

    /// The answer body to one request body; nothing for an empty body. Notes (why a request
    /// was refused) are appended to notes.
    std::optional<Bytes> handle(const Bytes& request, std::vector<std::string>* notes = nullptr);

    Settings settings() const;
    /// The result bytes of the next AddAID answers; nothing: one 00 per AID.
    void setAidResults(std::optional<Bytes> results);

    /// The card description of NonEMVcardPresent: four zero bytes, UID length and UID, the
    /// ATQA (2 bytes, first received byte first) behind its length, the ATS without its
    /// length byte behind its length, and the kind bytes X Y Z: DESFire 00 01 01, Ultralight
    /// 00 01 40, ISO 14443 B 02 01 0B; a card of another kind: DESFire when it has an ATS,
    /// Ultralight otherwise. `kind` (3 bytes) overrides them.
    static Bytes nonEmvCardPresent(const CardModel& card, const std::optional<Bytes>& kind = std::nullopt);
    /// TapResult data: 00, outcome bytes A and B, the token's size, the token.
    static Bytes tapResult(uint8_t a, uint8_t b, const Bytes& token);

    /// CRC_A of ISO/IEC 14443-3 (initial value 6363), the terminal's own.
    static uint16_t crcA(const Bytes& data);
    /// The index of an ATR's check byte, or nothing when only T=0 is offered (no check byte).
    static std::optional<size_t> atrCheckByte(const Bytes& atr);

private:
    Bytes passThrough(const Bytes& data, uint8_t& status);
    Bytes iso14443_3(const Bytes& data, uint8_t& status);
    Bytes samPowerOn(const Bytes& data, uint8_t& status);
    Bytes samApdu(const Bytes& data, uint8_t& status, std::vector<std::string>* notes);
    Bytes addAid(const Bytes& data, uint8_t& status);
    static bool slotOf(const Bytes& data, int& coreSlot);

    std::shared_ptr<ReaderCore> m_core;
    mutable std::mutex m_mutex;
    Settings m_settings;
    std::optional<Bytes> m_aidResults;
};

} // namespace Sim
