#pragma once

// A lending daemon for the borrower's tests: the fake lender script (a plain MQTT client that
// answers "<prefix>/sam/command/request/<id>" as it is told and prints every request) on a
// private broker.

#include "Client.h"
#include "Config.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace SamShareTesting {

class Lender {
public:
    Lender(test::Mosquitto& broker, std::string prefix, bool tls = false)
        : m_broker(broker), m_prefix(std::move(prefix)),
          m_process(arguments(broker, m_prefix, tls), test::Process::Options{true, true, "", {}})
    {
        EXPECT_TRUE(m_process.waitFor("READY", 20000)) << "the fake lender did not come up";
    }

    const std::string& prefix() const { return m_prefix; }

    /// Replies by command name ("*" for any other); a null reply leaves the request unanswered.
    void setReplies(const nlohmann::json& replies)
    {
        ASSERT_TRUE(m_broker.publish(m_prefix + "/fake/ctl", nlohmann::json{{"replies", replies}}.dump()));
        ++m_controls;
        ASSERT_TRUE(m_process.waitFor("CTL " + std::to_string(m_controls), 20000));
    }
    /// The same reply text for every command.
    void replyAll(const std::string& text) { setReplies({{"*", text}}); }

    /// The request payloads received so far.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> out;
        for (const auto& line : m_process.lines())
            if (line.rfind("REQUEST ", 0) == 0) out.push_back(line.substr(line.find(' ', 8) + 1));
        return out;
    }
    /// Waits for the request that follows the first `seen` ones; empty after the time-out.
    std::string waitRequest(size_t seen, int timeoutMs = 20000) const
    {
        std::vector<std::string> got;
        testsync::waitUntil(
            [&] {
                got = requests();
                return got.size() > seen;
            },
            testsync::Ms(timeoutMs));
        return got.size() > seen ? got[seen] : "";
    }

private:
    static std::vector<std::string> arguments(test::Mosquitto& broker, const std::string& prefix, bool tls)
    {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/samshare/fake_lender.py",
                                      std::to_string(broker.port()), prefix};
        if (tls) argv.push_back(broker.caFile());
        return argv;
    }

    test::Mosquitto& m_broker;
    std::string m_prefix;
    test::Process m_process;
    int m_controls = 0;
};

/// A client on the broker with no base, as the SAM manager has; connected on return.
inline std::shared_ptr<MQTT::Client> connectedClient(const std::string& url)
{
    auto client = std::make_shared<MQTT::Client>("", "MQTT");
    MQTT::Config config("", "MQTT");
    config.setBase("");
    config.setUrl(url);
    client->setConfig(config);
    client->start();
    EXPECT_TRUE(client->waitConnected(20000)) << "no connection to " << url;
    return client;
}

} // namespace SamShareTesting
