/*
 * Builds the JSON request for the daemon that owns a lent SAM and reduces its answer to one int,
 * where 0 means success. execute sends a request made by makeRequest through the client's rpc and
 * hands the reply text to readReply, which checks it step by step. Exceptions on that path end as
 * NoDiagnosis, while elementAtr lets its own through to the caller. Nothing is kept between calls.
 */
#include "samshare/RemoteSamRpc.h"

#include "Log.h"
#include "String.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

namespace RFID {
namespace RemoteSamRpc {

std::vector<uint8_t> elementAtr(const nlohmann::json& element)
{
    // Absence gives empty bytes, but an "atr" that is present and null throws the JSON library's
    // type error.
    if (!element.is_object() || !element.contains("atr")) return {};
    return String::fromHex(element.at("atr").get<std::string>());
}

bool elementUnlocked(const nlohmann::json& element)
{
    if (!element.is_object()) return false;
    const auto found = element.find("unlocked");
    // The type is tested before get, which would throw for another type; 1 or "true" therefore
    // counts as not unlocked.
    return found != element.end() && found->is_boolean() && found->get<bool>();
}

bool connected(const std::shared_ptr<MQTT::Client>& client)
{
    return client && client->isRunning() && client->isConnected();
}

nlohmann::json makeRequest(const std::string& command, int slot, int channel, nlohmann::json args)
{
    return nlohmann::json{{"command", command}, {"slot", slot}, {"channel", channel}, {"args", std::move(args)}};
}

int readReply(const std::string& reply, nlohmann::json& data)
{
    try {
        const nlohmann::json parsed = nlohmann::json::parse(reply);
        if (!parsed.is_object()) return NoDiagnosis;
        const auto completed = parsed.find("completed");
        if (completed == parsed.end() || !completed->is_boolean()) return NoDiagnosis;
        if (completed->get<bool>()) {
            const auto found = parsed.find("data");
            data = found == parsed.end() ? nlohmann::json() : *found;
            return 0;
        }
        const auto error = parsed.find("error");
        if (error == parsed.end() || !error->is_object()) return NoDiagnosis;
        const auto code = error->find("code");
        if (code == error->end() || !code->is_number_integer()) return NoDiagnosis;
        // Capped before the cast: 18446744073709551615 would otherwise turn into -1 and pass as a
        // code of the owner. Capped, it fails the int range check and gives NoDiagnosis.
        const int64_t value = code->is_number_unsigned()
                                  ? static_cast<int64_t>(std::min<uint64_t>(code->get<uint64_t>(), INT64_MAX))
                                  : code->get<int64_t>();
        // A failure must never come back as success, nor as a number the caller cannot hold.
        if (value == 0 || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            return NoDiagnosis;
        return static_cast<int>(value);
    } catch (const std::exception&) {
        return NoDiagnosis;
    }
}

int execute(const std::shared_ptr<MQTT::Client>& client, const std::string& prefix, const nlohmann::json& request,
            nlohmann::json& data)
{
    // Stopped: its manager is gone, and no reply can come.
    if (!client || !client->isRunning()) return NoDiagnosis;
    // dump is inside the try as well, since it throws on text that is not valid UTF-8.
    try {
        const std::string target = prefix + "/sam/command";
        const auto [answered, reply] = client->rpc(target, request.dump(), TimeoutMs);
        if (!answered) {
            // The command name is ours; the prefix came from a status topic and is only an argument.
            Log::warning("[MqttAdapter] WARN: No reply from %.200s to %s", prefix.c_str(),
                         request.value("command", std::string()).c_str());
            return NoDiagnosis;
        }
        const int status = readReply(reply, data);
        // An owner that itself sends code 28416 (0x6F00) is logged here too; its other codes are
        // returned without a log line.
        if (status == NoDiagnosis)
            Log::warning("[MqttAdapter] WARN: Malformed or failed reply from %.200s to %s", prefix.c_str(),
                         request.value("command", std::string()).c_str());
        return status;
    } catch (const std::exception& e) {
        Log::error("[MqttAdapter] ERROR: %s", e.what());
        return NoDiagnosis;
    }
}

} // namespace RemoteSamRpc
} // namespace RFID
