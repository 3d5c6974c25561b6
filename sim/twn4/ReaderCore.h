#pragma once
// The simulated TWN4 reader: one RF field holding at most one card, two contact slots, and
// the reader's own identity (version text, UID, LEDs). Two front ends sit on it: CoreDriver,
// an in-process NFC::Driver for fast component tests, and Twn4Simulator, which speaks the
// reader's simple protocol on a pty exactly as the hardware does (also the twn4sim program).
//
// Plugging in a chip or SAM model
// -------------------------------
// Derive from Sim::CardModel (sim/twn4/CardModel.h) or Sim::SamModel (sim/twn4/SamModel.h):
//   - a card gives its identity (twn4Type 0x80 for ISO 14443 A, uid, atqa with the first
//     received byte low, sak, ats or empty) and answers frame() (ISO 14443-3 frames as on
//     air, CRC_A included both ways, or one 4-bit ACK/NAK byte) and/or apdu() (ISO 14443-4
//     information fields, no block framing). Only cards with an ATS answer presence checks.
//     activate() runs when a search selects it, deactivate() when the field drops or it
//     leaves.
//   - a SAM gives its atr() and answers raw() (PPS; the default echoes a valid request),
//     tpdu() for T=0 and apdu() for T=1 (data without status word, sw = SW1 << 8 | SW2).
//     powerOn()/powerOff() mark cold resets.
// Then hand it to a core and talk to it through either front end:
//
//     auto core = std::make_shared<Sim::ReaderCore>();
//     core->placeCard(std::make_shared<MyDesfire>());
//     core->insertSam(0, std::make_shared<MyMifareSam>());
//     auto driver = std::make_shared<Sim::CoreDriver>(core);      // in-process
//     NFC::Reader reader;  reader.open(...)                         // or Twn4Simulator on a pty
//
// Models are called under the core's lock, one call at a time, from whichever thread runs the
// front end; every public operation of the core may be called from any thread.

#include "sim/twn4/CardModel.h"
#include "sim/twn4/SamModel.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Sim {

class ReaderCore {
public:
    /// SAM slots of a TWN4; the payment terminals have four.
    static constexpr int DefaultSlots = 2;

    enum class Medium { Card, Sam, Reader, Any };
    static const char* mediumName(Medium medium);

    enum SlotState : int { Empty = 0, Present = 1, Powered = 2 };

    /// One entry of the exchange log. Card: the frame or information field and the card's
    /// answer. SAM: the command (T=0 header and data; APDU as CLA INS P1 P2 [Lc data] [Le];
    /// raw bytes; nothing for a power-on) and the answer data followed by SW1 SW2 (the ATR
    /// for a power-on). Reader: a front end's function (the pty simulator logs the function
    /// code and parameters, and the result byte and answer data).
    struct Exchange
    {
        uint64_t seq = 0;
        Medium medium = Medium::Card;
        int slot = -1;
        std::string what; // "frame", "apdu", "tpdu", "raw", "powerOn", or a reader function
        NFC::Bytes request;
        NFC::Bytes answer;
        bool answered = false;
    };

    struct Counters
    {
        uint64_t searches = 0;
        uint64_t cardsFound = 0;
        uint64_t cardExchanges = 0;
        uint64_t samExchanges = 0;
        uint64_t readerCalls = 0;
        uint64_t faultsFired = 0;
    };

