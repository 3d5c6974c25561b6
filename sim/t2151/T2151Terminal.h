#pragma once
// The T2151 payment terminal's command set over a simulated reader core (four contact
// slots): each request payload (tag 1 the command code, further tags its arguments) gets one
// reply payload (tag 1 the code again, tag 2 the result, then the data). Independent of the
// link, so a serial front end (YarusSimulator) and a TCP one can share it.
//
// Commands and their reply elements (integers big-endian; result 0 success, 1 failed: no
// card, no answer, empty or unpowered slot; 3 unknown command; 4 argument missing or out of
// range):
//   1 GetInfo        3 count (1), 4 LED count (1), 5 firmware, 6 manufacturer, 7 model
//   2 GetStatus      8 hardware status (1), 9 status flag (1), 10 status byte (1)
//   3 GetConfig      12 baud (4), 13 option (1)
//   4 SetConfig      12 baud, 13 option: the new speed applies once the answer is out
//   5 Beep           14 frequency, 15 duration
//   6 SetLEDs        10 mask
//   8 Reboot         16 time: field off, slots unpowered
//   9 Ping           21 payload, echoed in 21
//   17/18 EnableRF/DisableRF
//   19 SearchTag     16 time-out: searches that long for a card; 18 type (2), 19 UID, 20 ATS
//   20 RemoveTag     16 time: waits that long for the card to leave the field
//   32 CheckPresence
//   33 TDX3          21 ISO 14443-3 frame as on air (CRC_A included both ways), answer in 21
//   34 TDX4          21 ISO 14443-4 information field, answer in 21
//   48 GetSlotStatus 23 slot; 32 card present (1)
//   49 PowerOn       23 slot; 22 ATR. The slot speaks T=0 or T=1 as the ATR's TD1 says.
//   50 PowerOff      23 slot
//   51 SetCommSettings 23 slot, 14 setting (kept; the protocol stays the ATR's)
//   52 Transceive    23 slot, 21 raw bytes; answer in 21
//   53 ExchangeTPDU  23 slot, 25 CLA, 26 INS, 27 P1, 28 P2, 29 P3, 21 data; 24 SW1 SW2 (2), 21
//   54 ExchangeAPDU  23 slot, 25-28, 30 Lc, 31 Le (only when present), 21 data; 24, 21
// Code 7 travels only as the result of a firmware transfer: 2 result, 17 reboot flag.
//
// The cVend flavour (Identity::cvend) differs in three places: GetInfo adds the update
// results, tag 35 twice (application first, then system); GetConfig and SetConfig carry a
// text in tag 33 and a number in tag 34 (two bytes) instead of the line speed and option;
// command 7 with tags 16 and 17 is a request that announces a firmware transfer (the front
// end hands the link to the receiver and answers with firmwareResult afterwards).

#include "sim/t2151/T2151Wire.h"
#include "sim/twn4/ReaderCore.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Sim {

class T2151Terminal {
public:
    enum Result : int { Ok = 0, Failed = 1, UnknownCommand = 3, BadArgument = 4 };
    static constexpr int FirmwareCode = 7;
    static constexpr int Slots = 4;

    struct Identity
    {
        std::string manufacturer = "T21xx";
        std::string model = "Yarus";
        std::string firmware = "1.2.3";
        int count = 4;
        int ledCount = 4;
        /// The cVend flavour (see above) and its update-result texts.
        bool cvend = false;
        std::string appUpdateResult = "OK";
        std::string sysUpdateResult = "none";
    };
    /// The identity of a cVend terminal.
    static Identity cvendIdentity();

    /// A fault for the replies to one command code (-1: any code), used up by the next such
    /// reply unless sticky. Faults of several kinds may wait for the same reply.
    struct Fault
    {
        enum class Kind {
            Reply,   // the reply payload is `bytes` (well framed, whatever it holds)
            BadCrc,  // the reply's CRC is off by one
            Cut,     // the last `value` bytes of the reply frame are not sent
            Noise,   // `bytes` (55 when empty) go out before the reply frame
            Late,    // the reply goes out `value` ms late
            Silence, // the command is carried out, no reply goes out
        };
        Fault(Kind kind = Kind::Silence, int code = -1, NFC::Bytes bytes = {}, int value = 0, bool sticky = false)
            : kind(kind), code(code), bytes(std::move(bytes)), value(value), sticky(sticky)
        {
        }
        Kind kind;
        int code;
        NFC::Bytes bytes;
        int value;
        bool sticky;
    };
    static const char* faultName(Fault::Kind kind);
    /// Parses a name as faultName gives it; false when unknown.
    static bool faultKind(const std::string& name, Fault::Kind& kind);

