// The card-data codecs: big-endian longs and byte runs, and pops that refuse to read past the
// end of what they are given.
#include "ByteCodec.h"

#include <gtest/gtest.h>

#include <stdexcept>

using ByteCodec::Bytes;

TEST(ByteCodec, RoundTripMostSignificantFirst)
{
    // Four bytes for the long and three for the run leave four of the filler, which shows that the
    // pushes write nothing beyond their own bytes.
    Bytes record(11, 0xEE);
    auto out = record.begin();
    ByteCodec::pushReverseLong(out, 0x01020304);
    ByteCodec::pushVector(out, {0xA0, 0xA1, 0xA2});
    EXPECT_EQ(out, record.end() - 4);
    EXPECT_EQ(record, (Bytes{1, 2, 3, 4, 0xA0, 0xA1, 0xA2, 0xEE, 0xEE, 0xEE, 0xEE}));

    Bytes::const_iterator in = record.cbegin();
    const auto end = record.cend();
    EXPECT_EQ(ByteCodec::popReverseLong(in, end), 0x01020304u);
    EXPECT_EQ(ByteCodec::popVector(in, end, 3), (Bytes{0xA0, 0xA1, 0xA2}));
    EXPECT_EQ(ByteCodec::popByte(in, end), 0xEE);
    // Taking zero bytes must not move the cursor, or the next pop would find fewer than three
    // fillers left.
    EXPECT_TRUE(ByteCodec::popVector(in, end, 0).empty());
    EXPECT_EQ(ByteCodec::popVector(in, end, 3), Bytes(3, 0xEE));
    EXPECT_EQ(in, end);
    EXPECT_TRUE(ByteCodec::popVector(in, end, 0).empty()) << "an empty field fits at the end";
}

TEST(ByteCodec, PopsPastTheEndThrowAndLeaveTheCursor)
{
    const Bytes three{1, 2, 3};
    for (size_t start = 0; start <= three.size(); ++start) {
        SCOPED_TRACE(start);
        const auto end = three.cend();
        Bytes::const_iterator it = three.cbegin() + static_cast<long>(start);
        // A long needs four bytes, so it fails from each start in a three-byte record.
        EXPECT_THROW(ByteCodec::popReverseLong(it, end), std::out_of_range);
        // One byte more than is left: from start 1, two remain and three are asked for.
        EXPECT_THROW(ByteCodec::popVector(it, end, three.size() - start + 1), std::out_of_range);
        if (start == three.size()) {
            EXPECT_THROW(ByteCodec::popByte(it, end), std::out_of_range);
        }
        EXPECT_EQ(it, three.cbegin() + static_cast<long>(start));
    }
    // A cursor already beyond the end it was given.
    Bytes::const_iterator it = three.cend();
    // The distance to the end is negative here. Even a request for zero bytes has to fail, so
    // comparing the count with an unsigned distance would not do.
    EXPECT_THROW(ByteCodec::popVector(it, three.cbegin() + 1, 0), std::out_of_range);
}
