#pragma once

#include "nfc/EMV.h"
#include "rfid/CardReader.h"

#include <memory>

namespace EMV {

/// Reader of contactless bank cards held by a payment terminal. The terminal runs the whole
/// EMV dialogue; this reader only asks it for the card's tokens (`read`) and hands it the trip
/// data that completes the fare transaction (`write`), both through `NFC::EMV`. No SAM is used.
///
/// Card data: "EMVtoken", "expDate", "PAN", "cardBrand" and, after a write, "tripData" (the
/// text the terminal left). A terminal failure is recorded with `mapEMVerror` of its result
/// code; a later success never clears it, because the card manager reports it beside the card
/// of the automatic read. `read` always returns a card.
class CardReader : public RFID::CardReader {
public:
    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    ~CardReader() override;

    static std::shared_ptr<RFID::CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    /// The same as read(0, 0).
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// The counts are not used. Always a card; a terminal failure leaves its fields empty.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    /// Sends the request's "tripData" (compact JSON) and completes the transaction; the
    /// updated card, or empty (the held card unchanged).
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    /// The system error code of a terminal result code.
    static RFID::Error::Code mapEMVerror(NFC::EMV::Error code);

private:
    void terminalError(const char* operation, int code);

    NFC::EMV m_emv;
};

} // namespace EMV