    /// What a front end puts on its link for one request: `bytes` after `delayMs`, nothing
    /// when not answered. A non-zero `baudAfter` is the line speed from then on: the front
    /// end hands it to setBaudrate once the bytes are out.
    struct Answer
    {
        bool answered = false;
        int delayMs = 0;
        NFC::Bytes bytes;
        int baudAfter = 0;
        /// The reply payload as built, before the faults shaped it.
        NFC::Bytes reply;
    };

    /// One entry of the exchange log: every request and firmware result, with the reply
    /// payload as built (before faults) and the bytes that went out.
    struct Exchange
    {
        uint64_t seq = 0;
        int code = -1;
        NFC::Bytes request;
        NFC::Bytes reply;
        NFC::Bytes sent;
        bool answered = false;
        std::vector<std::string> faults;
    };

    explicit T2151Terminal(std::shared_ptr<ReaderCore> core = std::make_shared<ReaderCore>(Slots));
    T2151Terminal(const T2151Terminal&) = delete;
    T2151Terminal& operator=(const T2151Terminal&) = delete;

    std::shared_ptr<ReaderCore> core() const { return m_core; }

    /// One request payload in (a payload that is not a whole TLV list, or has no command
    /// code, gets no answer); the reply frame as the armed faults shape it out.
    Answer request(const NFC::Bytes& payload);
    /// The result frame that follows a firmware transfer (code 7, faults of code 7).
    Answer firmwareResult();
    /// The command set alone: the reply elements for one request's elements.
    TlvElements handle(const TlvElements& request);
    /// While cancelled, a search or removal wait ends at once (a front end that stops).
    void cancel(bool on = true) { m_cancel = on; }

    // ---- Settings, safe from any thread.
    Identity identity() const;
    void setIdentity(const Identity& identity);
    int baudrate() const;
    void setBaudrate(int baud);
    int option() const;
    /// The cVend configuration record (tags 33 and 34).
    std::pair<std::string, int> cvendConfig() const;
    void setStatus(int hardwareStatus, bool flag, uint8_t statusByte);
    int hardwareStatus() const;
    void setHardwareStatus(int hardwareStatus);
    /// Result elements of the firmware result: tag 2 = result, tag 17 = reboot (absent when
    /// reboot is negative). Default: result 0, reboot 1.
    void setFirmwareResult(int result, int reboot);
    /// The result and reboot flag the next firmware result carries.
    std::pair<int, int> firmwareResultSetting() const;
    uint8_t leds() const;
    uint64_t beeps() const;
    uint64_t reboots() const;
    int commSetting(int slot) const;

    void injectFault(const Fault& fault);
    void clearFaults();
    size_t pendingFaults() const;

    std::vector<Exchange> log() const;
    void clearLog();

    /// The line speeds the terminal takes in SetConfig.
    static bool supportedBaud(int baud);
    /// The tag type reported for a card, from its SAK and ATQA.
    static int tagType(uint16_t atqa, uint8_t sak, uint8_t readerType);
    /// The protocol an ATR offers first: TD1's low nibble, T=0 without TD1.
    static int atrProtocol(const NFC::Bytes& atr);

private:
    struct Shaping
    {
        bool silence = false;
        bool badCrc = false;
        int cut = 0;
        int late = 0;
        bool replaced = false;
        NFC::Bytes replyPayload;
        NFC::Bytes noise;
        std::vector<std::string> names;
    };
    Shaping arm(int code);
    Answer finish(int code, const NFC::Bytes& request, const NFC::Bytes& reply);
    bool waitFor(uint32_t ms, const std::function<bool()>& done);

    TlvElements searchTag(const TlvElements& request);
    TlvElements slotCommand(int code, const TlvElements& request);

    std::shared_ptr<ReaderCore> m_core;
    mutable std::mutex m_mutex;
    Identity m_identity;
    int m_baud = 9600;
    int m_pendingBaud = 0;
    int m_option = 0;
    std::string m_configText;
    int m_configNumber = 0;
    int m_hardwareStatus = 0;
    bool m_statusFlag = false;
    uint8_t m_statusByte = 0;
    int m_firmwareResult = 0;
    int m_firmwareReboot = 1;
    uint8_t m_leds = 0;
    uint64_t m_beeps = 0;
    uint64_t m_reboots = 0;
    std::vector<int> m_commSettings;
    std::deque<Fault> m_faults;
    std::deque<Exchange> m_log;
    uint64_t m_seq = 0;
    std::atomic<bool> m_cancel{false};
};

} // namespace Sim