    /// A fault armed for one future exchange of the medium (and slot, for SAMs): it fires on
    /// the `after`-th matching exchange from the moment it is injected (1: the next one) and
    /// is then used up. Medium Any matches card and SAM exchanges; Reader matches the
    /// simple-protocol functions that the pty front end receives, whatever they are.
    struct Fault
    {
        enum class Kind {
            NoAnswer,      // the request never reaches the chip; nothing comes back
            LostAnswer,    // the chip executes the command, its answer is lost
            Truncate,      // `value` bytes (at least 1) cut off the end of the answer
            FlipBit,       // bit `value` of the answer flipped (bit 0 = LSB of the first byte)
            ReplaceStatus, // SAM: status word becomes `value`; card: first answer byte
            Delay,         // the answer comes `value` ms late
            CardLeaves,    // the exchange completes, then the card leaves the field
            SamPulled,     // the exchange completes, then the SAM is pulled from its slot
            Silent,        // the exchange completes, then the reader stops answering
            Unplug,        // the exchange completes, then the reader is unplugged
        };
        Kind kind = Kind::NoAnswer;
        Medium medium = Medium::Any;
        int slot = -1; // SAM slot to watch; -1 any
        int after = 1;
        int value = 0;
    };
    static const char* faultName(Fault::Kind kind);
    /// Parses a fault name as given by faultName; false when unknown.
    static bool faultKind(const std::string& name, Fault::Kind& kind);

    explicit ReaderCore(int slots = DefaultSlots);
    ReaderCore(const ReaderCore&) = delete;
    ReaderCore& operator=(const ReaderCore&) = delete;

    /// The number of SAM slots, fixed at construction.
    int slots() const { return static_cast<int>(m_slots.size()); }

    // ---- The scene, changed by tests and the control socket.

    /// Puts a card into the field, replacing the one there (a swap).
    void placeCard(std::shared_ptr<CardModel> card);
    void removeCard();
    std::shared_ptr<CardModel> card() const;

    /// False for a slot outside 0..1. A SAM inserted into a slot starts unpowered.
    bool insertSam(int slot, std::shared_ptr<SamModel> sam);
    bool removeSam(int slot);
    std::shared_ptr<SamModel> sam(int slot) const;
    /// Empty, Present or Powered.
    int slotState(int slot) const;
    /// 0 T=0, 1 T=1 after a comm-settings call since the last power-on; -1 before.
    int slotProtocol(int slot) const;

    /// The model's dump() taken under the core's lock (safe while a front end runs); empty
    /// when there is no card, or no SAM in the slot.
    std::string dumpCard() const;
    std::string dumpSam(int slot) const;

    void injectFault(const Fault& fault);
    void clearFaults();
    size_t pendingFaults() const;

    /// A silent reader takes requests and never answers.
    void setSilent(bool silent);
    bool silent() const;
    /// An unplugged reader has no line at all (the pty front end removes its link).
    void setUnplugged(bool unplugged);
    bool unplugged() const;
    /// Added before every search and every card or SAM answer.
    void setLatency(int ms);
    int latency() const;
    /// ASCII framing: -1 sends each answer line's CR LF in one write; n >= 0 sends the CR,
    /// then the LF n ms later in a write of its own.
    void setLineEndSplit(int ms);
    int lineEndSplit() const;

    // ---- The reader's identity and state.

    std::string version() const;
    void setVersion(const std::string& version);
    /// Digits of the third '/' piece of the version text, read in decimal (0 without one).
    int sdkVersion() const;
    NFC::Bytes deviceUID() const;
    void setDeviceUID(const NFC::Bytes& uid);
    /// 0 for a reader on a plain serial line, non-zero on USB.
    uint8_t usbType() const;
    void setUsbType(uint8_t type);
    /// The reader's LED bits (0x04, 0x02, 0x01).
    uint8_t leds() const;
    void setLeds(uint8_t leds);
    void tagTypes(uint32_t& lf, uint32_t& hf) const;
    void setTagTypes(uint32_t lf, uint32_t hf);
    bool fieldOn() const;

    // ---- The log.

    std::vector<Exchange> log() const;
    void clearLog();
    Counters counters() const;
    /// Appends a front end's function call to the log (Medium::Reader).
    void logReaderCall(const std::string& what, const NFC::Bytes& request, const NFC::Bytes& answer, bool answered);

    // ---- Used by the front ends.

