#pragma once

#include "Date.h"
#include "rfid/Error.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace NFC {
class SAM;
}

namespace RFID {

class Key;

/// One SAM, in a slot of the reader or lent by another daemon; always held through a shared
/// pointer.
class SAM {
public:
    /// The SAM's description, also a wire format: other daemons read its JSON form back from
    /// the retained status.
    struct Info
    {
        int slot = 0;
        int type = 0; // NFC::SAM::Type
        bool unlocked = false;
        std::string templateName; // "template": the key store that personalised the SAM
        std::string uid;
        std::string atr;
        std::string vendor;
        std::string name;
        std::string version;
        Date production; // 1970-01-01 by default
        std::string batch;
        std::string mode;
        bool enabled = true;

        /// The 13 members, "production" as "%Y-%m-%d".
        nlohmann::json toJson() const;
    };

    virtual ~SAM();

    /// A copy of the description with `unlocked` taken from the SAM as it is now.
    Info info() const;
    /// The ZQ SAM when this is one, else the MIFARE SAM; empty when neither.
    std::shared_ptr<NFC::SAM> nfcSam();
    /// Unlocks the SAM on the given logical channel with the key.
    Error unlock(int channel, std::shared_ptr<Key> key);

private:
    Info m_info;
};

} // namespace RFID
