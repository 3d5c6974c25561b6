#include "samshare/SamShare.h"

#include "rfid/SAMManager.h"
#include "samshare/MqttAdapter.h"
#include "samshare/MqttHandler.h"
#include "samshare/ZQMqttAdapter.h"
#include "samshare/ZQMqttHandler.h"

namespace SamShare {

namespace {

// An element of a lender's status "sams": a MIFARE or a ZQ SAM gets its adapter, other kinds
// none.
std::shared_ptr<NFC::SAM> makeAdapter(const std::shared_ptr<MQTT::Client>& client, const std::string& prefix,
                                      const nlohmann::json& element)
{
    switch (element.at("type").get<int>()) {
    case NFC::SAM::Mifare: return std::make_shared<RFID::MqttAdapter>(client, prefix, element);
    case NFC::SAM::ZQ: return std::make_shared<RFID::ZQMqttAdapter>(client, prefix, element);
    default: return nullptr;
    }
}

} // namespace

void registerProvider()
{
    RFID::RemoteSamProvider provider;
    // One maker per side of sharing: the borrowing side's adapters,
    provider.makeAdapter = makeAdapter;
    // and the lending side's command servers: a ZQ SAM or a MIFARE SAM, local or itself
    // borrowed, gets the command server of its kind.
    provider.makeCommandServer = [](const std::shared_ptr<NFC::SAM>& sam,
                                    const std::string& dataDir) -> std::unique_ptr<RFID::SamCommandServer> {
        if (auto zq = std::dynamic_pointer_cast<NFC::ZQsam>(sam))
            return std::make_unique<RFID::ZQMqttHandler>(std::move(zq));
        if (auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam))
            return std::make_unique<RFID::MqttHandler>(std::move(mifare), dataDir);
        return nullptr;
    };
    RFID::SAMManager::setRemoteSamProvider(std::move(provider));
}

} // namespace SamShare
