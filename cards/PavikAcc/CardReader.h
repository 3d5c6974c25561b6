#pragma once

#include "cards/DESFireCardReader.h"

#include <memory>
#include <vector>

namespace PavikAcc {

/// Reader of the Pavik access card: access is granted when key 0 of application 0xF1EEF0
/// accepts the access key, a 16-byte key of the fixed-key (ISO) authentication that the
/// deployment keys file holds as "pavikAccAccessKey"; the SAM plays no part in it. The card map
/// is {"accessGranted": true}; a card that refuses the key gives no card. Nothing is ever
/// written to the card: `write` only replaces the map the reader holds.
class CardReader : public RFID::DESFireCardReader {
public:
    static constexpr uint32_t AID = 0xF1EEF0;

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    /// With a SAM: the key check, then the card as read. Without one nothing can be
    /// personalised: empty, with the error "create: No active SAM".
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

private:
    /// Card key 0 of the selected application against the configured access key.
    bool authenticateAccessKey();
};

} // namespace PavikAcc
