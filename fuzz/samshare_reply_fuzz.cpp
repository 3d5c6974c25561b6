// A lending daemon's reply to a remote SAM command, as the borrower reads it: the envelope,
// then its data as every kind of output. A status or a filled output, never an exception or a
// crash; an output is written only with status 0, and a failure never reads as 0.
#include "Log.h"
#include "samshare/MqttAdapter.h"
#include "samshare/RemoteSamRpc.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;
    using RFID::MqttAdapter;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    nlohmann::json out = "untouched";
    const int status = RFID::RemoteSamRpc::readReply(reply, out);
    if (status != 0) {
        if (out != "untouched") std::abort();
        if (MqttAdapter::status(status) == 0) std::abort();
        return 0;
    }
    NFC::Bytes bytes{0xEE};
    if (MqttAdapter::readBytes(out, bytes) != 0 && bytes != NFC::Bytes{0xEE}) std::abort();
    MqttAdapter::KeyEntry entry;
    entry.va = 77;
    if (MqttAdapter::readKeyEntry(out, entry) != 0 && entry.va != 77) std::abort();
    MqttAdapter::KUCEntry kuc;
    kuc.limit = 77;
    if (MqttAdapter::readKUCEntry(out, kuc) != 0 && kuc.limit != 77) std::abort();
    int random = 77;
    if (MqttAdapter::readRandom(out, random) != 0 && random != 77) std::abort();
    return 0;
}
