#pragma once

#include "nfc/DESFire.h"

#include <memory>

namespace NDC {

/// The national disability card: a DESFire card prepared as a carrier of several applications.
/// For now it holds only the test that the system's own DESFire formats ask before creating
/// their application on a card.
class CardReader {
public:
    /// Whether the card is such a carrier: its PICC refuses the chip's default key for key 0
    /// and lets applications be created without the master key (freeCreateDelete). Works on
    /// the chip object directly: it selects application 0 by itself and leaves it selected,
    /// so a reader sharing the chip must forget what it believed selected and authenticated.
    /// A null chip, a blank card and every failure give false; failures are logged.
    static bool identify(const std::shared_ptr<NFC::DESFire>& desfire);
};

} // namespace NDC
