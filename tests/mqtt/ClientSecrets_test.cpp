// Every log line of an MQTT session, at debug level with every log switch on, searched for
// the secrets the session carried: a broker password, a password set through a tree, a
// token and a key in payloads, and the same inside exception texts that go back to the
// sender. None of them may be in the log, as text or as hex in either case, with or
// without spaces.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Client.h"
#include "LambdaTree.h"
#include "String.h"
#include "support/LogCapture.h"
#include "support/Mosquitto.h"
#include "support/Sync.h"

using namespace std::chrono_literals;
using MQTT::Client;
using nlohmann::json;
using test::Mosquitto;
using testsync::waitUntil;

namespace {

// The forms in which a secret could show: itself, and its bytes as hex in upper and lower
// case, with and without a space between bytes. A secret written in hex is also searched
// for in the other case and with spaces.
std::vector<std::string> forms(const std::string& secret)
{
    std::vector<std::string> out{secret};
    for (auto& form : hexForms(String::toHex(reinterpret_cast<const uint8_t*>(secret.data()), secret.size())))
        out.push_back(std::move(form));
    const bool isHex = secret.size() % 2 == 0 &&
                       std::all_of(secret.begin(), secret.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (isHex) {
        // The secret itself is already first.
        const auto asText = hexForms(secret);
        out.insert(out.end(), asText.begin() + 1, asText.end());
    }
    return out;
}

// Lines that hold any form of any of the secrets.
std::vector<std::string> leaks(const LogCapture& cap, const std::vector<std::string>& secrets)
{
    std::vector<std::string> found;
    for (const auto& line : cap.messages())
        for (const auto& secret : secrets)
            for (const auto& form : forms(secret))
                if (line.find(form) != std::string::npos)
                    found.push_back(form + " in: " + line);
    return found;
}

void startLogging(Client& c, Mosquitto& broker, const std::string& user, const std::string& password)
{
    MQTT::Config cfg = c.getConfig();
    cfg.setUrl(broker.address());
    cfg.setClientId(c.getLogName() + "-" + std::to_string(getpid()));
    cfg.setUsername(user);
    cfg.setPassword(password);
    cfg.setLogPayload(true);
    cfg.setLogPublished(true);
    cfg.setLogReceived(true);
    cfg.setLogSubscriptions(true);
    cfg.setLogLowLevel(true);
    c.setConfig(cfg);
    c.start();
    ASSERT_TRUE(c.waitConnected(10000));
}

} // namespace

TEST(MQTTClientSecrets, NoSecretOfASessionReachesTheLog)
{
    const std::string brokerPassword = "Broker-Pw-7719";
    const std::string newPassword = "New-Password-4242";
    const std::string token = "tok-55aa-91";
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    const std::vector<std::string> secrets{brokerPassword, newPassword, token, key};

    Mosquitto::Options o;
    o.mode = Mosquitto::Mode::Password;
    o.users = {{"dev", brokerPassword}};
    Mosquitto broker(o);
    Log::setLevel(Log::Debug);
    LogCapture cap;

    // A settings node: its value carries the broker password, and a setter that refuses a
    // value names it in its exception.
    std::mutex mutex;
    json settings = {{"mqtt", {{"user", "dev"}, {"password", brokerPassword}}}};
    Signal<> changed;   // outlives the client, whose tree is bound to it
    LambdaTree tree;
    tree["config"] = LambdaTree(
        [&]() -> std::pair<bool, json> {
            std::lock_guard<std::mutex> g(mutex);
            return {true, settings};
        },
        [&](const json& v) -> std::pair<bool, json> {
            if (v.contains("refuse"))
                throw std::runtime_error("cannot take " + v.dump());
            std::lock_guard<std::mutex> g(mutex);
            settings.merge_patch(v);
            return {true, nullptr};
        },
        changed);

    Client server("vorn/x", "S");
    Client caller("c", "C");
    server.subscribeLambdaTree(tree, "");
    // Handlers that parse their payload strictly, or quote it in their exception.
    server.subscribeRpc("echo", [](const std::string&, const std::string& payload, const std::string&) {
        return Client::makeRpcCompleted(json::parse(payload));
    });
    server.subscribeCommand("cmd", [](const MQTT::Message& m) { throw std::runtime_error("bad " + m.payload); }, true);
    startLogging(server, broker, "dev", brokerPassword);
    server.updateLambdaTreeSubscriptions("", false);
    startLogging(caller, broker, "dev", brokerPassword);
    ASSERT_TRUE(cap.waitFor("[S::Client] Subscribed to topic 'vorn/x/config/set/request/+/+'."));

    // Setting a password through the tree, in both forms; the replies carry the settings.
    auto set = caller.rpc("vorn/x/config/set", json{{"mqtt", {{"password", newPassword}}}}.dump(), 10000);
    ASSERT_TRUE(set.first);
    EXPECT_NE(set.second.find(newPassword), std::string::npos);
    auto plain = caller.command("vorn/x/config/set", "vorn/x/config", json{{"sam", {{"unlockKey", key}}}}.dump(), 10000);
    ASSERT_TRUE(plain.first);
    EXPECT_NE(plain.second.find(key), std::string::npos);
    auto get = caller.rpc("vorn/x/config/get", "", 10000);
    ASSERT_TRUE(get.first);

    // Exception texts that quote the payload go back whole to the sender, not to the log.
    auto echo = caller.rpc("vorn/x/echo", R"({"token":")" + token, 10000);
    ASSERT_TRUE(echo.first);
    EXPECT_NE(echo.second.find(token), std::string::npos) << echo.second;
    auto cmd = caller.command("vorn/x/cmd", "vorn/x/error", json{{"token", token}}.dump(), 10000);
    ASSERT_TRUE(cmd.first);
    EXPECT_NE(cmd.second.find(token), std::string::npos) << cmd.second;
    auto refused = caller.command("vorn/x/config/set", "vorn/x/error", json{{"refuse", true}, {"password", newPassword}}.dump(), 10000);
    ASSERT_TRUE(refused.first);
    EXPECT_NE(refused.second.find(newPassword), std::string::npos) << refused.second;

    // The settings of both clients, printed.
    server.getConfig().print();
    caller.getConfig().print();
    server.stop();
    caller.stop();
    Log::setLevel(Log::Info);

    // The session was logged in full: payload lines of both layers, with the masks in them.
    EXPECT_TRUE(cap.contains("[S::Client] Handling LambdaTree RPC 'config' '{\"mqtt\":{\"password\":\"********\"}}'"));
    size_t dataLines = 0, maskedLines = 0;
    for (const auto& m : cap.messages()) {
        dataLines += m.rfind("[MQTTClient] Data      = '", 0) == 0;
        maskedLines += m.find("********") != std::string::npos;
    }
    EXPECT_GT(dataLines, 10u);
    EXPECT_GT(maskedLines, 10u);
    EXPECT_TRUE(cap.contains("[S::Client] Handling of topic 'vorn/x/cmd' failed: exception std::runtime_error"));

    const std::vector<std::string> found = leaks(cap, secrets);
    EXPECT_TRUE(found.empty()) << found.size() << " lines, first: " << (found.empty() ? "" : found[0]);
}
