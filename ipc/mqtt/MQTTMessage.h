#pragma once

#include "rfid/Card.h"
#include "rfid/Error.h"
#include "rfid/Info.h"
#include "rfid/Manager.h"
#include "rfid/SAM.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace NFC {
class Tag;
}

namespace IPC::MQTT {

/// The version the daemon announces in its "info" message.
inline constexpr const char* ServiceVersion = "1.5.5";

/// One message to publish or one received command: the topic relative to the base topic
/// (empty: nothing to publish), the payload, the QoS and the retained flag.
struct Message
{
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
};

// Builders of everything the daemon publishes. Payloads are compact JSON with keys in byte
// order; text that is not UTF-8 (a card's text as it stands) is replaced by U+FFFD, with a
// warning naming the topic.
Message makeInfoMessage(const RFID::Info& info);
Message makeStatusMessage(RFID::Manager::Status status);
Message makeCardMessage(const std::string& topic, std::shared_ptr<RFID::Card> card, const RFID::Error& error);
Message makeNFCTagMessage(const std::string& topic, std::shared_ptr<NFC::Tag> tag);
Message makeSamMessage(const std::string& topic, const RFID::SAM::Info& info);
Message makeRFIDPowerSetMessage(const std::string& topic, bool on);
Message makeErrorMessage(const std::string& command, int code, const std::string& what);
Message makeErrorMessage(const std::string& command, const RFID::Error& error);
Message makeRPCResponseOK(const std::string& command, const std::string& id, const nlohmann::json& data);
Message makeRPCResponseError(const std::string& command, const std::string& id, int code, const std::string& what,
                             const nlohmann::json& samMetadata);
Message makeRPCResponseError(const std::string& command, const std::string& id, const RFID::Error& error);
/// "update/progress": percent and the remaining time as "mm:ss".
Message makeUpdateProgressMessage(int percent, int minutes, int seconds);

nlohmann::json infoToJson(const RFID::Info& info);
// The payloads of the messages above, before serialisation (for callers that must repair
// outside text rather than fail on it).
nlohmann::json infoMessageJson(const RFID::Info& info);
nlohmann::json cardMessageJson(std::shared_ptr<RFID::Card> card, const RFID::Error& error);
nlohmann::json errorJson(const std::string& command, int code, const std::string& what);
nlohmann::json rpcErrorJson(const std::string& command, int code, const std::string& what,
                            const nlohmann::json& samMetadata);
nlohmann::json statusToJson(const RFID::Manager::Status& status);
/// Always holds "data" (null when the card has none); never "error".
nlohmann::json cardToJson(std::shared_ptr<RFID::Card> card);

/// Strict parse of a whole payload; the empty text is null. Throws the library's parse error.
nlohmann::json parseJson(const std::string& text);

/// The compact form of a payload (throws on text that is not UTF-8).
std::string dump(const nlohmann::json& value);
/// The compact form with every invalid UTF-8 sequence replaced by U+FFFD; `repaired` tells
/// whether anything was replaced.
std::string dumpRepaired(const nlohmann::json& value, bool& repaired);

} // namespace IPC::MQTT
