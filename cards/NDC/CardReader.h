#pragma once

#include "cards/DESFireCardReader.h"
#include "nfc/DESFire.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class SAM;
}

namespace NDC {

/// The national disability card: a DESFire card prepared as a carrier of the applications of
/// other formats. This reader works at card level (application 0) only and reads no files:
///   create  formats the card, writes the card-level key settings 0x0F (master key changeable,
///           free directory list, free create/delete, settings changeable) and gives key 0 the
///           card master key ("ndcCardMasterKey" of the deployment keys file), or the chip's
///           default key for a pre-personalised card; then reads the card.
///   read    lists the applications, in the card's order, as "templates/<i>/name" (a name
///           from applicationName) and "templates/<i>/aid" (six lower-case hex digits), their
///           count under "templates/_size".
///   write   creates each application a request lists ("templates/<i>/name", "aid", "sam":
///           the slot of the SAM to use, the first SAM when absent) through that format's own
///           reader, which adds it beside the others. Every entry is checked before the card
///           is touched; the first failing creation ends the write with its reader's error,
///           the applications created before it stay.
/// Key 0 is authenticated with fixed 16-byte keys held by the host, never through a SAM; the
/// SAMs are only handed on to the applications' readers. Key values are never logged.
///
/// Every operation that moves the chip behind the base's back (the direct select of read,
/// another reader creating its application) forgets the base's selection and authentication,
/// so the next select of application 0 reaches the card.
class CardReader : public RFID::DESFireCardReader {
public:
    using Sams = std::vector<std::shared_ptr<NFC::SAM>>;

    CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams);
    ~CardReader() override;

    static std::shared_ptr<RFID::CardReader> make(std::shared_ptr<NFC::Tag> tag, const Sams& sams);

    /// Whether the card is such a carrier: its PICC refuses the chip's default key for key 0
    /// and lets applications be created without the master key (freeCreateDelete). Works on
    /// the chip object directly: it selects application 0 by itself and leaves it selected,
    /// so a reader sharing the chip must forget what it believed selected and authenticated.
    /// A null chip, a blank card and every failure give false; failures are logged.
    static bool identify(const std::shared_ptr<NFC::DESFire>& desfire);

    /// The template name of an application: the maker's and operators' AIDs, "DRAV#<n>" for
    /// the block 0xA9D000 to 0xA9DFFF (n the low 12 bits), "Unknown" for any other.
    static std::string applicationName(uint32_t aid);

    /// The first SAM of the list in that slot; empty when there is none.
    std::shared_ptr<NFC::SAM> findSAM(int slot) const;

    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// Both counts are ignored: the card level has no records.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    /// Creates one application through its own reader (create with pre-personalisation, then
    /// write of its card with "state/status" 1) and gives that reader's card; empty on failure,
    /// with that reader's error as this reader's.
    std::shared_ptr<RFID::Card> createApplication(const std::string& name, uint32_t aid,
                                                  std::shared_ptr<NFC::SAM> sam);

private:
    /// Forgets the selection and authentication the base believes in.
    void forgetChipState();
    /// Takes over another reader's error (operation, text and code).
    void adoptError(const RFID::Error& error);

    Sams m_sams;
};

} // namespace NDC
