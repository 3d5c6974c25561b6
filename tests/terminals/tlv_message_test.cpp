// The TLV payload of both terminal families: encoding of pushed integers, parsing of good,
// cut and overlong inputs, the round trip, and what a pop of an absent tag does in each.
#include "terminals/T2151/Message.h"
#include "terminals/cvend/Message.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// Checks the tag-length-value coding of two message classes through their public calls. The typed
// tests run the same tables over both and so fix what they share: one tag byte, a two-byte
// big-endian length, then the value. Two plain tests follow, one for the point where the classes
// differ, popping an absent tag, and one that compares parsing and serializing over many short
// inputs for T2151::Message alone.
template <typename M>
class TlvMessage : public ::testing::Test {};

using Classes = ::testing::Types<T2151::Message, cvend::Message>;
// A class added to Classes runs through every typed test; it needs a default constructor, one from
// bytes, and make() with and without bytes.
TYPED_TEST_SUITE(TlvMessage, Classes);

// The size decides how many low bytes are kept: 0x1FF in one byte leaves FF, a size of 6 is
// written as 4, and a size of 0 gives an element with no value. Tag 300 is 0x12C and goes out as
// 2C.
TYPED_TEST(TlvMessage, PushIntWritesTheLowBytesBigEndianInTheClampedSize)
{
    struct Case {
        int tag, size, value;
        Bytes wire;
    };
    const Case cases[] = {
        {16, 4, 1000, {0x10, 0x00, 0x04, 0x00, 0x00, 0x03, 0xE8}},
        {30, 2, 0x1234, {0x1E, 0x00, 0x02, 0x12, 0x34}},
        {9, 1, 0x1FF, {0x09, 0x00, 0x01, 0xFF}},
        {9, 6, 1, {0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01}},
        {12, 0, 77, {0x0C, 0x00, 0x00}},
        {300, 4, -1, {0x2C, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},  // only the tag's low byte travels
    };
    for (const auto& c : cases) {
        TypeParam m;
        m.pushInt(c.tag, c.size, c.value);
        EXPECT_EQ(m.serialize(), c.wire) << "pushInt(" << c.tag << ", " << c.size << ", " << c.value << ")";
    }
}

TYPED_TEST(TlvMessage, PopsTakeTheFirstElementOfATagInPushOrder)
{
    auto m = TypeParam::make();
    m->pushVec(21, {0xAA});
    m->pushInt(2, 1, 0);
    m->pushVec(21, {0xBB, 0xCC});
    m->pushStr(6, "T21xx");
    EXPECT_EQ(m->tags(), (std::vector<int>{21, 2, 21, 6}));
    // The order of the asked tags does not matter, one absent tag makes the answer false, and an
    // empty list is always contained.
    EXPECT_TRUE(m->contains(std::vector<int>{2, 6, 21}));
    EXPECT_TRUE(m->contains(std::vector<int>{}));
    EXPECT_FALSE(m->contains(std::vector<int>{2, 7}));
    // findTVL only looks: the popVec after it still gets the same AA element.
    EXPECT_EQ(m->findTVL(21)->value, Bytes{0xAA});
    EXPECT_EQ(m->popVec(21), Bytes{0xAA});
    EXPECT_EQ(m->popVec(21), (Bytes{0xBB, 0xCC}));
    EXPECT_FALSE(m->contains(21));
    EXPECT_EQ(m->popStr(6), "T21xx");
    EXPECT_EQ(m->tags(), std::vector<int>{2});
    m->clear();
    EXPECT_TRUE(m->tags().empty());
    EXPECT_FALSE(m->valid());  // clear leaves the flag; only deserialize sets it
}

// Parsing stops at the first incomplete element. In 01 00 01 07 02 00 the first four bytes form
// tag 1, then tag 2 lacks its second length byte, so the message is invalid but still holds tag 1.
TYPED_TEST(TlvMessage, ParsingReportsCutAndOverlongInputAndKeepsWhatCameBefore)
{
    struct Case {
        const char* name;
        Bytes wire;
        bool valid;
        std::vector<int> tags;
    };
    const Case cases[] = {
        {"empty", {}, true, {}},
        {"one element", {0x01, 0x00, 0x01, 0x07}, true, {1}},
        {"value cut", {0x01, 0x00, 0x02, 0x07}, false, {}},
        {"header cut after a good element", {0x01, 0x00, 0x01, 0x07, 0x02, 0x00}, false, {1}},
        {"lone tag byte", {0x05}, false, {}},
        {"zero length", {0x05, 0x00, 0x00}, true, {5}},
        {"two elements", {0x02, 0x00, 0x01, 0x00, 0x15, 0x00, 0x02, 0xFF, 0xFE}, true, {2, 21}},
    };
    for (const auto& c : cases) {
        TypeParam m(c.wire);
        EXPECT_EQ(m.valid(), c.valid) << c.name;
        EXPECT_EQ(m.tags(), c.tags) << c.name;
        // Compared for valid input only, since the bytes of a cut element are not kept and cannot
        // be written back.
        if (c.valid) {
            EXPECT_EQ(m.serialize(), c.wire) << c.name << ": the round trip gives the input back";
        }
    }
}

// Up to three bytes can never turn negative: FF FE is 65534. Four bytes fill the int, so a set top
// bit gives a negative number, and of five bytes the first is dropped.
TYPED_TEST(TlvMessage, PopIntReadsUnsignedAndEmptyAsZero)
{
    struct Case {
        Bytes value;
        int expected;
    };
    const Case cases[] = {
        {{0x07}, 7},
        {{}, 0},
        {{0xFF, 0xFE}, 65534},
        {{0x00, 0x00, 0x03, 0xE8}, 1000},
        {{0xFF, 0xFF, 0xFF, 0xFE}, -2},                    // the 32-bit pattern
        {{0x80, 0x00, 0x00, 0x00}, static_cast<int>(0x80000000u)},
        {{0x11, 0x22, 0x33, 0x44, 0x55}, 0x22334455},      // the last four bytes of a longer one
    };
    for (const auto& c : cases) {
        Bytes wire{0x05, 0x00, static_cast<uint8_t>(c.value.size())};
        wire.insert(wire.end(), c.value.begin(), c.value.end());
        auto m = TypeParam::make(wire);
        ASSERT_TRUE(m->valid());
        EXPECT_EQ(m->popInt(5), c.expected) << ::testing::PrintToString(c.value);
        EXPECT_TRUE(m->tags().empty());
    }
    // An element of zero length is present and gets removed by the pop, unlike an absent tag,
    // though the result is empty in both cases.
    auto m = TypeParam::make(Bytes{0x05, 0x00, 0x00});
    EXPECT_EQ(m->popVec(5), Bytes{});
    EXPECT_TRUE(m->tags().empty());
}

TEST(TlvMessageMissingTag, T2151AnswersEmptyAndCvendThrowsBothLeavingTheMessage)
{
    const Bytes wire{0x01, 0x00, 0x01, 0x07};
    T2151::Message t(wire);
    EXPECT_EQ(t.popInt(2), 0);
    EXPECT_EQ(t.popVec(2), Bytes{});
    EXPECT_EQ(t.popStr(2), "");
    EXPECT_EQ(t.serialize(), wire);

    cvend::Message c(wire);
    struct Case {
        const char* what;
        std::function<void()> pop;
    };
    // The lambdas share c by reference, so the checks after each pop also show that the failed
    // pops before it removed nothing.
    const Case cases[] = {
        {"missing tag type: int", [&] { c.popInt(2); }},
        {"missing tag type: vector", [&] { c.popVec(2); }},
        {"missing tag type: string", [&] { c.popStr(2); }},
    };
    for (const auto& k : cases) {
        try {
            k.pop();
            ADD_FAILURE() << "no exception for " << k.what;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), k.what);
        }
        EXPECT_EQ(c.serialize(), wire);
        EXPECT_TRUE(c.valid());
    }
}

// Lengths 0 to 7 over four symbols make 21845 inputs. An invalid one must not serialize to itself,
// or the parser would have rejected bytes that it kept in full.
TEST(TlvMessageRoundTrip, EveryInputThatParsesComesBackByteForByte)
{
    // All short inputs over a small alphabet that makes lengths of 0 to 2 likely.
    const uint8_t alphabet[] = {0x00, 0x01, 0x02, 0xFF};
    for (size_t len = 0; len <= 7; ++len) {
        size_t combos = 1;
        for (size_t i = 0; i < len; ++i)
            combos *= 4;
        for (size_t k = 0; k < combos; ++k) {
            Bytes in(len);
            size_t x = k;
            // Reads k as a base-4 number, lowest digit first, so each k gives a different input:
            // for len 2, k = 6 has the digits 2 and 1 and becomes 02 01.
            for (size_t i = 0; i < len; ++i, x /= 4)
                in[i] = alphabet[x % 4];
            T2151::Message m(in);
            if (m.valid())
                ASSERT_EQ(m.serialize(), in) << ::testing::PrintToString(in);
            else
                ASSERT_NE(m.serialize(), in);
        }
    }
}

}  // namespace
