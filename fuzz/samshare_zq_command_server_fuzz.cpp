// Arbitrary names and arguments into the ZQ SAM command server, on the tests' recording SAM.
// Input: one byte choosing the command (the 32, two names without a handler, or a name read
// from the input up to its first newline), one byte the channel (-1 to 4), then the arguments
// as JSON text (text that does not parse is passed as a JSON string). Whatever comes in, the
// server must answer an error value, never throw, write the result only on success, put the
// channel back, and never quote key bytes in its answer.
#include "samshare/ZQMqttHandler.h"
#include "tests/support/RecordingZQSam.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char* const Names[] = {"authenticatePICCPart1", "authenticatePICCPart2", "generateMac", "generateMACforReload",
    "verifyMac", "initSAMforCardReload", "debitSAMforCardReload", "checkIssueCertUL48", "encryptDecryptData",
    "decryptTpassData", "encryptTpassData", "decryptTvalueData", "encryptTvalueData", "initAddCommonKey",
    "initAddIssuerKey", "initUpdateCommonKey", "initUpdateIssuerKey", "initUpdateParameter", "addCommonKey",
    "addIssuerKey", "updateCommonKey", "updateIssuerKey", "updateParameter", "initLoadSAMbalance",
    "initUnloadSAMbalance", "loadSAMbalance", "unloadSAMbalance", "initUpdateIssuer", "updateIssuer", "initOnlineAuth",
    "onlineAuth", "getSAMbalance", "GenerateMac", "getKUCEntry"};
constexpr size_t NameCount = sizeof Names / sizeof *Names;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string name;
    if (data[0] % (NameCount + 1) == NameCount) {
        const size_t end = text.find('\n');
        name = text.substr(0, end);
        text = end == std::string::npos ? "" : text.substr(end + 1);
    } else {
        name = Names[data[0] % (NameCount + 1)];
    }
    const int channel = static_cast<int>(data[1] % 6) - 1;
    nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded()) args = text;

    auto sam = std::make_shared<RecordingZQSam>();
    // Now and then the SAM refuses, or takes the issuer update as done.
    if (size % 3 == 0) sam->failing = {{"addUpdateKeySet", 0x6A80}, {"generateMAC", 0x6A82}, {"reloadSAM", 0x9000}};
    if (size % 3 == 1) sam->failing = {{"updateIssuer", 0x91A1}, {"initializeSAM", 0xFF02}};
    RFID::ZQMqttHandler handler(sam);
    nlohmann::json result;
    const RFID::Error e = handler.command(channel, name, args, result);
    if (e && !result.is_null()) std::abort();
    if (sam->logicalChannel() != 0) std::abort();
    if (args.is_object() && args.contains("keyData") && args["keyData"].is_string()) {
        const std::string keyData = args["keyData"].get<std::string>();
        if (keyData.size() >= 8 && e.what().find(keyData) != std::string::npos) std::abort();
    }
    return 0;
}
