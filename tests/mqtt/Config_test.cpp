/*
 * Checks the MQTT configuration object from three sides: the values a fresh one holds, what its
 * setters change, and the shape of its log lines. Settings are reached through typed accessors and
 * also by key with keys() and get(), so both the value and the stored Variant type are compared.
 * Where log output matters, a LogCapture records it, and its place relative to the constructor
 * decides whether the loading line is included.
 */
#include <gtest/gtest.h>

#include <syslog.h>

#include "Config.h"
#include "support/LogCapture.h"

TEST(MQTTConfig, DefaultsAndTheOneLoadingLine)
{
    LogCapture log;
    MQTT::Config c("a/b", "X");
    EXPECT_EQ(c.getUrl(), "127.0.0.1:1883");
    EXPECT_EQ(c.getUsername(), "");
    EXPECT_EQ(c.getPassword(), "");
    EXPECT_EQ(c.getClientId(), "");
    EXPECT_EQ(c.getBase(), "a/b");
    EXPECT_EQ(c.getKeepAlive(), 20u);
    EXPECT_FALSE(c.getLogPayload());
    EXPECT_FALSE(c.getLogPublished());
    EXPECT_FALSE(c.getLogSubscriptions());
    EXPECT_FALSE(c.getLogReceived());
    EXPECT_FALSE(c.getLogfmt());
    EXPECT_FALSE(c.getLogLowLevel());
    // Asserted rather than expected, because the checks below index element 0 and must not run on
    // an empty list.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, LOG_INFO);
    EXPECT_EQ(log.messages()[0],
              "lib=grundkit module=mqtt class=Config client=\"X\" "
              "message=\"Loading default configuration.\"");

    // The low-level switch has a getter but no key in this list, unlike the other log switches.
    EXPECT_EQ(c.keys(), (std::vector<std::string>{"base", "clientId", "keepAliveSec", "log/logfmt",
                                                  "log/payload", "log/published", "log/received",
                                                  "log/subscriptions", "password", "url",
                                                  "username"}));
    EXPECT_EQ(c.get("keepAliveSec").type(), Variant::Int);
    EXPECT_EQ(c.get("url").type(), Variant::Text);
    EXPECT_EQ(c.get("log/payload").type(), Variant::Bool);
}

TEST(MQTTConfig, SettersStoreAndReadBack)
{
    MQTT::Config c("a/b", "X");
    c.setUrl("ssl://h:8883");
    c.setUsername("u");
    c.setPassword("p");
    c.setClientId("id");
    c.setBase("c");
    c.setKeepAlive(60);
    c.setLogPayload(true);
    c.setLogPublished(true);
    c.setLogSubscriptions(true);
    c.setLogReceived(true);
    c.setLogLowLevel(true);
    EXPECT_EQ(c.getUrl(), "ssl://h:8883");
    EXPECT_EQ(c.getUsername(), "u");
    EXPECT_EQ(c.getPassword(), "p");
    EXPECT_EQ(c.getClientId(), "id");
    EXPECT_EQ(c.getBase(), "c");
    EXPECT_EQ(c.getKeepAlive(), 60u);
    // The default 20 is held as Int but setKeepAlive leaves a UInt, so getKeepAlive has to read
    // both.
    EXPECT_EQ(c.get("keepAliveSec").type(), Variant::UInt);
    EXPECT_TRUE(c.getLogPayload() && c.getLogPublished() && c.getLogSubscriptions() &&
                c.getLogReceived() && c.getLogLowLevel());

    // A copy carries the settings, the names and the low-level switch.
    MQTT::Config copy = c;
    EXPECT_EQ(copy.getBase(), "c");
    EXPECT_TRUE(copy.getLogLowLevel());

    // The constructor's base stays the default that loadDefaults writes again.
    c.loadDefaults();
    EXPECT_EQ(c.getBase(), "a/b");
    EXPECT_EQ(c.getKeepAlive(), 20u);
    // Reloading the defaults leaves this switch as set above, while base and keep-alive go back.
    EXPECT_TRUE(c.getLogLowLevel());
}

TEST(MQTTConfig, LogFormFollowsTheLogfmtSwitch)
{
    // The %d in the name must come out literally; if the name became part of the format string, it
    // would consume the 5 meant for x.
    MQTT::Config c("", "50%d name");
    // Created after the Config, so the constructor's loading line stays out of the exact
    // three-message list below.
    LogCapture log;
    c.log(Log::Warning, "x=%d %s", 5, "y");
    c.setLogfmt(true);
    c.log(Log::Error, "x=%d", 6);
    c.setLogfmt(false);
    c.log(Log::Info, "back");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[50%d name::Config] x=5 y",
                                  "lib=grundkit module=mqtt class=Config client=\"50%d name\" message=\"x=6\"",
                                  "[50%d name::Config] back",
                              }));
    EXPECT_EQ(log.lines()[0].priority, LOG_WARNING);
    EXPECT_EQ(log.lines()[1].priority, LOG_ERR);
}
