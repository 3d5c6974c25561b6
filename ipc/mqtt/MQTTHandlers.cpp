// The command handlers of the MQTT service: plain commands answer on fixed reply topics (or
// not at all), remote calls on "<command>/response/<id>".
#include "ipc/mqtt/MQTTService.h"

#include "VariantMap.h"
#include "rfid/Config.h"

#include <cstdint>
#include <stdexcept>

using nlohmann::json;

namespace IPC::MQTT {

// Keys are topics relative to the base. Service::onMessage finds a plain command by exact key, and
// onConnected subscribes to each key, so an entry added here is both subscribed and dispatched.
// The remote-call table below is subscribed as "<key>/request/+" and searched by pattern in key
// order instead.
const std::map<std::string, Service::Handler> Service::MessageHandlers = {
    {"enable", &Service::enableRF},
    {"disable", &Service::disableRF},
    {"info/get", &Service::getInfo},
    {"status/get", &Service::getStatus},
    {"config/get", &Service::getConfig},
    {"config/set", &Service::setConfig},
    {"beep", &Service::beepBuzzer},
    {"beep/valid", &Service::beepBuzzerValid},
    {"beep/invalid", &Service::beepBuzzerInvalid},
    {"card/read", &Service::readCard},
    {"card/write", &Service::writeCard},
    {"card/create", &Service::createCard},
    {"sam/enable", &Service::enableSAM},
    {"sam/disable", &Service::disableSAM},
    {"led/set", &Service::setLed},
};

// "sam/+" sorts before "sam/unlock" and matches it (and every other "sam/..." command).
const std::map<std::string, Service::RpcHandler> Service::RpcMessageHandlers = {
    {"info/get", &Service::rpcGetInfo},
    {"status/get", &Service::rpcGetStatus},
    {"config/get", &Service::rpcGetConfig},
    {"config/set", &Service::rpcSetConfig},
    {"beep", &Service::rpcBeepBuzzer},
    {"enable", &Service::rpcEnableRF},
    {"disable", &Service::rpcDisableRF},
    {"card/create", &Service::rpcCreateCard},
    {"card/read", &Service::rpcReadCard},
    {"card/write", &Service::rpcWriteCard},
    {"sam/unlock", &Service::rpcSamCommand},
    {"sam/+", &Service::rpcSamCommand},
    {"led/set", &Service::rpcSetLed},
};

namespace {

// An optional key counts only in an object payload.
bool has(const json& payload, const char* key) { return payload.is_object() && payload.contains(key); }

// The fallback stands in for an absent key only. A key that is there but of another type throws:
// with fallback 1, {} gives 1, {"usageLogs":5} gives 5 and {"usageLogs":"x"} raises the library's
// type error.
template <typename T>
T optional(const json& payload, const char* key, T fallback)
{
    return has(payload, key) ? payload.at(key).get<T>() : fallback;
}

// Required keys are indexed: a missing key reads as null and fails the conversion.
template <typename T>
T required(json& payload, const char* key)
{
    // The payload is a mutable reference because this operator[] inserts the missing key as null;
    // the const form may not be used on an absent key. An empty payload was parsed to null, which
    // the indexing turns into an object, so it fails in the same way.
    return payload[key].get<T>();
}

VariantMap flatten(const json& data)
{
    VariantMap map;
    map.fromJson(data);
    return map;
}

// The result of a remote call that returns nothing: makeRPCResponseOK writes "data" regardless, so
// the caller sees "data":null beside "completed":true.
json noData() { return json(); }

// Handed to makeCardMessage once a card was obtained; the payload gets an "error" member only for
// a code other than 0.
const RFID::Error NoError;

} // namespace

// Configuration -----------------------------------------------------------------------------

json Service::maskedConfig() const { return RFID::Config::masked(config().toJson()); }

// Replaces the section as a whole: the payload is laid over the defaults, not over the current
// values, so a key left out of it goes back to its default. Parsing and the type checks come
// before the lock, so a payload that throws leaves m_config as it was. An empty payload is null,
// not an object, and is refused.
json Service::replaceConfig(const std::string& payload)
{
    Config fresh(parseJson(payload));
    // Keys of the wrong type would make every later publication and reconnection fail.
    (void)fresh.url();
    (void)fresh.username();
    (void)fresh.password();
    // Doubles as the type check of "base", which is why it too is read before anything is stored.
    const std::string newBase = fresh.base();
    {
        // Comparison and replacement share one lock, because client callbacks read and can also
        // replace m_config when they fall back to earlier settings.
        std::lock_guard<std::mutex> g(m_configMutex);
        // Only a changed base asks for a reconnection; a new URL or new credentials wait for the
        // next connection attempt. onMessage acts on the flag after publishing the answer, and
        // that answer already goes out under the new base, since publish reads it from m_config.
        if (m_config.base() != newBase)
            m_reconnectForBase = true;
        m_config = fresh;
    }
    // Built from the local copy, so the answer shows what this call stored even if another thread
    // changes m_config after the lock is released.
    return RFID::Config::masked(fresh.toJson());
}

// Retained, so the broker hands the latest section to clients that subscribe later.
Message Service::getConfig(const std::string&) { return Message{"config", dump(maskedConfig()), 0, true}; }

// Success republishes the retained "config" topic with the new section. Failure goes to the
// "error" topic, where the "command" member reads "error" rather than "config/set".
Message Service::setConfig(const std::string& payload)
{
    json shown;
    try {
        shown = replaceConfig(payload);
    } catch (const std::exception& e) {
        return makeErrorMessage("error", -1, e.what());
    }
    return Message{"config", dump(shown), 0, true};
}

Message Service::rpcGetConfig(const std::string& command, const std::string& id, const std::string&)
{
    return makeRPCResponseOK(command, id, maskedConfig());
}

// Shares replaceConfig with setConfig but answers only on the response topic, and that message is
// not retained.
Message Service::rpcSetConfig(const std::string& command, const std::string& id, const std::string& payload)
{
    json shown;
    try {
        shown = replaceConfig(payload);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    return makeRPCResponseOK(command, id, shown);
}

// Reader --------------------------------------------------------------------------------------

namespace {

// The arguments of "enable", read by one function for both the plain and the remote form so that
// their defaults stay equal. An empty payload gives {false, 1, 0}; {"autoread":true} gives {true,
// 1, 0}.
struct EnableRequest
{
    bool autoread;
    uint64_t usageLogs;
    uint64_t topupLogs;
};

EnableRequest enableRequest(const std::string& payload)
{
    const json p = parseJson(payload);
    return {optional<bool>(p, "autoread", false), optional<uint64_t>(p, "usageLogs", 1),
            optional<uint64_t>(p, "topupLogs", 0)};
}

} // namespace

// Success returns a Message with an empty topic, which onMessage takes as nothing to publish. A
// bad payload is reported with code -1, a refusal by the manager with the manager's own error.
Message Service::enableRF(const std::string& payload)
{
    EnableRequest r;
    try {
        r = enableRequest(payload);
    } catch (const std::exception& e) {
        return makeErrorMessage("enable", -1, e.what());
    }
    if (!m_manager.enableRF(r.autoread, r.usageLogs, r.topupLogs))
        return makeErrorMessage("enable", m_manager.error());
    return {};
}

Message Service::rpcEnableRF(const std::string& command, const std::string& id, const std::string& payload)
{
    EnableRequest r;
    // Payload errors are caught here so that the caller gets one answer, on its response topic.
    // Left to onMessage, the same exception would be published on "error" as well.
    try {
        r = enableRequest(payload);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    // The manager's error is read straight after the failed call, before another call could
    // replace it.
    if (!m_manager.enableRF(r.autoread, r.usageLogs, r.topupLogs))
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, noData());
}

Message Service::disableRF(const std::string&)
{
    if (!m_manager.disableRF())
        return makeErrorMessage("disable", m_manager.error());
    return {};
}

// The payload is ignored. Unlike disableRF, this form answers on success too, since the caller
// waits on its response topic.
Message Service::rpcDisableRF(const std::string& command, const std::string& id, const std::string&)
{
    if (!m_manager.disableRF())
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, noData());
}

// While no queued command is pending, answerAtOnce runs the info, status and config getters on the
// client's callback thread, and after an exception they run again from the queue. They must
// therefore change nothing.
Message Service::getInfo(const std::string&) { return makeInfoMessage(m_manager.info()); }
Message Service::getStatus(const std::string&) { return makeStatusMessage(m_manager.status()); }

// Uses infoToJson, so the answer lacks the device "uid" that the retained "info" message carries.
Message Service::rpcGetInfo(const std::string& command, const std::string& id, const std::string&)
{
    return makeRPCResponseOK(command, id, infoToJson(m_manager.info()));
}

Message Service::rpcGetStatus(const std::string& command, const std::string& id, const std::string&)
{
    return makeRPCResponseOK(command, id, statusToJson(m_manager.status()));
}

// Buzzer and LEDs ---------------------------------------------------------------------------

Message Service::beepBuzzer(const std::string& payload)
{
    // No try here: a missing or mistyped key throws out to onMessage, which publishes the text on
    // "error" under the command's topic. All four keys are needed, and reading them before the
    // manager is called keeps a bad payload from sounding anything.
    json p = parseJson(payload);
    const int volume = required<int>(p, "volume");
    const int frequency = required<int>(p, "frequency");
    const int onMs = required<int>(p, "on_msec");
    const int offMs = required<int>(p, "off_msec");
    // The result is dropped, so a beep the manager refuses gives no answer in this form;
    // rpcBeepBuzzer reports it.
    m_manager.beep(volume, frequency, onMs, offMs);
    return {};
}

Message Service::rpcBeepBuzzer(const std::string& command, const std::string& id, const std::string& payload)
{
    // Declared outside the try so that the catch covers reading the payload only, and the
    // manager's failure keeps its own code below.
    int volume, frequency, onMs, offMs;
    try {
        json p = parseJson(payload);
        volume = required<int>(p, "volume");
        frequency = required<int>(p, "frequency");
        onMs = required<int>(p, "on_msec");
        offMs = required<int>(p, "off_msec");
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    if (!m_manager.beep(volume, frequency, onMs, offMs))
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, noData());
}

Message Service::beepBuzzerValid(const std::string&)
{
    m_manager.beepOK();
    return {};
}

Message Service::beepBuzzerInvalid(const std::string&)
{
    m_manager.beepError();
    return {};
}

// Reads the LED state from "mask" or, without that key, from the four colour flags; a mask hides
// the colours. Text that is not a number is returned in `failure` for the caller to log and
// answer, while a mask that is not a string throws.
Service::LedRequest Service::ledRequest(const json& p)
{
    LedRequest request;
    if (has(p, "mask")) {
        request.fromMask = true;
        const std::string text = p.at("mask").get<std::string>();
        try {
            // The text is read as hexadecimal, with or without "0x", up to the first character
            // that does not fit, and cut to one byte: "0A" gives 10, "1FF" is 511 and gives 255.
            // Text without any leading digit throws and is caught below.
            request.mask = static_cast<unsigned char>(std::stoul(text, nullptr, 16) & 0xFF);
        } catch (const std::exception& e) {
            request.failure = e.what();
        }
        return request;
    }
    // A flag that is absent or not a boolean counts as off instead of failing the request.
    auto on = [&](const char* key) { return has(p, key) && p.at(key).is_boolean() && p.at(key).get<bool>(); };
    // One bit for each colour: {"red":true,"blue":true} gives 8 | 1 = 9, and an object naming no
    // colour gives 0.
    request.mask = static_cast<unsigned char>((on("red") ? 8 : 0) | (on("green") ? 4 : 0) | (on("yellow") ? 2 : 0) |
                                              (on("blue") ? 1 : 0));
    return request;
}

Message Service::setLed(const std::string& payload)
{
    // Checked before parsing so that the answer is this fixed text, not the parser's. An empty
    // payload is refused here too, although parseJson would have read it as null.
    if (!json::accept(payload)) {
        log(Log::Error, "ERROR : Malformed json");
        return makeErrorMessage("error", -1, "Malformed json");
    }
    const LedRequest request = ledRequest(parseJson(payload));
    if (!request.failure.empty()) {
        log(Log::Error, "ERROR : Mask value not a hex string : %s ", request.failure.c_str());
        return makeErrorMessage("error", -1, request.failure);
    }
    // The manager's failure is reported only for a request by colours. One by mask ends like a
    // success either way: no answer here, "completed":true in rpcSetLed.
    if (!m_manager.setLed(request.mask) && !request.fromMask)
        return makeErrorMessage("error", -1, "Failed to set Led");
    return {};
}

Message Service::rpcSetLed(const std::string& command, const std::string& id, const std::string& payload)
{
    if (!json::accept(payload)) {
        log(Log::Error, "ERROR : Malformed json");
        return makeRPCResponseError(command, id, -1, "Malformed json", json());
    }
    // A "mask" that is not a string throws past this method; onMessage then answers on both
    // "error" and the response topic.
    const LedRequest request = ledRequest(parseJson(payload));
    if (!request.failure.empty()) {
        log(Log::Error, "ERROR : Mask value not a hex string : %s ", request.failure.c_str());
        return makeRPCResponseError(command, id, -1, request.failure, json());
    }
    if (!m_manager.setLed(request.mask) && !request.fromMask)
        return makeRPCResponseError(command, id, -1, "Failed to set Led", json());
    return makeRPCResponseOK(command, id, noData());
}

// Cards ---------------------------------------------------------------------------------------

Message Service::readCard(const std::string& payload)
{
    // Each key is optional, so an empty payload reads with template "auto", 1 usage log and 0
    // top-up logs. A key of the wrong type throws to onMessage.
    const json p = parseJson(payload);
    const auto templateName = optional<std::string>(p, "template", "auto");
    const auto usageLogs = optional<uint64_t>(p, "usageLogs", 1);
    const auto topupLogs = optional<uint64_t>(p, "topupLogs", 0);
    auto card = m_manager.readCard(templateName, usageLogs, topupLogs);
    // A null card is the manager's sign of failure and must be tested before a builder is called,
    // because the builders dereference it. Success goes to "card/readResp", failure to "error"
    // with command "card/read".
    if (!card)
        return makeErrorMessage("card/read", m_manager.error());
    return makeCardMessage("card/readResp", card, NoError);
}

Message Service::rpcReadCard(const std::string& command, const std::string& id, const std::string& payload)
{
    std::string templateName;
    uint64_t usageLogs, topupLogs;
    try {
        const json p = parseJson(payload);
        templateName = optional<std::string>(p, "template", "auto");
        usageLogs = optional<uint64_t>(p, "usageLogs", 1);
        topupLogs = optional<uint64_t>(p, "topupLogs", 0);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    auto card = m_manager.readCard(templateName, usageLogs, topupLogs);
    if (!card)
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, cardToJson(card));
}

Message Service::writeCard(const std::string& payload)
{
    const json p = parseJson(payload);
    // Without "data" a null is flattened, so the manager is still called and decides what such a
    // write means.
    const VariantMap data = flatten(has(p, "data") ? p.at("data") : json());
    const auto templateName = optional<std::string>(p, "template", "auto");
    const auto uid = optional<std::string>(p, "uid", "");
    auto card = m_manager.writeCard(data, templateName, uid);
    if (!card)
        return makeErrorMessage("card/write", m_manager.error());
    return makeCardMessage("card/written", card, NoError);
}

Message Service::rpcWriteCard(const std::string& command, const std::string& id, const std::string& payload)
{
    std::string templateName, uid;
    VariantMap data;
    try {
        const json p = parseJson(payload);
        templateName = optional<std::string>(p, "template", "auto");
        uid = optional<std::string>(p, "uid", "");
        data = flatten(has(p, "data") ? p.at("data") : json());
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    auto card = m_manager.writeCard(data, templateName, uid);
    if (!card)
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, cardToJson(card));
}

Message Service::createCard(const std::string& payload)
{
    json p = parseJson(payload);
    // The template has no "auto" fallback here, unlike reading and writing: without the key the
    // command fails before the manager is called.
    const auto templateName = required<std::string>(p, "template");
    VariantMap data;
    if (has(p, "data"))
        data = flatten(p.at("data"));
    // Two keys are accepted and "prePerso" wins when both are there:
    // {"prePersoCard":true,"prePerso":false} gives false. With neither it is false.
    bool prePerso = optional<bool>(p, "prePersoCard", false);
    if (has(p, "prePerso"))
        prePerso = p.at("prePerso").get<bool>();
    auto card = m_manager.createCard(templateName, prePerso, data);
    if (!card)
        return makeErrorMessage("card/created", m_manager.error());
    return makeCardMessage("card/created", card, NoError);
}

// Takes the same arguments as createCard except that only "prePersoCard" is read for the flag.
Message Service::rpcCreateCard(const std::string& command, const std::string& id, const std::string& payload)
{
    std::string templateName;
    VariantMap data;
    bool prePerso;
    try {
        json p = parseJson(payload);
        templateName = required<std::string>(p, "template");
        if (has(p, "data"))
            data = flatten(p.at("data"));
        prePerso = optional<bool>(p, "prePersoCard", false);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
    auto card = m_manager.createCard(templateName, prePerso, data);
    if (!card)
        return makeRPCResponseError(command, id, m_manager.error());
    return makeRPCResponseOK(command, id, cardToJson(card));
}

// SAMs ----------------------------------------------------------------------------------------

Message Service::enableSAM(const std::string& payload) { return switchSAM("sam/enable", payload, true); }

Message Service::disableSAM(const std::string& payload) { return switchSAM("sam/disable", payload, false); }

// The body of both plain SAM switches; `command` only names the command in an error. A payload
// without "slot" means slot 0, and success publishes nothing.
Message Service::switchSAM(const std::string& command, const std::string& payload, bool enable)
{
    int slot;
    try {
        slot = optional<int>(parseJson(payload), "slot", 0);
    } catch (const std::exception& e) {
        return makeErrorMessage(command, -1, e.what());
    }
    if (!(enable ? m_manager.enableSam(slot) : m_manager.disableSam(slot)))
        return makeErrorMessage(command, m_manager.error());
    return {};
}

// Turns a SAM command topic and its payload into the name and arguments for the manager.
// "sam/command" takes the name from the payload; otherwise the four characters of "sam/" are cut
// off, so "sam/unlock" gives "unlock". Some top-level keys are then moved into `args`, where they
// replace entries of the same name.
void Service::samArguments(const std::string& command, const json& payload, std::string& name, json& args)
{
    json p = payload;
    if (command == "sam/command")
        name = required<std::string>(p, "command");
    else
        name = command.size() > 4 ? command.substr(4) : std::string();
    // Null when absent; the first assignment to args["key"] turns it into an object. An "args"
    // that is neither null nor an object makes that assignment throw, and rpcSamCommand reports
    // it.
    args = has(p, "args") ? p.at("args") : json();
    if (command == "sam/unlock" && has(p, "key"))
        args["key"] = p.at("key");
    // The short form of a MAC request: {"keyRefPos":3} becomes {"key":{"position":3,"version":0}},
    // and "macTruncate" is passed as "size". Without "keyRefPos" none of these keys is looked at
    // and "args" goes through as given.
    if (command == "sam/generateMac" && has(p, "keyRefPos")) {
        args["key"] = json{{"position", p.at("keyRefPos")}, {"version", has(p, "keyRefVer") ? p.at("keyRefVer") : json(0)}};
        if (has(p, "macTruncate"))
            args["size"] = p.at("macTruncate");
        if (has(p, "data"))
            args["data"] = p.at("data");
        if (has(p, "filename"))
            args["filename"] = p.at("filename");
    }
}

Message Service::rpcSamCommand(const std::string& command, const std::string& id, const std::string& payload)
{
    // The try spans the manager call as well, so an exception from either the payload or the
    // command ends in one response. Unlike enableSAM and disableSAM, "slot" is required here;
    // "channel" falls back to 0.
    try {
        json p = parseJson(payload);
        const int slot = required<int>(p, "slot");
        const int channel = optional<int>(p, "channel", 0);
        std::string name;
        json args;
        samArguments(command, p, name, args);
        json result;
        if (!m_manager.samCommand(slot, channel, name, args, result))
            return makeRPCResponseError(command, id, m_manager.error());
        return makeRPCResponseOK(command, id, result);
    } catch (const std::exception& e) {
        return makeRPCResponseError(command, id, -1, e.what(), json());
    }
}

} // namespace IPC::MQTT
