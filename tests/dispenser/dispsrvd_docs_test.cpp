// The user documentation against the dispenser program: the topic tables of docs/mqtt-api.md
// are the topics its MQTT service handles, and its error-code table holds every code the
// program names, with that name.
#include "dispenser/API/MQTT/Service.h"
#include "dispenser/ErrorCode.h"
#include "support/DocTables.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

const std::string MqttDoc = VORN_SOURCE_DIR "/docs/mqtt-api.md";

std::set<std::string> firstCells(const std::string& table)
{
    std::set<std::string> out;
    for (const auto& row : test::docTable(MqttDoc, table))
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

} // namespace

TEST(DispsrvdDocs, TopicTablesAreTheHandledTopics)
{
    using vorn::Quillomat::API::MQTT::Service;
    EXPECT_EQ(firstCells("dispsrvd plain requests"), keys(Service::mSubscriptions));
    EXPECT_EQ(firstCells("dispsrvd remote calls"), keys(Service::mRpcSubscriptions));
}

// Every documented code reads as documented; every code the program has a name of its own
// for ("UnknownError" stands for several) is documented.
TEST(DispsrvdDocs, ErrorTableIsTheProgramsCodesAndNames)
{
    std::map<int, std::string> documented;
    for (const auto& row : test::docTable(MqttDoc, "dispsrvd error codes")) {
        ASSERT_GE(row.size(), 2u);
        const int code = std::stoi(row.at(0));
        EXPECT_TRUE(documented.emplace(code, row.at(1)).second) << "code " << code << " twice";
        EXPECT_EQ(row.at(1), Helpers::ecToString(static_cast<ErrorCode>(code))) << "code " << code;
    }
    // The enumeration's value range (no fixed type): 0 to 31.
    for (int code = 0; code <= 31; ++code) {
        const std::string name = Helpers::ecToString(static_cast<ErrorCode>(code));
        if (name != "UnknownError") {
            EXPECT_EQ(documented.count(code), 1u) << "code " << code << " (" << name << ") is not documented";
        }
    }
}
