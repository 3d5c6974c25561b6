// The MIFARE SAM side of NFC::DESFireEV2: the offline-key cipher steps of EV2First and the
// SAM-computed session keys.
//
// Until the MIFARE SAM client's offline-key commands are in the tree these are placeholders:
// each reports a SAM error without an exchange.
#include "nfc/DESFireEV2.h"

namespace NFC {

DESFire::Error DESFireEV2::samActivate(MifareSAM&, uint8_t) { return SAMError; }

DESFire::Error DESFireEV2::samDecipher(MifareSAM&, const Bytes&, size_t, Bytes&) { return SAMError; }

DESFire::Error DESFireEV2::samEncipher(MifareSAM&, const Bytes&, Bytes&) { return SAMError; }

DESFire::Error DESFireEV2::samCMAC(MifareSAM&, const Bytes&, Bytes&) { return SAMError; }

} // namespace NFC
