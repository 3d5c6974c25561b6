#pragma once

#include <string>

// Result of every dispenser operation; 0 is success.
enum ErrorCode {
    Success = 0,
    UnexpectedReply = 1,
    ModuleFailedToAcknowledge = 2,
    ValueOutOfRange = 3,
    NoReply = 4,
    JammingError = 5,
    CardInMouth = 6,
    NoCardInMouth = 7,
    CardAlreadyDisposed = 8,
    CardNotDisposed = 9,
    CardAlreadyAccepted = 10,
    CardNotAccepted = 11,
    NoMoreCards = 12,
    NoCartridge = 13,
    CardUnderAntena = 14,
    NoCardUnderAntena = 15,
    Timeout = 16,
};

namespace Helpers {

// The name clients see. UnexpectedReply, NoReply and any value outside the enumeration read
// "UnknownError".
std::string ecToString(ErrorCode code);

} // namespace Helpers
