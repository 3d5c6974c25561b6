/*
 * Exercises an in-memory MQTT store through its persistence calls. Each test builds its own store,
 * so no content passes between them. Key listings go through one helper that turns them into a
 * plain vector.
 */
#include <gtest/gtest.h>

#include <mqtt/exception.h>

#include "MQTTMemoryPersistence.h"

namespace {

// Copies the keys by index, keeping their order, so one == can check order and content together.
std::vector<std::string> keysOf(const MQTTMemoryPersistence& p)
{
    auto k = p.keys();
    std::vector<std::string> out;
    for (size_t i = 0; i < k.size(); ++i)
        out.push_back(k[i]);
    return out;
}

} // namespace

TEST(MQTTMemoryPersistence, PutJoinsBuffersAndReplaces)
{
    MQTTMemoryPersistence p;
    p.open("id", "tcp://x:1");
    EXPECT_TRUE(keysOf(p).empty());
    std::string a = "ab", b, c = "c";
    p.put("k", {mqtt::string_view(a), mqtt::string_view(b), mqtt::string_view(c)});
    EXPECT_EQ(p.get("k"), "abc");
    // The explicit length 3 keeps both zero bytes; without it the string would end at the first
    // one and be empty.
    const std::string bin("\0x\0", 3);
    p.put("k", {mqtt::string_view(bin)});
    EXPECT_EQ(p.get("k"), bin);
    EXPECT_TRUE(p.contains_key("k"));
    EXPECT_FALSE(p.contains_key("K"));
    p.close();
    // Open and close keep the content for the next library client.
    p.open("id2", "tcp://y:1");
    EXPECT_EQ(p.get("k"), bin);
}

TEST(MQTTMemoryPersistence, KeysComeInByteOrder)
{
    MQTTMemoryPersistence p;
    std::string v = "v";
    for (const char* k : {"s-10", "c-2", "s-2", "\xff", "S-1", "c-10"})
        p.put(k, {mqtt::string_view(v)});
    // Bytes compare as unsigned, so "\xff" comes last, and "c-10" precedes "c-2" because '1' <
    // '2'.
    EXPECT_EQ(keysOf(p), (std::vector<std::string>{"S-1", "c-10", "c-2", "s-10", "s-2", "\xff"}));
    p.remove("c-2");
    EXPECT_EQ(keysOf(p).size(), 5u);
    p.clear();
    EXPECT_TRUE(keysOf(p).empty());
}

TEST(MQTTMemoryPersistence, MissingKeysRaiseCodeMinusTwo)
{
    MQTTMemoryPersistence p;
    try {
        p.get("nope");
        // FAIL() returns from the test, so the remove() check below runs only after get() has
        // thrown.
        FAIL() << "no exception";
    } catch (const mqtt::persistence_exception& e) {
        EXPECT_EQ(e.get_return_code(), -2);
        EXPECT_EQ(e.get_message(), "MQTTMemoryPersistance::get(): Key not found.");
    }
    try {
        p.remove("nope");
        FAIL() << "no exception";
    } catch (const mqtt::persistence_exception& e) {
        EXPECT_EQ(e.get_return_code(), -2);
    }
}
