/*
 * Checks TDES against published test vectors, against the openssl command line tool and against
 * itself by decrypting what it encrypted. Small helpers turn hex text into bytes, join key parts
 * and zero-fill data, so that the results can be compared block for block. The remaining tests fix
 * the contract around the cipher: accepted key lengths, what happens to outputs on failure, zero
 * filling, and how the initialisation vector carries over from call to call. The comparison with
 * the tool needs an openssl program on the path and a writable temporary directory.
 */
#include "String.h"
#include "TDES.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& h)
{
    return String::fromHex(h);
}

// Runs `openssl enc` on the data and returns its output: the independent oracle. Only hex
// texts made here reach the command line.
Bytes opensslEnc(const std::string& cipher, const Bytes& key, const Bytes& data, bool encrypt,
                 const Bytes* iv = nullptr)
{
    // Together with the process id, the counter gives each call its own file names, so neither
    // repeated calls nor test processes running side by side overwrite each other's data.
    static int counter = 0;
    std::string base = std::filesystem::temp_directory_path().string() + "/tdes_oracle_" +
                       std::to_string(::getpid()) + "_" + std::to_string(counter++);
    {
        // The stream is a temporary that is destroyed at the end of the statement, which flushes
        // and closes the file before the command reads it.
        std::ofstream(base + ".in", std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                            static_cast<std::streamsize>(data.size()));
    }
    // Padding and salt are switched off so that the output holds just the cipher blocks. The data
    // must therefore be a multiple of 8 bytes, which callers reach through padded(). Single DES
    // needs the legacy provider, and naming that one means the default provider has to be named
    // too.
    std::string cmd = "openssl enc -" + cipher + (encrypt ? " -e" : " -d") + " -nopad -nosalt -K " +
                      String::toHex(key) + (iv ? " -iv " + String::toHex(*iv) : std::string()) +
                      (cipher == "des-ecb" ? " -provider legacy -provider default" : "") + " -in " + base +
                      ".in -out " + base + ".out 2>/dev/null";
    int rc = std::system(cmd.c_str());
    std::ifstream in(base + ".out", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(base + ".in");
    std::filesystem::remove(base + ".out");
    // Checked after the files are removed, so a failing command leaves nothing behind. The
    // function still returns what it read, and the caller's comparison then fails as well.
    EXPECT_EQ(rc, 0) << cmd;
    return out;
}

// Rounds the length up to a full block with zero bytes, the same filling that TDES applies itself:
// 13 becomes (13 + 7) / 8 * 8 = 16, while 8 and 0 stay as they are.
Bytes padded(Bytes data)
{
    data.resize((data.size() + 7) / 8 * 8, 0);
    return data;
}

const Bytes K1 = hex("0123456789ABCDEF");
const Bytes K2 = hex("23456789ABCDEF01");
const Bytes K3 = hex("456789ABCDEF0123");

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(TDES, PublishedVectors)
{
    Bytes out;
    // FIPS 81, ECB: "Now is the time for all " under 0123456789ABCDEF.
    ASSERT_TRUE(TDES::encryptECB(K1, std::string("Now is the time for all "), out));
    EXPECT_EQ(String::toHex(out), "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
    // The classic single-DES example.
    ASSERT_TRUE(TDES::encryptECB(hex("133457799BBCDFF1"), hex("0123456789ABCDEF"), out));
    EXPECT_EQ(String::toHex(out), "85E813540F0AB405");
    // SP 800-67, three-key TDEA ECB.
    ASSERT_TRUE(TDES::encryptECB(cat({K1, K2, K3}), hex("5468652071756663" "6B2062726F776E20" "666F78206A756D70"), out));
    EXPECT_EQ(String::toHex(out), "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900");
    std::string text;
    ASSERT_TRUE(TDES::decryptECB(cat({K1, K2, K3}), out, text));
    // The spelling "qufck" is right: the sixth byte of the second word group in the hex text is
    // 0x66, the letter f.
    EXPECT_EQ(text, "The qufck brown fox jump");
    // FIPS 81, CBC: with K1 = K2 = K3 triple DES is single DES.
    Bytes iv = hex("1234567890ABCDEF");
    ASSERT_TRUE(TDES::encryptCBC(cat({K1, K1, K1}), std::string("Now is the time for all "), out, &iv));
    EXPECT_EQ(String::toHex(out), "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6");
    // After the call the vector holds the last cipher block, ready for a following call.
    EXPECT_EQ(String::toHex(iv), "683788499A7C05F6");
}

TEST(TDES, AgreesWithOpensslEnc)
{
    // The fixed seed makes the data the same on each run, so a failure can be repeated.
    std::mt19937 rng(99);
    auto random = [&](size_t n) { Bytes b(n); for (auto& x : b) x = static_cast<uint8_t>(rng()); return b; };
    // The lengths 1 and 13 need filling, 8 is one full block and 64 is eight.
    for (size_t len : {1u, 8u, 13u, 64u}) {
        Bytes data = random(len);
        Bytes k8 = random(8), k16 = random(16), k24 = random(24), iv = random(8);
        Bytes out, back;

        ASSERT_TRUE(TDES::encryptECB(k8, data, out));
        EXPECT_EQ(out, opensslEnc("des-ecb", k8, padded(data), true)) << len;
        ASSERT_TRUE(TDES::encryptECB(k16, data, out));
        EXPECT_EQ(out, opensslEnc("des-ede", k16, padded(data), true)) << len;
        ASSERT_TRUE(TDES::encryptECB(k24, data, out));
        EXPECT_EQ(out, opensslEnc("des-ede3", k24, padded(data), true)) << len;
        // Random bytes serve as cipher text here; without a padding check any full block can be
        // decrypted.
        ASSERT_TRUE(TDES::decryptECB(k24, padded(data), back));
        EXPECT_EQ(back, opensslEnc("des-ede3", k24, padded(data), false)) << len;

        // The call overwrites the vector it is given, so it works on a copy and the tool gets the
        // original.
        Bytes ivUsed = iv;
        ASSERT_TRUE(TDES::encryptCBC(k24, data, out, &ivUsed));
        EXPECT_EQ(out, opensslEnc("des-ede3-cbc", k24, padded(data), true, &iv)) << len;
        Bytes ivBack = iv;
        ASSERT_TRUE(TDES::decryptCBC(k24, out, back, &ivBack));
        EXPECT_EQ(back, padded(data)) << len;
        // Encryption and decryption both leave the last cipher block in the vector, so the two
        // copies must agree.
        EXPECT_EQ(ivBack, ivUsed);
        // Two-key CBC equals three-key CBC with K3 = K1.
        Bytes k16as24 = cat({k16, Bytes(k16.begin(), k16.begin() + 8)});
        Bytes out16, out24;
        ASSERT_TRUE(TDES::encryptCBC(k16, data, out16));
        ASSERT_TRUE(TDES::encryptCBC(k16as24, data, out24));
        EXPECT_EQ(out16, out24);
        // Leaving the vector out must equal eight zero bytes. The cast makes it possible to take
        // the address of the temporary, which lives until the whole statement is done.
        EXPECT_EQ(out16, opensslEnc("des-ede3-cbc", k16as24, padded(data), true, &(const Bytes&)Bytes(8, 0)));
    }
}

TEST(TDES, KeyLengthsAndOutputs)
{
    Bytes out{1, 2, 3};
    std::string text = "keep";
    // Only 8, 16 and 24 bytes are key lengths; the list holds neighbours on both sides of them and
    // the empty key.
    for (size_t bad : {0u, 7u, 9u, 15u, 17u, 23u, 25u, 32u}) {
        Bytes key(bad, 0x11);
        // Filled again before each call, since an output that was already empty could not show
        // that a refusal clears it.
        out = {1};
        EXPECT_FALSE(TDES::encryptECB(key, Bytes{1, 2}, out)) << bad;
        EXPECT_TRUE(out.empty());
        out = {1};
        EXPECT_FALSE(TDES::decryptECB(key, Bytes(8, 0), out)) << bad;
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(TDES::decryptECB(key, Bytes(8, 0), text)) << bad;
        // A refused call treats the two output types differently: the byte vector is emptied, the
        // string keeps its old content.
        EXPECT_EQ(text, "keep");
        EXPECT_FALSE(TDES::decryptCBC(key, Bytes(8, 0), text)) << bad;
        EXPECT_EQ(text, "keep");
    }
    // CBC refuses single DES, with an empty output, but still forces the IV to 8 bytes.
    Bytes iv{1, 2, 3};
    out = {9};
    EXPECT_FALSE(TDES::encryptCBC(K1, Bytes(8, 0), out, &iv));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(iv, (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
    Bytes longIv(12, 7);
    EXPECT_FALSE(TDES::decryptCBC(K1, Bytes(8, 0), out, &longIv));
    // A longer vector is cut to its first 8 bytes.
    EXPECT_EQ(longIv, Bytes(8, 7));

    // Weak keys and bad parity are taken as they are.
    EXPECT_TRUE(TDES::encryptECB(hex("0101010101010101"), Bytes(8, 0), out));
    EXPECT_TRUE(TDES::encryptECB(Bytes(24, 0), Bytes(8, 0), out));
    EXPECT_EQ(out, opensslEnc("des-ede3", Bytes(24, 0), Bytes(8, 0), true));
    // Empty input is a success with empty output; no block of filling is added.
    EXPECT_TRUE(TDES::encryptECB(Bytes(8, 0), Bytes(), out));
    EXPECT_TRUE(out.empty());
}

TEST(TDES, ChunksTextAndTwoKeyForm)
{
    const Bytes k16 = cat({K1, K2});
    Bytes out;
    ASSERT_TRUE(TDES::encryptECB(k16, std::string("abc"), out));
    ASSERT_EQ(out.size(), 8u);
    std::string text = "old";
    ASSERT_TRUE(TDES::decryptECB(k16, out, text));
    // The old text is replaced and the five filling zeros are removed again, so the three
    // characters come back alone.
    EXPECT_EQ(text, "abc");
    Bytes same;
    ASSERT_TRUE(TDES::encryptECB(cat({K1, K2, K1}), std::string("abc"), same));
    EXPECT_EQ(out, same);

    // A short last cipher chunk is zero-filled and gives back only its own length.
    Bytes plain;
    // Eleven bytes make one full block and three bytes of a second. Both blocks are decrypted, and
    // 8 + 3 bytes are returned.
    ASSERT_TRUE(TDES::decryptECB(k16, Bytes(11, 0x5A), plain));
    EXPECT_EQ(plain.size(), 11u);
    ASSERT_TRUE(TDES::decryptCBC(k16, Bytes(11, 0x5A), plain));
    EXPECT_EQ(plain.size(), 11u);

    // All-zero plain text reads as the empty text; inner zeros stay.
    Bytes zeros;
    ASSERT_TRUE(TDES::encryptECB(k16, Bytes(16, 0), zeros));
    ASSERT_TRUE(TDES::decryptECB(k16, zeros, text));
    EXPECT_EQ(text, "");
    // The length of 5 is given because the text contains NULs. The two at the end cannot be told
    // from filling and are lost, so data that ends in zeros should be read back into a byte
    // vector.
    ASSERT_TRUE(TDES::encryptECB(k16, std::string("a\0b\0\0", 5), zeros));
    ASSERT_TRUE(TDES::decryptECB(k16, zeros, text));
    EXPECT_EQ(text, std::string("a\0b", 3));
    ASSERT_TRUE(TDES::encryptCBC(k16, std::string("cbc text"), zeros));
    ASSERT_TRUE(TDES::decryptCBC(k16, zeros, text));
    EXPECT_EQ(text, "cbc text");
}

TEST(TDES, CbcIvContinuesTheStream)
{
    const Bytes key = cat({K1, K2, K3});
    Bytes data(16);
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i * 7);

    // A vector of three bytes is extended with zeros on the right, which the comparison value for
    // the tool spells out.
    Bytes iv{0xAA, 0xBB, 0xCC};
    Bytes whole;
    ASSERT_TRUE(TDES::encryptCBC(key, data, whole, &iv));
    EXPECT_EQ(whole, opensslEnc("des-ede3-cbc", key, data, true, &(const Bytes&)hex("AABBCC0000000000")));
    EXPECT_EQ(iv, Bytes(whole.end() - 8, whole.end()));

    // The chain starts out empty and so counts as all zeros, which is why the two halves must
    // match the single call without a vector.
    Bytes chain, first, second;
    ASSERT_TRUE(TDES::encryptCBC(key, Bytes(data.begin(), data.begin() + 8), first, &chain));
    ASSERT_TRUE(TDES::encryptCBC(key, Bytes(data.begin() + 8, data.end()), second, &chain));
    Bytes noIv;
    ASSERT_TRUE(TDES::encryptCBC(key, data, noIv));
    EXPECT_EQ(cat({first, second}), noIv);

    // Decryption in two calls, continuing through the IV.
    Bytes dchain, p1, p2;
    ASSERT_TRUE(TDES::decryptCBC(key, Bytes(noIv.begin(), noIv.begin() + 8), p1, &dchain));
    ASSERT_TRUE(TDES::decryptCBC(key, Bytes(noIv.begin() + 8, noIv.end()), p2, &dchain));
    EXPECT_EQ(cat({p1, p2}), data);
    // For decryption the next vector is the last block of the input, the cipher text, and not of
    // the recovered plain text.
    EXPECT_EQ(dchain, Bytes(noIv.end() - 8, noIv.end()));
}

TEST(TDES, RawKeyFormsAppendAndUseThreeKeys)
{
    const Bytes key = cat({K1, K2, K3});
    Bytes out{0xEE};
    // This form takes a bare pointer with no length, so the caller must supply 24 readable bytes.
    // It appends to the output: the 0xEE stays in front and has to be skipped when decrypting.
    TDES::encryptECB(key.data(), std::string("The qufck brown fox jump"), out);
    EXPECT_EQ(String::toHex(out), "EEA826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900");
    std::string text = ">";
    TDES::decryptECB(key.data(), Bytes(out.begin() + 1, out.end()), text);
    EXPECT_EQ(text, ">The qufck brown fox jump");
    std::string withFill;
    Bytes c;
    TDES::encryptECB(key.data(), std::string("abc"), c);
    TDES::decryptECB(key.data(), c, withFill);
    // Unlike the forms that take a vector as key, this one leaves the filling zeros in the text,
    // so three characters come back as eight.
    EXPECT_EQ(withFill, std::string("abc\0\0\0\0\0", 8));
}
