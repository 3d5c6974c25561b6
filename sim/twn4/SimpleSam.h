#pragma once

#include "sim/twn4/SamModel.h"

#include <functional>

namespace Sim {

/// A SAM with a given ATR whose answers a test chooses. Without handlers both T=0 and T=1
/// commands come back with their data and 90 00.
class SimpleSam : public SamModel {
public:
    using Tpdu = std::function<bool(const NFC::Driver::TPDUHeader&, const NFC::Bytes&, NFC::Bytes&, int&)>;
    using Apdu = std::function<bool(const NFC::Driver::APDUHeader&, const NFC::Bytes&, NFC::Bytes&, int&)>;

    explicit SimpleSam(NFC::Bytes atr) : m_atr(std::move(atr)) { }

    Tpdu onTpdu;
    Apdu onApdu;

    NFC::Bytes atr() const override { return m_atr; }
    void powerOn() override { ++m_powerOns; }
    bool tpdu(const NFC::Driver::TPDUHeader& header, const NFC::Bytes& data, NFC::Bytes& response,
              int& sw) override;
    bool apdu(const NFC::Driver::APDUHeader& header, const NFC::Bytes& data, NFC::Bytes& response,
              int& sw) override;
    std::string kind() const override { return "simple"; }
    std::string dump() const override;

    int powerOns() const { return m_powerOns; }

private:
    NFC::Bytes m_atr;
    int m_powerOns = 0;
};

} // namespace Sim
