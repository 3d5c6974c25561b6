#pragma once
// The result codes of the Monet terminal's command layers, shared by the B/N protocols and
// the side channel, which fill different gaps of one numbering. A MonetReader::Result also
// carries the outcome of an EMV tap, which may be any other number the terminal reports
// (256 minus its outcome byte): the enumerators are the values with a meaning of our own.

#include <cstdint>

namespace MonetReader {

enum Result : int32_t {
    Success = 0,
    GeneralError = 200,         ///< side channel: error status, wrong SW1, failed local check
    NotSent = 200,              ///< TermCless, CallParams: the request did not go out
    MalformedMessage = 201,     ///< side channel: the answer did not decode
    MalformedReply = 201,       ///< the reply did not parse, or carried an error without a number
    Timeout = 202,              ///< side channel: no answer in time
    NoReply = 202,              ///< no reply in time, a receive error or a failed send
    UseOneCard = 203,           ///< tap outcome
    TapError = 204,             ///< tap outcome, or the terminal's error notification
    SeePhone = 205,             ///< tap outcome
    TripDataTooBig = 206,       ///< TapModePoll: the encoded trip data exceeds 256 characters
    NoTicketsSelected = 207,    ///< TapModePoll: no trip data
    AIDsConfigFailure = 208,    ///< the terminal rejected the AID list
    NonEMVcardDetected = 900,   ///< a card for the daemon's own reading was found
    EMVtapResult = 901,         ///< an EMV tap ended; its outcome is in the Result out-argument
    FirmwareFileCreated = 902,  ///< CallParams: possible reboot, the firmware marker was created
};

} // namespace MonetReader
