#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Sim {

/// The ELS10091 card ticket dispenser as seen from its serial line, without the line: what it
/// answers to a checked command frame and to a poll, and the state behind the answers.
///
/// The device:
/// - a cartridge at one of five levels, six sensors, a jam flag, a card that lies under the
///   antenna or in the mouth (or nowhere), a firmware text;
/// - answers a command frame with one byte, 06 (ACK) for the commands it knows, 15 (NAK) for
///   any other; an accepted command replaces a reply still waiting to be fetched;
/// - answers a poll with 10 while it is busy or has nothing to deliver, otherwise with its
///   reply 02 addr cmd c0 c1 c2 data 03 l1 l2 04; l1 l2 carry the nibbles of the XOR of the
///   bytes from 02 through 03, as characters 0x30..0x3F (as in its command frames);
/// - code characters c0 and c2 are '0'; c1 is the outcome:
///     '?' status:   c1 '0', data = the 11-character status text (statusText below)
///     'I' issue:    '2' jammed, '0' a card already under the antenna, '1' no cartridge,
///                   '7' cartridge empty, else '6' and a card moves under the antenna
///     'F' eject:    '2' jammed, '4' no card under the antenna, else '0' and it moves to the mouth
///     '<' accept:   '2' jammed, '1' no card in the mouth, else '0' and the card is taken in
///     ':' dispose:  '2' jammed, '1' no card in the mouth, else '0' and the card is taken in
///     '}' firmware: '0', data = the firmware text
///
/// Faults change the next matching exchange (or every one while `sticky`); see sim/README.md.
/// Every operation is safe from any thread.
class Els10091Model {
public:
    enum class Level { Full, Normal, Reserve, Empty, Missing };
    enum class CardAt { None, Antenna, Mouth };
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<uint8_t>;

    struct Fault {
        enum Kind {
            Nak,          // answer byte `value` (default 0x15) instead of ACK; nothing to fetch
            Silent,       // no answer byte, and the polls of that exchange go unanswered;
                          // sticky for any command: the device answers nothing at all
            LateAnswer,   // the answer byte `value` ms late
            BusyPolls,    // the first `value` polls answered busy
            BusyFor,      // polls answered busy for `value` ms after the command
            Code,         // reply code `text` (three characters); the card does not move
            Data,         // reply data `text`
            ReplyCommand, // reply carries command byte `value`
            EotInData,    // a 04 inside the reply data, at index `value` (-1: the middle)
            LongData,     // reply data of `value` bytes (default 1100)
            Jam,          // the device jams: the card command reports '2' and stays jammed
        };
        Kind kind = Nak;
        int command = -1; ///< command byte it applies to; -1 any command
        bool sticky = false;
        int value = -1;   ///< -1: the kind's default
        std::string text;
    };

    /// What to send for a command frame: the answer byte (none when silent) after `delayMs`.
    struct CommandAnswer {
        std::optional<uint8_t> answer;
        int delayMs = 0;
    };

    Els10091Model();

    CommandAnswer command(uint8_t address, uint8_t command, const Bytes& data, Clock::time_point now);
    /// The answer to a poll: 10, the reply, or nothing (silent).
    Bytes poll(Clock::time_point now);

    void setLevel(Level level);
    void setSensors(const std::array<bool, 6>& sensors);
    void setJammed(bool jammed);
    void setCard(CardAt at);
    void setFirmware(const std::string& text);
    void arm(const Fault& fault);
    void clearFaults();

    Level level() const;
    std::array<bool, 6> sensors() const;
    bool jammed() const;
    CardAt card() const;
    std::string firmware() const;
    size_t pendingFaults() const;
    bool replyPending() const;

    /// The status text of a level and six sensors: d[1], d[4], d[5], d[6] are '1' while the
    /// level is above missing, empty, reserve, normal; sensors 0 and 1 set d[2] and d[3] to
    /// '1'; sensors 2 to 5 set d[7] to d[10] to '0'; d[0] is '0'.
    static std::string statusText(Level level, const std::array<bool, 6>& sensors);
    /// A whole reply as the device sends it.
    static Bytes replyFrame(uint8_t address, uint8_t command, const std::string& code, const Bytes& data);

    static const char* levelName(Level level);
    static bool levelFromName(const std::string& name, Level& level);
    static const char* cardName(CardAt at);
    static bool cardFromName(const std::string& name, CardAt& at);
    static bool faultKind(const std::string& name, Fault::Kind& kind);

private:
    struct Pending {
        Bytes reply;
        int busyPolls = 0;
        Clock::time_point busyUntil;
    };

    char outcome(uint8_t command);

    mutable std::mutex m_mutex;
    Level m_level = Level::Full;
    std::array<bool, 6> m_sensors {};
    bool m_jammed = false;
    CardAt m_card = CardAt::None;
    std::string m_firmware = "ELS10091 FW 2.14";
    std::vector<Fault> m_faults;
    std::optional<Pending> m_pending;
    bool m_exchangeSilent = false;
};

} // namespace Sim
