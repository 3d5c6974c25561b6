#include "cards/NDC/CardReader.h"

#include "Log.h"

namespace NDC {

bool CardReader::identify(const std::shared_ptr<NFC::DESFire>& desfire)
{
    if (!desfire) return false;
    NFC::DESFire::Error status = desfire->selectApplication(0);
    if (status != NFC::DESFire::None) {
        Log::error("[NDC] ERROR: Could not select aid 0 : %d", static_cast<int>(status));
        return false;
    }
    NFC::DESFire::KeySettings1 settings1;
    NFC::DESFire::KeySettings2 settings2;
    status = desfire->getKeySettings(settings1, settings2);
    if (status != NFC::DESFire::None) {
        Log::error("[NDC] ERROR: Could not get key settings : %d", static_cast<int>(status));
        return false;
    }
    // A card still on the factory key is blank (or only pre-personalised), not a carrier.
    if (desfire->authenticate(0, NFC::Bytes(16, 0x00)) == NFC::DESFire::None) return false;
    return settings1.freeCreateDelete;
}

} // namespace NDC
