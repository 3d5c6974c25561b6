#pragma once

// A lending daemon for the borrower's tests: the fake lender script (a plain MQTT client that
// answers "<prefix>/sam/command/request/<id>" as it is told and prints every request) on a
// private broker.

#include "Client.h"
#include "Config.h"
#include "String.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/zqsam/ZQSam.h"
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

/// A ZQ SAM model and a DESFire card model that agree on a reload: the SAM holds the reload
/// key (IDcenter 1, VKSETissuer 3, key 4) and an authentication key (key 5); the card's
/// application ZQReloadAid has file 2 naming VKSETissuer 3, IDcenter 1 and ZQDivinput, card keys
/// 1 (reload) and 2 diversified from the SAM's, a purse in file 3 (50) and the reload counter in
/// file 1A.
const std::vector<uint8_t> ZQDivinput = String::fromHex("0011223344556677");
constexpr unsigned ZQReloadAid = 0x123456;
constexpr uint8_t ZQPurse = 0x03;

inline std::shared_ptr<Sim::ZQSam> zqReloadSam()
{
    auto sam = Sim::ZQSam::fromJson(R"({"kind":"zqsam","uid":"5A51000000000042","productionDate":"20231105",
        "batchNo":7,"mode":2,"version":"0302","hostSN":"0A0B0C0D","issuerKeyVersions":"0304","samTransSN":10,
        "balances":{"value":5000,"valueMax":10000,"count":3,"countMax":10,"days":0,"daysMax":366,
                    "minutes":0,"minutesMax":600}})");
    sam->setKey(1, 3, 5, String::fromHex("404142434445464748494A4B4C4D4E4F"));
    sam->setKey(1, 3, 4, String::fromHex("505152535455565758595A5B5C5D5E5F"));
    return sam;
}

inline std::shared_ptr<Sim::DESFireCard> zqReloadCard()
{
    std::vector<uint8_t> file(48, 0x00);
    file[6] = 0x03;
    file[7] = 0x01;
    std::copy(ZQDivinput.begin(), ZQDivinput.end(), file.begin() + 9);
    const auto cardKey = [](const char* samKey) {
        return String::toHex(Sim::ZQSam::cardKey(String::fromHex(samKey), ZQDivinput));
    };
    const nlohmann::json image = {
        {"kind", "desfire"},
        {"applications",
         {{{"aid", ZQReloadAid},
           {"keySettings", 15},
           {"numberOfKeys", 3},
           {"keys",
            {{{"key", std::string(32, '0')}, {"version", 0}},
             {{"key", cardKey("505152535455565758595A5B5C5D5E5F")}, {"version", 0}},
             {{"key", cardKey("404142434445464748494A4B4C4D4E4F")}, {"version", 0}}}},
           {"files",
            {{{"no", 2}, {"type", "data"}, {"commSet", 0}, {"accessRights", 61166}, {"size", 48},
              {"data", String::toHex(file)}},
             {{"no", ZQPurse}, {"type", "value"}, {"commSet", 1}, {"accessRights", 8464}, {"lowerLimit", 0},
              {"upperLimit", 100000}, {"value", 50}},
             {{"no", 26}, {"type", "value"}, {"commSet", 1}, {"accessRights", 8464}, {"lowerLimit", 0},
              {"upperLimit", 2147483647}, {"value", 1677721600}}}}}}}};
    return Sim::DESFireCard::fromJson(image.dump());
}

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
