#pragma once

#include "nfc/ISO7816.h"

#include <memory>

namespace NFC {

/// A powered secure access module in a contact slot; base of the MIFARE SAM and ZQ SAM
/// classes and, through them, of the remote-SAM adapters.
///
/// The order of the virtual operations is a contract with those adapters: subclasses append
/// theirs after `setPPS`.
class SAM {
public:
    enum Type : int {
        Generic = 0,      // a SAM of unknown kind
        Mifare = 1,       // MIFARE SAM AV2/AV3
        MifareRemote = 3, // MIFARE SAM of another daemon, over MQTT
        ZQ = 4,           // ZQ SAM
        ZQRemote = 5,     // ZQ SAM of another daemon, over MQTT
    };

    enum Protocol : int { T0 = 0, T1 = 1 };

    SAM(std::shared_ptr<ISO7816> channel, Bytes atr, int type);
    virtual ~SAM() = default;

    static std::shared_ptr<SAM> make(std::shared_ptr<ISO7816> channel, Bytes atr, int type);

    virtual int slot() const;
    virtual int type() const;
    virtual const Bytes& atr() const;
    /// True when the SAM answers; the base has nothing to ask.
    virtual bool check();
    /// Negotiates the SAM's protocol and speed; the base keeps the defaults.
    virtual bool setDefaultPPS();
    /// ISO/IEC 7816-3 PPS exchange. Succeeds only on an exact echo; never changes the slot's
    /// communication settings itself.
    virtual bool setPPS(Protocol protocol, const uint8_t* pps1);

    uint8_t logicalChannel() const { return m_logicalChannel; }
    /// Keeps the two low bits (channels 0 to 3).
    void setLogicalChannel(uint8_t channel) { m_logicalChannel = channel & 0x03; }

    std::shared_ptr<ISO7816> iso7816() const { return m_iso7816; }

protected:
    std::shared_ptr<ISO7816> m_iso7816;
    int m_type;
    Bytes m_atr;
    uint8_t m_logicalChannel = 0;
};

} // namespace NFC
