// Outside topics and payloads through the MQTT service: removeBase, the dispatch and every
// handler, against a card manager that is not running (each waiting request ends at once).
// Input: topic, a NUL byte, payload. Checks that the relative topic is a suffix of the topic
// and that nothing escapes the dispatch.
#include "Log.h"
#include "ipc/mqtt/MQTTService.h"
#include "nfc/NFCReader.h"
#include "rfid/Config.h"
#include "rfid/Manager.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Target
{
    Target()
    {
        Log::setLevel(Log::Error);
    }
    RFID::Manager manager{RFID::Config(), std::make_shared<NFC::Reader>()};
    IPC::MQTT::Service service{IPC::MQTT::Config(), manager};
};

Target& target()
{
    static Target t;
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string topic = input.substr(0, split);
    const std::string payload = split == std::string::npos ? std::string() : input.substr(split + 1);

    auto& t = target();
    // The base may have been changed by an earlier "config/set" input: put it back.
    t.service.onMessage(IPC::MQTT::Message{"config/set", R"({"base":"vorn/rfid"})", 0, false});
    const std::string relative = t.service.removeBase(topic);
    if (relative.size() > topic.size() || topic.compare(topic.size() - relative.size(), relative.size(), relative) != 0)
        std::abort();
    t.service.onMessage(IPC::MQTT::Message{relative, payload, 0, false});
    return 0;
}
