#pragma once

#include <memory>

namespace NFC {
class Ultralight;
}

namespace RFID {

/// The one-byte probes with which the card reader factory tells the Ultralight formats apart.
/// The formats' own static readCardVersion functions call these.
namespace UltralightProbes {

/// Ultralight EV1 family: the first byte of page 3; 0 when the READ fails.
int vornLUCv2CardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight);

/// Ultralight C family: 5 when lock byte 0 (page 2, byte 2) has any of its bits 0 to 2 set,
/// else 2; a failed READ is logged and gives 2.
int quedarLUCv2CardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight);

} // namespace UltralightProbes
} // namespace RFID