    /// What the faults that fired on one exchange do to it.
    struct Outcome
    {
        bool noAnswer = false;
        bool lostAnswer = false;
        int truncate = 0;
        bool flip = false;
        int flipBit = 0;
        bool replace = false;
        int status = 0;
        int delay = 0;
        bool cardLeaves = false;
        bool samPulled = false;
        int samSlot = -1;
        bool silent = false;
        bool unplug = false;

        /// Faults that change the bytes of an answer. sw is null for a card or a reader
        /// function (whose first answer byte a replaced status overwrites).
        void applyTo(NFC::Bytes& answer, int* sw) const;
    };
    /// Arms the faults for one simple-protocol function received by a front end (Reader
    /// medium); the front end applies the outcome to its answer, then settles it.
    Outcome armReaderCall();
    /// The delay and the after-effects (card leaves, SAM pulled, silent, unplugged).
    void settle(const Outcome& outcome);

    /// One search: switches the field on; a card in the field is selected (and activated,
    /// unless it was already the selected card and the field stayed on).
    bool search(uint8_t& type, NFC::Bytes& uid);
    /// Identity of the selected card; false when none is selected or it has left.
    bool selected(uint16_t& atqa, uint8_t& sak, NFC::Bytes& ats, NFC::Bytes& atqb) const;
    /// The selected card still answers at ISO 14443-4 level.
    bool checkPresence();
    void fieldOff();
    bool cardFrame(const NFC::Bytes& request, NFC::Bytes& answer);
    bool cardApdu(const NFC::Bytes& request, NFC::Bytes& answer);

    bool powerOn(int slot, NFC::Bytes& atr);
    bool powerOff(int slot);
    bool setCommSettings(int slot, int protocol);
    bool samRaw(int slot, const NFC::Bytes& request, NFC::Bytes& answer);
    bool samTpdu(int slot, const NFC::Driver::TPDUHeader& header, const NFC::Bytes& data, NFC::Bytes& response, int& sw);
    bool samApdu(int slot, const NFC::Driver::APDUHeader& header, const NFC::Bytes& data, NFC::Bytes& response, int& sw);

    /// Reader reset: field off, slots unpowered.
    void resetReader();

private:
    Outcome arm(Medium medium, int slot);
    void sleepLatency() const;
    // One card or SAM exchange under the faults armed for it: ready and call run under the
    // lock; sw is null for exchanges without a status word.
    bool exchange(Medium medium, int slot, const char* what, const NFC::Bytes& request,
                  const std::function<bool()>& ready, const std::function<bool(NFC::Bytes&, int&)>& call,
                  NFC::Bytes& answer, int* sw);
    bool cardSelected() const;
    void append(Medium medium, int slot, const std::string& what, const NFC::Bytes& request, const NFC::Bytes& answer,
                bool answered);
    void dropCard();
    /// One APDU to a SAM on a T=0 slot: the command TPDU, then GET RESPONSE after 61 xx.
    static bool apduOverT0(SamModel& sam, const NFC::Driver::APDUHeader& header, const NFC::Bytes& data,
                           NFC::Bytes& response, int& sw);
    bool validSlot(int slot) const { return slot >= 0 && slot < slots(); }

    mutable std::mutex m_mutex;
    std::shared_ptr<CardModel> m_card;
    std::shared_ptr<CardModel> m_selected;
    bool m_field = false;
    struct Slot
    {
        std::shared_ptr<SamModel> sam;
        bool powered = false;
        int protocol = -1;
    };
    std::vector<Slot> m_slots;
    std::deque<Fault> m_faults;
    bool m_silent = false;
    bool m_unplugged = false;
    int m_latency = 0;
    int m_lineEndSplit = -1;
    std::string m_version;
    NFC::Bytes m_deviceUID;
    uint8_t m_usbType = 1;
    uint8_t m_leds = 0;
    uint32_t m_lfTypes = 0;
    uint32_t m_hfTypes = 0;
    std::deque<Exchange> m_log;
    uint64_t m_seq = 0;
    Counters m_counters;
};

} // namespace Sim
