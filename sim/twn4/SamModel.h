#pragma once

#include "nfc/NFCDriver.h"

#include <string>

namespace Sim {

/// A SAM in a contact slot of the simulated reader. Like the card model it is called under
/// the reader core's lock, one call at a time, and must not call back into the core.
class SamModel {
public:
    virtual ~SamModel() = default;

    virtual NFC::Bytes atr() const = 0;

    /// Cold reset: a power-on after which the SAM starts from scratch (sessions, logical
    /// channels, pending GET RESPONSE data are gone).
    virtual void powerOn() { }
    virtual void powerOff() { }

    /// Raw bytes, used for PPS. The default echoes a well-formed PPS request (FF, PPS0,
    /// optional PPS1..3, PCK) and stays mute on anything else.
    virtual bool raw(const NFC::Bytes& request, NFC::Bytes& answer);
    /// The slot's protocol settings were changed (protocol 0 for T=0, 1 for T=1).
    virtual void commSettings(int protocol) { }

    /// One T=0 command: header and the data bytes sent after it (empty for none). The answer
    /// data goes to response, SW1 SW2 to sw (SW1 high). False: the SAM stays mute.
    virtual bool tpdu(const NFC::Driver::TPDUHeader& header, const NFC::Bytes& data, NFC::Bytes& response, int& sw)
    {
        return false;
    }
    /// One T=1 command APDU. Same conventions as tpdu.
    virtual bool apdu(const NFC::Driver::APDUHeader& header, const NFC::Bytes& data, NFC::Bytes& response, int& sw)
    {
        return false;
    }

    virtual std::string kind() const { return "sam"; }
    /// The model's state as one JSON object text, for the control socket's dump command.
    virtual std::string dump() const { return "{}"; }
};

} // namespace Sim
