#pragma once

#include "nfc/NFCDriver.h"

#include <string>
#include <vector>

namespace RFID {

// The deployment's ready-made secrets, kept out of the program: the file "tagsrvd-keys.json"
// in the working directory (the program's directory), mode 0600. Every member is optional:
//   "storeCipherKey"      48 hex digits; absent: the key store's built-in default
//   "unlockKeys"          [{"name", "entry", "version", "key" (16 or 24 bytes hex)}]; absent: none
//   "samFactoryKey"       32 hex digits; absent: 16 zero bytes
//   "dumpPasswordSha256"  64 hex digits, the SHA-256 of the key-store tool's dump password
//   "ndcCardMasterKey"    32 hex digits, the card master key of prepared NDC carrier cards;
//                         absent: none (preparing such a card then fails)
// A member of the wrong type or length is logged by its name (never its value) and counts as
// absent. The key-store tool loads the file at its start, the first SAM manager at its
// construction; loading sets the store cipher key before any key-store file is touched.
struct DeploymentKeys {
    struct UnlockKey {
        std::string name;
        int entry = 0;
        int version = 0;
        NFC::Bytes key;
    };

    static constexpr const char* FileName = "tagsrvd-keys.json";

    NFC::Bytes storeCipherKey;
    std::vector<UnlockKey> unlockKeys;
    NFC::Bytes samFactoryKey;
    // Empty when no dump password is configured.
    NFC::Bytes dumpPasswordSha256;
    // Empty when no NDC card master key is configured.
    NFC::Bytes ndcCardMasterKey;

    // The values of one file; a missing or unreadable file gives every default. Never throws.
    static DeploymentKeys read(const std::string& path);
    // Reads the file, keeps its values for the process and sets the store cipher key.
    static DeploymentKeys load(const std::string& path = FileName);
    // The values kept for the process, loaded from the working directory on first use.
    static DeploymentKeys current();
};

} // namespace RFID
