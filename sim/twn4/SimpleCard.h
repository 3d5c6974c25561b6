#pragma once

#include "sim/twn4/CardModel.h"

#include <functional>
#include <memory>

namespace Sim {

/// A card with a fixed identity whose answers a test chooses. Without handlers it echoes:
/// a frame with a good CRC_A comes back with a fresh CRC_A (a frame with a bad one gets no
/// answer, as from a real card), an information field comes back unchanged.
class SimpleCard : public CardModel {
public:
    using Handler = std::function<bool(const NFC::Bytes& request, NFC::Bytes& answer)>;

    SimpleCard(NFC::Bytes uid, uint16_t atqa, uint8_t sak, NFC::Bytes ats = {}, uint8_t twn4Type = 0x80);

    /// A DESFire EV1 identity (ATQA 44 03, SAK 20, an ATS) with the given 7-byte UID.
    static std::shared_ptr<SimpleCard> desfire(NFC::Bytes uid);
    /// An Ultralight identity (ATQA 44 00, SAK 00, no ATS).
    static std::shared_ptr<SimpleCard> ultralight(NFC::Bytes uid);

    Handler onFrame;
    Handler onApdu;

    uint8_t twn4Type() const override { return m_type; }
    NFC::Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override { return m_atqa; }
    uint8_t sak() const override { return m_sak; }
    NFC::Bytes ats() const override { return m_ats; }
    void activate() override { ++m_activations; }
    void deactivate() override { ++m_deactivations; }
    bool frame(const NFC::Bytes& request, NFC::Bytes& answer) override;
    bool apdu(const NFC::Bytes& request, NFC::Bytes& answer) override;
    std::string kind() const override { return "simple"; }
    std::string dump() const override;

    int activations() const { return m_activations; }
    int deactivations() const { return m_deactivations; }

private:
    NFC::Bytes m_uid;
    uint16_t m_atqa;
    uint8_t m_sak;
    NFC::Bytes m_ats;
    uint8_t m_type;
    int m_activations = 0;
    int m_deactivations = 0;
};

} // namespace Sim
