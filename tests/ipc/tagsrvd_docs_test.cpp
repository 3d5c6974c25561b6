// The user documentation against the program: the topic tables of docs/mqtt-api.md are the
// topics the MQTT service handles, the command table of docs/tcp-protocol.md the TCP service's
// commands, and every error code the program has a text for is documented with that text
// (and no other code), so the documents cannot drift from the code.
#include "ipc/mqtt/MQTTService.h"
#include "ipc/tcp/TCPError.h"
#include "ipc/tcp/TCPService.h"
#include "rfid/Error.h"
#include "support/DocTables.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

const std::string MqttDoc = VORN_SOURCE_DIR "/docs/mqtt-api.md";
const std::string TcpDoc = VORN_SOURCE_DIR "/docs/tcp-protocol.md";

std::set<std::string> firstCells(const std::string& doc, const std::string& table)
{
    std::set<std::string> out;
    for (const auto& row : test::docTable(doc, table))
        out.insert(row.at(0));
    return out;
}

template <typename Map> std::set<std::string> keys(const Map& map)
{
    std::set<std::string> out;
    for (const auto& entry : map)
        out.insert(entry.first);
    return out;
}

// code -> text of a table whose first cell is the code ("25600 (0x6400)" counts by its number).
std::map<long, std::string> codeTable(const std::string& doc, const std::string& table)
{
    std::map<long, std::string> out;
    for (const auto& row : test::docTable(doc, table)) {
        EXPECT_GE(row.size(), 2u) << table;
        const long code = std::stol(row.at(0));
        EXPECT_TRUE(out.emplace(code, row.at(1)).second) << table << ": code " << code << " twice";
    }
    return out;
}

} // namespace

TEST(TagsrvdDocs, TopicTablesAreTheHandledTopics)
{
    EXPECT_EQ(firstCells(MqttDoc, "tagsrvd plain requests"), keys(IPC::MQTT::Service::MessageHandlers));
    EXPECT_EQ(firstCells(MqttDoc, "tagsrvd remote calls"), keys(IPC::MQTT::Service::RpcMessageHandlers));
}

TEST(TagsrvdDocs, TcpCommandTableIsTheServedCommands)
{
    std::set<std::string> served;
    for (const auto& entry : IPC::TCP::Service::m_commandTable) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", entry.first);
        served.insert(hex);
    }
    EXPECT_EQ(firstCells(TcpDoc, "tcp commands"), served);
}

// Every code with a text of its own in the program is in the tables with that text; the
// tables hold no other code. -1 stands for the parser's refusal, which has no table text.
TEST(TagsrvdDocs, ErrorTablesAreTheProgramsCodesAndTexts)
{
    std::map<long, std::string> documented = codeTable(MqttDoc, "tagsrvd error codes");
    for (const auto& [code, text] : codeTable(MqttDoc, "tagsrvd SAM codes"))
        EXPECT_TRUE(documented.emplace(code, text).second) << "code " << code << " in both tables";
    ASSERT_EQ(documented.count(-1), 1u);
    documented.erase(-1);

    const std::string unknown = RFID::Error(RFID::Error::UnknownError, "", nullptr).what();
    std::map<long, std::string> program;
    for (int code = 0; code <= 0xFFFF; ++code) {
        const std::string text = RFID::Error(code, "", nullptr).what();
        if (text != unknown || code == RFID::Error::UnknownError)
            program.emplace(code, text);
    }
    EXPECT_EQ(documented, program);

    std::map<long, std::string> tcp;
    for (int code = 0; code <= 0xFF; ++code) {
        const std::string text = IPC::TCP::Error(static_cast<IPC::TCP::Error::Code>(code)).str();
        if (text != "Unknown.")
            tcp.emplace(code, text);
    }
    EXPECT_EQ(codeTable(TcpDoc, "tcp error codes"), tcp);
}
