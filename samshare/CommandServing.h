#pragma once

// What the command servers of every SAM kind share around their handlers.

#include "nfc/NFCSam.h"
#include "rfid/Error.h"
#include "rfid/SAM.h"

#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

namespace RFID {

/// Runs `handler` with the SAM on the logical channel `channel` (0 to 3) and puts the SAM's
/// own channel back afterwards: the SAM keeps sessions and keys per channel, and a borrowed
/// SAM must run each command on the channel its borrower asked for. Another channel is a
/// bad argument (306). An argument that does not read ends the command with 306 and the
/// reader's text (the JSON library's and the hex decoder's texts name the fault, never the
/// value).
template <typename Handler> Error serveOnChannel(const std::shared_ptr<NFC::SAM>& sam, int channel, Handler&& handler)
{
    if (channel < 0 || channel > 3) return Error(Error::InvalidParameter, "", nlohmann::json());
    const SAM::SAMChannelInitializer onChannel(sam, channel);
    try {
        return handler();
    } catch (const std::exception& e) {
        return Error(Error::InvalidParameter, e.what(), nlohmann::json());
    }
}

} // namespace RFID
