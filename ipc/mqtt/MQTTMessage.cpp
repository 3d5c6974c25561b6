/*
 * Builds the JSON payloads and messages the MQTT service publishes, and parses the payloads it
 * receives. The work is in two layers: functions returning JSON lay out a payload, and the make
 * functions hand it with a topic to message(), which serialises it at QoS 0. Service also takes
 * the JSON layer directly where it does its own repair and logging. Topics are passed on as given;
 * Service::publish puts the base in front. Everything here is a free function without stored
 * state.
 */
#include "ipc/mqtt/MQTTMessage.h"

#include "Log.h"
#include "String.h"
#include "nfc/NFCTag.h"

using nlohmann::json;

namespace IPC::MQTT {

namespace {

// Card answers carry the card's texts as they stand, which need not be UTF-8 (a name cut
// inside a character, an older card's 8-bit code page): repaired as the events are, so that
// such a card is still answered.
Message message(const std::string& topic, const json& payload, bool retained = false)
{
    bool repaired = false;
    Message out{topic, dumpRepaired(payload, repaired), 0, retained};
    if (repaired) Log::warning("[MQTT] Invalid UTF-8 replaced in message on '%s'.", topic.c_str());
    return out;
}

// The device UID is left out on purpose of reuse: infoMessageJson adds it for the "info" message,
// while remote answers go without it.
json deviceJson(const RFID::Info& info)
{
    json device = json::object();
    device["path"] = info.path();
    device["manufacturer"] = info.manufacturer();
    device["model"] = info.model();
    device["type"] = info.type();
    device["firmware"] = info.firmware();
    return device;
}

json serviceJson()
{
    return json{{"version", ServiceVersion}, {"type", "rfid"}};
}

// The members shared by card messages and remote answers; "template" holds the card's name().
json cardBase(const RFID::Card& card)
{
    json j = json::object();
    j["uid"] = card.uidstr();
    j["type"] = card.type();
    j["template"] = card.name();
    return j;
}

} // namespace

std::string dump(const json& value) { return value.dump(); }

// Tries the strict form first, so valid text costs one pass. In the second call -1 keeps the
// output compact and false leaves non-ASCII characters unescaped, so repaired output has the same
// form as dump(). The flag is set on both paths.
std::string dumpRepaired(const json& value, bool& repaired)
{
    try {
        repaired = false;
        return value.dump();
    } catch (const json::type_error&) {
        repaired = true;
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

json infoToJson(const RFID::Info& info)
{
    return json{{"device", deviceJson(info)}, {"service", serviceJson()}};
}

json infoMessageJson(const RFID::Info& info)
{
    json j = infoToJson(info);
    j["device"]["uid"] = info.deviceUID();
    return j;
}

Message makeInfoMessage(const RFID::Info& info) { return message("info", infoMessageJson(info), true); }

// "error", "slots" and "sams" are set even when there is nothing to tell, as null or an empty
// array, so readers can rely on the keys.
json statusToJson(const RFID::Manager::Status& status)
{
    json j = json::object();
    j["service"] = true;
    j["device"]["active"] = status.active;
    j["device"]["state"] = static_cast<int>(status.state);
    j["device"]["error"] = nullptr;
    if (status.error.code() != 0)
        j["device"]["error"] = status.error.toJson();
    j["device"]["slots"] = json::array();
    for (bool slot : status.slots)
        j["device"]["slots"].push_back(slot);
    j["device"]["sams"] = json::array();
    // Empty entries are skipped, so a position in "sams" is not a slot number: {null, A} gives an
    // array holding A at index 0.
    for (const auto& sam : status.sams)
        if (sam)
            j["device"]["sams"].push_back(sam->info().toJson());
    return j;
}

// Retained on the same topic as the will set in Service::connectAgain, so a new subscriber sees
// whichever of the two came last.
Message makeStatusMessage(RFID::Manager::Status status) { return message("status", statusToJson(status), true); }

// Needs a non-null card. "error" and "data" are independent: a card read with a failure can carry
// both, and each is left out when there is nothing to say.
json cardMessageJson(std::shared_ptr<RFID::Card> card, const RFID::Error& error)
{
    json j = cardBase(*card);
    if (error.code() != 0) {
        j["error"]["code"] = error.code();
        j["error"]["what"] = error.what();
    }
    if (!card->data().empty())
        j["data"] = card->data().toJson();
    return j;
}

Message makeCardMessage(const std::string& topic, std::shared_ptr<RFID::Card> card, const RFID::Error& error)
{
    return message(topic, cardMessageJson(card, error));
}

json cardToJson(std::shared_ptr<RFID::Card> card)
{
    json j = cardBase(*card);
    j["data"] = card->data().empty() ? json() : card->data().toJson();
    return j;
}

Message makeNFCTagMessage(const std::string& topic, std::shared_ptr<NFC::Tag> tag)
{
    return message(topic, json{{"uid", String::toHex(tag->uid())}, {"type", tag->type()}});
}

Message makeSamMessage(const std::string& topic, const RFID::SAM::Info& info) { return message(topic, info.toJson()); }

Message makeRFIDPowerSetMessage(const std::string& topic, bool on) { return message(topic, json{{"rfidReader", on}}); }

json errorJson(const std::string& command, int code, const std::string& what)
{
    return json{{"command", command}, {"what", what}, {"code", code}};
}

Message makeErrorMessage(const std::string& command, int code, const std::string& what)
{
    return message("error", errorJson(command, code, what));
}

Message makeErrorMessage(const std::string& command, const RFID::Error& error)
{
    return makeErrorMessage(command, error.code(), error.what());
}

// The id from the request topic is repeated in the answer's topic: "card/read/request/42" is
// answered on "card/read/response/42".
Message makeRPCResponseOK(const std::string& command, const std::string& id, const json& data)
{
    json j = json::object();
    j["completed"] = true;
    j["data"] = data;
    return message(command + "/response/" + id, j);
}

// "samMetadata" is written even when null, so the error object has the same four keys for each
// failure.
json rpcErrorJson(const std::string& command, int code, const std::string& what, const json& samMetadata)
{
    json j = json::object();
    j["completed"] = false;
    j["error"] = json{{"command", command}, {"code", code}, {"what", what}};
    j["error"]["samMetadata"] = samMetadata;
    return j;
}

Message makeRPCResponseError(const std::string& command, const std::string& id, int code, const std::string& what,
                             const json& samMetadata)
{
    return message(command + "/response/" + id, rpcErrorJson(command, code, what, samMetadata));
}

Message makeRPCResponseError(const std::string& command, const std::string& id, const RFID::Error& error)
{
    return makeRPCResponseError(command, id, error.code(), error.what(), error.samMetadata());
}

// Two digits are a minimum width: 3 and 7 give "03:07", while 125 minutes would give "125:07".
Message makeUpdateProgressMessage(int percent, int minutes, int seconds)
{
    return message("update/progress", json{{"percent", percent}, {"eta", String::format("%02d:%02d", minutes, seconds)}});
}

// Reading empty text as null lets a command without payload run on its defaults, since an optional
// key counts only in an object.
json parseJson(const std::string& text)
{
    if (text.empty())
        return json();
    // Strict: one value, nothing but white space after it, no comments.
    return json::parse(text, nullptr, true, false);
}

} // namespace IPC::MQTT
