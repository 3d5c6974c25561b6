#pragma once

#include "nfc/ZQsam.h"
#include "rfid/Error.h"
#include "rfid/SAMManager.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace RFID {

/// Runs one named ZQ SAM command, its arguments given as JSON, on a ZQ SAM of this daemon
/// (local, or itself borrowed): the card operations remote ZQ SAM adapters forward, and the
/// administration of key sets, parameters, issuer, balance and online authentication that a
/// host sends. Built for one request and dropped after it; the state of two-step flows lives
/// in the SAM.
///
/// Answers: 0 and the command's result; the SAM's status word as the code for the statuses
/// the error table knows, 100 for any other, both with the SAM's status text; 305 for a name
/// without a handler; 306 for a missing argument, a channel outside 0 to 3, an argument that
/// does not read (then with the reader's text) and an argument of the wrong length for the
/// administration records (then with a text naming it); 301 without a SAM. `result` is
/// written only on success. No argument reaches a log line or an answer: key sets travel here.
class ZQMqttHandler : public SamCommandServer
{
public:
    using Handler
        = std::function<Error(ZQMqttHandler&, int channel, const nlohmann::json& args, nlohmann::json& result)>;

    explicit ZQMqttHandler(std::shared_ptr<NFC::ZQsam> sam);

    /// Runs the command on the SAM's logical channel `channel` (0 to 3), which it sets for the
    /// command and restores afterwards.
    Error command(int channel, const std::string& name, const nlohmann::json& args, nlohmann::json& result) override;

    /// The SAM status as an error code: the status itself for the statuses the error table
    /// knows, 100 for any other (0x9000 included).
    static Error::Code zqSAMtoRFIDerror(NFC::ZQsam::ErrorCode status);
    static Error convertSamError(NFC::ZQsam::ErrorCode status);
    /// One hex text argument; odd length reads as if a "0" stood in front. Throws the JSON
    /// library's type error for another JSON type, `std::invalid_argument` for a bad digit.
    static NFC::Bytes readDataFromJson(const nlohmann::json& value);
    /// `args` is an object holding `key` with a value other than null.
    bool contains(const nlohmann::json& args, const std::string& key) const;

    /// The commands served, by name.
    static const std::map<std::string, Handler> m_commandHandlers;

    // Card operations.
    Error handleAuthenticatePICCPart1Cmd(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleAuthenticatePICCPart2Cmd(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleGenerateMacCmd(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleGenerateMacforReloadCmd(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleVerifyMacCmd(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleInitSAMforCardReload(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleDebitSAMforCardReload(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleCheckIssueCertUL48(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleEncryptDecryptData(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleDecryptTpassData(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleEncryptTpassData(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleDecryptTvalueData(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleEncryptTvalueData(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleGetSAMbalance(int channel, const nlohmann::json& args, nlohmann::json& result);

    // Key sets.
    Error handleInitAddCommonKey(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleInitAddIssuerKey(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleInitUpdateCommonKey(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleInitUpdateIssuerKey(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleAddCommonKey(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleAddIssuerKey(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleUpdateCommonKey(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleUpdateIssuerKey(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleInitKeyMessage(int initType, int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleAddUpdateKeyMessage(
        bool add, bool issuer, int channel, const nlohmann::json& args, nlohmann::json& result);

    // Parameters, issuer, online authentication, balance.
    Error handleInitUpdateParameter(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleUpdateParameter(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleInitUpdateIssuer(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleUpdateIssuer(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleInitOnlineAuth(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleOnlineAuth(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleInitLoadSAMbalance(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleInitUnloadSAMbalance(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleLoadSAMbalance(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleUnloadSAMbalance(int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleInitReloadSAM(bool load, int channel, const nlohmann::json& args, nlohmann::json& result);
    Error handleReloadSAM(bool load, int channel, const nlohmann::json& args, nlohmann::json& result);

private:
    /// The record of an init command (types 2 to 7 and 10).
    Error initRecord(int initType, nlohmann::json& result);

    std::shared_ptr<NFC::ZQsam> m_sam;
};

} // namespace RFID
