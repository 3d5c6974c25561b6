/*
 * Pins down the Base64 codec in both its forms, text strings and byte vectors. Fixed tables run
 * each input through both forms, so the two cannot drift apart unnoticed. Illegal input has to
 * raise one exact error from either form. A last test compares the encoder with OpenSSL's for
 * lengths 0 to 199 and decodes the result again.
 */
#include "Base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::string_literals;

TEST(Base64, EncodeTable)
{
    struct Case { std::string in, out; };
    for (const auto& c : {Case{"", ""}, Case{"M", "TQ=="}, Case{"Ma", "TWE="}, Case{"Man", "TWFu"},
                          Case{"foobar", "Zm9vYmFy"}, Case{"fooba", "Zm9vYmE="}, Case{"\xff\xfe\xfd", "//79"},
                          Case{"\0\0\0\0"s, "AAAAAA=="}}) {
        EXPECT_EQ(Base64::encode(c.in), c.out) << c.in;
        EXPECT_EQ(Base64::encodeV(std::vector<uint8_t>(c.in.begin(), c.in.end())), c.out) << c.in;
    }
}

TEST(Base64, DecodeTable)
{
    struct Case { std::string in, out; };
    // Padding and whitespace are skipped wherever they stand, and missing padding is accepted. A
    // lone "T" carries only 6 bits, too few for a byte, so it gives nothing; "TQ" carries 12 and
    // gives one byte.
    for (const auto& c : {Case{"", ""}, Case{"TWE", "Ma"}, Case{"TWE=", "Ma"}, Case{"TW E=", "Ma"},
                          Case{"T=WE", "Ma"}, Case{"TWFu\n", "Man"}, Case{"T", ""}, Case{"TQ", "M"},
                          Case{" \t\r\nTW\vFu\f==", "Man"}, Case{"====", ""}, Case{"//79", "\xff\xfe\xfd"},
                          Case{"Zm9v\r\nYmFy", "foobar"}}) {
        EXPECT_EQ(Base64::decode(c.in), c.out) << c.in;
        EXPECT_EQ(Base64::decodeV(c.in), std::vector<uint8_t>(c.out.begin(), c.out.end())) << c.in;
    }
}

TEST(Base64, IllegalCharactersThrow)
{
    // The s suffix keeps the NUL inside "TW\0E", which a plain literal would end at.
    for (const std::string& bad : {"TW-E"s, "TWE\x80"s, "\xffTWE"s, "TW_E"s, "TW\0E"s, "TWE."s, "a\x7f"s}) {
        for (int form = 0; form < 2; ++form) {
            try {
                if (form == 0)
                    Base64::decode(bad);
                else
                    Base64::decodeV(bad);
                ADD_FAILURE() << "no throw";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Data contains characters not legal in a base64 encoded string.");
            }
        }
    }
}

TEST(Base64, AgreesWithOpenSslAndRoundTrips)
{
    // The fixed seed makes a failing length repeatable.
    std::mt19937 rng(7);
    for (size_t len = 0; len < 200; ++len) {
        std::vector<uint8_t> data(len);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        if (len > 1) { data[0] = 0x00; data[1] = 0xFF; }
        std::string ours = Base64::encodeV(data);
        // The extra byte holds the NUL that EVP_EncodeBlock writes but does not count: for 4
        // bytes, 9 are reserved and 8 returned.
        std::string theirs(4 * ((len + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), data.data(), static_cast<int>(len));
        theirs.resize(static_cast<size_t>(n));
        ASSERT_EQ(ours, theirs) << len;
        ASSERT_EQ(Base64::decodeV(ours), data) << len;
        ASSERT_EQ(Base64::decode(Base64::encode(std::string(data.begin(), data.end()))),
                  std::string(data.begin(), data.end()));
    }
}
