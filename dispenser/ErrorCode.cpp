/*
 * Maps an ErrorCode to the spelling of its enumerator, for use in text such as log lines. It keeps
 * no state and returns a new string on each call.
 */
#include "dispenser/ErrorCode.h"

namespace Helpers {

std::string ecToString(ErrorCode code)
{
    switch (code) {
    case Success:
        return "Success";
    case ModuleFailedToAcknowledge:
        return "ModuleFailedToAcknowledge";
    case ValueOutOfRange:
        return "ValueOutOfRange";
    case JammingError:
        return "JammingError";
    case CardInMouth:
        return "CardInMouth";
    case NoCardInMouth:
        return "NoCardInMouth";
    case CardAlreadyDisposed:
        return "CardAlreadyDisposed";
    case CardNotDisposed:
        return "CardNotDisposed";
    case CardAlreadyAccepted:
        return "CardAlreadyAccepted";
    case CardNotAccepted:
        return "CardNotAccepted";
    case NoMoreCards:
        return "NoMoreCards";
    case NoCartridge:
        return "NoCartridge";
    case CardUnderAntena:
        return "CardUnderAntena";
    case NoCardUnderAntena:
        return "NoCardUnderAntena";
    case Timeout:
        return "Timeout";
    // A value without a case above gets this text, so the result is never empty; a new code needs
    // its own case to appear by name.
    default:
        return "UnknownError";
    }
}

} // namespace Helpers
