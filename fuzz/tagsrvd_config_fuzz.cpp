// The daemon's configuration file of any content: it loads all or nothing over the defaults
// (never rewriting a file that exists), every section keeps every key of its defaults, and
// the settings table is built and logged without error. Accessors fail only with the JSON
// library's own errors.
#include "FuzzTempFile.h"
#include "ipc/Config.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using nlohmann::json;

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

template <typename F>
void read(F f)
{
    try {
        f();
    } catch (const json::exception&) {
        // A value of another type, or a nested object the file replaced without the key.
    }
}

const json& defaults()
{
    static const json d = {{"mqtt", IPC::MQTT::Config().toJson()},
                           {"tcp", IPC::TCP::Config().toJson()},
                           {"rfid", RFID::Config().toJson()}};
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzzfile::write("tagsrvd.conf", data, size);
    Config config(path);

    // The file exists, so it is never written, whether it loaded or not.
    std::ifstream in(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    require(after.size() == size && (size == 0 || std::memcmp(after.data(), data, size) == 0));

    require(config.document.is_object() && config.document.size() == 3);
    for (const char* name : {"mqtt", "tcp", "rfid"}) {
        const json& section = config.document.at(name);
        require(section.is_object());
        for (const auto& [key, value] : defaults().at(name).items())
            require(section.contains(key));
    }
    require(config.mqtt.toJson() == config.document["mqtt"]);
    require(config.tcp.toJson() == config.document["tcp"]);
    require(config.rfid.toJson() == config.document["rfid"]);

    read([&] { (void)config.mqtt.enabled(); });
    read([&] { (void)config.mqtt.url(); });
    read([&] { (void)config.mqtt.password(); });
    read([&] { (void)config.tcp.enabled(); });
    read([&] { (void)config.tcp.listenPort(); });
    read([&] { (void)config.tcp.localonly(); });
    read([&] { (void)config.rfid.baudrate(); });
    read([&] { (void)config.rfid.tagTypesHF(); });
    read([&] { (void)config.rfid.ultralightCardTemplates(); });
    read([&] { (void)config.rfid.desfireCardTemplates(); });
    read([&] { (void)config.rfid.samServer(); });
    read([&] { (void)config.rfid.hsm(); });

    std::map<std::string, std::string> table;
    config.getKeyValueTable(table, "", config.document);
    for (const auto& [row, text] : table)
        require(!row.empty() && !text.empty());
    return 0;
}
