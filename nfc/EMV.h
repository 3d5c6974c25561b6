#pragma once

#include "nfc/NFCTag.h"

#include <string>
#include <vector>

namespace NFC {

/// A bank card held by a payment terminal. The daemon never talks to it: reading its tokens
/// and completing the fare transaction are the driver's (the terminal's) business.
class EMV : public Tag {
public:
    /// The terminal's result codes; 0 is success. `errorstr` gives the texts.
    enum Error : int { None = 0, GeneralError = 200 };

    EMV(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);

    static std::shared_ptr<EMV> make(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);

    /// The card's tokens through the driver; 0 or the terminal's code.
    int read(std::vector<std::string>& tokens);
    /// Completes the fare transaction with the trip data; 0 or the terminal's code.
    int write(std::string& tripData, std::vector<std::string>& tokens);

    /// The text of a code; codes the terminal does not define get one fixed text.
    static std::string errorstr(Error code);
};

} // namespace NFC
