#pragma once

#include "nfc/MifareSAM.h"
#include "rfid/Error.h"
#include "rfid/SAMManager.h"

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace RFID {

/// Runs one named MIFARE SAM command, its arguments given as JSON, on a MIFARE SAM of this
/// daemon (local, or itself borrowed): the server end of remote SAM requests and of clients
/// that send SAM commands directly. Built for one request and dropped after it.
///
/// Answers: 0 and the command's result; 304 with the SAM's status text when the SAM refuses;
/// 305 for a name without a handler; 306 for a missing argument, a channel outside 0 to 3, a
/// file name outside the data directory, and for an argument that does not read (wrong JSON
/// type, bad hex, incomplete key reference), then with the reader's text; 301 without a SAM.
/// `result` is written only on success. Nothing a client sends as a key reaches a log or an
/// answer.
class MqttHandler : public SamCommandServer {
public:
    using Handler = Error (MqttHandler::*)(int channel, const nlohmann::json& args, nlohmann::json& result);

    /// `dataDir`: the directory "filename" arguments name files in; empty refuses them all.
    explicit MqttHandler(std::shared_ptr<NFC::MifareSAM> sam, std::string dataDir = "samdata");

    /// Runs the command on the SAM's logical channel `channel` (0 to 3), which it sets for the
    /// command and restores afterwards.
    Error command(int channel, const std::string& name, const nlohmann::json& args, nlohmann::json& result) override;

    static Error convertSamError(NFC::MifareSAM::ErrorCode status);
    /// One hex text argument; odd length reads as if a "0" stood in front. Throws the JSON
    /// library's type error for another JSON type, `std::invalid_argument` for a bad digit.
    static NFC::Bytes readDataFromJson(const nlohmann::json& value);
    /// The bytes of the file `name` in the data directory. False (refused, nothing opened)
    /// for a name that is empty, absolute or has a ".." component, that resolves outside the
    /// directory, or that is no regular file. A file that is not there or does not open is
    /// logged and gives no bytes.
    bool readDataFromFile(const std::string& name, NFC::Bytes& data) const;
    /// `args` is an object holding `key` with a value other than null.
    static bool contains(const nlohmann::json& args, const std::string& key);

    /// The commands served, by name.
    static const std::map<std::string, Handler> m_commandHandlers;

private:
    Error unlock(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error getKeyEntry(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error getKUCEntry(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error changeKUCEntry(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error authenticatePICCPart1(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error authenticatePICCPart2(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error activateOfflineKey(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error generateMac(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error verifyMac(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error encipherData(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error decipherData(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error encipherOfflineData(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error decipherOfflineData(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error changeKeyPICC(int channel, const nlohmann::json& args, nlohmann::json& result);

    /// The bytes "generateMac" and "verifyMac" work on: the file's, replaced by "data" when
    /// given. False when the file name is refused.
    bool macInput(const nlohmann::json& args, NFC::Bytes& data) const;
    /// Activates the offline key of "key" (with "divinput") when "key" is given.
    NFC::MifareSAM::ErrorCode activateGivenKey(const nlohmann::json& args);

    std::shared_ptr<NFC::MifareSAM> m_sam;
    std::string m_dataDir;
};

} // namespace RFID
