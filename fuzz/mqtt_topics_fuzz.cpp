// Outside topic and payload bytes through MQTT::Client: its topic parsers and matchers, and
// the whole dispatch of a received message into command, RPC and LambdaTree handlers, with
// payloads of any nesting, and the payload's masked form for the log. The first byte picks
// the split between a filter (or removed part) and the rest; the rest is the topic up to its
// first NUL and the payload after it. The base is fixed. Checks the invariants that the
// dispatch relies on; the sanitizers and the process staying alive check the rest (no deep
// recursion, no wild reply topic).
#include "Client.h"
#include "KeyPath.h"
#include "LambdaTree.h"
#include "Secrets.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Aborts when a value deeper than the value model's bound got through to a handler.
void mustBeBounded(const json& value)
{
    try {
        KeyPath::checkDepth(value);
    } catch (const std::out_of_range&) {
        std::abort();
    }
}

struct Fixture {
    Fixture()
    {
        // The client is never connected: every answer it tries is refused and logged. The
        // lines go nowhere.
        Log::setHook([](int, const std::string&) {}, false);
        LambdaTree tree;
        tree["n"] = LambdaTree([this]() -> std::pair<bool, json> { return {true, value}; },
                               [this](const json& v) -> std::pair<bool, json> {
                                   mustBeBounded(v);
                                   value = v;
                                   return {true, nullptr};
                               },
                               changed);
        tree["g"]["leaf"] = LambdaTree([]() -> std::pair<bool, json> { return {true, json{{"a", {1, 2}}}}; });
        client.subscribeLambdaTree(tree, "");
        client.updateLambdaTreeSubscriptions("", false);
        client.subscribeCommand("cmd/#", [](const MQTT::Message&) {}, true);
        client.subscribeRpc("r/+", [](const std::string&, const std::string& payload, const std::string&) {
            const json v = KeyPath::parse(payload);
            return MQTT::Client::makeRpcCompleted(v);
        });
    }

    json value = 0;
    Signal<> changed;   // outlives the client, whose tree is bound to it
    MQTT::Client client{"a/b", "F"};
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    MQTT::Client& client = fixture().client;
    size_t split = 1 + data[0] % 64;
    if (split > size)
        split = size;
    const std::string filter(reinterpret_cast<const char*>(data + 1), split - 1);
    const std::string rest(reinterpret_cast<const char*>(data + split), size - split);
    const size_t nul = rest.find('\0');
    const std::string topic = rest.substr(0, nul);
    const std::string payload = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

    const auto request = client.parseRpcTopicRequest(topic);
    // A parse either finds a name and an id under the base, or nothing at all.
    if (!request.name.empty()) {
        if (topic.rfind("a/b/", 0) != 0 || topic.find("/request/") == std::string::npos)
            std::abort();
        if (request.id.empty() && request.issuer.empty())
            std::abort();
    } else if (!request.id.empty() || !request.issuer.empty()) {
        std::abort();
    }
    const auto response = client.parseRpcTopicResponse(topic);
    if (!response.issuer.empty() || (!response.id.empty() && topic.find("/response/") == std::string::npos))
        std::abort();

    // Every topic matches itself, and '#' matches everything.
    if (!MQTT::Client::topicMatch(topic, topic) || !MQTT::Client::topicMatch(topic, "#"))
        std::abort();
    (void)MQTT::Client::topicMatch(topic, filter);

    const std::string removed = MQTT::Client::removeTopicPart(topic, filter);
    if (removed.size() > topic.size())
        std::abort();

    // The payload's form for a log line: JSON again, or only its length.
    const std::string shown = Secrets::maskedPayload(payload);
    if (!shown.empty() && shown[0] != '<' && nlohmann::json::parse(shown, nullptr, false).is_discarded())
        std::abort();

    // The whole dispatch: it answers what it can and lets nothing escape.
    client.onMessageReceived(topic, payload, data[0] % 3, (data[0] & 0x80) != 0);
    // A change of the tree's node runs its monitors, if a request enabled any.
    fixture().changed.emit();
    return 0;
}
