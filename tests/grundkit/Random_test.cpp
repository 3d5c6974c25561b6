/*
 * Calls the sized, appending, array and single-byte forms of Random::generate and checks what they
 * leave in their targets, then pools bytes from these forms with 2000 further draws so that one
 * final loop tests parity and value coverage together.
 */
#include "Random.h"
#include "String.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

TEST(Random, DrawsAreOddParityDesKeys)
{
    auto oddParity = [](uint8_t b) { return __builtin_popcount(b) % 2 == 1; };
    Bytes five = Random::generate(5);
    EXPECT_EQ(five.size(), 5u);
    EXPECT_TRUE(Random::generate(0).empty());
    EXPECT_EQ(Random::generate(16).size(), 16u);
    EXPECT_EQ(Random::generate(17).size(), 17u);
    EXPECT_THROW(Random::generate(-1), std::length_error);

    // A vector passed in keeps its content and grows by eight bytes, here from 1 to 9.
    Bytes appended{0x42};
    Random::generate(appended);
    EXPECT_EQ(appended.size(), 9u);
    EXPECT_EQ(appended[0], 0x42);
    uint8_t raw[9];
    // Guard byte: the array form must fill only the first eight.
    raw[8] = 0x77;
    Random::generate(raw);
    EXPECT_EQ(raw[8], 0x77);
    uint8_t one = 0;
    Random::generate(one);

    // Many draws: odd parity everywhere, 128 possible byte values all reached, no repeats,
    // no weak or semi-weak DES key.
    const std::set<std::string> weak = {
        "0101010101010101", "FEFEFEFEFEFEFEFE", "E0E0E0E0F1F1F1F1", "1F1F1F1F0E0E0E0E",
        "011F011F010E010E", "1F011F010E010E01", "01E001E001F101F1", "E001E001F101F101",
        "01FE01FE01FE01FE", "FE01FE01FE01FE01", "1FE01FE00EF10EF1", "E01FE01FF10EF10E",
        "1FFE1FFE0EFE0EFE", "FE1FFE1FFE0EFE0E", "E0FEE0FEF1FEF1FE", "FEE0FEE0FEF1FEF1"};
    std::set<std::string> seen;
    std::set<uint8_t> values;
    Bytes all = five;
    // Skips the 0x42 set above: it has two bits set, so the parity check would fail on it.
    all.insert(all.end(), appended.begin() + 1, appended.end());
    all.insert(all.end(), raw, raw + 8);
    all.push_back(one);
    for (int i = 0; i < 2000; ++i) {
        Bytes draw = Random::generate(8);
        std::string h = String::toHex(draw);
        EXPECT_EQ(weak.count(h), 0u);
        EXPECT_TRUE(seen.insert(h).second) << "repeated draw " << h;
        all.insert(all.end(), draw.begin(), draw.end());
    }
    for (uint8_t b : all) {
        EXPECT_TRUE(oddParity(b)) << int(b);
        values.insert(b);
    }
    // Parity fixes one bit, leaving 2^7 values; some 16000 pooled bytes give about 125 hits per
    // value, so a gap by chance is negligible.
    EXPECT_EQ(values.size(), 128u);
}
