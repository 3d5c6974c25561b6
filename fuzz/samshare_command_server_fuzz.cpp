// Arbitrary arguments into the MIFARE SAM command server, on the tests' recording SAM, with a
// data directory holding one file. Input: one byte choosing the command (the fourteen and one
// name without a handler), one byte the channel (-1 to 4), then the arguments as JSON text
// (text that does not parse is passed as a JSON string). Whatever comes in, the server must
// answer an error value, never throw, and write the result only on success.
#include "FuzzTempFile.h"
#include "samshare/MqttHandler.h"
#include "tests/support/RecordingMifareSam.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char* const Names[] = {"unlock",         "getKeyEntry",         "getKUCEntry",         "changeKUCEntry",
                             "authenticatePICCPart1", "authenticatePICCPart2", "activateOfflineKey",
                             "generateMac",    "verifyMac",           "encipherData",        "decipherData",
                             "encipherOfflineData",   "decipherOfflineData",   "changeKeyPICC", "getRandom"};

const std::string& dataDir()
{
    static const std::string dir = [] {
        const uint8_t bytes[] = {1, 2, 3, 4};
        fuzzfile::write("in.bin", bytes, sizeof bytes);
        return fuzzfile::directory();
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const std::string name = Names[data[0] % (sizeof Names / sizeof *Names)];
    const int channel = static_cast<int>(data[1] % 6) - 1;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded()) args = text;

    auto sam = std::make_shared<RecordingMifareSam>();
    // Now and then the SAM refuses.
    if (size % 3 == 0) sam->failing["generateMAC"] = 0x6982;
    RFID::MqttHandler handler(sam, dataDir());
    nlohmann::json result;
    const RFID::Error e = handler.command(channel, name, args, result);
    if (e && !result.is_null()) std::abort();
    if (sam->logicalChannel() != 0) std::abort();
    return 0;
}
