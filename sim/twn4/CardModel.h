#pragma once

#include "nfc/NFCDriver.h"

#include <cstdint>
#include <string>

namespace Sim {

/// A contactless card as the simulated reader sees it. One object is one physical card: it
/// keeps its memory across taps and loses only what a real chip loses when the field drops
/// (authentication, selected application, session keys).
///
/// Calls come from the reader core under its lock, one at a time, so a model needs no lock
/// of its own; it must not call back into the core.
class CardModel {
public:
    virtual ~CardModel() = default;

    /// The reader's tag-type byte: 0x80 ISO 14443 A family, 0x81 ISO 14443 B, anything else
    /// a card of another radio standard (the driver types it `Unknown`).
    virtual uint8_t twn4Type() const { return 0x80; }
    virtual NFC::Bytes uid() const = 0;
    /// First received byte in the low half (a DESFire's 44 03 is 0x0344).
    virtual uint16_t atqa() const = 0;
    virtual uint8_t sak() const = 0;
    /// Answer to select, as the card sends it; empty for a card without ISO 14443-4.
    virtual NFC::Bytes ats() const { return {}; }
    virtual NFC::Bytes atqb() const { return {}; }

    /// The card has just been selected by a search (after a field reset or a new arrival).
    virtual void activate() { }
    /// The field went off or the card left it: forget volatile state.
    virtual void deactivate() { }

    /// One ISO 14443-3 frame as on air: the request carries its CRC_A as the host sent it,
    /// and the answer carries the card's CRC_A, or is a single byte holding a 4-bit ACK/NAK.
    /// False: the card stays mute (the reader reports a failed exchange).
    virtual bool frame(const NFC::Bytes& request, NFC::Bytes& answer) { return false; }
    /// One ISO 14443-4 information field in, one out (the reader does the block framing).
    /// False: the card stays mute.
    virtual bool apdu(const NFC::Bytes& request, NFC::Bytes& answer) { return false; }

    /// Short label for logs and the control socket ("desfire", "ultralight-c", ...).
    virtual std::string kind() const { return "card"; }
    /// The model's state as one JSON object text, for the control socket's dump command.
    virtual std::string dump() const { return "{}"; }

    bool iso14443_4() const { return !ats().empty(); }

    /// CRC_A of ISO/IEC 14443-3 over the bytes.
    static uint16_t crcA(const NFC::Bytes& data);
    /// The bytes followed by their CRC_A, low byte first.
    static NFC::Bytes withCrcA(NFC::Bytes data);
    /// True when the last two bytes are the CRC_A of the ones before them.
    static bool checkCrcA(const NFC::Bytes& frame);
};

} // namespace Sim
