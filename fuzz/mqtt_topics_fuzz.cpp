// Outside topic bytes through MQTT::Client's topic parsers and matchers. The first byte
// picks the split between topic and filter (or removed part); the base is fixed. Checks the
// invariants that the dispatch relies on.
#include "Client.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

MQTT::Client& client()
{
    static MQTT::Client c("a/b", "F");
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t split = 1 + data[0] % 64;
    if (split > size)
        split = size;
    const std::string filter(reinterpret_cast<const char*>(data + 1), split - 1);
    const std::string topic(reinterpret_cast<const char*>(data + split), size - split);

    const auto request = client().parseRpcTopicRequest(topic);
    // A parse either finds a name and an id under the base, or nothing at all.
    if (!request.name.empty()) {
        if (topic.rfind("a/b/", 0) != 0 || topic.find("/request/") == std::string::npos)
            std::abort();
        if (request.id.empty() && request.issuer.empty())
            std::abort();
    } else if (!request.id.empty() || !request.issuer.empty()) {
        std::abort();
    }
    const auto response = client().parseRpcTopicResponse(topic);
    if (!response.issuer.empty() || (!response.id.empty() && topic.find("/response/") == std::string::npos))
        std::abort();

    // Every topic matches itself, and '#' matches everything.
    if (!MQTT::Client::topicMatch(topic, topic) || !MQTT::Client::topicMatch(topic, "#"))
        std::abort();
    (void)MQTT::Client::topicMatch(topic, filter);

    const std::string rest = MQTT::Client::removeTopicPart(topic, filter);
    if (rest.size() > topic.size())
        std::abort();
    return 0;
}
